#!/usr/bin/python3
"""Checks an importer's TIFF output against independent decoders of its input.

import_compare.py gif INPUT.gif OUTPUT.tif
    giftopnm (netpbm) decodes every image; the TIFF's indices (tifffile)
    are taken through its colour map, undoing the importer's 1.5 gamma
    table, and must give the same RGB. The first image's indices are also
    compared with Pillow's palette indices.
import_compare.py bmp INPUT.bmp OUTPUT.tif [OUTPUT_PAGE [DECODERS]]
    The BMP is decoded by the DECODERS (comma-separated among bmptopnm,
    gm, pil; default bmptopnm,gm, with Pillow where neither can); the TIFF page (tifffile, or Pillow for 4-bit
    samples, which tifffile cannot unpack) expanded through its colour map
    must give the same RGB.
import_compare.py raw INPUT OUTPUT.tif DTYPE WIDTH LENGTH BANDS INTERLEAVE HEADER
    numpy reads the samples (DTYPE as numpy names it, e.g. '<u2'); the
    TIFF's samples (tifffile) must equal them.

Prints "ok", or what differs; the exit status is 0 either way unless the
script itself fails.
"""
import io
import subprocess
import sys

import numpy
import tifffile
from PIL import Image


def read_pnms(data):
    """All images of a concatenated P6/P5 stream as RGB arrays."""
    images = []
    pos = 0
    while pos < len(data):
        while pos < len(data) and data[pos:pos + 1].isspace():
            pos += 1
        if pos >= len(data):
            break
        fields = []
        magic = data[pos:pos + 2]
        pos += 2
        want = 2 if magic == b'P4' else 3
        while len(fields) < want:
            while data[pos:pos + 1].isspace():
                pos += 1
            if data[pos:pos + 1] == b'#':
                while data[pos:pos + 1] not in (b'\n', b''):
                    pos += 1
                continue
            start = pos
            while not data[pos:pos + 1].isspace():
                pos += 1
            fields.append(int(data[start:pos]))
        pos += 1
        if magic == b'P4':
            w, h = fields
            rowbytes = (w + 7) // 8
            bits = numpy.frombuffer(data[pos:pos + rowbytes * h], numpy.uint8).reshape(h, rowbytes)
            pos += rowbytes * h
            arr = (1 - numpy.unpackbits(bits, axis=1)[:, :w]) * 255
            arr = numpy.repeat(arr[:, :, None], 3, axis=2)
        else:
            w, h, maxval = fields
            chans = 3 if magic == b'P6' else 1
            size = w * h * chans * (2 if maxval > 255 else 1)
            arr = numpy.frombuffer(data[pos:pos + size], numpy.uint8 if maxval <= 255 else '>u2')
            pos += size
            arr = arr.reshape(h, w, chans)
            if chans == 1:
                arr = numpy.repeat(arr, 3, axis=2)
        images.append(arr.astype(numpy.int64))
    return images


def gamtab():
    return numpy.array([int(65535.0 * (i / 255.0) ** 1.5 + 0.5) for i in range(256)])


def first_diff(a, b):
    if a.shape != b.shape:
        return 'shape %s != %s' % (a.shape, b.shape)
    d = numpy.argwhere(a != b)
    if len(d) == 0:
        return ''
    y, x = d[0][0], d[0][1]
    return '%d differ, first at x=%d y=%d: %s != %s' % (len(d), x, y, a[y, x], b[y, x])


def check_gif(src, out):
    ref = read_pnms(subprocess.run(['giftopnm', '--image=all', src], check=True,
                                   capture_output=True).stdout)
    inverse = {int(v): i for i, v in enumerate(gamtab())}
    with tifffile.TiffFile(out) as t:
        if len(t.pages) != len(ref):
            return '%d pages, giftopnm sees %d images' % (len(t.pages), len(ref))
        for n, page in enumerate(t.pages):
            idx = page.asarray()
            cmap = page.colormap
            rgb8 = numpy.zeros((256, 3), numpy.int64)
            for c in range(3):
                for i in range(256):
                    rgb8[i, c] = inverse.get(int(cmap[c][i]), -1)
            got = rgb8[idx]
            d = first_diff(got, ref[n])
            if d:
                return 'image %d: %s' % (n, d)
            pil = numpy.asarray(Image.open(src)) if n == 0 else None
            # Pillow paints on the logical screen; compare when they agree.
            if pil is not None and pil.shape == idx.shape:
                d = first_diff(idx, pil)
                if d:
                    return 'image 0 indices against Pillow: %s' % d
    return ''


def tiff_rgb(out, pageno):
    with tifffile.TiffFile(out) as t:
        page = t.pages[pageno]
        try:
            arr = page.asarray()
        except Exception:
            im = Image.open(out)
            im.seek(pageno)
            arr = numpy.asarray(im)
        if page.photometric == 3:
            cmap = numpy.asarray(page.colormap, numpy.int64)
            if arr.dtype == bool:
                arr = arr.astype(numpy.uint8)
            return numpy.stack([cmap[c][arr] // 257 for c in range(3)], axis=2)
        if arr.dtype == bool:
            return numpy.repeat(arr.astype(numpy.int64)[:, :, None] * 255, 3, axis=2)
        return arr.astype(numpy.int64)


def check_bmp(src, out, pageno, decoders):
    got = tiff_rgb(out, pageno)
    refs = []
    if 'bmptopnm' in decoders:
        r = subprocess.run(['bmptopnm', src], capture_output=True)
        if r.returncode == 0:
            refs.append(('bmptopnm', read_pnms(r.stdout)[0]))
    if 'gm' in decoders:
        r = subprocess.run(['gm', 'convert', src, 'ppm:-'], capture_output=True)
        if r.returncode == 0:
            refs.append(('gm', read_pnms(r.stdout)[0]))
    if 'pil' in decoders or not refs:
        refs.append(('Pillow', numpy.asarray(Image.open(src).convert('RGB')).astype(numpy.int64)))
    for name, ref in refs:
        d = first_diff(got, ref)
        if d:
            return 'against %s: %s' % (name, d)
    return ''


def check_raw(src, out, dtype, width, length, bands, interleave, header):
    data = numpy.fromfile(src, dtype=numpy.dtype(dtype), offset=header,
                          count=width * length * bands)
    if interleave == 'band':
        data = numpy.moveaxis(data.reshape(bands, length, width), 0, -1)
    data = data.reshape(length, width, bands).astype(numpy.dtype(dtype).newbyteorder('='))
    got = tifffile.imread(out).reshape(length, width, bands)
    if got.dtype != data.dtype:
        return 'dtype %s != %s' % (got.dtype, data.dtype)
    return first_diff(numpy.ascontiguousarray(got).view(numpy.uint8),
                      numpy.ascontiguousarray(data).view(numpy.uint8))


def main():
    mode = sys.argv[1]
    if mode == 'gif':
        d = check_gif(sys.argv[2], sys.argv[3])
    elif mode == 'bmp':
        a = sys.argv + [None] * 2
        d = check_bmp(a[2], a[3], int(a[4] or 0), (a[5] or 'bmptopnm,gm').split(','))
    else:
        a = sys.argv
        d = check_raw(a[2], a[3], a[4], int(a[5]), int(a[6]), int(a[7]), a[8], int(a[9]))
    print(d if d else 'ok')


if __name__ == '__main__':
    main()
