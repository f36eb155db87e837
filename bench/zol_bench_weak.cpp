// zol_bench_weak.cpp
//
// Weak references: locking a weak handle beside std::weak_ptr::lock, each
// taking and dropping one strong reference per iteration. Each benchmark
// checks after its timed loop that the counts are back where they started.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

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

const bool registered = [] {
    benchmark::RegisterBenchmark("weak_lock/zol", weakLockZol);
    benchmark::RegisterBenchmark("weak_lock/std_weak_ptr", weakLockStd);
    return true;
}();

}  // namespace zolbenchweak
