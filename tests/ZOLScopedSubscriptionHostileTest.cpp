// SPDX-License-Identifier: Apache-2.0
// ZOLScopedSubscriptionHostileTest.cpp
//
// Delivery under callbacks that change what is delivering them: callables
// that subscribe many more while they run (the subscription array grows under
// the running body), subscriptions made and ended by the thousand inside one
// pass, subscribers orphaned while subscribed (every kind of subscription),
// subscribing to an orphaned agent, and threads whose callables subscribe,
// reset, throw and re-post at once.

#include "ZOLScopedSubscription.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ZOLEvents.h"
#include "ZOLException.h"
#include "ZOLExtrasTestSupport.h"

namespace {

using namespace zol_extras_test;

using Note = PlainNote;
using AgentHandle = ZOLSharedHandle<PostingAgent>;
using ListenerHandle = ZOLSharedHandle<Listener>;
using Task = std::function<void()>;

/// A listener that a test can orphan, as ZOLExtendibleObject::destroy would.
class OrphanableListener : public Listener {
  public:
    using Listener::orphanObject;

    // Holds a write-level handle on itself while orphaning. The handle is a local, so the level
    // lasts until the function returns, and a caller needs no lock of its own. Tests call this
    // from plain code and from inside another subscriber's handler.
    void orphanNow() {
        const ZOLSharedHandle<OrphanableListener> writer(this, ZOLSharedBase::WriteLock);
        orphanObject();
    }

  protected:
    // Being protected, this destructor rules out stack instances and a direct delete by a test, so
    // the tests hold the object through shared handles.
    ~OrphanableListener() override = default;
};

/// A callable that counts the copies made of it.
struct CopyCounted {
    explicit CopyCounted(std::shared_ptr<int> copies_) : copies(std::move(copies_)) {}
    // Declaring this constructor suppresses the implicit move constructor, so a std::move of a
    // CopyCounted lands here too and is counted. Storage that relocated the callable by value, by
    // move or by copy, would therefore raise the count.
    CopyCounted(const CopyCounted& other) : copies(other.copies), action(other.action) {
        ++*copies;
    }
    // With assignment deleted, the copy constructor is the one way to duplicate the object, so no
    // copy escapes the count.
    CopyCounted& operator=(const CopyCounted&) = delete;
    void operator()(const Mask&) const {
        // An empty std::function throws std::bad_function_call when called, so a callable whose
        // action was not set does nothing instead.
        if (action) action();
    }

    // Shared by the original and its copies, so the test reads one total whichever copy is being
    // run.
    std::shared_ptr<int> copies;
    std::function<void()> action;
};

class ZOLScopedSubscriptionHostileTest : public testing::Test {
  protected:
    // GoogleTest calls this after the test body has returned, when the body's handles, tokens and
    // vectors are already destroyed. An instance still counted here is held by something other
    // than the test's locals, such as a reference cycle between agent and subscriber.
    void TearDown() override {
        EXPECT_EQ(Live<ZOLNotificationAgent>::instances.load(), 0) << "an agent leaked";
        EXPECT_EQ(Live<Listener>::instances.load(), 0) << "a listener leaked";
    }

    static AgentHandle makeAgent() { return AgentHandle(new PostingAgent); }
    static ListenerHandle makeListener() { return ListenerHandle(new Listener); }

    /// One write transaction on `agent` posting event 1 and one note.
    static void deliver(const AgentHandle& agent) {
        // The level is held until the end of the function, so the event and the note are both
        // pending when it is released, and one call serves event and notification subscriptions
        // alike.
        const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
        agent->postEvent(1);
        agent->postNotification(Note());
    }
};

// ---- the array grows under a running body ----

TEST_F(ZOLScopedSubscriptionHostileTest, CallableSubscribingManyMoreStillReadsItsOwnCaptures) {
    const AgentHandle agent = makeAgent();
    const ListenerHandle listener = makeListener();
    // Declared ahead of the token, and so destroyed after it: the token's callable refers to this
    // vector and to the one below.
    std::vector<ZOLScopedSubscription> more;
    std::vector<std::string> seen;
    const std::string label(64, 'x');  // on the heap: a freed closure shows under ASan
    // The label is captured by value while the rest is captured by reference, so the string
    // belongs to the stored closure. Reading it after the loop touches the closure's own memory,
    // which is what a careless growth of the array would have freed.
    ZOLScopedSubscription token = ZOLScopedSubscription::subscribe(
        agent, listener,
        [&more, &seen, &agent, &listener, label](const Mask&) {
            for (int i = 0; i < 64; ++i) {
                more.push_back(ZOLScopedSubscription::subscribe(
                    agent, listener, [] {}, ZOLEvents(1)));
            }
            seen.push_back(label);  // the captures, read after the array grew
        },
        ZOLEvents(1));
    agent->publish(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], label);
    EXPECT_EQ(more.size(), 64u);
    more.clear();
    token.reset();
}

TEST_F(ZOLScopedSubscriptionHostileTest, GrowingTheArrayNeverCopiesACallable) {
    const AgentHandle agent = makeAgent();
    const ListenerHandle listener = makeListener();
    auto copies = std::make_shared<int>(0);
    CopyCounted callable(copies);
    std::vector<ZOLScopedSubscription> more;
    // Set before the callable is subscribed, because the stored copy takes the action along;
    // setting it afterwards would change just the local object.
    callable.action = [&] {
        for (int i = 0; i < 200; ++i) {
            // These listen for event 2, which this test does not post, so they add entries to the
            // array without running.
            more.push_back(ZOLScopedSubscription::subscribe(
                agent, listener, [] {}, ZOLEvents(2)));
        }
    };
    const ZOLScopedSubscription token =
        ZOLScopedSubscription::subscribe(agent, listener, callable, ZOLEvents(1), 1);
    // Read after subscribing, so the copies needed to store the callable form the baseline and a
    // later increase can come from nothing but growth.
    const int made = *copies;  // the token's key and the agent's copy
    agent->publish(1);         // the call adds 200 subscriptions: the array grows
    for (int i = 0; i < 300; ++i) {
        more.push_back(ZOLScopedSubscription::subscribe(
            agent, listener, [] {}, ZOLEvents(2)));
    }
    // 200 made inside the call plus 300 made outside a pass. The sum also shows that the callable
    // ran exactly once, since a second run would have given 700.
    EXPECT_EQ(more.size(), 500u);
    EXPECT_EQ(*copies, made) << "growing the subscription array copied the callable";
    more.clear();
}

TEST_F(ZOLScopedSubscriptionHostileTest, InlineExecutorSubscribingManyMoreKeepsTheQueuedBody) {
    const AgentHandle agent = makeAgent();
    const ListenerHandle listener = makeListener();
    std::vector<ZOLScopedSubscription> more;
    int runs = 0;
    // The executor runs each task at once, inside the pass, and the task's
    // callable subscribes 64 more: the array grows under the queued body.
    ZOLScopedSubscription token = ZOLScopedSubscription::subscribeQueued(
        agent, listener, [](Task task) { task(); },
        [&] {
            ++runs;
            for (int i = 0; i < 64; ++i) {
                // Event 2 keeps the new subscriptions out of the second publish, so runs counts
                // the queued callable alone.
                more.push_back(ZOLScopedSubscription::subscribe(
                    agent, listener, [] {}, ZOLEvents(2)));
            }
        },
        ZOLEvents(1), 2);
    agent->publish(1);
    agent->publish(1);
    EXPECT_EQ(runs, 2);
    EXPECT_FALSE(token.isActive()) << "a count of 2 ends after two tasks";
    more.clear();
}

// ---- many subscriptions made and ended inside one pass ----

TEST_F(ZOLScopedSubscriptionHostileTest, SubscriptionsEndedDuringALongPassLetGoAtOnce) {
    const AgentHandle agent = makeAgent();
    const ListenerHandle listener = makeListener();
    int peak = 0;
    int rounds = 0;
    ZOLScopedSubscription token = ZOLScopedSubscription::subscribe(
        agent, listener,
        [&](const Mask&) {
            // A pass that does not end while 10,000 pairs come and go: each
            // subscriber is released as its subscription ends, not when the
            // pass ends.
            std::vector<ZOLScopedSubscription> window;
            for (int i = 0; i < 10000; ++i) {
                ListenerHandle other = makeListener();
                window.push_back(ZOLScopedSubscription::subscribe(
                    agent, other, [] {}, ZOLEvents(3)));
                // Drops the test's own handle, which leaves the subscription as the holder of the
                // new listener. Without this the listener would live to the end of the iteration
                // whatever the subscription did.
                other = nullptr;
                // The fifth token pushes out the oldest one, so at most four remain when the peak
                // is measured on the next line.
                if (window.size() > 4) window.erase(window.begin());  // a sliding window
                peak = std::max(peak, Live<Listener>::instances.load());
                ++rounds;
            }
        },
        ZOLEvents(1), 1);
    agent->publish(1);
    EXPECT_EQ(rounds, 10000);
    // Four listeners in the window plus the outer one make five, so 8 leaves a little room.
    // Holding subscribers until the end of the pass would bring the peak to about 10,000.
    EXPECT_LE(peak, 8) << "ended subscriptions kept their subscribers until the pass ended";
    // The window is a local of the callable and has gone by now, which leaves the listener held by
    // the test.
    EXPECT_EQ(Live<Listener>::instances.load(), 1);
}

TEST_F(ZOLScopedSubscriptionHostileTest, NestedPassesInsideALongPassServeWhatTheyReach) {
    const AgentHandle agent = makeAgent();
    const ListenerHandle listener = makeListener();
    constexpr int kMade = 300;
    std::vector<int> calls(kMade, 0);
    std::vector<ZOLScopedSubscription> made;
    // The loop makes exactly this many tokens, so push_back does not reallocate and the tokens
    // stay in place while callables reach them by index.
    made.reserve(kMade);
    ZOLScopedSubscription outer = ZOLScopedSubscription::subscribe(
        agent, listener,
        [&](const Mask&) {
            for (int i = 0; i < kMade; ++i) {
                // The index is captured by value because the loop variable moves on before the
                // callable runs; the counters and tokens are captured by reference and outlive the
                // pass.
                made.push_back(ZOLScopedSubscription::subscribe(
                    agent, listener,
                    [&, i](const Mask&) {
                        ++calls[i];
                        made[i].reset();  // ends itself from its call in a nested pass
                    },
                    ZOLEvents(2)));
                if (i % 3 == 0) {
                    agent->postEvent(2);
                    agent->notifySubscribers();  // a nested pass reaches what is live now
                }
                // Comes after the nested pass, and the order matters. At i = 15 the nested pass
                // serves 14 before this reset; at i = 5 there is no nested pass, so 4 is ended
                // without having been called.
                if (i % 5 == 0 && i > 0) made[i - 1].reset();
            }
        },
        ZOLEvents(1), 1);
    agent->publish(1);
    // The same rules, without the library.
    std::vector<bool> live(kMade, false);
    std::vector<int> expected(kMade, 0);
    // Replays the loop above with flags. At i = 3 subscriptions 1, 2 and 3 get their one call, 0
    // having had its call at i = 0. The last nested pass is at i = 297, so 298 and 299 expect no
    // call.
    for (int i = 0; i < kMade; ++i) {
        live[i] = true;
        if (i % 3 == 0) {
            for (int j = 0; j <= i; ++j) {
                if (live[j]) {
                    ++expected[j];
                    live[j] = false;
                }
            }
        }
        if (i % 5 == 0 && i > 0) live[i - 1] = false;
    }
    EXPECT_EQ(calls, expected);
    made.clear();
    EXPECT_EQ(Live<Listener>::instances.load(), 1);
}

// ---- orphaned subscribers, all four kinds ----

enum class Kind { Event, Notification, QueuedEvent, QueuedNotification };

struct OrphanCase {
    const char* name;
    Kind kind;
    // A queued subscription hands the first delivery after the orphaning to
    // its task, which finds the subscriber orphaned under its lock; the pass
    // after that retires it.
    int passesToRetire;
};

class ZOLScopedSubscriptionOrphanedTest : public ZOLScopedSubscriptionHostileTest,
                                          public testing::WithParamInterface<OrphanCase> {};

// One delivery first proves that the subscription works, then the subscriber is orphaned and the
// passes are counted until the token goes inactive. The four kinds share these steps and differ in
// how they subscribe and in the number of passes.
TEST_P(ZOLScopedSubscriptionOrphanedTest, OrphanedSubscriberIsSkippedAndRetired) {
    const AgentHandle agent = makeAgent();
    const ZOLSharedHandle<OrphanableListener> listener(new OrphanableListener);
    // Keeps queued tasks until drain is called, which separates the pass that queues a task from
    // the moment it runs. For the two direct kinds there is nothing to drain.
    ManualExecutor manual;
    int calls = 0;
    ZOLScopedSubscription token;
    switch (GetParam().kind) {
        case Kind::Event:
            listener->eventAction = [&](const AgentRef&) { ++calls; };
            // The limit is -1 and not a count, so the delivery made before the orphaning does not
            // use the subscription up.
            token =
                ZOLScopedSubscription::subscribe(agent, listener->eventHandler(), ZOLEvents(1), -1);
            break;
        case Kind::Notification:
            listener->noteAction = [&](const AgentRef&) { ++calls; };
            token = ZOLScopedSubscription::subscribe(agent, listener->noteHandler(),
                                                     Note::ClassInfo(), -1);
            break;
        case Kind::QueuedEvent:
            token = ZOLScopedSubscription::subscribeQueued(
                agent, listener, manual.executor(), [&] { ++calls; }, ZOLEvents(1));
            break;
        case Kind::QueuedNotification:
            token = ZOLScopedSubscription::subscribeQueued<Note>(agent, listener, manual.executor(),
                                                                 [&](const Note&) { ++calls; });
            break;
    }
    deliver(agent);
    manual.drain();
    EXPECT_EQ(calls, 1);

    listener->orphanNow();
    // Read after the orphaning, so the drop checked below comes from retiring the subscription and
    // not from the orphaning itself.
    const auto references = listener->getReferenceCount();
    // The check at the top of the loop catches a token retired too early. With two passes, a
    // queued token must still be active after the first and inactive after the second.
    for (int pass = 0; pass < GetParam().passesToRetire; ++pass) {
        EXPECT_TRUE(token.isActive());
        deliver(agent);
        manual.drain();
    }
    EXPECT_EQ(calls, 1) << "an orphaned subscriber was called";
    EXPECT_FALSE(token.isActive()) << "the pass did not retire the subscription";
    EXPECT_LT(listener->getReferenceCount(), references) << "its reference stayed";
    deliver(agent);
    manual.drain();
    EXPECT_EQ(calls, 1);
}

// The case name becomes the test's suffix, so it must be unique and made of characters that
// GoogleTest accepts in a name.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ZOLScopedSubscriptionOrphanedTest,
    testing::Values(OrphanCase{"Event", Kind::Event, 1},
                    OrphanCase{"Notification", Kind::Notification, 1},
                    OrphanCase{"QueuedEvent", Kind::QueuedEvent, 2},
                    OrphanCase{"QueuedNotification", Kind::QueuedNotification, 2}),
    [](const testing::TestParamInfo<OrphanCase>& info) { return info.param.name; });

TEST_F(ZOLScopedSubscriptionHostileTest, SubscriberOrphanedByAnEarlierHandlerIsSkippedInThatPass) {
    const AgentHandle agent = makeAgent();
    const ZOLSharedHandle<OrphanableListener> victim(new OrphanableListener);
    const ListenerHandle killer = makeListener();
    // Orphans the victim from inside the pass that is due to reach it next. The test relies on
    // subscribers being served in the order they subscribed, so the killer has to subscribe first.
    killer->eventAction = [&](const AgentRef&) { victim->orphanNow(); };
    const ZOLScopedSubscription first =
        ZOLScopedSubscription::subscribe(agent, killer->eventHandler(), ZOLEvents(1), -1);
    const ZOLScopedSubscription second =
        ZOLScopedSubscription::subscribe(agent, victim->eventHandler(), ZOLEvents(1), -1);
    agent->publish(1);
    EXPECT_EQ(killer->eventCalls.load(), 1);
    EXPECT_EQ(victim->eventCalls.load(), 0);
    // Retired in the same pass that skipped it, as a direct subscription needs no further pass;
    // the killer's own subscription is untouched.
    EXPECT_FALSE(second.isActive());
    EXPECT_TRUE(first.isActive());
}

// ---- subscribing to an orphaned agent ----

TEST_F(ZOLScopedSubscriptionHostileTest, SubscribingToAnOrphanedAgentThrowsAndHoldsNothing) {
    const AgentHandle agent = makeAgent();
    const ListenerHandle listener = makeListener();
    {
        // The inner block releases the write level before the attempts below, some of which take
        // the level themselves while others call without it.
        const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
        agent->orphanObject();
    }
    ManualExecutor manual;
    // Each entry tries one way to subscribe and captures by reference, so they share one agent and
    // one listener, and a reference kept by one attempt shows in the count checked after it.
    const std::vector<std::pair<const char*, std::function<void()>>> ways = {
        {"addSubscriber events",
         [&] {
             const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
             agent->addSubscriber(listener->eventHandler(), ZOLEvents(1), -1);
         }},
        {"addSubscriber notifications",
         [&] {
             const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
             agent->addSubscriber(listener->noteHandler(), Note::ClassInfo(), -1);
         }},
        {"subscribe member",
         [&] { agent->subscribe(listener.get(), &Listener::onEvents, ZOLEvents(1)); }},
        {"token with a handler",
         [&] {
             const auto token = ZOLScopedSubscription::subscribe(agent, listener->eventHandler(),
                                                                 ZOLEvents(1), -1);
         }},
        {"token with a callable",
         [&] {
             const auto token =
                 ZOLScopedSubscription::subscribe<Note>(agent, listener, [](const Note&) {});
         }},
        {"queued token",
         [&] {
             const auto token = ZOLScopedSubscription::subscribeQueued(
                 agent, listener, manual.executor(), [] {}, ZOLEvents(1));
         }},
    };
    const auto references = listener->getReferenceCount();
    for (const auto& [name, way] : ways) {
        SCOPED_TRACE(name);
        bool thrown = false;
        try {
            way();
        } catch (const ZOLEInvalidState& error) {
            thrown = true;
            EXPECT_NE(std::u16string(error.getMessage()).find(u"orphaned"), std::u16string::npos);
        }
        EXPECT_TRUE(thrown);
        EXPECT_EQ(listener->getReferenceCount(), references) << "the refused subscription holds";
    }
    // Posts to the orphaned agent to show that no refused attempt left a handler behind or a task
    // in the executor.
    deliver(agent);
    EXPECT_EQ(listener->eventCalls.load() + listener->noteCalls.load(), 0);
    EXPECT_EQ(manual.size(), 0u);
}

// ---- several threads ----

TEST_F(ZOLScopedSubscriptionHostileTest, CallablesChangingTheirAgentOnSeveralThreadsHoldTogether) {
    Watchdog watchdog;
    const AgentHandle agent = makeAgent();
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    std::atomic<int> thrown{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop variable changes while earlier
        // threads run; the agent is captured by reference and outlives them, as they are joined
        // below.
        threads.emplace_back([&, t] {
            ListenerHandle mine = makeListener();
            // Touched under the agent's write level only: by this thread, and by
            // callables, which any thread's pass may run.
            std::vector<ZOLScopedSubscription> tokens;
            for (int round = 0; round < kRounds; ++round) {
                // Each callable, from inside its call: subscribes another, ends
                // an earlier one, re-posts, drops this thread's handle to its
                // subscriber, or throws on its first call.
                const int what = (round + t) % 5;
                // The flag lives in the closure, hence mutable, and each subscription has its own.
                // The thread's tokens and handle are captured by reference, so the closure must
                // not outlive the thread function's locals.
                auto body = [&, what, first = true](const Mask&) mutable {
                    switch (what) {
                        case 0:
                            if (mine) {
                                tokens.push_back(ZOLScopedSubscription::subscribe(
                                    agent, mine, [](const Mask&) {}, ZOLEvents(2)));
                            }
                            break;
                        case 1:
                            if (!tokens.empty()) tokens.erase(tokens.begin());
                            break;
                        case 2:
                            agent->postEvent(2);
                            break;
                        case 3:
                            // The exchange clears the flag before throwing, so a second call,
                            // which the limit of 2 permits, returns normally.
                            if (std::exchange(first, false)) throw std::runtime_error("callable");
                            break;
                        default:
                            mine = nullptr;
                            break;
                    }
                };
                {
                    // Taken before looking at the handle or the tokens, since a callable of this
                    // thread may be running in another thread's pass and changing both. The handle
                    // can be null here because an earlier callable dropped it.
                    const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
                    if (!mine) mine = makeListener();
                    tokens.push_back(
                        ZOLScopedSubscription::subscribe(agent, mine, body, ZOLEvents(1), 2));
                }
                try {
                    // This pass can run callables made by other threads, so the exception caught
                    // here need not come from this round's callable.
                    agent->publish(1);
                } catch (const std::runtime_error&) {
                    ++thrown;
                    // The level that the throwing release kept on this thread, if any.
                    for (bool released = false; !released;) {
                        try {
                            while (agent->isWriteLocked()) agent->releaseLock();
                            released = true;
                        } catch (const std::runtime_error&) {
                            ++thrown;
                        }
                    }
                }
                const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
                // Keeps the list bounded over the rounds: 17 tokens become 9, with the oldest
                // dropped.
                if (tokens.size() > 16) tokens.erase(tokens.begin(), tokens.begin() + 8);
            }
            // Ends this thread's subscriptions under the write level before its locals go out of
            // scope. The callables refer to those locals, and another thread's pass could
            // otherwise run one after this function has returned.
            const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
            tokens.clear();
            mine = nullptr;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_GT(thrown.load(), 0);
    // Checked after the joins, so a level still held would be one that a throwing pass left
    // behind.
    EXPECT_FALSE(agent->isLocked());
}

}  // namespace
