// SPDX-License-Identifier: Apache-2.0
// ZOLInstrumentationTest.cpp

#include "ZOLInstrumentation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZOLNotificationTestSupport.h"
#include "ZOLSharedMutex.h"
#include "ZOLTraceRecorder.h"

using namespace zol_notification_test;

namespace {

// A table that logs every event as text, naming objects by the test's names.
// Callbacks may take a lock of the test's own; they never call the library.
class EventLog {
  public:
    // The callbacks are lambdas without captures, as plain function pointers require, so they
    // reach the log through the static active pointer. The log constructed last receives every
    // event, so use one at a time. Constructing it installs nothing; the test does that itself.
    EventLog() {
        active = this;
        table.lockWaitBegan = [](void*, const ZOLSharedMutex* m, ZOLSharedBase::LockMode,
                                 std::uint64_t) noexcept {
            active->add("wait " + active->name(m));
            // Raised after the entry is stored, so a thread that sees the count has "wait" in the
            // log before it lets go of the lock.
            ++active->waitsBegun;
        };
        table.lockAcquired = [](void*, const ZOLSharedMutex* m, ZOLSharedBase::LockMode mode,
                                int level, std::uint64_t waited, std::uint64_t) noexcept {
            // A write level is reported as negative and a read level as positive, giving entries
            // such as "acquire M W-1" and "acquire M R1". The waiting time varies from run to run,
            // so it is reduced to whether there was any.
            active->add("acquire " + active->name(m) +
                        (mode == ZOLSharedBase::WriteLock ? " W" : " R") + std::to_string(level) +
                        (waited != 0 ? " waited" : ""));
        };
        table.lockReleased = [](void*, const ZOLSharedMutex* m, int level, std::uint64_t) noexcept {
            active->add("release " + active->name(m) + " " + std::to_string(level));
        };
        table.transactionBegan = [](void*, const ZOLSharedMutex* m, std::uint64_t) noexcept {
            active->add("txn begin " + active->name(m));
        };
        table.transactionEnded = [](void*, const ZOLSharedMutex* m, std::size_t walked,
                                    std::uint64_t, std::uint64_t) noexcept {
            active->add("txn end " + active->name(m) + " " + std::to_string(walked));
        };
        table.eventPosted = [](void*, const ZOLNotificationAgent* a, unsigned n,
                               std::uint64_t) noexcept {
            active->add("post " + active->name(a) + " " + std::to_string(n));
        };
        table.notificationQueued = [](void*, const ZOLNotificationAgent* a, const ZOLClassInfo* c,
                                      std::uint64_t) noexcept {
            active->add("queue " + active->name(a) + " " + c->getClassName());
        };
        table.passBegan = [](void*, const ZOLNotificationAgent* a, std::uint64_t) noexcept {
            active->add("pass begin " + active->name(a));
        };
        table.passEnded = [](void*, const ZOLNotificationAgent* a, std::uint64_t,
                             std::uint64_t) noexcept {
            active->add("pass end " + active->name(a));
        };
        table.handlerCalled = [](void*, const ZOLNotificationAgent* a, const ZOLSharedObject* s,
                                 ZOLDeliveryKind kind, std::uint64_t, std::uint64_t) noexcept {
            active->add(std::string(kind == ZOLDeliveryKind::Event ? "event " : "call ") +
                        active->name(a) + " -> " + active->name(s));
        };
    }
    // The table is a member, so it has to be uninstalled before the members are destroyed.
    ~EventLog() { ZOLSetInstrumentation(nullptr); }

    // The names are read by callbacks without the mutex, so give all of them before installing the
    // table.
    void nameObject(const void* object, std::string name) {
        names.emplace_back(object, std::move(name));
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> guard(mutex);
        // The result is moved out of entries while guard still holds the mutex, as the guard is
        // destroyed after the return value is built.
        return std::move(entries);
    }

    ZOLInstrumentation table;
    // Atomic because one thread polls it while another runs the callback.
    std::atomic<int> waitsBegun{0};

  private:
    void add(std::string entry) {
        // Callbacks run on whichever thread causes the event, so entries from several threads can
        // arrive at once.
        std::lock_guard<std::mutex> guard(mutex);
        entries.push_back(std::move(entry));
    }
    std::string name(const void* object) const {
        for (const auto& [o, n] : names)
            if (o == object) return n;
        // An object the test did not name shows up as "?" in the comparison of sequences.
        return "?";
    }

    static inline EventLog* active = nullptr;
    std::vector<std::pair<const void*, std::string>> names;
    std::mutex mutex;
    std::vector<std::string> entries;
};

class ZOLInstrumentationTest : public NotificationTest {
  protected:
    void TearDown() override {
        // Covers a test that left early on a fatal assertion with its table still installed. It
        // comes before the base class takes down its own state.
        ZOLSetInstrumentation(nullptr);
        NotificationTest::TearDown();
    }
};

TEST_F(ZOLInstrumentationTest, OneTransactionWithThreeSubscribersGivesTheExactSequence) {
    const AgentHandle agent = makeAgent();
    const SubscriberHandle first = makeSubscriber("first", false);
    const SubscriberHandle second = makeSubscriber("second", false);
    const SubscriberHandle other = makeSubscriber("other");  // a lock group of its own
    // Both subscribers join the agent's lock group, so calling them takes no further lock. That is
    // why the expected sequence has an acquisition for other alone.
    first->assignLock(ZOLSharedHandle<ZOLSharedObject>(agent));
    second->assignLock(ZOLSharedHandle<ZOLSharedObject>(agent));
    {
        const AgentHandle locked(agent, ZOLSharedBase::WriteLock);
        locked->addSubscriber(first->eventHandler(), events({3}), -1);
        locked->addSubscriber(other->eventHandler(), events({3}), -1);
        locked->addSubscriber(second->eventHandler(), events({3}), -1);
    }
    EventLog log;
    log.nameObject(agent.get(), "agent");
    log.nameObject(agent->getSharedMutex(), "M");
    log.nameObject(other->getSharedMutex(), "N");
    log.nameObject(first.get(), "first");
    log.nameObject(second.get(), "second");
    log.nameObject(other.get(), "other");
    // Installed after the setup, whose locking and subscribing would otherwise stand at the front
    // of the log.
    ZOLSetInstrumentation(&log.table);
    {
        const AgentHandle locked(agent, ZOLSharedBase::WriteLock);
        locked->postEvent(3);
    }
    ZOLSetInstrumentation(nullptr);
    // Handlers run in the order of subscription: first, other, second, even though other is in a
    // different group. Nobody competes for the locks, so no "wait" entry and no "waited" suffix
    // appears.
    const std::vector<std::string> expected{
        "acquire M W-1", "txn begin M", "post agent 3", "pass begin agent", "event agent -> first",
        // The subscriber in another group is locked for its call: a
        // transaction there, nested inside the call.
        "acquire N W-1", "txn begin N", "txn end N 0", "release N -1", "event agent -> other",
        "event agent -> second", "pass end agent", "txn end M 1", "release M -1"};
    EXPECT_EQ(log.take(), expected);
}

TEST_F(ZOLInstrumentationTest, WaitsAreReportedOnlyForContendedAcquisitions) {
    const Watchdog watchdog;
    const AgentHandle agent = makeAgent();
    EventLog log;
    log.nameObject(agent->getSharedMutex(), "M");
    ZOLSetInstrumentation(&log.table);
    // The main thread goes on only after the holder has the lock; otherwise its read could come
    // first and meet no contention.
    Signal held;
    std::thread holder([&] {
        const AgentHandle locked(agent, ZOLSharedBase::WriteLock);
        held.set();
        // Keep the lock until the main thread has begun to wait for it.
        const auto limit = std::chrono::steady_clock::now() + kReachTimeout;
        while (log.waitsBegun.load() == 0 && std::chrono::steady_clock::now() < limit)
            std::this_thread::yield();
    });
    ASSERT_TRUE(held.waitFor(kReachTimeout));
    { const AgentHandle locked(agent, ZOLSharedBase::ReadLock); }
    // Joined before the second read, so that the lock is free by then and the acquisition is
    // reported without a wait.
    holder.join();
    { const AgentHandle locked(agent, ZOLSharedBase::ReadLock); }
    ZOLSetInstrumentation(nullptr);

    std::vector<std::string> acquisitions;
    // Releases and transaction events are dropped, leaving what this test is about. rfind with
    // position 0 tests for a prefix.
    for (const std::string& entry : log.take())
        if (entry.rfind("acquire", 0) == 0 || entry.rfind("wait", 0) == 0)
            acquisitions.push_back(entry);
    // The holder's write, the contended read with its wait, and the read after the join, which has
    // neither "wait" nor "waited".
    const std::vector<std::string> expected{"acquire M W-1", "wait M", "acquire M R1 waited",
                                            "acquire M R1"};
    EXPECT_EQ(acquisitions, expected);
}

// A group without hooks takes its first and last levels inline while no
// table is installed; a level that spans an installation is reported from
// then on, and one that spans an uninstallation no longer.
TEST_F(ZOLInstrumentationTest, LevelsOfAGroupWithoutHooksAreReportedWhileATableIsInstalled) {
    // Holds the counted reference that keeps the mutex alive; the plain reference below is valid
    // as long as this one exists.
    const ZOLCountedBase held(new ZOLSharedMutex());
    auto& mutex = *static_cast<ZOLSharedMutex*>(held.get());
    EventLog log;
    log.nameObject(&mutex, "M");
    mutex.acquireWrite();
    ZOLSetInstrumentation(&log.table);
    // The level was taken before the table came, so the log starts with a release that has no
    // acquisition.
    mutex.release();
    mutex.acquireRead();
    ZOLSetInstrumentation(nullptr);
    // The reverse case: "acquire M R1" is in the log, but its release goes unreported.
    mutex.release();
    ZOLSetInstrumentation(&log.table);
    // The one level that lies wholly within an installation, and so the one with all four entries:
    // acquire, transaction begin and end, release.
    mutex.acquireWrite();
    mutex.release();
    ZOLSetInstrumentation(nullptr);
    mutex.acquireWrite();
    mutex.release();
    const std::vector<std::string> expected{"release M -1", "acquire M R1", "acquire M W-1",
                                            "txn begin M",  "txn end M 0",  "release M -1"};
    EXPECT_EQ(log.take(), expected);
    // Reporting parts of a level must not disturb the count itself: every acquisition above was
    // matched by a release.
    EXPECT_EQ(mutex.getNestingLevel(), 0);
}

// A callback that locks is withheld, counted, and deadlocks nothing.
TEST_F(ZOLInstrumentationTest, ACallbackThatCallsIntoTheLibraryIsWithheld) {
    // Static because a lambda without captures cannot reach the test's locals. It points at side,
    // which dies with the test, and is therefore reset at the end.
    static AgentHandle* reached = nullptr;
    static std::atomic<int> acquisitions{0};
    const AgentHandle agent = makeAgent();
    const AgentHandle side = makeAgent();
    reached = const_cast<AgentHandle*>(&side);
    ZOLInstrumentation table;
    table.lockAcquired = [](void*, const ZOLSharedMutex*, ZOLSharedBase::LockMode, int,
                            std::uint64_t, std::uint64_t) noexcept {
        ++acquisitions;
        const AgentHandle locked(*reached, ZOLSharedBase::ReadLock);  // not allowed
    };
    // The counter may already hold reentries from earlier, so the test compares against this
    // starting value.
    const std::uint64_t before = ZOLInstrumentationReentries();
    ZOLSetInstrumentation(&table);
    { const AgentHandle locked(agent, ZOLSharedBase::WriteLock); }
    ZOLSetInstrumentation(nullptr);
    EXPECT_EQ(acquisitions.load(), 1);  // the callback's own acquisition is not passed on
    EXPECT_GE(ZOLInstrumentationReentries(), before + 2);  // its acquisition and release
    reached = nullptr;
}

TEST_F(ZOLInstrumentationTest, InstallingAndUninstallingWhileThreadsLock) {
    const Watchdog watchdog;
    static std::atomic<int> inside{0};
    static std::atomic<long> calls{0};
    ZOLInstrumentation table;
    table.lockAcquired = [](void*, const ZOLSharedMutex*, ZOLSharedBase::LockMode, int,
                            std::uint64_t, std::uint64_t) noexcept {
        // Above zero just while a callback is running, which lets the main thread see whether one
        // is still active after uninstalling.
        ++inside;
        ++calls;
        --inside;
    };
    table.eventPosted = [](void*, const ZOLNotificationAgent*, unsigned, std::uint64_t) noexcept {
        ++calls;
    };
    const AgentHandle agent = makeAgent();
    std::atomic<bool> stop{false};
    std::vector<std::thread> lockers;
    for (int w = 0; w < 4; ++w) {
        // Four threads lock and post without pause, so installing and uninstalling can fall at any
        // point of a transaction.
        lockers.emplace_back([&] {
            while (!stop.load()) {
                const AgentHandle locked(agent, ZOLSharedBase::WriteLock);
                locked->postEvent(2);
            }
        });
    }
    for (int round = 0; round < 200; ++round) {
        // The call returns the table that was installed before: none when installing, this one
        // when uninstalling.
        EXPECT_EQ(ZOLSetInstrumentation(&table), nullptr);
        EXPECT_EQ(ZOLSetInstrumentation(nullptr), &table);
        // Once uninstalled, no callback of the table is still running.
        EXPECT_EQ(inside.load(), 0);
    }
    // Read after the last uninstallation while the four threads are still locking. If one of them
    // still reached the table, the count would move on before the comparison.
    const long seen = calls.load();
    { const AgentHandle locked(agent, ZOLSharedBase::WriteLock); }
    EXPECT_EQ(calls.load(), seen);
    // Set after the checks, so that the threads keep up the load through all of them.
    stop = true;
    for (auto& locker : lockers) locker.join();
}

// Transactions from which the table was removed while they ran leave nothing
// behind on the thread: the next one is reported, timed from its own start.
TEST_F(ZOLInstrumentationTest, TransactionsThatLostTheirTableLeaveNothingBehind) {
    const AgentHandle agent = makeAgent();
    ZOLTraceRecorder recorder;
    for (int i = 0; i < 40; ++i) {
        recorder.install();
        agent->acquireWriteLock();
        // Falls between acquiring and releasing, so the transaction's beginning is reported to the
        // recorder and its end is not. Forty rounds would let leftover state pile up on this
        // thread.
        recorder.uninstall();
        agent->releaseLock();
    }
    // Drops the beginnings recorded in the loop, so that the counts below belong to the single
    // complete transaction.
    recorder.clear();
    recorder.install();
    { const AgentHandle locked(agent, ZOLSharedBase::WriteLock); }
    recorder.uninstall();

    std::vector<ZOLTraceRecord> began, ended;
    for (const ZOLTraceRecord& r : recorder.records()) {
        if (r.kind == ZOLTraceRecord::TransactionBegan) began.push_back(r);
        if (r.kind == ZOLTraceRecord::TransactionEnded) ended.push_back(r);
    }
    ASSERT_EQ(began.size(), 1u);
    ASSERT_EQ(ended.size(), 1u);
    // A start time left over from the loop would make the duration longer than the distance
    // between these two records.
    EXPECT_EQ(ended[0].duration, ended[0].time - began[0].time);
}

}  // namespace
