#!/usr/bin/python3
"""PDF checks for the pixdoc tests, with readers that share nothing with it.

pdfcheck.py check PDF
    File structure: qpdf --check, every cross-reference offset at its
    "N 0 obj" line, startxref at "xref", every stream's /Length equal to the
    bytes between "stream\\n" and "\\nendstream". Then what qpdf sees:
        version X.Y
        objects N
        tiffmagic yes|no
        page I obj N mediabox X1 Y1 X2 Y2
        image I obj N width W height H bpc B cs CS filter F
    Problems are lines starting with FAIL; the last line is "ok" when none.
pdfcheck.py render PDF PAGE TIFF DIR TOL [RENDERER]
    Renders page PAGE (0-based) at the image's own resolution and compares
    it with directory DIR of TIFF as independent decoders read it (tifffile,
    else Pillow, else GraphicsMagick), with the TIFF orientation applied.
    TOL is the largest mean absolute difference allowed (0: exact).
    RENDERER: pdftocairo, mutool, gs, or auto (mutool for calibrated grey
    and RGB pages, else pdftocairo).
    Prints "size ...", "maxdiff M meandiff D" and "ok" or "FAIL ...".
pdfcheck.py samples PDF OBJ TIFF DIR
    Compares the decoded data of image object OBJ (qpdf decodes flate or
    none) with the samples of TIFF directory DIR as stored (after dropping
    alpha and flipping signed Lab a/b).
"""
import json
import os
import re
import subprocess
import sys
import tempfile

import numpy

PATH = '/usr/bin:/bin'


def sh(args, **kw):
    return subprocess.run(args, capture_output=True, env={'PATH': PATH}, **kw)


# ------------------------------------------------------------------ check

def parse_xref(data, fails):
    m = re.search(rb'startxref\n(\d+)\n%%EOF\n?$', data)
    if not m:
        fails.append('no startxref line before %%EOF at the end')
        return {}
    start = int(m.group(1))
    if data[start:start + 5] != b'xref\n':
        fails.append('startxref %d does not point at "xref"' % start)
        return {}
    m = re.match(rb'xref\n0 (\d+) ?\n', data[start:])
    if not m:
        fails.append('bad xref section header')
        return {}
    count = int(m.group(1))
    pos = start + m.end()
    offsets = {}
    for n in range(count):
        entry = data[pos + 20 * n: pos + 20 * n + 20]
        em = re.match(rb'(\d{10}) (\d{5}) ([nf]) ?\n', entry)
        if not em or len(entry) != 20:
            fails.append('xref entry %d is not 20 bytes: %r' % (n, entry))
            break
        if em.group(3) == b'n':
            offsets[n] = int(em.group(1))
    for n, off in offsets.items():
        want = b'%d 0 obj\n' % n
        if data[off:off + len(want)] != want:
            fails.append('xref offset %d of object %d points at %r' % (off, n, data[off:off + 16]))
    m = re.search(rb'trailer\n<<\n/Size (\d+)', data)
    if m and int(m.group(1)) != count:
        fails.append('trailer /Size %s but %d xref entries' % (m.group(1).decode(), count))
    return offsets


def object_body(data, offsets, n):
    off = offsets[n]
    end = data.find(b'endobj\n', off)
    # A stream may contain "endobj"; step over the stream data first.
    s = data.find(b'stream\n', off)
    if s != -1 and s < end:
        e = data.find(b'\nendstream\n', s)
        end = data.find(b'endobj\n', e)
    return data[off:end]


def check_lengths(data, offsets, fails):
    for n in sorted(offsets):
        body = object_body(data, offsets, n)
        s = body.find(b'stream\n')
        if s == -1:
            continue
        head = body[:s]
        m = re.search(rb'/Length (\d+) 0 R', head)
        if m:
            ref = int(m.group(1))
            if ref not in offsets:
                fails.append('object %d: length object %d missing' % (n, ref))
                continue
            lm = re.match(rb'\d+ 0 obj\n(\d+)\n', object_body(data, offsets, ref))
            length = int(lm.group(1)) if lm else -1
        else:
            m = re.search(rb'/Length (\d+)', head)
            length = int(m.group(1)) if m else -1
        start = s + len(b'stream\n')
        if body[start + length: start + length + 11] != b'\nendstream\n':
            fails.append('object %d: /Length %d does not end at "\\nendstream"' % (n, length))


def qpdf_objects(path):
    r = sh(['qpdf', '--json', '--json-key=qpdf', path])
    doc = json.loads(r.stdout)
    return doc['qpdf'][1]


def qpdf_pages(path):
    r = sh(['qpdf', '--json', '--json-key=pages', path])
    return json.loads(r.stdout)['pages']


def objnum(ref):
    return int(ref.split()[0])


def check(path):
    fails = []
    data = open(path, 'rb').read()
    r = sh(['qpdf', '--check', path])
    out = r.stdout.decode('latin-1')
    if r.returncode != 0 or 'No syntax or stream encoding errors found' not in out:
        fails.append('qpdf --check status %d: %s' % (r.returncode,
                     (out + r.stderr.decode('latin-1')).replace('\n', ' | ')[:600]))
    m = re.match(rb'%PDF-(\d\.\d) ', data)
    print('version', m.group(1).decode() if m else '?')
    if not m:
        fails.append('no "%%PDF-x.y " header at byte 0: %r' % data[:16])
    offsets = parse_xref(data, fails)
    print('objects', len(offsets))
    if offsets:
        check_lengths(data, offsets, fails)
    print('tiffmagic', 'yes' if (b'II*\0' in data or b'MM\0*' in data) else 'no')
    if r.returncode in (0, 3):
        try:
            objs = qpdf_objects(path)
            for i, page in enumerate(qpdf_pages(path)):
                n = objnum(page['object'])
                mb = objs['obj:%d 0 R' % n]['value'].get('/MediaBox', [])
                print('page', i, 'obj', n, 'mediabox', ' '.join(repr(float(v)) for v in mb))
                for im in page['images']:
                    cs = im.get('colorspace')
                    if isinstance(cs, list):
                        cs = cs[0]
                    filt = ','.join(f for f in (im.get('filter') or []) if f) or 'none'
                    print('image', i, 'obj', objnum(im['object']), 'width', im['width'],
                          'height', im['height'], 'bpc', im.get('bitspercomponent'),
                          'cs', cs, 'filter', filt)
        except Exception as e:  # qpdf could not describe it: a failure
            fails.append('qpdf --json: %s' % e)
    for f in fails:
        print('FAIL', f)
    if not fails:
        print('ok')


# ------------------------------------------------------------------ pixels

def tiff_page(path, d):
    import tifffile
    t = tifffile.TiffFile(path)
    return t, t.pages[d]


def tag(page, code, default=None):
    t = page.tags.get(code)
    return t.value if t is not None else default


def pil_decode(path, d):
    from PIL import Image
    im = Image.open(path)
    im.seek(d)
    return im


def gm_rgb(path, d):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, 'o.ppm')
        r = sh(['gm', 'convert', '%s[%d]' % (path, d), '+profile', '*', out])
        if r.returncode != 0:
            raise RuntimeError('gm: ' + r.stderr.decode('latin-1'))
        from PIL import Image
        return numpy.asarray(Image.open(out).convert('RGB'), dtype=numpy.float64)


def stored_samples(path, d):
    """Samples as stored, shape (length, width, spp), and the page."""
    t, page = tiff_page(path, d)
    spp = page.samplesperpixel
    try:
        a = page.asarray()
        if spp > 1 and page.planarconfig == 2:
            a = numpy.moveaxis(a, 0, -1)
        a = a.reshape(page.imagelength, page.imagewidth, spp)
        if a.dtype == bool:
            a = a.astype(numpy.uint8)
        return a, page, 'tifffile'
    except Exception:
        pass
    im = pil_decode(path, d)
    bps = page.bitspersample
    if page.photometric in (0, 1) and spp == 1:
        # Pillow applies the photometric interpretation; undo it so the
        # result is the stored value.
        g = numpy.asarray(im.convert('L'), dtype=numpy.int64)
        maxv = (1 << bps) - 1
        v = (g * maxv + 127) // 255
        if page.photometric == 0:
            v = maxv - v
        return v.reshape(g.shape[0], g.shape[1], 1), page, 'pillow'
    if page.photometric == 3:
        return numpy.asarray(im).reshape(im.size[1], im.size[0], 1), page, 'pillow'
    a = numpy.asarray(im)
    return a.reshape(im.size[1], im.size[0], -1), page, 'pillow'


def blend_white(rgb, alpha):
    # Unassociated alpha composited over white, rounded.
    return numpy.floor((rgb * alpha + 255.0 * (255.0 - alpha) + 127.0) / 255.0)


def lab_to_srgb(path, d):
    # CIE L*a*b* (8-bit, signed a* and b*) relative to the file's white point
    # (the PDF carries the same one), to sRGB. gm gets these files wrong.
    a, page, how = stored_samples(path, d)
    a = a.astype(numpy.float64)
    L = a[:, :, 0] * 100.0 / 255.0
    A = numpy.where(a[:, :, 1] > 127, a[:, :, 1] - 256, a[:, :, 1])
    B = numpy.where(a[:, :, 2] > 127, a[:, :, 2] - 256, a[:, :, 2])
    wp = tag(page, 318)
    x, y = 0.3457, 0.3585
    if wp is not None:
        v = [float(n) for n in wp]
        x, y = (v[0] / v[1], v[2] / v[3]) if len(v) == 4 else (v[0], v[1])
    white = (x / y, 1.0, (1 - x - y) / y)
    fy = (L + 16) / 116
    f = lambda t: numpy.where(t > 6 / 29, t ** 3, 3 * (6 / 29) ** 2 * (t - 4 / 29))
    xyz = numpy.stack([white[0] * f(fy + A / 500), white[1] * f(fy), white[2] * f(fy - B / 200)], -1)
    m = numpy.array([[3.2406, -1.5372, -0.4986], [-0.9689, 1.8758, 0.0415], [0.0557, -0.2040, 1.0570]])
    rgb = numpy.clip(numpy.einsum('ij,hwj->hwi', m, xyz), 0, 1)
    rgb = numpy.where(rgb <= 0.0031308, 12.92 * rgb, 1.055 * rgb ** (1 / 2.4) - 0.055)
    return rgb * 255.0


def expected_rgb(path, d):
    """The image as a viewer should show it, RGB floats, before orientation."""
    t, page = tiff_page(path, d)
    ph = int(page.photometric)
    spp = page.samplesperpixel
    bps = page.bitspersample
    extra = tag(page, 338, ())
    extra = extra if isinstance(extra, (tuple, list)) else (extra,)
    unassoc = ph == 2 and spp == 4 and extra and extra[0] != 1
    if ph == 5:
        # Viewers convert DeviceCMYK each their own way: a plain conversion,
        # to be compared with a tolerance.
        a, page, how = stored_samples(path, d)
        a = a.astype(numpy.float64)
        k = a[:, :, 3:4]
        return (255.0 - a[:, :, :3]) * (255.0 - k) / 255.0, how
    if ph == 8 and bps == 8:
        return lab_to_srgb(path, d), 'lab'
    if ph in (6, 9, 10):
        # YCbCr and the other Lab forms need colour conversions; gm does them.
        return gm_rgb(path, d), 'gm'
    try:
        a = page.asarray()
        if spp > 1 and page.planarconfig == 2:
            a = numpy.moveaxis(a, 0, -1)
        a = a.reshape(page.imagelength, page.imagewidth, spp).astype(numpy.float64)
        how = 'tifffile'
    except Exception:
        a = None
    if a is None and int(tag(page, 274, 1)) != 1:
        # Pillow applies the orientation itself when the TIFF library
        # decodes; gm does not, like every other path here.
        return gm_rgb(path, d), 'gm'
    if a is None:
        try:
            im = pil_decode(path, d)
            if unassoc:
                a = numpy.asarray(im.convert('RGBA'), dtype=numpy.float64)
                return blend_white(a[:, :, :3], a[:, :, 3:4]), 'pillow'
            return numpy.asarray(im.convert('RGB'), dtype=numpy.float64), 'pillow'
        except Exception:
            return gm_rgb(path, d), 'gm'
    maxv = float((1 << bps) - 1)
    if ph in (0, 1):
        g = a[:, :, 0] * 255.0 / maxv
        if ph == 0:
            g = 255.0 - g
        return numpy.repeat(g[:, :, None], 3, axis=2), how
    if ph == 3:
        cmap = numpy.asarray(tag(page, 320)).reshape(3, -1)
        idx = a[:, :, 0].astype(numpy.int64)
        return numpy.stack([(cmap[c][idx] >> 8) for c in range(3)], axis=2).astype(numpy.float64), how
    if ph == 2:
        rgb = a[:, :, :3] * 255.0 / maxv
        if unassoc:
            rgb = blend_white(rgb, a[:, :, 3:4])
        return rgb, how
    raise RuntimeError('no expected rendering for photometric %d' % ph)


def orient(a, o):
    if o == 2:
        return a[:, ::-1]
    if o == 3:
        return a[::-1, ::-1]
    if o == 4:
        return a[::-1]
    if o == 5:
        return a.transpose(1, 0, 2)
    if o == 6:
        return numpy.rot90(a, -1)
    if o == 7:
        return a.transpose(1, 0, 2)[::-1, ::-1]
    if o == 8:
        return numpy.rot90(a, 1)
    return a


def render(pdf, pageno, width_px, length_px, mediabox, renderer):
    from PIL import Image
    pw = float(mediabox[2]) - float(mediabox[0])
    pl = float(mediabox[3]) - float(mediabox[1])
    rx = width_px * 72.0 / pw
    ry = length_px * 72.0 / pl
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, 'page')
        if renderer == 'mutool':
            # mutool takes one resolution: only for square pixels.
            args = ['mutool', 'draw', '-q', '-r', '%.6f' % rx, '-o', out + '.png', pdf,
                    str(pageno + 1)]
        elif renderer == 'gs':
            args = ['gs', '-q', '-dSAFER', '-dBATCH', '-dNOPAUSE', '-sDEVICE=png16m',
                    '-r%.6fx%.6f' % (rx, ry), '-dFirstPage=%d' % (pageno + 1),
                    '-dLastPage=%d' % (pageno + 1), '-sOutputFile=' + out + '.png', pdf]
        else:
            args = ['pdftocairo', '-rx', '%.6f' % rx, '-ry', '%.6f' % ry, '-png', '-singlefile',
                    '-f', str(pageno + 1), '-l', str(pageno + 1), pdf, out]
        r = sh(args)
        if r.returncode != 0 or not os.path.exists(out + '.png'):
            raise RuntimeError('%s failed: %s' % (args[0], r.stderr.decode('latin-1')))
        a = numpy.asarray(Image.open(out + '.png').convert('RGB'), dtype=numpy.float64)
        # Renderers round the page size in pixels up: a page of exactly W
        # pixels may come out W + 1 wide, the extra column outside the image.
        if a.shape[0] == length_px + 1:
            a = a[:length_px]
        if a.shape[1] == width_px + 1:
            a = a[:, :width_px]
        return a


def render_cmd(pdf, pageno, tiff, d, tol, renderer='auto'):
    tol = float(tol)
    want, how = expected_rgb(tiff, int(d))
    _, page = tiff_page(tiff, int(d))
    o = int(tag(page, 274, 1))
    want = orient(want, o)
    pages = qpdf_pages(pdf)
    objs = qpdf_objects(pdf)
    n = objnum(pages[int(pageno)]['object'])
    mb = objs['obj:%d 0 R' % n]['value']['/MediaBox']
    if renderer == 'auto':
        # A WhitePoint tag makes the page CalGray or CalRGB, which poppler
        # and Ghostscript convert through CIE XYZ (a few levels off); mutool
        # draws calibrated spaces as their device spaces, so it can compare
        # exactly. Its single resolution needs square pixels.
        xres, yres = tag(page, 282), tag(page, 283)
        square = xres == yres
        calibrated = tag(page, 318) is not None and int(page.photometric) in (0, 1, 2, 3)
        big = want.shape[0] >= 16 and want.shape[1] >= 16  # mutool draws at least 5 pixels
        renderer = 'mutool' if calibrated and square and big else 'pdftocairo'
    got = render(pdf, int(pageno), want.shape[1], want.shape[0], mb, renderer)
    print('size', '%dx%d' % (got.shape[1], got.shape[0]), 'expected',
          '%dx%d' % (want.shape[1], want.shape[0]), 'decoder', how, 'renderer', renderer)
    if got.shape != want.shape:
        print('FAIL rendered size differs')
        return
    diff = numpy.abs(got - want)
    print('maxdiff %g meandiff %.4f' % (diff.max(), diff.mean()))
    if tol == 0 and diff.max() > 0:
        y, x = numpy.argwhere(diff.max(axis=2) > 0)[0]
        print('FAIL first difference at x=%d y=%d: got %s want %s' % (x, y, got[y, x], want[y, x]))
    elif tol > 0 and diff.mean() > tol:
        print('FAIL mean difference above %g' % tol)
    else:
        print('ok')


def samples_cmd(pdf, obj, tiff, d):
    r = sh(['qpdf', '--show-object=%s' % obj, '--filtered-stream-data', pdf])
    if r.returncode != 0:
        print('FAIL qpdf could not decode object %s: %s' % (obj, r.stderr.decode('latin-1')))
        return
    got = numpy.frombuffer(r.stdout, dtype=numpy.uint8)
    a, page, how = stored_samples(tiff, int(d))
    ph = int(page.photometric)
    spp = page.samplesperpixel
    if ph == 2 and spp == 4:
        extra = tag(page, 338)
        extra = extra if isinstance(extra, (tuple, list)) else (extra,)
        if extra and extra[0] != 1:
            a = blend_white(a[:, :, :3].astype(numpy.float64), a[:, :, 3:4].astype(numpy.float64))
        else:
            a = a[:, :, :3]
    if ph in (8, 10):
        a = a.astype(numpy.uint8) ^ numpy.array([0, 0x80, 0x80], dtype=numpy.uint8)
    a = a.astype(numpy.uint8)
    bps = page.bitspersample
    if bps < 8:
        rows = [numpy.packbits(numpy.unpackbits(r.reshape(-1, 1), axis=1)[:, 8 - bps:].reshape(-1))
                for r in a.reshape(a.shape[0], -1)]
        want = numpy.concatenate(rows)
    else:
        want = a.reshape(-1)
    print('bytes', len(got), 'expected', len(want), 'decoder', how)
    if len(got) != len(want):
        print('FAIL length differs')
    elif not numpy.array_equal(got, want):
        print('FAIL first difference at byte %d' % int(numpy.argmax(got != want)))
    else:
        print('ok')


def main():
    cmd = sys.argv[1]
    try:
        if cmd == 'check':
            check(sys.argv[2])
        elif cmd == 'render':
            render_cmd(*sys.argv[2:])
        elif cmd == 'samples':
            samples_cmd(*sys.argv[2:])
        else:
            print('FAIL unknown command', cmd)
    except Exception as e:
        print('FAIL', type(e).__name__, str(e).replace('\n', ' '))


if __name__ == '__main__':
    main()
