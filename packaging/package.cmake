# The Debian package: packaging/build-deb.sh builds it (a Release build with
# the distribution's hardening flags, then `cpack -G DEB`), giving
# pixtools_<version>-<release>_<arch>.deb with the programs in /usr/bin, the
# compressed manual pages in /usr/share/man/man1 and man7, the bash
# completion and the copyright file and changelog. Dependencies come from
# the binaries themselves (dpkg-shlibdeps), so they follow whatever the
# programs link.

# The one place the maintainer is named: the package's Maintainer field, the
# copyright file's contact and the changelog's trailer all take it from here.
set(PIX_MAINTAINER "pixtools maintainers <maintainers@pixtools.org>")
# The packaging revision of this version; the package version is
# <project version>-<revision>.
set(PIX_DEB_RELEASE 1)
set(PIX_DEB_VERSION ${PROJECT_VERSION}-${PIX_DEB_RELEASE})

set(PIX_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/pixtools)
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in
               ${PROJECT_BINARY_DIR}/packaging/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in
               ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/copyright DESTINATION ${PIX_DOC_DIR})
# The batch script, as an example to copy or run with bash.
install(FILES ${PROJECT_SOURCE_DIR}/scripts/pixbatch DESTINATION ${PIX_DOC_DIR}/examples)

# Compressed as Debian policy asks (-9), -n keeping the bytes the same from
# build to build; the overview page goes with the programs' pages.
function(pix_gzip src dst)
  add_custom_command(OUTPUT ${dst}
    COMMAND sh -c "gzip -9 -n -c \"$1\" > \"$2\"" sh ${src} ${dst}
    DEPENDS ${src} VERBATIM)
endfunction()
pix_gzip(${PROJECT_BINARY_DIR}/packaging/changelog ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man)
pix_gzip(${PROJECT_SOURCE_DIR}/man/pixtools.7 ${PROJECT_BINARY_DIR}/man/pixtools.7.gz)
add_custom_target(pixtools_docs ALL DEPENDS
  ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz ${PROJECT_BINARY_DIR}/man/pixtools.7.gz)
install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz DESTINATION ${PIX_DOC_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME pixtools)
install(FILES ${PROJECT_BINARY_DIR}/man/pixtools.7.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man7)

# bash-completion loads a command's completion from a file named after the
# command; the one file serves every program, so each name is a link to it.
set(PIX_COMPLETION_DIR ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
install(FILES ${PROJECT_SOURCE_DIR}/completion/pixtools DESTINATION ${PIX_COMPLETION_DIR})
foreach(prog IN LISTS PIX_BUILT_PROGRAMS)
  install(CODE "file(CREATE_LINK pixtools
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${PIX_COMPLETION_DIR}/${prog}\" SYMBOLIC)")
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pixtools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${PIX_DEB_RELEASE})
set(CPACK_PACKAGE_CONTACT "${PIX_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PIX_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line programs for TIFF images")
# The long description below the summary, wrapped below 80 columns; a line
# of "." separates paragraphs.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Twenty-three programs built on the TIFF library: they copy and re-encode
TIFF files, crop, mirror and rotate them, turn them into PDF and
PostScript, import GIF, BMP, PBM/PGM/PPM, Sun raster, raw samples and raw
fax streams, quantise, dither and convert colour, split pages, build
thumbnails, and inspect, compare and edit tags.
.
Each program reads its files, writes its result and ends with a status
that scripts can act on; pixtools(7) gives the overview.")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
