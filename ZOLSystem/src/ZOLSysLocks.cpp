// ZOLSysLocks.cpp

#include "ZOLSysLocks.h"

#include <chrono>
#include <thread>

// Without a futex, libstdc++ (mingw-w64 among others) builds std::atomic::wait
// on a condition variable that it notifies without holding its mutex, so a
// wake-up can be lost and a parked thread sleep for good. There the lock word
// parks on condition variables of its own, checking the word under the mutex.
#if defined(__GLIBCXX__) && !defined(_GLIBCXX_HAVE_LINUX_FUTEX)
#define ZOL_OWN_PARKING 1
#include <condition_variable>
#include <cstdint>
#include <mutex>
#else
#define ZOL_OWN_PARKING 0
#endif

#if defined(__x86_64__) || defined(__i386__) || defined(_M_IX86) || defined(_M_X64)
#include <immintrin.h>
#define ZOL_CPU_RELAX() _mm_pause()
#else
#define ZOL_CPU_RELAX() std::this_thread::yield()
#endif

#if ZOL_OWN_PARKING
namespace {

// Words hash to a few buckets; a bucket wakes all its sleepers, who re-check.
struct ParkingBucket {
    std::mutex mutex;
    std::condition_variable changed;
};

ParkingBucket& bucketFor(const void* word) noexcept {
    constexpr std::uintptr_t kBuckets = 16;
    // Never destroyed: locks may still be used while statics are torn down.
    static ParkingBucket* const buckets = new ParkingBucket[kBuckets];
    return buckets[(reinterpret_cast<std::uintptr_t>(word) >> 4) % kBuckets];
}

}  // namespace
#endif

ZOLSysIMutexLock::~ZOLSysIMutexLock() = default;
ZOLSpinLock::~ZOLSpinLock() = default;
ZOLSysFastMutexLock::~ZOLSysFastMutexLock() = default;

void ZOLSysLockWord::lockSlow(int spins) noexcept {
    for (int i = 0; i < spins; ++i) {
        if (state.load(std::memory_order_relaxed) == 0 && tryLock()) return;
        ZOL_CPU_RELAX();
    }
    // Yield for a while before parking: once a waiter has parked, the word
    // stays marked and every release pays a system call, which under
    // contention costs more than a few dozen yields (about 64 us in all).
    for (int i = 0; i < 64; ++i) {
        std::this_thread::yield();
        if (state.load(std::memory_order_relaxed) == 0 && tryLock()) return;
    }
    // Park: mark the word as having waiters, then sleep until it changes.
    while (state.exchange(2, std::memory_order_acquire) != 0) {
#if ZOL_OWN_PARKING
        ParkingBucket& bucket = bucketFor(&state);
        std::unique_lock<std::mutex> guard(bucket.mutex);
        bucket.changed.wait(guard, [this] { return state.load(std::memory_order_relaxed) != 2; });
#else
        state.wait(2, std::memory_order_relaxed);
#endif
    }
}

void ZOLSysLockWord::wake() noexcept {
#if ZOL_OWN_PARKING
    // Taking the mutex orders the release before any waiter's check of the word.
    ParkingBucket& bucket = bucketFor(&state);
    { std::lock_guard<std::mutex> guard(bucket.mutex); }
    bucket.changed.notify_all();
#else
    state.notify_one();
#endif
}

void ZOLSysSpinWord::lockSlow() noexcept {
    for (int i = 0; i < 200; ++i) {
        if (state.load(std::memory_order_relaxed) == 0 && tryLock()) return;
        ZOL_CPU_RELAX();
    }
    for (int i = 0; i < 8; ++i) {
        std::this_thread::yield();
        if (state.load(std::memory_order_relaxed) == 0 && tryLock()) return;
    }
    // Held for long: sleep in steps that double up to a millisecond.
    std::chrono::microseconds pause(1);
    for (;;) {
        std::this_thread::sleep_for(pause);
        if (state.load(std::memory_order_relaxed) == 0 && tryLock()) return;
        if (pause < std::chrono::milliseconds(1)) pause *= 2;
    }
}
