"""Independent check of a palette expansion.

    pixtruecolor_check.py IN.tif OUT.tif MODE [TOL]

MODE is how the 16-bit map entries become 8-bit samples: "scale"
(v * 255 // 65535), "low" (v & 255) or "auto" (scale unless every entry is
below 256). The input is decoded with tifffile (indices and ColorMap), or,
where tifffile cannot decode it, with GraphicsMagick at 16 bits per sample,
which yields the map entry of every pixel. The output is decoded with
tifffile, or GraphicsMagick for codecs tifffile lacks. TOL is the largest
mean absolute difference allowed (lossy output); 0 means exact.
Prints "OK" or the first difference; exit status 0 only for OK.
"""
import subprocess
import sys

import numpy as np
import tifffile


def gm_rgb(path, depth):
    w, h = subprocess.run(["gm", "identify", "-format", "%w %h\n", path + "[0]"], check=True,
                          capture_output=True, text=True).stdout.split()[:2]
    raw = subprocess.run(["gm", "convert", path + "[0]", "-depth", str(depth), "rgb:-"], check=True,
                         capture_output=True).stdout
    dt = np.dtype(">u2") if depth == 16 else np.uint8
    return np.frombuffer(raw, dt).reshape(int(h), int(w), 3).astype(np.int64)


def input_map16(path):
    """Per-pixel 16-bit map entries (h, w, 3), and the whole map (3, n) or None."""
    with tifffile.TiffFile(path) as t:
        p = t.pages[0]
        cmap = np.asarray(p.colormap).astype(np.int64) if p.colormap is not None else None
        try:
            idx = p.asarray()
            if idx.ndim == 3:  # extra samples: the index is the first
                idx = idx[..., 0] if p.planarconfig == 1 else idx[0]
            return np.stack([cmap[c][idx] for c in range(3)], axis=-1), cmap
        except Exception:
            return gm_rgb(path, 16), cmap


def output_rgb(path):
    with tifffile.TiffFile(path) as t:
        p = t.pages[0]
        try:
            a = p.asarray()
            if p.planarconfig == 2:
                a = np.moveaxis(a, 0, -1)
            return a.astype(np.int64)
        except Exception:
            pass
    return gm_rgb(path, 8)


def main():
    src, out, mode = sys.argv[1:4]
    tol = float(sys.argv[4]) if len(sys.argv) > 4 else 0.0
    m16, cmap = input_map16(src)
    if mode == "auto":
        mode = "low" if cmap is not None and cmap[:, :256].max() < 256 else "scale"
    want = m16 * 255 // 65535 if mode == "scale" else m16 & 255
    got = output_rgb(out)
    if got.shape != want.shape:
        print("shape %s != %s" % (got.shape, want.shape))
        return 1
    if tol == 0:
        bad = np.argwhere(got != want)
        if len(bad):
            y, x, s = bad[0]
            print("y=%d x=%d s=%d: %d != %d (%d differ)" % (y, x, s, got[y, x, s], want[y, x, s], len(bad)))
            return 1
    else:
        mad = np.abs(got - want).mean()
        if mad > tol:
            print("mean abs difference %.3f > %.3f" % (mad, tol))
            return 1
    print("OK")
    return 0


sys.exit(main())
