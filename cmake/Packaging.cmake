# SPDX-License-Identifier: MIT
# The Debian package of the two programs: `cpack -G DEB` in a build directory.
#
# The package installs under /usr: kipp and unkipp in bin/, their manual pages in
# share/man/man1/, README.md and FORMAT.md in share/doc/kipp/.

set(CPACK_PACKAGE_NAME kipp)
set(CPACK_PACKAGE_VENDOR "the kipp developers")
set(CPACK_PACKAGE_CONTACT "kipp developers <kipp@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The long description; the summary line in front of it is CPACK_PACKAGE_DESCRIPTION_SUMMARY.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "kipp compresses one file into an archive with a static Huffman code: it
counts the byte values of the file, gives each value that occurs a prefix
code of 1 to 16 bits, and writes the code table and the coded bytes.
unkipp restores the file from the archive. Both are plain console
commands with two file names and no options.")

# The library versions the programs need, as dpkg-shlibdeps finds them; without it (it comes
# with dpkg-dev), the same libraries without versions.
find_program(KIPP_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KIPP_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
endif()

include(CPack)
