// SPDX-License-Identifier: Apache-2.0
// ZOLSysThreadId.h
//
// Thread identities. Each thread gets a number unique for the life of the
// process on its first call to ZOLSysGetThreadId; a cleared identity (0)
// equals no thread's. ZOLSysCurrentThreadKey is the cheaper, inline test
// of "which live thread is this".

#pragma once

#include <cstdint>

#include "ZOLSysExport.h"

class ZOL_SYSTEM_API ZOLSysThreadId {
  public:
    ZOLSysThreadId() noexcept = default;
    explicit ZOLSysThreadId(std::uint64_t value_) noexcept : value(value_) {}
    ZOLSysThreadId(const ZOLSysThreadId&) noexcept = default;
    ZOLSysThreadId& operator=(const ZOLSysThreadId&) noexcept = default;
    ~ZOLSysThreadId() = default;

    bool operator==(const ZOLSysThreadId& other) const noexcept { return value == other.value; }
    bool operator!=(const ZOLSysThreadId& other) const noexcept { return value != other.value; }

    /// Afterwards equal to no thread's identity.
    void clear() noexcept { value = 0; }
    bool isCleared() const noexcept { return value == 0; }
    std::uint64_t getValue() const noexcept { return value; }

  private:
    std::uint64_t value = 0;
};

/// The calling thread's identity.
ZOL_SYSTEM_API ZOLSysThreadId ZOLSysGetThreadId() noexcept;

/// A non-zero number that tells the calling thread from every other thread
/// alive at the same time: the thread pointer where the platform has one
/// (read inline, one instruction), else ZOLSysGetThreadId's value. Unlike the
/// identity it may be reused by a thread started after this one has ended, so
/// it serves for "does the caller hold this?" tests on state the holder
/// clears before it ends.
inline std::uintptr_t ZOLSysCurrentThreadKey() noexcept {
    std::uintptr_t key;
#if defined(__x86_64__) && defined(_WIN32)
    __asm__("movq %%gs:0x30, %0" : "=r"(key));
#elif defined(__i386__) && defined(_WIN32)
    __asm__("movl %%fs:0x18, %0" : "=r"(key));
#elif defined(__x86_64__) && defined(__ELF__)
    __asm__("movq %%fs:0, %0" : "=r"(key));
#elif defined(__i386__) && defined(__ELF__)
    __asm__("movl %%gs:0, %0" : "=r"(key));
#elif defined(__aarch64__) && defined(__ELF__)
    key = reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer());
#else
    key = static_cast<std::uintptr_t>(ZOLSysGetThreadId().getValue());
#endif
    return key;
}
