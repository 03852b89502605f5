#!/usr/bin/python3
"""Median-cut model: pixquant_model.py IN OUT [COLOURS] [dither]

Recomputes the quantiser on an independent decode of IN (first three
samples of each pixel, 16-bit samples by their high byte): the 5-bit
histogram, the median cut (largest splittable box first, earliest on ties;
axis of the widest extent, red before green before blue on ties; split at
the first level where the running sum reaches half the box, never at its
first level; boxes shrunk red, green, blue; new boxes at the head of the
list), the box centres as palette, the candidate lists of the 4x4x4 colour
grid, the mapping of every histogram cell, and either the plain mapping or
the error diffusion (5-bit distances for colours that did not occur,
shares truncated toward zero, no error into the last row).

Checks OUT: its colour map equals the model's palette scaled to 16 bits,
entries from the number of boxes on are black, no index reaches COLOURS,
and every index equals the model's. Prints "ok" or the first difference.
"""
import sys

import numpy

from transforms_decode import decode, first_difference


def tdiv16(v):
    return v // 16 if v >= 0 else -((-v) // 16)


class Quantiser:
    def __init__(self, rgb, num_colors):
        self.num_colors = num_colors
        r5, g5, b5 = (rgb[..., c].astype(numpy.int64) >> 3 for c in range(3))
        flat = (r5 * 32 + g5) * 32 + b5
        self.hist = numpy.bincount(flat.ravel(), minlength=32768).reshape(32, 32, 32).astype(numpy.int64)
        box = [int(r5.min()), int(r5.max()), int(g5.min()), int(g5.max()), int(b5.min()), int(b5.max()),
               int(rgb.shape[0] * rgb.shape[1])]
        self.used = [box]
        free = num_colors - 1
        while free > 0:
            best, size = None, 0
            for b in self.used:
                if (b[1] > b[0] or b[3] > b[2] or b[5] > b[4]) and b[6] > size:
                    best, size = b, b[6]
            if best is None:
                break
            self.split(best)
            free -= 1
        self.rm = [0] * 256
        self.gm = [0] * 256
        self.bm = [0] * 256
        for i, b in enumerate(self.used):
            self.rm[i] = ((b[0] + b[1]) * 8) // 2
            self.gm[i] = ((b[2] + b[3]) * 8) // 2
            self.bm[i] = ((b[4] + b[5]) * 8) // 2
        self.nboxes = len(self.used)
        self.cells = {}
        self.map_colortable()

    def sub(self, b):
        return self.hist[b[0]:b[1] + 1, b[2]:b[3] + 1, b[4]:b[5] + 1]

    def split(self, b):
        ext = [b[1] - b[0], b[3] - b[2], b[5] - b[4]]
        if ext[0] >= ext[1] and ext[0] >= ext[2]:
            axis = 0
        elif ext[1] >= ext[2]:
            axis = 1
        else:
            axis = 2
        others = tuple(a for a in range(3) if a != axis)
        proj = self.sub(b).sum(axis=others)  # index 0 is the axis minimum
        first, last = b[2 * axis], b[2 * axis + 1]
        half = b[6] // 2
        s = 0
        level = first
        while level <= last:
            s += int(proj[level - first])
            if s >= half:
                break
            level += 1
        if level == first:
            level += 1
        lower = int(proj[:level - first].sum())
        upper = int(proj[level - first:].sum())
        nb = list(b)
        nb[6] = lower
        b[6] = upper
        nb[2 * axis + 1] = level - 1
        b[2 * axis] = level
        self.used.insert(0, nb)
        self.shrink(nb)
        self.shrink(b)

    def shrink(self, b):
        for axis in range(3):
            lo, hi = 2 * axis, 2 * axis + 1
            if b[lo] < b[hi]:
                others = tuple(a for a in range(3) if a != axis)
                levels = numpy.nonzero(self.sub(b).sum(axis=others))[0]
                b[lo] = b[lo] + int(levels[0])
            if b[lo] < b[hi]:
                others = tuple(a for a in range(3) if a != axis)
                levels = numpy.nonzero(self.sub(b).sum(axis=others))[0]
                b[hi] = b[lo] + int(levels[-1])

    def colorcell(self, red, green, blue):
        key = (red >> 6, green >> 6, blue >> 6)
        if key in self.cells:
            return self.cells[key]
        ir, ig, ib = key
        ents = []
        mindist = 99999999
        inside = [self.rm[i] >> 6 == ir and self.gm[i] >> 6 == ig and self.bm[i] >> 6 == ib
                  for i in range(self.num_colors)]

        def far(c, g):
            t = c - g
            if t < 32:
                t = 63 - t
            return t * t

        def near(c, g):
            t = g - c
            if t > 0:
                return t * t
            t = c - (g + 63)
            return t * t if t > 0 else 0

        for i in range(self.num_colors):
            if inside[i]:
                ents.append((i, 0))
                mindist = min(mindist, far(self.rm[i], red) + far(self.gm[i], green) + far(self.bm[i], blue))
        for i in range(self.num_colors):
            if not inside[i]:
                d = near(self.rm[i], red) + near(self.gm[i], green) + near(self.bm[i], blue)
                if d < mindist:
                    ents.append((i, d))
        ents.sort(key=lambda e: e[1])  # stable
        self.cells[key] = ents
        return ents

    def map_colortable(self):
        self.index = numpy.full((32, 32, 32), -1, numpy.int64)
        for r, g, b in zip(*numpy.nonzero(self.hist)):
            r8, g8, b8 = int(r) << 3, int(g) << 3, int(b) << 3
            dist = 9999999
            for j, bound in self.colorcell(r8, g8, b8):
                if bound >= dist:
                    break
                d2 = (self.rm[j] - r8) ** 2 + (self.gm[j] - g8) ** 2 + (self.bm[j] - b8) ** 2
                if d2 < dist:
                    dist = d2
                    self.index[r, g, b] = j

    def nearest5(self, r, g, b):
        dist = 9999999
        best = 0
        for j, bound in self.colorcell(r, g, b):
            if bound >= dist:
                break
            d2 = ((self.rm[j] >> 3) - (r >> 3)) ** 2 + ((self.gm[j] >> 3) - (g >> 3)) ** 2 + \
                ((self.bm[j] >> 3) - (b >> 3)) ** 2
            if d2 < dist:
                dist = d2
                best = j
        self.index[r >> 3, g >> 3, b >> 3] = best
        return best

    def quant(self, rgb):
        i = rgb.astype(numpy.int64) >> 3
        return self.index[i[..., 0], i[..., 1], i[..., 2]]

    def fsdither(self, rgb):
        h, w, _ = rgb.shape
        out = numpy.zeros((h, w), numpy.int64)
        nxt = [list(map(int, px)) for px in rgb[0]]
        for i in range(1, h + 1):
            cur = nxt
            src = rgb[i] if i <= h - 1 else rgb[h - 1]
            nxt = [list(map(int, px)) for px in src]
            lastline = i == h - 1
            for j in range(w):
                r, g, b = (min(255, max(0, v)) for v in cur[j])
                idx = int(self.index[r >> 3, g >> 3, b >> 3])
                if idx < 0:
                    idx = self.nearest5(r, g, b)
                out[i - 1, j] = idx
                err = (r - self.rm[idx], g - self.gm[idx], b - self.bm[idx])
                lastpixel = j + 1 == w
                for c in range(3):
                    e = err[c]
                    if not lastpixel:
                        cur[j + 1][c] += tdiv16(e * 7)
                    if not lastline:
                        if j > 0:
                            nxt[j - 1][c] += tdiv16(e * 3)
                        nxt[j][c] += tdiv16(e * 5)
                        if not lastpixel:
                            nxt[j + 1][c] += tdiv16(e * 1)
        return out


def main():
    src, dst = sys.argv[1], sys.argv[2]
    colours = int(sys.argv[3]) if len(sys.argv) > 3 else 256
    dither = len(sys.argv) > 4 and sys.argv[4] == 'dither'
    d = decode(src)
    px = d.samples[..., :3]
    if px.dtype != numpy.uint8:
        px = px >> 8
    px = px.astype(numpy.int64)
    q = Quantiser(px, colours)
    want = q.fsdither(px) if dither else q.quant(px)
    o = decode(dst)
    if o.by != 'tifffile':
        print('output not decodable by tifffile')
        return
    cmap = o.colormap
    model_map = numpy.array([q.rm, q.gm, q.bm], numpy.int64) * 65535 // 255
    if cmap is None or cmap.shape != (3, 256):
        print('colour map missing or not 256 entries')
        return
    if not numpy.array_equal(cmap, model_map):
        bad = numpy.argwhere(cmap != model_map)[0]
        print('colour map differs at channel %d entry %d: %d != %d (model has %d boxes)' % (
            bad[0], bad[1], cmap[bad[0], bad[1]], model_map[bad[0], bad[1]], q.nboxes))
        return
    if cmap[:, q.nboxes:].any():
        print('unused colour map entries are not black')
        return
    got = o.samples[..., 0].astype(numpy.int64)
    if got.size and got.max() >= colours:
        print('index %d not below %d' % (got.max(), colours))
        return
    diff = first_difference(got, want)
    print('ok' if not diff else diff)


main()
