#!/usr/bin/python3
"""Independent TIFF decoder for the tests: tifffile, no TIFF library.

tiffpix.py pixels FILE OUTDIR
    One line per page: "PAGE ok WIDTH LENGTH SPP BPS FORMAT" with the
    canonical samples in OUTDIR/PAGE.bin (rows top to bottom, samples
    interleaved, host byte order; 1-bit rows packed MSB first), or
    "PAGE fail REASON".
tiffpix.py tags FILE
    One line per tag: "PAGE<TAB>CODE<TAB>VALUE", lists space-separated,
    strings verbatim with backslash escapes for newlines and tabs.
"""
import sys

import numpy
import tifffile


def canonical(page):
    arr = page.asarray()
    spp = page.samplesperpixel
    if spp > 1 and page.planarconfig == 2:
        arr = numpy.moveaxis(arr, 0, -1)
    length, width = page.imagelength, page.imagewidth
    arr = arr.reshape(length, width * spp)
    bps = page.bitspersample
    if arr.dtype == bool or bps == 1:
        data = numpy.packbits(arr.astype(numpy.uint8), axis=1).tobytes()
    else:
        data = numpy.ascontiguousarray(arr).astype(arr.dtype.newbyteorder('=')).tobytes()
    fmt = page.sampleformat if page.sampleformat else 1
    return width, length, spp, bps, int(fmt), data


def pixels(path, outdir):
    with tifffile.TiffFile(path) as t:
        for i, page in enumerate(t.pages):
            try:
                w, l, spp, bps, fmt, data = canonical(page)
            except Exception as e:  # the decoder's own limits
                print(i, 'fail', str(e).replace('\n', ' '))
                continue
            with open('%s/%d.bin' % (outdir, i), 'wb') as f:
                f.write(data)
            print(i, 'ok', w, l, spp, bps, fmt)


def text(v):
    if isinstance(v, bytes):
        v = v.decode('latin-1')
    if isinstance(v, str):
        return v.replace('\\', '\\\\').replace('\n', '\\n').replace('\t', '\\t')
    if isinstance(v, (tuple, list, numpy.ndarray)):
        return ' '.join(text(x) for x in v)
    if hasattr(v, 'value'):  # enums
        return str(int(v.value))
    return str(v)


def tags(path):
    with tifffile.TiffFile(path) as t:
        for i, page in enumerate(t.pages):
            for tag in page.tags.values():
                print('%d\t%d\t%s' % (i, tag.code, text(tag.value)))


if __name__ == '__main__':
    if sys.argv[1] == 'pixels':
        pixels(sys.argv[2], sys.argv[3])
    else:
        tags(sys.argv[2])
