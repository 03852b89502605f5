#!/usr/bin/python3
"""Directory structure of a classic or BigTIFF file as tifffile parses it.

pixwalk_ifds.py FILE
    For each IFD of the main chain: "IFD OFFSET NTAGS", then one line per
    entry in file order: "CODE TYPE COUNT|V1 V2 ...". The IFD offsets,
    entry codes, types, counts and value positions are tifffile's; values
    are unpacked with struct in the file's byte order (BigTIFF: 8-byte
    value fields, LONG8/SLONG8/IFD8 as 8-byte integers): integers in
    decimal, RATIONAL/SRATIONAL as "%g" of the quotient (or "Nan(N/D)"),
    FLOAT and DOUBLE as "%g", BYTE/ASCII/UNDEFINED/SBYTE bytes in hex.
"""
import struct
import sys

import tifffile

FORMATS = {1: 'B', 2: 'B', 3: 'H', 4: 'I', 5: 'II', 6: 'B', 7: 'B', 8: 'h',
           9: 'i', 10: 'ii', 11: 'f', 12: 'd', 13: 'I', 16: 'Q', 17: 'q',
           18: 'Q'}


def values(fh, order, tag, big):
    dtype = int(tag.dtype)
    fmt = FORMATS[dtype]
    size = struct.calcsize(order + fmt) * tag.count
    # tifffile puts valueoffset on the entry's own field when the value
    # fits in it, except for tags it reads itself; take the field then.
    # The value field follows tag, type and count: 2+2+4 bytes in classic
    # entries, 2+2+8 in BigTIFF ones, and holds 4 or 8 bytes.
    field, room = (12, 8) if big else (8, 4)
    where = tag.offset + field if size <= room else tag.valueoffset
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
        big = t.is_bigtiff
        order = t.byteorder
        fh = t.filehandle
        t.pages.useframes = False
        for i in range(len(t.pages)):
            page = t.pages[i]
            tags = sorted(page.tags.values(), key=lambda g: g.offset)
            print('IFD %d %d' % (page.offset, len(tags)))
            for tag in tags:
                print('%d %d %d|%s' % (tag.code, int(tag.dtype), tag.count,
                                       ' '.join(values(fh, order, tag, big))))


if __name__ == '__main__':
    main(sys.argv[1])
