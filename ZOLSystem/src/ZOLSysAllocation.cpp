// SPDX-License-Identifier: Apache-2.0
// ZOLSysAllocation.cpp
//
// The allocation primitive and its fault injection. Injection state is a pair
// of atomics so that tests may arm it while other threads allocate.

#include "ZOLSysAllocation.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> injectionArmed{false};
std::atomic<long long> allocationsToSkip{0};
std::atomic<long long> allocationsToFail{0};
std::atomic<unsigned> allocationsFailed{0};

// True when this allocation is one that injection must fail.
bool injectFailure() noexcept {
    if (!injectionArmed.load(std::memory_order_acquire)) return false;
    if (allocationsToSkip.fetch_sub(1, std::memory_order_acq_rel) > 0) return false;
    if (allocationsToFail.fetch_sub(1, std::memory_order_acq_rel) > 0) {
        allocationsFailed.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    injectionArmed.store(false, std::memory_order_release);
    return false;
}

}  // namespace

// An injected failure stands for the heap's answer, so it takes the same
// new-handler path as real exhaustion.
void* ZOLSysAllocate(std::size_t size) noexcept {
    for (;;) {
        if (void* block = injectFailure() ? nullptr : std::malloc(size == 0 ? 1 : size)) {
            return block;
        }
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) return nullptr;
        try {
            handler();
        } catch (...) {
            // A handler reports that it could free nothing by throwing.
            return nullptr;
        }
    }
}

void ZOLSysFree(void* block, std::size_t) noexcept {
    std::free(block);
}

extern "C" void ZOLSysFailAllocations(unsigned skip, unsigned count) noexcept {
    injectionArmed.store(false, std::memory_order_release);
    allocationsToSkip.store(skip, std::memory_order_relaxed);
    allocationsToFail.store(count, std::memory_order_relaxed);
    allocationsFailed.store(0, std::memory_order_relaxed);
    if (count != 0) injectionArmed.store(true, std::memory_order_release);
}

unsigned ZOLSysFailedAllocations() noexcept {
    return allocationsFailed.load(std::memory_order_relaxed);
}
