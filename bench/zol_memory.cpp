// SPDX-License-Identifier: Apache-2.0
// zol_memory.cpp
//
// Prints what the object model's objects cost in memory: the size of a handle
// and of each class, and the bytes that one event subscription and one queued
// notification add, computed from the types and, where the C library can tell,
// measured on the heap over many of them, also for subscriptions made and
// ended inside one long pass. bench/compare prints this beside the
// timing ratios. Output: one "name<TAB>bytes<TAB>what" line per figure.

#include <bitset>
#include <cstddef>
#include <cstdio>
#include <map>
#include <vector>

#include "ZOLObjectModel.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

using Mask = std::bitset<64>;
using AgentRef = ZOLSharedConstPointer<ZOLNotificationAgent>;
using EventHandler = ZOLNotificationAgent::EventHandler;

class Subscriber : public ZOLSharedObject {
  public:
    Subscriber() : ZOLSharedObject(false) {}
    void join(const ZOLSharedHandle<ZOLSharedObject>& group) { assignLock(group); }
    void onEvent(const AgentRef&, const Mask&) {}
};

class Publisher : public ZOLNotificationAgent {
  public:
    using ZOLNotificationAgent::postEvent;
    using ZOLNotificationAgent::postNotification;
};

class Note : public ZOLNotificationBase {
    ZOL_DECLARE_CLASS(Note)

  public:
    Note() noexcept = default;
    Note(const Note& source, CopyMode mode) noexcept : ZOLNotificationBase(source, mode) {}
};
ZOL_IMPLEMENT_CLASS(Note, ZOLNotificationBase)

using QueueValue = std::pair<const ZOLClassInfo* const, ZOLNotificationBase*>;

// One slot of the agent's notification queue: a vector of (record, clone)
// pairs ordered by record, reused from pass to pass.
constexpr std::size_t kQueueNode = sizeof(QueueValue);

void line(const char* name, std::size_t bytes, const char* what) {
    std::printf("%s\t%zu\t%s\n", name, bytes, what);
}

#if defined(__GLIBC__)
// Small blocks and the large ones that the C library maps on their own.
std::size_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Heap bytes per item that `add` leaves allocated, over `count` items.
template <class Add>
void measure(const char* name, std::size_t count, Add add, const char* what) {
    const std::size_t before = heapInUse();
    add(count);
    line(name, (heapInUse() - before) / count, what);
}
#endif

}  // namespace

int main() {
    line("handle", sizeof(ZOLSharedHandle<ZOLSharedObject>), "sizeof ZOLSharedHandle<T>");
    line("ZOLSharedMutex", sizeof(ZOLSharedMutex), "sizeof");
    line("ZOLSharedObject", sizeof(ZOLSharedObject), "sizeof");
    line("ZOLNotificationAgent", sizeof(ZOLNotificationAgent), "sizeof");
    line("ZOLExtendibleObject", sizeof(ZOLExtendibleObject), "sizeof");
    line("ZOLExtensionObject", sizeof(ZOLExtensionObject), "sizeof");
    line("ZOLNotificationBase", sizeof(ZOLNotificationBase), "sizeof");
    line("queued_notification", kQueueNode + sizeof(Note),
         "queue slot + clone (a base-sized note)");

#if defined(__GLIBC__)
    const std::size_t count = 4096;
    // Heap figures include the allocator's own headers and vector slack.
    {
        std::vector<ZOLSharedHandle<Subscriber>> subscribers;
        subscribers.reserve(count);
        for (std::size_t i = 0; i < count; ++i) subscribers.emplace_back(new Subscriber());
        const ZOLSharedHandle<Publisher> publisher(new Publisher());
        const ZOLSharedHandle<ZOLSharedObject> group(publisher.get());
        for (auto& subscriber : subscribers) subscriber->join(group);
        const ZOLSharedHandle<Publisher> locked(publisher, ZOLSharedBase::WriteLock);
        measure(
            "event_subscription_heap", count,
            [&](std::size_t n) {
                Mask mask;
                mask.set(1);
                for (std::size_t i = 0; i < n; ++i) {
                    publisher->addSubscriber(
                        ZOLMakeFunctor(static_cast<EventHandler*>(nullptr), subscribers[i].get(),
                                       &Subscriber::onEvent),
                        mask, -1);
                }
            },
            "heap per event subscription (mallinfo2)");
        const Note note;
        measure(
            "queued_notification_heap", count,
            [&](std::size_t n) {
                for (std::size_t i = 0; i < n; ++i) publisher->postNotification(note);
            },
            "heap per queued notification (mallinfo2)");
    }
    {
        // Subscribe and unsubscribe pairs inside one pass that goes on meanwhile.
        const ZOLSharedHandle<Publisher> publisher(new Publisher());
        const ZOLSharedHandle<Subscriber> subscriber(new Subscriber());
        subscriber->join(ZOLSharedHandle<ZOLSharedObject>(publisher.get()));
        const EventHandler handler = ZOLMakeFunctor(static_cast<EventHandler*>(nullptr),
                                                    subscriber.get(), &Subscriber::onEvent);
        const ZOLScopedSubscription pass = ZOLScopedSubscription::subscribe(
            publisher, subscriber.get(),
            [&] {
                measure(
                    "pass_pair_heap", 100000,
                    [&](std::size_t n) {
                        for (std::size_t i = 0; i < n; ++i) {
                            publisher->addSubscriber(handler, Mask().set(2), -1);
                            publisher->removeSubscriber(handler);
                        }
                    },
                    "heap per subscribe/unsubscribe pair inside one pass (mallinfo2)");
            },
            Mask().set(1), 1);
        const ZOLSharedHandle<Publisher> locked(publisher, ZOLSharedBase::WriteLock);
        publisher->postEvent(1);
    }
    {
        std::vector<ZOLSharedHandle<ZOLSharedObject>> objects;
        objects.reserve(count);
        measure(
            "ZOLSharedObject_heap", count,
            [&](std::size_t n) {
                for (std::size_t i = 0; i < n; ++i) {
                    objects.emplace_back(dynamic_cast<ZOLSharedObject*>(
                        ZOLSharedObject::ClassInfo().createObject()));
                }
            },
            "heap per object with its private mutex (mallinfo2)");
    }
    {
        std::vector<ZOLSharedHandle<ZOLSharedObject>> agents;
        agents.reserve(count);
        measure(
            "ZOLNotificationAgent_heap", count,
            [&](std::size_t n) {
                for (std::size_t i = 0; i < n; ++i) {
                    agents.emplace_back(dynamic_cast<ZOLSharedObject*>(
                        ZOLNotificationAgent::ClassInfo().createObject()));
                }
            },
            "heap per agent with its mutex and hook (mallinfo2)");
    }
#endif
    return 0;
}
