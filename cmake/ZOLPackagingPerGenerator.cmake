# SPDX-License-Identifier: Apache-2.0
# ZOLPackagingPerGenerator.cmake
#
# CPack's project config file, read once per generator: the .deb packages
# are the runtime and development components alone (they carry Debian's
# copyright file, not LICENSE); the archives hold every component.

if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL ZOL_Runtime ZOL_Development)
  # The ldconfig trigger of the runtime package does what the maintainer
  # scripts CPack writes for shared objects would do.
  set(CPACK_POST_BUILD_SCRIPTS "${CPACK_ZOL_DEB_POST_BUILD}")
endif()
