#!/usr/bin/python3
"""Renders one page of a PostScript/EPS file with Ghostscript and compares
it with the pixels of a TIFF directory, as an independent decoder reads
them (tifffile; Pillow, which decodes through the system TIFF library,
where tifffile cannot: LZW, JPEG, CCITT, 2/4-bit samples).

pixpost_render.py batch JOBFILE
    One job per line, "PS TIFF DIR PSPAGE TOLERANCE [rows Y0 Y1 | cols X0
    X1]", answered by one line each in order: every document is first
    interpreted whole on the nullpage device ("error nullpage ..."), then
    the page is rendered and compared as below. Jobs run three at a time,
    each in a worker process of its own.
pixpost_render.py batch-render JOBFILE
    The same without the nullpage runs.
pixpost_render.py PS TIFF DIR PSPAGE TOLERANCE [rows Y0 Y1 | cols X0 X1 | turn N]
    Renders page PSPAGE (1-based) of PS at the image's own resolution
    (-dEPSCrop when PS is EPS, anti-aliasing and interpolation off) and
    compares the bottom-left WIDTH x LENGTH pixels with directory DIR of
    TIFF. With "rows Y0 Y1" the image rows Y0..Y1-1 are compared with the
    top of the page (a piece of a vertical split); with "cols X0 X1" the
    columns X0..X1-1 with the left of the page, bottom aligned; with
    "turn N" the image turned counter-clockwise by N quarters. With the
    word "gdal" after the tolerance the samples are GDAL's decode of the
    TIFF (which reads the sparse blocks GDAL writes, offset and byte count
    0, as zeros), the tags still tifffile's. Prints "ok MAXDIFF",
    "mismatch MAXDIFF x y expected got" or "error TEXT".

Expected values: grey and colour samples scaled to 8 bits, MinIsWhite
inverted, palette indices through the colour map (16-bit maps scaled by
255/65535, truncating), associated alpha composited onto white, other
extra samples dropped. CMYK pages are rendered with the pamcmyk32 device.
"""
import os
import subprocess
import sys
import tempfile

import numpy
import tifffile
from PIL import Image


def tag(page, name, default=None):
    t = page.tags.get(name)
    return t.value if t is not None else default


def resolution(page):
    unit = int(tag(page, 'ResolutionUnit', 2))
    def res(name):
        v = tag(page, name)
        if v is None:
            return 72.0
        v = float(v[0]) / float(v[1]) if isinstance(v, tuple) else float(v)
        return 72.0 if abs(v) < 1e-7 else v
    x, y = res('XResolution'), res('YResolution')
    if unit == 3:
        x, y = x * 2.54, y * 2.54
    elif unit != 2 and (x != 72.0 or y != 72.0):
        x, y = x * 72.0, y * 72.0
    return x, y


def unpack_raw(t, page):
    """Uncompressed strips of any depth, unpacked here (tifffile leaves 2/4-bit
    samples to a package Debian does not have)."""
    bps, spp, w, h = page.bitspersample, page.samplesperpixel, page.imagewidth, page.imagelength
    planes = spp if int(page.planarconfig) == 2 else 1
    per = 1 if planes > 1 else spp
    rowbytes = (w * per * bps + 7) // 8
    fh = t.filehandle
    data = b''
    for off, n in zip(page.dataoffsets, page.databytecounts):
        fh.seek(off)
        data += fh.read(n)
    arr = numpy.frombuffer(data, numpy.uint8)[:planes * h * rowbytes].reshape(planes, h, rowbytes)
    bits = numpy.unpackbits(arr, axis=-1)[..., :w * per * bps].reshape(planes, h, w * per, bps)
    vals = (bits.astype(numpy.int64) << numpy.arange(bps - 1, -1, -1)).sum(-1)
    if planes > 1:
        return numpy.moveaxis(vals.reshape(planes, h, w), 0, -1)
    return vals.reshape(h, w, spp)


def gdal_samples(path, index):
    """Directory INDEX as GDAL decodes it, rows by columns by samples."""
    from osgeo import gdal
    gdal.UseExceptions()
    ds = gdal.Open(path if index == 0 else 'GTIFF_DIR:%d:%s' % (index + 1, path))
    arr = ds.ReadAsArray()
    ds = None
    return arr if arr.ndim == 2 else numpy.moveaxis(arr, 0, -1)


def decode(path, index, via_gdal=False):
    with tifffile.TiffFile(path) as t:
        page = t.pages[index]
        info = dict(photometric=int(page.photometric), bps=page.bitspersample,
                    spp=page.samplesperpixel, planar=int(page.planarconfig),
                    extras=list(tag(page, 'ExtraSamples', []) or []) if not isinstance(
                        tag(page, 'ExtraSamples', []), int) else [tag(page, 'ExtraSamples')],
                    width=page.imagewidth, length=page.imagelength,
                    colormap=page.colormap, res=resolution(page))
        if via_gdal:
            arr = gdal_samples(path, index)
            if info['photometric'] == 6:  # GDAL's JPEG decode is RGB
                info['photometric'], info['bps'] = 2, 8
            return info, arr.reshape(info['length'], info['width'], -1), 'gdal'
        try:
            arr = page.asarray()
            if info['spp'] > 1 and info['planar'] == 2:
                arr = numpy.moveaxis(arr, 0, -1)
            source = 'tifffile'
        except Exception:
            arr = None
            if int(page.compression) == 1 and not page.is_tiled and page.bitspersample < 8:
                arr, source = unpack_raw(t, page), 'tifffile'
                if info['photometric'] == 3:
                    arr = arr.reshape(info['length'], info['width'])
    if arr is None:
        # Pillow honours Orientation; the document shows the stored rows, so
        # read a copy whose Orientation says so. Pillow hands the library a
        # duplicated descriptor that the library closes and Pillow closes
        # again: harmless only while nothing else in the process opens a file
        # in between, which is why jobs run in processes, not threads. The
        # copy lives in a directory of this job's own, and the image is
        # closed before the copy is removed.
        with tempfile.TemporaryDirectory() as d:
            copy = os.path.join(d, 'page.tif')
            with open(path, 'rb') as src, open(copy, 'wb') as dst:
                dst.write(src.read())
            with tifffile.TiffFile(copy, mode='r+b') as t:
                o = t.pages[index].tags.get('Orientation')
                if o is not None and o.value != 1:
                    o.overwrite(1)
            with Image.open(copy) as im:
                im.seek(index)
                if info['photometric'] == 6:
                    im = im.convert('RGB')
                else:
                    im.load()
                arr = numpy.array(im)
                mode = im.mode
        source = 'library'
        if info['photometric'] in (0, 1) and mode in ('1', 'L'):
            # the library's reader gives what is seen: white is 255
            info['display'] = True
            arr = arr.astype(numpy.uint8) * (255 if mode == '1' else 1)
        if info['photometric'] == 6:
            info['photometric'], info['bps'] = 2, 8
    arr = arr.reshape(info['length'], info['width'], -1)
    return info, arr, source


def expected(info, arr):
    bps, ph = info['bps'], info['photometric']
    a = arr.astype(numpy.int64)
    if info.get('display'):
        return numpy.repeat(a[..., :1], 3, axis=-1)
    if arr.dtype == bool:
        a = arr.astype(numpy.int64)
        bps = 1
    if ph == 3:
        cm = info['colormap'].astype(numpy.int64)
        if cm.max() > 255:
            cm = cm * 255 // 65535
        idx = a[..., 0]
        return numpy.stack([cm[0][idx], cm[1][idx], cm[2][idx]], -1)
    maxv = (1 << bps) - 1
    nc = {0: 1, 1: 1, 2: 3, 5: 4}[ph]
    colour = a[..., :nc]
    if bps == 16:
        colour = (colour * 255 + 32767) // 65535  # within 1 of what Ghostscript gives
    elif bps < 8:
        colour = colour * 255 // maxv
    if ph == 0:
        colour = 255 - colour
    if info['extras'] and info['extras'][0] == 1 and len(info['extras']) == 1 and a.shape[-1] > nc:
        colour = numpy.minimum(colour + 255 - a[..., nc:nc + 1], 255)
    if nc == 1:
        colour = numpy.repeat(colour, 3, axis=-1)
    return colour


def readpnm(path):
    data = open(path, 'rb').read()
    if data[:2] == b'P7':
        end = data.index(b'ENDHDR\n') + 7
        head = dict(l.split(b' ', 1) for l in data[3:end - 7].split(b'\n') if b' ' in l and not l.startswith(b'#'))
        w, h, d = int(head[b'WIDTH']), int(head[b'HEIGHT']), int(head[b'DEPTH'])
        return numpy.frombuffer(data[end:end + w * h * d], numpy.uint8).reshape(h, w, d)
    fields, pos = [], 2
    while len(fields) < 3:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b'#':
            pos = data.index(b'\n', pos) + 1
            continue
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(int(data[start:pos]))
    pos += 1
    w, h = fields[0], fields[1]
    d = 3 if data[:2] == b'P6' else 1
    return numpy.frombuffer(data[pos:pos + w * h * d], numpy.uint8).reshape(h, w, d)


def nullpage(ps):
    r = subprocess.run(['gs', '-q', '-dSAFER', '-dBATCH', '-dNOPAUSE', '-sDEVICE=nullpage', ps],
                       capture_output=True, timeout=120)
    text = (r.stdout + r.stderr).decode('latin-1')
    if r.returncode != 0 or 'Error' in text:
        return 'error nullpage %d %s' % (r.returncode, text.replace('\n', ' ')[:300])
    return None


def check(args):
    try:
        return check1(args)
    except Exception as e:  # an oracle failure is a test failure, with its reason
        return 'error oracle %s' % str(e).replace('\n', ' ')


def check1(argv):
    via_gdal = 'gdal' in argv[5:]
    argv = [a for a in argv if a != 'gdal']
    ps, tif, index, pspage, tol = argv[0], argv[1], int(argv[2]), int(argv[3]), int(argv[4])
    info, arr, source = decode(tif, index, via_gdal)
    want = expected(info, arr)
    cmyk = info['photometric'] == 5
    eps = open(ps, 'rb').read(40).startswith(b'%!PS-Adobe-3.0 EPSF')
    rx, ry = info['res']
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, 'page.pnm')
        cmd = ['gs', '-q', '-dSAFER', '-dBATCH', '-dNOPAUSE', '-dNOINTERPOLATE',
               '-dTextAlphaBits=1', '-dGraphicsAlphaBits=1',
               '-sDEVICE=' + ('pamcmyk32' if cmyk else 'ppmraw'), '-r%gx%g' % (rx, ry),
               '-dFirstPage=%d' % pspage, '-dLastPage=%d' % pspage, '-sOutputFile=' + out]
        if eps:
            cmd.append('-dEPSCrop')
        r = subprocess.run(cmd + [ps], capture_output=True, timeout=120)
        if r.returncode != 0 or not os.path.exists(out):
            return 'error gs %d %s' % (r.returncode, (r.stdout + r.stderr).decode('latin-1').replace('\n', ' ')[:300])
        got = readpnm(out).astype(numpy.int64)
    h, w = info['length'], info['width']
    if len(argv) > 6 and argv[5] == 'turn':  # drawn turned counter-clockwise by N quarters
        want = numpy.rot90(want, int(argv[6]))
        h, w = want.shape[0], want.shape[1]
    if len(argv) > 7 and argv[5] == 'rows':
        y0, y1 = int(argv[6]), int(argv[7])
        want, h = want[y0:y1], y1 - y0
        got = got[:h]
    elif len(argv) > 7 and argv[5] == 'cols':
        x0, x1 = int(argv[6]), int(argv[7])
        want, w = want[:, x0:x1], x1 - x0
    if got.shape[0] < h or got.shape[1] < w:
        return 'error render %dx%d smaller than the image %dx%d' % (got.shape[1], got.shape[0], w, h)
    got = got[got.shape[0] - h:, :w]
    diff = numpy.abs(got - want)
    m = int(diff.max())
    if m <= tol:
        return 'ok %d %s' % (m, source)
    y, x = numpy.argwhere(diff.max(axis=-1) > tol)[0]
    return 'mismatch %d %d %d %s %s %s' % (m, x, y, list(want[y, x]), list(got[y, x]), source)


def main():
    if sys.argv[1] not in ('batch', 'batch-render'):
        print(check(sys.argv[1:]))
        return
    jobs = [l.split() for l in open(sys.argv[2]) if l.strip()]
    # Processes, not threads: a job shares no descriptor, file object or
    # library state with another (see decode).
    import multiprocessing
    from concurrent.futures import ProcessPoolExecutor
    with ProcessPoolExecutor(3, mp_context=multiprocessing.get_context('fork')) as pool:
        docs = sorted({j[0] for j in jobs})
        interp = dict(zip(docs, pool.map(nullpage, docs) if sys.argv[1] == 'batch' else [None] * len(docs)))
        renders = list(pool.map(check, jobs))
    for j, r in zip(jobs, renders):
        print(interp[j[0]] or r)


main()
