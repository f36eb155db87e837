// SPDX-License-Identifier: Apache-2.0
// ZOLSysThreadId.cpp

#include "ZOLSysThreadId.h"

#include <atomic>

namespace {

// Numbers threads on demand: a thread's first call draws from a shared counter, and later calls
// read its thread-local copy.
std::atomic<std::uint64_t> lastThreadNumber{0};

#if defined(__ELF__)
#define ZOL_TLS_MODEL __attribute__((tls_model("initial-exec")))
#else
#define ZOL_TLS_MODEL
#endif

thread_local std::uint64_t currentThreadNumber ZOL_TLS_MODEL = 0;

}  // namespace

ZOLSysThreadId ZOLSysGetThreadId() noexcept {
    std::uint64_t number = currentThreadNumber;
    // 0 means not numbered yet; the +1 makes the first number 1.
    if (number == 0) {
        number = lastThreadNumber.fetch_add(1, std::memory_order_relaxed) + 1;
        currentThreadNumber = number;
    }
    return ZOLSysThreadId(number);
}
