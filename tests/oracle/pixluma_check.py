"""Independent model of pixluma's YCbCr blocks, checked against its output.

    pixluma_check.py OUT.tif H V Z GM IN.tif [IN.tif ...]

H, V: the subsampling factors; Z: 1 for the -z reference range; GM: 1 to
also decode the output with GraphicsMagick and compare its RGB with the
colours the model's codes stand for (within 3 levels).

Each input directory is rendered to RGBA by the numpy model of
pixflatten_check.py (rows in display order), then luma, chroma and their
block averages are computed in single precision as the converter does, and
packed per strip as the TIFF subsampled layout wants: for every block its
H x V luma codes (padding positions get the code of black), then Cb and Cr.
The output's strips are read raw and decompressed here (none, PackBits,
deflate) and must equal the model byte for byte.
Prints "OK" or the first difference; exit 0 for OK, 2 for inputs without a
model (CIE Lab).
"""
import os
import subprocess
import sys
import zlib

import numpy as np
import tifffile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pixflatten_check as flat  # noqa: E402

F = np.float32


def v2code(f, rb, rw, cr):
    t = f * (F(rw) - F(rb))
    t = t / F(cr)
    t = t + F(rb)
    d = t.astype(np.float64) + 0.5
    return np.clip(np.floor(np.maximum(d, 0)), 0, 255).astype(np.uint8)


def packbits_decode(b):
    out = bytearray()
    i = 0
    while i < len(b):
        n = b[i]
        i += 1
        if n < 128:
            out += b[i : i + n + 1]
            i += n + 1
        elif n > 128:
            out += bytes([b[i]]) * (257 - n)
            i += 1
    return bytes(out)


class Model:
    def __init__(self, hs, vs, z):
        self.hs, self.vs = hs, vs
        self.rbw = [16, 235, 128, 240, 128, 240] if z else [0, 255, 128, 255, 128, 255]
        coeffs = [F(0.299), F(0.587), F(0.114)]
        self.coeffs = coeffs
        i = np.arange(256).astype(F)
        self.luma = [c * i for c in coeffs]
        self.d1 = F(1) / (F(2) - F(2) * coeffs[2])
        self.d2 = F(1) / (F(2) - F(2) * coeffs[0])
        self.yzero = v2code(np.zeros(1, F), self.rbw[0], self.rbw[1], 255)[0]

    def planes(self, rgba):
        r, g, b = (rgba[..., k].astype(np.int64) for k in range(3))
        y = (self.luma[0][r] + self.luma[1][g]) + self.luma[2][b]
        cb = (b.astype(F) - y) * self.d1
        cr = (r.astype(F) - y) * self.d2
        return v2code(y, self.rbw[0], self.rbw[1], 255), cb, cr

    def strip(self, ycode, cb, cr, y0, n):
        """Bytes of the strip of n rows from row y0, and per-block codes."""
        hs, vs = self.hs, self.vs
        w = ycode.shape[1]
        nb, mb = -(-n // vs), -(-w // hs)
        Y = np.full((nb * vs, mb * hs), self.yzero, np.uint8)
        Y[:n, :w] = ycode[y0 : y0 + n]
        real = np.zeros(Y.shape, bool)
        real[:n, :w] = True
        sums = []
        for t in (cb, cr):
            T = np.zeros(Y.shape, F)
            T[:n, :w] = t[y0 : y0 + n]
            T4 = T.reshape(nb, vs, mb, hs).transpose(0, 2, 1, 3)
            acc = np.zeros((nb, mb), F)
            for j in range(vs):
                for i in range(hs):
                    acc = acc + T4[:, :, j, i]
            sums.append(acc)
        count = real.reshape(nb, vs, mb, hs).transpose(0, 2, 1, 3).sum(axis=(2, 3)).astype(F)
        cbc = v2code(sums[0] / count, self.rbw[2], self.rbw[3], 127)
        crc = v2code(sums[1] / count, self.rbw[4], self.rbw[5], 127)
        Y4 = Y.reshape(nb, vs, mb, hs).transpose(0, 2, 1, 3).reshape(nb, mb, vs * hs)
        blocks = np.concatenate([Y4, cbc[..., None], crc[..., None]], axis=2)
        return blocks.tobytes(), Y[:n, :w], cbc, crc

    def rgb(self, Y, cbc, crc):
        """The colours the codes stand for, chroma repeated over its block."""
        hs, vs = self.hs, self.vs
        rb = self.rbw
        cbf = np.repeat(np.repeat(cbc.astype(float), vs, 0), hs, 1)[: Y.shape[0], : Y.shape[1]]
        crf = np.repeat(np.repeat(crc.astype(float), vs, 0), hs, 1)[: Y.shape[0], : Y.shape[1]]
        yv = (Y.astype(float) - rb[0]) * 255 / (rb[1] - rb[0])
        cbv = (cbf - rb[2]) * 127 / (rb[3] - rb[2])
        crv = (crf - rb[4]) * 127 / (rb[5] - rb[4])
        lr, lg, lb = (float(c) for c in self.coeffs)
        r = yv + crv * (2 - 2 * lr)
        b = yv + cbv * (2 - 2 * lb)
        g = (yv - lb * b - lr * r) / lg
        return np.clip(np.rint(np.stack([r, g, b], -1)), 0, 255)


def strips_of(t, p):
    comp = int(p.compression)
    fill = int(p.tags[266].value) if 266 in p.tags else 1
    out = []
    for off, n in zip(p.dataoffsets, p.databytecounts):
        t.filehandle.seek(off)
        raw = t.filehandle.read(n)
        if fill == 2:  # bits stored least significant first
            raw = np.unpackbits(np.frombuffer(raw, np.uint8)).reshape(-1, 8)[:, ::-1]
            raw = np.packbits(raw.reshape(-1)).tobytes()
        if comp == 1:
            out.append(raw)
        elif comp == 32773:
            out.append(packbits_decode(raw))
        elif comp in (8, 32946):
            out.append(zlib.decompress(raw))
        else:
            raise ValueError("no decoder here for compression %d" % comp)
    return out


def gm_rgb(path, i):
    r = subprocess.run(["gm", "identify", "-format", "%w %h\n", "%s[%d]" % (path, i)], check=True,
                       capture_output=True, text=True)
    w, h = r.stdout.split()[:2]
    raw = subprocess.run(["gm", "convert", "%s[%d]" % (path, i), "-depth", "8", "rgb:-"], check=True,
                         capture_output=True).stdout
    return np.frombuffer(raw, np.uint8).reshape(int(h), int(w), 3).astype(float)


def main():
    out = sys.argv[1]
    hs, vs, z, gm = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1", sys.argv[5] == "1"
    m = Model(hs, vs, z)
    want = []
    try:
        for path in sys.argv[6:]:
            want += flat.expected(path)
    except flat.NoModel as e:
        print("NOMODEL", e)
        return 2
    with tifffile.TiffFile(out) as t:
        pages = list(t.pages)
        if len(pages) != len(want):
            print("%d directories, expected %d" % (len(pages), len(want)))
            return 1
        for k, (p, rgba) in enumerate(zip(pages, want)):
            h, w = rgba.shape[:2]
            tags = {g.code: g.value for g in p.tags.values()}
            if (p.imagelength, p.imagewidth) != (h, w) or int(tags.get(262, 0)) != 6:
                print("directory %d: size or photometric wrong" % k)
                return 1
            if tuple(tags.get(530, ())) != (hs, vs):
                print("directory %d: YCbCrSubsampling %s" % (k, tags.get(530)))
                return 1
            rps = int(tags.get(278, h))
            ycode, cb, cr = m.planes(rgba)
            got = strips_of(t, p)
            nstrips = -(-h // rps)
            if len(got) != nstrips:
                print("directory %d: %d strips, expected %d" % (k, len(got), nstrips))
                return 1
            Ys, cbs, crs = [], [], []
            for s in range(nstrips):
                y0 = s * rps
                n = min(rps, h - y0)
                data, Y, cbc, crc = m.strip(ycode, cb, cr, y0, n)
                if got[s] != data:
                    a, b = np.frombuffer(got[s], np.uint8), np.frombuffer(data, np.uint8)
                    if len(a) != len(b):
                        print("directory %d strip %d: %d bytes, expected %d" % (k, s, len(a), len(b)))
                    else:
                        i = int(np.argmax(a != b))
                        print("directory %d strip %d byte %d: %d != %d" % (k, s, i, a[i], b[i]))
                    return 1
                Ys.append(Y)
                cbs.append(cbc)
                crs.append(crc)
            if gm:
                # Strips restart the blocks, so each is rendered alone.
                ref = np.concatenate([m.rgb(Y, cbc, crc) for Y, cbc, crc in zip(Ys, cbs, crs)], 0)
                dec = gm_rgb(out, k)
                d = np.abs(dec - ref).max()
                if d > 3:
                    y, x, c = np.unravel_index(np.argmax(np.abs(dec - ref)), dec.shape)
                    print("directory %d: GraphicsMagick decode off by %d at y=%d x=%d" % (k, d, y, x))
                    return 1
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
