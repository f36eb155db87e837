# SPDX-License-Identifier: Apache-2.0
# Cross toolchain for 32-bit Windows with mingw-w64 (posix thread model).
# Tests and add_test commands run under wine through cmake/wine-run.sh.
#
#   cmake -S . -B build/mingw32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i686-w64-mingw32.cmake
#
# The C++ runtime stays in its DLLs (libstdc++-6, libgcc_s_dw2-1, libwinpthread-1):
# exceptions cross the boundaries between the libraries and the executables,
# which needs one shared copy of the unwinder and of the runtime's type info.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(ZOL_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${ZOL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZOL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZOL_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZOL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Shared runtime, never -static-libgcc / -static-libstdc++.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-shared-libgcc")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-shared-libgcc")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-shared-libgcc")

# Name the DLLs as other Windows toolchains do (ZOLSystem.dll, not libZOLSystem.dll).
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/i686-w64-mingw32-rules.cmake)

# Folders of the runtime DLLs, so that wine finds them without copies.
set(ZOL_MINGW_RUNTIME_DIRS)
foreach(dll libstdc++-6.dll libgcc_s_dw2-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
    OUTPUT_VARIABLE dll_path OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(IS_ABSOLUTE "${dll_path}" AND EXISTS "${dll_path}")
    get_filename_component(dll_dir "${dll_path}" DIRECTORY)
    get_filename_component(dll_dir "${dll_dir}" REALPATH)
    list(APPEND ZOL_MINGW_RUNTIME_DIRS "${dll_dir}")
  endif()
endforeach()
list(REMOVE_DUPLICATES ZOL_MINGW_RUNTIME_DIRS)

# Every test runs under wine, in a prefix of its own inside the build folder.
set(ZOL_WINEPREFIX "${CMAKE_BINARY_DIR}/wine" CACHE PATH "Wine prefix the tests run in")
get_filename_component(ZOL_WINE_RUN "${CMAKE_CURRENT_LIST_DIR}/../wine-run.sh" ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZOL_WINE_RUN} --prefix ${ZOL_WINEPREFIX})
foreach(dir IN LISTS ZOL_MINGW_RUNTIME_DIRS)
  list(APPEND CMAKE_CROSSCOMPILING_EMULATOR --dll-dir ${dir})
endforeach()
list(APPEND CMAKE_CROSSCOMPILING_EMULATOR --)
