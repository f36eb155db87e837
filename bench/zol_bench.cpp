// SPDX-License-Identifier: Apache-2.0
// zol_bench.cpp
//
// Benchmarks of the object model, each beside a peer in the same run: the
// shared mutex against std::recursive_mutex, handles against std::shared_ptr,
// event and notification delivery against Boost.Signals2 and a plain loop of
// std::function, subscribing and unsubscribing against Boost.Signals2, and the
// extension registry's lookups. Every subscriber on every side does the same
// work (one out-of-line call into Work), and every benchmark checks once,
// after its timed loop, that each subscriber was called exactly as often as
// expected. bench/compare turns the run into ratios.

#include <benchmark/benchmark.h>

#include <atomic>
#include <bitset>
#include <boost/signals2.hpp>
#if defined(ZOL_BENCH_SIGCPP)
#include <sigc++/sigc++.h>
#endif
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZOLObjectModel.h"

namespace zolbench {

using Mask = std::bitset<64>;
using AgentRef = ZOLSharedConstPointer<ZOLNotificationAgent>;

constexpr unsigned kEvent = 3;

// The work of one subscriber call, the same on every side: count the call and
// fold in its argument. Out of line, so no side can inline it away.
struct Work {
    std::uint64_t calls = 0;
    std::uint64_t folded = 0;
    [[gnu::noinline]] void take(const Mask& mask) noexcept {
        ++calls;
        folded += mask.to_ullong();
    }
    [[gnu::noinline]] void take(const void* message) noexcept {
        ++calls;
        folded += message != nullptr ? 1 : 0;
    }
};

// Set when a benchmark's check fails; the run then exits with status 1.
std::atomic<bool> checkFailed{false};

void fail(benchmark::State& state, const char* what) {
    checkFailed = true;
    state.SkipWithError(what);
}

// Calls made on the current thread, for the benchmarks that run on several.
thread_local std::uint64_t callsOnThisThread = 0;

// ---- the object model's side ----

// A shared object alone in its own lock group, without hooks.
class PlainObject : public ZOLSharedObject {
  public:
    PlainObject() : ZOLSharedObject(true) {}
};

// A subscriber: joins a lock group given to it (or keeps a private one) and
// hands every call to its Work.
class Subscriber : public ZOLSharedObject {
  public:
    explicit Subscriber(bool privateLock) : ZOLSharedObject(privateLock) {}

    void join(const ZOLSharedHandle<ZOLSharedObject>& group) { assignLock(group); }

    void onEvent(const AgentRef&, const Mask& mask) { work.take(mask); }
    void onMask(const Mask& mask) { work.take(mask); }
    void onEventCounted(const AgentRef&, const Mask& mask) {
        work.take(mask);
        ++callsOnThisThread;
    }
    void onNotification(const AgentRef&, const ZOLNotificationBase* message) { work.take(message); }

    Work work;
};

// An agent whose posting members are open to the benchmarks.
class Publisher : public ZOLNotificationAgent {
  public:
    Publisher() : ZOLNotificationAgent(true) {}
    using ZOLNotificationAgent::postEvent;
    using ZOLNotificationAgent::postNotification;
};

// The notification that the benchmarks post.
class Note : public ZOLNotificationBase {
    ZOL_DECLARE_CLASS(Note)

  public:
    Note() noexcept = default;
    Note(const Note& source, CopyMode mode) noexcept : ZOLNotificationBase(source, mode) {}
};
ZOL_IMPLEMENT_CLASS(Note, ZOLNotificationBase)

// An extendible object that the benchmarks can create.
class Host : public ZOLExtendibleObject {
  public:
    Host() = default;
};

// An extension registered under a class ID of its own choosing.
class Extension : public ZOLExtensionObject {
  public:
    explicit Extension(const ZOLUUID& id_) : id(id_) {}
    const ZOLUUID& getClassID() const noexcept override { return id; }
    void bind(const ZOLSharedHandle<ZOLExtendibleObject>& host) { bindExtension(host); }

  private:
    ZOLUUID id;
};

// The one extension class that the lookup by class record looks for.
class TargetExtension : public Extension {
    ZOL_DECLARE_CLASS_QUERIES(TargetExtension)

  public:
    using Extension::Extension;
};
ZOL_IMPLEMENT_CLASS_QUERIES(TargetExtension)
ZOL_DEFINE_CLASS_INFO(TargetExtension, ZOLExtensionObject, nullptr);

using EventHandler = ZOLNotificationAgent::EventHandler;
using NotificationHandler = ZOLNotificationAgent::NotificationHandler;

EventHandler eventHandlerOf(Subscriber* subscriber) {
    return ZOLMakeFunctor(static_cast<EventHandler*>(nullptr), subscriber, &Subscriber::onEvent);
}

Mask subscriptionMask() {
    Mask mask;
    mask.set(kEvent);
    mask.set(40);
    return mask;
}

Mask deliveredMask() {
    Mask mask;
    mask.set(kEvent);
    return mask;
}

ZOLUUID classIdOf(std::size_t index) {
    char text[64];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012llx",
                  static_cast<unsigned long long>(index & 0xffffffffffffULL));
    return ZOLUUID(text);
}

// How EventGroup subscribes: a member functor through addSubscriber, a
// member taking the mask only through the agent's subscribe, or a lambda
// through the scoped subscription.
enum class SubscribeBy { Functor, Subscribe, Lambda };

// An agent with `count` event subscribers: sharing its lock, or each in a
// lock group of its own.
struct EventGroup {
    ZOLSharedHandle<Publisher> publisher;
    std::vector<ZOLSharedHandle<Subscriber>> subscribers;
    std::vector<ZOLScopedSubscription> tokens;

    EventGroup(std::size_t count, bool shareLock, SubscribeBy by = SubscribeBy::Functor)
        : publisher(new Publisher()) {
        const ZOLSharedHandle<ZOLSharedObject> group(publisher.get());
        for (std::size_t i = 0; i < count; ++i) {
            subscribers.emplace_back(new Subscriber(!shareLock));
            if (shareLock) subscribers.back()->join(group);
        }
        const ZOLSharedHandle<Publisher> locked(publisher, ZOLSharedBase::WriteLock);
        for (auto& subscriber : subscribers) {
            switch (by) {
                case SubscribeBy::Functor:
                    publisher->addSubscriber(eventHandlerOf(subscriber.get()), subscriptionMask(),
                                             -1);
                    break;
                case SubscribeBy::Subscribe:
                    publisher->subscribe(subscriber, &Subscriber::onMask, subscriptionMask());
                    break;
                case SubscribeBy::Lambda:
                    tokens.push_back(ZOLScopedSubscription::subscribe(
                        publisher, subscriber,
                        [s = subscriber.get()](const Mask& mask) { s->work.take(mask); },
                        subscriptionMask()));
                    break;
            }
        }
    }
    ~EventGroup() noexcept(false) {
        // The agent goes first, and with it the subscriptions' references.
        publisher = nullptr;
    }

    void deliverOnce() {
        publisher->acquireWriteLock();
        publisher->postEvent(kEvent);
        publisher->releaseLock();
    }

    bool everyCalled(std::uint64_t times) const {
        for (const auto& subscriber : subscribers) {
            if (subscriber->work.calls != times) return false;
        }
        return true;
    }
};

// ---- lock ----

void lockOuterZol(benchmark::State& state) {
    const ZOLSharedHandle<PlainObject> object(new PlainObject());
    for (auto _ : state) {
        object->acquireWriteLock();
        object->releaseLock();
    }
    if (object->isLocked() || object->getNestingLevel() != 0) fail(state, "lock left held");
}

void lockOuterStd(benchmark::State& state) {
    std::recursive_mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        mutex.unlock();
    }
    if (!mutex.try_lock()) fail(state, "lock left held");
    mutex.unlock();
}

void lockNestedZol(benchmark::State& state) {
    const ZOLSharedHandle<PlainObject> object(new PlainObject());
    object->acquireWriteLock();
    for (auto _ : state) {
        object->acquireWriteLock();
        object->releaseLock();
    }
    const int level = object->getNestingLevel();
    object->releaseLock();
    if (level != -1 || object->isLocked()) fail(state, "nesting not restored");
}

void lockNestedStd(benchmark::State& state) {
    std::recursive_mutex mutex;
    mutex.lock();
    for (auto _ : state) {
        mutex.lock();
        mutex.unlock();
    }
    mutex.unlock();
    bool free = false;
    std::thread([&] {
        free = mutex.try_lock();
        if (free) mutex.unlock();
    }).join();
    if (!free) fail(state, "nesting not restored");
}

// ---- handles ----

void handleCopyZol(benchmark::State& state) {
    const ZOLSharedHandle<PlainObject> source(new PlainObject());
    for (auto _ : state) {
        ZOLSharedHandle<PlainObject> copy(source);
        benchmark::DoNotOptimize(copy);
    }
    if (source->getReferenceCount() != 1) fail(state, "reference count not restored");
}

// What the shared_ptr side points to; the copy's cost does not depend on it.
struct StandIn {
    int value = 0;
};

void handleCopyStd(benchmark::State& state) {
    const auto source = std::make_shared<StandIn>();
    for (auto _ : state) {
        std::shared_ptr<StandIn> copy(source);
        benchmark::DoNotOptimize(copy);
    }
    if (source.use_count() != 1) fail(state, "reference count not restored");
}

// ---- event delivery ----

void eventDeliveryZol(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    EventGroup group(count, true);
    for (auto _ : state) group.deliverOnce();
    if (!group.everyCalled(state.iterations())) fail(state, "a subscriber missed a call");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void eventDeliverySubscribe(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    EventGroup group(count, true, SubscribeBy::Subscribe);
    for (auto _ : state) group.deliverOnce();
    if (!group.everyCalled(state.iterations())) fail(state, "a subscriber missed a call");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void eventDeliveryLambda(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    EventGroup group(count, true, SubscribeBy::Lambda);
    for (auto _ : state) group.deliverOnce();
    if (!group.everyCalled(state.iterations())) fail(state, "a subscriber missed a call");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void crossGroupDeliveryZol(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    EventGroup group(count, false);
    for (auto _ : state) group.deliverOnce();
    if (!group.everyCalled(state.iterations())) fail(state, "a subscriber missed a call");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

bool everyCalled(const std::vector<Work>& works, std::uint64_t times) {
    for (const auto& work : works) {
        if (work.calls != times) return false;
    }
    return true;
}

void eventDeliverySignals2(benchmark::State& state) {
    std::vector<Work> works(static_cast<std::size_t>(state.range(0)));
    boost::signals2::signal<void(const Mask&)> signal;
    for (auto& work : works) signal.connect([w = &work](const Mask& mask) { w->take(mask); });
    const Mask mask = deliveredMask();
    for (auto _ : state) signal(mask);
    if (!everyCalled(works, state.iterations())) fail(state, "a slot missed a call");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

#if defined(ZOL_BENCH_SIGCPP)
void eventDeliverySigcpp(benchmark::State& state) {
    std::vector<Work> works(static_cast<std::size_t>(state.range(0)));
    sigc::signal<void(const Mask&)> signal;
    for (auto& work : works) signal.connect([w = &work](const Mask& mask) { w->take(mask); });
    const Mask mask = deliveredMask();
    for (auto _ : state) signal.emit(mask);
    if (!everyCalled(works, state.iterations())) fail(state, "a slot missed a call");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
#endif

void eventDeliveryFunctionLoop(benchmark::State& state) {
    std::vector<Work> works(static_cast<std::size_t>(state.range(0)));
    std::vector<std::function<void(const Mask&)>> functions;
    for (auto& work : works)
        functions.emplace_back([w = &work](const Mask& mask) { w->take(mask); });
    const Mask mask = deliveredMask();
    for (auto _ : state) {
        for (const auto& function : functions) function(mask);
    }
    if (!everyCalled(works, state.iterations())) fail(state, "a function missed a call");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// ---- notification delivery ----

void notificationDeliveryZol(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const ZOLSharedHandle<Publisher> publisher(new Publisher());
    std::vector<ZOLSharedHandle<Subscriber>> subscribers;
    const ZOLSharedHandle<ZOLSharedObject> group(publisher.get());
    for (std::size_t i = 0; i < count; ++i) {
        subscribers.emplace_back(new Subscriber(false));
        subscribers.back()->join(group);
    }
    {
        const ZOLSharedHandle<Publisher> locked(publisher, ZOLSharedBase::WriteLock);
        for (auto& subscriber : subscribers) {
            publisher->addSubscriber(ZOLMakeFunctor(static_cast<NotificationHandler*>(nullptr),
                                                    subscriber.get(), &Subscriber::onNotification),
                                     Note::ClassInfo(), -1);
        }
    }
    const Note note;
    for (auto _ : state) {
        publisher->acquireWriteLock();
        publisher->postNotification(note);
        publisher->releaseLock();
    }
    for (const auto& subscriber : subscribers) {
        if (subscriber->work.calls != static_cast<std::uint64_t>(state.iterations())) {
            fail(state, "a subscriber missed a call");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void notificationDeliverySignals2(benchmark::State& state) {
    std::vector<Work> works(static_cast<std::size_t>(state.range(0)));
    boost::signals2::signal<void(const ZOLNotificationBase*)> signal;
    for (auto& work : works) {
        signal.connect([w = &work](const ZOLNotificationBase* message) { w->take(message); });
    }
    const Note note;
    const ZOLNotificationBase* message = &note;
    for (auto _ : state) signal(message);
    if (!everyCalled(works, state.iterations())) fail(state, "a slot missed a call");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// ---- subscribing and unsubscribing ----

// The position of the i-th removal among `count` subscriptions: a scattered
// order that visits each once (617 is a prime that divides neither 1000 nor
// 100000).
std::size_t scattered(std::size_t i, std::size_t count) {
    return (i * 617) % count;
}

// One iteration: N subscriptions added in one transaction, one pass that
// reaches all of them, and the N removed again in a scattered order. The
// benchmark keeps its own copies of the handlers in removal order, so that
// only the agent's side walks memory out of order.
void subscribeUnsubscribeZol(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const ZOLSharedHandle<Publisher> publisher(new Publisher());
    const ZOLSharedHandle<ZOLSharedObject> group(publisher.get());
    std::vector<ZOLSharedHandle<Subscriber>> subscribers;
    std::vector<EventHandler> handlers;
    for (std::size_t i = 0; i < count; ++i) {
        subscribers.emplace_back(new Subscriber(false));
        subscribers.back()->join(group);
        handlers.push_back(eventHandlerOf(subscribers.back().get()));
    }
    std::vector<EventHandler> removals;
    for (std::size_t i = 0; i < count; ++i) removals.push_back(handlers[scattered(i, count)]);
    const Mask mask = subscriptionMask();
    for (auto _ : state) {
        publisher->acquireWriteLock();
        for (const auto& handler : handlers) publisher->addSubscriber(handler, mask, -1);
        publisher->postEvent(kEvent);
        publisher->releaseLock();
        publisher->acquireWriteLock();
        for (const auto& handler : removals) publisher->removeSubscriber(handler);
        publisher->releaseLock();
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (subscribers[i]->work.calls != static_cast<std::uint64_t>(state.iterations()) ||
            publisher->hasSubscriber(handlers[i])) {
            fail(state, "a subscription was missed or left behind");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * 2 * state.range(0));
}

void subscribeUnsubscribeSignals2(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    std::vector<Work> works(count);
    std::vector<boost::signals2::connection> connections(count);
    boost::signals2::signal<void(const Mask&)> signal;
    const Mask mask = deliveredMask();
    for (auto _ : state) {
        // Stored in removal order, as the agent's side keeps its handlers.
        for (std::size_t i = 0; i < count; ++i) {
            connections[scattered(i, count)] =
                signal.connect([w = &works[i]](const Mask& m) { w->take(m); });
        }
        signal(mask);
        for (auto& connection : connections) connection.disconnect();
    }
    if (!everyCalled(works, state.iterations()) || !signal.empty()) {
        fail(state, "a slot was missed or left behind");
    }
    state.SetItemsProcessed(state.iterations() * 2 * state.range(0));
}

// ---- contended writes ----

// Shared by the threads of one run; thread 0 builds it before the timed loop
// and takes it down after, the loop's start and end being barriers.
ZOLSharedHandle<Publisher>* contendedAgent = nullptr;
ZOLSharedHandle<Subscriber>* contendedSubscriber = nullptr;
std::recursive_mutex* contendedMutex = nullptr;
boost::signals2::signal<void(const Mask&)>* contendedSignal = nullptr;
Work* contendedWork = nullptr;

void contendedWriteZol(benchmark::State& state) {
    if (state.thread_index() == 0) {
        contendedAgent = new ZOLSharedHandle<Publisher>(new Publisher());
        contendedSubscriber = new ZOLSharedHandle<Subscriber>(new Subscriber(false));
        (*contendedSubscriber)->join(ZOLSharedHandle<ZOLSharedObject>(contendedAgent->get()));
        const ZOLSharedHandle<Publisher> locked(*contendedAgent, ZOLSharedBase::WriteLock);
        (*contendedAgent)
            ->addSubscriber(ZOLMakeFunctor(static_cast<EventHandler*>(nullptr),
                                           contendedSubscriber->get(), &Subscriber::onEventCounted),
                            subscriptionMask(), -1);
    }
    const std::uint64_t before = callsOnThisThread;
    for (auto _ : state) {
        Publisher* agent = contendedAgent->get();
        agent->acquireWriteLock();
        agent->postEvent(kEvent);
        agent->releaseLock();
    }
    if (callsOnThisThread - before != static_cast<std::uint64_t>(state.iterations())) {
        fail(state, "a delivery went missing");
    }
    if (state.thread_index() == 0) {
        delete contendedAgent;
        delete contendedSubscriber;
        contendedAgent = nullptr;
        contendedSubscriber = nullptr;
    }
    state.SetItemsProcessed(state.iterations());
}

void contendedWriteStd(benchmark::State& state) {
    if (state.thread_index() == 0) {
        contendedMutex = new std::recursive_mutex();
        contendedWork = new Work();
        contendedSignal = new boost::signals2::signal<void(const Mask&)>();
        contendedSignal->connect([w = contendedWork](const Mask& mask) {
            w->take(mask);
            ++callsOnThisThread;
        });
    }
    const std::uint64_t before = callsOnThisThread;
    const Mask mask = deliveredMask();
    for (auto _ : state) {
        contendedMutex->lock();
        (*contendedSignal)(mask);
        contendedMutex->unlock();
    }
    if (callsOnThisThread - before != static_cast<std::uint64_t>(state.iterations())) {
        fail(state, "a slot call went missing");
    }
    if (state.thread_index() == 0) {
        delete contendedSignal;
        delete contendedWork;
        delete contendedMutex;
        contendedSignal = nullptr;
        contendedWork = nullptr;
        contendedMutex = nullptr;
    }
    state.SetItemsProcessed(state.iterations());
}

// ---- extension lookups ----

// An extendible object with `count` extensions under the IDs classIdOf(0..),
// the last of them a TargetExtension.
struct Registry {
    ZOLSharedHandle<ZOLExtendibleObject> host;
    std::vector<ZOLSharedHandle<Extension>> extensions;

    explicit Registry(std::size_t count) : host(new Host()) {
        for (std::size_t i = 0; i < count; ++i) {
            Extension* extension =
                i + 1 == count ? new TargetExtension(classIdOf(i)) : new Extension(classIdOf(i));
            extensions.emplace_back(extension);
            extension->bind(host);
        }
        host->acquireReadLock();
    }
    ~Registry() noexcept(false) {
        host->releaseLock();
        ZOLExtendibleObject::destroy(host);
    }
};

void extensionLookupIdZol(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    Registry registry(count);
    // Every ID in turn, in a scattered order.
    std::vector<ZOLUUID> ids;
    std::vector<const ZOLExtensionObject*> expected;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t index = (i * 617) % count;
        ids.push_back(classIdOf(index));
        expected.push_back(registry.extensions[index].get());
    }
    std::size_t next = 0;
    std::size_t wrong = 0;
    for (auto _ : state) {
        const ZOLSharedHandle<ZOLExtensionObject> found = registry.host->getExtension(ids[next]);
        wrong += found.get() != expected[next] ? 1 : 0;
        if (++next == count) next = 0;
    }
    if (wrong != 0) fail(state, "a lookup by ID found the wrong extension");
}

void extensionLookupClassZol(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    Registry registry(count);
    const ZOLExtensionObject* expected = registry.extensions.back().get();
    std::size_t wrong = 0;
    for (auto _ : state) {
        const ZOLSharedHandle<ZOLExtensionObject> found =
            registry.host->getExtension(TargetExtension::ClassInfo());
        wrong += found.get() != expected ? 1 : 0;
    }
    if (wrong != 0) fail(state, "a lookup by class record found the wrong extension");
}

// ---- queued delivery ----

// A pass on an agent with `count` queued event subscriptions, handing one
// task each to an executor that only stores them; the stored tasks are
// dropped unrun before the next pass.
void queuedDeliveryZol(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const ZOLSharedHandle<Publisher> publisher(new Publisher());
    std::vector<ZOLSharedHandle<Subscriber>> subscribers;
    std::vector<std::function<void()>> stored;
    stored.reserve(count);
    std::vector<ZOLScopedSubscription> tokens;
    const auto store = [&stored](std::function<void()> task) { stored.push_back(std::move(task)); };
    for (std::size_t i = 0; i < count; ++i) {
        subscribers.emplace_back(new Subscriber(true));
        tokens.push_back(ZOLScopedSubscription::subscribeQueued(
            publisher, subscribers.back(), store,
            [s = subscribers.back().get()](const Mask& mask) { s->work.take(mask); },
            subscriptionMask()));
    }
    std::uint64_t handed = 0;
    for (auto _ : state) {
        publisher->acquireWriteLock();
        publisher->postEvent(kEvent);
        publisher->releaseLock();
        handed += stored.size();
        stored.clear();
    }
    if (handed != state.iterations() * count) fail(state, "a subscription handed over no task");
    // One more pass whose tasks run: each subscriber hears the event once.
    publisher->acquireWriteLock();
    publisher->postEvent(kEvent);
    publisher->releaseLock();
    for (auto& task : stored) task();
    stored.clear();
    for (const auto& subscriber : subscribers) {
        if (subscriber->work.calls != 1) fail(state, "a task did not deliver");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void registerAll() {
    using benchmark::RegisterBenchmark;
    RegisterBenchmark("lock_outer/zol", lockOuterZol);
    RegisterBenchmark("lock_outer/std_recursive_mutex", lockOuterStd);
    RegisterBenchmark("lock_nested/zol", lockNestedZol);
    RegisterBenchmark("lock_nested/std_recursive_mutex", lockNestedStd);
    RegisterBenchmark("handle_copy/zol", handleCopyZol);
    RegisterBenchmark("handle_copy/std_shared_ptr", handleCopyStd);
    const std::vector<std::int64_t> sizes{1, 16, 256, 1024, 4096};
#if defined(ZOL_BENCH_SIGCPP)
    for (auto size : sizes)
        RegisterBenchmark("event_delivery/sigcpp", eventDeliverySigcpp)->Arg(size);
#endif
    for (auto* bench :
         {RegisterBenchmark("event_delivery/zol", eventDeliveryZol),
          RegisterBenchmark("event_delivery/zol_subscribe", eventDeliverySubscribe),
          RegisterBenchmark("event_delivery/zol_lambda", eventDeliveryLambda),
          RegisterBenchmark("event_delivery/signals2", eventDeliverySignals2),
          RegisterBenchmark("event_delivery/function_loop", eventDeliveryFunctionLoop),
          RegisterBenchmark("notification_delivery/zol", notificationDeliveryZol),
          RegisterBenchmark("notification_delivery/signals2", notificationDeliverySignals2),
          RegisterBenchmark("cross_group_delivery/zol", crossGroupDeliveryZol),
          RegisterBenchmark("extension_lookup_id/zol", extensionLookupIdZol),
          RegisterBenchmark("extension_lookup_class/zol", extensionLookupClassZol)}) {
        for (auto size : sizes) bench->Arg(size);
    }
    RegisterBenchmark("queued_delivery/zol", queuedDeliveryZol)->Arg(1)->Arg(16)->Arg(256);
    for (auto* bench :
         {RegisterBenchmark("subscribe_unsubscribe/zol", subscribeUnsubscribeZol),
          RegisterBenchmark("subscribe_unsubscribe/signals2", subscribeUnsubscribeSignals2)}) {
        bench->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
    }
    for (auto* bench :
         {RegisterBenchmark("contended_write/zol", contendedWriteZol),
          RegisterBenchmark("contended_write/std_recursive_mutex", contendedWriteStd)}) {
        bench->Threads(1)->Threads(2)->Threads(4)->Threads(32);
    }
}

}  // namespace zolbench

int main(int argc, char** argv) {
    // libstdc++ skips the atomic operations of shared_ptr until a second thread
    // has existed; start one so that every side pays for thread safety.
    std::thread([] {}).join();
    benchmark::Initialize(&argc, argv);
#if defined(__clang__)
    benchmark::AddCustomContext("compiler", "clang " __clang_version__);
#elif defined(__GNUC__)
    benchmark::AddCustomContext("compiler", "g++ " __VERSION__);
#endif
    benchmark::AddCustomContext("zol_flags", "-O2");
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    zolbench::registerAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return zolbench::checkFailed ? 1 : 0;
}
