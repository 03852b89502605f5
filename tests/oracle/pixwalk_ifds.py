#!/usr/bin/python3
"""Directory structure of a classic TIFF file as tifffile parses it.

pixwalk_ifds.py FILE
    For each IFD of the main chain: "IFD OFFSET NTAGS", then one line per
    entry in file order: "CODE TYPE COUNT|V1 V2 ...". The IFD offsets,
    entry codes, types, counts and value positions are tifffile's; values
    are unpacked with struct in the file's byte order: integers in
    decimal, RATIONAL/SRATIONAL as "%g" of the quotient (or "Nan(N/D)"),
    FLOAT and DOUBLE as "%g", BYTE/ASCII/UNDEFINED/SBYTE bytes in hex.
"""
import struct
import sys

import tifffile

FORMATS = {1: 'B', 2: 'B', 3: 'H', 4: 'I', 5: 'II', 6: 'B', 7: 'B', 8: 'h',
           9: 'i', 10: 'ii', 11: 'f', 12: 'd', 13: 'I'}


def values(fh, order, tag):
    dtype = int(tag.dtype)
    fmt = FORMATS[dtype]
    size = struct.calcsize(order + fmt) * tag.count
    # tifffile puts valueoffset on the entry's own field when the value
    # fits in it, except for tags it reads itself; take the field then.
    where = tag.offset + 8 if size <= 4 else tag.valueoffset
    fh.seek(where)
    raw = fh.read(size)
    if dtype in (1, 2, 6, 7):
        return ['%02x' % b for b in raw]
    items = struct.unpack(order + fmt * tag.count, raw)
    if dtype in (5, 10):
        out = []
        for n, d in zip(items[0::2], items[1::2]):
            out.append('Nan(%d/%d)' % (n, d) if d == 0 else '%g' % (n / d))
        return out
    if dtype in (11, 12):
        return ['%g' % v for v in items]
    return ['%d' % v for v in items]


def main(path):
    with tifffile.TiffFile(path) as t:
        if t.is_bigtiff:
            print('BIGTIFF')
            return
        order = t.byteorder
        fh = t.filehandle
        t.pages.useframes = False
        for i in range(len(t.pages)):
            page = t.pages[i]
            tags = sorted(page.tags.values(), key=lambda g: g.offset)
            print('IFD %d %d' % (page.offset, len(tags)))
            for tag in tags:
                print('%d %d %d|%s' % (tag.code, int(tag.dtype), tag.count,
                                       ' '.join(values(fh, order, tag))))


if __name__ == '__main__':
    main(sys.argv[1])
