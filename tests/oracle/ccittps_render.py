#!/usr/bin/python3
"""Checks a bilevel PostScript print against the TIFF pages it came from.

ccittps_render.py PS TIFF XRES YRES MODE [DIR ...]
    Interprets PS with Ghostscript (nullpage: no PostScript error), then
    renders its pages to PBM at XRES x YRES dpi on a page of the image's size
    and compares page k with directory DIR[k] of TIFF (default 0, 1, ...),
    decoded by Pillow. MODE "exact": every pixel equal. MODE "shift1": a
    differing pixel must equal a source pixel one column to the left or
    right (what a scale printed with six digits does at 204 dpi).
    Prints "ok N" or the differences.
"""
import os
import subprocess
import sys
import tempfile

import numpy
from PIL import Image

GS = ['gs', '-q', '-dSAFER', '-dBATCH', '-dNOPAUSE']


def main(ps, tif, xres, yres, mode, dirs):
    r = subprocess.run(GS + ['-sDEVICE=nullpage', ps], capture_output=True, text=True)
    if r.returncode != 0 or 'Error' in r.stdout:
        print('ghostscript failed: %d %s %s' % (r.returncode, r.stdout[:500], r.stderr[:500]))
        return 1
    src = Image.open(tif)
    if not dirs:
        dirs = list(range(getattr(src, 'n_frames', 1)))
    bad = 0
    with tempfile.TemporaryDirectory() as tmp:
        for k, d in enumerate(dirs):
            src.seek(d)
            want = numpy.asarray(src.convert('L')) // 255
            h, w = want.shape
            out = os.path.join(tmp, 'p.pbm')
            r = subprocess.run(GS + ['-sDEVICE=pbmraw', '-r%sx%s' % (xres, yres), '-g%dx%d' % (w, h),
                                     '-dFirstPage=%d' % (k + 1), '-dLastPage=%d' % (k + 1),
                                     '-sOutputFile=' + out, ps], capture_output=True, text=True)
            if r.returncode != 0:
                print('page %d: render failed %s' % (k, r.stdout[:300]))
                return 1
            got = numpy.asarray(Image.open(out).convert('L')) // 255
            if got.shape != want.shape:
                print('page %d: shape %s, source %s' % (k, got.shape, want.shape))
                bad += 1
                continue
            diff = got != want
            if mode == 'shift1':
                left = numpy.zeros_like(diff)
                right = numpy.zeros_like(diff)
                left[:, 1:] = got[:, 1:] == want[:, :-1]
                right[:, :-1] = got[:, :-1] == want[:, 1:]
                diff &= ~(left | right)
            if diff.any():
                y, x = numpy.argwhere(diff)[0]
                print('page %d: %d pixels differ, first at row %d column %d' % (k, diff.sum(), y, x))
                bad += 1
    if not bad:
        print('ok %d' % len(dirs))
    return 1 if bad else 0


if __name__ == '__main__':
    a = sys.argv
    sys.exit(main(a[1], a[2], a[3], a[4], a[5], [int(x) for x in a[6:]]))
