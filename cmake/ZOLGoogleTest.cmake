# SPDX-License-Identifier: Apache-2.0
# ZOLGoogleTest.cmake
#
# GoogleTest for the unit tests. A native build uses the host's package; a
# cross build for Windows compiles GoogleTest from source for the target
# (ZOL_GOOGLETEST_SOURCE_DIR, Debian's googletest package by default) and
# lists the tests when ctest starts, through the cross-compiling emulator.
# Either way the targets are GTest::gtest, GTest::gtest_main and GTest::gmock.

include(GoogleTest)

if(CMAKE_CROSSCOMPILING AND WIN32)
  set(ZOL_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH
    "GoogleTest sources built for the target when cross-compiling")
  if(NOT TARGET GTest::gtest_main)
    if(NOT EXISTS ${ZOL_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
      message(FATAL_ERROR "No GoogleTest sources in ZOL_GOOGLETEST_SOURCE_DIR "
        "(${ZOL_GOOGLETEST_SOURCE_DIR}); install the googletest package or set it.")
    endif()
    # Let the normal variables below decide GoogleTest's options.
    set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)
    set(BUILD_GMOCK ON)
    set(INSTALL_GTEST OFF)
    # Static libraries with Windows threads, as on any Windows toolchain.
    set(BUILD_SHARED_LIBS OFF)
    set(gtest_disable_pthreads ON)
    add_subdirectory(${ZOL_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/_deps/googletest
      EXCLUDE_FROM_ALL SYSTEM)
  endif()
  # The test executable can only run under the emulator: list its tests at
  # test time rather than as a build step.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
elseif(NOT TARGET GTest::gtest_main)
  find_package(GTest REQUIRED)
endif()
