// SPDX-License-Identifier: Apache-2.0
// ZOLNotificationAgentStartTest.cpp
//
// The start of a write transaction on an agent that had nothing pending: a
// walk may pass such an agent by, so these tests check that nothing a
// program can see changes. Overrides of the transaction hook and further
// hooks receive every start; whatever was left pending, however it got
// there, is thrown away by the next start; several threads share the group.

#include "ZOLNotificationAgent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ZOLNotificationTestSupport.h"
#include "ZOLWriteTransaction.h"

namespace {

using namespace zol_notification_test;

using Trigger = ZOLSharedObject::TransactionTrigger;

// Which triggers an override hands on to the agent's own hook.
enum class Forwards { Both, EndOnly, None };

// An agent whose class overrides the transaction hook and counts its calls.
class CountingAgent : public TestAgent {
  public:
    explicit CountingAgent(Forwards forwards_) : forwards(forwards_) {}

    using ZOLNotificationAgent::reviveAgent;

    int begins = 0;
    int ends = 0;

  protected:
    void onNotificationTxn(Trigger t) override {
        ++(t == TxnBegin ? begins : ends);
        if (forwards == Forwards::Both || (forwards == Forwards::EndOnly && t == TxnEnd)) {
            TestAgent::onNotificationTxn(t);
        }
    }

  private:
    const Forwards forwards;
};

// A class that leaves the hook alone, below one that overrides it; its
// constructor runs a transaction of its own while the object is counted.
class QuietMiddle : public TestAgent {
  public:
    explicit QuietMiddle(ZOLSharedHandle<ZOLSharedObject>& keeper) {
        keeper = ZOLSharedHandle<ZOLSharedObject>(this);
        const zol_detail::ScopedLevel level(this, zol_detail::ScopedLevel::Write);
        postEvent(5);
    }
};

class OverridingLeaf : public QuietMiddle {
  public:
    explicit OverridingLeaf(ZOLSharedHandle<ZOLSharedObject>& keeper) : QuietMiddle(keeper) {}
    int begins = 0;

  protected:
    void onNotificationTxn(Trigger t) override {
        if (t == TxnBegin) ++begins;
        QuietMiddle::onNotificationTxn(t);
    }
};

class ZOLNotificationAgentStartTest : public NotificationTest {};

struct OverrideCase {
    const char* name;
    Forwards forwards;
    bool posts;
};

class ZOLNotificationAgentOverrideTest : public NotificationTest,
                                         public testing::WithParamInterface<OverrideCase> {};

TEST_P(ZOLNotificationAgentOverrideTest, AnOverrideReceivesEveryStartAndEnd) {
    const OverrideCase& c = GetParam();
    const ZOLSharedHandle<CountingAgent> agent(new CountingAgent(c.forwards));
    SubscriberHandle sub = makeSubscriber("s");
    {
        const ZOLSharedHandle<CountingAgent> writer(agent, ZOLSharedBase::WriteLock);
        agent->addSubscriber(sub->eventHandler(), events({1}), -1);
    }
    const int beginsBefore = agent->begins;
    const int endsBefore = agent->ends;
    constexpr int kTransactions = 20;
    for (int i = 0; i < kTransactions; ++i) {
        const ZOLSharedHandle<CountingAgent> writer(agent, ZOLSharedBase::WriteLock);
        if (c.posts && i % 2 == 0) agent->postEvent(1);
    }
    EXPECT_EQ(agent->begins - beginsBefore, kTransactions);
    EXPECT_EQ(agent->ends - endsBefore, kTransactions);
    const bool delivers = c.posts && c.forwards != Forwards::None;
    EXPECT_EQ(sub->eventCalls, delivers ? kTransactions / 2 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Overrides, ZOLNotificationAgentOverrideTest,
    testing::Values(OverrideCase{"ForwardsBothQuiet", Forwards::Both, false},
                    OverrideCase{"ForwardsBothPosting", Forwards::Both, true},
                    OverrideCase{"ForwardsEndOnlyQuiet", Forwards::EndOnly, false},
                    OverrideCase{"ForwardsEndOnlyPosting", Forwards::EndOnly, true},
                    OverrideCase{"ForwardsNothing", Forwards::None, true}),
    [](const testing::TestParamInfo<OverrideCase>& info) { return std::string(info.param.name); });

TEST_F(ZOLNotificationAgentStartTest,
       AnOverrideBelowAClassThatLeavesTheHookAloneReceivesEveryStart) {
    ZOLSharedHandle<ZOLSharedObject> keeper;
    const ZOLSharedHandle<OverridingLeaf> agent(new OverridingLeaf(keeper));
    keeper = nullptr;
    for (int i = 0; i < 5; ++i) {
        const ZOLSharedHandle<OverridingLeaf> writer(agent, ZOLSharedBase::WriteLock);
    }
    EXPECT_EQ(agent->begins, 5);
}

// An agent whose hooks the test changes.
class HookedAgent : public TestAgent {
  public:
    using ZOLSharedObject::removeTransactionHook;
};

TEST_F(ZOLNotificationAgentStartTest, AFurtherHookReceivesEveryStart) {
    const ZOLSharedHandle<HookedAgent> agent(new HookedAgent());
    const auto inTransaction = [&agent](bool post) {
        const ZOLSharedHandle<HookedAgent> writer(agent, ZOLSharedBase::WriteLock);
        if (post) agent->postEvent(1);
    };
    inTransaction(true);  // a pass with nothing left pending
    TxnCounter counter;
    agent->addTransactionHook(counter.functor());
    for (int i = 0; i < 4; ++i) inTransaction(i % 2 == 0);
    agent->removeTransactionHook(counter.functor());
    inTransaction(false);
    agent->addTransactionHook(counter.functor());
    inTransaction(false);
    EXPECT_EQ(counter.begins, 5);
    EXPECT_EQ(counter.ends, 5);
    agent->removeTransactionHook(counter.functor());
}

// An object of the agent's group whose TxnEnd hook posts on the agent after
// the agent's own pass: what it posts stays pending until the next start.
class LatePoster {
  public:
    explicit LatePoster(TestAgent& agent_) : agent(agent_) {}
    void onTxn(Trigger t) {
        if (t == ZOLSharedObject::TxnEnd && armed) agent.postEvent(7);
    }
    ZOLFunctor1<Trigger> functor() {
        return ZOLMakeFunctor(TestAgent::TransactionHookNil, this, &LatePoster::onTxn);
    }
    TestAgent& agent;
    bool armed = false;
};

// Ways to leave something pending on an agent whose last pass left nothing.
enum class Leftover {
    EventOutsideTransaction,
    NotificationOutsideTransaction,
    EventUnderReadLevel,
    EventFromALaterClientsEndHook,
    EventBehindAThrowingNotificationHandler,
    EventBeforeAnAbandonedTransactionsEnd,
};

struct LeftoverCase {
    const char* name;
    Leftover leftover;
};

class ZOLNotificationAgentLeftoverTest : public NotificationTest,
                                         public testing::WithParamInterface<LeftoverCase> {};

TEST_P(ZOLNotificationAgentLeftoverTest, TheNextStartThrowsAwayWhatWasLeftPending) {
    const AgentHandle agent = makeAgent();
    const AgentHandle neighbour = makeAgent(false);
    neighbour->assignLock(agent);
    LatePoster late(*agent);
    neighbour->addTransactionHook(late.functor());
    SubscriberHandle sub = makeSubscriber("s");
    transaction(agent, [&](TestAgent& a) {
        a.addSubscriber(sub->eventHandler(), events({1, 2, 7}), -1);
        a.addSubscriber(sub->noteHandler(), NoteA::ClassInfo(), -1);
        a.postEvent(1);
    });
    ASSERT_EQ(log.all(), (Entries{"s:{1}"}));
    log.clear();

    switch (GetParam().leftover) {
        case Leftover::EventOutsideTransaction:
            agent->postEvent(1);
            break;
        case Leftover::NotificationOutsideTransaction:
            agent->postNotification(NoteA("early"));
            break;
        case Leftover::EventUnderReadLevel: {
            const zol_test::ExpectedChecks writeUnderRead;
            const AgentHandle reader(agent, ZOLSharedBase::ReadLock);
            agent->postEvent(1);
            break;
        }
        case Leftover::EventFromALaterClientsEndHook:
            late.armed = true;
            transaction(agent, [](TestAgent&) {});
            late.armed = false;
            break;
        case Leftover::EventBehindAThrowingNotificationHandler:
            sub->noteAction = [](const AgentRef&, const ZOLNotificationBase*) {
                throw HandlerFailure();
            };
            EXPECT_THROW(transaction(agent,
                                     [](TestAgent& a) {
                                         a.postNotification(NoteA("n"));
                                         a.postEvent(1);
                                     }),
                         HandlerFailure);
            sub->noteAction = nullptr;
            break;
        case Leftover::EventBeforeAnAbandonedTransactionsEnd: {
            ZOLWriteTransaction txn(agent);
            agent->postEvent(1);
            txn.abort();
        }
            agent->postEvent(1);
            break;
    }
    log.clear();
    transaction(agent, [](TestAgent& a) {
        EXPECT_FALSE(a.testEvent(1));
        EXPECT_FALSE(a.testEvent(7));
        EXPECT_FALSE(a.testNotification(NoteA::ClassInfo()));
        a.postEvent(2);
    });
    EXPECT_EQ(log.all(), (Entries{"s:{2}"}));
}

INSTANTIATE_TEST_SUITE_P(
    Leftovers, ZOLNotificationAgentLeftoverTest,
    testing::Values(
        LeftoverCase{"EventOutsideTransaction", Leftover::EventOutsideTransaction},
        LeftoverCase{"NotificationOutsideTransaction", Leftover::NotificationOutsideTransaction},
        LeftoverCase{"EventUnderReadLevel", Leftover::EventUnderReadLevel},
        LeftoverCase{"EventFromALaterClientsEndHook", Leftover::EventFromALaterClientsEndHook},
        LeftoverCase{"EventBehindAThrowingNotificationHandler",
                     Leftover::EventBehindAThrowingNotificationHandler},
        LeftoverCase{"EventBeforeAnAbandonedTransactionsEnd",
                     Leftover::EventBeforeAnAbandonedTransactionsEnd}),
    [](const testing::TestParamInfo<LeftoverCase>& info) { return std::string(info.param.name); });

TEST_F(ZOLNotificationAgentStartTest, ARevivedAgentThrowsAwayWhatWasPendingAtTheNextStart) {
    const ZOLSharedHandle<CountingAgent> agent(new CountingAgent(Forwards::Both));
    SubscriberHandle sub = makeSubscriber("s");
    {
        const ZOLSharedHandle<CountingAgent> writer(agent, ZOLSharedBase::WriteLock);
        agent->orphanObject();
        agent->reviveAgent();
        agent->addSubscriber(sub->eventHandler(), events({1, 2}), -1);
    }
    agent->postEvent(1);
    const int before = agent->begins;
    {
        const ZOLSharedHandle<CountingAgent> writer(agent, ZOLSharedBase::WriteLock);
        EXPECT_FALSE(agent->testEvent(1));
        agent->postEvent(2);
    }
    EXPECT_EQ(agent->begins - before, 1);
    EXPECT_EQ(log.all(), (Entries{"s:{2}"}));
}

// Handlers that post on the agent again, subscribe, unsubscribe and drop
// the last outside reference: each transaction starts with nothing pending.
TEST_F(ZOLNotificationAgentStartTest, HostileHandlersLeaveNothingForTheNextStart) {
    AgentHandle agent = makeAgent();
    SubscriberHandle sub = makeSubscriber("s");
    SubscriberHandle other = makeSubscriber("o");
    int round = 0;
    sub->eventAction = [&](const AgentRef& self, const Mask&) {
        auto* a = const_cast<TestAgent*>(dynamic_cast<const TestAgent*>(self.get()));
        const AgentHandle writer(a, ZOLSharedBase::WriteLock);
        if (round % 3 == 0) a->postEvent(3);
        if (round % 3 == 1) a->addSubscriber(other->eventHandler(), events({3}), 1);
        if (round % 3 == 2) a->removeSubscriber(other->eventHandler());
    };
    transaction(agent,
                [&](TestAgent& a) { a.addSubscriber(sub->eventHandler(), events({1}), -1); });
    for (round = 0; round < 9; ++round) {
        transaction(agent, [](TestAgent& a) {
            EXPECT_FALSE(a.testEvent(1));
            EXPECT_FALSE(a.testEvent(3));
            a.postEvent(1);
        });
    }
    EXPECT_EQ(sub->eventCalls, 9);
    // The last reference goes inside a handler: the pass keeps the agent.
    sub->eventAction = [&](const AgentRef&, const Mask&) { agent = nullptr; };
    AgentHandle held = agent;
    {
        const AgentHandle writer(held, ZOLSharedBase::WriteLock);
        held->postEvent(1);
        held = nullptr;
    }
    EXPECT_FALSE(agent);
}

// A handler lets go of every object of the group, the agent whose walk runs
// among them; the walks that hold them let go last, and the mutex outlives
// the release that ended the transaction.
TEST_F(ZOLNotificationAgentStartTest, AHandlerMayLetGoOfEveryObjectOfTheGroup) {
    std::vector<AgentHandle> group{makeAgent(), makeAgent(false), makeAgent(false)};
    group[1]->assignLock(group[0]);
    group[2]->assignLock(group[0]);
    SubscriberHandle sub = makeSubscriber("s");
    transaction(group[0],
                [&](TestAgent& a) { a.addSubscriber(sub->eventHandler(), events({1}), -1); });
    for (int round = 0; round < 2; ++round) postInTransaction(group[0], 1);
    sub->eventAction = [&](const AgentRef&, const Mask&) { group.clear(); };
    TestAgent* const agent = group[0].get();
    agent->acquireWriteLock();
    agent->postEvent(1);
    agent->releaseLock();
    EXPECT_TRUE(group.empty());
    EXPECT_EQ(sub->eventCalls, 3);
}

// A handler lets go of the object the transaction was released through,
// and another thread lets go of the group's other object meanwhile: the
// mutex outlives the release all the same.
TEST_F(ZOLNotificationAgentStartTest, AGroupWhoseObjectsGoDuringTheWalkOutlivesTheRelease) {
    const Watchdog watchdog(std::chrono::seconds(60));
    for (int round = 0; round < 50; ++round) {
        AgentHandle first = makeAgent();
        AgentHandle second = makeAgent(false);
        second->assignLock(first);
        TestAgent* const a = first.get();
        TestAgent* const b = second.get();
        SubscriberHandle sub = makeSubscriber("s");
        transaction(second, [&](TestAgent& agent) {
            agent.addSubscriber(sub->eventHandler(), events({1}), -1);
        });
        Signal dropSecond;
        // Only the holder thread touches `second` until it is joined.
        std::thread holder([&dropSecond, &second] {
            dropSecond.waitFor(kReachTimeout);
            second = nullptr;
        });
        sub->eventAction = [&](const AgentRef&, const Mask&) {
            first = nullptr;
            dropSecond.set();
        };
        a->acquireWriteLock();
        b->postEvent(1);
        a->releaseLock();
        holder.join();
        EXPECT_FALSE(first);
        EXPECT_EQ(sub->eventCalls, 1);
    }
}

// Writers on several threads share one group; one of them also builds and
// drops agents of the group meanwhile. Every transaction starts with
// nothing pending, and every post is delivered once.
TEST_F(ZOLNotificationAgentStartTest, WritersOnSeveralThreadsEachFindNothingPendingAtTheStart) {
    const AgentHandle agent = makeAgent();
    PlainListener listener;
    transaction(agent,
                [&](TestAgent& a) { a.addSubscriber(listener.eventHandler(), events({1}), -1); });
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::atomic<int> posted{0};
    std::atomic<int> foundPending{0};
    const Watchdog watchdog(std::chrono::seconds(60));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                if (t == 0 && i % 16 == 0) {
                    const AgentHandle member = makeAgent(false);
                    const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
                    member->assignLock(agent);
                    member->postEvent(2);
                    continue;
                }
                const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
                if (agent->getEvents().any()) ++foundPending;
                if ((i + t) % 2 == 0) {
                    agent->postEvent(1);
                    ++posted;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(foundPending.load(), 0);
    EXPECT_EQ(listener.calls, posted.load());
}

}  // namespace
