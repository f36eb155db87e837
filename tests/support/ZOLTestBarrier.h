// SPDX-License-Identifier: Apache-2.0
// ZOLTestBarrier.h
//
// ZOLTestBarrier: a reusable thread barrier for the tests, on a mutex and a
// condition variable. It stands in for std::barrier and std::latch, which
// libstdc++ builds on std::atomic::wait: without a futex (mingw-w64) that can
// lose a wake-up and leave a thread waiting for good. zol_test::Signal, on
// the same footing: a one-shot flag that another thread waits for.

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

/// Blocks each caller of arriveAndWait until `count` threads have arrived,
/// then starts the next phase with the same count.
class ZOLTestBarrier {
  public:
    explicit ZOLTestBarrier(std::ptrdiff_t count) : expected(count), waiting(count) {}
    ZOLTestBarrier(const ZOLTestBarrier&) = delete;
    ZOLTestBarrier& operator=(const ZOLTestBarrier&) = delete;

    void arrive_and_wait() {
        std::unique_lock<std::mutex> guard(mutex);
        const unsigned long myPhase = phase;
        if (--waiting == 0) {
            waiting = expected;
            ++phase;
            changed.notify_all();
            return;
        }
        changed.wait(guard, [&] { return phase != myPhase; });
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    const std::ptrdiff_t expected;
    std::ptrdiff_t waiting;
    unsigned long phase = 0;
};

namespace zol_test {

/// A one-shot flag that another thread waits for with a time limit.
class Signal {
  public:
    void set() {
        {
            std::lock_guard<std::mutex> guard(mutex);
            raised = true;
        }
        changed.notify_all();
    }
    bool waitFor(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [this] { return raised; });
    }

  private:
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool raised = false;
};

}  // namespace zol_test
