# SPDX-License-Identifier: MIT
# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) once the components are installed in its staging
# directory, before it makes the packages: takes the run path out of the packaged programs
# (CPACK_KIPP_PROGRAMS, relative to the staging directory under the packaging prefix), which
# find libkipp1's library on the system's library path.
foreach(program IN LISTS CPACK_KIPP_PROGRAMS)
  string(REGEX MATCH "^([^/]+)/(.*)$" program "${program}")
  set(path "${CPACK_TEMPORARY_DIRECTORY}/${CMAKE_MATCH_1}${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_MATCH_2}")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "PackageRunPath: ${path} is not in the staging directory")
  endif()
  file(RPATH_REMOVE FILE "${path}")
endforeach()
