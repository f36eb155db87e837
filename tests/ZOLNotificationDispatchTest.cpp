// ZOLNotificationDispatchTest.cpp
//
// The notification agent's delivery pass: what a pass delivers and in which
// order, mask matching and countdowns, the notification hooks, the locks
// that handlers run under, changes made to the lists while a pass walks them,
// handlers that throw, and delivery across threads and lock groups.

#include "ZOLNotificationAgent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "ZOLException.h"
#include "ZOLNotificationTestSupport.h"

namespace {

using namespace zol_notification_test;

using Entries = std::vector<std::string>;

// Expected result of getSourceFile() for exceptions raised by the agent. The tests on hook
// registration and on runaway passes compare against it, so a change in the source name that the
// agent reports shows up in both.
const char kAgentSource[] = "ZOLSharedObjectMD.m/src/ZOLNotificationAgent";

// Carries a label that handlers write to the log as "name:label". Most tests subscribe to this
// class. It is also the parent of NoteB, which lets the tests tell an exact class match from a
// match through inheritance.
class NoteA : public LabelledNote {
    ZOL_DECLARE_CLASS(NoteA)

  public:
    explicit NoteA(std::string label_) : LabelledNote(std::move(label_)) {}

  protected:
    NoteA() = default;
    // Hands the copy mode on unchanged. The class has no fields of its own, so there is nothing
    // else to copy; a field added here would have to be copied in this constructor.
    NoteA(const NoteA& source, CopyMode mode) : LabelledNote(source, mode) {}
};

// Derives from NoteA both in C++ and in its class record below. A dispatcher that followed
// inheritance would therefore deliver it to NoteA subscribers, and the tests depend on that not
// happening.
class NoteB : public NoteA {
    ZOL_DECLARE_CLASS(NoteB)

  public:
    explicit NoteB(std::string label_) : NoteA(std::move(label_)) {}

  protected:
    NoteB() = default;
    NoteB(const NoteB& source, CopyMode mode) : NoteA(source, mode) {}
};

// The class record names ZOLNotificationBase as the parent although the C++ base is LabelledNote.
// NoteB's record names NoteA, so the two records form a chain of parent and child.
ZOL_IMPLEMENT_CLASS(NoteA, ZOLNotificationBase)
ZOL_IMPLEMENT_CLASS(NoteB, NoteA)

/// The names in log entries "name:detail", in order.
Entries namesOf(const Entries& entries) {
    Entries names;
    // An entry without a colon is kept whole, because find() then returns npos and substr() takes
    // everything. So "p:{1}" becomes "p", while a hook's entry "hook" stays "hook".
    for (const std::string& entry : entries) names.push_back(entry.substr(0, entry.find(':')));
    return names;
}

/// Counts the transaction hook calls of one object.
struct TxnCounter {
    void onTxn(ZOLSharedObject::TransactionTrigger trigger) {
        // The conditional yields the counter itself, not a copy, so the increment lands in the
        // field. Any trigger other than TxnBegin counts as an end.
        ++(trigger == ZOLSharedObject::TxnBegin ? begins : ends);
    }
    ZOLFunctor1<ZOLSharedObject::TransactionTrigger> functor() {
        // The functor is built on a pointer to this counter, so the counter has to live as long as
        // an agent may still call the hook. Declaring it before the agent does that, since locals
        // are destroyed in reverse order.
        return ZOLMakeFunctor(TestAgent::TransactionHookNil, this, &TxnCounter::onTxn);
    }
    int begins = 0;
    int ends = 0;
};

// Adds the transaction helpers shared by the tests and by the parameterised fixtures below. Both
// helpers are static and take the agent as an argument, so a test can use them with several agents
// and from worker threads.
class ZOLNotificationDispatchTest : public NotificationTest {
  protected:
    /// One write transaction on `agent` running `body`; its end runs the pass.
    template <class Body>
    static void transaction(const AgentHandle& agent, Body body) {
        // The handle needs a name: a temporary would release the lock at the end of this
        // statement, before the body runs. Its destructor ends the transaction and runs the pass,
        // so an exception from a handler leaves this function from there, after the body has
        // finished.
        const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
        body(*agent);
    }
    static void postInTransaction(const AgentHandle& agent, unsigned event) {
        transaction(agent, [event](TestAgent& a) { a.postEvent(event); });
    }
};

// ---- what a pass delivers, and in which order ----

TEST_F(ZOLNotificationDispatchTest, HooksThenNotificationsInPostingOrderThenEvents) {
    // The hooks are declared ahead of the agent that calls them and so are destroyed after it. The
    // subscribers are added to the agent in an order that differs from the expected delivery
    // order: the event subscriber comes first.
    Hook first(log, "hook1");
    Hook second(log, "hook2");
    const AgentHandle agent = makeAgent();
    SubscriberHandle ev = makeSubscriber("ev");
    SubscriberHandle na = makeSubscriber("na");
    SubscriberHandle nb = makeSubscriber("nb");
    transaction(agent, [&](TestAgent& a) {
        a.addNotificationHook(first.functor());
        a.addNotificationHook(second.functor());
        a.addSubscriber(ev->eventHandler(), events({1}), -1);
        a.addSubscriber(na->noteHandler(), NoteA::ClassInfo(), -1);
        a.addSubscriber(nb->noteHandler(), NoteB::ClassInfo(), -1);
    });
    // The transaction that registers everything ends with a pass too, and that pass already runs
    // the hooks. Their entries are dropped so that the log holds just the pass under test.
    log.clear();
    transaction(agent, [](TestAgent& a) {
        a.postEvent(1);
        a.postNotification(NoteA("a1"));
        a.postNotification(NoteB("b1"));
        a.postNotification(NoteA("a2"));
    });
    // Notifications are grouped by subscription, not interleaved as posted: "na" receives a1 and
    // a2 before "nb" receives b1, although b1 was posted between them. The event comes last
    // although it was posted first.
    EXPECT_EQ(log.all(), (Entries{"hook1", "hook2", "na:a1", "na:a2", "nb:b1", "ev:{1}"}));
}

// Matching goes by the exact class record. A NoteB object is a NoteA in C++ as well, yet the
// subscription to NoteA stays silent and the one to NoteB is called.
TEST_F(ZOLNotificationDispatchTest, SubscriberOfABaseRecordGetsNothingForDerivedNotifications) {
    const AgentHandle agent = makeAgent();
    SubscriberHandle base = makeSubscriber("base");
    SubscriberHandle derived = makeSubscriber("derived");
    transaction(agent, [&](TestAgent& a) {
        a.addSubscriber(base->noteHandler(), NoteA::ClassInfo(), -1);
        a.addSubscriber(derived->noteHandler(), NoteB::ClassInfo(), -1);
        a.postNotification(NoteB("b1"));
    });
    EXPECT_EQ(log.all(), (Entries{"derived:b1"}));
}

// Pending events are a set, so posting event 1 twice leaves one bit. The pass holds {1,3,4} and
// the mask is {1,2,3}; the handler is called once with the intersection {1,3}.
TEST_F(ZOLNotificationDispatchTest, EventHandlerGetsThePassEventsOnceWithTheSubsetItsMaskSelects) {
    const AgentHandle agent = makeAgent();
    SubscriberHandle sub = makeSubscriber("s");
    transaction(agent, [&](TestAgent& a) {
        a.addSubscriber(sub->eventHandler(), events({1, 2, 3}), -1);
        a.postEvent(1);
        a.postEvent(3);
        a.postEvent(4);
        a.postEvent(1);
    });
    EXPECT_EQ(log.all(), (Entries{"s:{1,3}"}));
    // Event 4 had no subscriber, and it is gone as well. A pass takes over the whole set of
    // pending events, whether or not a mask selects them.
    EXPECT_TRUE(agent->getEvents().none());
}

// Both subscriptions have a countdown of one, so a single counted pass would end them. That they
// are still there afterwards shows that an empty pass costs no count, even though the hooks ran.
TEST_F(ZOLNotificationDispatchTest, NotifySubscribersWithNothingPendingRunsOnlyTheHooks) {
    Hook hook(log, "hook");
    const AgentHandle agent = makeAgent();
    SubscriberHandle sub = makeSubscriber("s");
    agent->addNotificationHook(hook.functor());
    agent->addSubscriber(sub->eventHandler(), events({1}), 1);
    agent->addSubscriber(sub->noteHandler(), NoteA::ClassInfo(), 1);
    agent->notifySubscribers();
    EXPECT_EQ(log.all(), (Entries{"hook"}));
    // Nothing was counted down.
    EXPECT_TRUE(agent->hasSubscriber(sub->eventHandler()));
    EXPECT_TRUE(agent->hasSubscriber(sub->noteHandler(), NoteA::ClassInfo()));
}

// The start of a write transaction clears what was posted before it. Without that clearing, the
// log would hold "s:early" and then "s:{1,2}" instead of "s:{2}".
TEST_F(ZOLNotificationDispatchTest, PostsOutsideATransactionAreDiscardedWhenTheNextOneBegins) {
    const AgentHandle agent = makeAgent();
    SubscriberHandle sub = makeSubscriber("s");
    agent->addSubscriber(sub->eventHandler(), events({1, 2}), -1);
    agent->addSubscriber(sub->noteHandler(), NoteA::ClassInfo(), -1);
    agent->postEvent(1);
    agent->postNotification(NoteA("early"));
    transaction(agent, [](TestAgent& a) {
        // These checks come first in the body because they look at the state right after the
        // transaction began, before the body posts anything itself.
        EXPECT_FALSE(a.testEvent(1));
        EXPECT_FALSE(a.testNotification(NoteA::ClassInfo()));
        a.postEvent(2);
    });
    EXPECT_EQ(log.all(), (Entries{"s:{2}"}));
}

// Starts from the same kind of unlocked posts as the test above, but no write transaction begins
// here, so nothing is cleared and a direct pass delivers both. The notification goes first, as it
// does at the end of a transaction.
TEST_F(ZOLNotificationDispatchTest, PostsOutsideATransactionAreDeliveredByNotifySubscribers) {
    const AgentHandle agent = makeAgent();
    SubscriberHandle sub = makeSubscriber("s");
    agent->addSubscriber(sub->eventHandler(), events({1}), -1);
    agent->addSubscriber(sub->noteHandler(), NoteA::ClassInfo(), -1);
    agent->postEvent(1);
    agent->postNotification(NoteA("early"));
    agent->notifySubscribers();
    EXPECT_EQ(log.all(), (Entries{"s:early", "s:{1}"}));
    EXPECT_FALSE(agent->isLocked());
    // Both subscriptions are unlimited and still registered, so the unchanged log size shows that
    // the first pass emptied the queue and the event set.
    agent->notifySubscribers();  // all taken: nothing more
    EXPECT_EQ(log.all().size(), 2u);
}

// A pass picks up the pending events after its notification handlers have run. An event posted by
// such a handler therefore joins the same pass, and event 7 is no longer pending afterwards.
TEST_F(ZOLNotificationDispatchTest, EventPostedByANotificationHandlerIsDeliveredInTheSamePass) {
    AgentHandle agent = makeAgent();
    SubscriberHandle noted = makeSubscriber("noted");
    SubscriberHandle evented = makeSubscriber("evented");
    noted->noteAction = [&](const AgentRef&, const ZOLNotificationBase*) { agent->postEvent(7); };
    transaction(agent, [&](TestAgent& a) {
        a.addSubscriber(noted->noteHandler(), NoteA::ClassInfo(), -1);
        a.addSubscriber(evented->eventHandler(), events({7}), -1);
        a.postNotification(NoteA("n"));
    });
    EXPECT_EQ(log.all(), (Entries{"noted:n", "evented:{7}"}));
    EXPECT_FALSE(agent->testEvent(7));
}

// The events are taken over before the first event handler is called. What such a handler posts
// stays pending: it is too late for the current pass, and the start of the next write transaction
// clears it.
TEST_F(ZOLNotificationDispatchTest, PostsOfAnEventHandlerWaitAndTheNextTransactionDiscardsThem) {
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
    EXPECT_EQ(log.all(), (Entries{"poster:{1}"}));
    EXPECT_TRUE(agent->testEvent(2));
    EXPECT_TRUE(agent->testNotification(NoteA::ClassInfo()));

    // The body posts nothing, so any new log entry could come only from the posts left behind by
    // the handler. Both are already gone when the body starts, and the log stays at its single
    // entry.
    transaction(agent, [](TestAgent& a) {
        EXPECT_FALSE(a.testEvent(2));
        EXPECT_FALSE(a.testNotification(NoteA::ClassInfo()));
    });
    EXPECT_EQ(log.all(), (Entries{"poster:{1}"}));
}

// Leaves the same kind of posts behind as the test above but collects them with a direct pass,
// which clears nothing first. "late" is delivered before event 2 although it was posted after it,
// since notifications precede events within a pass.
TEST_F(ZOLNotificationDispatchTest, PostsOfAnEventHandlerAreDeliveredByTheNextNotifySubscribers) {
    AgentHandle agent = makeAgent();
    SubscriberHandle poster = makeSubscriber("poster");
    SubscriberHandle watcher = makeSubscriber("watcher");
    poster->eventAction = [&](const AgentRef&, const Mask&) {
        agent->postEvent(2);
        agent->postNotification(NoteA("late"));
    };
    transaction(agent, [&](TestAgent& a) {
        a.addSubscriber(poster->eventHandler(), events({1}), 1);
        a.addSubscriber(watcher->eventHandler(), events({2}), -1);
        a.addSubscriber(watcher->noteHandler(), NoteA::ClassInfo(), -1);
        a.postEvent(1);
    });
    agent->notifySubscribers();
    EXPECT_EQ(log.all(), (Entries{"poster:{1}", "watcher:late", "watcher:{2}"}));
}

// The queue of notifications is taken over before its handlers run, so "second" lands in a fresh
// queue and waits. An event posted from the same place would still go out in the current pass.
TEST_F(ZOLNotificationDispatchTest, NotificationPostedByANotificationHandlerWaitsForTheNextPass) {
    AgentHandle agent = makeAgent();
    SubscriberHandle sub = makeSubscriber("s");
    sub->noteAction = [&](const AgentRef&, const ZOLNotificationBase* note) {
        // The label check stops the chain. Without it, "second" would post another notification
        // when it is delivered, and the queue would not be empty after the last pass.
        if (labelOf(note) == "first") agent->postNotification(NoteA("second"));
    };
    transaction(agent, [&](TestAgent& a) {
        a.addSubscriber(sub->noteHandler(), NoteA::ClassInfo(), -1);
        a.postNotification(NoteA("first"));
    });
    EXPECT_EQ(log.all(), (Entries{"s:first"}));
    EXPECT_TRUE(agent->testNotification(NoteA::ClassInfo()));
    agent->notifySubscribers();
    EXPECT_EQ(log.all(), (Entries{"s:first", "s:second"}));
}

// Hooks run before the pass takes over the queue and the event set, so both kinds of posts made by
// a hook go out in the pass that called it.
TEST_F(ZOLNotificationDispatchTest, PostsOfANotificationHookAreDeliveredInTheSamePass) {
    Hook hook(log, "hook");
    AgentHandle agent = makeAgent();
    SubscriberHandle sub = makeSubscriber("s");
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
        AgentHandle* agent;
        void onTxn(ZOLSharedObject::TransactionTrigger trigger) {
            // The hook is called for the beginning of a transaction as well, so it has to pick the
            // trigger. At TxnEnd the pass has not yet collected the events, and event 12 is still
            // delivered by it.
            if (trigger == ZOLSharedObject::TxnEnd) (*agent)->postEvent(12);
        }
    } poster{&agent};
    agent->addTransactionHook(
        ZOLMakeFunctor(TestAgent::TransactionHookNil, &poster, &Poster::onTxn));
    agent->addSubscriber(sub->eventHandler(), events({12}), -1);
    // An empty body still makes a full transaction with a begin, an end and a pass. Event 12 can
    // therefore come only from the transaction hook.
    transaction(agent, [](TestAgent&) {});
    EXPECT_EQ(log.all(), (Entries{"s:{12}"}));
}

// The two steps can be called on their own, in either order. Each leaves the other's pending posts
// alone, and neither runs the notification hooks, which is why "hook" is absent from both expected
// logs.
TEST_F(ZOLNotificationDispatchTest, EachDispatchStepServesOnlyItsOwnKind) {
    Hook hook(log, "hook");
    const AgentHandle agent = makeAgent();
    SubscriberHandle sub = makeSubscriber("s");
    agent->addNotificationHook(hook.functor());
    agent->addSubscriber(sub->eventHandler(), events({1}), -1);
    agent->addSubscriber(sub->noteHandler(), NoteA::ClassInfo(), -1);
    agent->postEvent(1);
    agent->postNotification(NoteA("n"));
    agent->dispatchEvents();
    EXPECT_EQ(log.all(), (Entries{"s:{1}"}));
    EXPECT_TRUE(agent->testNotification(NoteA::ClassInfo()));
    agent->dispatchNotifications();
    EXPECT_EQ(log.all(), (Entries{"s:{1}", "s:n"}));
    EXPECT_FALSE(agent->testNotification(NoteA::ClassInfo()));
    EXPECT_FALSE(agent->isLocked());
}

// ---- mask matching ----

struct MaskCase {
    const char* name;
    // Mask of the subscription, not of the posted events; those are the same {3,9} in each case.
    Mask mask;
    bool called;
    // Intersection of the mask with {3,9}. It is the empty mask where no call is expected, because
    // lastEvents then still has its initial value.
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
        // The countdown of one makes a call visible in a second way: a subscription that was
        // called is gone after the transaction, one that was not is still registered.
        a.addSubscriber(sub->eventHandler(), c.mask, 1);
        a.postEvent(3);
        a.postEvent(3);
        a.postEvent(9);
    });
    EXPECT_EQ(sub->eventCalls, c.called ? 1 : 0);
    EXPECT_EQ(sub->lastEvents, c.delivered);
    // A subscription that was not called kept its countdown of one.
    EXPECT_EQ(agent->hasSubscriber(sub->eventHandler()), !c.called);
}

// The mask {3,9,20} meets the posted {3,9} in {3,9}, so event 20 is not reported. {20} and the
// empty mask meet it in nothing, and the handler is not called with an empty set. A mask with all
// bits set still yields just {3,9}.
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
    // A negative count means no limit. Zero behaves like one: in the table below both give a
    // single call and then end the subscription.
    int count;
    int passes;
    int calls;
    bool subscribedAfter;
};

class ZOLNotificationDispatchCountdownTest : public ZOLNotificationDispatchTest,
                                             public testing::WithParamInterface<CountCase> {};

// Each pass posts the one event that the mask selects, so each pass uses up one count while the
// subscription lasts. With a count of 2 and three passes, the first two passes call the handler
// and the third finds no subscription.
TEST_P(ZOLNotificationDispatchCountdownTest, EventSubscriptionLastsItsCount) {
    const CountCase& c = GetParam();
    const AgentHandle agent = makeAgent();
    SubscriberHandle sub = makeSubscriber("s");
    agent->addSubscriber(sub->eventHandler(), events({1}), c.count);
    for (int pass = 0; pass < c.passes; ++pass) postInTransaction(agent, 1);
    EXPECT_EQ(sub->eventCalls, c.calls);
    EXPECT_EQ(agent->hasSubscriber(sub->eventHandler()), c.subscribedAfter);
    // One reference belongs to the test's handle and one to the subscription. The count falls back
    // to 1 when the countdown removes the subscription, so a spent entry that lingered in the list
    // would show here.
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
                             // Names of parameterised tests may hold letters, digits and
                             // underscores, so the minus sign is spelled out. The case {-1, 3,
                             // ...} becomes "CountMinus1Passes3".
                             const CountCase& c = info.param;
                             return "Count" +
                                    (c.count < 0 ? "Minus" + std::to_string(-c.count)
                                                 : std::to_string(c.count)) +
                                    "Passes" + std::to_string(c.passes);
                         });

// Each pass is a string of posts: 'A' a notification of class A (the one
// subscribed to), 'B' one of class B, 'e' an event; "" posts nothing.
struct NoteCountCase {
    const char* name;
    int count;
    // One string for each transaction, in order. "AA" is one pass with two notifications, while
    // "A", "A" are two passes with one each; the countdown treats them differently.
    std::vector<std::string> passes;
    // Delivered notifications summed over all passes, not the number of passes with a delivery.
    int calls;
    bool subscribedAfter;
};

class ZOLNotificationDispatchNoteCountdownTest : public ZOLNotificationDispatchTest,
                                                 public testing::WithParamInterface<NoteCountCase> {
};

// Notification countdowns follow a different rule from event countdowns. They drop in each pass
// that has any notification queued, even one of another class, whereas an event subscription drops
// only when its handler is called.
TEST_P(ZOLNotificationDispatchNoteCountdownTest, CountsEveryPassWithAQueuedNotification) {
    const NoteCountCase& c = GetParam();
    const AgentHandle agent = makeAgent();
    SubscriberHandle sub = makeSubscriber("s");
    agent->addSubscriber(sub->noteHandler(), NoteA::ClassInfo(), c.count);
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

// In {"B","A","A"} with count 2, B takes the count to 1 without a call, the first A is delivered
// and ends the subscription, and the second A finds nobody: one call. In {"AA","A","A"} the first
// pass makes two calls for one count and the second makes one more: three calls.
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

// The parameter is the position of the subscription that runs out: first, middle or last. Removing
// an entry during the walk tends to fail in a different way at each of these places.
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
        agent->addSubscriber(subs[i]->eventHandler(), events({1}), i == spent ? 1 : -1);
    }
    postInTransaction(agent, 1);
    // The first pass must reach all three although one entry is used up on the way. If the removal
    // shifted the list under the walk, the neighbour of the spent entry would be skipped.
    EXPECT_EQ(namesOf(log.all()), (Entries{"p", "q", "r"}));
    log.clear();
    postInTransaction(agent, 1);
    Entries rest{"p", "q", "r"};
    // The expected second pass is the full list without the spent position. For spent = 1 it is
    // {"p","r"}, with the order of the others unchanged.
    rest.erase(rest.begin() + spent);
    EXPECT_EQ(namesOf(log.all()), rest);
}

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
    // Caught by hand instead of with EXPECT_THROW because the message and the source name are
    // checked too. The ADD_FAILURE line is reached when the call does not throw at all.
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
    // An empty functor is refused with a different exception on each side. Adding one is an
    // invalid argument, while removing one is simply a hook that was never registered.
    EXPECT_THROW(agent->addNotificationHook(ZOLFunctor0()), ZOLEInvalidArgument);
    EXPECT_THROW(agent->removeNotificationHook(ZOLFunctor0()), ZOLENotFound);
    // This pass checks that the refused calls changed nothing: "second" runs once, not twice, and
    // the registration order is intact.
    agent->notifySubscribers();
    EXPECT_EQ(log.all(), (Entries{"first", "second", "third"}));

    log.clear();
    agent->removeNotificationHook(second.functor());
    EXPECT_THROW(agent->removeNotificationHook(second.functor()), ZOLENotFound);
    agent->notifySubscribers();
    EXPECT_EQ(log.all(), (Entries{"first", "third"}));
}

// Orphaning separates two ways of starting a pass. The end of a transaction no longer reaches the
// agent's hooks, so the log stays at one entry, while a direct notifySubscribers() still runs
// them. The hook list itself survives and can be edited.
TEST_F(ZOLNotificationDispatchTest, HooksStayAfterOrphaningButTransactionsNoLongerRunThem) {
    Hook hook(log, "hook");
    const AgentHandle agent = makeAgent();
    agent->addNotificationHook(hook.functor());
    postInTransaction(agent, 1);
    EXPECT_EQ(log.all(), (Entries{"hook"}));
    agent->orphanObject();
    postInTransaction(agent, 1);
    EXPECT_EQ(log.all(), (Entries{"hook"}));
    agent->notifySubscribers();
    EXPECT_EQ(log.all(), (Entries{"hook", "hook"}));
    EXPECT_NO_THROW(agent->removeNotificationHook(hook.functor()));
}

// Each change is made by the middle one of three hooks and is named from its point of view, so
// both neighbours, the walk's own position and the end of the list are covered.
enum class HookChange { RemoveSelf, RemoveNext, RemovePrevious, AddNew, RemoveAndAddSelf };

struct HookChangeCase {
    const char* name;
    HookChange change;
    // Expected log of the pass in which the change is made. The case RemoveNext is the one where
    // this already differs from the full list.
    Entries firstPass;
    Entries secondPass;
};

class ZOLNotificationDispatchHookChangeTest : public ZOLNotificationDispatchTest,
                                              public testing::WithParamInterface<HookChangeCase> {};

// Hooks h1, h2 and h3; h2 changes the hook list during the first pass.
TEST_P(ZOLNotificationDispatchHookChangeTest, ChangeCountsFromTheNextPass) {
    const HookChangeCase& c = GetParam();
    Hook h1(log, "h1");
    Hook h2(log, "h2");
    Hook h3(log, "h3");
    Hook h4(log, "h4");
    AgentHandle agent = makeAgent();
    bool changed = false;
    h2.action = [&] {
        // The change is made once, in the first pass. In a second run, removing an absent hook
        // would throw ZOLENotFound and adding h4 again would throw ZOLEAlreadyRegistered.
        if (std::exchange(changed, true)) return;
        switch (c.change) {
            case HookChange::RemoveSelf:
                agent->removeNotificationHook(h2.functor());
                break;
            case HookChange::RemoveNext:
                agent->removeNotificationHook(h3.functor());
                break;
            case HookChange::RemovePrevious:
                agent->removeNotificationHook(h1.functor());
                break;
            case HookChange::AddNew:
                agent->addNotificationHook(h4.functor());
                break;
            case HookChange::RemoveAndAddSelf:
                // The renewed registration counts as a new one: it goes to the end of the list,
                // and the running pass does not call it. This gives h1, h2, h3 in the first pass
                // and h1, h3, h2 in the second.
                agent->removeNotificationHook(h2.functor());
                agent->addNotificationHook(h2.functor());
                break;
        }
    };
    // h4 is left out on purpose. It is the hook that the AddNew case registers from within the
    // pass.
    for (Hook* hook : {&h1, &h2, &h3}) agent->addNotificationHook(hook->functor());
    agent->notifySubscribers();
    EXPECT_EQ(log.all(), c.firstPass);
    log.clear();
    agent->notifySubscribers();
    EXPECT_EQ(log.all(), c.secondPass);
}

// Additions wait for the next pass, but a removal counts at once for a hook not yet reached. With
// RemoveNext the first pass is h1, h2 and h3 is no longer called. Removing a hook that has already
// run, as in RemovePrevious, shows only in the second pass.
INSTANTIATE_TEST_SUITE_P(
    Changes, ZOLNotificationDispatchHookChangeTest,
    testing::ValuesIn(std::vector<HookChangeCase>{
        {"RemoveSelf", HookChange::RemoveSelf, {"h1", "h2", "h3"}, {"h1", "h3"}},
        {"RemoveNext", HookChange::RemoveNext, {"h1", "h2"}, {"h1", "h2"}},
        {"RemovePrevious", HookChange::RemovePrevious, {"h1", "h2", "h3"}, {"h2", "h3"}},
        {"AddNew", HookChange::AddNew, {"h1", "h2", "h3"}, {"h1", "h2", "h3", "h4"}},
        {"RemoveAndAddSelf", HookChange::RemoveAndAddSelf, {"h1", "h2", "h3"}, {"h1", "h3", "h2"}},
    }),
    [](const testing::TestParamInfo<HookChangeCase>& info) {
        return std::string(info.param.name);
    });

// ---- subscription changes during a pass ----

enum class Kind { Events, Notifications };
// The same five changes as for the hooks, made here by the handler of q to the subscription list.
// Both kinds of subscription go through all of them, so the two lists are held to the same rules.
enum class SubChange { RemoveSelf, RemoveNext, RemovePrevious, AddNew, RemoveAndAddSelf };

struct SubChangeCase {
    const char* name;
    SubChange change;
    Entries firstPass;
    Entries secondPass;
};

// The parameter pairs a kind of subscription with a change, giving two times five tests. The
// helpers hide the kind, so the test body is written once for both lists.
class ZOLNotificationDispatchSubscriptionChangeTest
    : public ZOLNotificationDispatchTest,
      public testing::WithParamInterface<std::tuple<Kind, SubChangeCase>> {
  protected:
    void subscribe(TestAgent& agent, Subscriber& sub) {
        if (kind() == Kind::Events) {
            agent.addSubscriber(sub.eventHandler(), events({1}), -1);
        } else {
            agent.addSubscriber(sub.noteHandler(), NoteA::ClassInfo(), -1);
        }
    }
    void unsubscribe(TestAgent& agent, Subscriber& sub) {
        if (kind() == Kind::Events) {
            agent.removeSubscriber(sub.eventHandler());
        } else {
            agent.removeSubscriber(sub.noteHandler(), NoteA::ClassInfo());
        }
    }
    // Posts one item of the kind under test and nothing of the other kind, so the log holds at
    // most one entry for each subscriber in a pass.
    void pass(const AgentHandle& agent) {
        transaction(agent, [](TestAgent& a) {
            if (kind() == Kind::Events) {
                a.postEvent(1);
            } else {
                a.postNotification(NoteA("n"));
            }
        });
    }
    // Static because the lambda in pass() captures nothing and so has no object to call it on.
    static Kind kind() { return std::get<0>(GetParam()); }
};

// Subscriptions p, q and r; q's handler changes the list during the first pass.
TEST_P(ZOLNotificationDispatchSubscriptionChangeTest, ChangeCountsFromTheNextPass) {
    const SubChangeCase& c = std::get<1>(GetParam());
    AgentHandle agent = makeAgent();
    SubscriberHandle p = makeSubscriber("p");
    SubscriberHandle q = makeSubscriber("q");
    SubscriberHandle r = makeSubscriber("r");
    SubscriberHandle s = makeSubscriber("s");
    bool changed = false;
    auto change = [&] {
        // Without this guard the second pass would repeat the change, for example by subscribing s
        // a second time, and the expected second log would not describe a settled list.
        if (std::exchange(changed, true)) return;
        switch (c.change) {
            case SubChange::RemoveSelf:
                unsubscribe(*agent, *q);
                break;
            case SubChange::RemoveNext:
                unsubscribe(*agent, *r);
                break;
            case SubChange::RemovePrevious:
                unsubscribe(*agent, *p);
                break;
            case SubChange::AddNew:
                subscribe(*agent, *s);
                break;
            case SubChange::RemoveAndAddSelf:
                unsubscribe(*agent, *q);
                subscribe(*agent, *q);
                break;
        }
    };
    // Both actions are set whatever the kind. q is subscribed for one kind at a time, so just one
    // of them can fire in a given test.
    q->eventAction = [&](const AgentRef&, const Mask&) { change(); };
    q->noteAction = [&](const AgentRef&, const ZOLNotificationBase*) { change(); };
    for (Subscriber* sub : {p.get(), q.get(), r.get()}) subscribe(*agent, *sub);

    pass(agent);
    EXPECT_EQ(namesOf(log.all()), c.firstPass);
    log.clear();
    pass(agent);
    EXPECT_EQ(namesOf(log.all()), c.secondPass);

    // A subscriber is referenced by its client's handle and, while it is
    // subscribed, by its subscription.
    for (Subscriber* sub : {p.get(), q.get(), r.get(), s.get()}) {
        // After RemoveNext, for example, r is absent from the second pass and must be down to the
        // reference of the test's handle, while p and q still have two. This catches entries that
        // are skipped by the walk but never freed.
        const bool subscribed =
            std::find(c.secondPass.begin(), c.secondPass.end(), sub->name) != c.secondPass.end();
        EXPECT_EQ(sub->getReferenceCount(), subscribed ? 2u : 1u) << sub->name;
    }
}

// Produces names such as "EventsRemoveSelf" and "NotificationsAddNew". The kind comes first,
// because the change names alone would occur twice.
INSTANTIATE_TEST_SUITE_P(
    Changes, ZOLNotificationDispatchSubscriptionChangeTest,
    testing::Combine(
        testing::Values(Kind::Events, Kind::Notifications),
        testing::ValuesIn(std::vector<SubChangeCase>{
            {"RemoveSelf", SubChange::RemoveSelf, {"p", "q", "r"}, {"p", "r"}},
            {"RemoveNext", SubChange::RemoveNext, {"p", "q"}, {"p", "q"}},
            {"RemovePrevious", SubChange::RemovePrevious, {"p", "q", "r"}, {"q", "r"}},
            {"AddNew", SubChange::AddNew, {"p", "q", "r"}, {"p", "q", "r", "s"}},
            {"RemoveAndAddSelf", SubChange::RemoveAndAddSelf, {"p", "q", "r"}, {"p", "r", "q"}},
        })),
    [](const testing::TestParamInfo<std::tuple<Kind, SubChangeCase>>& info) {
        return std::string(std::get<0>(info.param) == Kind::Events ? "Events" : "Notifications") +
               std::get<1>(info.param).name;
    });

// A changed mask follows a stricter rule than a removal: it is stored at once but does not affect
// the running pass, not even for subscriptions still to come. q and r are both still called with
// {1} after their masks have become {2}.
TEST_F(ZOLNotificationDispatchTest, MaskChangedDuringAPassCountsFromTheNextPass) {
    Hook hook(log, "hook");
    AgentHandle agent = makeAgent();
    SubscriberHandle p = makeSubscriber("p");
    SubscriberHandle q = makeSubscriber("q");
    SubscriberHandle r = makeSubscriber("r");
    Mask seenByP;
    bool done = false;
    p->eventAction = [&](const AgentRef&, const Mask&) {
        if (std::exchange(done, true)) return;
        agent->setEventMask(q->eventHandler(), events({2}));
        agent->getEventMask(q->eventHandler(), seenByP);
    };
    // Runs before any delivery of the pass, and r is served with its old mask all the same. So the
    // masks that count are settled before the hooks run, not when the event step starts.
    hook.action = [&] { agent->setEventMask(r->eventHandler(), events({2})); };
    agent->addSubscriber(p->eventHandler(), events({1}), -1);
    agent->addSubscriber(q->eventHandler(), events({1}), -1);
    agent->addSubscriber(r->eventHandler(), events({1}), -1);
    agent->addNotificationHook(hook.functor());
    postInTransaction(agent, 1);
    EXPECT_EQ(log.all(), (Entries{"hook", "p:{1}", "q:{1}", "r:{1}"}));
    EXPECT_EQ(seenByP, events({2}));  // the mask as set, though it waits for the next pass
    log.clear();
    postInTransaction(agent, 1);
    EXPECT_EQ(log.all(), (Entries{"hook", "p:{1}"}));
    Mask mask;
    agent->getEventMask(q->eventHandler(), mask);
    EXPECT_EQ(mask, events({2}));
}

// Each subscription is served with the whole queue before the next one. The quitter would get n1
// and n2 in a row; since it leaves during n1, n2 is skipped for it, and its event subscription is
// gone before the event step. The stayer still gets both.
TEST_F(ZOLNotificationDispatchTest, SubscriberRemovingItselfGetsNoFurtherNotificationOfThePass) {
    AgentHandle agent = makeAgent();
    SubscriberHandle quitter = makeSubscriber("quitter");
    SubscriberHandle stayer = makeSubscriber("stayer");
    quitter->noteAction = [&](const AgentRef&, const ZOLNotificationBase*) {
        agent->removeSubscriber(quitter->noteHandler(), NoteA::ClassInfo());
        agent->removeSubscriber(quitter->eventHandler());
    };
    transaction(agent, [&](TestAgent& a) {
        a.addSubscriber(quitter->noteHandler(), NoteA::ClassInfo(), -1);
        a.addSubscriber(quitter->eventHandler(), events({1}), -1);
        a.addSubscriber(stayer->noteHandler(), NoteA::ClassInfo(), -1);
        a.postNotification(NoteA("n1"));
        a.postNotification(NoteA("n2"));
        a.postEvent(1);
    });
    EXPECT_EQ(log.all(), (Entries{"quitter:n1", "stayer:n1", "stayer:n2"}));
    EXPECT_EQ(quitter->getReferenceCount(), 1u);
}

TEST_F(ZOLNotificationDispatchTest, ManySubscriptionsAddedByAHandlerWaitForTheNextPass) {
    AgentHandle agent = makeAgent();
    SubscriberHandle adder = makeSubscriber("adder");
    SubscriberHandle after = makeSubscriber("after");
    std::vector<SubscriberHandle> added;
    // Forty additions are enough to make a growing array move its storage more than once. A walk
    // that kept a pointer or iterator into the list would then read freed memory.
    for (int i = 0; i < 40; ++i) added.push_back(makeSubscriber("added"));
    bool done = false;
    // Runs in the notification step, when the event step has not yet begun. The new event
    // subscriptions must wait for the next pass all the same, so the first log shows just
    // "adder:{1}" for event 1.
    auto addAll = [&] {
        if (std::exchange(done, true)) return;
        for (const SubscriberHandle& s : added) {
            agent->addSubscriber(s->eventHandler(), events({1}), -1);
            agent->addSubscriber(s->noteHandler(), NoteA::ClassInfo(), -1);
        }
    };
    adder->noteAction = [&](const AgentRef&, const ZOLNotificationBase*) { addAll(); };
    transaction(agent, [&](TestAgent& a) {
        a.addSubscriber(adder->noteHandler(), NoteA::ClassInfo(), -1);
        a.addSubscriber(after->noteHandler(), NoteA::ClassInfo(), -1);
        a.addSubscriber(adder->eventHandler(), events({1}), -1);
        a.postNotification(NoteA("n"));
        a.postEvent(1);
    });
    // The additions grew both lists while the pass walked them.
    EXPECT_EQ(log.all(), (Entries{"adder:n", "after:n", "adder:{1}"}));
    log.clear();
    transaction(agent, [](TestAgent& a) {
        a.postNotification(NoteA("m"));
        a.postEvent(1);
    });
    // There are 2 + 40 notification subscriptions and 1 + 40 event subscriptions, as "after" has
    // none for events. That makes 42 + 41 = 83 entries, which the formula writes as 2 * 42 - 1.
    EXPECT_EQ(log.all().size(), 2u * (2 + added.size()) - 1);
    for (const SubscriberHandle& s : added) {
        EXPECT_EQ(s->noteCalls, 1);
        EXPECT_EQ(s->eventCalls, 1);
    }
}

// Even a hook, which runs before any delivery, cannot add a subscription to its own pass. Its
// removals do count at once: "gone" is never called, and it loses both references that its
// subscriptions held.
TEST_F(ZOLNotificationDispatchTest, SubscriptionsChangedByAHookCountFromTheNextPass) {
    Hook hook(log, "hook");
    AgentHandle agent = makeAgent();
    SubscriberHandle gone = makeSubscriber("gone");
    SubscriberHandle stays = makeSubscriber("stays");
    SubscriberHandle late = makeSubscriber("late");
    bool done = false;
    hook.action = [&] {
        if (std::exchange(done, true)) return;
        agent->removeSubscriber(gone->eventHandler());
        agent->removeSubscriber(gone->noteHandler(), NoteA::ClassInfo());
        agent->addSubscriber(late->eventHandler(), events({1}), -1);
        agent->addSubscriber(late->noteHandler(), NoteA::ClassInfo(), -1);
    };
    agent->addNotificationHook(hook.functor());
    for (Subscriber* s : {gone.get(), stays.get()}) {
        agent->addSubscriber(s->eventHandler(), events({1}), -1);
        agent->addSubscriber(s->noteHandler(), NoteA::ClassInfo(), -1);
    }
    auto pass = [&] {
        transaction(agent, [](TestAgent& a) {
            a.postEvent(1);
            a.postNotification(NoteA("n"));
        });
    };
    pass();
    EXPECT_EQ(log.all(), (Entries{"hook", "stays:n", "stays:{1}"}));
    EXPECT_EQ(gone->getReferenceCount(), 1u);
    log.clear();
    pass();
    // "late" follows "stays" in both steps because new subscriptions are appended. The hook runs
    // again but changes nothing, as its flag is already set.
    EXPECT_EQ(log.all(), (Entries{"hook", "stays:n", "late:n", "stays:{1}", "late:{1}"}));
}

TEST_F(ZOLNotificationDispatchTest, ManyHooksAddedByAHookWaitForTheNextPass) {
    std::vector<Hook> hooks;
    // Room for the adder and the forty others. Filling the vector then never moves an element that
    // is already in it.
    hooks.reserve(41);
    hooks.emplace_back(log, "adder");
    for (int i = 0; i < 40; ++i) hooks.emplace_back(log, "added");
    AgentHandle agent = makeAgent();
    bool done = false;
    hooks[0].action = [&] {
        if (std::exchange(done, true)) return;
        for (std::size_t i = 1; i < hooks.size(); ++i) {
            agent->addNotificationHook(hooks[i].functor());
        }
    };
    agent->addNotificationHook(hooks[0].functor());
    agent->notifySubscribers();
    EXPECT_EQ(log.all(), (Entries{"adder"}));
    log.clear();
    agent->notifySubscribers();
    // One entry each for the adder and the forty hooks it added, 41 in all. In the first pass,
    // adding them grew the hook list while it was being walked.
    EXPECT_EQ(log.all().size(), hooks.size());
}

// ---- a handler that orphans or releases the delivering agent ----

TEST_F(ZOLNotificationDispatchTest, HandlerOrphaningTheAgentInATransactionEndsItsDeliveries) {
    AgentHandle agent = makeAgent();
    SubscriberHandle p = makeSubscriber("p");
    SubscriberHandle q = makeSubscriber("q");
    SubscriberHandle r = makeSubscriber("r");
    // Orphaning happens in the middle of the notification step, at q's first notification. It
    // clears the agent's subscriptions, so the pass has nothing left to serve.
    q->noteAction = [&](const AgentRef&, const ZOLNotificationBase*) { agent->orphanObject(); };
    transaction(agent, [&](TestAgent& a) {
        for (Subscriber* s : {p.get(), q.get(), r.get()}) {
            a.addSubscriber(s->noteHandler(), NoteA::ClassInfo(), -1);
            a.addSubscriber(s->eventHandler(), events({1}), -1);
        }
        a.postNotification(NoteA("n1"));
        a.postNotification(NoteA("n2"));
        a.postEvent(1);
    });
    // p had already received its whole queue. q loses n2, r is never called, and event 1 is
    // dropped along with the event subscriptions.
    EXPECT_EQ(log.all(), (Entries{"p:n1", "p:n2", "q:n1"}));
    EXPECT_TRUE(agent->isOrphaned());
    EXPECT_FALSE(agent->isLocked());
    // The subscriptions of p are released too, although p took no part in the orphaning. Each
    // subscriber is left with just the reference of the test's handle.
    for (Subscriber* s : {p.get(), q.get(), r.get()}) EXPECT_EQ(s->getReferenceCount(), 1u);
    postInTransaction(agent, 1);
    EXPECT_EQ(log.all().size(), 3u);
}

// The same rule in the event step and without a transaction. q is still to come when p orphans the
// agent, and it is skipped.
TEST_F(ZOLNotificationDispatchTest, EventHandlerOrphaningTheAgentOutsideATransactionEndsThePass) {
    Hook hook(log, "hook");
    AgentHandle agent = makeAgent();
    SubscriberHandle p = makeSubscriber("p");
    SubscriberHandle q = makeSubscriber("q");
    p->eventAction = [&](const AgentRef&, const Mask&) { agent->orphanObject(); };
    agent->addNotificationHook(hook.functor());
    agent->addSubscriber(p->eventHandler(), events({1}), -1);
    agent->addSubscriber(q->eventHandler(), events({1}), -1);
    agent->postEvent(1);
    agent->notifySubscribers();
    EXPECT_EQ(log.all(), (Entries{"hook", "p:{1}"}));
    EXPECT_EQ(q->getReferenceCount(), 1u);
    agent->notifySubscribers();  // the hooks stay
    EXPECT_EQ(log.all(), (Entries{"hook", "p:{1}", "hook"}));
}

// The pass goes on after the hook returns, but by then the orphaning has ended both subscriptions,
// so neither post reaches the handler.
TEST_F(ZOLNotificationDispatchTest, HookOrphaningTheAgentLeavesNothingToDeliver) {
    Hook hook(log, "hook");
    AgentHandle agent = makeAgent();
    SubscriberHandle sub = makeSubscriber("s");
    hook.action = [&] { agent->orphanObject(); };
    agent->addNotificationHook(hook.functor());
    agent->addSubscriber(sub->eventHandler(), events({1}), -1);
    agent->addSubscriber(sub->noteHandler(), NoteA::ClassInfo(), -1);
    transaction(agent, [](TestAgent& a) {
        a.postEvent(1);
        a.postNotification(NoteA("n"));
    });
    EXPECT_EQ(log.all(), (Entries{"hook"}));
    EXPECT_EQ(sub->getReferenceCount(), 1u);
}

TEST_F(ZOLNotificationDispatchTest, HandlerMayDropTheLastOtherReferenceToTheAgent) {
    AgentHandle agent = makeAgent();
    // A plain pointer is kept because the handler clears the handle. All later calls go through
    // it, and it must not be followed once the pass has returned.
    TestAgent* const raw = agent.get();
    SubscriberHandle noted = makeSubscriber("noted");
    SubscriberHandle evented = makeSubscriber("evented");
    noted->noteAction = [&](const AgentRef& self, const ZOLNotificationBase*) {
        // Gives up the test's own reference while the agent is still walking its lists. The agent
        // must survive until the pass is over, and the event step after this handler must still
        // run.
        agent = nullptr;
        EXPECT_EQ(Live<TestAgent>::instances.load(), 1);  // the pass holds it
        EXPECT_EQ(self.get(), raw);
    };
    raw->addSubscriber(noted->noteHandler(), NoteA::ClassInfo(), -1);
    raw->addSubscriber(evented->eventHandler(), events({1}), -1);
    raw->postNotification(NoteA("n"));
    raw->postEvent(1);
    raw->notifySubscribers();
    EXPECT_EQ(log.all(), (Entries{"noted:n", "evented:{1}"}));
    // The agent is destroyed by the time notifySubscribers() has returned, so from here on the
    // checks use the instance counter and the subscribers, which outlive it. The subscribers'
    // counts of 1 show that its subscriptions went with it.
    EXPECT_EQ(Live<TestAgent>::instances.load(), 0);
    EXPECT_EQ(noted->getReferenceCount(), 1u);
    EXPECT_EQ(evented->getReferenceCount(), 1u);
}

// A hook receives no reference to the agent. The pass must therefore hold its own before the first
// hook runs, not just from the first delivery on.
TEST_F(ZOLNotificationDispatchTest, HookMayDropTheLastOtherReferenceToTheAgent) {
    Hook hook(log, "hook");
    AgentHandle agent = makeAgent();
    TestAgent* const raw = agent.get();
    SubscriberHandle sub = makeSubscriber("s");
    hook.action = [&] { agent = nullptr; };
    raw->addNotificationHook(hook.functor());
    raw->addSubscriber(sub->eventHandler(), events({1}), -1);
    raw->postEvent(1);
    raw->notifySubscribers();
    EXPECT_EQ(log.all(), (Entries{"hook", "s:{1}"}));
    EXPECT_EQ(Live<TestAgent>::instances.load(), 0);
}

// A subscriber that shares the agent's lock belongs to the same group of clients. If its last
// reference is held by a subscription, orphaning destroys it while that group is being processed
// at the end of the transaction.
TEST_F(ZOLNotificationDispatchTest, OrphaningDuringATransactionMayDestroySubscribersOfTheGroup) {
    Hook hook(log, "hook");
    AgentHandle agent = makeAgent();
    SubscriberHandle byHook = makeSubscriber("byHook", false);
    SubscriberHandle byHandler = makeSubscriber("byHandler", false);
    byHook->assignLock(agent);
    byHandler->assignLock(agent);
    SubscriberHandle orphaner = makeSubscriber("orphaner");
    orphaner->eventAction = [&](const AgentRef&, const Mask&) { agent->orphanObject(); };
    agent->addSubscriber(byHandler->eventHandler(), events({1}), -1);
    agent->addSubscriber(orphaner->eventHandler(), events({1}), -1);
    byHandler = nullptr;  // only the subscription holds it now
    postInTransaction(agent, 1);
    // Its subscription ended inside the mutex's walk over the group's clients.
    EXPECT_EQ(log.all(), (Entries{"byHandler:{1}", "orphaner:{1}"}));
    // byHook and orphaner are left. byHandler was destroyed when the orphaning ended its
    // subscription, after its handler had already run.
    EXPECT_EQ(Live<Subscriber>::instances.load(), 2);

    const AgentHandle other = makeAgent();
    hook.action = [&] { other->orphanObject(); };
    // The second agent joins the lock that byHook shares with the first agent. Here a hook does
    // the orphaning, so byHook is destroyed before any delivery and event 2 is not logged.
    other->assignLock(byHook);
    other->addNotificationHook(hook.functor());
    other->addSubscriber(byHook->eventHandler(), events({2}), -1);
    byHook = nullptr;
    transaction(other, [](TestAgent& a) { a.postEvent(2); });
    EXPECT_EQ(log.all(), (Entries{"byHandler:{1}", "orphaner:{1}", "hook"}));
    EXPECT_EQ(Live<Subscriber>::instances.load(), 1);
    EXPECT_FALSE(other->isLocked());
}

/// An agent that no handle ever held, its pass started by notifySubscribers
/// (true) or by the end of a transaction taken through the agent (false).
class ZOLNotificationDispatchUncountedTest : public ZOLNotificationDispatchTest,
                                             public testing::WithParamInterface<bool> {};

TEST_P(ZOLNotificationDispatchUncountedTest, AgentNoHandleHeldGoesOnlyAfterItsPass) {
    // No handle is made for it and it is not deleted here. The agent goes away when the pass drops
    // the only reference it ever had.
    auto* const raw = new TestAgent;
    SubscriberHandle sub = makeSubscriber("s");
    raw->addSubscriber(sub->noteHandler(), NoteA::ClassInfo(), -1);
    raw->addSubscriber(sub->eventHandler(), events({1}), -1);
    const auto pass = [&](auto post) {
        if (GetParam()) {
            post();
            raw->notifySubscribers();
        } else {
            raw->acquireWriteLock();
            // The posts come after the write lock is taken, because the start of the transaction
            // would clear earlier ones. In the other branch there is no transaction, and the posts
            // can be made first.
            post();
            raw->releaseLock();
        }
    };

    // Nothing to deliver: the pass takes no reference and the agent stays uncounted.
    pass([] {});
    EXPECT_EQ(Live<TestAgent>::instances.load(), 1);
    // A count of zero means that the empty pass did not make a handle. Had it taken and dropped
    // one, the agent would have been destroyed already.
    EXPECT_EQ(raw->getReferenceCount(), 0u);

    // The pass's handles count it; their reference is the last, dropped at the very end.
    pass([&] {
        raw->postNotification(NoteA("n1"));
        raw->postNotification(NoteA("n2"));
        raw->postEvent(1);
    });
    EXPECT_EQ(log.all(), (Entries{"s:n1", "s:n2", "s:{1}"}));
    // The pointer is dangling from here on, so the checks stay with the instance counter and the
    // subscriber.
    EXPECT_EQ(Live<TestAgent>::instances.load(), 0);
    EXPECT_EQ(sub->getReferenceCount(), 1u);
    EXPECT_FALSE(sub->isLocked());
}

INSTANTIATE_TEST_SUITE_P(StartedBy, ZOLNotificationDispatchUncountedTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "NotifySubscribers"
                                                           : "EndOfTransaction");
                         });

// ---- nested passes ----

TEST_F(ZOLNotificationDispatchTest, NestedNotifySubscribersDeliversWhatIsPendingAndOuterGoesOn) {
    Hook hook(log, "hook");
    AgentHandle agent = makeAgent();
    SubscriberHandle p = makeSubscriber("p");
    SubscriberHandle q = makeSubscriber("q");
    SubscriberHandle ev = makeSubscriber("ev");
    bool nested = false;
    // p's first call starts a complete inner pass from within the outer one. The flag makes the
    // inner call for "inner" return at once, which limits the nesting to one level.
    p->noteAction = [&](const AgentRef&, const ZOLNotificationBase*) {
        if (std::exchange(nested, true)) return;
        agent->postEvent(2);
        agent->postNotification(NoteA("inner"));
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
    // The inner pass takes event 1 along with event 2, since the outer pass has not yet reached
    // its event step. The outer pass then resumes with its own queue, p:outer2 followed by q, and
    // finds no events left, so "ev" is called once.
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
        // Event 1 has already been taken over by the outer pass, so the inner one sees {2} alone.
        // p's own mask is {1}, and the inner pass does not call it again.
        agent->postEvent(2);
        agent->notifySubscribers();
    };
    transaction(agent, [&](TestAgent& a) {
        a.addSubscriber(p->eventHandler(), events({1}), -1);
        a.addSubscriber(once->eventHandler(), events({1, 2}), 1);
        a.addSubscriber(r->eventHandler(), events({1, 2}), -1);
        a.postEvent(1);
    });
    // The inner pass serves event 2; "once" runs out there and the outer pass skips it.
    EXPECT_EQ(log.all(), (Entries{"p:{1}", "once:{2}", "r:{2}", "r:{1}"}));
    EXPECT_FALSE(agent->hasSubscriber(once->eventHandler()));
    EXPECT_EQ(once->getReferenceCount(), 1u);
}

// A handler that keeps starting passes is stopped by a limit on nesting, with an exception instead
// of an exhausted stack. The test then checks that locks and counts are back in order after the
// unwinding.
TEST_F(ZOLNotificationDispatchTest, RunawayNestedPassesEndWithInvalidStateAndUnwind) {
    AgentHandle agent = makeAgent();
    SubscriberHandle runaway = makeSubscriber("runaway");
    SubscriberHandle later = makeSubscriber("later");
    int calls = 0;
    bool armed = true;
    // Each call leaves event 1 pending and starts a pass that serves it, so the recursion goes on
    // until the agent refuses. The flag lets the same subscription behave normally later.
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
        // The handle's scope ends inside the try block, so the pass run by its destructor throws
        // to the handler below.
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
    // "runaway" comes first in each pass, and the exception leaves each pass at that point. None
    // of them gets as far as the second subscription.
    EXPECT_EQ(later->eventCalls, 0);
    EXPECT_FALSE(runaway->isLocked());
    EXPECT_EQ(agent->getNestingLevel(), -1);  // the writer's level, as after any throwing handler
    EXPECT_TRUE(agent->testEvent(1));         // posted by the innermost handler, never taken

    armed = false;
    log.clear();
    // The failed pass left the writer's level in place, so the test gives it back by hand. This
    // ends the transaction once more, and the event left by the innermost handler is now delivered
    // to both subscribers.
    agent->releaseLock();
    EXPECT_FALSE(agent->isLocked());
    EXPECT_EQ(log.all(), (Entries{"runaway:{1}", "later:{1}"}));

    // The thread's count of nested passes unwound: a second runaway reaches the same depth.
    armed = true;
    calls = 0;
    agent->postEvent(1);
    // No transaction is open this time, so nothing has to be released afterwards, and the agent is
    // unlocked as soon as the exception is out. Reaching the same number of calls shows that the
    // first failure left no depth behind.
    EXPECT_THROW(agent->notifySubscribers(), ZOLEInvalidState);
    EXPECT_EQ(calls, ZOLNotificationAgent::MaxNestedPasses);
    EXPECT_FALSE(agent->isLocked());
    EXPECT_FALSE(runaway->isLocked());
}

// The notification step comes first, so the victim's subscription is gone before the event step
// starts. A removal counts in the running pass even when it concerns the other kind of
// subscription.
TEST_F(ZOLNotificationDispatchTest, NotificationHandlerRemovingAnEventSubscriptionStopsItThisPass) {
    AgentHandle agent = makeAgent();
    SubscriberHandle remover = makeSubscriber("remover");
    SubscriberHandle victim = makeSubscriber("victim");
    remover->noteAction = [&](const AgentRef&, const ZOLNotificationBase*) {
        agent->removeSubscriber(victim->eventHandler());
    };
    transaction(agent, [&](TestAgent& a) {
        a.addSubscriber(remover->noteHandler(), NoteA::ClassInfo(), -1);
        a.addSubscriber(victim->eventHandler(), events({1}), -1);
        a.postEvent(1);
        a.postNotification(NoteA("n"));
    });
    EXPECT_EQ(log.all(), (Entries{"remover:n"}));
    EXPECT_EQ(victim->getReferenceCount(), 1u);
}

// ---- the locks that handlers run under ----

TEST_F(ZOLNotificationDispatchTest, SubscriberSharingTheLockIsLockedOnlyForNotifications) {
    const AgentHandle agent = makeAgent();
    // Negative levels are nested write locks and positive ones nested read locks. A subscriber
    // that shares the agent's lock reports the common level, so its figures show how many locks
    // the pass itself has added.
    SubscriberHandle shared = makeSubscriber("shared", false);
    shared->assignLock(agent);
    SubscriberHandle own = makeSubscriber("own");
    int agentLevelSeenByOwn = 0;
    own->eventAction = [&](const AgentRef& self, const Mask&) {
        agentLevelSeenByOwn = self->getNestingLevel();
    };
    transaction(agent, [&](TestAgent& a) {
        a.addSubscriber(shared->eventHandler(), events({1}), -1);
        a.addSubscriber(shared->noteHandler(), NoteA::ClassInfo(), -1);
        a.addSubscriber(own->eventHandler(), events({1}), -1);
        a.postEvent(1);
    });
    // Write level 1 of the writer, one more of the agent handle, no more.
    EXPECT_EQ(shared->levelSeen, -2);
    EXPECT_TRUE(shared->writeLockedSeen);
    // Its lock is separate and was free, so one write level is all there is. The levels held on
    // the agent's lock do not count here.
    EXPECT_EQ(own->levelSeen, -1);  // a write transaction of its own group
    EXPECT_TRUE(own->writeLockedSeen);
    // Seen from a handler of another group, the agent is still locked at -2, by the writer and by
    // the pass's own handle. The pass does not give up the agent while it calls out.
    EXPECT_EQ(agentLevelSeenByOwn, -2);

    transaction(agent, [](TestAgent& a) { a.postNotification(NoteA("n")); });
    // The writer, the agent handle and one more level for the subscriber make three. An event
    // handler of the same subscriber ran at -2, because events add no level when the lock is
    // already shared.
    EXPECT_EQ(shared->levelSeen, -3);  // notification handlers always take the write level
    EXPECT_FALSE(agent->isLocked());
    EXPECT_FALSE(own->isLocked());
}

// Asking for a write lock while the thread holds a read lock must not start a transaction. If it
// did, the begin would clear the pending posts, and event 1 would be lost before the event step.
TEST_F(ZOLNotificationDispatchTest, NotifySubscribersUnderAReadLockDeepensTheReadNesting) {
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
    // The reader and the agent handle make two read levels. The events step adds none for a
    // subscriber that shares the lock, just as in a write transaction.
    EXPECT_EQ(eventLevel, 2);
    EXPECT_FALSE(agent->isLocked());
}

// With no lock held beforehand, the agent handle is the single source of the level: a read level
// of 1, under which a subscriber of the same group gets its events. A subscriber with its own lock
// still gets a write level there.
TEST_F(ZOLNotificationDispatchTest, NotifySubscribersWithoutALockTakesOnlyTheAgentHandlesRead) {
    const AgentHandle agent = makeAgent();
    SubscriberHandle shared = makeSubscriber("shared", false);
    shared->assignLock(agent);
    SubscriberHandle own = makeSubscriber("own");
    agent->addSubscriber(shared->eventHandler(), events({1}), -1);
    agent->addSubscriber(own->eventHandler(), events({1}), -1);
    agent->postEvent(1);
    agent->notifySubscribers();
    EXPECT_EQ(shared->levelSeen, 1);
    EXPECT_FALSE(shared->writeLockedSeen);
    EXPECT_EQ(own->levelSeen, -1);
    EXPECT_FALSE(agent->isLocked());
}

// ---- handlers that throw ----

TEST_F(ZOLNotificationDispatchTest, ThrowingNotificationHandlerEndsThePassAndReachesTheReleaser) {
    AgentHandle agent = makeAgent();
    SubscriberHandle spent = makeSubscriber("spent");
    SubscriberHandle thrower = makeSubscriber("thrower");
    SubscriberHandle later = makeSubscriber("later");
    SubscriberHandle ev = makeSubscriber("ev");
    bool armed = true;
    thrower->noteAction = [&](const AgentRef&, const ZOLNotificationBase*) {
        // Throws on the first call and not again, so the later passes can show how much of the
        // countdown is left.
        if (std::exchange(armed, false)) throw HandlerFailure();
    };
    agent->addSubscriber(spent->noteHandler(), NoteA::ClassInfo(), 1);
    agent->addSubscriber(thrower->noteHandler(), NoteA::ClassInfo(), 2);
    agent->addSubscriber(later->noteHandler(), NoteA::ClassInfo(), -1);
    agent->addSubscriber(ev->eventHandler(), events({1}), -1);

    bool caught = false;
    try {
        // The handle sits inside the try block because the exception comes out of its destructor,
        // once the posts have been made.
        const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
        agent->postEvent(1);
        agent->postNotification(NoteA("n1"));
        agent->postNotification(NoteA("n2"));
    } catch (const HandlerFailure&) {
        caught = true;
    }
    ASSERT_TRUE(caught);
    EXPECT_EQ(log.all(), (Entries{"spent:n1", "spent:n2", "thrower:n1"}));
    EXPECT_EQ(Live<LabelledNote>::instances.load(), 0);  // the pass's clones are gone
    EXPECT_FALSE(thrower->isLocked());
    // The countdown is settled subscription by subscription. "spent" finished its two
    // notifications before the exception and is gone, while "thrower" did not finish and loses
    // nothing.
    EXPECT_FALSE(agent->hasSubscriber(spent->noteHandler(), NoteA::ClassInfo()));
    EXPECT_TRUE(agent->hasSubscriber(thrower->noteHandler(), NoteA::ClassInfo()));
    EXPECT_TRUE(agent->testEvent(1));  // the events step never ran
    // The thread still owns the mutex at write level 1, the agent handle's level released.
    EXPECT_TRUE(agent->isWriteLocked());
    EXPECT_EQ(agent->getNestingLevel(), -1);

    log.clear();
    // n1 and n2 were taken by the failed pass and do not return; just event 1 was still pending.
    // As no notification is queued in this pass, the thrower's countdown does not move.
    agent->releaseLock();  // ends the transaction again: the pending event goes out
    EXPECT_FALSE(agent->isLocked());
    EXPECT_EQ(log.all(), (Entries{"ev:{1}"}));

    // The thrower kept its countdown of 2.
    log.clear();
    for (int pass = 0; pass < 3; ++pass) {
        transaction(agent, [](TestAgent& a) { a.postNotification(NoteA("n")); });
    }
    // Two passes use up the thrower's count of 2 and the third finds "later" alone. Had the failed
    // pass been counted, "thrower" would appear once.
    EXPECT_EQ(log.all(), (Entries{"thrower:n", "later:n", "thrower:n", "later:n", "later:n"}));
}

// Events differ from notifications here. The set is taken over before the first handler runs, so a
// failure loses the event for the subscribers still to come, whereas a failure in the notification
// step leaves it pending.
TEST_F(ZOLNotificationDispatchTest, ThrowingEventHandlerReleasesItsLockAndSkipsTheRest) {
    AgentHandle agent = makeAgent();
    SubscriberHandle first = makeSubscriber("first");
    SubscriberHandle thrower = makeSubscriber("thrower");
    SubscriberHandle later = makeSubscriber("later");
    thrower->eventAction = [&](const AgentRef&, const Mask&) {
        // The subscriber has its own lock, which the pass takes around the call. Checking it
        // inside the handler gives the later check for an unlocked subscriber its meaning.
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
    EXPECT_EQ(agent->getNestingLevel(), -1);
    // Ends the transaction again, but with nothing pending. The log stays at two entries, and
    // "thrower" is not called although it is still subscribed.
    agent->releaseLock();
    EXPECT_FALSE(agent->isLocked());
    EXPECT_EQ(log.all().size(), 2u);
}

// Hooks run before anything is taken over, so an exception from one loses nothing. Releasing the
// remaining level repeats the whole pass: the hook is called a second time, and both posts are
// then delivered.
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
    agent->releaseLock();
    EXPECT_EQ(log.all(), (Entries{"hook", "hook", "s:n", "s:{1}"}));
    EXPECT_FALSE(agent->isLocked());
}

// A direct pass has no writer's level that could stay behind. After an exception the lock is
// exactly as the caller had it: free in the first case, at one read level in the second, with
// nothing to release by hand.
TEST_F(ZOLNotificationDispatchTest, ThrowOutOfNotifySubscribersLeavesTheLockAsItWas) {
    AgentHandle agent = makeAgent();
    SubscriberHandle shared = makeSubscriber("shared", false);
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
        const AgentHandle reader(agent, ZOLSharedBase::ReadLock);
        agent->postNotification(NoteA("m"));
        EXPECT_THROW(agent->notifySubscribers(), HandlerFailure);
        EXPECT_EQ(agent->getNestingLevel(), 1);
    }
    EXPECT_FALSE(agent->isLocked());
    // "later" is missing both times, since the throwing subscription comes first. The clone count
    // of zero shows that the notifications of both failed passes were freed.
    EXPECT_EQ(log.all(), (Entries{"shared:n", "shared:m"}));
    EXPECT_EQ(Live<LabelledNote>::instances.load(), 0);
}

// ---- threads and lock groups ----

TEST_F(ZOLNotificationDispatchTest, DeliveryRunsOnTheReleasingThreadWhileAnotherWaits) {
    Watchdog watchdog;
    const AgentHandle agent = makeAgent();
    SubscriberHandle sub = makeSubscriber("s");
    agent->addSubscriber(sub->eventHandler(), events({1, 2}), -1);

    Signal writerHolds;
    Signal waiterAsks;
    std::atomic<bool> waiterHasLock{false};
    // Starts as true so that the check at the end also fails if the first delivery never happened.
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
        // Keeps the write lock until the other thread has announced its request. The pass runs
        // when this scope ends, by which time the waiter may already be blocked on the lock.
        EXPECT_TRUE(waiterAsks.waitFor(kReachTimeout));
    });
    std::thread waiter([&] {
        waiterId = std::this_thread::get_id();
        EXPECT_TRUE(writerHolds.waitFor(kReachTimeout));
        waiterAsks.set();
        const AgentHandle lock(agent, ZOLSharedBase::WriteLock);  // blocks until the pass is over
        // Set only once the lock is held. If the writer gave up the mutex before its pass was
        // over, the first delivery could see this as true.
        waiterHasLock = true;
        EXPECT_FALSE(agent->testEvent(1));
        agent->postEvent(2);
    });
    writer.join();
    waiter.join();

    // Must be an ASSERT, because the lines below index both elements. The thread ids are read
    // after both joins and so need no guard.
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_EQ(deliveries[0].events, events({1}));
    EXPECT_EQ(deliveries[0].thread, writerId);
    EXPECT_EQ(deliveries[1].events, events({2}));
    EXPECT_EQ(deliveries[1].thread, waiterId);
    EXPECT_FALSE(waiterHadLockAtFirstDelivery);
    EXPECT_FALSE(agent->isLocked());
}

TEST_F(ZOLNotificationDispatchTest, CascadeIntoAnotherLockGroupIsDeliveredBeforeTheNextSubscriber) {
    Watchdog watchdog;
    const AgentHandle agent = makeAgent();
    SubscriberHandle bridge = makeSubscriber("bridge");  // the second lock group
    const AgentHandle neighbour = makeAgent();
    // Puts the second agent under the bridge's lock. Locking the bridge for a delivery therefore
    // starts a write transaction on this agent too, and releasing it ends that transaction with a
    // pass.
    neighbour->assignLock(bridge);
    SubscriberHandle remote = makeSubscriber("remote");
    SubscriberHandle next = makeSubscriber("next");
    bridge->eventAction = [&](const AgentRef&, const Mask&) {
        EXPECT_TRUE(neighbour->isWriteLocked());
        EXPECT_FALSE(neighbour->testEvent(6));  // its transaction began with this lock
        // Delivered when the pass releases the bridge's lock, which is before the first agent
        // moves on. That places "remote" ahead of "next" in the log.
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
    worker.join();

    // Event 6 does not appear, although "remote" has it in its mask. It was posted before the
    // neighbour's transaction began and was cleared at that point.
    EXPECT_EQ(log.all(), (Entries{"bridge:{1}", "remote:{5}", "next:{1}"}));
    for (Subscriber* s : {bridge.get(), remote.get(), next.get()}) {
        // The cascade runs as nested calls on the thread that made the first transaction, not on
        // the main thread and not on one of its own.
        EXPECT_EQ(s->threadSeen, workerId) << s->name;
    }
    EXPECT_FALSE(neighbour->isLocked());
}

TEST_F(ZOLNotificationDispatchTest, PassWaitsForTheThreadThatHoldsASubscribersGroup) {
    Watchdog watchdog;
    const AgentHandle agent = makeAgent();
    SubscriberHandle first = makeSubscriber("first");
    SubscriberHandle busy = makeSubscriber("busy");
    agent->addSubscriber(first->eventHandler(), events({1}), -1);
    agent->addSubscriber(busy->eventHandler(), events({1}), -1);

    Signal holderHolds;
    Signal passStarted;
    std::atomic<bool> holderReleasing{false};
    bool holderWasReleasing = false;
    // "first" was subscribed before "busy", so this signal is sent while the pass is under way and
    // before it asks for the lock that is held elsewhere.
    first->eventAction = [&](const AgentRef&, const Mask&) { passStarted.set(); };
    busy->eventAction = [&](const AgentRef&, const Mask&) {
        holderWasReleasing = holderReleasing.load();
    };

    std::thread holder([&] {
        const SubscriberHandle lock(busy, ZOLSharedBase::WriteLock);
        holderHolds.set();
        EXPECT_TRUE(passStarted.waitFor(kReachTimeout));
        // Set while the lock is still held, as the handle is released when the scope ends. If the
        // handler of "busy" reads true, it cannot have run before the holder was about to let go.
        holderReleasing = true;
    });
    std::thread::id passId;
    std::thread passer([&] {
        passId = std::this_thread::get_id();
        // Without this wait the pass could lock "busy" before the holder does, and the test would
        // show nothing about waiting.
        EXPECT_TRUE(holderHolds.waitFor(kReachTimeout));
        postInTransaction(agent, 1);
    });
    holder.join();
    passer.join();

    EXPECT_EQ(log.all(), (Entries{"first:{1}", "busy:{1}"}));
    EXPECT_TRUE(holderWasReleasing);
    EXPECT_EQ(busy->threadSeen, passId);
    // The pass gets one fresh write level of its own once the holder is gone; nothing of the
    // holder's lock carries over.
    EXPECT_EQ(busy->levelSeen, -1);
}

TEST_F(ZOLNotificationDispatchTest, ConcurrentWritersEachGetTheirOwnDeliveries) {
    Watchdog watchdog;
    constexpr int kThreads = 4;
    constexpr int kTransactions = 200;
    const AgentHandle agent = makeAgent();
    SubscriberHandle shared = makeSubscriber("shared", false);
    shared->assignLock(agent);
    // Has a lock apart from the agent's, so its handlers are reached through a second lock in each
    // pass. Both ways of locking are exercised under contention.
    SubscriberHandle own = makeSubscriber("own");
    std::atomic<int> sharedCalls{0};
    std::atomic<int> ownCalls{0};
    std::atomic<int> wrongThread{0};
    std::atomic<int> notes{0};
    shared->eventAction = [&](const AgentRef&, const Mask& mask) {
        sharedCalls += static_cast<int>(mask.count());
    };
    own->eventAction = [&](const AgentRef&, const Mask& mask) {
        ownCalls += static_cast<int>(mask.count());
    };
    own->noteAction = [&](const AgentRef&, const ZOLNotificationBase* note) {
        // The label is the hashed id of the thread that posted. A delivery made by another
        // writer's pass would compare unequal here and be counted.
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

    // Each transaction posts one event and one notification, so 4 * 200 = 800 is expected for each
    // of the three counters. A lower figure would mean that one writer's begin had cleared
    // another's posts, or that events of two transactions had merged into one bit.
    EXPECT_EQ(sharedCalls.load(), kThreads * kTransactions);
    EXPECT_EQ(ownCalls.load(), kThreads * kTransactions);
    EXPECT_EQ(notes.load(), kThreads * kTransactions);
    EXPECT_EQ(wrongThread.load(), 0);
    EXPECT_FALSE(agent->isLocked());
    log.clear();
}

}  // namespace
