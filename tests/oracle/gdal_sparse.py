#!/usr/bin/python3
"""Sparse TIFF files as GDAL writes them, and a dense copy of the same
pixels, for the readers' tests.

gdal_sparse.py SPARSE DENSE KIND LAYOUT COMPRESS [POKE]
    Writes SPARSE with GDAL's GTiff driver and SPARSE_OK=TRUE, 50 x 37
    pixels, where only every other block (a checkerboard of them) is ever
    written: GDAL stores the others as offset 0 and byte count 0. Then
    DENSE, GDAL's own copy of SPARSE with the same layout and codec but
    every block stored. With POKE "X,Y" the copy's first sample at (X, Y)
    is 1 instead of what GDAL read there.
    KIND: grey8, grey16, rgb8, rgb8-planes (separate planes), palette8,
    white1 (1-bit MinIsWhite).
    LAYOUT: strips (8 rows), tiles (16 x 16), empty (one strip, never
    written: every pixel is a zero).
    COMPRESS: NONE, LZW, DEFLATE, PACKBITS.
    Prints "ok SPARSEBLOCKS DENSEBLOCKS BLOCKS": the sparse blocks of each
    file and the blocks of one file.

The pixels GDAL decodes from SPARSE (its sparse blocks as zeros) are what
the readers under test must give; the render oracle reads them with
"gdal" in its job (pixpost_render.py).
"""
import sys

import numpy
import tifffile
from osgeo import gdal

W, H = 50, 37

KINDS = {
    # name: (bands, data type, bits, creation options)
    'grey8': (1, gdal.GDT_Byte, 8, []),
    'grey16': (1, gdal.GDT_UInt16, 16, []),
    'rgb8': (3, gdal.GDT_Byte, 8, ['PHOTOMETRIC=RGB', 'INTERLEAVE=PIXEL']),
    'rgb8-planes': (3, gdal.GDT_Byte, 8, ['PHOTOMETRIC=RGB', 'INTERLEAVE=BAND']),
    'palette8': (1, gdal.GDT_Byte, 8, ['PHOTOMETRIC=PALETTE']),
    'white1': (1, gdal.GDT_Byte, 1, ['NBITS=1', 'PHOTOMETRIC=MINISWHITE']),
}

LAYOUTS = {
    'strips': (W, 8, ['BLOCKYSIZE=8']),
    'tiles': (16, 16, ['TILED=YES', 'BLOCKXSIZE=16', 'BLOCKYSIZE=16']),
    'empty': (W, H, ['BLOCKYSIZE=%d' % H]),
}


def pattern(kind, band, bits):
    """Samples with no zero among them, so that every zero read back comes
    from a block that was never written."""
    y, x = numpy.mgrid[0:H, 0:W]
    if bits == 1:
        return ((x + 2 * y + band) % 3 != 0).astype(numpy.uint8)
    v = (x * 7 + y * 13 + band * 61) % 250 + 1
    if bits == 16:
        return (v * 257 + x).astype(numpy.uint16)
    return v.astype(numpy.uint8)


def sparse_blocks(path):
    with tifffile.TiffFile(path) as t:
        p = t.pages[0]
        pairs = list(zip(p.dataoffsets, p.databytecounts))
    return sum(1 for o, n in pairs if o == 0 and n == 0), len(pairs)


def main():
    sparse, dense, kind, layout, compress = sys.argv[1:6]
    poke = [int(v) for v in sys.argv[6].split(',')] if len(sys.argv) > 6 else None
    gdal.UseExceptions()
    bands, dtype, bits, kopts = KINDS[kind]
    bw, bh, lopts = LAYOUTS[layout]
    opts = kopts + lopts + ['COMPRESS=' + compress]
    drv = gdal.GetDriverByName('GTiff')
    ds = drv.Create(sparse, W, H, bands, dtype, opts + ['SPARSE_OK=TRUE'])
    if kind == 'palette8':
        ct = gdal.ColorTable()
        for i in range(256):
            ct.SetColorEntry(i, (i, 255 - i, (i * 7) % 256, 255))
        ds.GetRasterBand(1).SetColorTable(ct)
    for b in range(bands):
        band = ds.GetRasterBand(b + 1)
        data = pattern(kind, b, bits)
        if layout == 'empty':
            continue
        for by in range(0, H, bh):
            for bx in range(0, W, bw):
                if (bx // bw + by // bh) % 2 == 0:
                    band.WriteArray(data[by:by + bh, bx:bx + bw], bx, by)
    ds = None
    src = gdal.Open(sparse)
    out = drv.CreateCopy(dense, src, options=opts)
    if poke is not None:
        band = out.GetRasterBand(1)
        band.WriteArray(numpy.ones((1, 1), band.ReadAsArray(0, 0, 1, 1).dtype), poke[0], poke[1])
    out = None
    src = None
    s, n = sparse_blocks(sparse)
    d, _ = sparse_blocks(dense)
    print('ok %d %d %d' % (s, d, n))


main()
