// SPDX-License-Identifier: Apache-2.0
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

namespace {

// How long a parked waiter waits before it asks for a hand-off: long enough
// that a short contended section never pays for one, short enough that a
// waiter behind a thread that re-locks at once is served within a few holds.
constexpr std::chrono::microseconds kHandOffAfter(1000);

#if ZOL_OWN_PARKING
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
#endif

// Sleeps while `word` holds `expected`; may return early.
template <class T>
void park(const std::atomic<T>& word, T expected) noexcept {
#if ZOL_OWN_PARKING
    ParkingBucket& bucket = bucketFor(&word);
    std::unique_lock<std::mutex> guard(bucket.mutex);
    bucket.changed.wait(guard, [&] { return word.load(std::memory_order_relaxed) != expected; });
#else
    word.wait(expected, std::memory_order_relaxed);
#endif
}

// Wakes one (or all) of the threads parked on `word`, after it has changed.
template <class T>
void unpark(std::atomic<T>& word, bool all) noexcept {
#if ZOL_OWN_PARKING
    // Taking the mutex orders the change before any sleeper's check of the word.
    (void)all;
    ParkingBucket& bucket = bucketFor(&word);
    { std::lock_guard<std::mutex> guard(bucket.mutex); }
    bucket.changed.notify_all();
#else
    if (all) {
        word.notify_all();
    } else {
        word.notify_one();
    }
#endif
}

}  // namespace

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
    // Park: mark the word as having parked waiters, sleep until it changes,
    // and ask for a hand-off once the wait has lasted too long. A waiter that
    // takes the free word marks it parked, as others may still sleep on it.
    const auto askAt = std::chrono::steady_clock::now() + kHandOffAfter;
    int seen = state.load(std::memory_order_relaxed);
    for (;;) {
        if ((seen & kHeld) == 0) {
            if (state.compare_exchange_weak(seen, seen | kHeld | kParked, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
                return;
            }
            continue;
        }
        if (std::chrono::steady_clock::now() >= askAt) {
            awaitHandOff(seen);
            return;
        }
        if ((seen & kParked) == 0 &&
            !state.compare_exchange_weak(seen, seen | kParked, std::memory_order_relaxed)) {
            continue;
        }
        park(state, seen | kParked);
        seen = state.load(std::memory_order_relaxed);
    }
}

// Counts the caller among the waiters owed a hand-off (or takes the word if
// it is free meanwhile), then waits for its ticket to be served. While such a
// waiter is counted the word is never freed, so only a hand-off serves it.
void ZOLSysLockWord::awaitHandOff(int seen) noexcept {
    for (;;) {
        if ((seen & kHeld) == 0) {
            if (state.compare_exchange_weak(seen, seen | kHeld | kParked, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
                return;
            }
            continue;
        }
        // Keep the parked mark: this waiter may have been woken by the
        // release that cleared it, and so owes the others their wake-up.
        if (state.compare_exchange_weak(seen, (seen | kParked) + kOneHeir,
                                        std::memory_order_relaxed)) {
            break;
        }
    }
    // Tickets and hand-offs are counted alike, so the n-th hand-off serves
    // the n-th ticket drawn, whichever counted waiter drew it.
    const std::uint32_t ticket = tickets.fetch_add(1, std::memory_order_relaxed);
    for (;;) {
        // Acquire: pairs with the hand-off's release, which ends the last hold.
        const std::uint32_t done = served.load(std::memory_order_acquire);
        if (static_cast<std::int32_t>(done - ticket) > 0) return;
        park(served, done);
    }
}

ZOLSysLockWord::Wake ZOLSysLockWord::unlockSlow(int seen) noexcept {
    for (;;) {
        if (seen >= kOneHeir) {
            // Pass the word on still held: one waiter fewer is owed, and the
            // next ticket is served.
            if (state.compare_exchange_weak(seen, seen - kOneHeir, std::memory_order_relaxed)) {
                served.fetch_add(1, std::memory_order_release);
                return Wake::Heir;
            }
            continue;
        }
        if (state.compare_exchange_weak(seen, 0, std::memory_order_release,
                                        std::memory_order_relaxed)) {
            return (seen & kParked) != 0 ? Wake::Parked : Wake::None;
        }
    }
}

void ZOLSysLockWord::wake(Wake owed) noexcept {
    // Every waiter owed a hand-off sleeps on `served`; only the one whose
    // ticket was served proceeds.
    if (owed == Wake::Heir) {
        unpark(served, true);
    } else if (owed == Wake::Parked) {
        unpark(state, false);
    }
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
