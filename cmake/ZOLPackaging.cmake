# SPDX-License-Identifier: Apache-2.0
# ZOLPackaging.cmake
#
# CPack packages of the project's own build (`cpack --preset package`, or
# `cpack` in a build folder):
#   Linux    .deb packages in Debian's split, libzolobjectmodel2 (the shared
#            objects) and libzolobjectmodel-dev (headers, link-time names,
#            CMake package, pkg-config file), and one .tar.gz of it all with
#            LICENSE;
#   Windows  (the mingw32 cross build) one .zip: the DLLs, their import
#            libraries, the mingw runtime DLLs, the headers, the CMake package
#            and LICENSE;
#   sources  (`cpack --preset source`) the source archive of the release.
# Debian's places need a tree configured with CMAKE_INSTALL_PREFIX=/usr on a
# Debian system (preset package): GNUInstallDirs then picks lib/<multiarch>.

set(ZOL_PACKAGE_CONTACT "ZOLObjectModel maintainers <maintainers@users.noreply.c-seed-18584f4d.example>"
  CACHE STRING "Maintainer named in the packages")

set(CPACK_PACKAGE_NAME ZOLObjectModel)
set(CPACK_PACKAGE_VENDOR "ZOLObjectModel maintainers")
set(CPACK_PACKAGE_CONTACT "${ZOL_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/ZOLPackagingPerGenerator.cmake)
set(CPACK_ZOL_DEB_POST_BUILD ${PROJECT_SOURCE_DIR}/cmake/debian/drop-ldconfig-scripts.cmake)

# The source archive of the release (`cmake --workflow --preset source`):
# ZOLObjectModel-<version>.tar.gz with its .sha256, everything of the source
# tree but version control and build folders; FetchContent takes it by URL.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION})
string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" zol_source_root "${PROJECT_SOURCE_DIR}")
set(CPACK_SOURCE_IGNORE_FILES "^${zol_source_root}/(\\.git|build|out|\\.cache)(/|$)"
  "/__pycache__/" "\\.swp$" "/compile_commands\\.json$")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
else()
  set(CPACK_GENERATOR DEB TGZ)
endif()
# The archives hold everything; the .deb packages one component each.
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_DEB_COMPONENT_INSTALL ON)

set(ZOL_DEB_SOURCE libzolobjectmodel)
set(ZOL_DEB_RUNTIME libzolobjectmodel${PROJECT_VERSION_MAJOR})
set(ZOL_DEB_DEV libzolobjectmodel-dev)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE ${ZOL_DEB_SOURCE})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies from dpkg-shlibdeps; a shlibs file for the packages built on these.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# libZOLObjectModel needs libZOLSystem, which lies in the same package: its
# folder in the staging tree (under /usr, CPack's prefix for a .deb),
# relative to where CPack runs dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS usr/${CMAKE_INSTALL_LIBDIR})

set(CPACK_DEBIAN_ZOL_RUNTIME_PACKAGE_NAME ${ZOL_DEB_RUNTIME})
set(CPACK_DEBIAN_ZOL_RUNTIME_PACKAGE_SECTION libs)
# The synopsis is the project's description; these are the long descriptions.
set(ZOL_DEB_DESCRIPTION "ZOLObjectModel gives applications an object model: reference-counted shared
objects that lock through a reentrant mutex shared by a group of objects,
notification agents that deliver events when a write transaction ends, and
extendible objects that carry extension objects. ZOLSystem is its base
runtime.
.
")
set(CPACK_DEBIAN_ZOL_RUNTIME_DESCRIPTION "${ZOL_DEB_DESCRIPTION}This package contains the shared libraries.")
set(CPACK_DEBIAN_ZOL_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_DEBIAN_ZOL_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_ZOL_DEVELOPMENT_PACKAGE_NAME ${ZOL_DEB_DEV})
set(CPACK_DEBIAN_ZOL_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_ZOL_DEVELOPMENT_PACKAGE_DEPENDS "${ZOL_DEB_RUNTIME} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_ZOL_DEVELOPMENT_DESCRIPTION "${ZOL_DEB_DESCRIPTION}This package contains the headers, the CMake package (find_package
ZOLObjectModel) and the pkg-config file.")

# Every Debian package carries its copyright file and changelog. Only a
# Debian layout gets them, the one GNUInstallDirs chose lib/<multiarch> for.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" AND EXISTS /etc/debian_version)
  find_program(ZOL_GZIP gzip REQUIRED)
  string(TIMESTAMP ZOL_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in
    ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
  execute_process(COMMAND ${ZOL_GZIP} -9nkf ${PROJECT_BINARY_DIR}/debian/changelog
    COMMAND_ERROR_IS_FATAL ANY)
  foreach(component ZOL_Runtime ZOL_Development)
    string(TOUPPER ${component} upper)
    set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  endforeach()
endif()

include(CPack)
cpack_add_component(ZOL_Runtime DISPLAY_NAME "Shared libraries"
  DESCRIPTION "The ZOLSystem and ZOLObjectModel shared libraries")
cpack_add_component(ZOL_Development DISPLAY_NAME "Development files" DEPENDS ZOL_Runtime
  DESCRIPTION "Headers, import libraries, CMake package and pkg-config file")
