// SPDX-License-Identifier: Apache-2.0
// ZOLQueuedSubscriptionTest.cpp
//
// Queued subscriptions: deliveries handed to an executor as tasks, with a
// manual executor (a queue the test drains) and a pool of threads:
// order, countdown, coalescing, tasks whose token, agent or subscriber went
// before they ran, a throwing executor, blocking, and resets racing the pool.

#include "ZOLQueuedSubscription.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ZOLEvents.h"
#include "ZOLExtrasTestSupport.h"
#include "ZOLScopedSubscription.h"
#include "ZOLSysAllocation.h"

namespace {

using namespace zol_extras_test;
using Task = std::function<void()>;

/// A notification with a value; counts its live copies.
class Note : public ZOLNotificationBase {
    ZOL_DECLARE_CLASS(Note)

  public:
    explicit Note(int value_ = 0) : value(value_) {}
    // The live counter is not copied from the source. It is constructed anew for the copy, so each
    // clone counts as one more instance.
    Note(const Note& source, CopyMode mode)
        : ZOLNotificationBase(source, mode), value(source.value) {}

    int value;

  private:
    Live<Note> live;
};

ZOL_IMPLEMENT_CLASS(Note, ZOLNotificationBase)

/// A fixed pool of threads taking tasks from one queue. It stops without
/// stop tokens: the stop is set under the pool's mutex and the workers wait
/// on a predicate that includes it, so no wake-up can be lost (the stop-token
/// waits of std::condition_variable_any lose one under wine). Tasks posted
/// before the stop still run.
class ThreadPool {
  public:
    explicit ThreadPool(int threads) {
        for (int i = 0; i < threads; ++i) workers.emplace_back([this] { work(); });
    }
    ~ThreadPool() {
        {
            std::lock_guard<std::mutex> guard(mutex);
            stopping = true;
        }
        changed.notify_all();
        for (auto& worker : workers) worker.join();
    }
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    auto executor() {
        return [this](Task task) {
            {
                std::lock_guard<std::mutex> guard(mutex);
                tasks.push_back(std::move(task));
                ++posted;
            }
            changed.notify_one();
        };
    }
    /// Waits until every task posted so far has run.
    bool waitIdle() {
        std::unique_lock<std::mutex> lock(mutex);
        return idle.wait_for(lock, kReachTimeout, [this] { return done == posted; });
    }

  private:
    void work() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return stopping || !tasks.empty(); });
            if (tasks.empty()) return;  // stopping, and nothing left to run
            Task task = std::move(tasks.front());
            tasks.pop_front();
            lock.unlock();
            task();
            task = nullptr;  // what it holds goes before the task counts as done
            lock.lock();
            ++done;
            idle.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::condition_variable idle;
    std::deque<Task> tasks;
    std::size_t posted = 0;
    std::size_t done = 0;
    bool stopping = false;
    std::vector<std::thread> workers;  // last: joined by the destructor before the rest goes
};

using AgentHandle = ZOLSharedHandle<PostingAgent>;
using ListenerHandle = ZOLSharedHandle<Listener>;

/// A listener that can be orphaned from outside.
class Orphanable : public Listener {
  public:
    void orphanObject() override { Listener::orphanObject(); }
};

class ZOLQueuedSubscriptionTest : public testing::Test {
  protected:
    // The fixture's own references go first, otherwise the agent and the listener would be counted
    // as leaks. Tokens and executors are locals of the test bodies and are already gone here.
    void TearDown() override {
        agent = nullptr;
        listener = nullptr;
        EXPECT_EQ(Live<ZOLNotificationAgent>::instances.load(), 0) << "an agent leaked";
        EXPECT_EQ(Live<Listener>::instances.load(), 0) << "a listener leaked";
        EXPECT_EQ(Live<Note>::instances.load(), 0) << "a notification copy leaked";
    }

    // The handle is destroyed when the function returns, which ends the transaction, so the
    // delivery pass and the hand-over to the executor happen inside this call.
    static void post(const AgentHandle& agent, unsigned event) {
        const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
        agent->postEvent(event);
    }
    static void postNote(const AgentHandle& agent, int value) {
        const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
        agent->postNotification(Note(value));
    }

    // Refs, whose destruction cannot throw, as fixture members.
    ZOLSharedRef<PostingAgent> agent{new PostingAgent};
    ZOLSharedRef<Listener> listener{new Listener};
};

TEST_F(ZOLQueuedSubscriptionTest, TasksRunOnTheExecutorInOrderUnderTheSubscriberLock) {
    ManualExecutor manual;
    std::vector<Mask> seen;
    // Starts true and is only ever combined with "and", so one delivery without the write lock
    // makes it false for good.
    bool locked = true;
    const ZOLScopedSubscription token = ZOLScopedSubscription::subscribeQueued(
        agent, listener, manual.executor(),
        [&, l = listener.get()](const Mask& events) {
            seen.push_back(events);
            locked = locked && l->isWriteLocked();
        },
        ZOLEvents(1, 2, 3));
    post(agent, 1);
    post(agent, 2);
    post(agent, 3);
    EXPECT_TRUE(seen.empty()) << "nothing runs on the releasing thread";
    // Three transactions give three tasks: without a coalescing mode nothing is merged, even while
    // earlier tasks are still waiting.
    EXPECT_EQ(manual.size(), 3u);
    manual.drain();
    EXPECT_EQ(seen, (std::vector<Mask>{ZOLEvents(1), ZOLEvents(2), ZOLEvents(3)}));
    EXPECT_TRUE(locked);
    EXPECT_FALSE(listener->isLocked());
}

TEST_F(ZOLQueuedSubscriptionTest, NotificationTasksCarryTheirOwnCopies) {
    ManualExecutor manual;
    std::vector<int> values;
    {
        const ZOLScopedSubscription token = ZOLScopedSubscription::subscribeQueued<Note>(
            agent, listener.get(), manual.executor(),
            [&](const Note& note) { values.push_back(note.value); });
        {
            const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
            agent->postNotification(Note(1));
            agent->postNotification(Note(2));
        }
        // One copy for each of the two tasks.
        EXPECT_EQ(Live<Note>::instances.load(), 2) << "the pass's clones are gone, the copies stay";
        // Drained while the token is still alive, since tasks whose token has gone do nothing.
        manual.drain();
    }
    EXPECT_EQ(values, (std::vector<int>{1, 2}));
}

// Contrasts the countdown with the running of the tasks: a token may be used up and inactive while
// its callbacks are still waiting in the queue.
TEST_F(ZOLQueuedSubscriptionTest, CountdownCountsWhenTheTaskIsHandedOver) {
    ManualExecutor manual;
    int events = 0;
    std::vector<int> notes;
    ZOLScopedSubscription counted = ZOLScopedSubscription::subscribeQueued(
        agent, listener, manual.executor(), [&] { ++events; }, ZOLEvents(1), 2);
    ZOLScopedSubscription once = ZOLScopedSubscription::subscribeQueued<Note>(
        agent, listener, manual.executor(), [&](const Note& n) { notes.push_back(n.value); }, 1);
    {
        const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
        agent->postEvent(1);
        agent->postNotification(Note(7));
        agent->postNotification(Note(8));  // the count of 1 is spent on the first
    }
    // No task has run yet, so it was the hand-over of note 7 that spent the count.
    EXPECT_FALSE(once.isActive());
    EXPECT_TRUE(counted.isActive());
    post(agent, 1);
    EXPECT_FALSE(counted.isActive());
    post(agent, 1);
    // Two tasks for event 1 and one for note 7. Note 8 and the third event found their
    // subscriptions spent.
    EXPECT_EQ(manual.size(), 3u);
    manual.drain();  // tasks handed over before the countdown ran out still run
    EXPECT_EQ(events, 2);
    EXPECT_EQ(notes, std::vector<int>{7});
    // Only the fixture's reference is left: the spent subscriptions and the finished tasks have
    // given theirs back.
    EXPECT_EQ(listener->getReferenceCount(), 1u);
}

// ---- coalescing 1000 transactions while the executor is paused ----

struct CoalesceCase {
    std::string name;
    ZOLCoalesce mode;
    // Tasks expected for each of the two subscriptions, not for both together.
    std::size_t tasks;
    std::size_t calls;  // notification calls
    int lastValue;
};

class ZOLQueuedSubscriptionCoalesceTest : public ZOLQueuedSubscriptionTest,
                                          public testing::WithParamInterface<CoalesceCase> {};

// Nothing is drained during the 1000 transactions, so each mode shows what it keeps: None queues a
// task per transaction, Merge one task with all the notes, and Latest one task with the last note.
TEST_P(ZOLQueuedSubscriptionCoalesceTest, ThousandTransactionsWhileTheExecutorIsPaused) {
    const CoalesceCase& c = GetParam();
    ManualExecutor manual;
    std::vector<int> values;
    std::vector<Mask> masks;
    const ZOLScopedSubscription notes = ZOLScopedSubscription::subscribeQueued<Note>(
        agent, listener, manual.executor(), [&](const Note& n) { values.push_back(n.value); }, -1,
        c.mode);
    ZOLScopedSubscription events = ZOLScopedSubscription::subscribeQueued(
        agent, listener, manual.executor(), [&](const Mask& m) { masks.push_back(m); },
        Mask().set(), -1, c.mode);
    for (int i = 0; i < 1000; ++i) {
        const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
        // The events cycle through 0 to 63, so 1000 transactions post each of them at least 15
        // times and a merged mask ends up full.
        agent->postEvent(static_cast<unsigned>(i % 64));
        agent->postNotification(Note(i));
    }
    // The notification and the event subscription hand over the same number: 2000 tasks in all for
    // None, 2 for Merge and for Latest.
    EXPECT_EQ(manual.size(), 2 * c.tasks);
    manual.drain();
    ASSERT_EQ(values.size(), c.calls);
    EXPECT_EQ(values.back(), c.lastValue);
    // Strictly rising values show that the order is kept and that no note is delivered twice. With
    // Latest there is one value and nothing to compare.
    for (std::size_t i = 1; i < values.size(); ++i) EXPECT_LT(values[i - 1], values[i]);
    ASSERT_EQ(masks.size(), c.tasks);
    if (c.tasks == 1) {
        // This holds for Latest as well as Merge: for events both modes collect the union of the
        // masks and do not keep just the last one.
        EXPECT_TRUE(masks.front().all());
    }

    // The task has started: the next transaction hands over a new one.
    postNote(agent, 1000);
    manual.drain();
    EXPECT_EQ(values.back(), 1000);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ZOLQueuedSubscriptionCoalesceTest,
    testing::ValuesIn(std::vector<CoalesceCase>{{"None", ZOLCoalesce::None, 1000, 1000, 999},
                                                {"Merge", ZOLCoalesce::Merge, 1, 1000, 999},
                                                {"Latest", ZOLCoalesce::Latest, 1, 1, 999}}),
    [](const testing::TestParamInfo<CoalesceCase>& info) { return info.param.name; });

// ---- tasks that outlive what they serve ----

enum class Gone {
    TokenReset,
    AgentOrphaned,
    AgentDestroyed,
    LastAgentReference,
    SubscriberOrphaned
};

struct GoneCase {
    std::string name;
    Gone gone;
};

class ZOLQueuedSubscriptionGoneTest : public ZOLQueuedSubscriptionTest,
                                      public testing::WithParamInterface<GoneCase> {};

// Four tasks are queued, then one of the parties goes away in the way the parameter names. The
// tasks still run when drained, but must not call back, and must free their notes and references.
TEST_P(ZOLQueuedSubscriptionGoneTest, OutstandingTasksDoNothingAndFreeWhatTheyCarry) {
    ManualExecutor manual;
    const ZOLSharedHandle<Orphanable> subscriber(new Orphanable);
    ZOLSharedHandle<PostingOwner> owner(new PostingOwner);
    int calls = 0;
    ZOLScopedSubscription events = ZOLScopedSubscription::subscribeQueued(
        owner, subscriber, manual.executor(), [&] { ++calls; }, ZOLEvents(1));
    ZOLScopedSubscription notes = ZOLScopedSubscription::subscribeQueued<Note>(
        owner, subscriber, manual.executor(), [&](const Note&) { ++calls; }, -1,
        ZOLCoalesce::Merge);
    for (int i = 0; i < 3; ++i) {
        const ZOLSharedHandle<PostingOwner> writer(owner, ZOLSharedBase::WriteLock);
        // The event subscription does not coalesce and hands over three tasks. The notification
        // subscription merges its three notes into one, which makes the four checked below.
        owner->postEvent(1);
        owner->postNotification(Note(i));
    }
    EXPECT_EQ(manual.size(), 4u);
    switch (GetParam().gone) {
        case Gone::TokenReset:
            // Both tokens are reset, since each guards only its own tasks.
            events.reset();
            notes.reset();
            break;
        case Gone::AgentOrphaned: {
            // Orphaned inside a write transaction, whose end comes when this handle leaves the
            // case block.
            const ZOLSharedHandle<PostingOwner> writer(owner, ZOLSharedBase::WriteLock);
            owner->orphanObject();
            break;
        }
        case Gone::AgentDestroyed: {
            // The reference moves over to this second handle and the owner is cleared, so the test
            // keeps no other handle to the agent while it is destroyed.
            ZOLSharedHandle<ZOLExtendibleObject> doomed(owner);
            owner = nullptr;
            ZOLExtendibleObject::destroy(doomed);
            break;
        }
        case Gone::LastAgentReference:
            // The test held no other handle to the agent, so clearing this one lets it go without
            // an explicit destroy.
            owner = nullptr;
            break;
        case Gone::SubscriberOrphaned: {
            const ZOLSharedHandle<Orphanable> writer(subscriber, ZOLSharedBase::WriteLock);
            subscriber->orphanObject();
            break;
        }
    }
    // Five is the test's own handle plus four tasks: the two subscriptions have given up theirs.
    // An orphaned subscriber leaves both subscriptions in place, so that case is counted after the
    // drain instead.
    if (GetParam().gone != Gone::SubscriberOrphaned) {
        EXPECT_EQ(subscriber->getReferenceCount(), 5u) << "only the four tasks hold the subscriber";
    }
    manual.drain();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(Live<Note>::instances.load(), 0);
    // After the drain the tasks hold nothing. What remains is the test's handle, plus the two
    // subscriptions when just the subscriber was orphaned, which makes 3.
    EXPECT_EQ(subscriber->getReferenceCount(),
              GetParam().gone == Gone::SubscriberOrphaned ? 3u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZOLQueuedSubscriptionGoneTest,
    testing::ValuesIn(std::vector<GoneCase>{{"TokenReset", Gone::TokenReset},
                                            {"AgentOrphaned", Gone::AgentOrphaned},
                                            {"AgentDestroyed", Gone::AgentDestroyed},
                                            {"LastAgentReference", Gone::LastAgentReference},
                                            {"SubscriberOrphaned", Gone::SubscriberOrphaned}}),
    [](const testing::TestParamInfo<GoneCase>& info) { return info.param.name; });

// Resetting the token does not reach into the executor's queue: the merged task keeps its two
// notes until it is destroyed, run or not.
TEST_F(ZOLQueuedSubscriptionTest, TasksNeverRunAreFreedWithTheExecutor) {
    ManualExecutor manual;
    {
        const ZOLScopedSubscription token = ZOLScopedSubscription::subscribeQueued<Note>(
            agent, listener, manual.executor(), [](const Note&) {}, -1, ZOLCoalesce::Merge);
        postNote(agent, 1);
        postNote(agent, 2);
    }
    EXPECT_EQ(Live<Note>::instances.load(), 2);
    manual.discard();
    EXPECT_EQ(Live<Note>::instances.load(), 0);
    EXPECT_EQ(listener->getReferenceCount(), 1u);
}

// ---- executors that throw or run the task at once ----

TEST_F(ZOLQueuedSubscriptionTest, ThrowingExecutorSkipsTheDeliveryAndTheExceptionPassesOut) {
    ManualExecutor manual;
    bool fail = true;
    int calls = 0;
    auto executor = [&](Task task) {
        if (fail) throw std::runtime_error("executor full");
        manual.executor()(std::move(task));
    };
    const ZOLScopedSubscription token = ZOLScopedSubscription::subscribeQueued<Note>(
        agent, listener, executor, [&](const Note&) { ++calls; }, 1, ZOLCoalesce::Merge);
    EXPECT_THROW(postNote(agent, 1), std::runtime_error);
    EXPECT_TRUE(token.isActive()) << "the countdown did not move";
    EXPECT_EQ(Live<Note>::instances.load(), 0);
    // The handle that posted gave its level back on the way out.
    EXPECT_EQ(agent->getNestingLevel(), 0);
    EXPECT_FALSE(agent->isLocked());

    fail = false;
    postNote(agent, 2);
    EXPECT_FALSE(token.isActive());
    manual.drain();
    EXPECT_EQ(calls, 1);
}

// A queued subscription of count 1 to event 1 or to Note, and a post that
// reaches it.
enum class Kind { Events, Notes };

struct KindCase {
    std::string name;
    Kind kind;
};

class ZOLQueuedSubscriptionKindTest : public ZOLQueuedSubscriptionTest,
                                      public testing::WithParamInterface<KindCase> {
  protected:
    ZOLScopedSubscription subscribeOnce(ZOLQueuedChannel::Executor executor, int& calls) {
        if (GetParam().kind == Kind::Events) {
            return ZOLScopedSubscription::subscribeQueued(
                agent, listener, std::move(executor), [&calls] { ++calls; }, ZOLEvents(1), 1);
        }
        return ZOLScopedSubscription::subscribeQueued<Note>(
            agent, listener, std::move(executor), [&calls](const Note&) { ++calls; }, 1);
    }
    void postOnce() {
        if (GetParam().kind == Kind::Events) {
            post(agent, 1);
        } else {
            postNote(agent, 1);
        }
    }
    // A pass that threw may leave the write level for the caller to release.
    void releaseWhatTheThrowLeft() {
        if (agent->isLocked()) agent->releaseLock();
        EXPECT_FALSE(agent->isLocked());
    }
};

TEST_P(ZOLQueuedSubscriptionKindTest, TaskThatRanBeforeTheExecutorThrewIsDelivered) {
    int calls = 0;
    const ZOLScopedSubscription token = subscribeOnce(
        [](Task task) {
            task();
            throw std::runtime_error("executor failed after running the task");
        },
        calls);
    EXPECT_THROW(postOnce(), std::runtime_error);
    releaseWhatTheThrowLeft();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(token.isActive()) << "the delivery counted and the subscription retired";
    EXPECT_EQ(listener->getReferenceCount(), 1u);
    postOnce();
    EXPECT_EQ(calls, 1) << "a count of 1 runs the callable once";
}

TEST_P(ZOLQueuedSubscriptionKindTest, ExhaustedSubscriptionRetiresWhileAllocationsFail) {
    ManualExecutor manual;
    int calls = 0;
    const ZOLScopedSubscription token = subscribeOnce(
        [&manual](Task task) {
            manual.executor()(std::move(task));
            ZOLSysFailAllocations(0, 1000000);  // every allocation after the hand-over fails
        },
        calls);
    try {
        postOnce();
    } catch (...) {
        ZOLSysFailAllocations(0, 0);
        throw;
    }
    ZOLSysFailAllocations(0, 0);
    EXPECT_EQ(manual.size(), 1u);
    EXPECT_FALSE(token.isActive()) << "the exhausted subscription is still registered";
    EXPECT_EQ(listener->getReferenceCount(), 2u) << "only the task holds the subscriber";
    manual.drain();
    postOnce();
    EXPECT_EQ(manual.size(), 0u);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(listener->getReferenceCount(), 1u);
}

// The k-th allocation of the post fails, for k = 0, 1, ... until the post
// succeeds: either nothing was handed over and the subscription stays as it
// was, or the task was and the subscription has retired.
TEST_P(ZOLQueuedSubscriptionKindTest, AllocationFailureSweepNeverKeepsAnExhaustedSubscription) {
    ManualExecutor manual;
    int calls = 0;
    bool succeeded = false;
    for (unsigned k = 0; !succeeded && k < 200; ++k) {
        SCOPED_TRACE(testing::Message() << "allocation " << k << " fails");
        ZOLScopedSubscription token = subscribeOnce(manual.executor(), calls);
        ZOLSysFailAllocations(k, 1);
        try {
            postOnce();
        } catch (const std::bad_alloc&) {
        }
        succeeded = ZOLSysFailedAllocations() == 0;
        ZOLSysFailAllocations(0, 0);
        releaseWhatTheThrowLeft();
        ASSERT_LE(manual.size(), 1u);
        EXPECT_EQ(token.isActive(), manual.size() == 0u);
        manual.drain();
        EXPECT_LE(calls, 1);
        calls = 0;
        token.reset();
        EXPECT_EQ(listener->getReferenceCount(), 1u);
    }
    EXPECT_TRUE(succeeded);
}

// The executor hands the task to a pool thread and then throws: the task and
// the pass race to take the delivery. Whichever wins, a delivery that ran
// counted and retired the subscription, and one that did not run left it.
TEST_P(ZOLQueuedSubscriptionKindTest, ExecutorThatThrowsWhileAPoolThreadRunsTheTask) {
    const Watchdog watchdog;
    ThreadPool pool(2);
    auto handOver = pool.executor();
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> calls{0};
        ZOLScopedSubscription token = [&] {
            const auto executor = [&handOver](Task task) {
                handOver(std::move(task));
                throw std::runtime_error("executor failed after handing the task over");
            };
            if (GetParam().kind == Kind::Events) {
                return ZOLScopedSubscription::subscribeQueued(
                    agent, listener, executor, [&calls] { ++calls; }, ZOLEvents(1), 1);
            }
            return ZOLScopedSubscription::subscribeQueued<Note>(
                agent, listener, executor, [&calls](const Note&) { ++calls; }, 1);
        }();
        EXPECT_THROW(postOnce(), std::runtime_error);
        releaseWhatTheThrowLeft();
        ASSERT_TRUE(pool.waitIdle());
        ASSERT_LE(calls.load(), 1);
        EXPECT_EQ(token.isActive(), calls.load() == 0) << "round " << round;
        token.reset();
        EXPECT_EQ(listener->getReferenceCount(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ZOLQueuedSubscriptionKindTest,
    testing::ValuesIn(std::vector<KindCase>{{"Events", Kind::Events}, {"Notes", Kind::Notes}}),
    [](const testing::TestParamInfo<KindCase>& info) { return info.param.name; });

// The task runs inside the delivery pass, on the thread that is releasing the agent. Its callback
// locks the agent again and posts, which works only because the same thread may nest the lock.
TEST_F(ZOLQueuedSubscriptionTest, ExecutorRunningTheTaskAtOnceDoesNotDeadlock) {
    const Watchdog watchdog;
    std::vector<std::thread::id> threads;
    ZOLScopedSubscription token = ZOLScopedSubscription::subscribeQueued(
        agent, listener, [](Task task) { task(); },
        [&] {
            // Recorded before the nested post. Event 2 is outside the subscribed mask, so the post
            // does not lead back into this callback.
            threads.push_back(std::this_thread::get_id());
            post(agent, 2);  // the agent's lock from the task: nested, on this thread
        },
        ZOLEvents(1), -1, ZOLCoalesce::Merge);
    post(agent, 1);
    EXPECT_EQ(threads, std::vector<std::thread::id>{std::this_thread::get_id()});
}

// ---- blocking ----

TEST_F(ZOLQueuedSubscriptionTest, BlockedTokenHandsOverNothingAndItsTasksDoNothing) {
    ManualExecutor manual;
    std::vector<int> values;
    // The count of 2 shows which notes are charged: note 1 takes one when it is handed over, notes
    // 2 and 3 take none while blocked, and note 4 takes the last.
    ZOLScopedSubscription token = ZOLScopedSubscription::subscribeQueued<Note>(
        agent, listener, manual.executor(), [&](const Note& n) { values.push_back(n.value); }, 2);
    postNote(agent, 1);  // handed over before the block
    {
        const ZOLSubscriptionBlock outer(token);
        {
            // Blocks nest: when this one ends the outer one still holds, so the token stays
            // blocked.
            const ZOLSubscriptionBlock inner(token);
            postNote(agent, 2);
        }
        EXPECT_TRUE(token.isBlocked());
        postNote(agent, 3);
        // The task for note 1 is used up here without a call. It is not kept for later, so value 1
        // does not appear in the result although its count was spent.
        manual.drain();  // runs while blocked: nothing
    }
    EXPECT_FALSE(token.isBlocked());
    EXPECT_TRUE(token.isActive()) << "the countdown stayed at one";
    postNote(agent, 4);
    manual.drain();
    EXPECT_EQ(values, std::vector<int>{4});
    EXPECT_FALSE(token.isActive());
}

// ---- a real pool of threads ----

TEST_F(ZOLQueuedSubscriptionTest, SingleThreadPoolRunsTasksInOrder) {
    const Watchdog watchdog;
    std::vector<int> values;  // written under the listener's write level
    {
        ThreadPool pool(1);
        // Declared after the pool, so at the end of the scope the token goes first and the pool's
        // thread is joined after it.
        const ZOLScopedSubscription token = ZOLScopedSubscription::subscribeQueued<Note>(
            agent, listener, pool.executor(), [&, l = listener.get()](const Note& n) {
                EXPECT_TRUE(l->isWriteLocked());
                values.push_back(n.value);
            });
        for (int i = 0; i < 500; ++i) postNote(agent, i);
        // Waited for while the token is alive. Leaving the scope earlier would turn the remaining
        // tasks into ones that do nothing.
        ASSERT_TRUE(pool.waitIdle());
    }
    // The worker thread has been joined, so the values can be read without the listener's lock.
    ASSERT_EQ(values.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(values[static_cast<std::size_t>(i)], i);
}

// Four writers post 250 notes each while two pool threads run the tasks. Merging may change the
// number of tasks, but not the number of callbacks or the order within one writer.
TEST_F(ZOLQueuedSubscriptionTest, WritersOnFourThreadsCoalesceIntoTheReader) {
    const Watchdog watchdog;
    const ListenerHandle view(new Listener);
    // Starts at -1 so that the smallest value, 0 from writer 0, already counts as a rise.
    std::vector<int> latest(4, -1);  // guarded by the view's write level
    int calls = 0;
    {
        ThreadPool pool(2);
        const ZOLScopedSubscription token = ZOLScopedSubscription::subscribeQueued<Note>(
            agent, view, pool.executor(),
            [&](const Note& n) {
                ++calls;
                // Values are i * 4 + w, so the remainder names the writer: 9 is the third note (i
                // = 2) of writer 1.
                const auto writer = static_cast<std::size_t>(n.value % 4);
                EXPECT_LT(latest[writer], n.value);
                latest[writer] = n.value;
            },
            -1, ZOLCoalesce::Merge);
        std::vector<std::jthread> writers;
        for (int w = 0; w < 4; ++w) {
            writers.emplace_back([&, w] {
                for (int i = 0; i < 250; ++i) postNote(agent, i * 4 + w);
            });
        }
        // Destroying the threads joins them, so all notes are posted before waitIdle compares its
        // counters.
        writers.clear();
        ASSERT_TRUE(pool.waitIdle());
    }
    const ZOLSharedHandle<Listener> reader(view, ZOLSharedBase::WriteLock);
    // All 4 * 250 notes arrive one by one: Merge gathers them in a task but drops none.
    EXPECT_EQ(calls, 1000);
    // The last note of writer w is 249 * 4 + w, which is 996 + w.
    for (int w = 0; w < 4; ++w) EXPECT_EQ(latest[static_cast<std::size_t>(w)], 996 + w);
}

TEST_F(ZOLQueuedSubscriptionTest, ResetsRaceTheExecutorsThreads) {
    const Watchdog watchdog;
    std::atomic<int> calls{0};
    {
        ThreadPool pool(4);
        std::mt19937 random(20240611);
        for (int round = 0; round < 100000; ++round) {
            const int shape = static_cast<int>(random() % 4);
            ZOLScopedSubscription token =
                shape % 2 == 0
                    ? ZOLScopedSubscription::subscribeQueued(
                          agent, listener, pool.executor(), [&] { ++calls; }, ZOLEvents(1), -1,
                          shape < 2 ? ZOLCoalesce::None : ZOLCoalesce::Merge)
                    : ZOLScopedSubscription::subscribeQueued<Note>(
                          agent, listener, pool.executor(), [&](const Note&) { ++calls; }, -1,
                          shape < 2 ? ZOLCoalesce::None : ZOLCoalesce::Latest);
            const int passes = static_cast<int>(random() % 3);
            for (int i = 0; i < passes; ++i) {
                const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
                agent->postEvent(1);
                agent->postNotification(Note(i));
            }
            // A pause of random length, bounded in time rather than counted in
            // yields (each of which can cost a time slice on a busy machine):
            // the reset meets the pool's tasks before, while and after they run.
            const auto resetAt =
                std::chrono::steady_clock::now() + std::chrono::nanoseconds(random() % 50000);
            while (std::chrono::steady_clock::now() < resetAt) {
            }
            token.reset();
        }
        ASSERT_TRUE(pool.waitIdle());
    }
    EXPECT_EQ(listener->getReferenceCount(), 1u);
    EXPECT_GT(calls.load(), 0);
}

// Latest on a pool, while three threads write and the callable itself writes
// again now and then: each task carries only notifications newer than the
// last one run, the newest posted is the last one run, no copy is left.
TEST_F(ZOLQueuedSubscriptionTest, LatestOnAPoolRunsOnlyNewerNotesAndEndsWithTheNewest) {
    const Watchdog watchdog;
    constexpr int kWrites = 3000;
    int next = 0;  // guarded by the agent's lock: values rise in lock order
    auto write = [&] {
        const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
        agent->postNotification(Note(++next));
    };
    std::vector<int> seen;  // guarded by the listener's lock, which every task holds
    bool rising = true;
    {
        ThreadPool pool(2);
        ZOLScopedSubscription token = ZOLScopedSubscription::subscribeQueued<Note>(
            agent, listener, pool.executor(),
            [&](const Note& n) {
                rising = rising && (seen.empty() || seen.back() < n.value);
                seen.push_back(n.value);
                if (seen.size() % 7 == 0) write();  // a post from the executor's thread
            },
            -1, ZOLCoalesce::Latest);
        std::vector<std::thread> writers;
        for (int t = 0; t < 3; ++t) {
            writers.emplace_back([&] {
                for (int i = 0; i < kWrites; ++i) write();
            });
        }
        for (auto& writer : writers) writer.join();
        // Every callable's own write starts another task: wait until one runs none.
        std::size_t before = 0;
        do {
            ASSERT_TRUE(pool.waitIdle());
            const ZOLSharedHandle<Listener> reading(listener, ZOLSharedBase::ReadLock);
            before = seen.size();
            write();
        } while (before % 7 == 6);
        ASSERT_TRUE(pool.waitIdle());
        const ZOLSharedHandle<Listener> reading(listener, ZOLSharedBase::ReadLock);
        const AgentHandle posted(agent, ZOLSharedBase::ReadLock);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), next) << "the newest note is the last one run";
        EXPECT_TRUE(rising);
        EXPECT_LE(seen.size(), static_cast<std::size_t>(next));
    }
    EXPECT_EQ(Live<Note>::instances.load(), 0) << "a replaced copy was kept";
}

// An executor that runs each task at once, inside the pass: the Latest
// callable posts the next note itself (a follow-up pass hands it over as a
// task of its own) and at last resets its own token.
TEST_F(ZOLQueuedSubscriptionTest, LatestInlineCallableThatRepostsAndResetsItsToken) {
    std::vector<int> values;
    ZOLScopedSubscription token;
    token = ZOLScopedSubscription::subscribeQueued<Note>(
        agent, listener, [](Task task) { task(); },
        [&](const Note& n) {
            values.push_back(n.value);
            if (n.value < 3) {
                postNote(agent, n.value + 1);
            } else {
                token.reset();
            }
        },
        -1, ZOLCoalesce::Latest);
    postNote(agent, 1);
    postNote(agent, 10);  // the token was reset: nothing runs
    EXPECT_EQ(values, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(token.isActive());
    EXPECT_EQ(listener->getReferenceCount(), 1u);
}

// An empty agent, a null subscriber and an empty executor are refused at the subscribing call, not
// at the first delivery.
TEST_F(ZOLQueuedSubscriptionTest, RejectsEmptyArguments) {
    ManualExecutor manual;
    EXPECT_THROW(ZOLScopedSubscription::subscribeQueued(
                     ZOLSharedHandle<ZOLNotificationAgent>(), listener, manual.executor(), [] {},
                     ZOLEvents(1)),
                 ZOLEInvalidArgument);
    EXPECT_THROW(
        ZOLScopedSubscription::subscribeQueued(
            agent, static_cast<Listener*>(nullptr), manual.executor(), [] {}, ZOLEvents(1)),
        ZOLEInvalidArgument);
    EXPECT_THROW(ZOLScopedSubscription::subscribeQueued(
                     agent, listener, std::function<void(Task)>(), [] {}, ZOLEvents(1)),
                 ZOLEInvalidArgument);
    // Event 1 is what the refused calls asked for, so a subscription left behind by one of them
    // would show up here as a queued task or an exception.
    post(agent, 1);
    EXPECT_EQ(manual.size(), 0u);
    EXPECT_EQ(listener->getReferenceCount(), 1u);
}

}  // namespace
