"""Independent model of the TIFF library's RGBA rendering, checked against
pixflatten output.

    pixflatten_check.py OUT.tif NOALPHA IN.tif [IN.tif ...] [-- OUT.tif NOALPHA IN.tif ...]

Every directory of every input is rendered here with numpy from a tifffile
decode (uncompressed 1/2/4-bit samples are unpacked here from the raw
strips, which tifffile cannot do without imagecodecs); where neither can
decode a directory (LZW, JPEG, YCbCr, Lab ...), GraphicsMagick's RGB decode
stands in, for images without alpha. The output's directories, decoded by
tifffile, must equal the renders in order (alpha dropped when NOALPHA is 1).
Prints "OK" or the first difference; exit status 0 only for OK, 2 for
inputs without a model here (CIE Lab).
"""
import subprocess
import sys

import numpy as np
import tifffile


def unpack_raw(t, p):
    """Samples of an uncompressed strip or tile image of 1, 2 or 4 bits."""
    bps = p.bitspersample
    spp = p.samplesperpixel
    if p.compression != 1 or bps not in (1, 2, 4) or p.planarconfig != 1:
        raise ValueError("cannot unpack")
    w, h = p.imagewidth, p.imagelength
    fill = p.tags.get(266)
    lsb = fill is not None and fill.value == 2
    if p.is_tiled:
        bw, bh = p.tilewidth, p.tilelength
    else:
        bw, bh = w, p.rowsperstrip if p.rowsperstrip else h
        bh = min(bh, h)
    per_row = (bw * spp * bps + 7) // 8
    out = np.zeros((h, w, spp), np.int64)
    across = (w + bw - 1) // bw if p.is_tiled else 1
    for k, (off, n) in enumerate(zip(p.dataoffsets, p.databytecounts)):
        t.filehandle.seek(off)
        raw = np.frombuffer(t.filehandle.read(n), np.uint8)
        rows = bh
        need = per_row * rows
        if len(raw) < need:
            raw = np.concatenate([raw, np.zeros(need - len(raw), np.uint8)])
        raw = raw[:need].reshape(rows, per_row)
        if lsb:
            raw = np.unpackbits(raw, axis=1, bitorder="little")
            raw = np.packbits(raw, axis=1)
        bits = np.unpackbits(raw, axis=1)[:, : bw * spp * bps].reshape(rows, bw * spp, bps)
        vals = np.zeros((rows, bw * spp), np.int64)
        for b in range(bps):
            vals = vals * 2 + bits[:, :, b]
        vals = vals.reshape(rows, bw, spp)
        y0 = (k // across) * bh
        x0 = (k % across) * bw
        yh = min(rows, h - y0)
        xw = min(bw, w - x0)
        if yh <= 0 or xw <= 0:
            continue
        out[y0 : y0 + yh, x0 : x0 + xw] = vals[:yh, :xw]
    return out


def samples(t, p):
    """Samples as (h, w, spp) int64, in storage order."""
    try:
        a = p.asarray()
        if p.samplesperpixel > 1 and p.planarconfig == 2:
            a = np.moveaxis(a, 0, -1)
        if a.ndim == 2:
            a = a[..., None]
        if a.dtype == bool:
            a = a.astype(np.uint8)
        return a.astype(np.int64)
    except Exception:
        return unpack_raw(t, p)


def render(t, p):
    """The library's RGBA words as (h, w, 4) bytes, rows top first in storage order."""
    a = samples(t, p)
    bps = p.bitspersample
    photo = int(p.photometric)
    extra = [int(v) for v in np.atleast_1d(p.tags[338].value)] if 338 in p.tags else []
    h, w = a.shape[:2]
    out = np.zeros((h, w, 4), np.int64)
    out[..., 3] = 255
    if photo in (0, 1):
        if bps == 16:
            v = a[..., 0] >> 8
            rng = 255
        else:
            v = a[..., 0]
            rng = (1 << bps) - 1
        g = (rng - v) * 255 // rng if photo == 0 else v * 255 // rng
        out[..., 0] = out[..., 1] = out[..., 2] = g
        if a.shape[2] > 1 and extra and extra[0] in (1, 2) and bps in (8, 16):
            # Associated alpha out: unassociated grey premultiplied, 16-bit
            # alpha scaled as RGB's is.
            alpha = (a[..., 1] * 255 + 32767) // 65535 if bps == 16 else a[..., 1]
            g = (g * alpha + 127) // 255 if extra[0] == 2 else np.minimum(g, alpha)
            out[..., 0] = out[..., 1] = out[..., 2] = g
            out[..., 3] = alpha
        elif a.shape[2] > 1 and extra:
            out[..., 3] = a[..., 1] >> 8 if bps == 16 else a[..., 1]
        return out
    if photo == 3:
        cm = np.asarray(p.colormap).astype(np.int64)
        if cm.max() >= 256:
            cm = cm >> 8
        idx = a[..., 0]
        for c in range(3):
            out[..., c] = cm[c][idx]
        return out
    if photo == 2:
        rgb = a[..., :3]
        if bps == 16:
            rgb = (rgb * 255 + 32767) // 65535
            alpha = (a[..., 3] * 255 + 32767) // 65535 if a.shape[2] > 3 else None
        else:
            alpha = a[..., 3] if a.shape[2] > 3 else None
        out[..., :3] = rgb
        if alpha is not None and extra:
            out[..., 3] = alpha
            if extra[0] == 2:  # unassociated: the library premultiplies
                out[..., :3] = (rgb * alpha[..., None] + 127) // 255
        return out
    if photo == 5 and bps == 8 and a.shape[2] >= 4:
        k = 255 - a[..., 3]
        for c in range(3):
            out[..., c] = k * (255 - a[..., c]) // 255
        return out
    raise ValueError("no model for photometric %d" % photo)


def orient(img, o):
    """Storage order to display order; 5-8 have rows and columns exchanged."""
    if o >= 5:
        img = np.swapaxes(img, 0, 1)
    if o in (2, 6):
        return img[:, ::-1]
    if o in (3, 7):
        return img[::-1, ::-1]
    if o in (4, 8):
        return img[::-1]
    return img


def gm_rgb(path, i):
    r = subprocess.run(["gm", "identify", "-format", "%w %h\n", "%s[%d]" % (path, i)], check=True,
                       capture_output=True, text=True)
    w, h = r.stdout.split()[:2]
    raw = subprocess.run(["gm", "convert", "%s[%d]" % (path, i), "-depth", "8", "rgb:-"], check=True,
                         capture_output=True).stdout
    rgb = np.frombuffer(raw, np.uint8).reshape(int(h), int(w), 3).astype(np.int64)
    out = np.full((int(h), int(w), 4), 255, np.int64)
    out[..., :3] = rgb
    return out


class NoModel(Exception):
    pass


def expected(path):
    imgs = []
    with tifffile.TiffFile(path) as t:
        for i, p in enumerate(t.pages):
            o = int(p.tags[274].value) if 274 in p.tags else 1
            if int(p.photometric) in (8, 9, 10):
                raise NoModel("no independent model of the Lab conversion")
            try:
                imgs.append(orient(render(t, p), o))
            except Exception:
                imgs.append(orient(gm_rgb(path, i), o))  # storage order too
    return imgs


def main():
    """Several checks in one run: OUT NOALPHA IN... [-- OUT NOALPHA IN...]."""
    args = sys.argv[1:]
    jobs = []
    while args:
        n = args.index("--") if "--" in args else len(args)
        jobs.append(args[:n])
        args = args[n + 1 :]
    for job in jobs:
        r = check(job[0], job[1] == "1", job[2:])
        if r != 0:
            return r
    print("OK")
    return 0


def check(out, noalpha, inputs):
    want = []
    try:
        for path in inputs:
            want += expected(path)
    except NoModel as e:
        print("NOMODEL", e)
        return 2
    with tifffile.TiffFile(out) as t:
        got = [p.asarray().astype(np.int64) for p in t.pages]
    if len(got) != len(want):
        print("%d directories, expected %d" % (len(got), len(want)))
        return 1
    for n, (g, e) in enumerate(zip(got, want)):
        if noalpha:
            e = e[..., :3]
        if g.shape != e.shape:
            print("directory %d: shape %s != %s" % (n, g.shape, e.shape))
            return 1
        bad = np.argwhere(g != e)
        if len(bad):
            y, x, s = bad[0]
            print("%s directory %d: y=%d x=%d s=%d: %d != %d (%d differ)" % (out, n, y, x, s, g[y, x, s], e[y, x, s], len(bad)))
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
