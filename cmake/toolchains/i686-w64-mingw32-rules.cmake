# SPDX-License-Identifier: Apache-2.0
# Loaded after the platform rules of the mingw-w64 toolchain: DLLs carry no
# "lib" prefix, so their names match those of other Windows toolchains.
set(CMAKE_SHARED_LIBRARY_PREFIX "")
set(CMAKE_SHARED_MODULE_PREFIX "")
