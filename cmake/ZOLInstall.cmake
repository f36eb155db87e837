# SPDX-License-Identifier: Apache-2.0
# ZOLInstall.cmake
#
# Install rules (ZOL_INSTALL): the two libraries, the headers with
# ZOLVersion.h, the CMake package, the pkg-config file, the GDB
# pretty-printers and the licence. Components as Debian splits a library:
# ZOL_Runtime (the shared objects or DLLs) and ZOL_Development (the link-time
# names, import libraries, headers, CMake package, pkg-config file and GDB
# pretty-printers); and ZOL_Licence (LICENSE), for the archives only.
#
#   find_package(ZOLObjectModel 2 CONFIG REQUIRED)   # ZOL::System, ZOL::ObjectModel

include(CMakePackageConfigHelpers)

set(ZOL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZOLObjectModel)
set(ZOL_INSTALL_HEADERDIR ${CMAKE_INSTALL_INCLUDEDIR}/ZOLObjectModel)

install(TARGETS ZOLSystem ZOLObjectModel EXPORT ZOLObjectModelTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ZOL_Runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ZOL_Runtime
    NAMELINK_COMPONENT ZOL_Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ZOL_Development
  INCLUDES DESTINATION ${ZOL_INSTALL_HEADERDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/ZOLSystem/include/ ${PROJECT_SOURCE_DIR}/ZOLObjectModel/publicinterfaces/
  DESTINATION ${ZOL_INSTALL_HEADERDIR} COMPONENT ZOL_Development FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/generated/ZOLVersion.h
  DESTINATION ${ZOL_INSTALL_HEADERDIR} COMPONENT ZOL_Development)

# A stripped install (`cmake --install --strip`, and every CPack package)
# also drops the compiler's .comment notes from the shared objects.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_OBJCOPY)
  foreach(lib ZOLSystem ZOLObjectModel)
    install(CODE "if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:${lib}>\"
          COMMAND_ERROR_IS_FATAL ANY)
      endif()" COMPONENT ZOL_Runtime)
  endforeach()
endif()

# The GDB pretty-printers: under GDB's auto-load folder, named after the
# shared object, so that GDB loads them with the library; and as a module to
# `source` from any installed tree.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  install(FILES ${PROJECT_SOURCE_DIR}/gdb/zolobjectmodel.py
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/gdb/python COMPONENT ZOL_Development)
  install(FILES ${PROJECT_SOURCE_DIR}/gdb/zolobjectmodel.py
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/gdb/auto-load${CMAKE_INSTALL_FULL_LIBDIR}
    RENAME $<TARGET_FILE_NAME:ZOLObjectModel>-gdb.py COMPONENT ZOL_Development)
endif()

# The licence: in the documentation folder of a Unix tree, at the top of a
# Windows one. Debian's packages carry their copyright file instead (see
# ZOLPackaging.cmake), so the component is not one of theirs.
if(WIN32)
  set(ZOL_INSTALL_LICENCEDIR .)
else()
  set(ZOL_INSTALL_LICENCEDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/ZOLObjectModel)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${ZOL_INSTALL_LICENCEDIR} COMPONENT ZOL_Licence)

install(EXPORT ZOLObjectModelTargets NAMESPACE ZOL:: DESTINATION ${ZOL_INSTALL_CMAKEDIR}
  COMPONENT ZOL_Development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ZOLObjectModelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ZOLObjectModelConfig.cmake
  INSTALL_DESTINATION ${ZOL_INSTALL_CMAKEDIR})
# Any 2.y satisfies find_package(ZOLObjectModel 2.x) for x <= y; 3.0 does not.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ZOLObjectModelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ZOLObjectModelConfig.cmake
  ${PROJECT_BINARY_DIR}/ZOLObjectModelConfigVersion.cmake
  DESTINATION ${ZOL_INSTALL_CMAKEDIR} COMPONENT ZOL_Development)

# The .pc file finds its prefix from its own place, so that an installed tree
# (or an unpacked package) works wherever it lies.
file(RELATIVE_PATH ZOL_PC_UP "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
set(ZOL_PC_PREFIX "\${pcfiledir}/${ZOL_PC_UP}")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(ZOL_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(ZOL_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/ZOLObjectModel.pc.in ${PROJECT_BINARY_DIR}/ZOLObjectModel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ZOLObjectModel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT ZOL_Development)

# A cross build for Windows ships the mingw C++ runtime its DLLs import: the
# target machine has no copy of it.
if(MINGW AND CMAKE_CROSSCOMPILING)
  foreach(dll libstdc++-6.dll libgcc_s_dw2-1.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
      OUTPUT_VARIABLE dll_path OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(IS_ABSOLUTE "${dll_path}" AND EXISTS "${dll_path}")
      install(FILES ${dll_path} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ZOL_Runtime)
      # Stripped like the libraries when the install strips (cpack does).
      install(CODE "if(CMAKE_INSTALL_DO_STRIP AND NOT \"${CMAKE_STRIP}\" STREQUAL \"\")
          execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${dll}\"
            COMMAND_ERROR_IS_FATAL ANY)
        endif()" COMPONENT ZOL_Runtime)
    endif()
  endforeach()
endif()
