#!/usr/bin/python3
"""Greyscale model: pixgray_model.py IN OUT [R% G% B%]

Computes the expected greyscale image from an independent decode of IN
(weights from percentages as (p * 255 + 127) / 100 truncated toward zero,
0 % giving 0,
sum of weight times value shifted right by 8, saturated to 0..255; 16-bit
colour maps scaled by v * 255 // 65535 unless no entry exceeds 255) and
compares it with the decode of OUT. Prints "ok", "skip REASON" or the first
difference.
"""
import sys

import numpy

from transforms_decode import decode, first_difference


def weight(p):
    if p == 0:
        return 0
    v = p * 255 + 127
    return int(v / 100) if v >= 0 else -int(-v / 100)


def main():
    src, dst = sys.argv[1], sys.argv[2]
    w = [77, 151, 29]
    if len(sys.argv) > 3:
        w = [weight(int(a)) for a in sys.argv[3:6]]
    d = decode(src)
    if d.photometric == 3:
        if d.by == 'tifffile':
            cmap = d.colormap
            if cmap.max() > 255:
                cmap = cmap * 255 // 65535
            idx = d.samples[..., 0].astype(numpy.int64)
            rgb = numpy.stack([cmap[0][idx], cmap[1][idx], cmap[2][idx]], axis=-1)
        else:
            # gm gives the map scaled to 8 bits; that is the model's scaling
            # only when every entry is a multiple of 257.
            if d.colormap is None or (d.colormap % 257).any():
                print('skip colour map not exactly scalable through gm')
                return
            rgb = d.samples.astype(numpy.int64)
    else:
        rgb = d.samples[..., :3].astype(numpy.int64)
    g = (w[0] * rgb[..., 0] + w[1] * rgb[..., 1] + w[2] * rgb[..., 2]) >> 8
    want = numpy.clip(g, 0, 255).astype(numpy.uint8)
    o = decode(dst, gray_hint=True)
    got = o.samples[..., 0]
    diff = first_difference(got, want)
    print('ok' if not diff else diff)


main()
