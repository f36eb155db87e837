// SPDX-License-Identifier: Apache-2.0
// ZOLScopedSubscriptionTest.cpp
//
// The scoped subscription token: subscribing, ending the subscription before,
// during and after a delivery, tokens that outlive their agent, countdowns,
// moves, lookups by the plain handler, the subscriber reference, a token kept
// inside its own subscriber, and resets racing deliveries and destruction on
// other threads, resets served while another thread posts without pause;
// callables (lambdas) of every accepted shape; blocking, whose skipped passes
// leave the countdown alone, also from its own handler and from another thread.

#include "ZOLScopedSubscription.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "ZOLEvents.h"
#include "ZOLException.h"
#include "ZOLExtrasTestSupport.h"
#include "ZOLGroupReach.h"
#include "ZOLTestBarrier.h"

namespace {

using namespace zol_extras_test;

using Note = PlainNote;

using AgentHandle = ZOLSharedHandle<PostingAgent>;
using ListenerHandle = ZOLSharedHandle<Listener>;

// Parameter of the tests that hold for event and note subscriptions alike. The fixture's helpers
// branch on it, so one test body runs against either kind of handler.
enum class Kind { Event, Notification };

class ZOLScopedSubscriptionTest : public testing::Test {
  protected:
    // Runs after the test body has returned and its local handles and tokens are gone, so a count
    // above zero means that something still holds a reference. The counters are static and shared
    // by the tests in the process, so a leak in one test would also fail the tests after it.
    void TearDown() override {
        EXPECT_EQ(Live<ZOLNotificationAgent>::instances.load(), 0) << "an agent leaked";
        EXPECT_EQ(Live<Listener>::instances.load(), 0) << "a listener leaked";
    }

    static AgentHandle makeAgent() { return AgentHandle(new PostingAgent); }
    static ListenerHandle makeListener() { return ListenerHandle(new Listener); }

    // The default count of -1 leaves the subscription without a countdown, so it lasts until it is
    // reset, removed or its agent ends. The event form listens to bit 1, which is the event that
    // deliver posts; with another bit the event half of the tests would count no calls.
    static ZOLScopedSubscription subscribe(Kind kind, const AgentHandle& agent, Listener& listener,
                                           int count = -1) {
        if (kind == Kind::Event) {
            return ZOLScopedSubscription::subscribe(agent, listener.eventHandler(), Mask().set(1),
                                                    count);
        }
        return ZOLScopedSubscription::subscribe(agent, listener.noteHandler(), Note::ClassInfo(),
                                                count);
    }

    /// One write transaction on `agent` posting event 1 and two notes.
    static void deliver(const AgentHandle& agent) {
        // The handle holds the write lock until it leaves this scope, so the three posts belong to
        // one pass. The tests read the call counters right after deliver returns and so rely on
        // the delivery being finished by then. One pass adds one call for an event subscription
        // and two for a note subscription, one per note.
        const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
        agent->postEvent(1);
        agent->postNotification(Note());
        agent->postNotification(Note());
    }

    static int calls(Kind kind, const Listener& listener) {
        return kind == Kind::Event ? listener.eventCalls.load() : listener.noteCalls.load();
    }

    // Asks the agent through the plain handler, not through the token, so the answer is the
    // agent's own record. Comparing it with isActive shows that token and agent agree. The query
    // is made under a read lock held for the length of the call.
    static bool subscribed(Kind kind, const AgentHandle& agent, Listener& listener) {
        const AgentHandle reader(agent, ZOLSharedBase::ReadLock);
        return kind == Kind::Event
                   ? agent->hasSubscriber(listener.eventHandler())
                   : agent->hasSubscriber(listener.noteHandler(), Note::ClassInfo());
    }
};

// Used as the suffix of the parameterized test names. GoogleTest needs these suffixes to be unique
// and free of spaces and punctuation, so a new Kind needs a distinct plain word here.
std::string kindName(Kind kind) {
    return kind == Kind::Event ? "Event" : "Notification";
}

// ---- subscribing and resetting, for both kinds ----

class ZOLScopedSubscriptionKindTest : public ZOLScopedSubscriptionTest,
                                      public testing::WithParamInterface<Kind> {};

TEST_P(ZOLScopedSubscriptionKindTest, DeliversUntilResetThenNothing) {
    const AgentHandle agent = makeAgent();
    const ListenerHandle listener = makeListener();
    ZOLScopedSubscription token = subscribe(GetParam(), agent, *listener);
    EXPECT_TRUE(token.isActive());
    EXPECT_TRUE(subscribed(GetParam(), agent, *listener));

    deliver(agent);
    // The count depends on the kind, 1 for events and 2 for notes, so it is saved and compared
    // after the reset instead of being written as a number.
    const int delivered = calls(GetParam(), *listener);
    EXPECT_GT(delivered, 0);

    token.reset();
    EXPECT_FALSE(token.isActive());
    EXPECT_FALSE(subscribed(GetParam(), agent, *listener));
    deliver(agent);
    EXPECT_EQ(calls(GetParam(), *listener), delivered);
    token.reset();  // a second reset does nothing
}

TEST_P(ZOLScopedSubscriptionKindTest, SubscribingTheSameHandlerTwiceThrows) {
    const AgentHandle agent = makeAgent();
    const ListenerHandle listener = makeListener();
    const ZOLScopedSubscription token = subscribe(GetParam(), agent, *listener);
    // The throw happens before a second token exists, so there is nothing whose destructor could
    // end the first subscription. The count at the end of the test confirms that exactly one
    // subscription is left.
    EXPECT_THROW(subscribe(GetParam(), agent, *listener), ZOLEAlreadyRegistered);
    {
        // The same refusal must come from the agent's plain interface, which is called here with
        // the write lock held. The enclosing braces end this transaction before deliver opens its
        // own.
        const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
        if (GetParam() == Kind::Event) {
            EXPECT_THROW(agent->addSubscriber(listener->eventHandler(), Mask().set(1), -1),
                         ZOLEAlreadyRegistered);
        } else {
            EXPECT_THROW(agent->addSubscriber(listener->noteHandler(), Note::ClassInfo(), -1),
                         ZOLEAlreadyRegistered);
        }
    }
    deliver(agent);
    EXPECT_EQ(calls(GetParam(), *listener), GetParam() == Kind::Event ? 1 : 2);
}

TEST_P(ZOLScopedSubscriptionKindTest, RemovalThroughThePlainHandlerEndsTheToken) {
    const AgentHandle agent = makeAgent();
    const ListenerHandle listener = makeListener();
    ZOLScopedSubscription token = subscribe(GetParam(), agent, *listener);
    {
        const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
        if (GetParam() == Kind::Event) {
            agent->removeSubscriber(listener->eventHandler());
        } else {
            agent->removeSubscriber(listener->noteHandler(), Note::ClassInfo());
        }
    }
    EXPECT_FALSE(token.isActive());
    // The handler is free again, and the old token does not touch the new subscription.
    ZOLScopedSubscription again = subscribe(GetParam(), agent, *listener);
    // The handler is now registered again under another token. A reset that looked its
    // subscription up by handler would remove that new one, so the old token has to recognise that
    // its own subscription is over.
    token.reset();
    EXPECT_TRUE(again.isActive());
    deliver(agent);
    EXPECT_GT(calls(GetParam(), *listener), 0);
}

TEST_P(ZOLScopedSubscriptionKindTest, CountdownRunOutEndsTheToken) {
    const AgentHandle agent = makeAgent();
    const ListenerHandle listener = makeListener();
    // The countdown counts passes, not calls. With a count of 1, a note subscription still hears
    // both notes of the first pass, which gives 2 calls, and ends after it; an event subscription
    // ends after 1 call.
    ZOLScopedSubscription token = subscribe(GetParam(), agent, *listener, 1);
    deliver(agent);
    EXPECT_FALSE(token.isActive());
    EXPECT_FALSE(subscribed(GetParam(), agent, *listener));
    token.reset();
    deliver(agent);
    EXPECT_EQ(calls(GetParam(), *listener), GetParam() == Kind::Event ? 1 : 2);
}

TEST_P(ZOLScopedSubscriptionKindTest, BlockedTokenReceivesNothingUntilUnblocked) {
    const AgentHandle agent = makeAgent();
    const ListenerHandle listener = makeListener();
    ZOLScopedSubscription token = subscribe(GetParam(), agent, *listener);
    {
        // The block depth goes to 1 here, to 2 with token.block and back to 1 with token.unblock,
        // so the second deliver is still skipped. The end of this scope takes the depth to 0.
        const ZOLSubscriptionBlock outer(token);
        token.block();  // blocks nest
        deliver(agent);
        token.unblock();
        EXPECT_TRUE(token.isBlocked());
        deliver(agent);
    }
    EXPECT_FALSE(token.isBlocked());
    token.unblock();  // not blocked: nothing
    EXPECT_EQ(calls(GetParam(), *listener), 0) << "what was posted while blocked stays lost";
    // This pass also shows that the surplus unblock above left no trace: the subscription works as
    // it did before it was blocked.
    deliver(agent);
    EXPECT_EQ(calls(GetParam(), *listener), GetParam() == Kind::Event ? 1 : 2);
    EXPECT_TRUE(token.isActive());
}

TEST_P(ZOLScopedSubscriptionKindTest, BlockedPassesDoNotCountDown) {
    const AgentHandle agent = makeAgent();
    const ListenerHandle listener = makeListener();
    // A count of 2 is less than the three passes skipped below, so if blocked passes were counted
    // the token would already be inactive inside the block.
    ZOLScopedSubscription token = subscribe(GetParam(), agent, *listener, 2);
    {
        const ZOLSubscriptionBlock outer(token);
        deliver(agent);
        {
            const ZOLSubscriptionBlock inner(token);  // blocks nest
            deliver(agent);
        }
        deliver(agent);
        EXPECT_TRUE(token.isActive()) << "skipped passes ran the countdown out";
    }
    EXPECT_EQ(calls(GetParam(), *listener), 0);
    const int perPass = GetParam() == Kind::Event ? 1 : 2;
    // The first unblocked pass takes the countdown from 2 to 1 and the second to 0, which ends the
    // token. The total is therefore two passes' worth of calls: 2 for events, 4 for notes.
    deliver(agent);
    EXPECT_TRUE(token.isActive());
    EXPECT_EQ(calls(GetParam(), *listener), perPass);
    deliver(agent);
    EXPECT_FALSE(token.isActive());
    deliver(agent);
    EXPECT_EQ(calls(GetParam(), *listener), 2 * perPass);
}

TEST_P(ZOLScopedSubscriptionKindTest, BlockFromItsOwnHandlerCountsThatCallOnly) {
    const AgentHandle agent = makeAgent();
    const ListenerHandle listener = makeListener();
    ZOLScopedSubscription token = subscribe(GetParam(), agent, *listener, 3);
    bool blockNext = true;
    // std::exchange makes the action block on its first call only. Otherwise the calls after the
    // later unblock would block the token again, and the countdown would never run out.
    const auto action = [&](const AgentRef&) {
        if (std::exchange(blockNext, false)) token.block();
    };
    listener->eventAction = action;
    listener->noteAction = action;
    // Traced with the count of 3: this pass uses one although the handler blocks halfway, the next
    // two passes are skipped, and the two passes after the unblock use the rest. That gives 1 + 2
    // calls for events and 1 + 4 for notes.
    deliver(agent);
    // The call that blocked counts; a note subscription hears no more of that pass.
    EXPECT_EQ(calls(GetParam(), *listener), 1);
    EXPECT_TRUE(token.isBlocked());
    deliver(agent);
    deliver(agent);
    EXPECT_EQ(calls(GetParam(), *listener), 1);
    token.unblock();
    deliver(agent);
    EXPECT_TRUE(token.isActive()) << "the blocked passes were counted";
    deliver(agent);
    EXPECT_FALSE(token.isActive());
    const int perPass = GetParam() == Kind::Event ? 1 : 2;
    EXPECT_EQ(calls(GetParam(), *listener), 1 + 2 * perPass);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ZOLScopedSubscriptionKindTest,
                         testing::Values(Kind::Event, Kind::Notification),
                         [](const testing::TestParamInfo<Kind>& info) {
                             return kindName(info.param);
                         });

// ---- when the token ends, relative to delivery ----

enum class Moment { Before, InOwnHandler, InEarlierHandler, After };

// One row of the moment table. The name becomes the test suffix, and expectedCalls is about the
// listener whose token is reset, not the earlier one.
struct MomentCase {
    std::string name;
    Kind kind;
    Moment moment;
    int expectedCalls;  // over two passes, each with event 1 and two notes
};

class ZOLScopedSubscriptionMomentTest : public ZOLScopedSubscriptionTest,
                                        public testing::WithParamInterface<MomentCase> {};

TEST_P(ZOLScopedSubscriptionMomentTest, TokenEndsTheSubscriptionAtThatMoment) {
    const MomentCase& c = GetParam();
    const AgentHandle agent = makeAgent();
    const ListenerHandle earlier = makeListener();
    const ListenerHandle listener = makeListener();
    // The order of these two subscriptions matters: the earlier listener has to be called first in
    // a pass for the InEarlierHandler cases to reset the other token before its turn comes.
    // Swapped, those cases would see a call where they expect none.
    ZOLScopedSubscription earlierToken = subscribe(c.kind, agent, *earlier);
    ZOLScopedSubscription token = subscribe(c.kind, agent, *listener);

    // In the handler cases this runs inside a delivery, on the thread that is delivering, so reset
    // has to work while the pass is still going on. The comparison checks that the handler is
    // given the very agent that posted.
    auto resetToken = [&](const AgentRef& from) {
        EXPECT_EQ(from.get(), agent.get());
        token.reset();
        EXPECT_FALSE(token.isActive());
    };
    if (c.moment == Moment::InOwnHandler) {
        (c.kind == Kind::Event ? listener->eventAction : listener->noteAction) = resetToken;
    }
    if (c.moment == Moment::InEarlierHandler) {
        (c.kind == Kind::Event ? earlier->eventAction : earlier->noteAction) = resetToken;
    }
    if (c.moment == Moment::Before) token.reset();

    deliver(agent);
    // For the After cases the first pass has been delivered in full and the second finds no
    // subscription, hence 1 event call or 2 note calls. In the own-handler cases the reset has
    // already happened during the first call, hence 1 for either kind.
    if (c.moment == Moment::After) token.reset();
    deliver(agent);

    EXPECT_EQ(calls(c.kind, *listener), c.expectedCalls);
    EXPECT_FALSE(subscribed(c.kind, agent, *listener));
    // Ending one token must leave its neighbour in the agent's list alone, even when it was
    // removed in the middle of a pass.
    EXPECT_TRUE(subscribed(c.kind, agent, *earlier));
    earlier->eventAction = nullptr;
    earlier->noteAction = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZOLScopedSubscriptionMomentTest,
    testing::ValuesIn(std::vector<MomentCase>{
        {"EventBefore", Kind::Event, Moment::Before, 0},
        {"EventInOwnHandler", Kind::Event, Moment::InOwnHandler, 1},
        {"EventInEarlierHandler", Kind::Event, Moment::InEarlierHandler, 0},
        {"EventAfter", Kind::Event, Moment::After, 1},
        {"NotificationBefore", Kind::Notification, Moment::Before, 0},
        // The second note of the same pass no longer reaches it.
        {"NotificationInOwnHandler", Kind::Notification, Moment::InOwnHandler, 1},
        {"NotificationInEarlierHandler", Kind::Notification, Moment::InEarlierHandler, 0},
        {"NotificationAfter", Kind::Notification, Moment::After, 2},
    }),
    [](const testing::TestParamInfo<MomentCase>& info) { return info.param.name; });

// ---- tokens that outlive their agent ----

enum class AgentEnd { Destroyed, LastReferenceDropped, Orphaned };

// One way for an agent to end. In two of them the agent object itself goes; when it is orphaned
// the object stays alive, held by the test's handle, and only its subscriptions end.
struct AgentEndCase {
    std::string name;
    AgentEnd end;
};

class ZOLScopedSubscriptionAgentEndTest : public ZOLScopedSubscriptionTest,
                                          public testing::WithParamInterface<AgentEndCase> {};

TEST_P(ZOLScopedSubscriptionAgentEndTest, TokenOutlivesItsAgent) {
    ZOLSharedHandle<PostingOwner> owner(new PostingOwner);
    ListenerHandle listener = makeListener();
    ZOLScopedSubscription events =
        ZOLScopedSubscription::subscribe(owner, listener->eventHandler(), Mask().set(1), -1);
    ZOLScopedSubscription notes =
        ZOLScopedSubscription::subscribe(owner, listener->noteHandler(), Note::ClassInfo(), -1);
    // One reference belongs to the local handle and one to each of the two subscriptions. The
    // tokens themselves add none.
    EXPECT_EQ(listener->getReferenceCount(), 3u);

    switch (GetParam().end) {
        case AgentEnd::Destroyed: {
            // The reference is moved to a handle of the base type that destroy takes. Clearing
            // owner first leaves doomed as the only handle in the test, so the agent can really go
            // when destroy is done with it.
            ZOLSharedHandle<ZOLExtendibleObject> doomed(owner);
            owner = nullptr;
            ZOLExtendibleObject::destroy(doomed);
            break;
        }
        case AgentEnd::LastReferenceDropped:
            owner = nullptr;
            break;
        case AgentEnd::Orphaned: {
            // Orphaning is done under the write lock. The owner handle still refers to the object
            // afterwards, which is why the check for live agents below leaves this case out.
            const ZOLSharedHandle<PostingOwner> writer(owner, ZOLSharedBase::WriteLock);
            owner->orphanObject();
            break;
        }
    }
    if (GetParam().end != AgentEnd::Orphaned) {
        EXPECT_EQ(Live<ZOLNotificationAgent>::instances.load(), 0) << "a token kept its agent";
    }
    EXPECT_FALSE(events.isActive());
    EXPECT_FALSE(notes.isActive());
    // Back to the local handle alone, before either token has been reset: the end of the agent
    // released the listener by itself. The resets that follow must then cope with an agent that no
    // longer exists.
    EXPECT_EQ(listener->getReferenceCount(), 1u);
    events.reset();
    notes.reset();
}

INSTANTIATE_TEST_SUITE_P(Ends, ZOLScopedSubscriptionAgentEndTest,
                         testing::ValuesIn(std::vector<AgentEndCase>{
                             {"Destroyed", AgentEnd::Destroyed},
                             {"LastReferenceDropped", AgentEnd::LastReferenceDropped},
                             {"Orphaned", AgentEnd::Orphaned}}),
                         [](const testing::TestParamInfo<AgentEndCase>& info) {
                             return info.param.name;
                         });

// ---- moves, empty tokens, arguments ----

TEST_F(ZOLScopedSubscriptionTest, MovesCarryTheSubscription) {
    const AgentHandle agent = makeAgent();
    const ListenerHandle first = makeListener();
    const ListenerHandle second = makeListener();

    ZOLScopedSubscription source = subscribe(Kind::Event, agent, *first);
    // The moved-from token is used again below on purpose. It must behave like an empty one,
    // because if it still knew the subscription its reset would end what the new token owns.
    ZOLScopedSubscription moved(std::move(source));
    EXPECT_FALSE(source.isActive());
    EXPECT_TRUE(moved.isActive());
    source.reset();  // owns nothing: the subscription stays
    deliver(agent);
    EXPECT_EQ(first->eventCalls.load(), 1);

    // Assigning over a live token ends its subscription and takes the other.
    ZOLScopedSubscription target = subscribe(Kind::Event, agent, *second);
    // Two things happen here: the subscription of second ends, and the one of first changes hands
    // without a gap. The next pass shows both, with first at 2 calls and second still at 0.
    target = std::move(moved);
    EXPECT_TRUE(target.isActive());
    deliver(agent);
    EXPECT_EQ(first->eventCalls.load(), 2);
    EXPECT_EQ(second->eventCalls.load(), 0);

    std::vector<ZOLScopedSubscription> tokens;
    // Growing the vector may move live tokens to new storage, which must not end their
    // subscriptions twice or early. Clearing it runs the destructors, and that alone ends the
    // subscription, so first stays at 2 calls.
    tokens.push_back(std::move(target));
    tokens.emplace_back();
    tokens.clear();
    deliver(agent);
    EXPECT_EQ(first->eventCalls.load(), 2);
}

TEST_F(ZOLScopedSubscriptionTest, EmptyTokenOwnsNothing) {
    ZOLScopedSubscription token;
    EXPECT_FALSE(token.isActive());
    token.reset();
    ZOLScopedSubscription other;
    token = std::move(other);
    EXPECT_FALSE(token.isActive());
}

TEST_F(ZOLScopedSubscriptionTest, RejectsAnEmptyAgentOrHandler) {
    const ListenerHandle listener = makeListener();
    // A null agent and a handler without a callee are refused by the subscribe call itself, so no
    // token comes into being. The agent used for the two handler cases can still deliver
    // afterwards.
    EXPECT_THROW(ZOLScopedSubscription::subscribe(ZOLSharedHandle<ZOLNotificationAgent>(),
                                                  listener->eventHandler(), Mask().set(1), -1),
                 ZOLEInvalidArgument);
    const AgentHandle agent = makeAgent();
    EXPECT_THROW(ZOLScopedSubscription::subscribe(agent, EventHandler(), Mask().set(1), -1),
                 ZOLEInvalidArgument);
    EXPECT_THROW(
        ZOLScopedSubscription::subscribe(agent, NotificationHandler(), Note::ClassInfo(), -1),
        ZOLEInvalidArgument);
    deliver(agent);
    EXPECT_EQ(listener->eventCalls.load(), 0);
}

// ---- what the agent sees: mask, subscriber, lock sharing ----

TEST_F(ZOLScopedSubscriptionTest, PlainHandlerReadsAndChangesTheMask) {
    const AgentHandle agent = makeAgent();
    const ListenerHandle listener = makeListener();
    const ZOLScopedSubscription token =
        ZOLScopedSubscription::subscribe(agent, listener->eventHandler(), Mask().set(1), -1);
    {
        const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
        Mask seen;
        // A subscription made through a token can be found by its plain handler, so the mask can
        // be read and replaced without the token. After the change event 1 no longer matches and
        // event 2 does, so the listener gets one call whose mask holds bit 2 alone.
        agent->getEventMask(listener->eventHandler(), seen);
        EXPECT_EQ(seen, Mask().set(1));
        agent->setEventMask(listener->eventHandler(), Mask().set(2));
        agent->postEvent(1);
        agent->postEvent(2);
    }
    EXPECT_EQ(listener->eventCalls.load(), 1);
    EXPECT_EQ(listener->lastEvents, Mask().set(2));
}

TEST_F(ZOLScopedSubscriptionTest, SubscriberIsTheHandlersCallee) {
    const AgentHandle agent = makeAgent();
    const ListenerHandle apart = makeListener();
    const ListenerHandle sharing(new Listener(false));
    // Puts the listener into the agent's lock group, so both objects report the level of the same
    // lock. It is done before subscribing, so the subscription is made with the lock already
    // shared.
    sharing->assignLock(agent);

    ZOLScopedSubscription apartToken = subscribe(Kind::Event, agent, *apart);
    ZOLScopedSubscription sharingToken = subscribe(Kind::Event, agent, *sharing);
    EXPECT_EQ(apart->getReferenceCount(), 2u);
    EXPECT_EQ(sharing->getReferenceCount(), 2u);

    // A subscriber in another group runs under its own write level; one that
    // shares the agent's lock runs under the pass's levels alone, as with addSubscriber.
    int sharedLevel = 0;
    sharing->eventAction = [&](const AgentRef&) { sharedLevel = sharing->getNestingLevel(); };
    deliver(agent);
    EXPECT_TRUE(apart->writeLockedSeen);
    // Because the lock is shared, an additional level taken for the subscriber would show up as a
    // different number here. The other listener has a lock of its own and is checked through
    // writeLockedSeen instead.
    EXPECT_EQ(sharedLevel, -2);

    apartToken.reset();
    sharingToken.reset();
    EXPECT_EQ(apart->getReferenceCount(), 1u);
    EXPECT_EQ(sharing->getReferenceCount(), 1u);
    sharing->eventAction = nullptr;
}

// ---- a token kept inside its own subscriber ----

/// A listener that owns the token of its own subscription and ends it when
/// it is orphaned.
class Holder : public Listener {
  public:
    // Forms a cycle: the subscription keeps a reference on this object, and this object owns the
    // token that would end the subscription. Dropping the outside handles does not free it; the
    // cycle opens when the agent ends or when orphanObject is called.
    ZOLScopedSubscription token;

    // Resetting the token gives back the reference that the subscription holds on this object. In
    // the test that calls this directly, the local handle keeps the object alive through the base
    // call.
    void orphanObject() override {
        token.reset();
        Listener::orphanObject();
    }
};

TEST_F(ZOLScopedSubscriptionTest, SubscriberHoldingItsTokenGoesWithItsAgent) {
    AgentHandle agent = makeAgent();
    ZOLSharedHandle<Holder> holder(new Holder);
    holder->token = subscribe(Kind::Event, agent, *holder);
    holder = nullptr;  // the subscription keeps it
    EXPECT_EQ(Live<Listener>::instances.load(), 1);
    deliver(agent);
    agent = nullptr;  // the agent's destruction releases the holder, whose token is already ended
    EXPECT_EQ(Live<Listener>::instances.load(), 0);
}

TEST_F(ZOLScopedSubscriptionTest, SubscriberHoldingItsTokenGoesWhenOrphaned) {
    const AgentHandle agent = makeAgent();
    ZOLSharedHandle<Holder> holder(new Holder);
    holder->token = subscribe(Kind::Event, agent, *holder);
    holder->orphanObject();
    // The local handle is the last reference, so the subscription let go during orphanObject.
    // Clearing the handle then destroys the listener while the agent lives on.
    EXPECT_EQ(holder->getReferenceCount(), 1u);
    holder = nullptr;
    EXPECT_EQ(Live<Listener>::instances.load(), 0);
    deliver(agent);
}

// ---- other threads ----

TEST_F(ZOLScopedSubscriptionTest, ResetRacesTheAgentsDestructionOnAnotherThread) {
    const Watchdog watchdog;
    for (int round = 0; round < 300; ++round) {
        AgentHandle agent = makeAgent();
        const ListenerHandle listener = makeListener();
        ZOLScopedSubscription events = subscribe(Kind::Event, agent, *listener);
        ZOLScopedSubscription notes = subscribe(Kind::Notification, agent, *listener);
        // Both threads wait here, so the last reference is dropped at about the same time as the
        // resets run. Either may win: a reset can still find the agent or find it gone. The 300
        // rounds are there to meet both orders.
        ZOLTestBarrier start(2);
        std::thread dropper([&start, &agent] {
            start.arrive_and_wait();
            // From the barrier until the join, this thread alone touches the agent variable. The
            // main thread works through its tokens only, so the race is between the library's
            // operations and not on the handle itself.
            agent = nullptr;  // the last reference
        });
        start.arrive_and_wait();
        events.reset();
        notes.reset();
        // The subscriptions may be released on either thread, so the reference count is final only
        // once the other thread has finished.
        dropper.join();
        EXPECT_EQ(listener->getReferenceCount(), 1u);
    }
}

TEST_F(ZOLScopedSubscriptionTest, NoDeliveryAfterResetReturnsWhileAnotherThreadDelivers) {
    const Watchdog watchdog;
    const AgentHandle agent = makeAgent();
    const ListenerHandle listener = makeListener();
    ZOLScopedSubscription token = subscribe(Kind::Event, agent, *listener);

    Signal delivering;
    std::atomic<bool> stop{false};
    std::thread publisher([&] {
        while (!stop.load()) {
            deliver(agent);
            // Set once a first delivery has reached the listener, so that the reset below meets a
            // publisher in full swing and does not run before it has begun.
            if (listener->eventCalls.load() > 0) delivering.set();
        }
    });
    ASSERT_TRUE(delivering.waitFor(kReachTimeout));
    token.reset();
    // From the moment reset has returned this number must not change, though the publisher goes
    // on. The two delivers that follow guarantee whole passes after the reset even if the
    // publisher happens to get no time.
    const int seen = listener->eventCalls.load();
    deliver(agent);
    deliver(agent);
    stop.store(true);
    publisher.join();
    EXPECT_EQ(listener->eventCalls.load(), seen);
}

// ---- callables ----

// What a callable saw: which shape ran, whether the subscriber was
// write-locked and whether the agent came along.
struct Seen {
    std::vector<std::string> calls;
    // Starts true and is combined with each call's result, so a single call without the lock
    // leaves it false. It would also stay true with no calls, which is why the test checks the
    // number of calls first.
    bool locked = true;
    bool agentSeen = false;
};

struct CallableCase {
    const char* name;
    // Subscribes a callable of one shape that records into `seen`.
    ZOLScopedSubscription (*subscribe)(const AgentHandle&, const ListenerHandle&, Seen&, int);
    bool getsAgent;
};

// Shape 0 takes the agent and the mask, 1 the mask, and any other value nothing. The lambdas
// returned here convert to plain function pointers and so cannot capture, which is why each shape
// is written out instead of reading the shape number inside one lambda.
CallableCase eventCallable(const char* name, int shape) {
    switch (shape) {
        case 0:
            return {name,
                    [](const AgentHandle& a, const ListenerHandle& l, Seen& seen, int count) {
                        // The callable captures the listener as a raw pointer. A captured handle
                        // would be a second reference held by the subscription, and the test that
                        // expects a count of 1 would fail.
                        return ZOLScopedSubscription::subscribe(
                            a, l,
                            [&seen, l = l.get()](const AgentRef& agent, const Mask& mask) {
                                // The text of the mask starts with the highest bit, so dropping 62
                                // characters leaves bits 1 and 0. Event 1 alone gives "10".
                                seen.calls.push_back("events " + mask.to_string().substr(62));
                                seen.locked = seen.locked && l->isWriteLocked();
                                seen.agentSeen = static_cast<bool>(agent);
                            },
                            ZOLEvents(1), count);
                    },
                    true};
        case 1:
            return {name,
                    [](const AgentHandle& a, const ListenerHandle& l, Seen& seen, int count) {
                        // This shape passes the subscriber as a raw pointer and shape 0 passes the
                        // handle, so both ways of naming it are covered.
                        return ZOLScopedSubscription::subscribe(
                            a, l.get(),
                            [&seen, l = l.get()](const Mask& mask) {
                                seen.calls.push_back("events " + mask.to_string().substr(62));
                                seen.locked = seen.locked && l->isWriteLocked();
                            },
                            ZOLEvents(1), count);
                    },
                    false};
        default:
            return {name,
                    [](const AgentHandle& a, const ListenerHandle& l, Seen& seen, int count) {
                        return ZOLScopedSubscription::subscribe(
                            a, l,
                            [&seen, l = l.get()] {
                                // This shape gets no mask to print, so it records the text the
                                // others produce for event 1, and one check serves them all.
                                seen.calls.push_back("events 10");
                                seen.locked = seen.locked && l->isWriteLocked();
                            },
                            ZOLEvents(1), count);
                    },
                    false};
    }
}

CallableCase noteCallable(const char* name, bool withAgent) {
    if (withAgent) {
        return {name,
                [](const AgentHandle& a, const ListenerHandle& l, Seen& seen, int count) {
                    // The note class is given as the template argument, where the handler form of
                    // subscribe takes ClassInfo. The callable receives the note already typed as
                    // Note.
                    return ZOLScopedSubscription::subscribe<Note>(
                        a, l,
                        [&seen, l = l.get()](const AgentRef& agent, const Note&) {
                            seen.calls.push_back("note");
                            seen.locked = seen.locked && l->isWriteLocked();
                            seen.agentSeen = static_cast<bool>(agent);
                        },
                        count);
                },
                true};
    }
    return {name,
            [](const AgentHandle& a, const ListenerHandle& l, Seen& seen, int count) {
                return ZOLScopedSubscription::subscribe<Note>(
                    a, l.get(),
                    [&seen, l = l.get()](const Note&) {
                        seen.calls.push_back("note");
                        seen.locked = seen.locked && l->isWriteLocked();
                    },
                    count);
            },
            false};
}

class ZOLScopedSubscriptionCallableTest : public ZOLScopedSubscriptionTest,
                                          public testing::WithParamInterface<CallableCase> {
  protected:
    // One transaction posting event 1 and one note.
    static void deliverOne(const AgentHandle& agent) {
        // Posts one note where deliver posts two, so a pass is exactly one call for each shape and
        // the tests can compare the same numbers for all of them.
        const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
        agent->postEvent(1);
        agent->postNotification(Note());
    }
};

TEST_P(ZOLScopedSubscriptionCallableTest, RunsUnderTheSubscriberLockUntilTheTokenEnds) {
    const AgentHandle agent = makeAgent();
    ListenerHandle listener = makeListener();
    // The callable writes into this by reference. It is declared before the token and so outlives
    // it, which leaves no subscription that could write to it after it is gone.
    Seen seen;
    ZOLScopedSubscription token = GetParam().subscribe(agent, listener, seen, -1);
    Listener* const raw = listener.get();
    listener = nullptr;  // the subscription holds its reference on the subscriber
    EXPECT_EQ(Live<Listener>::instances.load(), 1);
    EXPECT_EQ(raw->getReferenceCount(), 1u);

    deliverOne(agent);
    deliverOne(agent);
    ASSERT_EQ(seen.calls.size(), 2u);
    EXPECT_TRUE(seen.calls[0] == "events 10" || seen.calls[0] == "note") << seen.calls[0];
    EXPECT_TRUE(seen.locked);
    EXPECT_EQ(seen.agentSeen, GetParam().getsAgent);

    // Ending the subscription destroys the listener, because its reference was the last one. The
    // raw pointer must not be used from here on.
    token.reset();
    EXPECT_EQ(Live<Listener>::instances.load(), 0) << "the reference goes with the subscription";
    deliverOne(agent);
    EXPECT_EQ(seen.calls.size(), 2u);
}

TEST_P(ZOLScopedSubscriptionCallableTest, EachCallIsASubscriptionOfItsOwnWithItsCountdown) {
    const AgentHandle agent = makeAgent();
    const ListenerHandle listener = makeListener();
    Seen first;
    Seen second;
    // Two callables on the same listener are two subscriptions, whereas subscribing the same plain
    // handler twice throws. Each has its own countdown: the first ends after one pass while the
    // other goes on to a second call.
    const ZOLScopedSubscription once = GetParam().subscribe(agent, listener, first, 1);
    const ZOLScopedSubscription always = GetParam().subscribe(agent, listener, second, -1);
    deliverOne(agent);
    deliverOne(agent);
    EXPECT_EQ(first.calls.size(), 1u);
    EXPECT_EQ(second.calls.size(), 2u);
    EXPECT_FALSE(once.isActive());
    EXPECT_TRUE(always.isActive());
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ZOLScopedSubscriptionCallableTest,
    testing::Values(eventCallable("AgentAndEvents", 0), eventCallable("EventsOnly", 1),
                    eventCallable("Nothing", 2), noteCallable("AgentAndNote", true),
                    noteCallable("NoteOnly", false)),
    [](const testing::TestParamInfo<CallableCase>& info) { return info.param.name; });

// A callable with a const and a non-const call operator.
struct TwoCalls {
    // A pointer rather than a vector member, so the const operator can record as well and copies
    // of the callable write to the same list.
    std::vector<std::string>* calls;
    void operator()(const Mask&) { calls->push_back("non-const"); }
    void operator()(const Mask&) const { calls->push_back("const"); }
};

// Whatever the agent keeps of a callable, each call is a call of the
// subscribed callable: its state carries from call to call, and the call
// operator that the callable chose is the one that runs.
TEST_F(ZOLScopedSubscriptionTest, EveryKindOfCallableIsCalledAsItself) {
    const AgentHandle agent = makeAgent();
    const ListenerHandle listener = makeListener();
    std::vector<std::string> calls;
    const std::string label = "a label longer than any small-string buffer";
    std::vector<ZOLScopedSubscription> tokens;
    tokens.push_back(ZOLScopedSubscription::subscribe(
        agent, listener,
        [&calls, n = 0](const Mask&) mutable { calls.push_back("mutable " + std::to_string(++n)); },
        ZOLEvents(1)));
    // Confirms that this type does not count as having one const call operator. Calling it as
    // const would compile and run the wrong operator, which the expected "non-const" would catch.
    static_assert(!zol_detail::hasOneConstCall<TwoCalls>);
    tokens.push_back(
        ZOLScopedSubscription::subscribe(agent, listener, TwoCalls{&calls}, ZOLEvents(1)));
    tokens.push_back(ZOLScopedSubscription::subscribe(
        agent, listener, [&calls](const auto&) { calls.push_back("generic"); }, ZOLEvents(1)));
    // The captured string owns heap memory, so this callable is not trivially copyable and has to
    // be copied and destroyed properly. The first five characters come out right only if it still
    // holds its text.
    tokens.push_back(ZOLScopedSubscription::subscribe(
        agent, listener, [&calls, label] { calls.push_back(label.substr(0, 5)); }, ZOLEvents(1)));
    const char* const a = "w";
    const char* const b = "i";
    const char* const c = "d";
    const char* const d = "e";
    // The four pointers alone are more than the three-pointer limit checked in the next test, so
    // this callable is trivially copyable but too large to count as a small one.
    tokens.push_back(ZOLScopedSubscription::subscribe(
        agent, listener, [&calls, a, b, c, d] { calls.push_back(std::string(a) + b + c + d); },
        ZOLEvents(1)));
    agent->publish(1);
    agent->publish(1);
    EXPECT_EQ(calls,
              (std::vector<std::string>{"mutable 1", "non-const", "generic", "a lab", "wide",
                                        "mutable 2", "non-const", "generic", "a lab", "wide"}));
}

// A small callable whose call makes the agent's list grow, moving its
// entries, still sees its own captures after that.
TEST_F(ZOLScopedSubscriptionTest, SmallCallableGrowingTheListReadsItsOwnCapturesAfterwards) {
    const AgentHandle agent = makeAgent();
    const ListenerHandle listener = makeListener();
    std::vector<ZOLScopedSubscription> added;
    std::vector<int> seen;
    int others = 0;
    const auto addMany = [&](const Mask&) {
        // Adds many entries from within a call, enough to make the list outgrow its storage while
        // the calling entry is in use.
        for (int i = 0; i < 64; ++i) {
            added.push_back(ZOLScopedSubscription::subscribe(
                agent, listener, [&others] { ++others; }, ZOLEvents(1)));
        }
    };
    // Holds two references and an int, which keeps it small, and that is why the adding loop lives
    // in a separate lambda. The list is grown on the first call only, while seen is still empty.
    const auto growing = [&addMany, &seen, tag = 7](const Mask& mask) {
        if (seen.empty()) addMany(mask);
        // Reads a capture after the list has grown. If the call were running from the entry's old
        // storage, the tag could be read from memory already given up; the expected value is 7
        // both times.
        seen.push_back(tag);
    };
    // Guards the purpose of the test: if a change made the callable larger or not trivially
    // copyable, it would be stored another way and the test would pass without trying the case it
    // is meant for.
    static_assert(zol_detail::hasOneConstCall<decltype(growing)> &&
                      std::is_trivially_copyable_v<decltype(growing)> &&
                      sizeof(growing) <= 3 * sizeof(void*),
                  "the callable is one the agent keeps a copy of");
    const ZOLScopedSubscription token =
        ZOLScopedSubscription::subscribe(agent, listener, growing, ZOLEvents(1), 2);
    agent->publish(1);
    agent->publish(1);
    EXPECT_EQ(seen, (std::vector<int>{7, 7}));
    // The first pass adds the 64 subscriptions without calling them and the second calls each
    // once. Had they been called in the pass that added them, the count would be 128.
    EXPECT_EQ(others, 64) << "the subscriptions added by a call wait for the next pass";
    EXPECT_FALSE(token.isActive());
}

TEST_F(ZOLScopedSubscriptionTest, ResetIsServedWhileAnotherThreadPostsWithoutPause) {
    // The poster's deliveries hold the agent's lock about 2 ms each and it
    // locks again at once; each subscribe and reset must still get the lock
    // within a few holds. The poster gives up after a limit far beyond that.
    const Watchdog watchdog;
    constexpr int kTries = 20;
    const AgentHandle agent = makeAgent();
    const ListenerHandle busy = makeListener();
    // Spins instead of sleeping, so the poster stays busy and hardly leaves a moment between its
    // holds of the lock in which a waiting thread could slip in by luck.
    busy->eventAction = [](const AgentRef&) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
        while (std::chrono::steady_clock::now() < end) {
        }
    };
    ZOLScopedSubscription busyToken = subscribe(Kind::Event, agent, *busy);
    std::atomic<bool> done{false};
    std::atomic<bool> gaveUp{false};
    std::thread poster([&] {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done.load()) {
            // Ends the test with a failure instead of a hang when the other thread never gets the
            // lock. The flag tells this apart from a normal stop.
            if (std::chrono::steady_clock::now() > limit) {
                gaveUp = true;
                return;
            }
            agent->publish(1);
        }
    });
    while (busy->eventCalls.load() == 0) std::this_thread::yield();
    std::chrono::steady_clock::duration longest{};
    for (int i = 0; i < kTries; ++i) {
        const ListenerHandle listener = makeListener();
        const auto start = std::chrono::steady_clock::now();
        // A note subscription, because the poster sends events only. The measured time is then
        // that of getting the lock twice, once to subscribe and once to reset, with no handler
        // calls of this listener in it.
        ZOLScopedSubscription token = subscribe(Kind::Notification, agent, *listener);
        token.reset();
        longest = std::max(longest, std::chrono::steady_clock::now() - start);
    }
    // Read before done is set, so that a limit reached while the poster is being stopped does not
    // count against the resets.
    const bool servedWhilePosting = !gaveUp.load();
    done = true;
    poster.join();
    busyToken.reset();
    EXPECT_TRUE(servedWhilePosting) << "the resets got the lock only after the poster stopped";
    // Each wait should take a few holds of about 2 ms. The wide margin keeps slow machines from
    // failing the test, while real starvation still shows.
    EXPECT_LT(longest, std::chrono::seconds(5));
}

TEST_F(ZOLScopedSubscriptionTest, BlockFromAnotherThreadWhileAPosterRunsKeepsTheCountdown) {
    // Another thread blocks and unblocks the token while a poster publishes
    // without pause; each block lasts several of the poster's passes. Once
    // the token is unblocked for good, publishing until the subscription
    // ends must have delivered exactly its count.
    const Watchdog watchdog;
    constexpr int kCount = 20000;
    constexpr int kCycles = 8;
    const AgentHandle agent = makeAgent();
    const ListenerHandle listener = makeListener();
    ZOLScopedSubscription token = subscribe(Kind::Event, agent, *listener, kCount);
    std::atomic<int> passes{0};
    std::atomic<bool> done{false};
    std::thread poster([&] {
        while (!done.load()) {
            agent->publish(1);
            // Incremented after publish returns, so the number counts finished passes. The
            // blocking thread uses it to wait for real progress instead of for time.
            ++passes;
        }
    });
    std::thread blocker([&] {
        const auto waitPasses = [&](int more) {
            const int target = passes.load() + more;
            while (passes.load() < target) std::this_thread::yield();
        };
        for (int cycle = 0; cycle < kCycles; ++cycle) {
            token.block();
            // The first of the three passes may have begun before the block took hold, so only the
            // two after it are certain to have started under the block.
            waitPasses(3);  // at least two whole passes see the block
            token.unblock();
            waitPasses(1);
        }
        done = true;
    });
    blocker.join();
    poster.join();
    EXPECT_FALSE(token.isBlocked());
    // Uses up whatever the threads left of the countdown. The bound of kCount passes makes a
    // subscription that never ends fail the test instead of looping forever.
    for (int i = 0; i < kCount && token.isActive(); ++i) agent->publish(1);
    EXPECT_FALSE(token.isActive());
    // Passes counted while blocked would end the token with fewer calls than this, and passes
    // delivered without being counted would give more.
    EXPECT_EQ(listener->eventCalls.load(), kCount);
}

// ---- the level a scoped subscription takes ----

/// A member of a lock group whose TxnEnd hook throws while `failures` lasts.
class FailingMember : public ZOLSharedObject {
  public:
    // Built without a lock of its own, as the false suggests by the later assignLock, and
    // registers its hook at once. The hook therefore runs for the transactions of whichever group
    // the object joins.
    FailingMember() : ZOLSharedObject(false) {
        addTransactionHook(ZOLMakeFunctor(TransactionHookNil, this, &FailingMember::onTxn));
    }
    void onTxn(TransactionTrigger t) {
        // Other triggers pass untouched. The counter is lowered before the throw, so a value of 1
        // fails a single transaction end and the next one goes through.
        if (t != TxnEnd || failures == 0) return;
        --failures;
        throw std::runtime_error("member failed");
    }
    using ZOLSharedObject::assignLock;

    int failures = 0;

  protected:
    ~FailingMember() override = default;
};

TEST_F(ZOLScopedSubscriptionTest, ResetWhoseLevelFailsToEndLeavesTheGroupFree) {
    const Watchdog watchdog;
    const AgentHandle agent = makeAgent();
    const ListenerHandle listener = makeListener();
    const ZOLSharedHandle<FailingMember> member(new FailingMember);
    member->assignLock(agent);
    ZOLScopedSubscription token = subscribe(Kind::Event, agent, *listener);
    // Set only after subscribing, because subscribe takes a level of its own whose end would
    // otherwise use up the failure before the reset is reached.
    member->failures = 1;

    // The hook throws as the reset's own level ends, and the exception reaches the caller. By then
    // the subscription has been removed, so the token is inactive although the call failed.
    EXPECT_THROW(token.reset(), std::runtime_error);
    EXPECT_FALSE(token.isActive());
    EXPECT_FALSE(agent->isLocked()) << "the reset's level was given back";
    // A lock still held by this thread would not stop this thread from locking again, so only an
    // attempt from another thread proves that the group is really free.
    EXPECT_TRUE(zol_test::anotherThreadGetsTheGroup(*agent));
    deliver(agent);
    EXPECT_EQ(listener->eventCalls.load(), 0);
}

}  // namespace
