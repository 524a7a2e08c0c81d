# SPDX-License-Identifier: MIT
# Read by cpack for each generator (CPACK_PROJECT_CONFIG_FILE): the DEB generator runs the
# program of SHLIBDEPS_EXECUTABLE for dpkg-shlibdeps, here the wrapper that
# cmake/Packaging.cmake writes.
if(CPACK_KIPP_SHLIBDEPS)
  set(SHLIBDEPS_EXECUTABLE "${CPACK_KIPP_SHLIBDEPS}")
endif()
