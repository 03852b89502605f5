#!/usr/bin/python3
"""Floyd-Steinberg model: pixhalftone_model.py IN OUT [THRESHOLD]

Dithers an independent decode of IN (8-bit grey) the way the ditherer
defines it: rows top to bottom, pixels left to right, each value clamped to
0..255, a 1 bit when above the threshold (error v - 255) else 0 (error v);
7/16 of the error to the right, 3/16, 5/16 and 1/16 to the row below
(left, centre, right), every share truncated toward zero; the last row
pushes nothing down. Compares the bits with the decode of OUT (1 = set
bit, whatever the photometric). Prints "ok" or the first difference.
"""
import sys

import numpy

from transforms_decode import decode, first_difference


def share(e, k):
    v = e * k
    return v // 16 if v >= 0 else -((-v) // 16)


def dither(img, threshold):
    h, w = img.shape
    cur = [int(x) for x in img[0]] if h else []
    bits = numpy.zeros((h, w), numpy.uint8)
    for i in range(h):
        last = i + 1 == h
        nxt = [int(x) for x in img[i + 1]] if not last else None
        row = bits[i]
        for j in range(w):
            v = min(255, max(0, cur[j]))
            e = v
            if v > threshold:
                row[j] = 1
                e = v - 255
            if j + 1 < w:
                cur[j + 1] += share(e, 7)
            if not last:
                if j > 0:
                    nxt[j - 1] += share(e, 3)
                nxt[j] += share(e, 5)
                if j + 1 < w:
                    nxt[j + 1] += share(e, 1)
        cur = nxt
    return bits


def main():
    src, dst = sys.argv[1], sys.argv[2]
    threshold = int(sys.argv[3]) if len(sys.argv) > 3 else 128
    d = decode(src, gray_hint=True)
    want = dither(d.samples[..., 0], threshold)
    o = decode(dst, gray_hint=True)
    got = o.samples[..., 0]
    if o.by == 'gm':
        # gm renders the photometric: 255 is white.
        white_is_one = o.photometric != 0
        got = (got >= 128).astype(numpy.uint8)
        if not white_is_one:
            got = 1 - got
    diff = first_difference(got.astype(numpy.uint8), want)
    print('ok' if not diff else diff)


main()
