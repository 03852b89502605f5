#!/usr/bin/python3
"""Writes the input files of the golden runs into OUTDIR.

Every file comes from fixed arithmetic (and one seeded generator), so two
calls write the same bytes. TIFFs are written by tifffile, by Pillow over
libtiff (for LZW, JPEG and CCITT, which tifffile cannot encode here) and by
a small hand-made writer for the layouts neither offers (2/4-bit grey, a
palette with chosen 16-bit entries, damaged files). The importers' inputs
and a set of TIFFs written by other software are copied from tests/corpus.

    fixtures.py OUTDIR
"""
import os
import shutil
import struct
import sys

import numpy as np
import tifffile
from PIL import Image, TiffImagePlugin

TiffImagePlugin.WRITE_LIBTIFF = True

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, '..', 'corpus')


def ramp(h, w, spp=1, dtype=np.uint8, seed=None):
    """Gradients in x and y plus a diagonal band, distinct per sample."""
    y, x = np.mgrid[0:h, 0:w].astype(np.int64)
    top = np.iinfo(dtype).max
    chans = []
    for s in range(spp):
        v = (x * (top // max(w - 1, 1)) * (s + 1) + y * (top // max(h - 1, 1)) * (2 - s % 2)
             + ((x + y) // 3 % 7) * (top // 20) * s)
        chans.append((v % (top + 1)).astype(dtype))
    a = np.stack(chans, axis=-1) if spp > 1 else chans[0]
    if seed is not None:
        rng = np.random.default_rng(seed)
        a = (a.astype(np.int64) ^ rng.integers(0, 4, size=a.shape)).astype(dtype)
    return a


def bilevel(h, w):
    y, x = np.mgrid[0:h, 0:w]
    return (((x // 7 + y // 5) % 3 == 0) | ((x - y) % 37 < 3)).astype(np.uint8)


def packbits(data):
    out = bytearray()
    i, n = 0, len(data)
    while i < n:
        j = i
        while j + 1 < n and data[j + 1] == data[i] and j - i < 127:
            j += 1
        if j > i:
            out += bytes([257 - (j - i + 1)]) + data[i:i + 1]
            i = j + 1
            continue
        j = i
        while j < n and j - i < 128 and not (j + 1 < n and data[j + 1] == data[j]):
            j += 1
        if j == i:
            j = i + 1
        out += bytes([j - i - 1]) + data[i:j]
        i = j
    return bytes(out)


def pack_rows(a, bps):
    """Packs rows of small integer samples MSB first, each row to a byte."""
    h = a.shape[0]
    rows = []
    for r in range(h):
        vals = a[r].reshape(-1)
        bits = np.unpackbits(vals.astype(np.uint8)[:, None], axis=1)[:, 8 - bps:]
        rows.append(np.packbits(bits.reshape(-1)).tobytes())
    return rows


def write_raw_tiff(path, w, h, bps, spp, photometric, rows, rps=None,
                   compression=1, extra=(), big_endian=False, predictor=None):
    """Hand-made classic TIFF: one or more strips of the given packed rows.

    extra: (tag, type, values) with type 3 (SHORT), 4 (LONG) or 2 (ASCII)."""
    e = '>' if big_endian else '<'
    rps = rps or h
    strips = []
    for s in range(0, h, rps):
        data = b''.join(rows[s:s + rps])
        if compression == 32773:
            data = b''.join(packbits(r) for r in rows[s:s + rps])
        strips.append(data)
    tags = [(256, 4, [w]), (257, 4, [h]), (258, 3, [bps] * spp), (259, 3, [compression]),
            (262, 3, [photometric]), (273, 4, None), (277, 3, [spp]), (278, 4, [rps]),
            (279, 4, [len(s) for s in strips]), (284, 3, [1])]
    if predictor:
        tags.append((317, 3, [predictor]))
    tags += list(extra)
    tags.sort(key=lambda t: t[0])
    header = (b'MM' if big_endian else b'II') + struct.pack(e + 'HI', 42, 8)
    n = len(tags)
    ifd_size = 2 + 12 * n + 4
    data_off = 8 + ifd_size
    blobs = bytearray()

    def blob(b):
        nonlocal blobs
        off = data_off + len(blobs)
        blobs += b
        if len(blobs) % 2:
            blobs += b'\0'
        return off
    fmt = {2: 'B', 3: 'H', 4: 'I'}
    entries = []
    strip_tag_index = None
    for tag, typ, vals in tags:
        if tag == 273:
            strip_tag_index = len(entries)
            entries.append(None)
            continue
        if typ == 2:
            raw = vals.encode() + b'\0'
            count = len(raw)
        else:
            raw = struct.pack(e + fmt[typ] * len(vals), *vals)
            count = len(vals)
        if len(raw) <= 4:
            val = raw.ljust(4, b'\0')
        else:
            val = struct.pack(e + 'I', blob(raw))
        entries.append(struct.pack(e + 'HHI', tag, typ, count) + val)
    # Strip data after the other blobs, then the offsets array.
    offs = []
    for s in strips:
        offs.append(blob(s))
    raw = struct.pack(e + 'I' * len(offs), *offs)
    val = raw if len(raw) <= 4 else struct.pack(e + 'I', blob(raw))
    entries[strip_tag_index] = struct.pack(e + 'HHI', 273, 4, len(offs)) + val
    ifd = struct.pack(e + 'H', n) + b''.join(entries) + struct.pack(e + 'I', 0)
    with open(path, 'wb') as f:
        f.write(header + ifd + bytes(blobs))


def pil_save(path, arr, mode=None, **kw):
    im = Image.fromarray(arr, mode) if mode else Image.fromarray(arr)
    im.save(path, **kw)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    P = lambda name: os.path.join(out, name)
    tw = dict(metadata=None)

    # Grey, 8 and 16 bit, several layouts and codecs.
    g8 = ramp(601, 801, seed=1)
    tifffile.imwrite(P('g8_801x601.tif'), g8, photometric='minisblack', rowsperstrip=64, **tw)
    tifffile.imwrite(P('g8_13x7.tif'), ramp(7, 13), photometric='minisblack', **tw)
    tifffile.imwrite(P('g8_tiles.tif'), ramp(200, 300, seed=2), photometric='minisblack',
                     tile=(64, 48), **tw)
    tifffile.imwrite(P('g8_zip_pred.tif'), ramp(120, 150, seed=3), photometric='minisblack',
                     compression='zlib', predictor=True, rowsperstrip=16, **tw)
    pil_save(P('g8_lzw_pred.tif'), ramp(120, 150, seed=4), compression='tiff_lzw',
             tiffinfo={317: 2})
    pil_save(P('g8_packbits.tif'), ramp(90, 111), compression='packbits')
    pil_save(P('g8_jpeg.tif'), ramp(96, 128, seed=5), compression='jpeg', quality=80)
    tifffile.imwrite(P('g16_be.tif'), ramp(50, 77, dtype=np.uint16, seed=6),
                     photometric='minisblack', byteorder='>', **tw)
    tifffile.imwrite(P('g16_zip.tif'), ramp(64, 99, dtype=np.uint16),
                     photometric='minisblack', compression='zlib', predictor=True, **tw)
    # 2 and 4 bit grey, odd widths so rows end inside a byte.
    write_raw_tiff(P('g2_29x11.tif'), 29, 11, 2, 1, 1,
                   pack_rows(ramp(11, 29) >> 6, 2), rps=4)
    write_raw_tiff(P('g4_37x19.tif'), 37, 19, 4, 1, 1,
                   pack_rows(ramp(19, 37) >> 4, 4), compression=32773)
    write_raw_tiff(P('g4_mw_21x9.tif'), 21, 9, 4, 1, 0, pack_rows(ramp(9, 21) >> 4, 4))
    # Bilevel.
    bl = bilevel(601, 801)
    write_raw_tiff(P('bw_mb_801x601.tif'), 801, 601, 1, 1, 1, pack_rows(bl, 1), rps=50)
    write_raw_tiff(P('bw_mw_13x7.tif'), 13, 7, 1, 1, 0, pack_rows(bilevel(7, 13), 1))
    write_raw_tiff(P('bw_mw_packbits.tif'), 203, 97, 1, 1, 0, pack_rows(bilevel(97, 203), 1),
                   compression=32773, rps=20)
    bim = (1 - bl).astype(bool)
    Image.fromarray(bim).save(P('bw_g4.tif'), compression='group4')
    Image.fromarray(bim).save(P('bw_g3.tif'), compression='group3')
    Image.fromarray(bilevel(300, 517).astype(bool)).save(P('bw_g4_small.tif'),
                                                          compression='group4')
    # RGB 8 and 16, contiguous and separate, strips and tiles.
    rgb = ramp(601, 801, 3, seed=7)
    tifffile.imwrite(P('rgb8_801x601.tif'), rgb, photometric='rgb', rowsperstrip=32, **tw)
    tifffile.imwrite(P('rgb8_13x7.tif'), ramp(7, 13, 3), photometric='rgb', **tw)
    tifffile.imwrite(P('rgb8_sep.tif'), np.moveaxis(ramp(80, 97, 3, seed=8), -1, 0),
                     photometric='rgb', planarconfig='separate', rowsperstrip=16, **tw)
    tifffile.imwrite(P('rgb8_tiles.tif'), ramp(150, 170, 3, seed=9), photometric='rgb',
                     tile=(32, 64), compression='zlib', **tw)
    tifffile.imwrite(P('rgb8_sep_tiles.tif'), np.moveaxis(ramp(70, 90, 3), -1, 0),
                     photometric='rgb', planarconfig='separate', tile=(32, 32), **tw)
    pil_save(P('rgb8_lzw_pred.tif'), ramp(100, 133, 3, seed=10), compression='tiff_lzw',
             tiffinfo={317: 2})
    pil_save(P('rgb8_jpeg.tif'), ramp(120, 160, 3, seed=11), compression='jpeg', quality=75)
    pil_save(P('rgb8_packbits.tif'), ramp(60, 71, 3), compression='packbits')
    tifffile.imwrite(P('rgb16.tif'), ramp(40, 55, 3, dtype=np.uint16, seed=12),
                     photometric='rgb', **tw)
    tifffile.imwrite(P('rgb16_sep.tif'), np.moveaxis(ramp(33, 41, 3, dtype=np.uint16), -1, 0),
                     photometric='rgb', planarconfig='separate', **tw)
    # RGBA, associated and unassociated alpha.
    rgba = ramp(60, 83, 4, seed=13)
    tifffile.imwrite(P('rgba_assoc.tif'), rgba, photometric='rgb', extrasamples=[1], **tw)
    tifffile.imwrite(P('rgba_unassoc.tif'), rgba, photometric='rgb', extrasamples=[2], **tw)
    # Palette 8 bit whose 16-bit map entries differ in their high and low bytes.
    idx = (ramp(45, 67) // 2).astype(np.uint8)
    cmap = []
    for c in range(3):
        for i in range(256):
            cmap.append(((i * (c + 3) * 97) % 256) << 8 | ((i * 31 + c * 101 + 7) % 256))
    write_raw_tiff(P('pal8.tif'), 67, 45, 8, 1, 3, [r.tobytes() for r in idx], rps=10,
                   extra=[(320, 3, cmap)])
    cmap4 = [((i * 4111 + c * 12345) & 0xffff) for c in range(3) for i in range(16)]
    write_raw_tiff(P('pal4.tif'), 31, 17, 4, 1, 3, pack_rows(ramp(17, 31) >> 4, 4),
                   extra=[(320, 3, cmap4)])
    # CMYK.
    tifffile.imwrite(P('cmyk8.tif'), ramp(50, 70, 4, seed=14), photometric='separated', **tw)
    # Multi-page: mixed kinds, and a run of equal pages.
    with tifffile.TiffWriter(P('multi_mixed.tif')) as t:
        t.write(ramp(40, 50), photometric='minisblack', **tw)
        t.write(ramp(30, 45, 3), photometric='rgb', **tw)
        t.write(ramp(25, 35, dtype=np.uint16), photometric='minisblack', **tw)
        t.write(ramp(20, 31, 3, seed=15), photometric='rgb', compression='zlib', **tw)
    with tifffile.TiffWriter(P('multi_grey5.tif')) as t:
        for k in range(5):
            t.write(ramp(32 + k, 48, seed=20 + k), photometric='minisblack', **tw)
    frames = [Image.fromarray(bilevel(120 + 10 * k, 200).astype(bool)) for k in range(3)]
    frames[0].save(P('multi_bw_g4.tif'), compression='group4', save_all=True,
                   append_images=frames[1:])
    # Resolution and orientation.
    tifffile.imwrite(P('rgb8_res.tif'), ramp(50, 64, 3), photometric='rgb',
                     resolution=(300, 300), resolutionunit='INCH', **tw)
    tifffile.imwrite(P('g8_res_cm.tif'), ramp(40, 40), photometric='minisblack',
                     resolution=(118, 118), resolutionunit='CENTIMETER',
                     extratags=[(274, 'H', 1, 6, True)], **tw)
    # Damaged files: cut short, bad magic, empty, a directory offset past the end.
    with open(P('rgb8_801x601.tif'), 'rb') as f:
        whole = f.read()
    with open(P('trunc_rgb.tif'), 'wb') as f:
        f.write(whole[:len(whole) // 3])
    with open(P('trunc_header.tif'), 'wb') as f:
        f.write(whole[:6])
    with open(P('badmagic.tif'), 'wb') as f:
        f.write(b'XX*\0' + whole[4:400])
    open(P('empty.tif'), 'wb').close()
    with open(P('badifd.tif'), 'wb') as f:
        f.write(b'II*\0' + struct.pack('<I', 0x7fffff00) + b'\0' * 64)
    with open(P('g8_lzw_pred.tif'), 'rb') as f:
        lz = bytearray(f.read())
    # Scramble the middle of the compressed data, keeping the directory.
    with open(P('g8_lzw_pred.tif'), 'rb') as f:
        tf = tifffile.TiffFile(f)
        off, cnt = tf.pages[0].dataoffsets[0], tf.pages[0].databytecounts[0]
    rng = np.random.default_rng(99)
    mid = off + cnt // 3
    lz[mid:mid + cnt // 3] = rng.integers(0, 256, size=cnt // 3, dtype=np.uint8).tobytes()
    with open(P('corrupt_lzw.tif'), 'wb') as f:
        f.write(lz)
    with open(P('garbage.bin'), 'wb') as f:
        f.write(np.random.default_rng(5).integers(0, 256, 3000, dtype=np.uint8).tobytes())
    # Raw headerless inputs.
    with open(P('raw_rgb8_33x21.raw'), 'wb') as f:
        f.write(ramp(21, 33, 3).tobytes())
    with open(P('raw_g16be_40x30.raw'), 'wb') as f:
        f.write(ramp(30, 40, dtype=np.uint16).astype('>u2').tobytes())
    with open(P('raw_rgb8_sep_33x21.raw'), 'wb') as f:
        f.write(np.moveaxis(ramp(21, 33, 3), -1, 0).tobytes())
    # Importer inputs and other software's TIFFs.
    for name in sorted(os.listdir(CORPUS)):
        if name.endswith('.md') or name.endswith('.py') or name.endswith('.sh'):
            continue
        shutil.copyfile(os.path.join(CORPUS, name), P(name))
    # Cut-short importer inputs.
    for src, dst in [('gif87_rose_im.gif', 'trunc.gif'), ('bmp3_24bit_im.bmp', 'trunc.bmp'),
                     ('ppm_p6_255_comment_im.ppm', 'trunc.ppm'),
                     ('sun_24bit_standard_pnmtorast.ras', 'trunc.ras'),
                     ('fax_g4_im.g4', 'trunc.g4')]:
        with open(P(src), 'rb') as f:
            b = f.read()
        with open(P(dst), 'wb') as f:
            f.write(b[:len(b) // 2])


if __name__ == '__main__':
    main()
