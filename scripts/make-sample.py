#!/usr/bin/python3
"""Writes a small three-page scan: a bilevel memo, a grey photo, a colour page."""
import sys

import numpy
import tifffile

h, w = 330, 255
y, x = numpy.mgrid[0:h, 0:w]
memo = ((x // 8 + y // 12) % 7 == 0) | ((y % 40) < 2)
grey = ((x * 255 // w + y) % 256).astype(numpy.uint8)
colour = numpy.stack([(x * 255 // w), (y * 255 // h), ((x + y) % 256)], axis=-1).astype(numpy.uint8)

with tifffile.TiffWriter(sys.argv[1]) as t:
    for page in (memo, grey, colour):
        t.write(page, photometric='rgb' if page.ndim == 3 else 'minisblack',
                resolution=(100, 100), resolutionunit='INCH', metadata=None)
