#!/usr/bin/python3
"""Hostile TIFF files for the colour and tone transforms (pixgray,
pixhalftone, pixquant): transforms_hostile.py OUTDIR

Writes small little-endian classic TIFFs, hand-built with struct, whose
fields claim sizes, layouts or data that the files do not back, and prints
their names one a line. Each is built for grey (8-bit), RGB (8 and 16-bit)
and palette variants where the field in question applies.
"""
import os
import struct
import sys

SHORT, LONG = 3, 4


def tiff(entries, data=b''):
    """entries: {tag: (type, [values])}; data is placed after the header and
    StripOffsets/TileOffsets values given as None point at it."""
    data_at = 8
    ifd_at = data_at + len(data) + (len(data) & 1)
    ents = sorted(entries.items())
    extra = b''
    extra_at = ifd_at + 2 + 12 * len(ents) + 4
    body = struct.pack('<H', len(ents))
    for tag, (typ, vals) in ents:
        vals = [data_at if v is None else v for v in vals]
        size = 2 if typ == SHORT else 4
        fmt = '<' + ('H' if typ == SHORT else 'I') * len(vals)
        raw = struct.pack(fmt, *vals)
        if len(raw) <= 4:
            body += struct.pack('<HHI', tag, typ, len(vals)) + raw.ljust(4, b'\0')
        else:
            body += struct.pack('<HHII', tag, typ, len(vals), extra_at + len(extra))
            extra += raw
    body += struct.pack('<I', 0)
    pad = b'\0' if len(data) & 1 else b''
    return b'II*\0' + struct.pack('<I', ifd_at) + data + pad + body + extra


def override(entries, tag, value):
    e = dict(entries)
    e[tag] = value
    return e


def base(width, length, spp, bps, photometric, nbytes, planar=1, rps=None):
    e = {
        256: (LONG, [width]),
        257: (LONG, [length]),
        258: (SHORT, [bps] * spp),
        259: (SHORT, [1]),
        262: (SHORT, [photometric]),
        273: (LONG, [None]),
        277: (SHORT, [spp]),
        278: (LONG, [rps if rps is not None else length]),
        279: (LONG, [nbytes]),
        284: (SHORT, [planar]),
    }
    if photometric == 3:
        e[320] = (SHORT, [(i * 257) % 65536 for i in range(3 << bps)])
    return e


KINDS = {
    'grey': (1, 8, 1),
    'rgb': (3, 8, 2),
    'rgb16': (3, 16, 2),
    'palette': (1, 8, 3),
}


def files():
    data = bytes(range(256)) * 4
    for kind, (spp, bps, photo) in KINDS.items():
        yield kind + '_huge_width', tiff(base(0x40000000, 1, spp, bps, photo, len(data)), data)
        yield kind + '_huge_length', tiff(base(4, 0x7FFFFFFF, spp, bps, photo, len(data)), data)
        yield kind + '_huge_both', tiff(base(0x10000, 0x10000, spp, bps, photo, len(data)), data)
        yield kind + '_zero_width', tiff(base(0, 4, spp, bps, photo, len(data)), data)
        yield kind + '_zero_length', tiff(base(4, 0, spp, bps, photo, len(data)), data)
        yield kind + '_zero_bytecount', tiff(base(16, 16, spp, bps, photo, 0), data)
        yield kind + '_offset_past_end', tiff(override(base(16, 16, spp, bps, photo, len(data)),
                                                       273, (LONG, [0x7FFFFFF0])), data)
        yield kind + '_short_strip', tiff(base(64, 64, spp, bps, photo, 100), data[:100])
        rps0 = base(16, 16, spp, bps, photo, len(data), rps=0)
        yield kind + '_rowsperstrip_zero', tiff(rps0, data)
        tiled = base(64, 64, spp, bps, photo, 0)
        for t in (273, 278, 279):
            del tiled[t]
        tiled.update({322: (LONG, [16]), 323: (LONG, [16]), 324: (LONG, [None] * 16),
                      325: (LONG, [len(data)] * 16)})
        yield kind + '_tiles_short', tiff(tiled, data)
        big_tiles = dict(tiled)
        big_tiles.update({322: (LONG, [0x10000]), 323: (LONG, [0x10000]), 324: (LONG, [None]),
                          325: (LONG, [len(data)])})
        yield kind + '_tiles_huge', tiff(big_tiles, data)
        if spp == 3:
            sep = base(0x8000, 0x8000, spp, bps, photo, len(data), planar=2)
            sep[273] = (LONG, [None] * 3)
            sep[279] = (LONG, [len(data)] * 3)
            yield kind + '_separate_huge', tiff(sep, data)
    yield 'palette_short_colormap', tiff(override(base(16, 16, 1, 8, 3, len(data)), 320, (SHORT, [0] * 30)), data)
    yield 'palette_no_colormap', tiff({k: v for k, v in base(16, 16, 1, 8, 3, len(data)).items() if k != 320}, data)
    yield 'rgb_one_sample', tiff(base(16, 16, 1, 8, 2, len(data)), data)
    yield 'rgb_bps_mixed', tiff(override(base(16, 16, 3, 8, 2, len(data)), 258, (SHORT, [8, 16, 8])), data)
    yield 'not_a_tiff', b'II*\0' + b'\xff' * 60


def main():
    out = sys.argv[1]
    for name, content in files():
        path = os.path.join(out, name + '.tif')
        with open(path, 'wb') as f:
            f.write(content)
        print(path)


main()
