// SPDX-License-Identifier: Apache-2.0
// ZOLNotificationDispatchCascadeTest.cpp
//
// The notification agent's delivery pass, what follows from what it delivers:
// posts made by handlers and hooks during a pass (delivered in the same pass
// or by a follow-up pass, and the limit of a chain of them), nested passes started from a handler
// and their limit, and a cascade into another lock group.

#include "ZOLNotificationAgent.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ZOLException.h"
#include "ZOLGroupReach.h"
#include "ZOLNotificationTestSupport.h"

namespace {

using namespace zol_notification_test;

// ---- posts made during a pass ----

TEST_F(ZOLNotificationDispatchTest, EventPostedByANotificationHandlerIsDeliveredInTheSamePass) {
    AgentHandle agent = makeAgent();
    SubscriberHandle noted = makeSubscriber("noted");
    SubscriberHandle evented = makeSubscriber("evented");
    // Runs while notifications are being handed out. The pass takes its events only after that
    // phase, so event 7 still gets in.
    noted->noteAction = [&](const AgentRef&, const ZOLNotificationBase*) { agent->postEvent(7); };
    transaction(agent, [&](TestAgent& a) {
        // The last argument limits the number of deliveries: -1 sets no limit, while 1 ends the
        // subscription after a single call.
        a.addSubscriber(noted->noteHandler(), NoteA::ClassInfo(), -1);
        a.addSubscriber(evented->eventHandler(), events({7}), -1);
        a.postNotification(NoteA("n"));
    });
    EXPECT_EQ(log.all(), (Entries{"noted:n", "evented:{7}"}));
    EXPECT_FALSE(agent->testEvent(7));
}

TEST_F(ZOLNotificationDispatchTest, PostsOfAnEventHandlerAreDeliveredByAFollowUpPass) {
    AgentHandle agent = makeAgent();
    SubscriberHandle poster = makeSubscriber("poster");
    SubscriberHandle watcher = makeSubscriber("watcher");
    poster->eventAction = [&](const AgentRef&, const Mask& mask) {
        if (mask.test(1)) {
            agent->postEvent(2);
            agent->postNotification(NoteA("late"));
        }
    };
    transaction(agent, [&](TestAgent& a) {
        a.addSubscriber(poster->eventHandler(), events({1}), -1);
        a.addSubscriber(watcher->eventHandler(), events({2}), -1);
        a.addSubscriber(watcher->noteHandler(), NoteA::ClassInfo(), -1);
        a.postEvent(1);
    });
    // Delivered before the release returned: nothing is left for the next
    // transaction to throw away.
    EXPECT_EQ(log.all(), (Entries{"poster:{1}", "watcher:late", "watcher:{2}"}));
    EXPECT_FALSE(agent->testEvent(2));
    EXPECT_FALSE(agent->testNotification(NoteA::ClassInfo()));
    transaction(agent, [](TestAgent&) {});
    EXPECT_EQ(log.all(), (Entries{"poster:{1}", "watcher:late", "watcher:{2}"}));
}

TEST_F(ZOLNotificationDispatchTest, PostsOfAHandlerInNotifySubscribersAreDeliveredBeforeItReturns) {
    AgentHandle agent = makeAgent();
    SubscriberHandle poster = makeSubscriber("poster");
    SubscriberHandle watcher = makeSubscriber("watcher");
    poster->eventAction = [&](const AgentRef&, const Mask&) {
        agent->postEvent(2);
        agent->postNotification(NoteA("late"));
    };
    agent->addSubscriber(poster->eventHandler(), events({1}), 1);
    agent->addSubscriber(watcher->eventHandler(), events({2}), -1);
    agent->addSubscriber(watcher->noteHandler(), NoteA::ClassInfo(), -1);
    agent->postEvent(1);  // outside a transaction: waits for notifySubscribers
    agent->notifySubscribers();
    EXPECT_EQ(log.all(), (Entries{"poster:{1}", "watcher:late", "watcher:{2}"}));
    EXPECT_TRUE(agent->getEvents().none());
}

TEST_F(ZOLNotificationDispatchTest,
       NotificationPostedByANotificationHandlerIsDeliveredByAFollowUpPass) {
    Hook hook(log, "hook");
    AgentHandle agent = makeAgent();
    SubscriberHandle sub = makeSubscriber("s");
    sub->noteAction = [&](const AgentRef&, const ZOLNotificationBase* note) {
        if (labelOf(note) == "first") agent->postNotification(NoteA("second"));
    };
    transaction(agent, [&](TestAgent& a) {
        a.addNotificationHook(hook.functor());
        a.addSubscriber(sub->noteHandler(), NoteA::ClassInfo(), -1);
        a.postNotification(NoteA("first"));
    });
    // The follow-up is a pass of its own: its hooks run first.
    EXPECT_EQ(log.all(), (Entries{"hook", "s:first", "hook", "s:second"}));
    EXPECT_FALSE(agent->testNotification(NoteA::ClassInfo()));
}

TEST_F(ZOLNotificationDispatchTest, FollowUpPassRunsOnTheReleasingThread) {
    Watchdog watchdog;
    AgentHandle agent = makeAgent();
    SubscriberHandle poster = makeSubscriber("poster");
    SubscriberHandle watcher = makeSubscriber("watcher");
    poster->eventAction = [&](const AgentRef&, const Mask&) { agent->postEvent(2); };
    agent->addSubscriber(poster->eventHandler(), events({1}), -1);
    agent->addSubscriber(watcher->eventHandler(), events({2}), -1);
    std::thread::id workerId;
    std::thread worker([&] {
        workerId = std::this_thread::get_id();
        postInTransaction(agent, 1);
        // The release has returned: the follow-up has run.
        EXPECT_EQ(watcher->eventCalls, 1);
    });
    worker.join();
    EXPECT_EQ(watcher->threadSeen, workerId);
    EXPECT_EQ(log.all(), (Entries{"poster:{1}", "watcher:{2}"}));
}

TEST_F(ZOLNotificationDispatchTest, HandlerThatAlwaysRepostsIsRefusedAfterMaxNestedPasses) {
    AgentHandle agent = makeAgent();
    SubscriberHandle runaway = makeSubscriber("runaway");
    int calls = 0;
    bool armed = true;
    runaway->eventAction = [&](const AgentRef&, const Mask&) {
        ++calls;
        if (armed) agent->postEvent(1);
    };
    agent->addSubscriber(runaway->eventHandler(), events({1}), -1);

    bool caught = false;
    try {
        const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
        agent->postEvent(1);
    } catch (const ZOLEInvalidState& error) {
        caught = true;
        EXPECT_EQ(error.getMessage(), u"Delivery passes nested too deeply");
        EXPECT_EQ(error.getSourceFile(), kAgentSource);
    }
    ASSERT_TRUE(caught);
    // The pass and its follow-ups count as nested passes; the next one was refused.
    EXPECT_EQ(calls, ZOLNotificationAgent::MaxNestedPasses);
    EXPECT_FALSE(runaway->isLocked());
    EXPECT_TRUE(agent->testEvent(1));  // the last post, never taken

    // The handle gave its level back as the exception passed, so the group is
    // free; the last post waits for the next pass.
    armed = false;
    log.clear();
    EXPECT_FALSE(agent->isLocked());
    agent->notifySubscribers();
    EXPECT_EQ(log.all(), (Entries{"runaway:{1}"}));

    // The thread's count of nested passes unwound: the chain reaches the same length again.
    armed = true;
    calls = 0;
    agent->postEvent(1);
    EXPECT_THROW(agent->notifySubscribers(), ZOLEInvalidState);
    EXPECT_EQ(calls, ZOLNotificationAgent::MaxNestedPasses);
    EXPECT_FALSE(agent->isLocked());
}

TEST_F(ZOLNotificationDispatchTest, ThrowingHandlerStartsNoFollowUpPass) {
    AgentHandle agent = makeAgent();
    SubscriberHandle thrower = makeSubscriber("thrower");
    SubscriberHandle watcher = makeSubscriber("watcher");
    thrower->eventAction = [&](const AgentRef&, const Mask&) {
        agent->postEvent(2);
        throw std::runtime_error("handler");
    };
    agent->addSubscriber(thrower->eventHandler(), events({1}), -1);
    agent->addSubscriber(watcher->eventHandler(), events({2}), -1);
    agent->postEvent(1);
    EXPECT_THROW(agent->notifySubscribers(), std::runtime_error);
    EXPECT_EQ(watcher->eventCalls, 0);
    EXPECT_TRUE(agent->testEvent(2));  // pending, as after any throwing handler
}

TEST_F(ZOLNotificationDispatchTest, PostsOfANotificationHookAreDeliveredInTheSamePass) {
    Hook hook(log, "hook");
    AgentHandle agent = makeAgent();
    SubscriberHandle sub = makeSubscriber("s");
    // Hooks run before the pass collects what is pending, which is why both posts here are
    // delivered along with the transaction's own.
    hook.action = [&] {
        agent->postEvent(3);
        agent->postNotification(NoteA("hooked"));
    };
    agent->addSubscriber(sub->eventHandler(), events({3}), -1);
    agent->addSubscriber(sub->noteHandler(), NoteA::ClassInfo(), -1);
    agent->addNotificationHook(hook.functor());
    postInTransaction(agent, 9);  // nothing for the subscriber but the hook's posts
    EXPECT_EQ(log.all(), (Entries{"hook", "s:hooked", "s:{3}"}));
}

TEST_F(ZOLNotificationDispatchTest, DerivedTransactionHookPostsAtEndAreDeliveredInTheSamePass) {
    AgentHandle agent = makeAgent();
    SubscriberHandle sub = makeSubscriber("s");
    struct Poster {
        // A local struct cannot capture variables, so it carries the address of the handle.
        AgentHandle* agent;
        void onTxn(ZOLSharedObject::TransactionTrigger trigger) {
            if (trigger == ZOLSharedObject::TxnEnd) (*agent)->postEvent(12);
        }
    } poster{&agent};
    agent->addTransactionHook(
        ZOLMakeFunctor(TestAgent::TransactionHookNil, &poster, &Poster::onTxn));
    agent->addSubscriber(sub->eventHandler(), events({12}), -1);
    // Posts nothing itself: the event can come only from the hook, so the pass must start after
    // the derived transaction hooks have run.
    transaction(agent, [](TestAgent&) {});
    EXPECT_EQ(log.all(), (Entries{"s:{12}"}));
}

// ---- nested passes ----

TEST_F(ZOLNotificationDispatchTest, NestedNotifySubscribersDeliversWhatIsPendingAndOuterGoesOn) {
    Hook hook(log, "hook");
    AgentHandle agent = makeAgent();
    SubscriberHandle p = makeSubscriber("p");
    SubscriberHandle q = makeSubscriber("q");
    SubscriberHandle ev = makeSubscriber("ev");
    bool nested = false;
    p->noteAction = [&](const AgentRef&, const ZOLNotificationBase*) {
        // exchange returns the old value: the first call sees false and goes on, later calls see
        // true and return. Without this the delivery of "inner" would start yet another pass.
        if (std::exchange(nested, true)) return;
        agent->postEvent(2);
        agent->postNotification(NoteA("inner"));
        // The outer pass has already taken "outer1" and "outer2" but not yet its events. The
        // nested pass therefore finds "inner" and both event 1 and event 2.
        agent->notifySubscribers();
    };
    transaction(agent, [&](TestAgent& a) {
        a.addNotificationHook(hook.functor());
        a.addSubscriber(p->noteHandler(), NoteA::ClassInfo(), -1);
        a.addSubscriber(q->noteHandler(), NoteA::ClassInfo(), -1);
        a.addSubscriber(ev->eventHandler(), events({1, 2}), -1);
        a.postEvent(1);
        a.postNotification(NoteA("outer1"));
        a.postNotification(NoteA("outer2"));
    });
    // The nested pass runs the hook again, serves p and q with "inner" and gives ev both events in
    // one call. The outer pass then resumes with p's second notification, serves q, and has no
    // events left for ev.
    EXPECT_EQ(log.all(), (Entries{"hook", "p:outer1", "hook", "p:inner", "q:inner", "ev:{1,2}",
                                  "p:outer2", "q:outer1", "q:outer2"}));
    EXPECT_EQ(ev->eventCalls, 1);
    EXPECT_TRUE(agent->getEvents().none());
    EXPECT_FALSE(agent->testNotification(NoteA::ClassInfo()));
}

TEST_F(ZOLNotificationDispatchTest, NestedPassMayEndASubscriptionTheOuterPassHasNotReached) {
    AgentHandle agent = makeAgent();
    SubscriberHandle p = makeSubscriber("p");
    SubscriberHandle once = makeSubscriber("once");
    SubscriberHandle r = makeSubscriber("r");
    bool nested = false;
    p->eventAction = [&](const AgentRef&, const Mask&) {
        if (std::exchange(nested, true)) return;
        // Event 1 was taken by the outer pass before this handler ran, so the nested pass finds
        // event 2 alone.
        agent->postEvent(2);
        agent->notifySubscribers();
    };
    transaction(agent, [&](TestAgent& a) {
        a.addSubscriber(p->eventHandler(), events({1}), -1);
        // Wants both events but has one call to spend. The nested pass spends it on event 2,
        // whereas r, without a limit, gets {2} from the nested pass and {1} from the outer one.
        a.addSubscriber(once->eventHandler(), events({1, 2}), 1);
        a.addSubscriber(r->eventHandler(), events({1, 2}), -1);
        a.postEvent(1);
    });
    // The inner pass serves event 2; "once" runs out there and the outer pass skips it.
    EXPECT_EQ(log.all(), (Entries{"p:{1}", "once:{2}", "r:{2}", "r:{1}"}));
    EXPECT_FALSE(agent->hasSubscriber(once->eventHandler()));
    // The local handle is the one reference left, so the expired subscription has let go of its
    // subscriber.
    EXPECT_EQ(once->getReferenceCount(), 1u);
}

TEST_F(ZOLNotificationDispatchTest, RunawayNestedPassesEndWithInvalidStateAndUnwind) {
    AgentHandle agent = makeAgent();
    SubscriberHandle runaway = makeSubscriber("runaway");
    SubscriberHandle later = makeSubscriber("later");
    int calls = 0;
    bool armed = true;
    runaway->eventAction = [&](const AgentRef&, const Mask&) {
        ++calls;
        if (!armed) return;
        agent->postEvent(1);
        agent->notifySubscribers();
    };
    agent->addSubscriber(runaway->eventHandler(), events({1}), -1);
    agent->addSubscriber(later->eventHandler(), events({1}), -1);

    bool caught = false;
    try {
        const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
        agent->postEvent(1);
    } catch (const ZOLEInvalidState& error) {
        caught = true;
        EXPECT_EQ(error.getMessage(), u"Delivery passes nested too deeply");
        EXPECT_EQ(error.getSourceFile(), kAgentSource);
    }
    ASSERT_TRUE(caught);
    // The transaction's pass and every nested one ran a handler; the next was refused.
    EXPECT_EQ(calls, ZOLNotificationAgent::MaxNestedPasses);
    EXPECT_EQ(later->eventCalls, 0);
    EXPECT_FALSE(runaway->isLocked());
    EXPECT_EQ(agent->getNestingLevel(), 0);  // the writer gave its level back
    EXPECT_TRUE(agent->testEvent(1));        // posted by the innermost handler, never taken

    armed = false;
    log.clear();
    agent->notifySubscribers();
    EXPECT_FALSE(agent->isLocked());
    EXPECT_EQ(log.all(), (Entries{"runaway:{1}", "later:{1}"}));

    // The thread's count of nested passes unwound: a second runaway reaches the same depth.
    armed = true;
    calls = 0;
    agent->postEvent(1);
    EXPECT_THROW(agent->notifySubscribers(), ZOLEInvalidState);
    EXPECT_EQ(calls, ZOLNotificationAgent::MaxNestedPasses);
    EXPECT_FALSE(agent->isLocked());
    EXPECT_FALSE(runaway->isLocked());
}

// ---- a cascade into another lock group ----

TEST_F(ZOLNotificationDispatchTest, CascadeIntoAnotherLockGroupIsDeliveredBeforeTheNextSubscriber) {
    Watchdog watchdog;
    const AgentHandle agent = makeAgent();
    SubscriberHandle bridge = makeSubscriber("bridge");  // the second lock group
    const AgentHandle neighbour = makeAgent();
    // With the lock shared, locking bridge for its handler also locks neighbour and begins
    // neighbour's transaction.
    neighbour->assignLock(bridge);
    SubscriberHandle remote = makeSubscriber("remote");
    SubscriberHandle next = makeSubscriber("next");
    bridge->eventAction = [&](const AgentRef&, const Mask&) {
        EXPECT_TRUE(neighbour->isWriteLocked());
        EXPECT_FALSE(neighbour->testEvent(6));  // its transaction began with this lock
        // Releasing bridge's lock after the handler ends neighbour's transaction, whose own pass
        // hands event 5 to remote. Only then does the first agent's pass go on to next.
        neighbour->postEvent(5);
    };
    agent->addSubscriber(bridge->eventHandler(), events({1}), -1);
    agent->addSubscriber(next->eventHandler(), events({1}), -1);
    neighbour->addSubscriber(remote->eventHandler(), events({5, 6}), -1);
    neighbour->postEvent(6);  // outside a transaction: thrown away when one begins

    std::thread::id workerId;
    std::thread worker([&] {
        workerId = std::this_thread::get_id();
        postInTransaction(agent, 1);
    });
    // Joining orders the worker's writes to the log and workerId before the reads below.
    worker.join();

    EXPECT_EQ(log.all(), (Entries{"bridge:{1}", "remote:{5}", "next:{1}"}));
    for (Subscriber* s : {bridge.get(), remote.get(), next.get()}) {
        EXPECT_EQ(s->threadSeen, workerId) << s->name;
    }
    EXPECT_FALSE(neighbour->isLocked());
}

// ---- levels a failing cascade leaves behind ----

// The relay shares the inner agent's lock: its handler on `outer` posts on
// `inner`, whose transaction the relay's write level opened, and the release
// of that level delivers it.
TEST_F(ZOLNotificationDispatchTest, FailingInnerDeliveryLeavesTheInnerGroupFree) {
    const Watchdog watchdog;
    AgentHandle outer = makeAgent();
    AgentHandle inner = makeAgent();
    SubscriberHandle relay = makeSubscriber("relay", false);
    relay->assignLock(inner);
    SubscriberHandle thrower = makeSubscriber("thrower");
    relay->eventAction = [&](const AgentRef&, const Mask&) { inner->postEvent(2); };
    thrower->eventAction = [](const AgentRef&, const Mask&) { throw HandlerFailure(); };
    outer->addSubscriber(relay->eventHandler(), events({1}), -1);
    inner->addSubscriber(thrower->eventHandler(), events({2}), -1);

    EXPECT_THROW(postInTransaction(outer, 1), HandlerFailure);
    EXPECT_EQ(log.all(), (Entries{"relay:{1}", "thrower:{2}"}));
    EXPECT_FALSE(inner->isLocked()) << "the pass's level on the relay was given back";
    EXPECT_FALSE(outer->isLocked());
    EXPECT_TRUE(zol_test::anotherThreadGetsTheGroup(*inner));
    EXPECT_TRUE(zol_test::anotherThreadGetsTheGroup(*outer));
}

// A chain of groups, each relay posting on the next agent, deeper than the
// passes that may nest: the refused pass unwinds through every group.
TEST_F(ZOLNotificationDispatchTest, RefusedNestedPassLeavesEveryGroupOfTheCascadeFree) {
    const Watchdog watchdog;
    constexpr int kGroups = ZOLNotificationAgent::MaxNestedPasses + 8;
    std::vector<AgentHandle> agents;
    std::vector<SubscriberHandle> relays;
    for (int i = 0; i < kGroups; ++i) agents.push_back(makeAgent());
    for (int i = 0; i + 1 < kGroups; ++i) {
        SubscriberHandle relay = makeSubscriber("relay", false);
        relay->assignLock(agents[i + 1]);
        TestAgent* next = agents[i + 1].get();
        relay->eventAction = [next](const AgentRef&, const Mask&) { next->postEvent(1); };
        agents[i]->addSubscriber(relay->eventHandler(), events({1}), -1);
        relays.push_back(relay);
    }

    EXPECT_THROW(postInTransaction(agents[0], 1), ZOLEInvalidState);
    for (int i = 0; i < kGroups; ++i) {
        EXPECT_FALSE(agents[i]->isLocked()) << "group " << i << " is still held";
    }
    for (int i : {1, kGroups / 2, ZOLNotificationAgent::MaxNestedPasses - 1}) {
        EXPECT_TRUE(zol_test::anotherThreadGetsTheGroup(*agents[i])) << "group " << i;
    }
    log.clear();
    for (SubscriberHandle& relay : relays) relay->eventAction = nullptr;
    agents.clear();
    relays.clear();
}

}  // namespace
