#!/usr/bin/python3
"""Checks a batch of program outputs against their inputs.

Argument: a tab-separated list, one output a line:
  check label out input ref width length spp bps lossy kind extra
`ref` holds the input's pixels (rows top to bottom, samples interleaved,
16-bit samples little-endian, samples under 8 bits packed MSB first, rows
padded to a byte): as the TIFF library decodes them, or, for inputs whose
`extra` holds "handmade", as readonly_codecs.py built them. `extra` is "-"
or flags joined by commas: handmade; jpeg (a renderer decodes the input's
JPEG data itself, so pages are held to the lossy bound); lossy (this output
was re-encoded lossily); plain=PATH (the input's uncompressed copy, for
the models to read).
TIFF outputs are decoded by tifffile where it has the codec (uncompressed
samples under 8 bits unpacked here), else by GraphicsMagick. PDF is checked
by qpdf and rendered by Ghostscript at the image's own resolution,
PostScript rendered by Ghostscript at 72 dpi (pixccittpost's bilevel pages
at 200 dpi, where it is told to print them), both compared with the input's
pixels;
thumbnails are checked by thumbmodel.py (the miniature against its box
filter, the SubIFD against the page); the outputs of pixhalftone, pixgray,
pixquant, pixluma and pixflatten by their programs' models (the oracles
named *_model.py and *_check.py beside this one).
Prints "FAIL label input: why" per wrong output, then "checked N, M of them
only near their model's output"; each output held only near (its model
cannot read it) is named on standard error. The outputs are checked by
worker processes (no thread shares a decoder's file handles with another),
the verdicts printed in the list's order.
"""
import glob, os, re, subprocess, sys, tempfile
import numpy as np
import tifffile

HERE = os.path.dirname(os.path.abspath(__file__))
GS = ["gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE"]

os.environ["PATH"] = "/usr/bin:/bin:" + os.environ.get("PATH", "")


def unpack_rows(raw, w, h, spp, bps):
    """Rows of samples under 8 bits, packed MSB first, each row padded."""
    rowbytes = (w * spp * bps + 7) // 8
    a = np.frombuffer(raw, np.uint8)[:rowbytes * h].reshape(h, rowbytes)
    bits = np.unpackbits(a, axis=1)[:, :w * spp * bps].reshape(h, w * spp, bps)
    return (bits.astype(np.int64) << np.arange(bps - 1, -1, -1)).sum(-1).reshape(h, w, spp)


def ref_array(ref, w, h, spp, bps):
    raw = open(ref, "rb").read()
    if bps < 8:
        return unpack_rows(raw, w, h, spp, bps)
    dt = np.dtype("<u2") if bps == 16 else np.uint8
    return np.frombuffer(raw, dt).reshape(h, w, spp)


def unpack_uncompressed(path):
    """Page 0 of an uncompressed file with samples under 8 bits, contiguous,
    in strips or tiles (tifffile leaves these to a package Debian lacks)."""
    with tifffile.TiffFile(path) as t:
        p = t.pages[0]
        bps, spp, w, h = p.bitspersample, p.samplesperpixel, p.imagewidth, p.imagelength
        if p.compression != 1 or bps >= 8 or (spp > 1 and p.planarconfig != 1):
            return None
        blocks = []
        for off, n in zip(p.dataoffsets, p.databytecounts):
            t.filehandle.seek(off)
            blocks.append(t.filehandle.read(n))
    if not p.is_tiled:
        rps = min(p.rowsperstrip or h, h)
        rows = [unpack_rows(b.ljust((w * spp * bps + 7) // 8 * rps, b"\0"), w, rps, spp, bps) for b in blocks]
        return np.concatenate(rows)[:h]
    tw, tl = p.tilewidth, p.tilelength
    across = -(-w // tw)
    out = np.zeros((-(-h // tl) * tl, across * tw, spp), np.int64)
    for k, b in enumerate(blocks):
        y, x = k // across * tl, k % across * tw
        out[y:y + tl, x:x + tw] = unpack_rows(b.ljust((tw * spp * bps + 7) // 8 * tl, b"\0"), tw, tl, spp, bps)
    return out[:h, :w]


def tifffile_pages(path):
    try:
        with tifffile.TiffFile(path) as t:
            return [p.asarray() for p in t.pages], None
    except Exception as e:  # no codec here
        try:
            a = unpack_uncompressed(path)
        except Exception:
            a = None
        return ([a], None) if a is not None else (None, str(e))


def expected_rgb(inp, ref, w, h, spp, bps, kind):
    """The input as a viewer shows it: 8-bit RGB, floats, from its pixels."""
    a = ref_array(ref, w, h, spp, bps).astype(np.float64)
    if kind == "bilevel":  # min-is-white
        g = (1 - a) * 255
    elif kind == "bilevel-mb":
        g = a * 255
    elif kind.startswith("grey"):
        g = a * 255 / ((1 << bps) - 1)
    elif kind == "palette8":
        with tifffile.TiffFile(inp) as t:
            cm = np.asarray(t.pages[0].colormap, np.float64)
        return np.stack([cm[c][a[:, :, 0].astype(np.int64)] for c in range(3)], -1) * 255 / 65535
    else:  # RGB; the YCbCr inputs' pixels are RGB already
        return a[:, :, :3] * 255 / ((1 << bps) - 1)
    return np.repeat(g, 3, axis=2)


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


def compare_tiff(out, inp, ref, w, h, spp, bps, lossy, rot, kind="", handmade=False):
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
    # A hand-built input is compared with its own pixels, not with the
    # library's decode of it.
    i = np.rint(expected_rgb(inp, ref, w, h, spp, bps, kind)).astype(np.int32) if handmade else gm_rgb(inp)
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


def colours(out, want, lossy):
    """An RGB(A) output shows the input's colours: each within a level of
    the input's samples scaled to 8 bits, or, from a lossy input, within the
    lossy bound on average. Alpha, where there is any, is opaque."""
    pages, err = tifffile_pages(out)
    if pages is not None and pages[0].ndim == 3 and pages[0].shape[2] in (3, 4) and pages[0].dtype == np.uint8:
        o = pages[0].astype(np.float64)
        if o.shape[2] == 4 and (o[:, :, 3] != 255).any():
            return "alpha is not opaque"
        o = o[:, :, :3]
    else:
        o = gm_rgb(out)
        if o is None:
            return "GraphicsMagick cannot decode the output"
    return differs(o.astype(np.float64), want, lossy, 6)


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


def read_ppm(path):
    data = open(path, "rb").read()
    m = re.match(rb"P6\s+(?:#[^\n]*\n\s*)*(\d+)\s+(\d+)\s+255\s", data)
    w, h = int(m.group(1)), int(m.group(2))
    return np.frombuffer(data[m.end():m.end() + w * h * 3], np.uint8).reshape(h, w, 3).astype(np.float64)


def gs_render(doc, args):
    with tempfile.TemporaryDirectory() as d:
        page = os.path.join(d, "page.ppm")
        p = subprocess.run(GS + ["-dNOINTERPOLATE", "-dTextAlphaBits=1", "-dGraphicsAlphaBits=1",
                                 "-sDEVICE=ppmraw", "-dFirstPage=1", "-dLastPage=1",
                                 "-sOutputFile=" + page] + args + [doc],
                           capture_output=True, text=True, timeout=300)
        if p.returncode != 0 or not os.path.exists(page):
            raise RuntimeError("Ghostscript render: " + (p.stdout + p.stderr).strip()[-200:])
        return read_ppm(page)


def differs(got, want, lossy, bound):
    """Why a render is not the picture, or None. Lossless pages may be a
    level off where samples are scaled to 8 bits (16-bit, 2-bit, colour
    maps); lossy ones are held to a mean bound, as the TIFF copies are."""
    if got.shape != want.shape:
        return "renders at %dx%d, expected %dx%d" % (got.shape[1], got.shape[0], want.shape[1], want.shape[0])
    d = np.abs(got - want)
    if (lossy and d.mean() > bound) or (not lossy and d.max() > 1.5):
        y, x = np.argwhere(d.max(axis=2) == d.max())[0]
        return "render differs: mean %.2f max %d, at x=%d y=%d got %s expected %s" % (
            d.mean(), d.max(), x, y, got[y, x].tolist(), np.round(want[y, x]).tolist())
    return None


def check_pdf(out, want, lossy):
    p = subprocess.run(["qpdf", "--check", out], capture_output=True, text=True)
    if p.returncode != 0:
        return "qpdf --check: " + (p.stdout + p.stderr).strip()[-200:]
    # The page is the image at its own resolution: render one dot a pixel.
    m = re.search(rb"/MediaBox\s*\[\s*([-\d.]+)\s+([-\d.]+)\s+([-\d.]+)\s+([-\d.]+)\s*\]", open(out, "rb").read())
    if not m:
        return "no MediaBox"
    x0, y0, x1, y1 = map(float, m.groups())
    h, w = want.shape[:2]
    got = gs_render(out, ["-r%.6fx%.6f" % (w * 72 / (x1 - x0), h * 72 / (y1 - y0))])
    return differs(got[:h, :w], want, lossy, 6)


def check_ps(out, want, lossy):
    p = subprocess.run(GS + ["-sDEVICE=nullpage", out], capture_output=True, text=True, timeout=300)
    if p.returncode != 0 or "Error" in p.stdout:
        return "Ghostscript: " + (p.stdout + p.stderr).strip()[-200:]
    # One point a pixel, from the bottom left corner of the page.
    got = gs_render(out, ["-r72"])
    h, w = want.shape[:2]
    if got.shape[0] < h or got.shape[1] < w:
        return "page %dx%d smaller than the image" % (got.shape[1], got.shape[0])
    return differs(got[got.shape[0] - h:, :w], want, lossy, 6)


def check_ccittps(out, want):
    """A bilevel print at 200 dpi, on a page of the image's size: every pixel."""
    p = subprocess.run(GS + ["-sDEVICE=nullpage", out], capture_output=True, text=True, timeout=300)
    if p.returncode != 0 or "Error" in p.stdout:
        return "Ghostscript: " + (p.stdout + p.stderr).strip()[-200:]
    h, w = want.shape[:2]
    return differs(gs_render(out, ["-r200", "-g%dx%d" % (w, h)]), want, False, 0)


def check_model(script, args):
    """The program's model (one of the oracles beside this one) recomputes
    the output from the input as it decodes: None when it agrees."""
    p = subprocess.run(["/usr/bin/python3", os.path.join(HERE, script)] + args, capture_output=True, text=True,
                       timeout=300)
    return None if p.stdout.strip().lower() == "ok" else script + ": " + (p.stdout + p.stderr).strip()[-300:]


def check_thumb(out, inp, ref, w, h):
    """The miniature against thumbmodel.py's box filter of the input's bits
    (all of it, the default 216 x 274 and linear curve), and its one SubIFD
    holding the page's raw blocks with the page's codec."""
    sys.path.insert(0, HERE)
    import thumbmodel as tm
    bits = ref_array(ref, w, h, 1, 1)[:, :, 0].astype(np.uint8)
    with tifffile.TiffFile(inp) as s, tifffile.TiffFile(out) as o:
        if len(o.pages) != 1:
            return "%d top-level directories for one page" % len(o.pages)
        sp, op = s.pages[0], o.pages[0]
        if (op.imagewidth, op.imagelength, op.bitspersample, op.compression, op.photometric) != (216, 274, 8, 32773, 0):
            return "thumbnail %dx%d, %d bits, compression %d, photometric %d" % (
                op.imagewidth, op.imagelength, op.bitspersample, op.compression, op.photometric)
        cmap = tm.cmap_for(tm.curve("linear"), int(sp.photometric), np.zeros(256, np.uint8))
        want, got = tm.model(bits, 216, 274, cmap), op.asarray()
        if not np.array_equal(got, want):
            y, x = np.argwhere(got != want)[0]
            return "thumbnail differs from the box filter at %d samples, first %d,%d: %d, model %d" % (
                (got != want).sum(), x, y, got[y, x], want[y, x])
        if len(op.pages) != 1:
            return "%d SubIFDs" % len(op.pages)
        full = op.pages[0]
        if full.compression != sp.compression or (full.imagewidth, full.imagelength) != (w, h):
            return "SubIFD compression %d, %dx%d" % (full.compression, full.imagewidth, full.imagelength)
        if tm.raw(o.filehandle, full) != tm.raw(s.filehandle, sp):
            return "the SubIFD's raw blocks are not the page's"
    return None


def check_line(line):
    f = line.rstrip("\n").split("\t")
    if len(f) < 12:
        return None
    check, label, out, inp, ref = f[:5]
    w, h, spp, bps, lossy = map(int, f[5:10])
    kind, extra = f[10], f[11].split(",")
    handmade = "handmade" in extra
    lossy = lossy or "lossy" in extra  # a copy re-encoded with a lossy codec
    why = None
    try:
        if check in ("same", "rot90"):
            why = compare_tiff(out, inp, ref, w, h, spp, bps, lossy, check == "rot90", kind, handmade)
        elif check == "burst":
            pages = sorted(glob.glob(glob.escape(out) + "*"))
            if len(pages) != 1:
                why = "%d pages written for one" % len(pages)
            else:
                why = compare_tiff(pages[0], inp, ref, w, h, spp, bps, lossy, False, kind, handmade)
        elif check == "size":
            why = loose(out, inp, w, h, None)
        elif check in ("luma", "rgb"):
            why = loose(out, inp, w, h, check)
        elif check == "dither":
            why = check_model("pixhalftone_model.py", [inp, out])
        elif check.endswith("-model"):
            src = ([e[6:] for e in extra if e.startswith("plain=")] + [inp])[0]
            script, args, near = {
                "grey-model": ("pixgray_model.py", [src, out], lambda: loose(out, inp, w, h, "grey")),
                "quant-model": ("pixquant_model.py", [src, out], lambda: loose(out, inp, w, h, "rgb")),
                # pixluma's defaults: 2 x 2 blocks, full range
                "luma-model": ("pixluma_check.py", [out, "2", "2", "0", "0", src],
                               lambda: loose(out, inp, w, h, "luma")),
                "flatten-model": ("pixflatten_check.py", [out, "0", src],
                                  lambda: colours(out, expected_rgb(inp, ref, w, h, spp, bps, kind), lossy)),
            }[check]
            why = check_model(script, args)
            # Where the model cannot read the output (a codec tifffile lacks)
            # or has no model for the input, the output is held near the
            # input's colours instead.
            if why and ("not decodable" in why or "skip" in why.split(": ", 1)[1][:5]):
                print("near %s %s: %s" % (label, os.path.basename(inp), why), file=sys.stderr)
                why = near()
        elif check == "colours":
            why = colours(out, expected_rgb(inp, ref, w, h, spp, bps, kind), lossy)
        elif check == "thumb":
            why = check_thumb(out, inp, ref, w, h)
        elif check == "ccittps":
            why = check_ccittps(out, expected_rgb(inp, ref, w, h, spp, bps, kind))
        elif check in ("pdf", "ps"):
            want = expected_rgb(inp, ref, w, h, spp, bps, kind)
            why = (check_pdf if check == "pdf" else check_ps)(out, want, lossy or "jpeg" in extra)
    except Exception as e:
        why = "oracle error: %r" % e
    return "FAIL %s %s: %s" % (label, os.path.basename(inp), why) if why else ""


def check_line_logged(line):
    """check_line, with what it says on the side (the outputs held only near
    their models) returned with its verdict, so that the log keeps order."""
    import io
    old, sys.stderr = sys.stderr, io.StringIO()
    try:
        return check_line(line), sys.stderr.getvalue()
    finally:
        sys.stderr = old


def main():
    import multiprocessing
    from concurrent.futures import ProcessPoolExecutor
    lines = open(sys.argv[1]).readlines()
    with ProcessPoolExecutor(4, mp_context=multiprocessing.get_context("fork")) as pool:
        verdicts = list(pool.map(check_line_logged, lines, chunksize=4))
    n = near = 0
    for v, said in verdicts:
        if v is None:
            continue
        n += 1
        near += said.count("near ")
        sys.stderr.write(said)
        if v:
            print(v)
    print("checked %d, %d of them only near their model's output" % (n, near))
    return 0


if __name__ == "__main__":
    sys.exit(main())
