#!/usr/bin/python3
"""Independent check of pixtrim's pixels: decode the input without the TIFF
library, do the same selection and transforms with numpy, and compare with
the decoded output.

pixtrim_expect.py < JOBS
    One job per line, fields separated by tabs:
        ID  INPUT  INPAGE  OUTPUT  OUTPAGE  OPS
    and one result line per job: "ID ok" or "ID fail REASON".

OPS, applied left to right to the input page (rows, columns, samples):
    orient          bring the stored Orientation to top-left
    crop=x1,y1,x2,y2        0-based inclusive rectangle
    hcat=R;R;...    rectangles side by side (R as for crop)
    vcat=R;R;...    rectangles one above the other
    invert          every sample v becomes 2^bps - 1 - v
    mirror=h|v|b    horizontal flip, vertical flip, both
    rot=90|180|270  clockwise rotation
    tol=N           allow samples to differ by N (8-bit steps; lossy codecs)
    gm              decode both files with GraphicsMagick instead
    pages=N         the output file holds N directories
    tag=CODE:TEXT   the output page's tag CODE reads TEXT ("" when absent;
                    numbers space-separated, as tiffpix.py prints them)

Decoding: tifffile, completed here with pure-Python LZW, packed integers of
any width and the floating-point predictor (tifffile leaves those to a
package Debian does not ship). Pages tifffile still cannot decode (JPEG,
CCITT fax, subsampled YCbCr) are decoded with GraphicsMagick, both the input
and the output the same way, so that colour mapping cannot hide a
geometric fault.
"""
import functools
import subprocess
import sys

import numpy
import tifffile
from tifffile import tifffile as tf


def lzw_decode(data, out=None):
    data = bytes(data)
    nbits = len(data) * 8
    result = bytearray()
    table = [bytes([i]) for i in range(256)] + [b'', b'']
    width = 9
    pos = 0
    prev = None
    padded = data + b'\0\0\0'
    while pos + width <= nbits:
        byte = pos >> 3
        chunk = (padded[byte] << 16) | (padded[byte + 1] << 8) | padded[byte + 2]
        code = (chunk >> (24 - (pos & 7) - width)) & ((1 << width) - 1)
        pos += width
        if code == 256:
            del table[258:]
            width = 9
            prev = None
            continue
        if code == 257:
            break
        if prev is None:
            if code >= len(table):
                break
            entry = table[code]
        elif code < len(table):
            entry = table[code]
            table.append(prev + entry[:1])
        elif code == len(table):
            entry = prev + prev[:1]
            table.append(entry)
        else:
            break
        result += entry
        prev = entry
        # The TIFF variant widens one code early.
        if len(table) + 1 >= (1 << width) and width < 12:
            width += 1
    return bytes(result)


def packints_decode(data, dtype, bitspersample, runlen=0, out=None):
    bps = bitspersample
    raw = numpy.frombuffer(bytes(data), numpy.uint8)
    if bps in (8, 16, 32, 64):
        return numpy.frombuffer(bytes(data), dtype)
    rowbytes = (runlen * bps + 7) // 8
    rows = len(raw) // rowbytes
    bits = numpy.unpackbits(raw[:rows * rowbytes].reshape(rows, rowbytes), axis=1)
    bits = bits[:, :runlen * bps].reshape(rows, runlen, bps).astype(numpy.uint64)
    weights = (numpy.uint64(1) << numpy.arange(bps - 1, -1, -1, dtype=numpy.uint64))
    values = (bits * weights).sum(axis=2, dtype=numpy.uint64)
    return values.reshape(-1).astype(dtype)


def floatpred_decode(data, axis=-2, out=None):
    shape = data.shape
    size = data.dtype.itemsize
    rows = data.reshape(-1, shape[-2] * shape[-1]).view(numpy.uint8)
    rows = numpy.cumsum(rows, axis=1, dtype=numpy.uint8)
    n = shape[-2] * shape[-1]
    planes = rows.reshape(-1, size, n).transpose(0, 2, 1).copy()
    values = planes.view('>' + data.dtype.char).astype(data.dtype)
    return values.reshape(shape)


tf.imagecodecs.lzw_decode = lzw_decode
tf.imagecodecs.packints_decode = packints_decode
tf.imagecodecs.floatpred_decode = floatpred_decode


def tifffile_page(path, index):
    """(samples as rows x cols x spp, bps, orientation) or raises."""
    with tifffile.TiffFile(path) as t:
        page = t.pages[index]
        if page.compression in (2, 3, 4, 6, 7):
            raise ValueError('compression %d' % page.compression)
        if page.photometric == 6 and tuple(page.subsampling or (1, 1)) != (1, 1):
            raise ValueError('subsampled YCbCr')
        arr = page.asarray()
        spp = page.samplesperpixel
        if spp > 1 and page.planarconfig == 2:
            arr = numpy.moveaxis(arr, 0, -1)
        arr = arr.reshape(page.imagelength, page.imagewidth, spp)
        if arr.dtype == bool:
            arr = arr.astype(numpy.uint8)
        return arr, page.bitspersample, stored_orientation(page)


def stored_orientation(page):
    tag = page.tags.get(274)
    return int(tag.value) if tag is not None else 1


def orientation_of(path, index):
    with tifffile.TiffFile(path) as t:
        return stored_orientation(t.pages[index])


def single_page(path, index):
    """The bytes of a copy of the file that holds page `index` alone.

    GraphicsMagick numbers the pages of a file by their PageNumber tags, so
    "file[n]" is not the n-th directory when pages share a number."""
    with tifffile.TiffFile(path) as t:
        offset = t.pages[index].offset
        big = t.is_bigtiff
        order = t.byteorder
    data = bytearray(open(path, 'rb').read())
    if big:
        count = int.from_bytes(data[offset:offset + 8], 'little' if order == '<' else 'big')
        data[8:16] = offset.to_bytes(8, 'little' if order == '<' else 'big')
        end = offset + 8 + 20 * count
        data[end:end + 8] = bytes(8)
    else:
        count = int.from_bytes(data[offset:offset + 2], 'little' if order == '<' else 'big')
        data[4:8] = offset.to_bytes(4, 'little' if order == '<' else 'big')
        end = offset + 2 + 12 * count
        data[end:end + 4] = bytes(4)
    return bytes(data)


def gm_page(path, index):
    """RGB samples of 16 bits as GraphicsMagick decodes the page."""
    p = subprocess.run(['gm', 'convert', 'tiff:-', '-depth', '16', 'ppm:-'], input=single_page(path, index),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    if p.returncode != 0:
        raise ValueError('gm: ' + p.stderr.decode('latin-1').strip())
    b = p.stdout
    fields = []
    pos = 0
    while len(fields) < 4:
        while b[pos:pos + 1].isspace():
            pos += 1
        if b[pos:pos + 1] == b'#':
            while b[pos:pos + 1] not in (b'\n', b''):
                pos += 1
            continue
        start = pos
        while not b[pos:pos + 1].isspace():
            pos += 1
        fields.append(b[start:pos])
    w, h, maxval = int(fields[1]), int(fields[2]), int(fields[3])
    dt = '>u2' if maxval > 255 else 'u1'
    arr = numpy.frombuffer(b[pos + 1:], dt)[:w * h * 3].reshape(h, w, 3)
    return arr.astype(numpy.uint16), 16


@functools.lru_cache(maxsize=8)
def decoded_input(path, index):
    return tifffile_page(path, index)


def gm_like(path, index):
    """The page as GraphicsMagick would give it (16-bit RGB), from the
    tifffile decode, for plain grey and RGB pages; None for anything else.
    Saves starting GraphicsMagick once per output page."""
    try:
        with tifffile.TiffFile(path) as t:
            page = t.pages[index]
            photometric, spp, bps = int(page.photometric), page.samplesperpixel, page.bitspersample
            extra = page.extrasamples
            fmt = page.sampleformat
        if bps not in (1, 8, 16) or (fmt or 1) != 1 or extra:
            return None
        if not ((photometric in (0, 1) and spp == 1) or (photometric == 2 and spp == 3)):
            return None
        a, _, _ = tifffile_page(path, index)
    except Exception:
        return None
    maxval = (1 << bps) - 1
    a = a.astype(numpy.uint32)
    if photometric == 0:
        a = maxval - a
    a = (a * (65535 // maxval)).astype(numpy.uint16)
    if spp == 1:
        a = numpy.repeat(a, 3, axis=2)
    return a


@functools.lru_cache(maxsize=8)
def gm_input(path, index):
    return gm_page(path, index)


def rect(text):
    x1, y1, x2, y2 = (int(v) for v in text.split(','))
    return x1, y1, x2, y2


def crop(a, r):
    x1, y1, x2, y2 = r
    if not (0 <= x1 <= x2 < a.shape[1] and 0 <= y1 <= y2 < a.shape[0]):
        raise ValueError('rectangle %s outside %dx%d' % (r, a.shape[1], a.shape[0]))
    return a[y1:y2 + 1, x1:x2 + 1]


def correct(a, orientation):
    # mirror first, then rotate clockwise, as the stored orientation asks
    steps = {2: ('h', 0), 3: (None, 180), 4: ('v', 0), 5: ('v', 90),
             6: (None, 90), 7: ('v', 270), 8: (None, 270)}
    m, r = steps.get(orientation, (None, 0))
    if m:
        a = mirror(a, m)
    return rotate(a, r)


def mirror(a, axis):
    if axis in ('h', 'b'):
        a = a[:, ::-1]
    if axis in ('v', 'b'):
        a = a[::-1, :]
    return a


def rotate(a, angle):
    return numpy.rot90(a, k=-(angle // 90) % 4, axes=(0, 1))


def tag_text(v):
    if isinstance(v, bytes):
        v = v.decode('latin-1')
    if isinstance(v, (tuple, list, numpy.ndarray)):
        return ' '.join(tag_text(x) for x in v)
    if hasattr(v, 'value'):
        return str(int(v.value))
    return str(v)


def structure(out, outpage, ops):
    """Problems with the output's directory count and tags, or None."""
    with tifffile.TiffFile(out) as t:
        for op in ops:
            name, _, arg = op.partition('=')
            if name == 'pages' and len(t.pages) != int(arg):
                return '%d directories, expected %s' % (len(t.pages), arg)
            if name == 'tag':
                code, _, want = arg.partition(':')
                if outpage >= len(t.pages):
                    return 'no page %d' % outpage
                tag = t.pages[outpage].tags.get(int(code))
                got = '' if tag is None else tag_text(tag.value)
                if got != want:
                    return 'tag %s is "%s", expected "%s"' % (code, got, want)
    return None


def check(fields):
    inp, inpage, out, outpage, ops = fields[1], int(fields[2]), fields[3], int(fields[4]), fields[5].split()
    problem = structure(out, outpage, ops)
    if problem:
        return problem
    use_gm = 'gm' in ops
    if not use_gm:
        try:
            a, bps, orient = decoded_input(inp, inpage)
            b, obps, _ = tifffile_page(out, outpage)
        except Exception:
            use_gm = True
    if use_gm:
        a, bps = gm_input(inp, inpage)
        orient = orientation_of(inp, inpage)
        b = gm_like(out, outpage)
        if b is None:
            b, _ = gm_page(out, outpage)
    elif obps != bps:
        return 'bits per sample %s, input %s' % (obps, bps)
    tol = 0
    for op in ops:
        name, _, arg = op.partition('=')
        if name == 'orient':
            a = correct(a, orient)
        elif name == 'crop':
            a = crop(a, rect(arg))
        elif name in ('hcat', 'vcat'):
            parts = [crop(a, rect(r)) for r in arg.split(';')]
            a = numpy.concatenate(parts, axis=1 if name == 'hcat' else 0)
        elif name == 'invert':
            a = (numpy.uint64((1 << bps) - 1) - a.astype(numpy.uint64)).astype(a.dtype)
        elif name == 'mirror':
            a = mirror(a, arg)
        elif name == 'rot':
            a = rotate(a, int(arg))
        elif name == 'tol':
            tol = int(arg)
        elif name in ('gm', 'pages', 'tag'):
            pass
        else:
            return 'unknown op ' + op
    if use_gm:
        tol *= 257  # GraphicsMagick's samples are 16-bit; tolerances are in 8-bit steps
    if a.shape != b.shape:
        return 'output %dx%dx%d, expected %dx%dx%d' % (b.shape[1], b.shape[0], b.shape[2],
                                                        a.shape[1], a.shape[0], a.shape[2])
    if a.dtype.kind == 'f':
        diff = numpy.ascontiguousarray(a).view(numpy.uint8) != numpy.ascontiguousarray(b).view(numpy.uint8)
        diff = diff.reshape(a.shape[0], a.shape[1], -1)
    else:
        diff = numpy.abs(a.astype(numpy.int64) - b.astype(numpy.int64)) > tol
    if diff.any():
        y, x, s = (int(v) for v in numpy.argwhere(diff)[0])
        s = min(s, a.shape[2] - 1)
        return '%d samples differ, first at x=%d y=%d s=%d: got %s, expected %s' % (
            int(diff.sum()), x, y, s, b[y, x, s], a[y, x, s])
    return None


def main():
    for line in sys.stdin:
        line = line.rstrip('\n')
        if not line:
            continue
        fields = line.split('\t')
        try:
            problem = check(fields)
        except Exception as e:
            problem = '%s: %s' % (type(e).__name__, str(e).replace('\n', ' '))
        if problem:
            print(fields[0], 'fail', problem)
        else:
            print(fields[0], 'ok')
        sys.stdout.flush()


if __name__ == '__main__':
    main()
