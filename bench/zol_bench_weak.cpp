// SPDX-License-Identifier: Apache-2.0
// zol_bench_weak.cpp
//
// Weak references: locking a weak handle beside std::weak_ptr::lock, each
// taking and dropping one strong reference per iteration; and event delivery
// through weak subscriptions, set up as the core rows' event_delivery/zol
// (subscribers sharing the agent's lock, one out-of-line call each), which
// is its peer. Each benchmark checks after its timed loop that the counts are
// back where they started or that every subscriber was called as often as
// expected.

#include <benchmark/benchmark.h>

#include <atomic>
#include <bitset>
#include <cstdint>
#include <memory>
#include <vector>

#include "ZOLObjectModel.h"

namespace zolbench {
// Set when a benchmark's check fails (zol_bench.cpp); the run then exits with status 1.
extern std::atomic<bool> checkFailed;
}  // namespace zolbench

namespace zolbenchweak {

void fail(benchmark::State& state, const char* what) {
    zolbench::checkFailed = true;
    state.SkipWithError(what);
}

class PlainObject : public ZOLSharedObject {
  public:
    PlainObject() : ZOLSharedObject(true) {}
};

struct StandIn {
    int value = 0;
};

using Mask = std::bitset<64>;
using AgentRef = ZOLSharedConstPointer<ZOLNotificationAgent>;
constexpr unsigned kEvent = 3;

// The work of one subscriber call, as in the core rows.
struct Work {
    std::uint64_t calls = 0;
    std::uint64_t folded = 0;
    [[gnu::noinline]] void take(const Mask& mask) noexcept {
        ++calls;
        folded += mask.to_ullong();
    }
};

class Subscriber : public ZOLSharedObject {
  public:
    Subscriber() : ZOLSharedObject(false) {}
    void join(const ZOLSharedHandle<ZOLSharedObject>& group) { assignLock(group); }
    void onEvent(const AgentRef&, const Mask& mask) { work.take(mask); }
    Work work;
};

class Publisher : public ZOLNotificationAgent {
  public:
    Publisher() : ZOLNotificationAgent(true) {}
    using ZOLNotificationAgent::postEvent;
};

// An agent with `count` weak event subscribers sharing its lock; the group
// holds the subscribers' only strong references.
struct WeakEventGroup {
    ZOLSharedHandle<Publisher> publisher;
    std::vector<ZOLSharedHandle<Subscriber>> subscribers;

    explicit WeakEventGroup(std::size_t count) : publisher(new Publisher()) {
        const ZOLSharedHandle<ZOLSharedObject> group(publisher.get());
        Mask mask;
        mask.set(kEvent);
        mask.set(40);
        for (std::size_t i = 0; i < count; ++i) {
            subscribers.emplace_back(new Subscriber());
            subscribers.back()->join(group);
        }
        const ZOLSharedHandle<Publisher> locked(publisher, ZOLSharedBase::WriteLock);
        for (auto& subscriber : subscribers) {
            publisher->addWeakSubscriber(
                ZOLMakeFunctor(static_cast<ZOLNotificationAgent::EventHandler*>(nullptr),
                               subscriber.get(), &Subscriber::onEvent),
                mask, -1);
        }
    }
    ~WeakEventGroup() noexcept(false) { publisher = nullptr; }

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

void weakLockZol(benchmark::State& state) {
    const ZOLSharedHandle<PlainObject> source(new PlainObject());
    const ZOLWeakHandle<PlainObject> weak(source);
    for (auto _ : state) {
        ZOLSharedRef<PlainObject> live = weak.lock();
        benchmark::DoNotOptimize(live);
    }
    if (source->getReferenceCount() != 1) fail(state, "reference count not restored");
}

void weakLockStd(benchmark::State& state) {
    const auto source = std::make_shared<StandIn>();
    const std::weak_ptr<StandIn> weak(source);
    for (auto _ : state) {
        std::shared_ptr<StandIn> live = weak.lock();
        benchmark::DoNotOptimize(live);
    }
    if (source.use_count() != 1) fail(state, "reference count not restored");
}

void eventDeliveryWeak(benchmark::State& state) {
    WeakEventGroup group(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) group.deliverOnce();
    if (!group.everyCalled(state.iterations())) fail(state, "a subscriber missed a call");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

const bool registered = [] {
    benchmark::RegisterBenchmark("weak_lock/zol", weakLockZol);
    benchmark::RegisterBenchmark("weak_lock/std_weak_ptr", weakLockStd);
    for (std::int64_t size : {1, 16, 256, 1024, 4096})
        benchmark::RegisterBenchmark("event_delivery/zol_weak", eventDeliveryWeak)->Arg(size);
    return true;
}();

}  // namespace zolbenchweak
