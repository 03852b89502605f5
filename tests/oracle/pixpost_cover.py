#!/usr/bin/python3
"""Checks that a document shows every pixel of a coded RGB image, undistorted.

    pixpost_cover.py DOC.ps IMAGE.tif

IMAGE.tif holds, at column x and row y, the colour (x, y % 256, y // 256),
so every pixel names its own place (x stays below 255: nothing is white).
Each page of DOC.ps is rendered by Ghostscript at the image's resolution,
where an undistorted piece is drawn one device pixel per image pixel: every
coded pixel of a page must then sit at one and the same offset from its
place in the image, and together the pages must show every pixel.
Prints "ok PAGES" or what is wrong, and always exits 0.
"""
import os
import subprocess
import sys
import tempfile

import numpy
import tifffile


def readpnm(path):
    data = open(path, 'rb').read()
    fields, pos = [], 2
    while len(fields) < 3:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b'#':
            pos = data.index(b'\n', pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(int(data[pos:end]))
        pos = end
    pos += 1
    w, h = fields[0], fields[1]
    return numpy.frombuffer(data[pos:pos + w * h * 3], numpy.uint8).reshape(h, w, 3)


def check(ps, tif):
    with tifffile.TiffFile(tif) as t:
        page = t.pages[0]
        src = page.asarray()
        xres = page.tags['XResolution'].value
        dpi = xres[0] / xres[1]
    h, w = src.shape[:2]
    want = numpy.zeros((h, w, 3), numpy.int64)
    ys, xs = numpy.mgrid[0:h, 0:w]
    want[..., 0], want[..., 1], want[..., 2] = xs, ys % 256, ys // 256
    if not numpy.array_equal(src.astype(numpy.int64), want):
        return 'error the image is not coded'
    seen = numpy.zeros((h, w), bool)
    # Level 1 cannot ask for a page size: the page is the bounding box, as
    # the printer would be told by the header.
    box = [l.split()[1:] for l in open(ps, 'rb').read(4096).decode('latin-1').splitlines()
           if l.startswith('%%BoundingBox:')][0]
    size = ['-dDEVICEWIDTHPOINTS=' + box[2], '-dDEVICEHEIGHTPOINTS=' + box[3]]
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, 'page%d.ppm')
        r = subprocess.run(['gs', '-q', '-dSAFER', '-dBATCH', '-dNOPAUSE', '-dNOINTERPOLATE',
                            '-dGraphicsAlphaBits=1', '-sDEVICE=ppmraw', '-r%g' % dpi] + size + [
                            '-sOutputFile=' + out, ps], capture_output=True, timeout=300)
        text = (r.stdout + r.stderr).decode('latin-1')
        if r.returncode != 0 or 'Error' in text:
            return 'error gs %d %s' % (r.returncode, text.replace('\n', ' ')[:300])
        pages = sorted((f for f in os.listdir(d)), key=lambda f: int(f[4:-4]))
        for n, f in enumerate(pages, 1):
            got = readpnm(os.path.join(d, f)).astype(numpy.int64)
            coded = ~numpy.all(got == 255, axis=-1)
            py, px = numpy.nonzero(coded)
            if len(py) == 0:
                continue
            c = got[py, px]
            x, y = c[:, 0], c[:, 1] + 256 * c[:, 2]
            if (x >= w).any() or (y >= h).any():
                return 'error page %d: colours that are no place of the image' % n
            dx, dy = px - x, py - y
            if (dx != dx[0]).any() or (dy != dy[0]).any():
                return 'error page %d: distorted (offsets %s to %s across, %s to %s down)' % (
                    n, dx.min(), dx.max(), dy.min(), dy.max())
            seen[y, x] = True
    if not seen.all():
        rows = numpy.nonzero(~seen.all(axis=1))[0]
        cols = numpy.nonzero(~seen.all(axis=0))[0]
        return 'error missing: rows %d-%d (%d rows), columns %d-%d (%d columns)' % (
            rows.min() if len(rows) else -1, rows.max() if len(rows) else -1, len(rows),
            cols.min() if len(cols) else -1, cols.max() if len(cols) else -1, len(cols))
    return 'ok %d' % len(pages)


def main():
    try:
        print(check(sys.argv[1], sys.argv[2]))
    except Exception as e:  # an oracle failure is a test failure, with its reason
        print('error oracle %s' % str(e).replace('\n', ' '))


main()
