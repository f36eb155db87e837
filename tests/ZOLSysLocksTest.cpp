// SPDX-License-Identifier: Apache-2.0
// ZOLSysLocksTest.cpp
//
// The runtime's locks: the scoped guard's mid-scope release and reacquire,
// and, over both the spin lock and the fast mutex, mutual exclusion under real
// contention, tryAcquire against a holder on another thread, and the wake-up
// of threads parked on a lock held for long; for the fast mutex, the hand-off
// to a waiter that a thread re-locking at once would otherwise starve.

#include "ZOLSysLocks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "ZOLTestBarrier.h"
#include "ZOLWatchdog.h"

namespace {

using namespace std::chrono_literals;

using zol_test::Watchdog;

/// A lock that only counts, to watch what the guard does to it.
class ZOL_LOCKABLE CountingLock final : public ZOLSysIMutexLock {
  public:
    void acquire() override ZOL_ACQUIRE() {
        ++acquires;
        held = true;
    }
    void release() override ZOL_RELEASE() {
        ++releases;
        held = false;
    }
    int acquires = 0;
    int releases = 0;
    bool held = false;
};

TEST(ZOLSysLockGuard, TakesOnConstructionAndReleasesOnDestruction) {
    CountingLock lock;
    {
        ZOLSysLockGuard<CountingLock> guard(lock);
        EXPECT_TRUE(lock.held);
        EXPECT_EQ(lock.acquires, 1);
        EXPECT_EQ(lock.releases, 0);
    }
    EXPECT_FALSE(lock.held);
    EXPECT_EQ(lock.acquires, 1);
    EXPECT_EQ(lock.releases, 1);
}

TEST(ZOLSysLockGuard, EndingReleasedDoesNotReleaseTwice) {
    CountingLock lock;
    {
        ZOLSysLockGuard<CountingLock> guard(lock);
        guard.release();
        EXPECT_FALSE(lock.held);
        EXPECT_EQ(lock.releases, 1);
    }
    EXPECT_EQ(lock.acquires, 1);
    EXPECT_EQ(lock.releases, 1);
}

TEST(ZOLSysLockGuard, ReleaseAndReacquireMidScope) {
    CountingLock lock;
    {
        ZOLSysLockGuard<CountingLock> guard(lock);
        for (int i = 0; i < 3; ++i) {
            guard.release();
            EXPECT_FALSE(lock.held);
            guard.acquire();
            EXPECT_TRUE(lock.held);
        }
        EXPECT_EQ(lock.acquires, 4);
        EXPECT_EQ(lock.releases, 3);
    }
    EXPECT_FALSE(lock.held);
    EXPECT_EQ(lock.acquires, 4);
    EXPECT_EQ(lock.releases, 4);
}

TEST(ZOLSysLockGuard, WorksThroughTheLockInterface) {
    CountingLock lock;
    ZOLSysIMutexLock& asInterface = lock;
    {
        ZOLSysLockGuard<> guard(asInterface);
        EXPECT_TRUE(lock.held);
        guard.release();
    }
    EXPECT_EQ(lock.acquires, 1);
    EXPECT_EQ(lock.releases, 1);
}

TEST(ZOLSysLockGuard, DeducesTheConcreteLockType) {
    ZOLSpinLock spin;
    ZOLSysLockGuard guard(spin);
    static_assert(std::is_same_v<decltype(guard), ZOLSysLockGuard<ZOLSpinLock>>);
}

// ---- over both lock types ----

template <class Lock>
class ZOLSysLocksTyped : public ::testing::Test {
  protected:
    // Whether another thread can take the lock right now (it gives it back).
    bool takenByAnotherThread() {
        auto attempt = std::async(std::launch::async, [this] {
            if (!lock.tryAcquire()) return false;
            lock.release();
            return true;
        });
        EXPECT_EQ(attempt.wait_for(30s), std::future_status::ready);
        return attempt.get();
    }

    Lock lock;
};

using LockTypes = ::testing::Types<ZOLSpinLock, ZOLSysFastMutexLock>;
class LockTypeNames {
  public:
    template <class T>
    static std::string GetName(int) {
        if (std::is_same_v<T, ZOLSpinLock>) return "ZOLSpinLock";
        return "ZOLSysFastMutexLock";
    }
};
TYPED_TEST_SUITE(ZOLSysLocksTyped, LockTypes, LockTypeNames);

TYPED_TEST(ZOLSysLocksTyped, TryAcquireOnAFreeLockTakesIt) {
    if (!this->lock.tryAcquire()) {
        FAIL() << "a free lock refused tryAcquire";
    }
    EXPECT_FALSE(this->takenByAnotherThread());
    this->lock.release();
    EXPECT_TRUE(this->takenByAnotherThread());
}

TYPED_TEST(ZOLSysLocksTyped, TryAcquireFailsWhileAnotherThreadHolds) {
    Watchdog watchdog(60s);
    std::promise<void> held;
    std::promise<void> letGo;
    std::thread holder([&] {
        ZOLSysLockGuard guard(this->lock);
        held.set_value();
        letGo.get_future().wait();
    });
    auto heldFuture = held.get_future();
    ASSERT_EQ(heldFuture.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(this->lock.tryAcquire());
    EXPECT_FALSE(this->takenByAnotherThread());
    letGo.set_value();
    holder.join();
    EXPECT_TRUE(this->takenByAnotherThread());
}

TYPED_TEST(ZOLSysLocksTyped, HolderCannotTakeItAgain) {
    ZOLSysLockGuard guard(this->lock);
    EXPECT_FALSE(this->lock.tryAcquire());
}

TYPED_TEST(ZOLSysLocksTyped, GuardReleaseAndAcquireMidScopeFreeAndRetakeTheLock) {
    {
        ZOLSysLockGuard guard(this->lock);
        EXPECT_FALSE(this->takenByAnotherThread());
        guard.release();
        EXPECT_TRUE(this->takenByAnotherThread());
        guard.acquire();
        EXPECT_FALSE(this->takenByAnotherThread());
        guard.release();
    }
    // The guard ended released: the lock is free, not released a second time
    // over someone else's hold.
    EXPECT_TRUE(this->takenByAnotherThread());
    {
        ZOLSysLockGuard guard(this->lock);
        EXPECT_FALSE(this->takenByAnotherThread());
    }
    EXPECT_TRUE(this->takenByAnotherThread());
}

TYPED_TEST(ZOLSysLocksTyped, ExcludesEachOtherUnderContention) {
    Watchdog watchdog(120s);
    constexpr int kThreads = 8;
    constexpr int kIterations = 20000;
    long counter = 0;  // guarded by the lock under test, deliberately plain
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    ZOLTestBarrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < kIterations; ++i) {
                ZOLSysLockGuard guard(this->lock);
                if (inside.fetch_add(1, std::memory_order_relaxed) != 0) ++overlaps;
                counter = counter + 1;
                inside.fetch_sub(1, std::memory_order_relaxed);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(counter, long{kThreads} * kIterations);
    EXPECT_EQ(overlaps.load(), 0);
}

TYPED_TEST(ZOLSysLocksTyped, ParkedWaitersAreWokenWhenALongHoldEnds) {
    Watchdog watchdog(60s);
    constexpr int kWaiters = 3;
    std::atomic<int> arrived{0};
    std::atomic<int> acquired{0};
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    int finished = 0;

    this->lock.acquire();
    std::vector<std::thread> waiters;
    for (int t = 0; t < kWaiters; ++t) {
        waiters.emplace_back([&] {
            ++arrived;
            {
                ZOLSysLockGuard guard(this->lock);
                ++acquired;
            }
            std::lock_guard<std::mutex> lock(doneMutex);
            ++finished;
            doneSignal.notify_one();
        });
    }
    while (arrived.load() < kWaiters) std::this_thread::yield();
    // Hold on long enough for the waiters to run out of spins and park; the
    // hold's length is not what the test checks.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(acquired.load(), 0);
    this->lock.release();
    {
        std::unique_lock<std::mutex> lock(doneMutex);
        EXPECT_TRUE(doneSignal.wait_for(lock, 30s, [&] { return finished == kWaiters; }))
            << "only " << finished << " of " << kWaiters << " waiters were woken";
    }
    for (std::thread& waiter : waiters) waiter.join();
    EXPECT_EQ(acquired.load(), kWaiters);
    EXPECT_TRUE(this->takenByAnotherThread());
}

// ---- the fast mutex's hand-off ----

// Busy for `length`, as a holder that works under the lock.
void workFor(std::chrono::microseconds length) {
    const auto end = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < end) {
    }
}

// A thread that holds the lock for `hold` at a time and takes it again at
// once; it gives up after `limit`, far beyond any wait that a hand-off allows.
class GreedyHolder {
  public:
    GreedyHolder(ZOLSysFastMutexLock& lock, std::chrono::microseconds hold,
                 std::chrono::seconds limit)
        : thread([this, &lock, hold, limit] {
              const auto end = std::chrono::steady_clock::now() + limit;
              while (!done.load()) {
                  if (std::chrono::steady_clock::now() > end) {
                      gaveUp = true;
                      return;
                  }
                  ZOLSysLockGuard guard(lock);
                  ++holds;
                  workFor(hold);
              }
          }) {
        while (holds.load() == 0) std::this_thread::yield();
    }
    ~GreedyHolder() { stop(); }
    bool hasGivenUp() const { return gaveUp.load(); }
    void stop() {
        done = true;
        if (thread.joinable()) thread.join();
    }

  private:
    std::atomic<bool> done{false};
    std::atomic<bool> gaveUp{false};
    std::atomic<int> holds{0};
    std::thread thread;
};

TEST(ZOLSysFastMutexLock, WaiterIsServedWhileAnotherThreadRelocksAtOnce) {
    const Watchdog watchdog(120s);
    constexpr int kTries = 20;
    ZOLSysFastMutexLock lock;
    GreedyHolder greedy(lock, 2000us, 30s);
    for (int i = 0; i < kTries; ++i) {
        ZOLSysLockGuard guard(lock);
    }
    const bool servedWhileGreedy = !greedy.hasGivenUp();
    greedy.stop();
    EXPECT_TRUE(servedWhileGreedy) << "the waiter got the lock only after the other thread stopped";
}

// Several waiters owed a hand-off at once queue for it: each is served in
// turn while the other thread keeps re-locking, none after it has stopped.
TEST(ZOLSysFastMutexLock, EveryOneOfManyWaitersIsServedWhileAnotherThreadRelocksAtOnce) {
    const Watchdog watchdog(120s);
    constexpr int kWaiters = 8;
    constexpr int kTries = 10;
    ZOLSysFastMutexLock lock;
    GreedyHolder greedy(lock, 500us, 60s);
    std::atomic<int> servedWhileGreedy{0};
    std::vector<std::thread> waiters;
    for (int t = 0; t < kWaiters; ++t) {
        waiters.emplace_back([&] {
            for (int i = 0; i < kTries; ++i) {
                ZOLSysLockGuard guard(lock);
            }
            if (!greedy.hasGivenUp()) ++servedWhileGreedy;
        });
    }
    for (std::thread& waiter : waiters) waiter.join();
    greedy.stop();
    EXPECT_EQ(servedWhileGreedy.load(), kWaiters)
        << "a waiter got the lock only after the other thread stopped";
}

TEST(ZOLSysFastMutexLock, HandOffsKeepExclusionAndWakeEveryWaiter) {
    // Holds long enough that waiters park past the hand-off bound, so most
    // releases pass the lock on; tryAcquire from outside never gets in between.
    const Watchdog watchdog(120s);
    constexpr int kThreads = 4;
    constexpr int kIterations = 150;
    ZOLSysFastMutexLock lock;
    long counter = 0;  // guarded by the lock under test, deliberately plain
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<bool> stop{false};
    ZOLTestBarrier start(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < kIterations; ++i) {
                ZOLSysLockGuard guard(lock);
                if (inside.fetch_add(1) != 0) ++overlaps;
                counter = counter + 1;
                workFor(400us);
                inside.fetch_sub(1);
            }
        });
    }
    std::thread prober([&] {
        start.arrive_and_wait();
        while (!stop.load()) {
            if (lock.tryAcquire()) {
                if (inside.load() != 0) ++overlaps;
                lock.release();
            }
            std::this_thread::yield();
        }
    });
    for (std::thread& thread : threads) thread.join();
    stop = true;
    prober.join();
    EXPECT_EQ(counter, long{kThreads} * kIterations);
    EXPECT_EQ(overlaps.load(), 0);
    if (!lock.tryAcquire()) {
        FAIL() << "the lock was left held";
    }
    lock.release();
}

}  // namespace
