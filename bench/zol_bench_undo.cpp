// SPDX-License-Identifier: Apache-2.0
// zol_bench_undo.cpp
//
// Undo merging: N write transactions, each recording one change of the same
// field under one merge key, so that all N records join one entry. The time
// per record should not grow with N. The peer is a plain vector of undo and
// redo callables that merges by appending.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ZOLNotificationAgent.h"
#include "ZOLSharedHandle.h"
#include "ZOLUndoStack.h"

namespace {

constexpr std::uint64_t kDragKey = 7;

// A document with one field whose setter records its change.
class Slider : public ZOLNotificationAgent {
  public:
    void set(int to, ZOLUndoStack& journal) {
        const int from = value;
        value = to;
        postEvent(1);
        journal.record([this, from] { value = from; }, [this, to] { value = to; }, kDragKey);
    }

    int value = 0;

  protected:
    ~Slider() override = default;
};

void undoMergeZol(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        const ZOLSharedHandle<Slider> slider(new Slider());
        const ZOLSharedHandle<ZOLUndoStack> journal =
            ZOLUndoStack::create(ZOLSharedHandle<ZOLSharedObject>(slider));
        state.ResumeTiming();
        for (int i = 1; i <= count; ++i) {
            const ZOLSharedHandle<Slider> writer(slider, ZOLSharedBase::WriteLock);
            slider->set(i, *journal);
        }
        state.PauseTiming();
        if (journal->count() != 1 || slider->value != count) {
            state.SkipWithError("the records did not merge into one entry");
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
}

// The same records kept by hand: one vector per entry, appended to.
void undoMergeVector(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    struct Record {
        std::function<void()> undo;
        std::function<void()> redo;
        std::uint64_t key;
    };
    for (auto _ : state) {
        int value = 0;
        std::vector<std::vector<Record>> entries;
        for (int i = 1; i <= count; ++i) {
            const int from = value;
            value = i;
            Record r{[&value, from] { value = from; }, [&value, i] { value = i; }, kDragKey};
            if (!entries.empty() && entries.back().back().key == kDragKey) {
                entries.back().push_back(std::move(r));
            } else {
                entries.emplace_back().push_back(std::move(r));
            }
        }
        benchmark::DoNotOptimize(entries.data());
        if (entries.size() != 1) state.SkipWithError("the records did not merge");
    }
    state.SetItemsProcessed(state.iterations() * count);
}

const bool registered = [] {
    for (auto* bench : {benchmark::RegisterBenchmark("undo_merge/zol", undoMergeZol),
                        benchmark::RegisterBenchmark("undo_merge/vector", undoMergeVector)}) {
        bench->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace
