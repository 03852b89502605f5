#!/usr/bin/python3
"""Checks page 1 of a document against a CMYK image with associated alpha.

    pixpost_ink.py DOC.ps IMAGE.tif

The image (8-bit CMYK plus one associated alpha sample, contiguous or
separate planes, uncompressed) holds ink premultiplied by its alpha: on
white paper each ink prints as the stored value, and a transparent pixel
(alpha 0) puts no ink at all. A sample above its alpha is invalid and is
held to it. Ghostscript renders the page to CMYK at the image's resolution;
every pixel must be within 1 of that. Prints "ok" or the first difference.
"""
import os
import subprocess
import sys
import tempfile

import numpy
import tifffile


def check(ps, tif):
    with tifffile.TiffFile(tif) as t:
        page = t.pages[0]
        arr = page.asarray()
        if int(page.planarconfig) == 2:
            arr = numpy.moveaxis(arr, 0, -1)
        # The fixtures say 72 dpi, or nothing (taken as 72).
        x = page.tags['XResolution'].value if 'XResolution' in page.tags else (72, 1)
        unit = page.tags['ResolutionUnit'].value if 'ResolutionUnit' in page.tags else 2
        dpi = x[0] / x[1] if int(unit) == 2 else 72
    a = arr.astype(numpy.int64)
    want = numpy.minimum(a[..., :4], a[..., 4:5])
    h, w = want.shape[:2]
    eps = open(ps, 'rb').read(40).startswith(b'%!PS-Adobe-3.0 EPSF')
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, 'page.pam')
        cmd = ['gs', '-q', '-dSAFER', '-dBATCH', '-dNOPAUSE', '-dNOINTERPOLATE', '-dGraphicsAlphaBits=1',
               '-sDEVICE=pamcmyk32', '-r%g' % dpi, '-dFirstPage=1', '-dLastPage=1', '-sOutputFile=' + out]
        if eps:
            cmd.append('-dEPSCrop')
        r = subprocess.run(cmd + [ps], capture_output=True, timeout=120)
        text = (r.stdout + r.stderr).decode('latin-1')
        if r.returncode != 0 or 'Error' in text or not os.path.exists(out):
            return 'error gs %d %s' % (r.returncode, text.replace('\n', ' ')[:300])
        data = open(out, 'rb').read()
    head, body = data.split(b'ENDHDR\n', 1)
    fields = dict(l.split(None, 1) for l in head.decode().splitlines()[1:] if ' ' in l)
    gw, gh = int(fields['WIDTH']), int(fields['HEIGHT'])
    got = numpy.frombuffer(body[:gw * gh * 4], numpy.uint8).reshape(gh, gw, 4).astype(numpy.int64)
    if gh < h or gw < w:
        return 'error render %dx%d smaller than the image %dx%d' % (gw, gh, w, h)
    got = got[gh - h:, :w]
    diff = numpy.abs(got - want)
    if diff.max() <= 1:
        return 'ok'
    y, x = numpy.argwhere(diff.max(axis=-1) > 1)[0]
    return 'mismatch at %d,%d: want %s got %s' % (x, y, list(want[y, x]), list(got[y, x]))


def main():
    try:
        print(check(sys.argv[1], sys.argv[2]))
    except Exception as e:  # an oracle failure is a test failure, with its reason
        print('error oracle %s' % str(e).replace('\n', ' '))


main()
