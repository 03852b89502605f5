# The Debian package: `cpack -G DEB` in a build tree gives
# pixtools_<version>_<arch>.deb with the programs in /usr/bin and the
# compressed manual pages in /usr/share/man/man1. Dependencies come from the
# binaries themselves (dpkg-shlibdeps), so they follow whatever the programs
# link.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/pixtools)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pixtools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "pixtools developers <pixtools@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line programs for TIFF images")
set(CPACK_PACKAGE_DESCRIPTION
"Copy and re-encode TIFF files, crop and rotate them, turn them into PDF and \
PostScript, import GIF, BMP, PNM, Sun raster, raw samples and raw fax \
streams, quantise, dither and convert colour, split pages, build thumbnails, \
and inspect, compare and edit tags.")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
