# SPDX-License-Identifier: MIT
# Run by cpack (CPACK_POST_BUILD_SCRIPTS) once it has made the packages: CPack gives a package
# with a shared library in the system's library directories a postinst and a postrm that run
# ldconfig. libkipp1's trigger (packaging/libkipp1/triggers) does that already, and a postrm
# would keep the package in dpkg's state "config-files" after dpkg -r; so the package is made
# again from its own contents without those two scripts.
find_program(KIPP_DPKG_DEB dpkg-deb REQUIRED)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${deb}" NAME)
  if(NOT name MATCHES "^libkipp1_")
    continue()
  endif()
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/no-scripts")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND "${KIPP_DPKG_DEB}" --raw-extract "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
  execute_process(COMMAND "${KIPP_DPKG_DEB}" --root-owner-group --build "${tree}" "${deb}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
