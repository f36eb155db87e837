// ZOLSysLocks.h
//
// The runtime's locks: ZOLSysIMutexLock (the lock interface), ZOLSpinLock
// (a short-hold leaf lock), ZOLSysFastMutexLock (the blocking mutex) and the
// scoped guard ZOLSysLockGuard.
//
// The fast mutex's word has three states: 0 free, 1 held, 2 held with parked
// waiters. An uncontended acquire is one compare-and-swap and a release one
// exchange; a waiter spins briefly, yields, then parks on the word. The spin
// lock's word has two, 0 free and 1 held: its waiters never park, so its
// release is a plain store, and a waiter spins, yields, then sleeps in steps
// that grow to a millisecond, so a spin lock held for long (a client lock
// through a delivery pass) costs its waiters little processor time. Neither
// lock is reentrant and neither is fair: a released lock goes to whichever
// thread takes it first.
//
//   state \ call       acquire by T            release by T       tryAcquire by T
//   free               held by T               invalid (ignored)  held by T, true
//   held by T          deadlock (not reentrant) free               false
//   held by U          T waits until free      invalid            false

#pragma once

#include <atomic>

#include "ZOLSysExport.h"
#include "ZOLThreadAnnotations.h"

/// The lock interface that ZOLSysLockGuard takes.
class ZOL_SYSTEM_API ZOLSysIMutexLock {
  public:
    virtual ~ZOLSysIMutexLock();
    virtual void acquire() = 0;
    virtual void release() = 0;
};

/// The fast mutex's word and its slow path.
class ZOL_SYSTEM_API ZOLSysLockWord {
  public:
    bool tryLock() noexcept {
        int expected = 0;
        return state.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                             std::memory_order_relaxed);
    }
    void lock(int spins) noexcept {
        if (!tryLock()) lockSlow(spins);
    }
    void unlock() noexcept {
        if (unlockLeavingWake()) wake();
    }
    /// Unlocks; true when waiters have parked and one is owed a wake().
    bool unlockLeavingWake() noexcept { return state.exchange(0, std::memory_order_release) == 2; }
    bool hasParkedWaiters() const noexcept { return state.load(std::memory_order_relaxed) == 2; }
    /// Wakes a parked waiter, which then re-checks the word.
    void wake() noexcept;

  private:
    void lockSlow(int spins) noexcept;
    std::atomic<int> state{0};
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
    void release() noexcept override ZOL_RELEASE() { word.unlock(); }
    /// Whether a waiter has parked; one may park right after the answer.
    bool hasParkedWaiters() const noexcept { return word.hasParkedWaiters(); }
    /// Releases like release() but leaves the wake-up to the caller: true when
    /// wakeWaiter() is owed. Lets a holder give up its other locks before the
    /// wake-up's system call; the mutex must stay alive until wakeWaiter().
    bool releaseLeavingWake() noexcept ZOL_RELEASE() { return word.unlockLeavingWake(); }
    void wakeWaiter() noexcept { word.wake(); }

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
