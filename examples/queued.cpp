// SPDX-License-Identifier: Apache-2.0
// queued.cpp
//
// A UI-like thread receives coalesced updates from four writer threads: the
// writers change a price list and its agent posts an event and a
// notification per change; the view's subscriptions are queued, so their
// tasks run on the UI thread, as few as the UI's pace allows. Checks what it
// shows and exits 1 when something differs.

#include <atomic>
#include <bitset>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "ZOLObjectModel.h"

namespace {

enum PriceEvent : unsigned { PriceChanged = 1 };

// The notification of one change: which writer, and the price it set.
class PriceNote : public ZOLNotificationBase {
    ZOL_DECLARE_CLASS(PriceNote)

  public:
    PriceNote(int writer_ = 0, int price_ = 0) : writer(writer_), price(price_) {}
    PriceNote(const PriceNote& source, CopyMode mode)
        : ZOLNotificationBase(source, mode), writer(source.writer), price(source.price) {}

    int writer;
    int price;
};
ZOL_IMPLEMENT_CLASS(PriceNote, ZOLNotificationBase)

// Four prices, one per writer, guarded by the list's lock.
class PriceList : public ZOLNotificationAgent {
  public:
    void setPrice(int writer, int price) {
        const ZOLSharedHandle<PriceList> w(this, ZOLSharedBase::WriteLock);
        prices[static_cast<std::size_t>(writer)] = price;
        postEvent(PriceChanged);
        postNotification(PriceNote(writer, price));
    }
    int price(int writer) const {
        const ZOLSharedConstPointer<PriceList> r(this, ZOLSharedBase::ReadLock);
        return prices[static_cast<std::size_t>(writer)];
    }

  private:
    int prices[4] = {};
};

// What the view shows, written only by its tasks under its own write level.
class PriceView : public ZOLSharedObject {
  public:
    int shown[4] = {-1, -1, -1, -1};
    int refreshes = 0;
};

// [snippet:ui-queue]
// The UI thread's queue: any thread posts a task, the UI thread runs them.
class UiQueue {
  public:
    void post(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            tasks.push_back(std::move(task));
        }
        changed.notify_one();
    }
    // Runs tasks on the calling thread until `done` holds after one of them.
    template <class Done>
    void runUntil(Done done) {
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [this] { return !tasks.empty(); });
            std::function<void()> task = std::move(tasks.front());
            tasks.pop_front();
            lock.unlock();
            task();
            if (done()) return;
        }
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> tasks;
};
// [end]

}  // namespace

int main() {
    const ZOLSharedHandle<PriceList> list(new PriceList);
    const ZOLSharedHandle<PriceView> view(new PriceView);
    UiQueue ui;
    std::atomic<int> finished{0};

    // [snippet:subscribe-queued]
    // Each pass hands the UI queue a task; with Merge, the events of every
    // pass until that task starts join it, so the view refreshes once for
    // many changes. Latest keeps only the newest price note.
    const auto toUi = [&ui](std::function<void()> task) { ui.post(std::move(task)); };
    ZOLScopedSubscription refresh = ZOLScopedSubscription::subscribeQueued(
        list, view, toUi,
        [&list, v = view.get()](const std::bitset<64>&) {
            ++v->refreshes;  // on the UI thread, under the view's write level
            for (int w = 0; w < 4; ++w) v->shown[w] = list->price(w);
        },
        ZOLEvents(PriceChanged), -1, ZOLCoalesce::Merge);
    ZOLScopedSubscription newest = ZOLScopedSubscription::subscribeQueued<PriceNote>(
        list, view, toUi,
        [v = view.get()](const PriceNote& note) { v->shown[note.writer] = note.price; }, -1,
        ZOLCoalesce::Latest);
    // [end]

    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 1; i <= 1000; ++i) list->setPrice(w, i * 10 + w);
            ++finished;
            ui.post([] {});  // wakes the UI thread to look again
        });
    }
    // The UI thread: runs tasks until every writer is done and the view shows
    // the last price of each.
    ui.runUntil([&] {
        if (finished.load() != 4) return false;
        const ZOLSharedHandle<PriceView> r(view, ZOLSharedBase::WriteLock);
        for (int w = 0; w < 4; ++w) {
            if (r->shown[w] != 10000 + w) return false;
        }
        return true;
    });
    for (auto& writer : writers) writer.join();

    // [snippet:block]
    // The UI changes the list itself: the view, which knows already, hears nothing.
    {
        const ZOLSubscriptionBlock quietRefresh(refresh);
        const ZOLSubscriptionBlock quietNewest(newest);
        list->setPrice(0, 5);
    }
    // [end]
    int refreshes = 0;
    {
        const ZOLSharedHandle<PriceView> r(view, ZOLSharedBase::WriteLock);
        refreshes = r->refreshes;
    }
    refresh.reset();
    newest.reset();

    std::printf("4000 changes, %d refreshes on the UI thread\n", refreshes);
    if (refreshes < 1 || refreshes > 4000) {
        std::printf("unexpected number of refreshes\n");
        return 1;
    }
    return 0;
}
