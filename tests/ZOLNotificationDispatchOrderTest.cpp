// SPDX-License-Identifier: Apache-2.0
// ZOLNotificationDispatchOrderTest.cpp
//
// The notification agent's delivery pass, what it delivers and in which
// order: hooks, then notifications in posting order, then events; posts made
// outside a transaction; each dispatch step on its own; mask matching;
// countdowns of event and notification subscriptions; registering and
// removing notification hooks.

#include "ZOLNotificationAgent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZOLException.h"
#include "ZOLNotificationTestSupport.h"

namespace {

using namespace zol_notification_test;

// ---- what a pass delivers, and in which order ----

TEST_F(ZOLNotificationDispatchTest, HooksThenNotificationsInPostingOrderThenEvents) {
    // Locals are destroyed in reverse order, so the hooks outlive the handle to the agent that
    // holds their functors. Keep hooks declared before the agent.
    Hook first(log, "hook1");
    Hook second(log, "hook2");
    const AgentHandle agent = makeAgent();
    SubscriberHandle ev = makeSubscriber("ev");
    SubscriberHandle na = makeSubscriber("na");
    SubscriberHandle nb = makeSubscriber("nb");
    transaction(agent, [&](TestAgent& a) {
        a.addNotificationHook(first.functor());
        a.addNotificationHook(second.functor());
        // The event subscriber is registered first on purpose. Its entry must still come last in
        // the log, which shows that the kind of post decides the order and not the order of
        // registration.
        a.addSubscriber(ev->eventHandler(), events({1}), -1);
        a.addSubscriber(na->noteHandler(), NoteA::ClassInfo(), -1);
        a.addSubscriber(nb->noteHandler(), NoteB::ClassInfo(), -1);
    });
    // The registering transaction ends with a pass of its own, so whatever the new hooks logged
    // then is dropped before the pass under test.
    log.clear();
    transaction(agent, [](TestAgent& a) {
        a.postEvent(1);
        a.postNotification(NoteA("a1"));
        a.postNotification(NoteB("b1"));
        a.postNotification(NoteA("a2"));
    });
    // Posting order holds within one subscriber, not across them. The posts were a1, b1, a2, yet
    // "na" gets both of its notifications before "nb" gets b1.
    EXPECT_EQ(log.all(), (Entries{"hook1", "hook2", "na:a1", "na:a2", "nb:b1", "ev:{1}"}));
}

TEST_F(ZOLNotificationDispatchTest, SubscriberOfABaseRecordGetsNothingForDerivedNotifications) {
    const AgentHandle agent = makeAgent();
    SubscriberHandle base = makeSubscriber("base");
    SubscriberHandle derived = makeSubscriber("derived");
    transaction(agent, [&](TestAgent& a) {
        // The match is on the exact class of the posted notification, so a subscription to NoteA's
        // class info is not served by a NoteB.
        a.addSubscriber(base->noteHandler(), NoteA::ClassInfo(), -1);
        a.addSubscriber(derived->noteHandler(), NoteB::ClassInfo(), -1);
        // Subscriptions made earlier in the same transaction already count for the pass at its
        // end, so b1 reaches "derived" without a second transaction.
        a.postNotification(NoteB("b1"));
    });
    EXPECT_EQ(log.all(), (Entries{"derived:b1"}));
}

TEST_F(ZOLNotificationDispatchTest, EventHandlerGetsThePassEventsOnceWithTheSubsetItsMaskSelects) {
    const AgentHandle agent = makeAgent();
    SubscriberHandle sub = makeSubscriber("s");
    transaction(agent, [&](TestAgent& a) {
        a.addSubscriber(sub->eventHandler(), events({1, 2, 3}), -1);
        a.postEvent(1);
        a.postEvent(3);
        // Event 4 lies outside the mask and event 2 is in the mask but never posted. With 1 posted
        // twice, the pending set is {1,3,4}, and its overlap with {1,2,3} is {1,3}, handed over in
        // a single call.
        a.postEvent(4);
        a.postEvent(1);
    });
    EXPECT_EQ(log.all(), (Entries{"s:{1,3}"}));
    // The pass uses up the whole pending set, including event 4, which no subscriber wanted.
    EXPECT_TRUE(agent->getEvents().none());
}

TEST_F(ZOLNotificationDispatchTest, NotifySubscribersWithNothingPendingRunsOnlyTheHooks) {
    Hook hook(log, "hook");
    const AgentHandle agent = makeAgent();
    SubscriberHandle sub = makeSubscriber("s");
    agent->addNotificationHook(hook.functor());
    // A count of 1 makes the checks at the end meaningful: if an empty pass counted down at all,
    // both subscriptions would be gone.
    agent->addSubscriber(sub->eventHandler(), events({1}), 1);
    agent->addSubscriber(sub->noteHandler(), NoteA::ClassInfo(), 1);
    agent->notifySubscribers();
    EXPECT_EQ(log.all(), (Entries{"hook"}));
    // Nothing was counted down.
    EXPECT_TRUE(agent->hasSubscriber(sub->eventHandler()));
    EXPECT_TRUE(agent->hasSubscriber(sub->noteHandler(), NoteA::ClassInfo()));
}

TEST_F(ZOLNotificationDispatchTest, PostsOutsideATransactionAreDiscardedWhenTheNextOneBegins) {
    const AgentHandle agent = makeAgent();
    SubscriberHandle sub = makeSubscriber("s");
    agent->addSubscriber(sub->eventHandler(), events({1, 2}), -1);
    agent->addSubscriber(sub->noteHandler(), NoteA::ClassInfo(), -1);
    agent->postEvent(1);
    agent->postNotification(NoteA("early"));
    transaction(agent, [](TestAgent& a) {
        // These checks run before the body posts anything, so they pin the discard to the start of
        // the transaction. Checking only the log could not tell that from a discard at the end.
        EXPECT_FALSE(a.testEvent(1));
        EXPECT_FALSE(a.testNotification(NoteA::ClassInfo()));
        a.postEvent(2);
    });
    // Only the early posts are lost. The subscriptions, also added outside a transaction, stay and
    // receive event 2.
    EXPECT_EQ(log.all(), (Entries{"s:{2}"}));
}

TEST_F(ZOLNotificationDispatchTest, PostsOutsideATransactionAreDeliveredByNotifySubscribers) {
    const AgentHandle agent = makeAgent();
    SubscriberHandle sub = makeSubscriber("s");
    agent->addSubscriber(sub->eventHandler(), events({1}), -1);
    agent->addSubscriber(sub->noteHandler(), NoteA::ClassInfo(), -1);
    agent->postEvent(1);
    agent->postNotification(NoteA("early"));
    agent->notifySubscribers();
    // The event was posted first but is delivered last: a direct pass keeps the same order of
    // kinds as one that ends a transaction.
    EXPECT_EQ(log.all(), (Entries{"s:early", "s:{1}"}));
    EXPECT_FALSE(agent->isLocked());
    agent->notifySubscribers();  // all taken: nothing more
    EXPECT_EQ(log.all().size(), 2u);
}

TEST_F(ZOLNotificationDispatchTest, EachDispatchStepServesOnlyItsOwnKind) {
    Hook hook(log, "hook");
    const AgentHandle agent = makeAgent();
    SubscriberHandle sub = makeSubscriber("s");
    // This hook is registered only to be absent from the log. Neither single step runs hooks; that
    // belongs to the full pass.
    agent->addNotificationHook(hook.functor());
    agent->addSubscriber(sub->eventHandler(), events({1}), -1);
    agent->addSubscriber(sub->noteHandler(), NoteA::ClassInfo(), -1);
    agent->postEvent(1);
    agent->postNotification(NoteA("n"));
    // Events go first here, the reverse of a full pass, to show that neither step depends on the
    // other having run.
    agent->dispatchEvents();
    EXPECT_EQ(log.all(), (Entries{"s:{1}"}));
    // Dispatching events must leave the queued notification in place for the next step.
    EXPECT_TRUE(agent->testNotification(NoteA::ClassInfo()));
    agent->dispatchNotifications();
    EXPECT_EQ(log.all(), (Entries{"s:{1}", "s:n"}));
    EXPECT_FALSE(agent->testNotification(NoteA::ClassInfo()));
    EXPECT_FALSE(agent->isLocked());
}

// ---- mask matching ----

struct MaskCase {
    // Becomes part of the generated test name, so it must be unique in the list and hold only
    // letters and digits.
    const char* name;
    Mask mask;
    bool called;
    // The events expected in the handler's last call. It is an empty mask where no call is due,
    // since lastEvents must then be untouched.
    Mask delivered;
};

class ZOLNotificationDispatchMaskTest : public ZOLNotificationDispatchTest,
                                        public testing::WithParamInterface<MaskCase> {};

// One transaction posts event 3 twice and event 9 once.
TEST_P(ZOLNotificationDispatchMaskTest, SubscriptionGetsItsShareOfThePassEventsOrNoCall) {
    const MaskCase& c = GetParam();
    const AgentHandle agent = makeAgent();
    SubscriberHandle sub = makeSubscriber("s");
    transaction(agent, [&](TestAgent& a) {
        // With a count of 1, a single call ends the subscription, so hasSubscriber afterwards
        // gives a second sign of whether the call was made.
        a.addSubscriber(sub->eventHandler(), c.mask, 1);
        a.postEvent(3);
        a.postEvent(3);
        a.postEvent(9);
    });
    // Event 3 is posted twice and event 9 once, yet a matching subscription is called once per
    // pass, not once per post.
    EXPECT_EQ(sub->eventCalls, c.called ? 1 : 0);
    EXPECT_EQ(sub->lastEvents, c.delivered);
    // A subscription that was not called kept its countdown of one.
    EXPECT_EQ(agent->hasSubscriber(sub->eventHandler()), !c.called);
}

INSTANTIATE_TEST_SUITE_P(Masks, ZOLNotificationDispatchMaskTest,
                         testing::ValuesIn(std::vector<MaskCase>{
                             {"ThreeNineTwenty", events({3, 9, 20}), true, events({3, 9})},
                             {"NineAlone", events({9}), true, events({9})},
                             {"ThreeAlone", events({3}), true, events({3})},
                             {"TwentyAlone", events({20}), false, Mask()},
                             {"Empty", Mask(), false, Mask()},
                             {"Everything", Mask().set(), true, events({3, 9})},
                         }),
                         [](const testing::TestParamInfo<MaskCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- countdowns ----

struct CountCase {
    // Negative means no limit, and 0 acts like 1: both end after the first delivery. A count of 2
    // survives one delivery and ends with the second.
    int count;
    int passes;
    int calls;
    bool subscribedAfter;
};

class ZOLNotificationDispatchCountdownTest : public ZOLNotificationDispatchTest,
                                             public testing::WithParamInterface<CountCase> {};

TEST_P(ZOLNotificationDispatchCountdownTest, EventSubscriptionLastsItsCount) {
    const CountCase& c = GetParam();
    const AgentHandle agent = makeAgent();
    SubscriberHandle sub = makeSubscriber("s");
    agent->addSubscriber(sub->eventHandler(), events({1}), c.count);
    // Each round is a transaction of its own and so a separate pass; posting event 1 repeatedly in
    // one transaction would count only once.
    for (int pass = 0; pass < c.passes; ++pass) postInTransaction(agent, 1);
    EXPECT_EQ(sub->eventCalls, c.calls);
    EXPECT_EQ(agent->hasSubscriber(sub->eventHandler()), c.subscribedAfter);
    // One reference belongs to the local handle and the second to the agent's subscription. A drop
    // to 1 shows that the agent lets go of the subscriber when the count runs out.
    EXPECT_EQ(sub->getReferenceCount(), c.subscribedAfter ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Counts, ZOLNotificationDispatchCountdownTest,
                         testing::ValuesIn(std::vector<CountCase>{
                             {-1, 1, 1, true},
                             {-1, 3, 3, true},
                             {0, 1, 1, false},
                             {0, 3, 1, false},
                             {1, 1, 1, false},
                             {1, 3, 1, false},
                             {2, 1, 1, true},
                             {2, 2, 2, false},
                             {2, 3, 2, false},
                             {3, 2, 2, true},
                         }),
                         [](const testing::TestParamInfo<CountCase>& info) {
                             const CountCase& c = info.param;
                             // Test names may not contain a minus sign, so -1 with 3 passes
                             // becomes "CountMinus1Passes3". Only count and passes enter the name,
                             // so two rows sharing both would clash.
                             return "Count" +
                                    (c.count < 0 ? "Minus" + std::to_string(-c.count)
                                                 : std::to_string(c.count)) +
                                    "Passes" + std::to_string(c.passes);
                         });

// Each pass is a string of posts: 'A' a notification of class A (the one
// subscribed to), 'B' one of class B, 'e' an event; "" posts nothing.
struct NoteCountCase {
    const char* name;
    // Unlike an event subscription, this one counts down on passes in which its handler is not
    // called, as long as a notification of some class was queued.
    int count;
    std::vector<std::string> passes;
    int calls;
    bool subscribedAfter;
};

class ZOLNotificationDispatchNoteCountdownTest : public ZOLNotificationDispatchTest,
                                                 public testing::WithParamInterface<NoteCountCase> {
};

TEST_P(ZOLNotificationDispatchNoteCountdownTest, CountsEveryPassWithAQueuedNotification) {
    const NoteCountCase& c = GetParam();
    const AgentHandle agent = makeAgent();
    SubscriberHandle sub = makeSubscriber("s");
    agent->addSubscriber(sub->noteHandler(), NoteA::ClassInfo(), c.count);
    // An empty string still opens and closes a transaction, so the pass takes place with nothing
    // queued.
    for (const std::string& posts : c.passes) {
        transaction(agent, [&](TestAgent& a) {
            for (char post : posts) {
                if (post == 'A') a.postNotification(NoteA("a"));
                if (post == 'B') a.postNotification(NoteB("b"));
                if (post == 'e') a.postEvent(1);
            }
        });
    }
    EXPECT_EQ(sub->noteCalls, c.calls);
    EXPECT_EQ(agent->hasSubscriber(sub->noteHandler(), NoteA::ClassInfo()), c.subscribedAfter);
}

// For count 2 with "B", "A", "A": the first pass lowers the count to 1 without a call, the second
// delivers and ends the subscription, and the third finds nobody, giving one call. For count 1
// with "AA", both notifications arrive before the subscription ends, giving two calls.
INSTANTIATE_TEST_SUITE_P(Counts, ZOLNotificationDispatchNoteCountdownTest,
                         testing::ValuesIn(std::vector<NoteCountCase>{
                             {"OtherClassEndsCountOneUncalled", 1, {"B"}, 0, false},
                             {"OtherClassCountsTowardsTwo", 2, {"B", "A", "A"}, 1, false},
                             {"EventsAloneDoNotCount", 1, {"e", "e", "A"}, 1, false},
                             {"EmptyPassesDoNotCount", 1, {"", "", "A"}, 1, false},
                             {"TwoInOnePassCountOnce", 1, {"AA"}, 2, false},
                             {"TwoPassesOfCountTwo", 2, {"AA", "A", "A"}, 3, false},
                             {"ZeroLastsOnePass", 0, {"A", "A"}, 1, false},
                             {"UnlimitedStays", -1, {"B", "A", "e", "AA"}, 3, true},
                         }),
                         [](const testing::TestParamInfo<NoteCountCase>& info) {
                             return std::string(info.param.name);
                         });

class ZOLNotificationDispatchOrderTest : public ZOLNotificationDispatchTest,
                                         public testing::WithParamInterface<int> {};

// P, Q and R all match; the one at the parameter's position has a count of 1.
TEST_P(ZOLNotificationDispatchOrderTest,
       EverySubscriptionIsCalledOnceInOrderAndOnlyTheSpentOneGoes) {
    const int spent = GetParam();
    const AgentHandle agent = makeAgent();
    std::vector<SubscriberHandle> subs{makeSubscriber("p"), makeSubscriber("q"),
                                       makeSubscriber("r")};
    for (int i = 0; i < 3; ++i) {
        // The spent subscription drops out during the first pass, while others may still be
        // waiting for their turn.
        agent->addSubscriber(subs[i]->eventHandler(), events({1}), i == spent ? 1 : -1);
    }
    postInTransaction(agent, 1);
    // Removing the spent entry must not make the pass skip or repeat a neighbour, so all three
    // names are still expected here.
    EXPECT_EQ(namesOf(log.all()), (Entries{"p", "q", "r"}));
    log.clear();
    postInTransaction(agent, 1);
    Entries rest{"p", "q", "r"};
    // With spent at 1, "q" is erased and the second pass must give "p", "r".
    rest.erase(rest.begin() + spent);
    EXPECT_EQ(namesOf(log.all()), rest);
}

// First, middle and last position of the three subscriptions. A value outside 0 to 2 would make
// the erase above invalid.
INSTANTIATE_TEST_SUITE_P(SpentAt, ZOLNotificationDispatchOrderTest, testing::Values(0, 1, 2));

// ---- notification hooks ----

TEST_F(ZOLNotificationDispatchTest, HookRegistrationRejectsDuplicatesUnknownsAndEmptyFunctors) {
    Hook first(log, "first");
    Hook second(log, "second");
    Hook third(log, "third");
    Hook stranger(log, "stranger");
    const AgentHandle agent = makeAgent();
    agent->addNotificationHook(first.functor());
    agent->addNotificationHook(second.functor());
    agent->addNotificationHook(third.functor());
    // A try block is used instead of EXPECT_THROW because the message and source file are checked
    // too. ADD_FAILURE covers the case where nothing is thrown.
    try {
        agent->addNotificationHook(second.functor());
        ADD_FAILURE() << "no exception";
    } catch (const ZOLEAlreadyRegistered& error) {
        EXPECT_EQ(error.getMessage(),
                  u"The specified notification hook has already been registered with the "
                  u"notification agent");
        EXPECT_EQ(error.getSourceFile(), kAgentSource);
    }
    try {
        agent->removeNotificationHook(stranger.functor());
        ADD_FAILURE() << "no exception";
    } catch (const ZOLENotFound& error) {
        EXPECT_EQ(error.getMessage(),
                  u"The specified notification hook has not been registered with the "
                  u"notification agent");
        EXPECT_EQ(error.getSourceFile(), kAgentSource);
    }
    // An empty functor gets a different error from each call: adding rejects the argument itself,
    // while removing just finds no such hook.
    EXPECT_THROW(agent->addNotificationHook(ZOLFunctor0()), ZOLEInvalidArgument);
    EXPECT_THROW(agent->removeNotificationHook(ZOLFunctor0()), ZOLENotFound);
    // The rejected calls must leave the list as it was: three hooks, each run once, in order of
    // registration.
    agent->notifySubscribers();
    EXPECT_EQ(log.all(), (Entries{"first", "second", "third"}));

    log.clear();
    // Taking out the middle hook shows that the remaining two keep their order.
    agent->removeNotificationHook(second.functor());
    EXPECT_THROW(agent->removeNotificationHook(second.functor()), ZOLENotFound);
    agent->notifySubscribers();
    EXPECT_EQ(log.all(), (Entries{"first", "third"}));
}

TEST_F(ZOLNotificationDispatchTest, HooksStayAfterOrphaningButTransactionsNoLongerRunThem) {
    Hook hook(log, "hook");
    const AgentHandle agent = makeAgent();
    agent->addNotificationHook(hook.functor());
    // Nobody subscribes to event 1; the hook runs at the end of the transaction all the same.
    postInTransaction(agent, 1);
    EXPECT_EQ(log.all(), (Entries{"hook"}));
    agent->orphanObject();
    postInTransaction(agent, 1);
    // The log is unchanged, so the transaction after orphaning ran no hook.
    EXPECT_EQ(log.all(), (Entries{"hook"}));
    // A direct call still runs the hook, which shows that orphaning did not clear the list; it is
    // the transaction that no longer leads to the hooks.
    agent->notifySubscribers();
    EXPECT_EQ(log.all(), (Entries{"hook", "hook"}));
    // Removal would throw ZOLENotFound if the hook were no longer registered, so this confirms it
    // is still known to the orphaned agent.
    EXPECT_NO_THROW(agent->removeNotificationHook(hook.functor()));
}

}  // namespace
