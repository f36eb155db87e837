// SPDX-License-Identifier: Apache-2.0
// ZOLNotificationDispatchThrowingTest.cpp
//
// The notification agent's delivery pass when a handler or a hook throws:
// the pass ends, the exception reaches the caller that ended the
// transaction or called notifySubscribers, and the locks are left as they
// were.

#include "ZOLCheckTestSupport.h"
#include "ZOLNotificationAgent.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ZOLNotificationTestSupport.h"

namespace {

using namespace zol_notification_test;

// ---- handlers that throw ----

TEST_F(ZOLNotificationDispatchTest, ThrowingNotificationHandlerEndsThePassAndReachesTheReleaser) {
    AgentHandle agent = makeAgent();
    SubscriberHandle spent = makeSubscriber("spent");
    SubscriberHandle thrower = makeSubscriber("thrower");
    SubscriberHandle later = makeSubscriber("later");
    SubscriberHandle ev = makeSubscriber("ev");
    bool armed = true;
    // Throws on its first call only: std::exchange returns true once and leaves armed false, so
    // the later passes get a normal return from the same handler.
    thrower->noteAction = [&](const AgentRef&, const ZOLNotificationBase*) {
        if (std::exchange(armed, false)) throw HandlerFailure();
    };
    agent->addSubscriber(spent->noteHandler(), NoteA::ClassInfo(), 1);
    agent->addSubscriber(thrower->noteHandler(), NoteA::ClassInfo(), 2);
    agent->addSubscriber(later->noteHandler(), NoteA::ClassInfo(), -1);
    agent->addSubscriber(ev->eventHandler(), events({1}), -1);

    bool caught = false;
    try {
        // The posts only queue. The pass runs when writer gives back its level at the end of the
        // try block, so the exception leaves through the handle's destructor.
        const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
        agent->postEvent(1);
        agent->postNotification(NoteA("n1"));
        agent->postNotification(NoteA("n2"));
    } catch (const HandlerFailure&) {
        caught = true;
    }
    ASSERT_TRUE(caught);
    // Delivery goes subscriber by subscriber, not note by note. The throw on n1 costs thrower its
    // n2, and later both notes.
    EXPECT_EQ(log.all(), (Entries{"spent:n1", "spent:n2", "thrower:n1"}));
    EXPECT_EQ(Live<LabelledNote>::instances.load(), 0);  // the pass's clones are gone
    EXPECT_FALSE(thrower->isLocked());
    // A count of 1 covers a whole pass: spent took two notes on it and is removed, although the
    // pass failed further on.
    EXPECT_FALSE(agent->hasSubscriber(spent->noteHandler(), NoteA::ClassInfo()));
    EXPECT_TRUE(agent->hasSubscriber(thrower->noteHandler(), NoteA::ClassInfo()));
    EXPECT_TRUE(agent->testEvent(1));  // the events step never ran
    // The writer gave its level back, and the agent handle its own.
    EXPECT_FALSE(agent->isLocked());
    EXPECT_EQ(agent->getNestingLevel(), 0);

    log.clear();
    // n1 and n2 left the queue with the failed pass, so no note handler is called here.
    agent->notifySubscribers();  // the pending event goes out
    EXPECT_FALSE(agent->isLocked());
    EXPECT_EQ(log.all(), (Entries{"ev:{1}"}));

    // The thrower kept its countdown of 2.
    log.clear();
    // Passes one and two reach thrower and later, pass three later alone: 2 + 2 + 1 = 5 entries.
    // Had the failed pass counted, the second thrower:n would be missing.
    for (int pass = 0; pass < 3; ++pass) {
        transaction(agent, [](TestAgent& a) { a.postNotification(NoteA("n")); });
    }
    EXPECT_EQ(log.all(), (Entries{"thrower:n", "later:n", "thrower:n", "later:n", "later:n"}));
}

TEST_F(ZOLNotificationDispatchTest, ThrowingEventHandlerReleasesItsLockAndSkipsTheRest) {
    AgentHandle agent = makeAgent();
    SubscriberHandle first = makeSubscriber("first");
    SubscriberHandle thrower = makeSubscriber("thrower");
    SubscriberHandle later = makeSubscriber("later");
    thrower->eventAction = [&](const AgentRef&, const Mask&) {
        // Checked inside the handler, so that the unlocked state after the pass proves a release
        // during unwinding and not a lock that was never taken.
        EXPECT_TRUE(thrower->isWriteLocked());
        throw HandlerFailure();
    };
    agent->addSubscriber(first->eventHandler(), events({1}), 1);
    agent->addSubscriber(thrower->eventHandler(), events({1}), 1);
    agent->addSubscriber(later->eventHandler(), events({1}), -1);
    EXPECT_THROW(postInTransaction(agent, 1), HandlerFailure);
    EXPECT_EQ(log.all(), (Entries{"first:{1}", "thrower:{1}"}));
    EXPECT_FALSE(thrower->isLocked());
    EXPECT_FALSE(agent->hasSubscriber(first->eventHandler()));
    EXPECT_TRUE(agent->hasSubscriber(thrower->eventHandler()));  // countdown kept
    EXPECT_FALSE(agent->testEvent(1));                           // taken over and lost
    EXPECT_EQ(agent->getNestingLevel(), 0);
    EXPECT_FALSE(agent->isLocked());
    EXPECT_EQ(log.all().size(), 2u);
}

// Hooks run before the pass takes anything from the queues, so a throw here leaves both the event
// and the note pending, whereas a throwing handler loses what its step had taken.
TEST_F(ZOLNotificationDispatchTest, ThrowingHookEndsThePassBeforeAnyDelivery) {
    Hook hook(log, "hook");
    AgentHandle agent = makeAgent();
    SubscriberHandle sub = makeSubscriber("s");
    bool armed = true;
    hook.action = [&] {
        if (std::exchange(armed, false)) throw HandlerFailure();
    };
    agent->addNotificationHook(hook.functor());
    agent->addSubscriber(sub->eventHandler(), events({1}), -1);
    agent->addSubscriber(sub->noteHandler(), NoteA::ClassInfo(), -1);
    EXPECT_THROW(transaction(agent,
                             [](TestAgent& a) {
                                 a.postEvent(1);
                                 a.postNotification(NoteA("n"));
                             }),
                 HandlerFailure);
    EXPECT_EQ(log.all(), (Entries{"hook"}));
    EXPECT_TRUE(agent->testEvent(1));
    EXPECT_TRUE(agent->testNotification(NoteA::ClassInfo()));
    EXPECT_FALSE(agent->isLocked());
    agent->notifySubscribers();
    // The log was not cleared: the first hook entry is from the failed pass. The note precedes the
    // event, although posted after it, because a pass delivers notifications first.
    EXPECT_EQ(log.all(), (Entries{"hook", "hook", "s:n", "s:{1}"}));
    EXPECT_FALSE(agent->isLocked());
}

TEST_F(ZOLNotificationDispatchTest, ThrowOutOfNotifySubscribersLeavesTheLockAsItWas) {
    // A write request under a read level, which the checked build reports.
    const zol_test::ExpectedChecks writeUnderRead;
    AgentHandle agent = makeAgent();
    SubscriberHandle shared = makeSubscriber("shared", false);
    // shared uses the agent's lock, so a level that the throw left behind on the subscriber would
    // show in the agent's own state.
    shared->assignLock(agent);
    SubscriberHandle later = makeSubscriber("later");
    shared->noteAction = [](const AgentRef&, const ZOLNotificationBase*) {
        throw HandlerFailure();
    };
    agent->addSubscriber(shared->noteHandler(), NoteA::ClassInfo(), -1);
    agent->addSubscriber(later->noteHandler(), NoteA::ClassInfo(), -1);
    agent->postNotification(NoteA("n"));
    EXPECT_THROW(agent->notifySubscribers(), HandlerFailure);
    EXPECT_FALSE(agent->isLocked());
    {
        // The failed pass must give back just what it took: the level has to be 1 again, neither 0
        // nor 2, for reader to release a level it still owns.
        const AgentHandle reader(agent, ZOLSharedBase::ReadLock);
        agent->postNotification(NoteA("m"));
        EXPECT_THROW(agent->notifySubscribers(), HandlerFailure);
        EXPECT_EQ(agent->getNestingLevel(), 1);
    }
    EXPECT_FALSE(agent->isLocked());
    // The first failed pass consumed n, so the second carries m alone. shared stays registered
    // after each throw, and later, behind it, gets neither note.
    EXPECT_EQ(log.all(), (Entries{"shared:n", "shared:m"}));
    EXPECT_EQ(Live<LabelledNote>::instances.load(), 0);
}

}  // namespace
