# SPDX-License-Identifier: Apache-2.0
# drop-ldconfig-scripts.cmake
#
# Run by CPack after it built the .deb packages (CPACK_POST_BUILD_SCRIPTS):
# CPack gives a package of shared objects a postinst and postrm that only
# call ldconfig, which the package's ldconfig trigger already does. Each
# package is unpacked, loses those two scripts and is built again with
# dpkg-deb; its checksum file is written anew.

find_program(ZOL_DPKG_DEB dpkg-deb REQUIRED)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND ${ZOL_DPKG_DEB} -R "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  foreach(script postinst postrm)
    set(path "${tree}/DEBIAN/${script}")
    if(EXISTS "${path}")
      file(READ "${path}" text)
      # Only a script that does nothing but ldconfig goes.
      string(REGEX REPLACE "#![^\n]*\n|set -e|if \\[ \"\\$1\" = \"[a-z]+\" \\]; then|ldconfig|fi|[ \t\n]" "" rest "${text}")
      if(rest STREQUAL "")
        file(REMOVE "${path}")
      endif()
    endif()
  endforeach()
  execute_process(COMMAND ${ZOL_DPKG_DEB} --root-owner-group -b "${tree}" "${package}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
  if(EXISTS "${package}.sha256")
    file(SHA256 "${package}" sum)
    get_filename_component(name "${package}" NAME)
    file(WRITE "${package}.sha256" "${sum}  ${name}\n")
  endif()
endforeach()
