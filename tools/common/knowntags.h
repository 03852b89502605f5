// Tags that other software writes into TIFF files and that the library does
// not know by itself: the GeoTIFF tags and GDAL's own.
//
// Declares: registerKnownTags.
//
// Linked into every program as an object of its own, whose static
// initialiser calls registerKnownTags before main: every handle any
// program opens then reads these tags without "Unknown field" warnings,
// gives them their names, and writes them back when a program copies them.
#pragma once

namespace pix {

// Installs the tag extender (once; later calls do nothing). The extender
// chains to whatever extender was installed before it.
void registerKnownTags();

}  // namespace pix
