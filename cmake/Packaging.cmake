# SPDX-License-Identifier: MIT
# The Debian packages: `cpack -G DEB` in a build directory makes one package of each component
# listed in KIPP_PACKAGES below (CPACK_DEB_COMPONENT_INSTALL). Today there is one:
#
#   component  package  section  contents
#   programs   kipp     utils    usr/bin/kipp, usr/bin/unkipp, their manual pages (gzip -n -9),
#                                README.md and FORMAT.md in usr/share/doc/kipp/
#
# Every package gets usr/share/doc/<package>/copyright (machine-readable, made from LICENSE)
# and usr/share/doc/<package>/changelog.gz (packaging/changelog, gzip -n -9) from
# kipp_package() below. Files installed without a component are in no package.
#
# Adding a package, for example the library's libkipp1 (component "runtime") and libkipp-dev
# (component "development"), takes the steps below; they were tried on a stand-in library,
# which gave three packages without an error or a warning of lintian.
#
#  1. install() lines that name the component, e.g.
#       install(TARGETS libkipp libkipp_static EXPORT kipp-targets
#         LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
#                 NAMELINK_COMPONENT development
#         ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
#     and COMPONENT development on kipp.h, kipp.pc and install(EXPORT ...) with the CMake
#     package files. The shared library needs SOVERSION 1: the package's name libkipp1 must
#     match the soname libkipp.so.1.
#  2. The library directory of Debian: lintian warns on kipp.pc in /usr/lib/pkgconfig
#     (pkg-config-unavailable-for-cross-compilation), so the libraries, kipp.pc and the CMake
#     files go to usr/lib/<multiarch triplet>/. GNUInstallDirs picks that only for a prefix
#     /usr at configure time, which a build for cpack does not have; before
#     include(GNUInstallDirs) in CMakeLists.txt:
#       if(CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version
#          AND NOT DEFINED CMAKE_INSTALL_LIBDIR)
#         set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE}
#           CACHE PATH "Object code libraries")
#       endif()
#  3. One kipp_package() call below each, before set(CPACK_COMPONENTS_ALL): component, package
#     name, Debian section, the summary line and a long description of a few lines (lintian
#     notes one that is too short):
#       kipp_package(runtime libkipp1 libs "..." "...")
#       kipp_package(development libkipp-dev libdevel "..." "...")
#     It names the package, adds copyright and changelog.gz to it, and packages the component.
#     And kipp_strip_notes() on the installed libraries (lintian notes the .comment sections
#     otherwise), with the paths as installed:
#       kipp_strip_notes(runtime ${CMAKE_INSTALL_LIBDIR}/libkipp.so.${PROJECT_VERSION})
#       kipp_strip_notes(development ${CMAKE_INSTALL_LIBDIR}/libkipp.a)
#  4. The relations:
#     - a package that needs another of the same build:
#         set(CPACK_COMPONENT_PROGRAMS_DEPENDS runtime)      # kipp: Depends libkipp1 (= 1.1.0)
#         set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)   # libkipp-dev: the same
#       (CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS, set below, turns them into Depends fields);
#     - the programs linked to the shared library: dpkg-shlibdeps must find libkipp.so.1, which
#       is in another package of the same build:
#         set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS <the build directory of libkipp.so.1>)
#       (set the library's LIBRARY_OUTPUT_DIRECTORY to know it);
#     - a shlibs file for the shared library's package (lintian: no-shlibs is an error). CPack
#       has no per-component switch for it; the global one touches only packages that hold a
#       shared library:
#         set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
#         set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
#     - an ldconfig trigger in place of the ldconfig calls that CPack writes into postinst and
#       postrm of a package with a shared library (lintian warns: maintscript-calls-ldconfig):
#         set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
#           ${PROJECT_SOURCE_DIR}/packaging/libkipp1/triggers
#           ${PROJECT_SOURCE_DIR}/packaging/libkipp1/postinst
#           ${PROJECT_SOURCE_DIR}/packaging/libkipp1/postrm)
#       where triggers is the line "activate-noawait ldconfig". CPack writes its own scripts
#       unless the package brings scripts of these names, and lintian warns on an empty one
#       (maintainer-script-empty), so each is "#!/bin/sh", a comment that the trigger does the
#       work, "set -e" and "true". CONTROL_EXTRA files keep their permissions: the two
#       scripts are executable in the repository (git add --chmod=+x);
#     - other fields where wanted: CPACK_DEBIAN_<COMPONENT>_PACKAGE_* (component in capitals).
#  5. scripts/check-package.sh checks every .deb that cpack makes (lintian, control fields,
#     copyright and changelog, install, remove, and the version of each installed .pc file);
#     it knows the programs' package by name, so a new package needs nothing there but the
#     checks of its own files, if any.
#
# The package versions are PROJECT_VERSION; packaging/changelog must begin with an entry of
# that version (scripts/check-package.sh checks it), which every package carries. The packages
# are native (no Debian revision): the project makes them itself.

set(KIPP_MAINTAINER "kipp developers <kipp-devel@lists.kipp-project.org>")

set(CPACK_PACKAGE_NAME kipp)
set(CPACK_PACKAGE_VENDOR "the kipp developers")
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

set(CPACK_COMPONENTS_ALL ${KIPP_PACKAGES})
include(CPack)
