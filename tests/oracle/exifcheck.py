#!/usr/bin/python3
"""What a photograph or an archive file says about itself, with exiftool as
the writer and the reader.

exifcheck.py tag FILE
    Writes Copyright, an EXIF directory (exposure time, F number, ISO, the
    original date, a user comment), a GPS directory (latitude and longitude),
    an IPTC record (two keywords) and XMP (a title) into FILE in place.
exifcheck.py compare IN OUT [exif]
    Compares those values in the first directory of OUT with IN's (with
    "exif", also the EXIF and GPS ones). Prints "ok" or the first difference
    on one line.
"""
import json
import subprocess
import sys

DOCUMENT = ['IFD0:Copyright', 'IPTC:Keywords', 'XMP-dc:Title']
EXIF = ['ExifIFD:ExposureTime', 'ExifIFD:FNumber', 'ExifIFD:ISO', 'ExifIFD:DateTimeOriginal',
        'ExifIFD:UserComment', 'GPS:GPSLatitude', 'GPS:GPSLongitude', 'GPS:GPSLatitudeRef']


def tag(path):
    subprocess.run(['exiftool', '-q', '-overwrite_original', '-Copyright=(c) The test 2027',
                    '-ExposureTime=1/250', '-FNumber=5.6', '-ISO=200',
                    '-DateTimeOriginal=2026:12:01 10:11:12', '-UserComment=hello there',
                    '-GPSLatitude=45.5', '-GPSLatitudeRef=N', '-GPSLongitude=9.25', '-GPSLongitudeRef=E',
                    '-IPTC:Keywords=alpha', '-IPTC:Keywords=beta', '-XMP-dc:Title=a title', path],
                   check=True, capture_output=True)


def read(path):
    r = subprocess.run(['exiftool', '-j', '-G1', '-a', path], capture_output=True, check=True)
    return json.loads(r.stdout)[0]


def normalised(tags):
    """exiftool names the EXIF directory of a BigTIFF file ExifOffset, that
    of a classic one ExifIFD."""
    return {k.replace('ExifOffset:', 'ExifIFD:'): v for k, v in tags.items()}


def bigtiff(path):
    with open(path, 'rb') as f:
        return f.read(4) in (b'II+\x00', b'MM\x00+')


def sub_ifds(path):
    """The EXIF and GPS directories as tifffile reads them, rationals as
    numbers: exiftool takes BigTIFF's 8-byte GPS pointer for another
    directory."""
    import tifffile

    def plain(v):
        if isinstance(v, tuple) and len(v) % 2 == 0 and all(isinstance(x, int) for x in v):
            return tuple(round(v[i] / v[i + 1], 6) if v[i + 1] else None for i in range(0, len(v), 2))
        return v
    with tifffile.TiffFile(path) as t:
        tags = t.pages[0].tags
        return {name: {k: plain(v) for k, v in tags[name].value.items()}
                for name in ('ExifTag', 'GPSTag') if name in tags}


def compare(inp, out, exif):
    a, b = normalised(read(inp)), normalised(read(out))
    if exif and bigtiff(out):
        sa, sb = sub_ifds(inp), sub_ifds(out)
        for name in ('ExifTag', 'GPSTag'):
            for k, v in sa.get(name, {}).items():
                if sb.get(name, {}).get(k) != v:
                    return '%s %s: input %r, output %r' % (name, k, v, sb.get(name, {}).get(k))
        exif = False
    for k in DOCUMENT + (EXIF if exif else []):
        if k not in a:
            return 'input lacks %s' % k
        if a.get(k) != b.get(k):
            return '%s: input %r, output %r' % (k, a.get(k), b.get(k))
    return 'ok'


def main():
    if sys.argv[1] == 'tag':
        tag(sys.argv[2])
        return
    try:
        print(compare(sys.argv[2], sys.argv[3], 'exif' in sys.argv[4:]))
    except Exception as e:  # an unreadable file is a difference, with its reason
        print('error %s' % str(e).replace('\n', ' '))


main()
