// SPDX-License-Identifier: Apache-2.0
// zol_bench_perf.cpp
//
// How fairly a lock group serves many threads: 32 threads each take the
// group's write level, post an event that one subscriber hears, and release,
// for a fixed window; beside them the same with std::recursive_mutex and a
// Boost.Signals2 signal. Each row reports the throughput, the least-served
// thread's count over the most-served one's, and the 99th percentile and
// the maximum of the time a thread waited for the lock.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <boost/signals2.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ZOLObjectModel.h"

namespace zolbench_perf {

using Clock = std::chrono::steady_clock;
using Mask = std::bitset<64>;

constexpr unsigned kEvent = 3;
constexpr int kThreads = 32;
constexpr auto kWindow = std::chrono::milliseconds(200);

// The work done under the lock on both sides, out of line.
struct Work {
    std::uint64_t calls = 0;
    [[gnu::noinline]] void take(const Mask& mask) noexcept { calls += mask.count(); }
};

class Publisher : public ZOLNotificationAgent {
  public:
    Publisher() : ZOLNotificationAgent(true) {}
    using ZOLNotificationAgent::postEvent;
};

class Subscriber : public ZOLSharedObject {
  public:
    Subscriber() : ZOLSharedObject(false) {}
    void join(const ZOLSharedHandle<ZOLSharedObject>& group) { assignLock(group); }
    void onEvent(const ZOLSharedConstPointer<ZOLNotificationAgent>&, const Mask& mask) {
        work.take(mask);
    }
    Work work;
};

// What one thread saw in a window: its locked sections and how long each
// acquisition waited.
struct ThreadLog {
    std::uint64_t served = 0;
    std::vector<std::uint32_t> waitsNs;
};

struct Figures {
    std::uint64_t total = 0;
    double leastOverMost = 0;
    double waitP99Us = 0;
    double waitMaxUs = 0;
};

Figures summarise(const std::vector<ThreadLog>& logs) {
    Figures f;
    std::uint64_t least = ~std::uint64_t{0};
    std::uint64_t most = 0;
    std::vector<std::uint32_t> waits;
    for (const auto& log : logs) {
        f.total += log.served;
        least = std::min(least, log.served);
        most = std::max(most, log.served);
        waits.insert(waits.end(), log.waitsNs.begin(), log.waitsNs.end());
    }
    f.leastOverMost = most == 0 ? 0 : static_cast<double>(least) / static_cast<double>(most);
    if (!waits.empty()) {
        const std::size_t at = (waits.size() * 99) / 100;
        std::nth_element(waits.begin(), waits.begin() + static_cast<std::ptrdiff_t>(at),
                         waits.end());
        f.waitP99Us = waits[at] / 1e3;
        f.waitMaxUs = *std::max_element(waits.begin(), waits.end()) / 1e3;
    }
    return f;
}

// Runs `section` (lock, work, unlock; it returns when the lock was taken
// through `taken`) on kThreads threads for one window, all starting together.
template <class Section>
std::vector<ThreadLog> runWindow(Section section) {
    std::vector<ThreadLog> logs(kThreads);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ThreadLog& log = logs[static_cast<std::size_t>(t)];
            log.waitsNs.reserve(1 << 16);
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            while (!stop.load(std::memory_order_relaxed)) {
                const auto asked = Clock::now();
                Clock::time_point taken;
                section(taken);
                log.waitsNs.push_back(static_cast<std::uint32_t>(std::min<std::int64_t>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(taken - asked).count(),
                    0xffffffff)));
                ++log.served;
            }
        });
    }
    while (ready.load() != kThreads) std::this_thread::yield();
    go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(kWindow);
    stop.store(true);
    for (auto& thread : threads) thread.join();
    return logs;
}

void report(benchmark::State& state, const Figures& f, double seconds) {
    state.counters["ops_per_s"] = static_cast<double>(f.total) / seconds;
    state.counters["least_most"] = f.leastOverMost;
    state.counters["wait_p99_us"] = f.waitP99Us;
    state.counters["wait_max_us"] = f.waitMaxUs;
}

void fairnessZol(benchmark::State& state) {
    const ZOLSharedHandle<Publisher> agent(new Publisher());
    const ZOLSharedHandle<Subscriber> subscriber(new Subscriber());
    subscriber->join(ZOLSharedHandle<ZOLSharedObject>(agent.get()));
    {
        const ZOLSharedHandle<Publisher> locked(agent, ZOLSharedBase::WriteLock);
        agent->addSubscriber(
            ZOLMakeFunctor(static_cast<ZOLNotificationAgent::EventHandler*>(nullptr),
                           subscriber.get(), &Subscriber::onEvent),
            Mask().set(kEvent), -1);
    }
    Figures last;
    std::uint64_t served = 0;
    for (auto _ : state) {
        const auto started = Clock::now();
        const auto logs = runWindow([&agent](Clock::time_point& taken) {
            agent->acquireWriteLock();
            taken = Clock::now();
            agent->postEvent(kEvent);
            agent->releaseLock();
        });
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        state.SetIterationTime(seconds);
        last = summarise(logs);
        served += last.total;
        report(state, last, seconds);
    }
    if (subscriber->work.calls != served) state.SkipWithError("a delivery went missing");
}

void fairnessStd(benchmark::State& state) {
    std::recursive_mutex mutex;
    Work work;
    boost::signals2::signal<void(const Mask&)> signal;
    signal.connect([&work](const Mask& mask) { work.take(mask); });
    const Mask mask = Mask().set(kEvent);
    std::uint64_t served = 0;
    for (auto _ : state) {
        const auto started = Clock::now();
        const auto logs = runWindow([&](Clock::time_point& taken) {
            mutex.lock();
            taken = Clock::now();
            signal(mask);
            mutex.unlock();
        });
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        state.SetIterationTime(seconds);
        const Figures f = summarise(logs);
        served += f.total;
        report(state, f, seconds);
    }
    if (work.calls != served) state.SkipWithError("a slot call went missing");
}

// Registered at load, beside the rows of zol_bench.cpp.
const bool registered = [] {
    for (auto* bench :
         {benchmark::RegisterBenchmark("contention_fairness/zol/threads:32", fairnessZol),
          benchmark::RegisterBenchmark("contention_fairness/std_recursive_mutex/threads:32",
                                       fairnessStd)}) {
        bench->UseManualTime()->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace zolbench_perf
