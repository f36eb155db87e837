// SPDX-License-Identifier: Apache-2.0
// ZOLLibrarySource.h
//
// Library-internal: the source name that the library's exceptions carry, and
// the one refusal that several classes share.

#pragma once

/// Defines `kSource` for one source file: the name of the exported class it
/// belongs to, as its path below the source root without extension.
#define ZOL_LIBRARY_SOURCE(className)                                                  \
    namespace {                                                                        \
    [[maybe_unused]] constexpr char kSource[] = "ZOLSharedObjectMD.m/src/" #className; \
    }

namespace zol_detail {

/// Throws ZOLEInvalidState: the shared object has no lock yet. `source` and
/// `line` name the throw.
[[noreturn]] void refuseObjectWithoutLock(const char* source, int line);

}  // namespace zol_detail
