"""Decoding for the transform models, independent of the TIFF library where
it can be: tifffile first, GraphicsMagick (a PPM/PGM decode) for what
tifffile cannot decode (LZW, JPEG, CCITT, 2- and 4-bit samples).

Imported by pixgray_model.py, pixhalftone_model.py and pixquant_model.py.
"""
import subprocess

import numpy
import tifffile


def lzw_decode(data, out=None):
    """TIFF LZW (MSB-first codes of 9 to 12 bits, early change), pure Python."""
    result = bytearray()
    table = [bytes([i]) for i in range(256)] + [b'', b'']
    width, buf, nbits, pos, prev = 9, 0, 0, 0, None
    n = len(data)
    while True:
        while nbits < width and pos < n:
            buf = (buf << 8) | data[pos]
            pos += 1
            nbits += 8
        if nbits < width:
            break
        nbits -= width
        code = (buf >> nbits) & ((1 << width) - 1)
        buf &= (1 << nbits) - 1
        if code == 257:
            break
        if code == 256:
            del table[258:]
            width, prev = 9, None
            continue
        if prev is None:
            entry = table[code]
        elif code < len(table):
            entry = table[code]
            table.append(prev + entry[:1])
        else:
            entry = prev + prev[:1]
            table.append(entry)
        result += entry
        prev = entry
        if len(table) == (1 << width) - 1 and width < 12:
            width += 1
    if isinstance(out, int):
        result = result[:out] + bytes(max(0, out - len(result)))
    return bytes(result)


# tifffile without imagecodecs has no LZW decoder; this one keeps the
# decode independent of the TIFF library for LZW files too.
tifffile.TIFF.DECOMPRESSORS._codecs[5] = lzw_decode


class Decoded:
    """samples: uint array (length, width, spp); colormap: (3, n) or None;
    by: 'tifffile' or 'gm' (gm expands palettes to RGB and scales to 8 bits)."""

    def __init__(self, samples, colormap, bps, photometric, by):
        self.samples = samples
        self.colormap = colormap
        self.bps = bps
        self.photometric = photometric
        self.by = by


def _pnm(data):
    """Binary PGM/PPM bytes to an array (length, width, channels)."""
    fields = []
    pos = 2
    magic = data[:2]
    while len(fields) < 3:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b'#':
            pos = data.index(b'\n', pos) + 1
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(int(data[pos:end]))
        pos = end
    pos += 1
    w, h, maxval = fields
    ch = 3 if magic == b'P6' else 1
    dt = numpy.uint8 if maxval < 256 else numpy.dtype('>u2')
    arr = numpy.frombuffer(data, dt, count=w * h * ch, offset=pos)
    return arr.reshape(h, w, ch).astype(numpy.uint16 if maxval >= 256 else numpy.uint8)


def gm_decode(path, gray=False):
    out = subprocess.run(['gm', 'convert', path + '[0]', ('pgm:-' if gray else 'ppm:-')],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout
    return _pnm(out)


def decode(path, page=0, gray_hint=False):
    with tifffile.TiffFile(path) as t:
        p = t.pages[page]
        photometric = int(p.photometric)
        bps = p.bitspersample
        cmap = None
        if 320 in p.tags:
            cmap = numpy.array(p.tags[320].value, dtype=numpy.int64).reshape(3, -1)
        try:
            arr = p.asarray()
            spp = p.samplesperpixel
            if spp > 1 and p.planarconfig == 2 and arr.shape[0] == spp:
                arr = numpy.moveaxis(arr, 0, -1)
            arr = arr.reshape(p.imagelength, p.imagewidth, spp)
            if arr.dtype == bool:
                arr = arr.astype(numpy.uint8)
            return Decoded(arr, cmap, bps, photometric, 'tifffile')
        except Exception:
            pass
    arr = gm_decode(path, gray_hint)
    return Decoded(arr, None, bps, photometric, 'gm')


def first_difference(got, want):
    if got.shape != want.shape:
        return 'shape %s != %s' % (got.shape, want.shape)
    bad = numpy.argwhere(got != want)
    if len(bad) == 0:
        return ''
    i = tuple(bad[0])
    return '%d differ; first at %s: %s != %s' % (len(bad), i, got[i], want[i])
