// SPDX-License-Identifier: Apache-2.0
// ZOLSysAllocation.h
//
// The runtime's one allocation primitive. It serves the class-level operators
// of dynamic objects and the bodies of functors: it never throws, calls the
// installed new-handler when the heap is exhausted, and yields null when no
// handler can free anything. Tests can make it fail on purpose.

#pragma once

#include <cstddef>

#include "ZOLSysExport.h"

/// Takes `size` bytes from the heap; on failure runs the installed new-handler
/// and retries; yields null when there is no handler or it frees nothing.
ZOL_SYSTEM_API void* ZOLSysAllocate(std::size_t size) noexcept;

/// Gives back a block from ZOLSysAllocate. Null is ignored.
ZOL_SYSTEM_API void ZOLSysFree(void* block, std::size_t size) noexcept;

/// Fault injection for tests: the next `skip` heap requests succeed, the `count`
/// after them fail as an exhausted heap would (null unless a new-handler frees
/// memory, when the retry is the next request). `count` 0 turns injection off.
extern "C" ZOL_SYSTEM_API void ZOLSysFailAllocations(unsigned skip, unsigned count) noexcept;

/// Number of allocations made to fail so far since injection was last armed.
ZOL_SYSTEM_API unsigned ZOLSysFailedAllocations() noexcept;
