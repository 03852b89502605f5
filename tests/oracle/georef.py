#!/usr/bin/python3
"""Georeferencing checks with GDAL: gdalinfo -json as the reader, GDAL's
Python binding as the writer of fixtures.

georef.py tag FILE [point] [rotated] [gcps N]
    Georeferences FILE in place as GDAL does: WGS 84 / UTM zone 33N, a
    north-up grid of 10 m pixels (or a rotated one, which GDAL writes as
    ModelTransformation), nodata 7, metadata AREA=test, and with "point"
    the raster type PixelIsPoint; with "gcps N", N control points instead of
    a grid.
georef.py compare IN OUT MAP...
    Compares the georeferencing of OUT with IN's moved by MAP, moves
    separated by "," and applied in order, each one of
        same                  the same grid
        crop X0 Y0 [W H]      OUT is the window of IN at column X0, row Y0 (W x H)
        turn Q                OUT is IN turned clockwise by Q quarter turns
        mirror h|v            OUT is IN mirrored left to right (h) or top to bottom (v)
        transpose             OUT is IN mirrored across its main diagonal
        transverse            OUT is IN mirrored across its other diagonal
        scale SX SY           OUT's pixels are SX x SY of IN's
    by the model coordinates of the centres of OUT's corner pixels, and the
    coordinate system, nodata value, metadata and raster type. Prints "ok"
    or the first difference on one line.
"""
import json
import subprocess
import sys

from osgeo import gdal, osr

gdal.UseExceptions()


def tag(path, point, rotated, gcps=0):
    ds = gdal.Open(path, gdal.GA_Update)
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    if gcps:
        pts = [gdal.GCP(500000 + 10 * i, 4650000 - 7 * i, 0, float(i % 9), float(i // 9)) for i in range(gcps)]
        ds.SetGCPs(pts, srs.ExportToWkt())
    else:
        ds.SetProjection(srs.ExportToWkt())
        ds.SetGeoTransform([500000, 8, 2, 4650000, 1, -9] if rotated else [500000, 10, 0, 4650000, 0, -10])
    for b in range(ds.RasterCount):
        ds.GetRasterBand(b + 1).SetNoDataValue(7)
    ds.SetMetadataItem('AREA', 'test')
    if point:
        ds.SetMetadataItem('AREA_OR_POINT', 'Point')
    ds = None


def at(gt, x, y):
    return gt[0] + gt[1] * x + gt[2] * y, gt[3] + gt[4] * x + gt[5] * y


def info(path):
    """What gdalinfo -json says of a file: the reader GDAL's users see."""
    r = subprocess.run(['gdalinfo', '-json', path], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError('gdalinfo %s: %s' % (path, r.stderr.strip()[:200]))
    return json.loads(r.stdout)


def facts(d):
    wkt = (d.get('coordinateSystem') or (d.get('gcps') or {}).get('coordinateSystem') or {}).get('wkt', '')
    md = (d.get('metadata') or {}).get('', {})
    name = wkt.split('"')[1] if wkt.count('"') >= 2 else None
    return {
        'srs': name,
        'nodata': d['bands'][0].get('noDataValue'),
        'AREA': md.get('AREA'),
        'AREA_OR_POINT': md.get('AREA_OR_POINT'),
    }


def moves_of(words):
    """MAP words as moves: [(kind, args)], several separated by ','."""
    moves, cur = [], []
    for w in words + [',']:
        if w == ',':
            if cur:
                moves.append((cur[0], cur[1:]))
            cur = []
        else:
            cur.append(w)
    return moves


def back(kind, args, w, h, x, y):
    """A point of the result of one move, on the image (w x h) it moved."""
    if kind == 'same':
        return x, y
    if kind == 'crop':
        return x + float(args[0]), y + float(args[1])
    if kind == 'turn':
        q = int(args[0]) % 4
        return {0: (x, y), 1: (y, h - x), 2: (w - x, h - y), 3: (w - y, x)}[q]
    if kind == 'mirror':
        return (w - x, y) if args[0] == 'h' else (x, h - y)
    if kind == 'transpose':
        return y, x
    if kind == 'transverse':
        return w - y, h - x
    if kind == 'scale':
        return x * float(args[0]), y * float(args[1])
    raise ValueError('unknown move %s' % kind)


def after(kind, args, w, h):
    """The size of one move's result."""
    if kind == 'crop':
        return (float(args[2]), float(args[3])) if len(args) >= 4 else (w, h)
    if kind == 'turn' and int(args[0]) % 2 or kind in ('transpose', 'transverse'):
        return h, w
    if kind == 'scale':
        return w / float(args[0]), h / float(args[1])
    return w, h


def compare_gcps(a, b, words):
    """Control points: each of the output's, mapped back through the moves,
    is one of the input's, with the same model coordinates."""
    pa = [(g['pixel'], g['line'], g['x'], g['y']) for g in a['gcps']['gcpList']]
    pb = [(g['pixel'], g['line'], g['x'], g['y']) for g in (b.get('gcps') or {}).get('gcpList', [])]
    if len(pa) != len(pb):
        return 'control points: input %d, output %d' % (len(pa), len(pb))
    moves = moves_of(words)
    sizes = [(float(a['size'][0]), float(a['size'][1]))]
    for kind, args in moves:
        sizes.append(after(kind, args, *sizes[-1]))
    for u, v, x, y in pb:
        px, py = u, v
        for (kind, args), (w, h) in reversed(list(zip(moves, sizes))):
            px, py = back(kind, args, w, h, px, py)
        if not any(abs(px - p) < 1e-6 and abs(py - q) < 1e-6 and abs(x - X) < 1e-6 and abs(y - Y) < 1e-6
                   for p, q, X, Y in pa):
            return 'control point %r %r (input %r %r) is not one of the input\'s' % (u, v, px, py)
    return 'ok'


def compare(inp, out, words):
    a, b = info(inp), info(out)
    fa, fb = facts(a), facts(b)
    for k in fa:
        if fa[k] != fb[k]:
            return '%s: input %r, output %r' % (k, fa[k], fb[k])
    ow, oh = b['size']
    ga, gb = a.get('geoTransform'), b.get('geoTransform')
    if ga is None and gb is None and 'gcps' in a:
        return compare_gcps(a, b, words)
    if ga is None or gb is None:
        return 'geotransform: input %r, output %r' % (ga, gb)
    moves = moves_of(words)
    sizes = [(float(a['size'][0]), float(a['size'][1]))]
    for kind, args in moves:
        sizes.append(after(kind, args, *sizes[-1]))
    for u, v in [(0, 0), (ow - 1, 0), (0, oh - 1), (ow - 1, oh - 1)]:
        x, y = u + 0.5, v + 0.5
        for (kind, args), (w, h) in reversed(list(zip(moves, sizes))):
            x, y = back(kind, args, w, h, x, y)
        pa, pb = at(ga, x, y), at(gb, u + 0.5, v + 0.5)
        if abs(pa[0] - pb[0]) > 1e-6 or abs(pa[1] - pb[1]) > 1e-6:
            return 'pixel %d,%d at %r, expected %r (output geotransform %r)' % (u, v, pb, pa, gb)
    return 'ok'


def main():
    if sys.argv[1] == 'tag':
        rest = sys.argv[3:]
        gcps = int(rest[rest.index('gcps') + 1]) if 'gcps' in rest else 0
        tag(sys.argv[2], 'point' in rest, 'rotated' in rest, gcps)
        return
    try:
        print(compare(sys.argv[2], sys.argv[3], sys.argv[4:]))
    except Exception as e:  # a file GDAL cannot read is a difference, with its reason
        print('error %s' % str(e).replace('\n', ' '))


main()
