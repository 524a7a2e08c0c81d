# SPDX-License-Identifier: MIT
# The Debian packages: `cpack -G DEB` in a build directory makes one package of each component
# (CPACK_DEB_COMPONENT_INSTALL), as Debian splits a library:
#
#   component    package      section  contents
#   programs     kipp         utils    usr/bin/kipp, usr/bin/unkipp, their manual pages (gzip -n
#                                      -9), README.md and FORMAT.md in usr/share/doc/kipp/
#   runtime      libkipp1     libs     usr/lib/<triplet>/libkipp.so.1 and its version
#   development  libkipp-dev  libdevel usr/include/kipp.h, libkipp.a, the link libkipp.so,
#                                      kipp.pc and the CMake package in usr/lib/<triplet>/
#   python       python3-kipp python   the module kipp in usr/lib/python3/dist-packages/kipp/
#                                      (built only where Python's development files are found)
#
# kipp, libkipp-dev and python3-kipp depend on libkipp1 of the same version. Every package gets
# usr/share/doc/<package>/copyright (machine-readable, made from LICENSE) and
# usr/share/doc/<package>/changelog.gz (packaging/changelog, gzip -n -9) from kipp_package()
# below. Files installed without a component are in no package.
#
# Details lintian asks for: the libraries in the directory of the architecture (CMakeLists.txt
# sets CMAKE_INSTALL_LIBDIR so), a shlibs file and a symbols file for libkipp1 (the symbols
# file lists every exported symbol; a test compares it with the library), ldconfig through its
# trigger alone (packaging/libkipp1/triggers: no maintainer scripts, so that dpkg -r leaves
# nothing behind), descriptions of a few lines, and the .comment and .note sections stripped
# (kipp_strip_notes). The packaged programs have no run path (cmake/PackageRunPath.cmake takes
# out the one that every install gives them): the system's library path finds libkipp1's
# library. A package is built from any build directory; the package preset keeps its own.
#
# The package versions are PROJECT_VERSION; packaging/changelog must begin with an entry of
# that version (scripts/check-package.sh checks it), which every package carries. The packages
# are native (no Debian revision): the project makes them itself.

# The project has no mail address: it is reached through its issue tracker.
set(KIPP_MAINTAINER "the kipp project")

set(CPACK_PACKAGE_NAME kipp)
set(CPACK_PACKAGE_VENDOR "the kipp project")
set(CPACK_PACKAGE_CONTACT "${KIPP_MAINTAINER}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
# Each package's summary is the first line of its own description (kipp_package); left empty
# here, CPack puts no project-wide summary in front of them.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KIPP_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# <package>_<version>_<architecture>.deb
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

# The library versions each package's programs and libraries need, as dpkg-shlibdeps finds them;
# without it (it comes with dpkg-dev), those of the programs without versions.
find_program(KIPP_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KIPP_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PROGRAMS_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
endif()

# The files of every package's usr/share/doc/<package>/: the copyright file in Debian's
# machine-readable format, with the licence text of LICENSE, and the changelog, compressed.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
# The text after the title and the copyright line, one space in, "." for an empty line.
string(REGEX REPLACE "^MIT License\n\nCopyright[^\n]*\n\n" "" licence "${licence}")
string(STRIP "${licence}" licence)
string(REGEX REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REPLACE "\n" "\n " KIPP_LICENSE_TEXT " ${licence}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in
  ${PROJECT_BINARY_DIR}/packaging/copyright @ONLY)

set(KIPP_CHANGELOG_GZ ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
find_program(KIPP_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${KIPP_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/changelog ${PROJECT_BINARY_DIR}/packaging/changelog
  COMMAND ${KIPP_GZIP} -n -9 -f ${PROJECT_BINARY_DIR}/packaging/changelog
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
  COMMENT "Compressing the Debian changelog")
add_custom_target(package_changelog ALL DEPENDS ${KIPP_CHANGELOG_GZ})

# kipp_strip_notes(COMPONENT FILE...): a stripped install (cmake --install --strip, and cpack)
# also takes the compilers' .comment and .note sections out of these installed programs and
# libraries (shared or static), as Debian's own strip step does; FILE is relative to the
# install prefix.
function(kipp_strip_notes component)
  if(NOT CMAKE_OBJCOPY)
    return()
  endif()
  foreach(file IN LISTS ARGN)
    install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${file}\" COMMAND_ERROR_IS_FATAL ANY)
endif()" COMPONENT ${component})
  endforeach()
endfunction()

set(KIPP_PACKAGES)
# kipp_package(COMPONENT PACKAGE SECTION SUMMARY DESCRIPTION): the component COMPONENT becomes
# the Debian package PACKAGE in SECTION, with SUMMARY as the description's first line (at most
# 80 characters, no full stop) and DESCRIPTION, lines of at most 80 characters, below it.
function(kipp_package component package section summary description)
  string(TOUPPER "${component}" name)
  set(CPACK_DEBIAN_${name}_PACKAGE_NAME "${package}" PARENT_SCOPE)
  set(CPACK_DEBIAN_${name}_PACKAGE_SECTION "${section}" PARENT_SCOPE)
  set(CPACK_DEBIAN_${name}_DESCRIPTION "${summary}\n${description}" PARENT_SCOPE)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/copyright ${KIPP_CHANGELOG_GZ}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  # The maintainer, here and in the changelog, is the project without a mail address, which it
  # does not have; lintian's overrides say so, in the packages alone.
  set(override ${PROJECT_BINARY_DIR}/packaging/lintian/${package})
  file(WRITE ${override}
    "# The kipp project has no mail address: it is reached through its issue tracker.\n"
    "${package}: malformed-contact Maintainer *\n"
    "${package}: bogus-mail-host-in-debian-changelog the kipp project <> *\n")
  install(FILES ${override} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
    COMPONENT ${component} EXCLUDE_FROM_ALL)
  set(KIPP_PACKAGES ${KIPP_PACKAGES} ${component} PARENT_SCOPE)
endfunction()

kipp_package(programs kipp utils
  "compress one file with a static Huffman code, and restore it"
  "kipp compresses one file into an archive with a static Huffman code: it
counts the byte values of the file, gives each value that occurs a prefix
code of 1 to 16 bits, and writes the code table and the coded bytes.
unkipp restores the file from the archive. Both are plain console
commands with two file names, and use every processor on large files.")
kipp_strip_notes(programs ${CMAKE_INSTALL_BINDIR}/kipp ${CMAKE_INSTALL_BINDIR}/unkipp)

kipp_package(runtime libkipp1 libs
  "static Huffman coding of one file's bytes: shared library"
  "libkipp compresses bytes into an archive with a static Huffman code of 1
to 16 bits a byte value, and restores them: one-shot calls on buffers, and
streaming coders that read and write in pieces with bounded memory, on as
many threads as they are given. The archives are those of kipp.
.
This package holds the shared library.")
kipp_strip_notes(runtime ${CMAKE_INSTALL_LIBDIR}/libkipp.so.${PROJECT_VERSION})

kipp_package(development libkipp-dev libdevel
  "static Huffman coding of one file's bytes: development files"
  "libkipp compresses bytes into an archive with a static Huffman code of 1
to 16 bits a byte value, and restores them: one-shot calls on buffers, and
streaming coders that read and write in pieces with bounded memory, on as
many threads as they are given. The archives are those of kipp.
.
This package holds the C header kipp.h, the static library, the pkg-config
file kipp.pc and the CMake package of find_package(kipp).")
kipp_strip_notes(development ${CMAKE_INSTALL_LIBDIR}/libkipp.a)

# The Python module, for the Python it was built for: in Debian's directory of the system's
# Python packages (a build for the package sets KIPP_PYTHON_INSTALL_DIR so; see
# scripts/check-package.sh), depending on that Python's version as Debian's own modules do.
if(TARGET kipp_python)
  kipp_package(python python3-kipp python
    "static Huffman coding of one file's bytes: Python 3 module"
    "libkipp compresses bytes into an archive with a static Huffman code of 1
to 16 bits a byte value, and restores them. The archives are those of kipp.
.
This package holds the Python 3 module kipp: compress() and decompress(),
incremental compressor and decompressor objects, and open() and KippFile
for file objects, in the manner of the standard library's bz2 module.")
  kipp_strip_notes(python ${KIPP_PYTHON_INSTALL_DIR}/kipp/$<TARGET_FILE_NAME:kipp_python>)
  math(EXPR next_minor "${Python3_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}~), python3 (<< ${Python3_VERSION_MAJOR}.${next_minor})")
  set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)
  # Byte-compiled on installation and cleaned before removal, as dh_python3 arranges it.
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/python3-kipp/postinst
    ${PROJECT_SOURCE_DIR}/packaging/python3-kipp/prerm)
endif()

# The programs and the development files need the shared library of the same build.
set(CPACK_COMPONENT_PROGRAMS_DEPENDS runtime)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
# dpkg-shlibdeps finds the programs' libkipp.so.1 in the build, and the runtime package gets a
# shlibs file; ldconfig runs through a trigger rather than from its maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/libkipp1/symbols
  ${PROJECT_SOURCE_DIR}/packaging/libkipp1/triggers)
# The packages name libkipp1 of their own version themselves (the component dependencies
# above): dpkg-shlibdeps leaves it out of what it finds, which it would otherwise add a second
# time from the symbols file of a libkipp1 already installed on the building machine
# (cmake/CPackProject.cmake hands cpack this wrapper).
if(KIPP_DPKG_SHLIBDEPS)
  set(CPACK_KIPP_SHLIBDEPS ${PROJECT_BINARY_DIR}/packaging/dpkg-shlibdeps)
  file(CONFIGURE OUTPUT ${CPACK_KIPP_SHLIBDEPS} CONTENT [[#!/bin/sh
# dpkg-shlibdeps for cpack, without libkipp1 in what it finds (cmake/Packaging.cmake).
exec "@KIPP_DPKG_SHLIBDEPS@" -xlibkipp1 "$@"
]] @ONLY)
  file(CHMOD ${CPACK_KIPP_SHLIBDEPS} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/CPackProject.cmake)
# The installed programs' run path, relative to them, is for installs under a prefix of the
# user's choice; in the packages the system's library path finds libkipp1's library.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PackageRunPath.cmake)
# libkipp1 without maintainer scripts: its ldconfig trigger does their work.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PackageNoScripts.cmake)
set(CPACK_KIPP_PROGRAMS programs/${CMAKE_INSTALL_BINDIR}/kipp programs/${CMAKE_INSTALL_BINDIR}/unkipp)

set(CPACK_COMPONENTS_ALL ${KIPP_PACKAGES})
include(CPack)
