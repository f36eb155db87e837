// SPDX-License-Identifier: Apache-2.0
// ZOLNotificationDispatchThreadsTest.cpp
//
// The notification agent's delivery pass and the locks: the locks that
// handlers run under, delivery on the releasing thread while another waits,
// a pass that waits for the thread holding a subscriber's group, and
// concurrent writers each getting their own deliveries.

#include "ZOLCheckTestSupport.h"
#include "ZOLNotificationAgent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ZOLNotificationTestSupport.h"

namespace {

using namespace zol_notification_test;

// ---- the locks that handlers run under ----

TEST_F(ZOLNotificationDispatchTest, SubscriberSharingTheLockIsLockedOnlyForNotifications) {
    // The shared subscriber is made with false and then joins the agent's lock, so the levels it
    // reports are levels of the agent's own lock. The other subscriber keeps a lock group of its
    // own, and its levels say nothing about the agent's.
    const AgentHandle agent = makeAgent();
    SubscriberHandle shared = makeSubscriber("shared", false);
    shared->assignLock(agent);
    SubscriberHandle own = makeSubscriber("own");
    int agentLevelSeenByOwn = 0;
    own->eventAction = [&](const AgentRef& self, const Mask&) {
        agentLevelSeenByOwn = self->getNestingLevel();
    };
    // Subscribing and posting share one transaction. Delivery happens when it ends, so the three
    // subscriptions added here already receive event 1.
    transaction(agent, [&](TestAgent& a) {
        a.addSubscriber(shared->eventHandler(), events({1}), -1);
        a.addSubscriber(shared->noteHandler(), NoteA::ClassInfo(), -1);
        a.addSubscriber(own->eventHandler(), events({1}), -1);
        a.postEvent(1);
    });
    // Write level 1 of the writer, one more of the agent handle, no more.
    EXPECT_EQ(shared->levelSeen, -2);
    EXPECT_TRUE(shared->writeLockedSeen);
    EXPECT_EQ(own->levelSeen, -1);  // a write transaction of its own group
    EXPECT_TRUE(own->writeLockedSeen);
    // The subscriber's write lock belongs to another group, so it adds nothing here: -1 for the
    // writer and one more for the agent handle give -2.
    EXPECT_EQ(agentLevelSeenByOwn, -2);

    transaction(agent, [](TestAgent& a) { a.postNotification(NoteA("n")); });
    // Counted down from the writer's -1: the agent handle makes it -2 and the handler's own write
    // level -3, one deeper than the event handler saw.
    EXPECT_EQ(shared->levelSeen, -3);  // notification handlers always take the write level
    EXPECT_FALSE(agent->isLocked());
    EXPECT_FALSE(own->isLocked());
}

TEST_F(ZOLNotificationDispatchTest, NotifySubscribersUnderAReadLockDeepensTheReadNesting) {
    // A write request under a read level, which the checked build reports.
    const zol_test::ExpectedChecks writeUnderRead;
    TxnCounter counter;
    const AgentHandle agent = makeAgent();
    SubscriberHandle shared = makeSubscriber("shared", false);
    shared->assignLock(agent);
    agent->addTransactionHook(counter.functor());
    agent->addSubscriber(shared->noteHandler(), NoteA::ClassInfo(), -1);
    agent->addSubscriber(shared->eventHandler(), events({1}), -1);
    agent->postNotification(NoteA("n1"));
    agent->postNotification(NoteA("n2"));
    agent->postEvent(1);
    int eventLevel = 0;
    shared->eventAction = [&](const AgentRef&, const Mask&) { eventLevel = shared->levelSeen; };
    {
        const AgentHandle reader(agent, ZOLSharedBase::ReadLock);
        agent->notifySubscribers();
        EXPECT_EQ(agent->getNestingLevel(), 1);
        EXPECT_TRUE(agent->isReadLocked());
    }
    // The write request of each notification only deepened the read nesting:
    // no transaction began, so nothing pending was thrown away.
    EXPECT_EQ(log.all(), (Entries{"shared:n1", "shared:n2", "shared:{1}"}));
    EXPECT_EQ(counter.begins, 0);
    EXPECT_EQ(counter.ends, 0);
    EXPECT_EQ(eventLevel, 2);
    EXPECT_FALSE(agent->isLocked());
}

TEST_F(ZOLNotificationDispatchTest, NotifySubscribersWithoutALockTakesOnlyTheAgentHandlesRead) {
    const AgentHandle agent = makeAgent();
    SubscriberHandle shared = makeSubscriber("shared", false);
    shared->assignLock(agent);
    SubscriberHandle own = makeSubscriber("own");
    agent->addSubscriber(shared->eventHandler(), events({1}), -1);
    agent->addSubscriber(own->eventHandler(), events({1}), -1);
    agent->postEvent(1);
    agent->notifySubscribers();
    // The calling thread holds nothing, so the agent handle's read is the first and only level on
    // the shared lock.
    EXPECT_EQ(shared->levelSeen, 1);
    EXPECT_FALSE(shared->writeLockedSeen);
    // A subscriber with its own group is still write locked for its event, even though the agent
    // itself is just read locked.
    EXPECT_EQ(own->levelSeen, -1);
    EXPECT_FALSE(agent->isLocked());
}

// ---- threads and lock groups ----

TEST_F(ZOLNotificationDispatchTest, DeliveryRunsOnTheReleasingThreadWhileAnotherWaits) {
    // Both threads wait for each other below, so a lock that was not handed over would hang the
    // test. The watchdog is there for that case.
    Watchdog watchdog;
    const AgentHandle agent = makeAgent();
    SubscriberHandle sub = makeSubscriber("s");
    agent->addSubscriber(sub->eventHandler(), events({1, 2}), -1);

    // The two signals fix the order: the writer owns the lock before the waiter asks for it, and
    // the writer does not release until the waiter is about to ask.
    Signal writerHolds;
    Signal waiterAsks;
    // Atomic because the first delivery reads it on the writer's thread while the waiter may be
    // about to set it.
    std::atomic<bool> waiterHasLock{false};
    // Starts as true so that the final check fails if the first delivery did not run at all.
    bool waiterHadLockAtFirstDelivery = true;
    struct Delivery {
        Mask events;
        std::thread::id thread;
    };
    std::vector<Delivery> deliveries;  // guarded by the subscriber's lock
    sub->eventAction = [&](const AgentRef&, const Mask& mask) {
        if (mask.test(1)) waiterHadLockAtFirstDelivery = waiterHasLock.load();
        deliveries.push_back({mask, std::this_thread::get_id()});
    };

    std::thread::id writerId;
    std::thread::id waiterId;
    std::thread writer([&] {
        writerId = std::this_thread::get_id();
        const AgentHandle lock(agent, ZOLSharedBase::WriteLock);
        agent->postEvent(1);
        writerHolds.set();
        // Waiting while the lock is held makes the contention real. The lock goes at the end of
        // this lambda, and that release runs the pass for event 1 on this thread.
        EXPECT_TRUE(waiterAsks.waitFor(kReachTimeout));
    });
    std::thread waiter([&] {
        waiterId = std::this_thread::get_id();
        EXPECT_TRUE(writerHolds.waitFor(kReachTimeout));
        // The signal has to come before the lock request, since the next line blocks. Set
        // afterwards, it would leave the writer waiting until its timeout.
        waiterAsks.set();
        const AgentHandle lock(agent, ZOLSharedBase::WriteLock);  // blocks until the pass is over
        waiterHasLock = true;
        // Event 1 was consumed by the writer's pass, so the waiter finds nothing pending and its
        // own release delivers event 2 alone.
        EXPECT_FALSE(agent->testEvent(1));
        agent->postEvent(2);
    });
    // Both joins come before the checks, so the plain variables written by the threads can be read
    // here without a lock.
    writer.join();
    waiter.join();

    // An assertion that stops the test, because the lines below index both entries.
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_EQ(deliveries[0].events, events({1}));
    EXPECT_EQ(deliveries[0].thread, writerId);
    EXPECT_EQ(deliveries[1].events, events({2}));
    EXPECT_EQ(deliveries[1].thread, waiterId);
    EXPECT_FALSE(waiterHadLockAtFirstDelivery);
    EXPECT_FALSE(agent->isLocked());
}

// The pass runs on one thread while another holds the write lock of the second subscriber. It has
// to block there and go on once that lock is released, neither skipping the subscriber nor passing
// the delivery to the holder.
TEST_F(ZOLNotificationDispatchTest, PassWaitsForTheThreadThatHoldsASubscribersGroup) {
    Watchdog watchdog;
    const AgentHandle agent = makeAgent();
    SubscriberHandle first = makeSubscriber("first");
    SubscriberHandle busy = makeSubscriber("busy");
    // Deliveries follow the order of subscription, so the first subscriber's handler can announce
    // that the pass is under way before it reaches the busy one.
    agent->addSubscriber(first->eventHandler(), events({1}), -1);
    agent->addSubscriber(busy->eventHandler(), events({1}), -1);

    Signal holderHolds;
    Signal passStarted;
    std::atomic<bool> holderReleasing{false};
    bool holderWasReleasing = false;
    first->eventAction = [&](const AgentRef&, const Mask&) { passStarted.set(); };
    busy->eventAction = [&](const AgentRef&, const Mask&) {
        holderWasReleasing = holderReleasing.load();
    };

    std::thread holder([&] {
        const SubscriberHandle lock(busy, ZOLSharedBase::WriteLock);
        holderHolds.set();
        EXPECT_TRUE(passStarted.waitFor(kReachTimeout));
        // Set while the lock is still held. A delivery to the busy subscriber can therefore see
        // true only after the holder was ready to let go.
        holderReleasing = true;
    });
    std::thread::id passId;
    std::thread passer([&] {
        passId = std::this_thread::get_id();
        // Without this wait the pass could reach the busy subscriber before the holder had locked
        // it, and nothing would be contended.
        EXPECT_TRUE(holderHolds.waitFor(kReachTimeout));
        postInTransaction(agent, 1);
    });
    holder.join();
    passer.join();

    EXPECT_EQ(log.all(), (Entries{"first:{1}", "busy:{1}"}));
    EXPECT_TRUE(holderWasReleasing);
    EXPECT_EQ(busy->threadSeen, passId);
    // One write level, taken by the pass itself: the holder's level is gone by then.
    EXPECT_EQ(busy->levelSeen, -1);
}

// Four threads run 200 transactions each, so 800 deliveries are due to each of the three
// subscriptions. Each notification carries a label made from its poster's thread id, which the
// handler compares with the thread it runs on.
TEST_F(ZOLNotificationDispatchTest, ConcurrentWritersEachGetTheirOwnDeliveries) {
    Watchdog watchdog;
    constexpr int kThreads = 4;
    constexpr int kTransactions = 200;
    const AgentHandle agent = makeAgent();
    SubscriberHandle shared = makeSubscriber("shared", false);
    shared->assignLock(agent);
    SubscriberHandle own = makeSubscriber("own");
    std::atomic<int> sharedCalls{0};
    std::atomic<int> ownCalls{0};
    std::atomic<int> wrongThread{0};
    std::atomic<int> notes{0};
    shared->eventAction = [&](const AgentRef&, const Mask& mask) {
        // The mask can hold only event 1 here, so two transactions merged into one delivery would
        // count once. A total of 800 shows that none were merged or lost.
        sharedCalls += static_cast<int>(mask.count());
    };
    own->eventAction = [&](const AgentRef&, const Mask& mask) {
        ownCalls += static_cast<int>(mask.count());
    };
    own->noteAction = [&](const AgentRef&, const ZOLNotificationBase* note) {
        // The label is built by the same hash and conversion as in the writer below, so a mismatch
        // means that the note was delivered on a thread other than its poster's.
        if (labelOf(note) !=
            std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id()))) {
            ++wrongThread;
        }
        ++notes;
    };
    agent->addSubscriber(shared->eventHandler(), events({1}), -1);
    agent->addSubscriber(own->eventHandler(), events({1}), -1);
    agent->addSubscriber(own->noteHandler(), NoteA::ClassInfo(), -1);

    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&] {
            const std::string me =
                std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id()));
            for (int i = 0; i < kTransactions; ++i) {
                transaction(agent, [&](TestAgent& a) {
                    a.postEvent(1);
                    a.postNotification(NoteA(me));
                });
            }
        });
    }
    for (std::thread& writer : writers) writer.join();

    EXPECT_EQ(sharedCalls.load(), kThreads * kTransactions);
    EXPECT_EQ(ownCalls.load(), kThreads * kTransactions);
    EXPECT_EQ(notes.load(), kThreads * kTransactions);
    EXPECT_EQ(wrongThread.load(), 0);
    EXPECT_FALSE(agent->isLocked());
    log.clear();
}

}  // namespace
