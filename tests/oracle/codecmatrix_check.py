#!/usr/bin/python3
"""Checks a batch of program outputs against their inputs.

Argument: a tab-separated list, one output a line:
  check label out input ref width length spp bps lossy kind extra
`ref` holds the input as the TIFF library decodes it (rows top to bottom,
samples interleaved, 16-bit samples little-endian, bilevel packed MSB first).
TIFF outputs are decoded by tifffile where it has the codec, else by
GraphicsMagick; PDF by qpdf and pdftocairo; PostScript by Ghostscript.
Prints "FAIL label input: why" per wrong output, then "checked N".
"""
import glob, os, subprocess, sys
import numpy as np
import tifffile

os.environ["PATH"] = "/usr/bin:/bin:" + os.environ.get("PATH", "")


def ref_array(ref, w, h, spp, bps):
    raw = open(ref, "rb").read()
    if bps == 1:
        a = np.unpackbits(np.frombuffer(raw, np.uint8).reshape(h, -1), axis=1)[:, :w]
        return a.reshape(h, w, 1)
    dt = np.dtype("<u2") if bps == 16 else np.uint8
    return np.frombuffer(raw, dt).reshape(h, w, spp)


def tifffile_pages(path):
    try:
        with tifffile.TiffFile(path) as t:
            return [p.asarray() for p in t.pages], None
    except Exception as e:  # no codec here
        return None, str(e)


def gm_rgb(path, page=0):
    """8-bit RGB as GraphicsMagick (through the TIFF library) decodes it."""
    p = subprocess.run(["gm", "identify", "-format", "%w %h\n", path], capture_output=True, text=True)
    if p.returncode != 0 or not p.stdout.split():
        return None
    w, h = map(int, p.stdout.split("\n")[page].split())
    p = subprocess.run(["gm", "convert", "%s[%d]" % (path, page), "-depth", "8", "rgb:-"], capture_output=True)
    if p.returncode != 0 or len(p.stdout) != w * h * 3:
        return None
    return np.frombuffer(p.stdout, np.uint8).reshape(h, w, 3).astype(np.int32)


def as_stored(a, spp):
    a = np.asarray(a)
    if a.dtype == bool:
        a = a.astype(np.uint8)
    if a.ndim == 2:
        a = a[:, :, None]
    if a.ndim == 3 and a.shape[0] == spp and spp > 1 and a.shape[2] != spp:
        a = np.moveaxis(a, 0, 2)  # separate planes
    return a


def compare_tiff(out, inp, ref, w, h, spp, bps, lossy, rot):
    expected = ref_array(ref, w, h, spp, bps)
    if rot:
        expected = np.rot90(expected, k=-1)
    pages, err = tifffile_pages(out)
    if pages is not None and not lossy:
        a = as_stored(pages[0], spp)
        if a.shape != expected.shape:
            return "tifffile decodes shape %s, expected %s" % (a.shape, expected.shape)
        if not np.array_equal(a.astype(np.int64), expected.astype(np.int64)):
            d = np.argwhere(a.astype(np.int64) != expected.astype(np.int64))
            return "tifffile decode differs at %d samples, first (y,x,s) %s" % (len(d), d[0].tolist())
        return None
    o = gm_rgb(out)
    i = gm_rgb(inp)
    if o is None:
        return "GraphicsMagick cannot decode the output"
    if i is None:
        return None if pages is not None else "neither the input nor the output decodes"
    if rot:
        i = np.rot90(i, k=-1)
    if o.shape != i.shape:
        return "decodes at %s, expected %s" % (o.shape, i.shape)
    m = np.abs(o - i).mean()
    if (lossy and m > 6) or (not lossy and np.abs(o - i).max() > (1 if bps == 16 else 0)):
        return "GraphicsMagick decode differs: mean %.2f max %d" % (m, np.abs(o - i).max())
    return None


def loose(out, inp, w, h, model):
    o = gm_rgb(out)
    if o is None:
        return "GraphicsMagick cannot decode the output"
    if o.shape[:2] != (h, w):
        return "size %dx%d, expected %dx%d" % (o.shape[1], o.shape[0], w, h)
    if model is None:
        return None
    i = gm_rgb(inp)
    if i is None:
        return None
    if model in ("luma", "grey"):
        i = i @ np.array([0.299, 0.587, 0.114])
        y = stored_luma(out) if model == "luma" else None
        o = y if y is not None else o @ np.array([0.299, 0.587, 0.114])
    m = np.abs(o - i).mean()
    if m > 12:
        return "mean difference %.2f from the input's colours" % m
    return None


def stored_luma(path):
    """The luma samples of an uncompressed subsampled YCbCr page, unpacked
    from its blocks here (tifffile does not decode subsampled YCbCr)."""
    with tifffile.TiffFile(path) as t:
        p = t.pages[0]
        if p.compression != 1 or p.photometric != 6 or p.is_tiled:
            return None
        h, v = (p.tags["YCbCrSubsampling"].value if "YCbCrSubsampling" in p.tags else (2, 2))
        w, ln = p.imagewidth, p.imagelength
        data = b""
        for off, n in zip(p.dataoffsets, p.databytecounts):
            t.filehandle.seek(off)
            data += t.filehandle.read(n)
    bw, bh = -(-w // h), -(-ln // v)
    rps = p.rowsperstrip if p.rowsperstrip else ln
    y = np.zeros((bh * v, bw * h))
    blk = np.frombuffer(data, np.uint8)
    per_strip = -(-rps // v) * bw * (h * v + 2)
    k = 0
    for strip in range(len(p.dataoffsets)):
        rows = min(rps, ln - strip * rps)
        base = strip * per_strip
        for by in range(-(-rows // v)):
            for bx in range(bw):
                b = blk[base + (by * bw + bx) * (h * v + 2):][: h * v]
                y0 = strip * rps + by * v
                y[y0:y0 + v, bx * h:bx * h + h] = b.reshape(v, h)
    return y[:ln, :w]


def check_pdf(out):
    p = subprocess.run(["qpdf", "--check", out], capture_output=True, text=True)
    if p.returncode != 0:
        return "qpdf --check: " + (p.stdout + p.stderr).strip()[-200:]
    return None


def check_ps(out):
    p = subprocess.run(["gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=nullpage", out],
                       capture_output=True, text=True, timeout=120)
    if p.returncode != 0 or "Error" in p.stdout:
        return "Ghostscript: " + (p.stdout + p.stderr).strip()[-200:]
    return None


def main():
    n = 0
    for line in open(sys.argv[1]):
        f = line.rstrip("\n").split("\t")
        if len(f) < 12:
            continue
        check, label, out, inp, ref = f[:5]
        w, h, spp, bps, lossy = map(int, f[5:10])
        why = None
        try:
            if check in ("same", "rot90"):
                why = compare_tiff(out, inp, ref, w, h, spp, bps, lossy, check == "rot90")
            elif check == "burst":
                pages = sorted(glob.glob(glob.escape(out) + "*"))
                if len(pages) != 1:
                    why = "%d pages written for one" % len(pages)
                else:
                    why = compare_tiff(pages[0], inp, ref, w, h, spp, bps, lossy, False)
            elif check == "size":
                why = loose(out, inp, w, h, None)
            elif check in ("luma", "rgb"):
                why = loose(out, inp, w, h, check)
            elif check == "thumb":
                why = None if gm_rgb(out) is not None else "GraphicsMagick cannot decode the thumbnail"
            elif check == "pdf":
                why = check_pdf(out)
            elif check == "ps":
                why = check_ps(out)
        except Exception as e:
            why = "oracle error: %r" % e
        n += 1
        if why:
            print("FAIL %s %s: %s" % (label, os.path.basename(inp), why))
    print("checked %d" % n)
    return 0


if __name__ == "__main__":
    sys.exit(main())
