// SPDX-License-Identifier: Apache-2.0
// ZOLNotificationAgentTest.cpp
//
// The notification agent's own state: its class record and ID, posting,
// cancelling and testing events and notifications, adding, removing and
// querying subscriptions, the references they hold, allocation failures, and
// the agent's duplication and orphaning. The delivery pass is tested in
// ZOLNotificationDispatch*Test.cpp.

#include "ZOLNotificationAgent.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "ZOLException.h"
#include "ZOLNotificationTestSupport.h"
#include "ZOLSysAllocation.h"
#include "ZOLUUID.h"

namespace {

using namespace zol_notification_test;

/// A notification whose clone yields nothing, as an exhausted heap would.
class BarrenNote : public LabelledNote {
  public:
    // The constructor only labels the note; what sets the class apart is clone() below. It
    // declares no class record, so getClassInfo() on it answers with an inherited one.
    BarrenNote() : LabelledNote("barren") {}
    // With this override a post reaches the null-clone case without any allocation failure being
    // armed; postNotification() is expected to turn the null into std::bad_alloc and queue
    // nothing.
    ZOLNotificationBase* clone() const override { return nullptr; }
};

/// Derived from NoteA without a class record of its own: its clone, made by
/// NoteA's duplication, would be a NoteA.
class UnrecordedNote : public NoteA {
  public:
    // The label goes on to NoteA, so a clone made by NoteA's duplication would carry the right
    // text and still be the wrong class. Comparing labels could not show the difference; the
    // refusal has to rest on the class.
    explicit UnrecordedNote(std::string label_) : NoteA(std::move(label_)) {}
    // State that NoteA does not know of, and that a clone of class NoteA would therefore lose.
    int extra = 7;
};

/// An agent with a class record of its own, so that its duplicate is of the
/// same class and can be probed through the same members.
class CopyableAgent : public ZOLNotificationAgent {
    // Pairs with ZOL_IMPLEMENT_CLASS below. The class record is what lets duplicateObject() yield
    // a CopyableAgent, which the duplication test checks with a dynamic_cast.
    ZOL_DECLARE_CLASS(CopyableAgent)

  public:
    using ZOLNotificationAgent::addNotificationHook;
    using ZOLNotificationAgent::getEvents;
    using ZOLNotificationAgent::NotificationHookNil;
    using ZOLNotificationAgent::postEvent;
    using ZOLNotificationAgent::postNotification;
    using ZOLNotificationAgent::testNotification;

    CopyableAgent() = default;

  protected:
    // Duplication comes through here. The member `live` is left out of the initializer list, so
    // the duplicate gets a freshly constructed one and not a copy of the source's.
    CopyableAgent(const CopyableAgent& source, CopyMode mode)
        : ZOLNotificationAgent(source, mode) {}
    // Protected, so an agent cannot be made as a local variable or deleted from a test: its
    // lifetime goes through reference counts, and the tests hold it by ZOLSharedHandle.
    ~CopyableAgent() override = default;

  private:
    // Uses the counter of TestAgent, not one of its own, so both agent classes are counted in
    // Live<TestAgent>::instances.
    Live<TestAgent> live;
};

ZOL_IMPLEMENT_CLASS(CopyableAgent, ZOLNotificationAgent)

/// A callee that is a dynamic object but not a shared one.
class DynamicListener : public ZOLDynamicObject {
  public:
    DynamicListener() = default;
    // Both handlers add to the same counter, so a pass that delivers one event mask and one
    // notification raises it by 2.
    void onEvents(const AgentRef&, const Mask&) { ++calls; }
    void onNote(const AgentRef&, const ZOLNotificationBase*) { ++calls; }
    int calls = 0;
};

// Base of the plain tests here and, through further fixtures, of the null-callee and
// many-subscriber tests, so that they all share the TearDown() below.
class ZOLNotificationAgentTest : public NotificationTest {
  protected:
    // Allocation failures are switched off before the base class tears down. A test that ends
    // early, by a failed ASSERT or an exception, could otherwise leave a failure armed that
    // strikes during the clean-up.
    void TearDown() override {
        ZOLSysFailAllocations(0, 0);
        NotificationTest::TearDown();
    }
};

// A template because the agent throws different exception classes, here ZOLEInvalidArgument and
// ZOLEAlreadyRegistered, and both offer the same three getters. It is called from catch blocks,
// where the exception is still alive.
template <class E>
void expectMessage(const E& error, const std::u16string& message) {
    EXPECT_EQ(error.getMessage(), message);
    EXPECT_EQ(error.getSourceFile(), kAgentSource);
    // The line number is only required to be positive, so edits that move the throwing statement
    // within the agent's source do not break the tests.
    EXPECT_GT(error.getLine(), 0);
}

// ---- class record and ID ----

TEST_F(ZOLNotificationAgentTest, ClassRecordHasSharedObjectParentAndFactory) {
    const ZOLClassInfo& record = ZOLNotificationAgent::ClassInfo();
    EXPECT_EQ(record.getParent(), &ZOLSharedObject::ClassInfo());
    // The agent has a single parent in the class records, so the second slot must be null and not
    // a repeat of the first.
    EXPECT_EQ(record.getSecondParent(), nullptr);
    // A null factory would leave createObject() nothing to call; FactoryCreatesAWorkingAgent
    // depends on it.
    EXPECT_NE(record.getFactory(), nullptr);
    EXPECT_EQ(ZOLNotificationAgent::ClassName(), "ZOLNotificationAgent");
    EXPECT_TRUE(record.isDerivedFrom(ZOLSharedObject::ClassInfo()));
    // ZOLDynamicObject is not the direct parent, so this passes only if isDerivedFrom() follows
    // the chain of parents beyond the first step.
    EXPECT_TRUE(record.isDerivedFrom(ZOLDynamicObject::ClassInfo()));
}

TEST_F(ZOLNotificationAgentTest, ClassIdIsTheGivenUuid) {
    // The literal pins the ID: a change of the agent's UUID has to be made here as well.
    EXPECT_EQ(ZOLNotificationAgent::ClassID(), ZOLUUID("8b77a43f-5b1d-11d2-9942-00207814a88a"));
    EXPECT_NE(ZOLNotificationAgent::ClassID(), ZOLSharedObject::ClassID());
    const AgentHandle agent = makeAgent();
    // Asked through the object, the ID must be the same as the static one. The object is a
    // TestAgent, so this also shows that the test class reports the agent's ID and not another.
    EXPECT_EQ(agent->getClassID(), ZOLNotificationAgent::ClassID());
}

TEST_F(ZOLNotificationAgentTest, FactoryCreatesAWorkingAgent) {
    // The factory returns the general base type, hence the cast below. Both pointers are checked
    // with ASSERT, since going on with a null one would crash the test run.
    ZOLDynamicObject* made = ZOLNotificationAgent::ClassInfo().createObject();
    ASSERT_NE(made, nullptr);
    auto* created = dynamic_cast<ZOLNotificationAgent*>(made);
    ASSERT_NE(created, nullptr);
    const ZOLSharedHandle<ZOLNotificationAgent> agent(created);
    // The handle's reference is the only one, so createObject() hands the object over without a
    // reference of its own. duplicateObject() differs: its result carries one that the caller must
    // give back, as the duplication test does.
    EXPECT_EQ(agent->getReferenceCount(), 1u);
    EXPECT_EQ(&agent->getClassInfo(), &ZOLNotificationAgent::ClassInfo());
    EXPECT_EQ(agent->getClassID(), ZOLNotificationAgent::ClassID());
    // An agent made by the factory has a mutex from the start, so write transactions on it work
    // without a call of assignLock().
    EXPECT_NE(agent->getSharedMutex(), nullptr);

    SubscriberHandle sub = makeSubscriber("s");
    {
        // The write level lasts until the end of this block. Its release ends the transaction and
        // with it runs a pass, but nothing was posted, so the new subscriber is not called.
        const ZOLSharedHandle<ZOLNotificationAgent> writer(agent, ZOLSharedBase::WriteLock);
        agent->addSubscriber(sub->eventHandler(), events({1}), -1);
    }
    agent->notifySubscribers();  // nothing pending: no call
    EXPECT_EQ(sub->eventCalls, 0);
    // A pass with nothing pending neither calls a subscription nor uses it up.
    EXPECT_TRUE(agent->hasSubscriber(sub->eventHandler()));
}

// ---- events ----

TEST_F(ZOLNotificationAgentTest, RepeatedPostsCollapseAndCancelClearsOneEvent) {
    const AgentHandle agent = makeAgent();
    // Held to the end of the test, so no pass runs between the steps and getEvents() shows what
    // the calls alone have done.
    const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
    agent->postEvent(5);
    agent->postEvent(5);
    agent->postEvent(5);
    agent->postEvent(7);
    // Pending events form a set and not a queue: three posts of 5 and one of 7 leave the mask {5,
    // 7}. This is also why a single cancelEvent(5) is enough to undo all three posts.
    EXPECT_EQ(agent->getEvents(), events({5, 7}));
    EXPECT_TRUE(agent->testEvent(5));
    EXPECT_FALSE(agent->testEvent(6));
    agent->cancelEvent(5);
    EXPECT_FALSE(agent->testEvent(5));
    EXPECT_EQ(agent->getEvents(), events({7}));
    agent->cancelEvent(6);  // not posted: nothing happens
    EXPECT_EQ(agent->getEvents(), events({7}));
    // 0 and 63 are the two ends of the valid range. Together with the 7 that is still pending they
    // give {0, 7, 63}.
    agent->postEvent(0);
    agent->postEvent(63);
    EXPECT_EQ(agent->getEvents(), events({0, 7, 63}));
    agent->cancelEvents();
    EXPECT_TRUE(agent->getEvents().none());
}

TEST_F(ZOLNotificationAgentTest, EventNumbersFrom64ThrowOutOfRangeAndChangeNothing) {
    const AgentHandle agent = makeAgent();
    const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
    agent->postEvent(4);
    // 64 is the first number out of range, and ~0u is the largest an unsigned can hold. A number
    // reduced modulo 64 would not throw but hit a valid event: 64 would become 0, 65 would become
    // 1.
    for (unsigned n : {64u, 65u, 1000u, ~0u}) {
        EXPECT_THROW(agent->postEvent(n), std::out_of_range) << n;
        EXPECT_THROW(agent->cancelEvent(n), std::out_of_range) << n;
        EXPECT_THROW((void)agent->testEvent(n), std::out_of_range) << n;
        // Checked after each number, so a call that throws but has already changed the mask is
        // caught. Only the event 4 posted before the loop may be there.
        EXPECT_EQ(agent->getEvents(), events({4})) << n;
    }
}

// ---- notifications ----

TEST_F(ZOLNotificationAgentTest, CancelNotificationDestroysEveryCloneOfExactlyThatRecord) {
    const AgentHandle agent = makeAgent();
    SubscriberHandle subA = makeSubscriber("a");
    SubscriberHandle subB = makeSubscriber("b");
    transaction(agent, [&](TestAgent& a) {
        a.addSubscriber(subA->noteHandler(), NoteA::ClassInfo(), -1);
        a.addSubscriber(subB->noteHandler(), NoteB::ClassInfo(), -1);
        a.postNotification(NoteA("a1"));
        a.postNotification(NoteA("a2"));
        a.postNotification(NoteB("b1"));
        EXPECT_TRUE(a.testNotification(NoteA::ClassInfo()));
        EXPECT_TRUE(a.testNotification(NoteB::ClassInfo()));
        // The temporaries passed to postNotification() are destroyed at the end of their
        // statements, so the three live objects are the queue's clones.
        EXPECT_EQ(Live<LabelledNote>::instances.load(), 3);

        // Takes out both a1 and a2, so the count falls from 3 to 1. The record is compared
        // exactly, and b1 stays queued.
        a.cancelNotification(NoteA::ClassInfo());
        EXPECT_EQ(Live<LabelledNote>::instances.load(), 1);
        EXPECT_FALSE(a.testNotification(NoteA::ClassInfo()));
        EXPECT_TRUE(a.testNotification(NoteB::ClassInfo()));

        a.cancelNotification(NoteA::ClassInfo());  // none left: nothing happens
        EXPECT_TRUE(a.testNotification(NoteB::ClassInfo()));
    });
    // The pass at the end of the transaction finds b1 alone. Subscriber "a" is still subscribed
    // but has nothing to receive.
    EXPECT_EQ(log.all(), (std::vector<std::string>{"b:b1"}));
    // The queue's clones do not outlive the pass that delivers them.
    EXPECT_EQ(Live<LabelledNote>::instances.load(), 0);
}

TEST_F(ZOLNotificationAgentTest, CancelNotificationsDestroysTheWholeQueue) {
    const AgentHandle agent = makeAgent();
    SubscriberHandle sub = makeSubscriber("s");
    transaction(agent, [&](TestAgent& a) {
        a.addSubscriber(sub->noteHandler(), NoteA::ClassInfo(), -1);
        a.postNotification(NoteA("a1"));
        a.postNotification(NoteB("b1"));
        a.cancelNotifications();
        // Checked inside the transaction: the clones are destroyed by the cancelling call itself
        // and not by the pass at the end.
        EXPECT_EQ(Live<LabelledNote>::instances.load(), 0);
        EXPECT_FALSE(a.testNotification(NoteA::ClassInfo()));
        // Nobody subscribes to NoteB here, yet its clone was queued too; cancelNotifications()
        // takes notifications whether or not they have a subscriber.
        EXPECT_FALSE(a.testNotification(NoteB::ClassInfo()));
    });
    EXPECT_TRUE(log.all().empty());
}

TEST_F(ZOLNotificationAgentTest, NotificationWithoutARecordOfItsOwnIsRefusedAndNothingQueued) {
    const AgentHandle agent = makeAgent();
    SubscriberHandle sub = makeSubscriber("s");
    transaction(agent, [&](TestAgent& a) {
        a.addSubscriber(sub->noteHandler(), NoteA::ClassInfo(), -1);
        try {
            // Through a base reference: posted as an UnrecordedNote it does not compile.
            a.postNotification(static_cast<const ZOLNotificationBase&>(UnrecordedNote("sliced")));
            // Reached only if the post did not throw, so a missing exception counts as a failure
            // instead of passing unnoticed.
            ADD_FAILURE() << "no exception";
        } catch (const ZOLEInvalidArgument& error) {
            expectMessage(error,
                          u"The notification's class has no class record of its own: its clone "
                          u"would be an object of a base class");
        }
        // The refused clone would have been a NoteA, so NoteA's record is the one to ask for a
        // leftover.
        EXPECT_FALSE(a.testNotification(NoteA::ClassInfo()));
        EXPECT_EQ(Live<LabelledNote>::instances.load(), 0);  // the sliced clone is gone
        // A refused post must leave the queue usable: this one is accepted and is the only
        // notification in the log.
        a.postNotification(NoteA("whole"));
    });
    EXPECT_EQ(log.all(), (std::vector<std::string>{"s:whole"}));
}

TEST_F(ZOLNotificationAgentTest, BaseRecordIsNotPendingWhenOnlyDerivedNotificationsAre) {
    const AgentHandle agent = makeAgent();
    const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
    agent->postNotification(NoteB("b1"));
    EXPECT_TRUE(agent->testNotification(NoteB::ClassInfo()));
    // testNotification() looks for the exact record. A pending NoteB does not answer for NoteA or
    // for ZOLNotificationBase, so a caller interested in several classes has to ask for each.
    EXPECT_FALSE(agent->testNotification(NoteA::ClassInfo()));
    EXPECT_FALSE(agent->testNotification(ZOLNotificationBase::ClassInfo()));
}

TEST_F(ZOLNotificationAgentTest, QueuedCloneIsIndependentOfTheCallersNotification) {
    const AgentHandle agent = makeAgent();
    SubscriberHandle sub = makeSubscriber("s");
    transaction(agent, [&](TestAgent& a) {
        a.addSubscriber(sub->noteHandler(), NoteA::ClassInfo(), -1);
        {
            NoteA original("first");
            a.postNotification(original);
            EXPECT_EQ(original.label, "first");
            EXPECT_FALSE(original.isOrphaned());
            // The first clone was taken when the notification was posted, so this assignment
            // cannot reach it. The log below therefore shows "first" and then "changed", in the
            // order of posting.
            original.label = "changed";
            a.postNotification(original);  // the same object twice: two clones
        }
        // The original left its scope above, so the two live objects are the clones and the queue
        // does not depend on the caller's object.
        EXPECT_EQ(Live<LabelledNote>::instances.load(), 2);
    });
    EXPECT_EQ(log.all(), (std::vector<std::string>{"s:first", "s:changed"}));
}

TEST_F(ZOLNotificationAgentTest, FailedCloneThrowsBadAllocAndQueuesNothing) {
    const AgentHandle agent = makeAgent();
    SubscriberHandle sub = makeSubscriber("s");
    transaction(agent, [&](TestAgent& a) {
        a.addSubscriber(sub->noteHandler(), NoteA::ClassInfo(), -1);
        a.postNotification(NoteA("kept"));
        // Constructed before the failure is armed, so that the failure falls into the post and not
        // into the making of the test's own object.
        const NoteA lost("lost");
        // The first argument is how many allocations still succeed, the second how many fail after
        // them: 0 and 1 make the very next one fail. The pair 0, 0 switches failures off again.
        ZOLSysFailAllocations(0, 1);
        EXPECT_THROW(a.postNotification(lost), std::bad_alloc);
        // Proves that the std::bad_alloc came from the armed failure and that it struck exactly
        // once.
        EXPECT_EQ(ZOLSysFailedAllocations(), 1u);
        ZOLSysFailAllocations(0, 0);
        EXPECT_EQ(Live<LabelledNote>::instances.load(), 2);  // "kept"'s clone and `lost`

        // The second way to fail: no allocation is refused, but clone() returns null. The caller
        // sees the same exception in both cases.
        EXPECT_THROW(a.postNotification(static_cast<const ZOLNotificationBase&>(BarrenNote())),
                     std::bad_alloc);
        // BarrenNote has no record of its own, so a temporary is asked for the one it reports, and
        // nothing may be queued under it.
        EXPECT_FALSE(a.testNotification(BarrenNote().getClassInfo()));
    });
    // "kept" was queued before both failures and is still delivered, so a failed post does not
    // disturb what was pending.
    EXPECT_EQ(log.all(), (std::vector<std::string>{"s:kept"}));
}

// ---- subscriptions ----

TEST_F(ZOLNotificationAgentTest, SecondEventSubscriptionOfAHandlerThrowsAndKeepsTheFirst) {
    const AgentHandle agent = makeAgent();
    SubscriberHandle sub = makeSubscriber("s");
    transaction(agent, [&](TestAgent& a) {
        // A count of 2 and not -1, so that the passes further down can show whether the refused
        // call touched the countdown.
        a.addSubscriber(sub->eventHandler(), events({1}), 2);
        try {
            // The different mask does not make it a different subscription: an event handler may
            // be subscribed once per agent, and a change of mask goes through setEventMask().
            a.addSubscriber(sub->eventHandler(), events({2}), -1);
            ADD_FAILURE() << "no exception";
        } catch (const ZOLEAlreadyRegistered& error) {
            expectMessage(error,
                          u"The subscriber has already registered the specified event handler");
        }
        Mask mask;
        a.getEventMask(sub->eventHandler(), mask);
        EXPECT_EQ(mask, events({1}));
    });
    // The first subscription keeps its countdown of 2.
    for (int pass = 0; pass < 3; ++pass) {
        // Three passes against a count of 2. The first brings it to 1, the second to 0 and ends
        // the subscription, and the third finds no subscriber. The subscribing transaction posted
        // nothing and so used up none of the count.
        transaction(agent, [](TestAgent& a) { a.postEvent(1); });
    }
    EXPECT_EQ(sub->eventCalls, 2);
    EXPECT_FALSE(agent->hasSubscriber(sub->eventHandler()));
}

TEST_F(ZOLNotificationAgentTest, NotificationHandlerMaySubscribeToTwoRecordsOnceEach) {
    const AgentHandle agent = makeAgent();
    SubscriberHandle sub = makeSubscriber("s");
    transaction(agent, [&](TestAgent& a) {
        a.addSubscriber(sub->noteHandler(), NoteA::ClassInfo(), -1);
        // For notifications the handler and the record together identify a subscription, so the
        // same handler is accepted for a second record. The count of 1 differs from the refused
        // call's -1 to show which of them survives.
        a.addSubscriber(sub->noteHandler(), NoteB::ClassInfo(), 1);
        try {
            a.addSubscriber(sub->noteHandler(), NoteB::ClassInfo(), -1);
            ADD_FAILURE() << "no exception";
        } catch (const ZOLEAlreadyRegistered& error) {
            expectMessage(
                error, u"The subscriber has already registered the specified notification handler");
        }
        EXPECT_TRUE(a.hasSubscriber(sub->noteHandler(), NoteA::ClassInfo()));
        EXPECT_TRUE(a.hasSubscriber(sub->noteHandler(), NoteB::ClassInfo()));
        a.postNotification(NoteA("a1"));
        a.postNotification(NoteB("b1"));
    });
    // One entry per notification: each is delivered through the subscription to its own record.
    EXPECT_EQ(log.all(), (std::vector<std::string>{"s:a1", "s:b1"}));
    // The subscription to B kept its count of 1 and is gone; the one to A stays.
    EXPECT_FALSE(agent->hasSubscriber(sub->noteHandler(), NoteB::ClassInfo()));
    EXPECT_TRUE(agent->hasSubscriber(sub->noteHandler(), NoteA::ClassInfo()));
}

TEST_F(ZOLNotificationAgentTest, RemovingAnUnknownSubscriberChangesNothing) {
    const AgentHandle agent = makeAgent();
    SubscriberHandle kept = makeSubscriber("kept");
    SubscriberHandle stranger = makeSubscriber("stranger");
    transaction(agent, [&](TestAgent& a) {
        a.addSubscriber(kept->eventHandler(), events({1}), -1);
        a.addSubscriber(kept->noteHandler(), NoteA::ClassInfo(), -1);
        EXPECT_NO_THROW(a.removeSubscriber(stranger->eventHandler()));
        EXPECT_NO_THROW(a.removeSubscriber(stranger->noteHandler(), NoteA::ClassInfo()));
        // A known handler with a record it is not subscribed to is as unknown as a stranger.
        EXPECT_NO_THROW(a.removeSubscriber(kept->noteHandler(), NoteB::ClassInfo()));
        // Same subscriber object but another handler: a handler is identified by more than the
        // object it is bound to.
        EXPECT_NO_THROW(a.removeSubscriber(kept->otherEventHandler()));
        a.postEvent(1);
        a.postNotification(NoteA("a1"));
    });
    // The notification comes first although the event was posted first: a pass delivers the
    // notifications and then the events. Many of the expected logs below rest on this order.
    EXPECT_EQ(log.all(), (std::vector<std::string>{"kept:a1", "kept:{1}"}));
}

TEST_F(ZOLNotificationAgentTest, RemovingTheMiddleSubscriptionKeepsTheOthersInOrder) {
    const AgentHandle agent = makeAgent();
    SubscriberHandle p = makeSubscriber("p");
    SubscriberHandle q = makeSubscriber("q");
    SubscriberHandle r = makeSubscriber("r");
    transaction(agent, [&](TestAgent& a) {
        // Subscribing in the order p, q, r fixes the order of delivery, in the list of event
        // handlers and in that of notification handlers alike.
        for (Subscriber* s : {p.get(), q.get(), r.get()}) {
            a.addSubscriber(s->eventHandler(), events({1}), -1);
            a.addSubscriber(s->noteHandler(), NoteA::ClassInfo(), -1);
        }
        a.removeSubscriber(q->eventHandler());
        a.removeSubscriber(q->noteHandler(), NoteA::ClassInfo());
        a.postEvent(1);
        a.postNotification(NoteA("n"));
    });
    // Removing q from the middle must close the gap without moving r ahead of p. The last
    // subscription moved into the gap would pass with three subscribers but fail in the tests with
    // 10000.
    EXPECT_EQ(log.all(), (std::vector<std::string>{"p:n", "r:n", "p:{1}", "r:{1}"}));
}

TEST_F(ZOLNotificationAgentTest, RemovingOneRecordKeepsTheHandlersOtherSubscriptions) {
    const AgentHandle agent = makeAgent();
    SubscriberHandle sub = makeSubscriber("s");
    transaction(agent, [&](TestAgent& a) {
        a.addSubscriber(sub->noteHandler(), NoteA::ClassInfo(), -1);
        a.addSubscriber(sub->noteHandler(), NoteB::ClassInfo(), -1);
        // The handler stays subscribed to NoteB, so the a1 posted below finds no subscriber and is
        // missing from the log while b1 arrives.
        a.removeSubscriber(sub->noteHandler(), NoteA::ClassInfo());
        EXPECT_FALSE(a.hasSubscriber(sub->noteHandler(), NoteA::ClassInfo()));
        EXPECT_TRUE(a.hasSubscriber(sub->noteHandler(), NoteB::ClassInfo()));
        a.postNotification(NoteA("a1"));
        a.postNotification(NoteB("b1"));
    });
    EXPECT_EQ(log.all(), (std::vector<std::string>{"s:b1"}));
}

TEST_F(ZOLNotificationAgentTest, EventMaskIsReadAndReplacedPerHandler) {
    const AgentHandle agent = makeAgent();
    SubscriberHandle sub = makeSubscriber("s");
    transaction(agent, [&](TestAgent& a) {
        // An arbitrary marker: if getEventMask() cleared or overwrote its output for an unknown
        // handler, the 42 would be lost. Callers therefore have to initialise the mask or ask
        // hasSubscriber() first.
        Mask out = events({42});
        a.getEventMask(sub->eventHandler(), out);  // not subscribed: untouched
        EXPECT_EQ(out, events({42}));
        a.setEventMask(sub->eventHandler(), events({1}));  // not subscribed: ignored
        EXPECT_FALSE(a.hasSubscriber(sub->eventHandler()));

        a.addSubscriber(sub->eventHandler(), events({1, 2}), 2);
        a.getEventMask(sub->eventHandler(), out);
        EXPECT_EQ(out, events({1, 2}));
        // The new mask replaces {1, 2} and is not added to it, and it applies to the pass of this
        // same transaction. Events 1 and 3 are both posted below, but the handler receives just
        // {3}.
        a.setEventMask(sub->eventHandler(), events({3}));
        a.getEventMask(sub->eventHandler(), out);
        EXPECT_EQ(out, events({3}));
        a.postEvent(1);
        a.postEvent(3);
    });
    transaction(agent, [](TestAgent& a) { a.postEvent(1); });  // misses the new mask
    // A pass whose events miss the mask does not use up the count. Of the 2 deliveries, the first
    // transaction took one, the post of 1 took none, and this one takes the last.
    transaction(agent, [](TestAgent& a) { a.postEvent(3); });
    EXPECT_EQ(log.all(), (std::vector<std::string>{"s:{3}", "s:{3}"}));
    // The countdown of 2 survived the mask change.
    EXPECT_FALSE(agent->hasSubscriber(sub->eventHandler()));
}

TEST_F(ZOLNotificationAgentTest, HandlerWithoutBodyIsRejectedAndNothingChanges) {
    const AgentHandle agent = makeAgent();
    SubscriberHandle sub = makeSubscriber("s");
    transaction(agent, [&](TestAgent& a) {
        a.addSubscriber(sub->eventHandler(), events({1}), -1);
        // A default-constructed functor has nothing to call. It is refused when subscribing, so
        // the error reaches the caller who made it and not a later pass.
        EXPECT_THROW(a.addSubscriber(EventHandler(), events({1}), -1), ZOLEInvalidArgument);
        EXPECT_THROW(a.addSubscriber(NotificationHandler(), NoteA::ClassInfo(), -1),
                     ZOLEInvalidArgument);
        // Asking about an empty handler is allowed and answers false; only subscribing one throws.
        EXPECT_FALSE(a.hasSubscriber(EventHandler()));
        EXPECT_FALSE(a.hasSubscriber(NotificationHandler(), NoteA::ClassInfo()));
        a.postEvent(1);
        a.postNotification(NoteA("a1"));
    });
    EXPECT_EQ(log.all(), (std::vector<std::string>{"s:{1}"}));
}

/// A handler or hook built on a null object, and how the agent is given it.
enum class NullCallee { EventSubscription, NotificationSubscription, NotificationHook };

// Deriving from the agent's fixture keeps its TearDown(); the interface adds GetParam().
class ZOLNotificationAgentNullCalleeTest : public ZOLNotificationAgentTest,
                                           public testing::WithParamInterface<NullCallee> {};

TEST_P(ZOLNotificationAgentNullCalleeTest, FunctorOnANullObjectIsRejectedAndNothingChanges) {
    const AgentHandle agent = makeAgent();
    SubscriberHandle sub = makeSubscriber("s");
    // Typed null pointers: ZOLMakeFunctor() needs the class to match the member function. The
    // functors built on them have a body, unlike those of the test above, and lack only the
    // object.
    Subscriber* const none = nullptr;
    Hook* const noHook = nullptr;
    transaction(agent, [&](TestAgent& a) {
        a.addSubscriber(sub->eventHandler(), events({1}), -1);
        a.addSubscriber(sub->noteHandler(), NoteA::ClassInfo(), -1);
        try {
            switch (GetParam()) {
                case NullCallee::EventSubscription:
                    a.addSubscriber(ZOLMakeFunctor(EventHandlerNil, none, &Subscriber::onEvents),
                                    events({1}), -1);
                    break;
                case NullCallee::NotificationSubscription:
                    a.addSubscriber(
                        ZOLMakeFunctor(NotificationHandlerNil, none, &Subscriber::onNote),
                        NoteA::ClassInfo(), -1);
                    break;
                case NullCallee::NotificationHook:
                    a.addNotificationHook(
                        ZOLMakeFunctor(TestAgent::NotificationHookNil, noHook, &Hook::run));
                    break;
            }
            // Shared by the three cases, since each of them leaves the switch by break if nothing
            // was thrown.
            ADD_FAILURE() << "no exception";
        } catch (const ZOLEInvalidArgument& error) {
            expectMessage(error, u"The functor is bound to no object and cannot be called");
        }
        a.postEvent(1);
        a.postNotification(NoteA("n"));
    });
    // A refused hook must not run in the pass either, and a refused subscription must not cause a
    // second call: each subscription made before the attempt delivers once.
    EXPECT_EQ(log.all(), (std::vector<std::string>{"s:n", "s:{1}"}));
    // The test's handle and the two accepted subscriptions make 3; a refused functor leaves no
    // reference behind.
    EXPECT_EQ(sub->getReferenceCount(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Registrations, ZOLNotificationAgentNullCalleeTest,
                         testing::Values(NullCallee::EventSubscription,
                                         NullCallee::NotificationSubscription,
                                         NullCallee::NotificationHook),
                         [](const testing::TestParamInfo<NullCallee>& info) {
                             // Turns the parameter into the last part of the test's name. There is
                             // no default label, so compilers that check switches over enums can
                             // point out an enumerator added later.
                             switch (info.param) {
                                 case NullCallee::EventSubscription:
                                     return std::string("EventSubscription");
                                 case NullCallee::NotificationSubscription:
                                     return std::string("NotificationSubscription");
                                 case NullCallee::NotificationHook:
                                     // Leaves the switch for the return below, so that the lambda
                                     // returns a string on every path.
                                     break;
                             }
                             return std::string("NotificationHook");
                         });

TEST_F(ZOLNotificationAgentTest, SubscriptionKeepsItsSubscriberAliveUntilItEnds) {
    const AgentHandle agent = makeAgent();
    SubscriberHandle sub = makeSubscriber("s");
    // Both functors are made now because `sub` is set to null further down, and they are still
    // needed to name the subscriptions when removing them.
    const EventHandler handler = sub->eventHandler();
    const NotificationHandler noteHandler = sub->noteHandler();
    transaction(agent, [&](TestAgent& a) {
        a.addSubscriber(handler, events({1}), -1);
        a.addSubscriber(noteHandler, NoteA::ClassInfo(), -1);
    });
    // One for the handle and one for each subscription. The two local functors exist as well but
    // do not count: a functor by itself does not keep its object alive, a subscription does.
    EXPECT_EQ(sub->getReferenceCount(), 3u);
    sub = nullptr;  // the client's last handle
    EXPECT_EQ(Live<Subscriber>::instances.load(), 1);

    transaction(agent, [&](TestAgent& a) {
        a.postEvent(1);
        // Removed before the transaction ends, so the event just posted is not delivered to it;
        // the log stays empty to the end.
        a.removeSubscriber(handler);
    });
    EXPECT_EQ(Live<Subscriber>::instances.load(), 1);  // still held by the notification one
    transaction(agent, [&](TestAgent& a) { a.removeSubscriber(noteHandler, NoteA::ClassInfo()); });
    // Without a handle or a subscription nothing refers to the subscriber any more, and removing
    // the second subscription destroys it.
    EXPECT_EQ(Live<Subscriber>::instances.load(), 0);
    EXPECT_TRUE(log.all().empty());
}

TEST_F(ZOLNotificationAgentTest, CountOfZeroAndOfOneBothLastOneDelivery) {
    const AgentHandle agent = makeAgent();
    SubscriberHandle zero = makeSubscriber("zero");
    SubscriberHandle one = makeSubscriber("one");
    transaction(agent, [&](TestAgent& a) {
        // 0 does not mean unlimited or no delivery at all: it behaves like 1. Unlimited is -1, as
        // in the other tests.
        a.addSubscriber(zero->eventHandler(), events({1}), 0);
        a.addSubscriber(one->eventHandler(), events({1}), 1);
        a.addSubscriber(zero->noteHandler(), NoteA::ClassInfo(), 0);
        a.addSubscriber(one->noteHandler(), NoteA::ClassInfo(), 1);
    });
    // The second pass has the same posts but finds the subscriptions gone, so the log holds the
    // entries of the first pass only.
    for (int pass = 0; pass < 2; ++pass) {
        transaction(agent, [](TestAgent& a) {
            a.postEvent(1);
            a.postNotification(NoteA("n"));
        });
    }
    EXPECT_EQ(log.all(), (std::vector<std::string>{"zero:n", "one:n", "zero:{1}", "one:{1}"}));
    // The two subscribers are alive through the local handles alone.
    EXPECT_EQ(Live<Subscriber>::instances.load(), 2);
}

TEST_F(ZOLNotificationAgentTest, CalleeThatIsNoSharedObjectGetsNoSubscriberAndNoLock) {
    const AgentHandle agent = makeAgent();
    PlainListener plain;
    DynamicListener dynamic;
    const EventHandler dynamicEvents =
        ZOLMakeFunctor(EventHandlerNil, &dynamic, &DynamicListener::onEvents);
    const NotificationHandler dynamicNotes =
        ZOLMakeFunctor(NotificationHandlerNil, &dynamic, &DynamicListener::onNote);
    transaction(agent, [&](TestAgent& a) {
        a.addSubscriber(plain.eventHandler(), events({2}), -1);
        a.addSubscriber(dynamicEvents, events({2}), -1);
        a.addSubscriber(dynamicNotes, NoteA::ClassInfo(), -1);
        a.postEvent(2);
        a.postNotification(NoteA("n"));
    });
    EXPECT_EQ(plain.calls, 1);
    EXPECT_EQ(plain.lastEvents, events({2}));
    EXPECT_EQ(plain.agentLevel, -2);  // the writer's level and the agent handle's, nothing more
    // One for the event and one for the notification, since both handlers of DynamicListener share
    // the counter.
    EXPECT_EQ(dynamic.calls, 2);

    // Outside any transaction only the agent handle's read level is held.
    agent->postEvent(2);
    agent->notifySubscribers();
    EXPECT_EQ(plain.calls, 2);
    EXPECT_EQ(plain.agentLevel, 1);
    // The level taken for the call is given back: after the pass the agent is unlocked again.
    EXPECT_FALSE(agent->isLocked());

    // These callees are not reference-counted, so their subscriptions do not keep them alive. They
    // are local variables declared after the agent and destroyed before it, and must be
    // unsubscribed first.
    transaction(agent, [&](TestAgent& a) {
        a.removeSubscriber(plain.eventHandler());
        a.removeSubscriber(dynamicEvents);
        a.removeSubscriber(dynamicNotes, NoteA::ClassInfo());
    });
}

TEST_F(ZOLNotificationAgentTest, AllocationFailureWhileSubscribingChangesNothing) {
    const AgentHandle agent = makeAgent();
    std::vector<SubscriberHandle> present;
    const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
    for (int i = 0; i < 3; ++i) {
        present.push_back(makeSubscriber("p" + std::to_string(i)));
        agent->addSubscriber(present.back()->eventHandler(), events({1}), -1);
        agent->addSubscriber(present.back()->noteHandler(), NoteA::ClassInfo(), -1);
    }
    SubscriberHandle late = makeSubscriber("late");
    // Made outside the loops, so that the failures armed there fall into addSubscriber() and not
    // into the making of the functors.
    const EventHandler lateEvents = late->eventHandler();
    const NotificationHandler lateNotes = late->noteHandler();

    unsigned failures = 0;
    // Each round lets k allocations succeed and fails the next, until a call gets through. If
    // addSubscriber() made three allocations, the rounds for k of 0, 1 and 2 would fail and the
    // one for 3 would end the loop.
    for (unsigned k = 0;; ++k) {
        ZOLSysFailAllocations(k, 1);
        try {
            agent->addSubscriber(lateEvents, events({1}), -1);
            ZOLSysFailAllocations(0, 0);
            break;
        } catch (const std::bad_alloc&) {
            // Switched off before the checks, which may allocate themselves.
            ZOLSysFailAllocations(0, 0);
            ++failures;
            EXPECT_FALSE(agent->hasSubscriber(lateEvents)) << k;
            // Only the test's handle may be left: a reference taken for the new subscription has
            // to be returned when a later step fails.
            EXPECT_EQ(late->getReferenceCount(), 1u) << k;
        }
    }
    // Guards the loop itself: if no allocation ever failed, the checks in the catch block would
    // not have run at all.
    EXPECT_GE(failures, 1u);
    // The same walk for a notification subscription, which is kept in another list and may fail at
    // other points.
    for (unsigned k = 0;; ++k) {
        ZOLSysFailAllocations(k, 1);
        try {
            agent->addSubscriber(lateNotes, NoteA::ClassInfo(), -1);
            ZOLSysFailAllocations(0, 0);
            break;
        } catch (const std::bad_alloc&) {
            ZOLSysFailAllocations(0, 0);
            EXPECT_FALSE(agent->hasSubscriber(lateNotes, NoteA::ClassInfo())) << k;
        }
    }
    for (const SubscriberHandle& p : present) {
        EXPECT_TRUE(agent->hasSubscriber(p->eventHandler()));
        EXPECT_TRUE(agent->hasSubscriber(p->noteHandler(), NoteA::ClassInfo()));
    }
    agent->postEvent(1);
    agent->postNotification(NoteA("n"));
    // Delivers at once, inside the transaction, so the log can be compared while `writer` is still
    // held. "late" appears once in each half and last, however many attempts failed before.
    agent->notifySubscribers();
    EXPECT_EQ(log.all(), (std::vector<std::string>{"p0:n", "p1:n", "p2:n", "late:n", "p0:{1}",
                                                   "p1:{1}", "p2:{1}", "late:{1}"}));
}

TEST_F(ZOLNotificationAgentTest, AllocationFailureWhileConstructingLeaksNothing) {
    for (unsigned k = 0;; ++k) {
        // Round k fails the allocation after the first k, so each allocation made during
        // construction gets its turn.
        ZOLSysFailAllocations(k, 1);
        TestAgent* made = nullptr;
        bool threw = false;
        try {
            made = new TestAgent;
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        // Read before the next call of ZOLSysFailAllocations(), so that it speaks of this round
        // alone.
        const bool failed = ZOLSysFailedAllocations() != 0;
        ZOLSysFailAllocations(0, 0);
        // A constructor that fails halfway must leave no counted TestAgent behind; one that
        // succeeds leaves exactly one.
        EXPECT_EQ(Live<TestAgent>::instances.load(), made != nullptr ? 1 : 0) << k;
        if (made == nullptr) {
            EXPECT_TRUE(failed) << k;
            continue;
        }
        EXPECT_FALSE(threw);
        AgentHandle agent(made);
        SubscriberHandle sub = makeSubscriber("s");
        {
            const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
            agent->addSubscriber(sub->eventHandler(), events({1}), -1);
            agent->postEvent(1);
        }
        EXPECT_EQ(sub->eventCalls, 1);  // the agent's own transaction hook is in place
        // The loop ends at the first round in which nothing failed, not at the first agent made.
        // Should a construction get through in spite of a failed allocation, that agent is checked
        // like the others and the walk goes on.
        if (!failed) break;
    }
}

// ---- many subscriptions ----

/// The log of one pass that carries NoteA("n") and event 1 to `names`, in order.
std::vector<std::string> passLog(const std::vector<std::string>& names) {
    // All notification entries come before all event entries, as a pass delivers them. For the
    // names a and b this gives a:n, b:n, a:{1}, b:{1}.
    std::vector<std::string> expected;
    for (const auto& name : names) expected.push_back(name + ":n");
    for (const auto& name : names) expected.push_back(name + ":{1}");
    return expected;
}

class ZOLNotificationAgentManyTest : public ZOLNotificationAgentTest {
  protected:
    // An even number, so the last index, 9999, is odd. The removal test uses that index as a
    // literal, which has to follow if this value changes.
    static constexpr int kCount = 10000;

    void TearDown() override {
        // The fixture is destroyed after TearDown(), so the handles in this member would still
        // hold their subscribers while the base class cleans up.
        subs.clear();
        ZOLNotificationAgentTest::TearDown();
    }

    /// kCount subscribers "0", "1", ..., each subscribed to event 1 and to
    /// NoteA, the odd ones for `oddCount` deliveries, the even ones unlimited.
    void subscribeMany(const AgentHandle& agent, int oddCount) {
        // The name is the index, so an entry in the log leads straight back to the element of
        // `subs`.
        for (int i = 0; i < kCount; ++i) subs.push_back(makeSubscriber(std::to_string(i)));
        // Subscribing posts nothing, so the pass at the end of this transaction uses up none of
        // the counts.
        transaction(agent, [&](TestAgent& a) {
            for (int i = 0; i < kCount; ++i) {
                const int count = i % 2 == 1 ? oddCount : -1;
                a.addSubscriber(subs[i]->eventHandler(), events({1}), count);
                a.addSubscriber(subs[i]->noteHandler(), NoteA::ClassInfo(), count);
            }
        });
    }
    // Ends both subscriptions of subscriber i. Outside a pass this takes its reference count from
    // 3 to 1 at once; during a pass the references last until the pass ends.
    void unsubscribe(TestAgent& a, int i) {
        a.removeSubscriber(subs[i]->eventHandler());
        a.removeSubscriber(subs[i]->noteHandler(), NoteA::ClassInfo());
    }
    // One transaction and so one pass: it takes one delivery from the count of the event
    // subscription and one from that of the notification subscription.
    static void deliver(const AgentHandle& agent) {
        transaction(agent, [](TestAgent& a) {
            a.postNotification(NoteA("n"));
            a.postEvent(1);
        });
    }
    // For example, namesOf(1, 2) gives 1, 3, 5 up to 9999, and namesOf(3, 4) gives 3, 7, 11 up to
    // 9999.
    static std::vector<std::string> namesOf(int first, int step) {
        std::vector<std::string> names;
        for (int i = first; i < kCount; i += step) names.push_back(std::to_string(i));
        return names;
    }

    std::vector<SubscriberHandle> subs;
};

TEST_F(ZOLNotificationAgentManyTest, RemovalsOutsideAPassKeepOrderDuplicatesAndCountdowns) {
    const AgentHandle agent = makeAgent();
    subscribeMany(agent, 2);
    // Every fourth goes; then every other, which leaves the odd ones.
    transaction(agent, [&](TestAgent& a) {
        // The first loop takes 0, 4, 8 and so on, the second 2, 6, 10 and so on. The second
        // therefore works on lists that already have gaps, and lookups must still find the right
        // entries.
        for (int i = 0; i < kCount; i += 4) unsubscribe(a, i);
        for (int i = 2; i < kCount; i += 4) unsubscribe(a, i);
        for (int i = 0; i < kCount; ++i) {
            EXPECT_EQ(a.hasSubscriber(subs[i]->eventHandler()), i % 2 == 1) << i;
            EXPECT_EQ(a.hasSubscriber(subs[i]->noteHandler(), NoteA::ClassInfo()), i % 2 == 1) << i;
        }
        // A removed handler subscribes again, at the end; a kept one is refused.
        a.addSubscriber(subs[0]->eventHandler(), events({1}), -1);
        a.addSubscriber(subs[0]->noteHandler(), NoteA::ClassInfo(), -1);
        // Many removals must not make the agent forget which handlers it still has. The refused
        // mask {2} must not replace the old one either, which the getEventMask() call below
        // checks.
        EXPECT_THROW(a.addSubscriber(subs[1]->eventHandler(), events({2}), -1),
                     ZOLEAlreadyRegistered);
        EXPECT_THROW(a.addSubscriber(subs[9999]->noteHandler(), NoteA::ClassInfo(), -1),
                     ZOLEAlreadyRegistered);
        Mask mask;
        a.getEventMask(subs[1]->eventHandler(), mask);
        EXPECT_EQ(mask, events({1}));
    });
    // The removed subscriptions let their subscribers go at once.
    EXPECT_EQ(subs[2]->getReferenceCount(), 1u);
    // An odd one still has both subscriptions: one reference for the handle and two for them.
    EXPECT_EQ(subs[3]->getReferenceCount(), 3u);

    std::vector<std::string> order = namesOf(1, 2);
    // Subscriber 0 held the first place before; subscribing again puts it behind all the odd ones.
    order.push_back("0");
    // The first of the two deliveries that the odd ones were given.
    deliver(agent);
    EXPECT_EQ(log.all(), passLog(order));

    // Every other of the odd ones goes; the rest run out of their count of 2.
    log.clear();
    transaction(agent, [&](TestAgent& a) {
        // Takes 1, 5, 9 and so on, with one delivery left each. What remains is 3, 7, 11 and so
        // on, and 0 at the end.
        for (int i = 1; i < kCount; i += 4) unsubscribe(a, i);
    });
    deliver(agent);
    order = namesOf(3, 4);
    order.push_back("0");
    EXPECT_EQ(log.all(), passLog(order));

    log.clear();
    deliver(agent);
    EXPECT_EQ(log.all(), passLog({"0"}));
    // Starts at 1 because subscriber 0 has unlimited subscriptions. The others have lost theirs,
    // either by removal or by running out, and are held by `subs` alone.
    for (int i = 1; i < kCount; ++i) EXPECT_EQ(subs[i]->getReferenceCount(), 1u) << i;
    subs.clear();
    EXPECT_EQ(Live<Subscriber>::instances.load(), 1);  // "0", still subscribed
}

TEST_F(ZOLNotificationAgentManyTest, RemovalsDuringAPassAreNotCalledAgainAndAdditionsWait) {
    const AgentHandle agent = makeAgent();
    subscribeMany(agent, -1);
    SubscriberHandle late = makeSubscriber("late");
    // The middle subscriber's notification handler removes every odd one,
    // served or not, and re-adds 1 and adds "late", both served from the
    // next pass on; the subscriptions it ends keep their subscribers alive
    // until the pass ends.
    const int middle = kCount / 2;
    // The index is 5000, which is even, so the handler does not remove its own subscription in the
    // loop below.
    subs[middle]->noteAction = [&](const AgentRef&, const ZOLNotificationBase*) {
        TestAgent& a = *agent;
        // At this point the subscribers up to 5000 have received the notification and those after
        // it have not, and no event has been delivered yet.
        for (int i = 1; i < kCount; i += 2) unsubscribe(a, i);
        EXPECT_FALSE(a.hasSubscriber(subs[1]->eventHandler()));
        // Only the event subscription comes back; subscriber 1 gets no notification in the next
        // pass.
        a.addSubscriber(subs[1]->eventHandler(), events({1}), -1);
        a.addSubscriber(late->eventHandler(), events({1}), -1);
        a.addSubscriber(late->noteHandler(), NoteA::ClassInfo(), -1);
        // An addition that still waits for the next pass already counts as subscribed, so adding
        // it twice is refused.
        EXPECT_THROW(a.addSubscriber(late->eventHandler(), events({1}), -1), ZOLEAlreadyRegistered);
        EXPECT_EQ(subs[3]->getReferenceCount(), 3u);
        subs[middle]->noteAction = nullptr;
    };
    deliver(agent);

    std::vector<std::string> expected;
    // Notifications: 0 to 5000 were served before the removal took effect, odd ones included. From
    // 5002 on only even ones follow, and the events go to even ones alone. That makes 5001 + 2499
    // + 5000 = 12500 entries.
    for (int i = 0; i <= middle; ++i) expected.push_back(std::to_string(i) + ":n");
    for (int i = middle + 2; i < kCount; i += 2) expected.push_back(std::to_string(i) + ":n");
    for (int i = 0; i < kCount; i += 2) expected.push_back(std::to_string(i) + ":{1}");
    EXPECT_EQ(log.all(), expected);
    // With the pass over, the removed subscriptions have given up the references that still
    // counted inside the handler.
    EXPECT_EQ(subs[3]->getReferenceCount(), 1u);
    EXPECT_EQ(subs[1]->getReferenceCount(), 2u);  // its event subscription, added again

    log.clear();
    deliver(agent);
    expected = namesOf(0, 2);
    expected.push_back("late");
    expected = passLog(expected);
    // passLog() ends with "late:{1}", and the insertion goes before that last entry. Subscriber 1
    // is added by hand because passLog() would also give it a notification entry.
    expected.insert(expected.end() - 1, "1:{1}");  // after the even ones, before "late"
    EXPECT_EQ(log.all(), expected);
}

// ---- orphaning and duplication ----

TEST_F(ZOLNotificationAgentTest, OrphaningReleasesSubscribersAndEndsDelivery) {
    const AgentHandle agent = makeAgent();
    SubscriberHandle sub = makeSubscriber("s");
    transaction(agent, [&](TestAgent& a) {
        a.addSubscriber(sub->eventHandler(), events({1}), -1);
        a.addSubscriber(sub->noteHandler(), NoteA::ClassInfo(), -1);
        a.postEvent(1);
        a.postNotification(NoteA("n"));
        EXPECT_EQ(sub->getReferenceCount(), 3u);
        // Called in the middle of a transaction with both kinds of posts pending. The checks that
        // follow run before the transaction ends, so the clean-up is done by this call and not by
        // a pass.
        a.orphanObject();
        EXPECT_TRUE(a.isOrphaned());
        // Down from 3: the two subscriptions are gone and the handle remains.
        EXPECT_EQ(sub->getReferenceCount(), 1u);
        EXPECT_FALSE(a.hasSubscriber(sub->eventHandler()));
        EXPECT_TRUE(a.getEvents().none());
        EXPECT_FALSE(a.testNotification(NoteA::ClassInfo()));
        EXPECT_EQ(Live<LabelledNote>::instances.load(), 0);
        a.orphanObject();  // twice: as once
        EXPECT_TRUE(a.isOrphaned());
    });
    EXPECT_TRUE(log.all().empty());

    // Later transactions on its lock find no hook: what is posted stays put.
    transaction(agent, [](TestAgent& a) { a.postEvent(2); });
    EXPECT_TRUE(agent->testEvent(2));
    // For an agent still in service the start of a transaction throws away what was left pending.
    // The 2 is still there, so neither the start nor the end of a transaction reaches an orphaned
    // agent.
    transaction(agent, [](TestAgent& a) { EXPECT_TRUE(a.testEvent(2)); });
    sub = nullptr;
    // The orphaned agent itself still exists here but keeps no subscriber alive.
    EXPECT_EQ(Live<Subscriber>::instances.load(), 0);
}

TEST_F(ZOLNotificationAgentTest, DestroyingAnAgentReleasesItsSubscribersAndClones) {
    AgentHandle agent = makeAgent();
    SubscriberHandle sub = makeSubscriber("s");
    // All four calls are made without a write level, so no transaction ends and the posts stay
    // pending until the agent is destroyed.
    agent->addSubscriber(sub->eventHandler(), events({1}), -1);
    agent->addSubscriber(sub->noteHandler(), NoteA::ClassInfo(), -1);
    agent->postNotification(NoteA("n"));
    agent->postEvent(1);
    sub = nullptr;
    EXPECT_EQ(Live<Subscriber>::instances.load(), 1);
    // The last reference: the agent goes and must take both subscriptions and the queued clone
    // with it.
    agent = nullptr;
    EXPECT_EQ(Live<TestAgent>::instances.load(), 0);
    EXPECT_EQ(Live<Subscriber>::instances.load(), 0);
    EXPECT_EQ(Live<LabelledNote>::instances.load(), 0);
    // Destruction discards the pending posts and does not deliver them.
    EXPECT_TRUE(log.all().empty());
}

TEST_F(ZOLNotificationAgentTest, DuplicateStartsWithNoSubscriptionHookOrPendingPost) {
    ZOLSharedHandle<CopyableAgent> source(new CopyableAgent);
    SubscriberHandle sub = makeSubscriber("s");
    Hook hook(log, "hook");
    {
        const ZOLSharedHandle<CopyableAgent> writer(source, ZOLSharedBase::WriteLock);
        source->addSubscriber(sub->eventHandler(), events({1}), -1);
        source->addSubscriber(sub->noteHandler(), NoteA::ClassInfo(), -1);
        source->addNotificationHook(hook.functor());
    }
    log.clear();  // the hook ran at the end of that transaction
    // Posted outside a transaction on purpose: both posts are still pending while the object is
    // duplicated, so a copied queue or mask would show in the duplicate.
    source->postEvent(1);
    source->postNotification(NoteA("n"));

    ZOLDynamicObject* made = source->duplicateObject(ZOLDynamicObject::CopyDefault);
    ASSERT_NE(made, nullptr);
    auto* typed = dynamic_cast<CopyableAgent*>(made);
    ASSERT_NE(typed, nullptr);
    const ZOLSharedHandle<CopyableAgent> copy(typed);
    // The order matters: the handle takes its reference first. The other way round the count would
    // reach zero before anyone held the duplicate.
    typed->removeReference();  // the duplicate's own reference, now held by `copy`
    EXPECT_EQ(copy->getReferenceCount(), 1u);

    // The duplicate is no member of the source's lock group, so a transaction on one does not
    // start or end one on the other.
    EXPECT_NE(copy->getSharedMutex(), source->getSharedMutex());
    EXPECT_FALSE(copy->hasSubscriber(sub->eventHandler()));
    EXPECT_FALSE(copy->hasSubscriber(sub->noteHandler(), NoteA::ClassInfo()));
    EXPECT_TRUE(copy->getEvents().none());
    EXPECT_FALSE(copy->testNotification(NoteA::ClassInfo()));
    // An explicit pass, because a hook or subscription copied by mistake would write to the log
    // only when a pass runs.
    copy->notifySubscribers();
    EXPECT_TRUE(log.all().empty());  // no hook ran and nothing reached the source's subscriber

    // The duplicate has its own transaction hook.
    SubscriberHandle other = makeSubscriber("other");
    {
        // The delivery at the end of this block needs the duplicate to react to transactions on
        // its own mutex, without anything taken over from the source.
        const ZOLSharedHandle<CopyableAgent> writer(copy, ZOLSharedBase::WriteLock);
        copy->addSubscriber(other->eventHandler(), events({1}), -1);
        copy->postEvent(1);
    }
    EXPECT_EQ(log.all(), (std::vector<std::string>{"other:{1}"}));

    // The source kept everything.
    source->notifySubscribers();
    // The log was not cleared, so the entry of the duplicate's subscriber comes first. The
    // source's pass then shows its full order: the hook, the notifications, the events.
    EXPECT_EQ(log.all(), (std::vector<std::string>{"other:{1}", "hook", "s:n", "s:{1}"}));
}

TEST_F(ZOLNotificationAgentTest, AgentWithoutLockReactsToTheGroupItJoins) {
    const AgentHandle owner = makeAgent();
    const AgentHandle joiner = makeAgent(false);
    EXPECT_EQ(joiner->getSharedMutex(), nullptr);
    // Without a mutex the joiner takes part in no transaction. Joining the group has to connect
    // its hook to the transactions of the shared lock.
    joiner->assignLock(owner);
    EXPECT_TRUE(joiner->sharesLockWith(owner));

    SubscriberHandle sub = makeSubscriber("s");
    {
        // The write level is taken through the owner and not the joiner, yet the joiner's event is
        // delivered when it is released: the transaction belongs to the whole group.
        const AgentHandle writer(owner, ZOLSharedBase::WriteLock);
        joiner->addSubscriber(sub->eventHandler(), events({4}), -1);
        joiner->postEvent(4);
    }
    EXPECT_EQ(log.all(), (std::vector<std::string>{"s:{4}"}));
}

}  // namespace
