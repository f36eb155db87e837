// SPDX-License-Identifier: Apache-2.0
// ZOLWeakSubscriptionTest.cpp
//
// Weak subscriptions, made by passing a ZOLWeakHandle as the subscriber: in
// every form they keep nothing alive, deliver as an ordinary subscription
// while the subscriber lives, never call a subscriber that has gone or been
// orphaned and end at the pass that meets it; the agent's lookups, countdowns,
// blocking and order treat them as ordinary ones; a reference cycle through
// the subscription is no longer one; the last reference dropped on one thread
// while another delivers never lets a handler run on a dying subscriber.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ZOLEvents.h"
#include "ZOLExtrasTestSupport.h"
#include "ZOLScopedSubscription.h"
#include "ZOLSubscribe.h"
#include "ZOLWeakHandle.h"

namespace {

using zol_extras_test::AgentRef;
using zol_extras_test::Live;
using zol_extras_test::Mask;
using zol_extras_test::PostingAgent;
using zol_extras_test::Watchdog;

constexpr unsigned kEvent = 4;

// Calls that found their subscriber's destructor begun; must stay 0.
std::atomic<int> callsWhileDying{0};

// A subscriber that counts its calls, records the order of calls it shares
// with others, and marks the start of its destructor.
class View : public ZOLSharedObject {
  public:
    explicit View(std::vector<std::string>* order_ = nullptr, std::string name_ = {})
        : order(order_), name(std::move(name_)) {}
    using ZOLSharedObject::orphanObject;

    void onEvents(const Mask&) { called(); }
    void onNote(const PlainNote&) { called(); }

    void called() {
        if (dying.load()) ++callsWhileDying;
        ++calls;
        if (order != nullptr) order->push_back(name);
        if (action) action();
    }

    std::atomic<int> calls{0};
    std::atomic<bool> dying{false};
    std::function<void()> action;

  protected:
    ~View() override { dying.store(true); }

  private:
    std::vector<std::string>* order;
    std::string name;
    Live<View> live;
};

using Weak = ZOLWeakHandle<View>;

// Runs the tasks a queued subscription hands over when the test says so.
struct TaskQueue {
    std::deque<std::function<void()>> tasks;
    void runAll() {
        while (!tasks.empty()) {
            auto task = std::move(tasks.front());
            tasks.pop_front();
            task();
        }
    }
};

// One form of weak subscription: how it subscribes, and how a delivery to it
// is posted and completed.
struct Form {
    const char* name;
    // Subscribes `weak` to `agent`; a token for the forms that give one.
    std::function<ZOLScopedSubscription(const ZOLSharedHandle<PostingAgent>&, const Weak&,
                                        TaskQueue&)>
        subscribe;
    bool notifications;
};

void publish(const ZOLSharedHandle<PostingAgent>& agent, const Form& form, TaskQueue& queue) {
    {
        const ZOLSharedHandle<PostingAgent> writer(agent, ZOLSharedBase::WriteLock);
        if (form.notifications) {
            agent->postNotification(PlainNote());
        } else {
            agent->postEvent(kEvent);
        }
    }
    queue.runAll();
}

const Form kForms[] = {
    {"Member",
     [](const ZOLSharedHandle<PostingAgent>& agent, const Weak& weak, TaskQueue&) {
         agent->subscribe(weak, &View::onEvents, ZOLEvents(kEvent));
         return ZOLScopedSubscription();
     },
     false},
    {"MemberNotification",
     [](const ZOLSharedHandle<PostingAgent>& agent, const Weak& weak, TaskQueue&) {
         agent->subscribe<PlainNote>(weak, &View::onNote);
         return ZOLScopedSubscription();
     },
     true},
    {"ScopedLambda",
     [](const ZOLSharedHandle<PostingAgent>& agent, const Weak& weak, TaskQueue&) {
         View* const raw = weak._getPointer();
         return ZOLScopedSubscription::subscribe(
             agent, weak, [raw](const Mask&) { raw->called(); }, ZOLEvents(kEvent));
     },
     false},
    {"ScopedLambdaNotification",
     [](const ZOLSharedHandle<PostingAgent>& agent, const Weak& weak, TaskQueue&) {
         View* const raw = weak._getPointer();
         return ZOLScopedSubscription::subscribe<PlainNote>(
             agent, weak, [raw](const PlainNote&) { raw->called(); });
     },
     true},
    {"Queued",
     [](const ZOLSharedHandle<PostingAgent>& agent, const Weak& weak, TaskQueue& queue) {
         View* const raw = weak._getPointer();
         return ZOLScopedSubscription::subscribeQueued(
             agent, weak, [&queue](std::function<void()> task) { queue.tasks.push_back(task); },
             [raw](const Mask&) { raw->called(); }, ZOLEvents(kEvent));
     },
     false},
    {"QueuedNotification",
     [](const ZOLSharedHandle<PostingAgent>& agent, const Weak& weak, TaskQueue& queue) {
         View* const raw = weak._getPointer();
         return ZOLScopedSubscription::subscribeQueued<PlainNote>(
             agent, weak, [&queue](std::function<void()> task) { queue.tasks.push_back(task); },
             [raw](const PlainNote&) { raw->called(); });
     },
     true},
};

class ZOLWeakSubscriptionFormTest : public testing::TestWithParam<Form> {
  protected:
    void TearDown() override {
        EXPECT_EQ(Live<View>::instances.load(), 0) << "a view leaked";
        EXPECT_EQ(Live<ZOLNotificationAgent>::instances.load(), 0) << "an agent leaked";
        EXPECT_EQ(callsWhileDying.exchange(0), 0) << "a handler ran on a dying subscriber";
    }
};

// Delivered while the subscriber lives, which the subscription does not
// prolong; a destroyed subscriber is not called, and the pass that meets it
// ends the subscription.
TEST_P(ZOLWeakSubscriptionFormTest, KeepsNothingAliveAndNeverCallsADestroyedSubscriber) {
    const Form& form = GetParam();
    TaskQueue queue;
    const ZOLSharedHandle<PostingAgent> agent(new PostingAgent);
    ZOLSharedHandle<View> view(new View);
    const Weak weak(view);
    ZOLScopedSubscription token = form.subscribe(agent, weak, queue);
    EXPECT_EQ(view->getReferenceCount(), 1u) << "the subscription holds no reference";

    publish(agent, form, queue);
    publish(agent, form, queue);
    EXPECT_EQ(view->calls.load(), 2);

    view = nullptr;
    EXPECT_EQ(Live<View>::instances.load(), 0) << "the subscription kept the view alive";
    publish(agent, form, queue);  // meets the dead subscriber and ends the subscription
    EXPECT_FALSE(token.isActive()) << "the pass kept the subscription";
    publish(agent, form, queue);
    token.reset();
}

// An orphaned subscriber is not called either, and its subscription ends.
TEST_P(ZOLWeakSubscriptionFormTest, NeverCallsAnOrphanedSubscriber) {
    const Form& form = GetParam();
    TaskQueue queue;
    const ZOLSharedHandle<PostingAgent> agent(new PostingAgent);
    const ZOLSharedHandle<View> view(new View);
    ZOLScopedSubscription token = form.subscribe(agent, Weak(view), queue);
    publish(agent, form, queue);
    {
        const ZOLSharedHandle<View> writer(view, ZOLSharedBase::WriteLock);
        view->orphanObject();
    }
    publish(agent, form, queue);
    publish(agent, form, queue);
    EXPECT_EQ(view->calls.load(), 1);
    EXPECT_FALSE(token.isActive());
}

// A subscriber that has already gone subscribes nothing (an empty token).
TEST_P(ZOLWeakSubscriptionFormTest, ASubscriberAlreadyGoneSubscribesNothing) {
    const Form& form = GetParam();
    TaskQueue queue;
    const ZOLSharedHandle<PostingAgent> agent(new PostingAgent);
    ZOLSharedHandle<View> view(new View);
    const Weak weak(view);
    view = nullptr;
    const ZOLScopedSubscription token = form.subscribe(agent, weak, queue);
    EXPECT_FALSE(token.isActive());
    publish(agent, form, queue);
}

// A view that holds its document and listens to it weakly forms no cycle:
// dropping the client's handles frees both.
TEST_P(ZOLWeakSubscriptionFormTest, BreaksTheCycleBetweenAnAgentAndItsSubscriber) {
    const Form& form = GetParam();
    TaskQueue queue;
    class HoldingView : public View {
      public:
        ZOLSharedRef<PostingAgent> document;
        ZOLScopedSubscription token;

      protected:
        ~HoldingView() override = default;
    };
    {
        const ZOLSharedHandle<PostingAgent> agent(new PostingAgent);
        const ZOLSharedHandle<HoldingView> view(new HoldingView);
        view->document = agent;
        view->token = form.subscribe(agent, Weak(view), queue);
        publish(agent, form, queue);
        EXPECT_EQ(view->calls.load(), 1);
    }
    queue.runAll();
    EXPECT_EQ(Live<View>::instances.load(), 0);
    EXPECT_EQ(Live<ZOLNotificationAgent>::instances.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(EveryForm, ZOLWeakSubscriptionFormTest, testing::ValuesIn(kForms),
                         [](const testing::TestParamInfo<Form>& info) {
                             return std::string(info.param.name);
                         });

class ZOLWeakSubscriptionTest : public testing::Test {
  protected:
    void TearDown() override {
        EXPECT_EQ(Live<View>::instances.load(), 0) << "a view leaked";
        EXPECT_EQ(Live<ZOLNotificationAgent>::instances.load(), 0) << "an agent leaked";
        EXPECT_EQ(callsWhileDying.exchange(0), 0) << "a handler ran on a dying subscriber";
    }
};

// While the subscriber lives, the agent finds, counts down and removes a weak
// subscription as an ordinary one; unsubscribe takes the weak handle too.
TEST_F(ZOLWeakSubscriptionTest, LookupsCountdownsAndRemovalAsForAnOrdinarySubscription) {
    const ZOLSharedHandle<PostingAgent> agent(new PostingAgent);
    const ZOLSharedHandle<View> view(new View);
    const Weak weak(view);
    const auto handler = ZOLMakeEventHandler(view.get(), &View::onEvents);
    agent->subscribe(weak, &View::onEvents, ZOLEvents(kEvent), 2);
    {
        const ZOLSharedConstPointer<PostingAgent> reader(agent.get(), ZOLSharedBase::ReadLock);
        EXPECT_TRUE(agent->hasSubscriber(handler));
        Mask mask;
        agent->getEventMask(handler, mask);
        EXPECT_EQ(mask, ZOLEvents(kEvent));
    }
    EXPECT_THROW(agent->subscribe(weak, &View::onEvents, ZOLEvents(kEvent)), ZOLEAlreadyRegistered);
    EXPECT_THROW(agent->subscribe(view, &View::onEvents, ZOLEvents(kEvent)), ZOLEAlreadyRegistered)
        << "a weak and a strong subscription of one handler are the same subscription";
    for (int i = 0; i < 3; ++i) agent->publish(kEvent);
    EXPECT_EQ(view->calls.load(), 2) << "the countdown of 2 ran out";
    {
        const ZOLSharedConstPointer<PostingAgent> reader(agent.get(), ZOLSharedBase::ReadLock);
        EXPECT_FALSE(agent->hasSubscriber(handler));
    }

    agent->subscribe<PlainNote>(weak, &View::onNote);
    agent->unsubscribe<PlainNote>(weak, &View::onNote);
    agent->subscribe(weak, &View::onEvents, ZOLEvents(kEvent));
    agent->unsubscribe(weak, &View::onEvents);
    agent->publish(kEvent);
    EXPECT_EQ(view->calls.load(), 2);
}

// Once the subscriber has gone, hasSubscriber says no at once, and a new
// object may subscribe the same member even before a pass ended the old one.
TEST_F(ZOLWeakSubscriptionTest, ASubscriptionWhoseSubscriberWentIsNotFound) {
    const ZOLSharedHandle<PostingAgent> agent(new PostingAgent);
    ZOLSharedHandle<View> view(new View);
    View* const raw = view.get();
    agent->subscribe(Weak(view), &View::onEvents, ZOLEvents(kEvent));
    view = nullptr;
    const ZOLSharedHandle<PostingAgent> writer(agent, ZOLSharedBase::WriteLock);
    EXPECT_FALSE(agent->hasSubscriber(ZOLMakeEventHandler(raw, &View::onEvents)));
}

// Weak and strong subscriptions are served in the order added, and a
// blocked weak token receives nothing and keeps its countdown.
TEST_F(ZOLWeakSubscriptionTest, OrderAndBlockingAsForOrdinarySubscriptions) {
    std::vector<std::string> order;
    const ZOLSharedHandle<PostingAgent> agent(new PostingAgent);
    const ZOLSharedHandle<View> a(new View(&order, "a"));
    const ZOLSharedHandle<View> b(new View(&order, "b"));
    const ZOLSharedHandle<View> c(new View(&order, "c"));
    agent->subscribe(a, &View::onEvents, ZOLEvents(kEvent));
    ZOLScopedSubscription token = ZOLScopedSubscription::subscribe(
        agent, Weak(b), [raw = b.get()](const Mask&) { raw->called(); }, ZOLEvents(kEvent), 2);
    agent->subscribe(Weak(c), &View::onEvents, ZOLEvents(kEvent));
    agent->publish(kEvent);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
    {
        const ZOLSubscriptionBlock quiet(token);
        agent->publish(kEvent);
    }
    EXPECT_EQ(b->calls.load(), 1);
    agent->publish(kEvent);
    agent->publish(kEvent);
    EXPECT_EQ(b->calls.load(), 2) << "the blocked pass did not count down";
    EXPECT_FALSE(token.isActive());
}

// A handler that drops the last other reference to its own subscriber: the
// pass holds it to the end of the call, then the subscriber goes, and the
// next pass ends the subscription.
TEST_F(ZOLWeakSubscriptionTest, AHandlerMayDropTheLastReferenceToItsSubscriber) {
    const ZOLSharedHandle<PostingAgent> agent(new PostingAgent);
    ZOLSharedHandle<View> view(new View);
    View* const raw = view.get();
    agent->subscribe(Weak(view), &View::onEvents, ZOLEvents(kEvent));
    bool aliveAfterDrop = false;
    raw->action = [&] {
        view = nullptr;
        aliveAfterDrop = Live<View>::instances.load() == 1;
    };
    agent->publish(kEvent);
    EXPECT_TRUE(aliveAfterDrop);
    EXPECT_EQ(Live<View>::instances.load(), 0);
    agent->publish(kEvent);
}

// A handler that subscribes another weak subscriber and unsubscribes itself
// during the pass: the new one is served from the next pass on.
TEST_F(ZOLWeakSubscriptionTest, HandlersMaySubscribeAndUnsubscribeDuringAPass) {
    const ZOLSharedHandle<PostingAgent> agent(new PostingAgent);
    const ZOLSharedHandle<View> first(new View);
    const ZOLSharedHandle<View> second(new View);
    agent->subscribe(Weak(first), &View::onEvents, ZOLEvents(kEvent));
    first->action = [&] {
        agent->unsubscribe(Weak(first), &View::onEvents);
        agent->subscribe(Weak(second), &View::onEvents, ZOLEvents(kEvent));
    };
    agent->publish(kEvent);
    EXPECT_EQ(second->calls.load(), 0);
    agent->publish(kEvent);
    EXPECT_EQ(first->calls.load(), 1);
    EXPECT_EQ(second->calls.load(), 1);
}

// A handler that throws lets the exception out of the pass, with the pass's
// hold on its subscriber released; the subscriber then goes as before and
// its subscription ends at the next pass.
TEST_F(ZOLWeakSubscriptionTest, AHandlerMayThrow) {
    const ZOLSharedHandle<PostingAgent> agent(new PostingAgent);
    ZOLSharedHandle<View> thrower(new View);
    thrower->action = [] { throw std::runtime_error("handler"); };
    agent->subscribe(Weak(thrower), &View::onEvents, ZOLEvents(kEvent));
    const ZOLSharedHandle<View> after(new View);
    agent->subscribe(Weak(after), &View::onEvents, ZOLEvents(kEvent));
    EXPECT_THROW(agent->publish(kEvent), std::runtime_error);
    EXPECT_FALSE(agent->isLocked()) << "the handle gave its level back on the way out";
    EXPECT_EQ(thrower->getReferenceCount(), 1u) << "the pass's hold was released on the way out";
    EXPECT_EQ(after->calls.load(), 0);
    thrower = nullptr;
    EXPECT_EQ(Live<View>::instances.load(), 1);
    agent->publish(kEvent);
    EXPECT_EQ(after->calls.load(), 1);
}

// A handler that posts again is served again by a follow-up pass, by the same
// weak subscription, until its subscriber goes during one of its calls.
TEST_F(ZOLWeakSubscriptionTest, AHandlerMayPostAgain) {
    const ZOLSharedHandle<PostingAgent> agent(new PostingAgent);
    ZOLSharedHandle<View> poster(new View);
    View* const raw = poster.get();
    agent->subscribe(Weak(poster), &View::onEvents, ZOLEvents(kEvent));
    int calls = 0;
    raw->action = [&] {
        if (++calls == 3) poster = nullptr;  // goes during its third call
        agent->postEvent(kEvent);
    };
    agent->publish(kEvent);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(Live<View>::instances.load(), 0);
    const ZOLSharedHandle<PostingAgent> writer(agent, ZOLSharedBase::WriteLock);
    EXPECT_FALSE(agent->hasSubscriber(ZOLMakeEventHandler(raw, &View::onEvents)));
}

// The last strong references dropped on one thread while another posts in a
// loop: each subscriber is called in every pass up to some point and in none
// after it, never once its destructor has begun.
TEST_F(ZOLWeakSubscriptionTest, ALastReleaseOnAnotherThreadRacesDeliverySafely) {
    const Watchdog watchdog;
    constexpr int kPasses = 100000;
    constexpr int kViews = 4;
    const ZOLSharedHandle<PostingAgent> agent(new PostingAgent);
    std::vector<ZOLSharedRef<View>> views;
    std::vector<std::atomic<int>> lastPass(kViews);
    std::vector<std::atomic<bool>> gap(kViews);
    std::atomic<int> pass{0};
    for (int v = 0; v < kViews; ++v) {
        views.emplace_back(new View);
        lastPass[v] = -1;
        View* const raw = views.back().get();
        raw->action = [&, v] {
            // Called in consecutive passes from the first one on.
            const int now = pass.load();
            if (lastPass[v].exchange(now) != now - 1) gap[v] = true;
        };
        agent->subscribe(ZOLWeakHandle<View>(views.back()), &View::onEvents, ZOLEvents(kEvent));
    }
    std::thread dropper([&] {
        // Each view goes at a different point of the loop.
        for (int v = 0; v < kViews; ++v) {
            const int at = (v + 1) * kPasses / (kViews + 1);
            while (pass.load() < at) std::this_thread::yield();
            views[v].reset();
        }
    });
    for (int i = 0; i < kPasses; ++i) {
        agent->publish(kEvent);
        pass.store(i + 1);
    }
    dropper.join();
    EXPECT_EQ(Live<View>::instances.load(), 0);
    for (int v = 0; v < kViews; ++v) {
        EXPECT_FALSE(gap[v].load()) << "view " << v << " missed a pass while alive";
        EXPECT_GE(lastPass[v].load(), (v + 1) * kPasses / (kViews + 1) - 1);
        EXPECT_LT(lastPass[v].load(), kPasses);
    }
}

// A queued weak subscription whose tasks run on an executor thread while a
// third thread drops the subscriber's last reference: no task calls it once
// its destructor has begun, and everything is freed at the end.
TEST_F(ZOLWeakSubscriptionTest, QueuedTasksRaceTheLastReleaseSafely) {
    const Watchdog watchdog;
    constexpr int kPasses = 20000;
    std::atomic<int> delivered{0};  // outlives the tasks, which may run to the end
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> tasks;
    bool closed = false;
    std::thread executor([&] {
        std::unique_lock<std::mutex> guard(mutex);
        for (;;) {
            ready.wait(guard, [&] { return closed || !tasks.empty(); });
            if (tasks.empty()) return;
            auto task = std::move(tasks.front());
            tasks.pop_front();
            guard.unlock();
            task();
            guard.lock();
        }
    });
    {
        const ZOLSharedHandle<PostingAgent> agent(new PostingAgent);
        ZOLSharedRef<View> view(new View);
        View* const raw = view.get();
        std::atomic<int> pass{0};
        ZOLScopedSubscription token = ZOLScopedSubscription::subscribeQueued(
            agent, Weak(view),
            [&](std::function<void()> task) {
                {
                    const std::lock_guard<std::mutex> guard(mutex);
                    tasks.push_back(std::move(task));
                }
                ready.notify_one();
            },
            [raw, &delivered] {
                raw->called();
                ++delivered;
            },
            ZOLEvents(kEvent));
        // Drops the view halfway, once a task has reached it, so the check
        // below does not hang on how soon the executor first runs.
        std::thread dropper([&] {
            while (pass.load() < kPasses / 2 || delivered.load() == 0) std::this_thread::yield();
            view.reset();
        });
        for (int i = 0; i < kPasses; ++i) {
            agent->publish(kEvent);
            pass.store(i + 1);
        }
        dropper.join();
        token.reset();
    }
    {
        const std::lock_guard<std::mutex> guard(mutex);
        closed = true;
    }
    ready.notify_one();
    executor.join();
    EXPECT_GT(delivered.load(), 0);
    EXPECT_LE(delivered.load(), kPasses);
}

}  // namespace
