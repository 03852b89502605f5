#!/usr/bin/python3
"""Georeferencing checks with GDAL as the reader (its Python binding).

georef.py tag FILE [point] [rotated]
    Georeferences FILE in place as GDAL does: WGS 84 / UTM zone 33N, a
    north-up grid of 10 m pixels (or a rotated one, which GDAL writes as
    ModelTransformation), nodata 7, metadata AREA=test, and with "point"
    the raster type PixelIsPoint.
georef.py compare IN OUT MAP...
    Compares the georeferencing of OUT with IN's moved by MAP, one of
        same                  the same grid
        crop X0 Y0            OUT is the window of IN at column X0, row Y0
        turn Q                OUT is IN turned clockwise by Q quarter turns
        mirror h|v            OUT is IN mirrored left to right (h) or top to bottom (v)
        transpose             OUT is IN mirrored across its main diagonal
        transverse            OUT is IN mirrored across its other diagonal
        scale SX SY           OUT's pixels are SX x SY of IN's
    by the model coordinates of the centres of OUT's corner pixels, and the
    coordinate system, nodata value, metadata and raster type. Prints "ok"
    or the first difference on one line.
"""
import sys

from osgeo import gdal, osr

gdal.UseExceptions()


def tag(path, point, rotated):
    ds = gdal.Open(path, gdal.GA_Update)
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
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


def facts(ds):
    srs = ds.GetSpatialRef()
    md = ds.GetMetadata() or {}
    return {
        'srs': srs.GetName() if srs else None,
        'nodata': ds.GetRasterBand(1).GetNoDataValue(),
        'AREA': md.get('AREA'),
        'AREA_OR_POINT': md.get('AREA_OR_POINT'),
    }


def compare(inp, out, move):
    a, b = gdal.Open(inp), gdal.Open(out)
    fa, fb = facts(a), facts(b)
    for k in fa:
        if fa[k] != fb[k]:
            return '%s: input %r, output %r' % (k, fa[k], fb[k])
    w, h = a.RasterXSize, a.RasterYSize
    ow, oh = b.RasterXSize, b.RasterYSize
    ga, gb = a.GetGeoTransform(can_return_null=True), b.GetGeoTransform(can_return_null=True)
    if ga is None or gb is None:
        return 'geotransform: input %r, output %r' % (ga, gb)
    kind = move[0]
    for u, v in [(0, 0), (ow - 1, 0), (0, oh - 1), (ow - 1, oh - 1)]:
        cu, cv = u + 0.5, v + 0.5
        if kind == 'same':
            x, y = cu, cv
        elif kind == 'crop':
            x, y = cu + float(move[1]), cv + float(move[2])
        elif kind == 'turn':
            q = int(move[1]) % 4
            x, y = {0: (cu, cv), 1: (cv, h - cu), 2: (w - cu, h - cv), 3: (w - cv, cu)}[q]
        elif kind == 'mirror':
            x, y = (w - cu, cv) if move[1] == 'h' else (cu, h - cv)
        elif kind == 'transpose':
            x, y = cv, cu
        elif kind == 'transverse':
            x, y = w - cv, h - cu
        elif kind == 'scale':
            x, y = cu * float(move[1]), cv * float(move[2])
        else:
            return 'unknown move %s' % kind
        pa, pb = at(ga, x, y), at(gb, cu, cv)
        if abs(pa[0] - pb[0]) > 1e-6 or abs(pa[1] - pb[1]) > 1e-6:
            return 'pixel %d,%d at %r, expected %r (output geotransform %r)' % (u, v, pb, pa, gb)
    return 'ok'


def main():
    if sys.argv[1] == 'tag':
        tag(sys.argv[2], 'point' in sys.argv[3:], 'rotated' in sys.argv[3:])
        return
    try:
        print(compare(sys.argv[2], sys.argv[3], sys.argv[4:]))
    except Exception as e:  # a file GDAL cannot read is a difference, with its reason
        print('error %s' % str(e).replace('\n', ' '))


main()
