// SPDX-License-Identifier: Apache-2.0
// trace.cpp
//
// Four writer threads contend for one lock group; a trace recorder watches
// and writes what happened as a trace-event file for Perfetto or
// chrome://tracing: `zol_trace [file]` (default zol_trace.json).

#include <cstdio>
#include <thread>
#include <vector>

#include "ZOLObjectModel.h"

namespace {

using Mask = std::bitset<64>;
using AgentRef = ZOLSharedConstPointer<ZOLNotificationAgent>;

// The agent the writers change: posting event 1 on every change.
class Counter : public ZOLNotificationAgent {
  public:
    void bump() {
        ++value;
        postEvent(1);
    }
    int value = 0;
};

// A subscriber in a lock group of its own: each delivery locks it, which is
// a transaction of its own inside the pass.
class Display : public ZOLSharedObject {
  public:
    void onChanged(const AgentRef&, const Mask&) { ++updates; }
    int updates = 0;
};

// A subscriber that shares the counter's lock.
class Audit : public ZOLSharedObject {
  public:
    explicit Audit(const ZOLSharedHandle<ZOLSharedObject>& owner) : ZOLSharedObject(false) {
        assignLock(owner);
    }
    void onChanged(const AgentRef&, const Mask&) { ++seen; }
    int seen = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "zol_trace.json";
    const ZOLSharedHandle<Counter> counter(new Counter());
    const ZOLSharedHandle<Display> display(new Display());
    const ZOLSharedHandle<Audit> audit(new Audit(counter));
    {
        const ZOLSharedHandle<Counter> locked(counter, ZOLSharedBase::WriteLock);
        locked->addSubscriber(
            ZOLMakeFunctor(static_cast<ZOLNotificationAgent::EventHandler*>(nullptr), display.get(),
                           &Display::onChanged),
            Mask().set(1), -1);
        locked->addSubscriber(
            ZOLMakeFunctor(static_cast<ZOLNotificationAgent::EventHandler*>(nullptr), audit.get(),
                           &Audit::onChanged),
            Mask().set(1), -1);
    }

    ZOLTraceRecorder recorder(1 << 14);
    recorder.install();
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                const ZOLSharedHandle<Counter> locked(counter, ZOLSharedBase::WriteLock);
                locked->bump();
                std::this_thread::sleep_for(
                    std::chrono::microseconds(20));  // some work under the lock
            }
        });
    }
    for (auto& writer : writers) writer.join();
    recorder.uninstall();

    if (!recorder.writeJson(path)) {
        std::fprintf(stderr, "cannot write %s\n", path);
        return 1;
    }
    std::printf(
        "%d changes, %d display updates, %d audits; %llu events recorded, %llu dropped: %s\n",
        counter->value, display->updates, audit->seen,
        static_cast<unsigned long long>(recorder.recorded()),
        static_cast<unsigned long long>(recorder.dropped()), path);
    return counter->value == 200 && display->updates == 200 && audit->seen == 200 ? 0 : 1;
}
