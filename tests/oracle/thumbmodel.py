#!/usr/bin/python3
"""Model of thumbnail's output, checked against a file it wrote.

thumbmodel.py OUT SRC TNW TNH CURVE
    For every page of SRC (bilevel), OUT must hold a top-level 8-bit
    min-is-white PackBits reduced image of TNW x TNH whose samples are the
    box filter below through the CURVE contrast map, and, as its one
    SubIFD, the page itself with its raw strips or tiles and its tags.
    Prints "ok N" or the differences. No TIFF library: tifffile for the
    structure and uncompressed pages, Pillow only to decode CCITT pages.

The reduction: thumbnail column x covers source columns
floor(x*sw/tnw) .. floor((x+1)*sw/tnw)-1, row dy the source rows
floor(dy*sh/tnh) .. floor((dy+1)*sh/tnh)-1 (at least the first). Its
coverage is 255 * (set bits in the box) // (rows * ceil(sw/tnw)), at most
255, mapped through the contrast table of the page's photometric (the last
one given, if a page has none).
"""
import math
import sys

import numpy
import tifffile
from PIL import Image

f32 = numpy.float32
POSITIONAL = {273, 279, 324, 325, 330}


def curve(name):
    pct = numpy.zeros(256, f32)
    pct[0] = 1
    p = {'exp50': 50, 'exp60': 60, 'exp70': 70, 'exp80': 80, 'exp90': 90, 'linear': None}.get(name, 100)
    if p is None:
        for i in range(1, 256):
            pct[i] = f32(1 - i / 255)
    else:
        c = p * 256 // 100
        for i in range(1, c):
            pct[i] = f32(1 - math.exp(i / 255) / 2.718281828459045)
    return pct


def cmap_for(pct, photometric, old):
    if photometric == 0:
        vals = [f32(255) * pct[255 - i] for i in range(256)]
    elif photometric == 1:
        vals = [f32(255) * pct[i] for i in range(256)]
    else:
        return old
    return numpy.array([0 if v < 0 else 255 if v > 255 else int(v) for v in vals], numpy.uint8)


def stored_bits(path, index, page):
    """The page's bits as stored (1 = set bit), whatever the photometric."""
    try:
        a = page.asarray()
        return a.astype(numpy.uint8)
    except Exception:
        im = Image.open(path)
        im.seek(index)
        white = numpy.asarray(im.convert('L')) == 255
        # Pillow shows pixels as seen: a set bit is black on min-is-white.
        return (white if page.photometric == 1 else ~white).astype(numpy.uint8)


def model(b, tnw, tnh, cmap):
    sh, sw = b.shape
    fwidth = math.ceil(sw / tnw)
    cols = [(x * sw // tnw, (x + 1) * sw // tnw) for x in range(tnw)]
    out = numpy.zeros((tnh, tnw), numpy.uint8)
    for dy in range(tnh):
        y0, y1 = dy * sh // tnh, (dy + 1) * sh // tnh
        y1 = max(y1, y0 + 1)
        colsum = numpy.concatenate([[0], numpy.cumsum(b[y0:y1].sum(axis=0, dtype=numpy.int64))])
        n = y1 - y0
        for x, (a, e) in enumerate(cols):
            total = int(colsum[e] - colsum[a])
            out[dy, x] = cmap[min(255, 255 * total // (n * fwidth))]
    return out


def raw(fh, page):
    blocks = []
    for off, n in zip(page.dataoffsets, page.databytecounts):
        fh.seek(off)
        blocks.append(fh.read(n))
    return blocks


def main(out, src, tnw, tnh, name):
    pct = curve(name)
    cmap = numpy.zeros(256, numpy.uint8)
    bad = []
    with tifffile.TiffFile(src) as s, tifffile.TiffFile(out) as o:
        if len(o.pages) != len(s.pages):
            print('%d top-level pages, source %d' % (len(o.pages), len(s.pages)))
            return 1
        for i, (sp, op) in enumerate(zip(s.pages, o.pages)):
            cmap = cmap_for(pct, sp.tags[262].value if 262 in sp.tags else -1, cmap)
            if (op.imagewidth, op.imagelength, op.bitspersample, op.samplesperpixel) != (tnw, tnh, 8, 1):
                bad.append('page %d: %dx%d, %d bits' % (i, op.imagewidth, op.imagelength, op.bitspersample))
                continue
            if op.subfiletype != 1 or op.photometric != 0 or op.compression != 32773:
                bad.append('page %d: subfiletype %s photometric %s compression %s' %
                           (i, op.subfiletype, op.photometric, op.compression))
            want = model(stored_bits(src, i, sp), tnw, tnh, cmap)
            got = op.asarray()
            if not numpy.array_equal(got, want):
                y, x = numpy.argwhere(got != want)[0]
                bad.append('page %d: %d samples differ, first at %d,%d: %d, model %d' %
                           (i, (got != want).sum(), y, x, got[y, x], want[y, x]))
            subs = op.pages
            if len(subs) != 1:
                bad.append('page %d: %d sub-directories' % (i, len(subs)))
                continue
            full = subs[0]
            if raw(o.filehandle, full) != raw(s.filehandle, sp):
                bad.append('page %d: the full page\'s raw data differ' % i)
            ta = {t.code: repr(t.value) for t in sp.tags.values() if t.code not in POSITIONAL}
            tb = {t.code: repr(t.value) for t in full.tags.values() if t.code not in POSITIONAL}
            if 284 not in ta and tb.get(284) == repr(tifffile.PLANARCONFIG.CONTIG):
                del tb[284]
            for code in sorted(set(ta) | set(tb)):
                if ta.get(code) != tb.get(code):
                    bad.append('page %d: tag %d: source %s, copy %s' % (i, code, ta.get(code), tb.get(code)))
            # Where tifffile decodes the copy, its pixels are the page's.
            if full.compression in (1, 8, 32773, 32946):
                if not numpy.array_equal(full.asarray().astype(numpy.uint8), stored_bits(src, i, sp)):
                    bad.append('page %d: the full page decodes differently' % i)
    for line in bad:
        print(line)
    if not bad:
        print('ok %d' % len(s.pages))
    return 1 if bad else 0


if __name__ == '__main__':
    a = sys.argv
    sys.exit(main(a[1], a[2], int(a[3]), int(a[4]), a[5]))
