#!/usr/bin/python3
"""Compares split files with the pages of their source, without the TIFF
library: tifffile reads the raw strip or tile bytes and the tags.

rawpages.py SOURCE OUT0 OUT1 ...
    OUTi must hold exactly one page whose strips or tiles are byte for byte
    those of page i of SOURCE, in the same byte order, with the same tags
    (data offsets and byte counts aside, which differ by position). Prints
    one line per difference and "ok N" when there is none.
"""
import sys

import tifffile

# Tags whose values are positions in the file, or that pixburst leaves out
# by design (it does not copy sub-directories).
POSITIONAL = {273, 279, 324, 325, 330}


def raw(t, page):
    out = []
    for off, n in zip(page.dataoffsets, page.databytecounts):
        t.filehandle.seek(off)
        out.append(t.filehandle.read(n))
    return out


def tags(page):
    return {tag.code: repr(tag.value) for tag in page.tags.values() if tag.code not in POSITIONAL}


def main(src, outs):
    bad = 0
    with tifffile.TiffFile(src) as s:
        if len(s.pages) != len(outs):
            print("source has %d pages, %d outputs" % (len(s.pages), len(outs)))
            return 1
        for i, (page, name) in enumerate(zip(s.pages, outs)):
            with tifffile.TiffFile(name) as o:
                if len(o.pages) != 1:
                    print("%s: %d pages" % (name, len(o.pages)))
                    bad += 1
                    continue
                op = o.pages[0]
                if o.byteorder != s.byteorder:
                    print("%s: byte order %s, source %s" % (name, o.byteorder, s.byteorder))
                    bad += 1
                if op.is_tiled != page.is_tiled:
                    print("%s: tiled %s, source %s" % (name, op.is_tiled, page.is_tiled))
                    bad += 1
                a, b = raw(s, page), raw(o, op)
                if a != b:
                    diff = [k for k in range(max(len(a), len(b))) if k >= len(a) or k >= len(b) or a[k] != b[k]]
                    print("%s: %d of %d raw blocks differ (first %d)" % (name, len(diff), len(a), diff[0]))
                    bad += 1
                ta, tb = tags(page), tags(op)
                # The library writes PlanarConfig even where the source
                # leaves it to its default (contiguous): the same meaning.
                if 284 not in ta and tb.get(284) == repr(tifffile.PLANARCONFIG.CONTIG):
                    del tb[284]
                for code in sorted(set(ta) | set(tb)):
                    if ta.get(code) != tb.get(code):
                        print("%s: tag %d: source %s, output %s" % (name, code, ta.get(code), tb.get(code)))
                        bad += 1
    if not bad:
        print("ok %d" % len(outs))
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1], sys.argv[2:]))
