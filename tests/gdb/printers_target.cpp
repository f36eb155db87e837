// SPDX-License-Identifier: Apache-2.0
// printers_target.cpp
//
// The program the GDB pretty-printers are tested on: it stops in
// zolGdbStop() holding a write level on an agent with subscriptions, a
// pending event and a queued notification, while a second thread waits for
// that lock; beside them a ref, a vector of handles and a UUID.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "ZOLObjectModel.h"

namespace {

class Note : public ZOLNotificationBase {
    ZOL_DECLARE_CLASS(Note)

  public:
    Note() = default;
    Note(const Note& source, CopyMode mode) : ZOLNotificationBase(source, mode) {}
};

// The using declarations make the two posting calls public, so main can post on a sheet from
// outside the class.
class Sheet : public ZOLNotificationAgent {
  public:
    using ZOLNotificationAgent::postEvent;
    using ZOLNotificationAgent::postNotification;
};

class Viewer : public ZOLSharedObject {
  public:
    void onEvent(const ZOLSharedConstPointer<ZOLNotificationAgent>&, const std::bitset<64>&) {}
    void onNote(const ZOLSharedConstPointer<ZOLNotificationAgent>&, const Note&) {}
};

// Set by the instrumentation hook and polled by main, which stops for the debugger only once a
// lock wait has been reported.
std::atomic<bool> waiting{false};

void waitBegan(void*, const ZOLSharedMutex*, ZOLSharedBase::LockMode, std::uint64_t) noexcept {
    waiting.store(true);
}

}  // namespace

ZOL_IMPLEMENT_CLASS(Note, ZOLNotificationBase)

// The debugger's breakpoint.
extern "C" __attribute__((noinline)) void zolGdbStop() {
    // The empty assembly with a memory clobber keeps the call from being optimized away and makes
    // the compiler write pending values to memory first.
    __asm__ volatile("" ::: "memory");
}

int main() {
    const ZOLSharedHandle<Sheet> sheet(new Sheet);
    const ZOLSharedHandle<Viewer> viewer(new Viewer);
    sheet->subscribe(viewer, &Viewer::onEvent, ZOLEvents(1, 2));
    const ZOLSharedHandle<Viewer> second(new Viewer);
    sheet->subscribe(second, &Viewer::onEvent, ZOLEvents(3));
    sheet->subscribe<Note>(viewer, &Viewer::onNote);
    const ZOLSharedRef<Viewer> ref(viewer);
    ZOLSharedVector<ZOLSharedObject> all;
    all.push_back(ZOLSharedHandle<ZOLSharedObject>(sheet));
    all.push_back(ZOLSharedHandle<ZOLSharedObject>(viewer));
    const ZOLUUID id = ZOLNotificationAgent::ClassID();
    ZOLSharedHandle<Viewer> empty;

    // The library is handed this table's address, so the table has to stay alive until the pointer
    // is reset after the join.
    ZOLInstrumentation table;
    table.lockWaitBegan = &waitBegan;
    ZOLSetInstrumentation(&table);
    // Declared outside the block because the join has to come after the writer's level ends.
    std::thread other;
    {
        const ZOLSharedHandle<Sheet> writer(sheet, ZOLSharedBase::WriteLock);
        // Event 2 is in the first subscription's set (1, 2) but not in the second's (3).
        sheet->postEvent(2);
        sheet->postNotification(Note());
        // The closure carries its own ref to the sheet instead of referring to main's local
        // handle.
        other = std::thread([shared = ZOLSharedRef<Sheet>(sheet)] {
            const ZOLSharedHandle<Sheet> blocked(shared, ZOLSharedBase::WriteLock);
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!waiting.load()) {
            if (std::chrono::steady_clock::now() > deadline) {
                std::fprintf(stderr, "the second thread never waited\n");
                return 1;
            }
            std::this_thread::yield();
        }
        // Plain pointer and reference locals give the debugger named values to print in this
        // frame.
        Sheet* agent = sheet.get();
        const ZOLSharedMutex& mutex = *sheet->getSharedMutex();
        zolGdbStop();
        (void)agent;
        (void)mutex;
        (void)id;
    }
    // Joining inside the block would deadlock, since the thread waits for the write level that
    // writer holds there.
    other.join();
    ZOLSetInstrumentation(nullptr);
    std::printf("printers target: done\n");
    return 0;
}
