#!/usr/bin/python3
"""Independent reader of binary PBM/PGM/PPM for the importer tests (numpy).

import2_pnm.py FILE OUT
    Reads FILE (P4, P5 or P6, maxval up to 255; '-' reads standard input),
    prints "WIDTH LENGTH SPP BPS MAXVAL" and writes the samples to OUT: rows top
    to bottom, samples interleaved, 1-bit rows packed MSB first with 1 =
    black, as the file stores them. Exits 1 on anything else.
"""
import re
import sys

import numpy

HEADER = re.compile(rb'P([456])(?:[\s\x00]|#[^\r\n]*[\r\n])*(\d+)\s+(\d+)')


def main():
    data = sys.stdin.buffer.read() if sys.argv[1] == '-' else open(sys.argv[1], 'rb').read()
    m = HEADER.match(data)
    if not m:
        sys.exit('not a binary anymap')
    kind, w, h = int(m.group(1)), int(m.group(2)), int(m.group(3))
    pos = m.end()
    maxval = 1
    if kind != 4:
        m2 = re.compile(rb'\s+(\d+)').match(data, pos)
        if not m2 or int(m2.group(1)) > 255:
            sys.exit('unsupported maxval')
        maxval = int(m2.group(1))
        pos = m2.end()
    pos += 1  # the single whitespace character before the rows
    spp, bps = (1, 1) if kind == 4 else (1, 8) if kind == 5 else (3, 8)
    rowbytes = (w + 7) // 8 if kind == 4 else w * spp
    rows = numpy.frombuffer(data, dtype=numpy.uint8, count=rowbytes * h, offset=pos)
    rows = rows.reshape(h, rowbytes)
    with open(sys.argv[2], 'wb') as f:
        f.write(rows.tobytes())
    print(w, h, spp, bps, maxval)


if __name__ == '__main__':
    main()
