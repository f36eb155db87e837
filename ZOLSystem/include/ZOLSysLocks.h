// SPDX-License-Identifier: Apache-2.0
// ZOLSysLocks.h
//
// The runtime's locks: ZOLSysIMutexLock (the lock interface), ZOLSpinLock
// (a short-hold leaf lock), ZOLSysFastMutexLock (the blocking mutex) and the
// scoped guard ZOLSysLockGuard.
//
// The fast mutex's word is free, held, or held with waiters, who are parked
// or owed a hand-off. An uncontended acquire is one compare-and-swap and so is
// a release; a waiter spins briefly, yields, then parks on the word. A
// released fast mutex goes to whichever thread takes it first, except that a
// waiter that has waited about a millisecond is owed a hand-off: the next
// release passes the mutex straight to it (and to such waiters in the order
// they asked), without freeing it, so no waiter starves behind a thread that
// re-locks at once. The spin lock's word has two states, 0 free and 1 held:
// its waiters never park, so its release is a plain store, and a waiter
// spins, yields, then sleeps in steps that grow to a millisecond, so a spin
// lock held for long (a client lock through a delivery pass) costs its
// waiters little processor time. The spin lock is not fair. Neither lock is
// reentrant.
//
//   state \ call   acquire by T              release by T                tryAcquire by T
//   free           held by T                 invalid (ignored)           held by T, true
//   held by T      deadlock (not reentrant)  free; for the fast mutex,   false
//                                            held by the first waiter
//                                            owed a hand-off, if any
//   held by U      T waits until it gets it  invalid                     false

#pragma once

#include <atomic>
#include <cstdint>

#include "ZOLSysExport.h"
#include "ZOLThreadAnnotations.h"

/// The lock interface that ZOLSysLockGuard takes.
class ZOL_SYSTEM_API ZOLSysIMutexLock {
  public:
    virtual ~ZOLSysIMutexLock();
    virtual void acquire() = 0;
    virtual void release() = 0;
};

/// The fast mutex's word and its slow path. The word holds a held bit, a
/// parked bit (some waiter may sleep on the word) and, above them, the number
/// of waiters owed a hand-off. A waiter that has waited kHandOffAfter asks for
/// one: while any is owed, a release leaves the word held and passes it to the
/// longest such waiter (by ticket) instead of freeing it, so a thread that
/// re-locks at once cannot starve it.
class ZOL_SYSTEM_API ZOLSysLockWord {
  public:
    /// The wake-up that a release leaves owed.
    enum class Wake : unsigned char {
        None,    ///< nobody to wake
        Parked,  ///< the word was freed; wake a waiter parked on it
        Heir,    ///< the word was passed on; wake the waiters owed a hand-off
    };

    bool tryLock() noexcept {
        int expected = 0;
        return state.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                             std::memory_order_relaxed);
    }
    void lock(int spins) noexcept {
        if (!tryLock()) lockSlow(spins);
    }
    /// lock() for a caller whose tryLock() has just failed: waits without a
    /// second compare-and-swap on the contended word first.
    void lockWaiting(int spins) noexcept { lockSlow(spins); }
    void unlock() noexcept {
        const Wake owed = unlockLeavingWake();
        if (owed != Wake::None) wake(owed);
    }
    /// Unlocks, or passes the word to a waiter owed a hand-off; returns the
    /// wake() that is owed.
    Wake unlockLeavingWake() noexcept {
        int expected = kHeld;
        if (state.compare_exchange_strong(expected, 0, std::memory_order_release,
                                          std::memory_order_relaxed)) {
            return Wake::None;
        }
        return unlockSlow(expected);
    }
    /// Whether a waiter has parked or is owed a hand-off.
    bool hasParkedWaiters() const noexcept { return state.load(std::memory_order_relaxed) > kHeld; }
    /// Wakes the waiter(s) a release left owed; they re-check the word.
    void wake(Wake owed) noexcept;

  private:
    static constexpr int kHeld = 1;
    static constexpr int kParked = 2;
    static constexpr int kOneHeir = 4;  // one waiter owed a hand-off

    void lockSlow(int spins) noexcept;
    Wake unlockSlow(int seen) noexcept;
    void awaitHandOff(int seen) noexcept;

    std::atomic<int> state{0};
    // Waiters owed a hand-off draw tickets; a hand-off serves the next ticket.
    std::atomic<std::uint32_t> tickets{0};
    std::atomic<std::uint32_t> served{0};
};

/// The spin lock's word and its slow path: no waiter ever parks on it.
class ZOL_SYSTEM_API ZOLSysSpinWord {
  public:
    bool tryLock() noexcept {
        int expected = 0;
        return state.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                             std::memory_order_relaxed);
    }
    void lock() noexcept {
        if (!tryLock()) lockSlow();
    }
    void unlock() noexcept { state.store(0, std::memory_order_release); }

  private:
    void lockSlow() noexcept;
    std::atomic<int> state{0};
};

/// Leaf spin lock: held for a few instructions, never while blocking or calling out
/// (except where a class documents otherwise). Lock it through ZOLSysLockGuard.
class ZOL_LOCKABLE ZOL_SYSTEM_API ZOLSpinLock final : public ZOLSysIMutexLock {
  public:
    ZOLSpinLock() noexcept = default;
    ~ZOLSpinLock() override;
    ZOLSpinLock(const ZOLSpinLock&) = delete;
    ZOLSpinLock& operator=(const ZOLSpinLock&) = delete;

    void acquire() noexcept override ZOL_ACQUIRE() { word.lock(); }
    void release() noexcept override ZOL_RELEASE() { word.unlock(); }
    bool tryAcquire() noexcept ZOL_TRY_ACQUIRE(true) { return word.tryLock(); }

  private:
    ZOLSysSpinWord word;
};

/// Blocking mutex, held for a whole locked section.
class ZOL_LOCKABLE ZOL_SYSTEM_API ZOLSysFastMutexLock final : public ZOLSysIMutexLock {
  public:
    ZOLSysFastMutexLock() noexcept = default;
    ~ZOLSysFastMutexLock() override;
    ZOLSysFastMutexLock(const ZOLSysFastMutexLock&) = delete;
    ZOLSysFastMutexLock& operator=(const ZOLSysFastMutexLock&) = delete;

    /// True when the mutex was free and is now held by the caller.
    bool tryAcquire() noexcept ZOL_TRY_ACQUIRE(true) { return word.tryLock(); }
    /// Waits until the mutex is free, then holds it.
    void acquire() noexcept override ZOL_ACQUIRE() { word.lock(40); }
    /// acquire() right after a failed tryAcquire().
    void acquireWaiting() noexcept ZOL_ACQUIRE() { word.lockWaiting(40); }
    void release() noexcept override ZOL_RELEASE() { word.unlock(); }
    /// Whether a waiter has parked; one may park right after the answer.
    bool hasParkedWaiters() const noexcept { return word.hasParkedWaiters(); }
    using Wake = ZOLSysLockWord::Wake;
    /// Releases like release() but leaves the wake-up to the caller, who owes
    /// wakeWaiter(owed) unless it is Wake::None. Lets a holder give up its
    /// other locks before the wake-up's system call; the mutex must stay alive
    /// until wakeWaiter().
    Wake releaseLeavingWake() noexcept ZOL_RELEASE() { return word.unlockLeavingWake(); }
    void wakeWaiter(Wake owed) noexcept { word.wake(owed); }

  private:
    ZOLSysLockWord word;
};

/// Scoped guard: takes the lock on construction; release() and acquire()
/// drop and retake it mid-scope; the destructor releases it only if held.
/// Deduces the concrete lock type, so a guard on a ZOLSpinLock calls it directly.
template <class Lock = ZOLSysIMutexLock>
class ZOL_SCOPED_LOCKABLE ZOLSysLockGuard {
  public:
    explicit ZOLSysLockGuard(Lock& lock_) ZOL_ACQUIRE(lock_) : lock(lock_) { lock.acquire(); }
    ~ZOLSysLockGuard() ZOL_RELEASE() {
        if (held) lock.release();
    }
    ZOLSysLockGuard(const ZOLSysLockGuard&) = delete;
    ZOLSysLockGuard& operator=(const ZOLSysLockGuard&) = delete;

    void release() ZOL_RELEASE() {
        held = false;
        lock.release();
    }
    void acquire() ZOL_ACQUIRE() {
        lock.acquire();
        held = true;
    }

  private:
    Lock& lock;
    bool held = true;
};
