// SPDX-License-Identifier: Apache-2.0
// ZOLSharedTestSupport.h
//
// Helpers for the tests of the shared mutex, the shared object and the
// handles: Probe, a shared object that exposes the protected members and
// counts its live instances; TxnRecorder, a hook callee that logs each call
// with the lock state it saw; Watchdog, which aborts a test that hangs.

#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ZOLFunctor.h"
#include "ZOLSharedHandle.h"
#include "ZOLSharedMutex.h"
#include "ZOLSharedObject.h"
#include "ZOLSysThreadId.h"
#include "ZOLWatchdog.h"

namespace zol_shared_test {

using Trigger = ZOLSharedObject::TransactionTrigger;
using TxnHook = ZOLFunctor1<ZOLSharedObject::TransactionTrigger>;

/// A shared object of the tests: the protected members made public, and a
/// live-instance counter that the fixtures check is back to zero.
class Probe : public ZOLSharedObject {
  public:
    explicit Probe(bool privateLock = true) : ZOLSharedObject(privateLock) { ++live; }
    Probe(const Probe& source, CopyMode mode) : ZOLSharedObject(source, mode) { ++live; }
    ~Probe() override { --live; }

    using ZOLSharedObject::addFirstTransactionHook;
    using ZOLSharedObject::addTransactionHook;
    using ZOLSharedObject::assignLock;
    using ZOLSharedObject::removeTransactionHook;
    using ZOLSharedObject::TransactionHookNil;

    /// A mutable view of the object's mutex, for tests that drive it directly.
    ZOLSharedMutex* lock() const { return const_cast<ZOLSharedMutex*>(getSharedMutex()); }

    static inline std::atomic<int> live{0};
};

using ProbeHandle = ZOLSharedHandle<Probe>;

/// One hook call as a recorder saw it.
struct TxnEvent {
    std::string name;
    Trigger trigger;
    int level;
    bool writeLocked;
    std::uint64_t thread;
};

/// A thread-safe list of hook calls.
class TxnLog {
  public:
    void add(TxnEvent event) {
        std::lock_guard<std::mutex> guard(mutex);
        events.push_back(std::move(event));
    }
    std::vector<TxnEvent> all() const {
        std::lock_guard<std::mutex> guard(mutex);
        return events;
    }
    /// The calls as "name+" (TxnBegin) and "name-" (TxnEnd), in call order.
    std::vector<std::string> names() const {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<std::string> out;
        for (const TxnEvent& event : events) {
            out.push_back(event.name + (event.trigger == ZOLSharedObject::TxnBegin ? "+" : "-"));
        }
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(mutex);
        events.clear();
    }

  private:
    mutable std::mutex mutex;
    std::vector<TxnEvent> events;
};

/// A hook callee: logs each call with the level and write state seen from
/// the calling thread, of the mutex `watched` or else of the current mutex of
/// `watchedObject`, then runs `action` if there is one.
class TxnRecorder {
  public:
    TxnRecorder(std::string name_, TxnLog& log_, const ZOLSharedMutex* watched_ = nullptr)
        : name(std::move(name_)), log(log_), watched(watched_) {}
    TxnRecorder(std::string name_, TxnLog& log_, const ZOLSharedObject* watchedObject_)
        : name(std::move(name_)), log(log_), watchedObject(watchedObject_) {}

    void onTxn(Trigger trigger) {
        int level = 0;
        bool writeLocked = false;
        if (watched != nullptr) {
            level = watched->getNestingLevel();
            writeLocked = watched->isWriteLocked();
        } else if (watchedObject != nullptr) {
            level = watchedObject->getNestingLevel();
            writeLocked = watchedObject->isWriteLocked();
        }
        log.add({name, trigger, level, writeLocked, ZOLSysGetThreadId().getValue()});
        if (action) action(trigger);
    }

    TxnHook hook() { return ZOLMakeFunctor(Probe::TransactionHookNil, this, &TxnRecorder::onTxn); }

    std::string name;
    TxnLog& log;
    const ZOLSharedMutex* watched = nullptr;
    const ZOLSharedObject* watchedObject = nullptr;
    std::function<void(Trigger)> action;
};

/// A change made during a walk over a mutex's clients: the hook of `actor`,
/// at `trigger`, does something to `victim`. `log` is what the transaction
/// called, `remaining` the clients that are left, by name.
struct WalkChangeCase {
    const char* name;
    const char* actor;
    Trigger trigger;
    const char* victim;
    std::vector<std::string> log;
    std::vector<std::string> remaining;

    friend void PrintTo(const WalkChangeCase& c, std::ostream* out) { *out << c.name; }
};

/// The exception that the tests' hooks throw.
struct HookFailure : std::runtime_error {
    HookFailure() : std::runtime_error("hook failure") {}
};

using zol_test::Watchdog;

/// How long a test waits for another thread to get somewhere it must reach.
inline constexpr std::chrono::seconds kReachTimeout{20};
/// How long a test gives a blocked thread to (wrongly) get through.
inline constexpr std::chrono::milliseconds kBlockedWindow{30};

/// True when `future` becomes ready within the reach timeout.
template <class T>
bool becomesReady(const std::future<T>& future) {
    return future.wait_for(kReachTimeout) == std::future_status::ready;
}

/// True when `future` is still not ready after the blocked window.
template <class T>
bool staysPending(const std::future<T>& future) {
    return future.wait_for(kBlockedWindow) == std::future_status::timeout;
}

/// Base fixture: every Probe made by a test is gone at its end.
class LiveProbeTest : public testing::Test {
  protected:
    void SetUp() override { liveAtStart = Probe::live.load(); }
    void TearDown() override { EXPECT_EQ(Probe::live.load(), liveAtStart) << "a Probe leaked"; }

  private:
    int liveAtStart = 0;
};

}  // namespace zol_shared_test
