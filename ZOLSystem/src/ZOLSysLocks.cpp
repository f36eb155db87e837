// ZOLSysLocks.cpp

#include "ZOLSysLocks.h"

#include <thread>

#if defined(__x86_64__) || defined(__i386__) || defined(_M_IX86) || defined(_M_X64)
#include <immintrin.h>
#define ZOL_CPU_RELAX() _mm_pause()
#else
#define ZOL_CPU_RELAX() std::this_thread::yield()
#endif

ZOLSysIMutexLock::~ZOLSysIMutexLock() = default;
ZOLSpinLock::~ZOLSpinLock() = default;
ZOLSysFastMutexLock::~ZOLSysFastMutexLock() = default;

void ZOLSysLockWord::lockSlow(int spins) noexcept {
    for (int i = 0; i < spins; ++i) {
        if (state.load(std::memory_order_relaxed) == 0 && tryLock()) return;
        ZOL_CPU_RELAX();
    }
    for (int i = 0; i < 8; ++i) {
        std::this_thread::yield();
        if (state.load(std::memory_order_relaxed) == 0 && tryLock()) return;
    }
    // Park: mark the word as having waiters, then sleep until it changes.
    while (state.exchange(2, std::memory_order_acquire) != 0) {
        state.wait(2, std::memory_order_relaxed);
    }
}

void ZOLSysLockWord::wake() noexcept { state.notify_one(); }
