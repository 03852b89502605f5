#!/usr/bin/python3
"""TIFF files in the codecs the TIFF library decodes but cannot write, built
here byte by byte from the formats themselves, with their pixels.

readonly_codecs.py DIR
    Writes into DIR, for each input below, NAME.tif and NAME.ref (the
    pixels as meant: rows top to bottom, samples interleaved, sub-byte
    samples packed MSB first, each row padded to a whole byte) and prints
    one line per input: "NAME WIDTH LENGTH SPP BPS PHOTOMETRIC".
    Every bitstream is decoded again by this script's own decoder before it
    is written, and the script fails when that decode is not the picture.

The formats:
- NeXT (32766), 2-bit grey. Each row starts with a code byte: 0x00, the row
  follows literally; 0x40, a big-endian 16-bit byte offset and byte count,
  then that many literal bytes at that offset, the rest of the row white
  (every sample 3); any other byte starts run mode, in which each byte is a
  run: 2 bits of grey, 6 bits of pixel count, until the row is full. In
  strips, and in one tile as wide as the image (the library takes a tile's
  rows to be image rows).
- ThunderScan (32809), 4-bit grey, rows of codes whose top 2 bits select:
  00 a run repeating the last pixel (low 6 bits: count), 01 three 2-bit
  deltas from the last pixel (0, +1, skip, -1), 10 two 3-bit deltas (0, +1,
  +2, +3, skip, -3, -2, -1), 11 a raw 4-bit pixel. The last pixel is 0 at
  the start of every row.
- Old-style JPEG (6): JPEGInterchangeFormat and its length point at a whole
  baseline JFIF stream (made by Pillow's JPEG encoder); the one strip is
  that stream, grey or YCbCr with 2x2 chroma. Its pixels are Pillow's
  decode of the stream (RGB for the colour one).
"""
import io
import os
import random
import struct
import sys

import numpy
from PIL import Image

W, H = 37, 29
# NeXT and ThunderScan rows are wide enough for runs past their 63-pixel
# count, which must then be split.
WIDE = 101


# ------------------------------------------------------------ TIFF writing

SHORT, LONG = 3, 4


def tiff(fields, blocks, extra=b''):
    """A little-endian one-directory TIFF. `fields` maps tag to (type,
    values); the block offsets and counts are filled in here under
    `offsets_tag`/`counts_tag` of `blocks` = (offsets_tag, counts_tag,
    [bytes...]). `extra` is placed before the blocks; tag values given as
    the string 'extra' become its offset, 'block0' the first block's."""
    otag, ctag, data = blocks
    pos = 8
    extra_at = pos
    pos += len(extra)
    offs = []
    for b in data:
        offs.append(pos)
        pos += len(b)
    pos += pos & 1
    fields = dict(fields)
    fields[otag] = (LONG, offs)
    fields[ctag] = (LONG, [len(b) for b in data])
    for t, (ty, v) in list(fields.items()):
        fields[t] = (ty, [extra_at if x == 'extra' else offs[0] if x == 'block0' else x for x in v])
    ifd = pos
    n = len(fields)
    after = ifd + 2 + 12 * n + 4
    entries, tail = b'', b''
    for t in sorted(fields):
        ty, v = fields[t]
        fmt = '<%d%s' % (len(v), 'H' if ty == SHORT else 'I')
        raw = struct.pack(fmt, *v)
        if len(raw) <= 4:
            entries += struct.pack('<HHI', t, ty, len(v)) + raw.ljust(4, b'\0')
        else:
            entries += struct.pack('<HHII', t, ty, len(v), after + len(tail))
            tail += raw
    out = b'II*\0' + struct.pack('<I', ifd) + extra + b''.join(data)
    out = out.ljust(ifd, b'\0')
    return out + struct.pack('<H', n) + entries + struct.pack('<I', 0) + tail


def base_fields(w, h, bps, spp, photometric, compression):
    return {256: (LONG, [w]), 257: (LONG, [h]), 258: (SHORT, [bps] * spp), 259: (SHORT, [compression]),
            262: (SHORT, [photometric]), 277: (SHORT, [spp]), 284: (SHORT, [1])}


def pack(samples, bps):
    """One row of samples packed MSB first, padded to a whole byte."""
    bits = numpy.zeros(len(samples) * bps, numpy.uint8)
    for i in range(bps):
        bits[i::bps] = (numpy.asarray(samples) >> (bps - 1 - i)) & 1
    return numpy.packbits(bits).tobytes()


def unpack(row, n, bps):
    bits = numpy.unpackbits(numpy.frombuffer(row, numpy.uint8))[:n * bps].reshape(n, bps)
    return (bits.astype(numpy.int64) << numpy.arange(bps - 1, -1, -1)).sum(1)


# ------------------------------------------------------------ NeXT

def next_encode_row(px, kind):
    """`kind` 0 literal, 1 span (when the row is white outside one byte
    range), 2 runs."""
    raw = pack(px, 2)
    if kind == 1:
        inside = [i for i, b in enumerate(raw[:len(px) // 4]) if b != 0xff]
        tail_white = all(v == 3 for v in px[len(px) // 4 * 4:])
        if inside and tail_white:
            a, b = inside[0], inside[-1] + 1
            return b'\x40' + struct.pack('>HH', a, b - a) + raw[a:b]
        kind = 2
    if kind == 0:
        return b'\x00' + raw
    out, x = b'', 0
    while x < len(px):
        n = 1
        while x + n < len(px) and px[x + n] == px[x] and n < 63:
            n += 1
        out += bytes([(int(px[x]) << 6) | n])
        x += n
    return out


def next_decode(data, w, h):
    """Rows of 2-bit samples from one block of NeXT data."""
    rowbytes = (w * 2 + 7) // 8
    rows, p = [], 0
    for _ in range(h):
        code = data[p]
        if code == 0x00:
            rows.append(unpack(data[p + 1:p + 1 + rowbytes], w, 2))
            p += 1 + rowbytes
        elif code == 0x40:
            off, n = struct.unpack('>HH', data[p + 1:p + 5])
            row = bytearray(b'\xff' * rowbytes)
            row[off:off + n] = data[p + 5:p + 5 + n]
            rows.append(unpack(bytes(row), w, 2))
            p += 5 + n
        else:
            px = []
            while len(px) < w:
                b = data[p]
                p += 1
                px += [b >> 6] * (b & 0x3f)
            rows.append(numpy.array(px[:w]))
    if p != len(data):
        raise ValueError('NeXT block: %d bytes left over' % (len(data) - p))
    return numpy.array(rows)


def next_picture(rng):
    a = numpy.zeros((H, WIDE), numpy.int64)
    for y in range(H):
        if y % 3 == 0:
            a[y] = [rng.randrange(4) for _ in range(WIDE)]
        elif y % 3 == 1:
            a[y] = 3
            for x in range(9, 27):
                a[y, x] = rng.randrange(3)
        else:
            x = 0
            while x < WIDE:
                n = rng.choice([1, 2, 5, 13, 70])
                a[y, x:x + n] = rng.randrange(4)
                x += n
    return a


def next_file(a, tiled):
    h, w = a.shape
    fields = base_fields(w, h, 2, 1, 1, 32766)
    blocks = []
    if tiled:
        tw, th = w, 16
        fields[322] = (LONG, [tw])
        fields[323] = (LONG, [th])
        for ty in range(0, h, th):
            for tx in range(0, w, tw):
                # Edge tiles are whole tiles; the part outside the image is white.
                t = numpy.full((th, tw), 3, numpy.int64)
                part = a[ty:ty + th, tx:tx + tw]
                t[:part.shape[0], :part.shape[1]] = part
                blk = b''.join(next_encode_row(t[y], (ty + y) % 3) for y in range(th))
                if not numpy.array_equal(next_decode(blk, tw, th), t):
                    raise SystemExit('NeXT encoder and decoder disagree (tile %d,%d)' % (tx, ty))
                blocks.append(blk)
        return tiff(fields, (324, 325, blocks))
    rps = 7
    fields[278] = (LONG, [rps])
    for y0 in range(0, h, rps):
        part = a[y0:y0 + rps]
        blk = b''.join(next_encode_row(part[y], (y0 + y) % 3) for y in range(len(part)))
        if not numpy.array_equal(next_decode(blk, w, len(part)), part):
            raise SystemExit('NeXT encoder and decoder disagree (strip at row %d)' % y0)
        blocks.append(blk)
    return tiff(fields, (273, 279, blocks))


# ------------------------------------------------------------ ThunderScan

D2 = {0: 0, 1: 1, 3: -1}          # code -> delta; code 2 skips
D3 = {0: 0, 1: 1, 2: 2, 3: 3, 5: -3, 6: -2, 7: -1}  # code 4 skips
D2R = {v: k for k, v in D2.items()}
D3R = {v: k for k, v in D3.items()}


def thunder_encode_row(px, y):
    out, last, x, n = b'', 0, 0, len(px)
    while x < n:
        run = 0
        # A run never ends the row: the row's last pixel is always a delta or
        # raw code, which keeps the count of pixels obvious to any decoder.
        while x + run < n - 1 and px[x + run] == last and run < 63:
            run += 1
        if run >= 2:
            out += bytes([run])
            x += run
            continue
        d = [int(px[x + i]) - last if i == 0 else int(px[x + i]) - int(px[x + i - 1])
             for i in range(min(3, n - x))]
        if len(d) == 3 and all(v in D2R for v in d):
            out += bytes([0x40 | D2R[d[0]] << 4 | D2R[d[1]] << 2 | D2R[d[2]]])
            x += 3
        elif len(d) >= 2 and all(v in D2R for v in d[:2]) and (x + y) % 2:
            # two deltas and a skip, now and then, so the skip code is used
            out += bytes([0x40 | D2R[d[0]] << 4 | D2R[d[1]] << 2 | 2])
            x += 2
        elif len(d) >= 2 and all(v in D3R for v in d[:2]):
            out += bytes([0x80 | D3R[d[0]] << 3 | D3R[d[1]]])
            x += 2
        elif d[0] in D3R and (x + y) % 3 == 0:
            out += bytes([0x80 | 4 << 3 | D3R[d[0]]])  # a skip, then a delta
            x += 1
        else:
            out += bytes([0xc0 | int(px[x])])
            x += 1
        last = int(px[x - 1])
    return out


def thunder_decode(data, w, h):
    rows, p = [], 0
    for _ in range(h):
        px, last = [], 0
        while len(px) < w:
            c = data[p]
            p += 1
            top, low = c >> 6, c & 0x3f
            if top == 0:
                px += [last] * low
            elif top == 1:
                for code in (low >> 4 & 3, low >> 2 & 3, low & 3):
                    if code != 2:
                        last = (last + D2[code]) & 15
                        px.append(last)
            elif top == 2:
                for code in (low >> 3 & 7, low & 7):
                    if code != 4:
                        last = (last + D3[code]) & 15
                        px.append(last)
            else:
                last = low & 15
                px.append(last)
        if len(px) != w:
            raise ValueError('ThunderScan row of %d pixels for %d' % (len(px), w))
        rows.append(px)
    if p != len(data):
        raise ValueError('ThunderScan block: %d bytes left over' % (len(data) - p))
    return numpy.array(rows)


def thunder_picture(rng):
    a = numpy.zeros((H, WIDE), numpy.int64)
    for y in range(H):
        for x in range(WIDE):
            if y < 6 and x < 80:
                v = 0 if y < 3 else 9           # flat: runs
            elif (x + y) % 11 == 0:
                v = rng.randrange(16)            # jumps: raw codes
            else:
                v = (x // 3 + y // 4 + rng.choice([0, 0, 1, -1, 2])) % 16
            a[y, x] = v
    return a


def thunder_file(a):
    fields = base_fields(a.shape[1], H, 4, 1, 1, 32809)
    rps = 7
    fields[278] = (LONG, [rps])
    blocks = []
    for y0 in range(0, H, rps):
        part = a[y0:y0 + rps]
        blk = b''.join(thunder_encode_row(part[y], y0 + y) for y in range(len(part)))
        if not numpy.array_equal(thunder_decode(blk, a.shape[1], len(part)), part):
            raise SystemExit('ThunderScan encoder and decoder disagree (strip at row %d)' % y0)
        blocks.append(blk)
    return tiff(fields, (273, 279, blocks))


# ------------------------------------------------------------ old-style JPEG

def ojpeg_file(mode):
    x, y = numpy.meshgrid(numpy.arange(W), numpy.arange(H))
    if mode == 'L':
        src = (x * 4 + y * 3 + 20).astype(numpy.uint8)
        photometric, spp, extra_fields = 1, 1, {}
    else:
        src = numpy.stack([x * 5 + 30, y * 6 + 10, 200 - x * 2 - y * 2], -1).astype(numpy.uint8)
        photometric, spp, extra_fields = 6, 3, {530: (SHORT, [2, 2])}
    buf = io.BytesIO()
    # One grey component is sampled 1x1 (the library refuses any other);
    # colour has 2x2 chroma, as the tag says.
    Image.fromarray(src, mode).save(buf, 'JPEG', quality=90, subsampling=0 if mode == 'L' else 2)
    jpeg = buf.getvalue()
    if jpeg[:2] != b'\xff\xd8' or b'\xff\xc0' not in jpeg:
        raise SystemExit('Pillow did not write a baseline JPEG stream')
    pixels = numpy.asarray(Image.open(io.BytesIO(jpeg)).convert(mode))
    fields = base_fields(W, H, 8, spp, photometric, 6)
    fields.update(extra_fields)
    fields[278] = (LONG, [H])
    fields[512] = (SHORT, [1])                  # JPEGProc: baseline
    fields[513] = (LONG, ['block0'])            # JPEGInterchangeFormat
    fields[514] = (LONG, [len(jpeg)])           # its length
    # The strip is the stream itself, as old scanners wrote it.
    return tiff(fields, (273, 279, [jpeg])), pixels.reshape(H, W, spp)


def main(outdir):
    rng = random.Random(24)
    inputs = []
    a = next_picture(rng)
    for tiled in (False, True):
        # The library decodes NeXT tiles only as whole image rows (a tile
        # as wide as the image); the tiled file is 96 wide, one tile across.
        part = a[:, :96] if tiled else a
        name = 'next_grey2_' + ('tiles' if tiled else 'strips')
        inputs.append((name, next_file(part, tiled), part[:, :, None], 2, 1))
    a = thunder_picture(rng)
    inputs.append(('thunderscan_grey4_strips', thunder_file(a), a[:, :, None], 4, 1))
    for mode, kind in (('L', 'grey8'), ('RGB', 'ycbcr8')):
        data, pixels = ojpeg_file(mode)
        inputs.append(('ojpeg_%s_strips' % kind, data, pixels, 8,
                       1 if mode == 'L' else 6))
    for name, data, pixels, bps, photometric in inputs:
        h, w, spp = pixels.shape
        with open(os.path.join(outdir, name + '.tif'), 'wb') as f:
            f.write(data)
        rows = b''.join(pack(pixels[y].reshape(-1), bps) if bps < 8 else pixels[y].astype(numpy.uint8).tobytes()
                        for y in range(h))
        with open(os.path.join(outdir, name + '.ref'), 'wb') as f:
            f.write(rows)
        print(name, w, h, spp, bps, photometric)


if __name__ == '__main__':
    main(sys.argv[1])
