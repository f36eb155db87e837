// SPDX-License-Identifier: Apache-2.0
// ZOLNotificationDelivery.cpp
//
// The notification agent's delivery pass: its transaction hook, the
// notification hooks, and the serving of the queued notifications and the
// pending events to the subscriptions.

#include <cstdint>
#include <new>
#include <utility>

#include "ZOLException.h"
#include "ZOLInstrumentationSites.h"
#include "ZOLLibrarySource.h"
#include "ZOLNotificationAgent.h"
#include "ZOLNotificationSubscriptions.h"
#include "ZOLSubscriptionRules.h"
#include "ZOLWeakHandle.h"

ZOL_LIBRARY_SOURCE(ZOLNotificationAgent)

// A serve loop's step for one entry, written once for the loop's strong and
// weak branches and inlined into both, so that neither makes a call for it.
#if defined(__GNUC__)
#define ZOL_SERVE_STEP __attribute__((always_inline))
#else
#define ZOL_SERVE_STEP
#endif

namespace {

// Delivery passes running on this thread, of every agent.
thread_local int nestedPasses = 0;

// Counts the delivery passes of one chain (a pass and the follow-up passes
// after it) among this thread's nested passes for its scope, and refuses the
// one beyond the limit before it has changed anything.
// The thread's counter is looked up once: the whole chain runs on one thread.
class PassNesting {
  public:
    explicit PassNesting(int line) : passes(nestedPasses) { deepen(line); }
    ~PassNesting() { passes -= counted; }
    PassNesting(const PassNesting&) = delete;
    PassNesting& operator=(const PassNesting&) = delete;

    // Counts one more pass of the chain.
    void deepen(int line) {
        if (passes >= ZOLNotificationAgent::MaxNestedPasses) {
            throw ZOLEInvalidState(u"Delivery passes nested too deeply", kSource, line);
        }
        ++passes;
        ++counted;
    }

  private:
    int& passes;
    int counted = 0;
};

}  // namespace

void ZOLNotificationAgent::notifyPublisher() {
    if (notificationHooks.empty()) return;  // most agents have none: no walk to enter
    const auto walk = notificationHookWalks.enter([this]() noexcept { sweepNotificationHooks(); });
    const std::size_t count = notificationHooks.size();
    const bool timed = zol_detail::timeHandlerCalls();
    for (std::size_t i = 0; i < count; ++i) {
        if (!notificationHooks[i].hasBody()) continue;
        const zol_detail::HandlerCallScope call(timed, this, nullptr,
                                                ZOLDeliveryKind::NotificationHook);
        notificationHooks[i]();
    }
}

void ZOLNotificationAgent::notifySubscribers() {
    onNotificationTxn(TxnEnd);
}

void ZOLNotificationAgent::sweepSubscriptions() noexcept {
    if (subscriptions) subscriptions->sweep();
}

// The reference a delivery pass holds on its agent, so that a hook or handler
// may drop every other one. Inside the agent's own hook walk, when that walk
// holds a reference for its whole length, the pass relies on it and counts
// nothing. Otherwise a counted agent is retained at once. One that no
// handle ever held is left uncounted while the pass has nothing to deliver;
// the dispatch steps' agent handles would count it, so the pass takes that
// first reference itself before they run and the steps never drop the last.
// The release is the pass's very last step, or follows the walk of the
// agent's transaction hooks when the pass runs inside one.
class ZOLNotificationAgent::PassReference {
  public:
    explicit PassReference(ZOLNotificationAgent& agent_) noexcept
        : agent(agent_),
          kept(agent_.hookWalkHoldsReference()),
          held(!kept && agent_.tryRetain() == RetainResult::Retained) {}
    ~PassReference() {
        if (held) agent.releaseAfterHookWalk();
    }
    PassReference(const PassReference&) = delete;
    PassReference& operator=(const PassReference&) = delete;

    // Whether the pass holds a reference, its own or the hook walk's, that
    // the dispatch steps' agent handles may borrow.
    bool holds() const noexcept { return held || kept; }

    // Before the first delivery: counts an agent that nobody counts yet.
    void holdForDelivery() noexcept {
        if (held || kept) return;
        const RetainResult retained = agent.tryRetain();
        if (retained == RetainResult::Dying) return;
        if (retained == RetainResult::Uncounted) agent.addReference();
        held = true;
    }

  private:
    ZOLNotificationAgent& agent;
    const bool kept;  // the hook walk's reference stands for the pass's
    bool held;
};

void ZOLNotificationAgent::onNotificationTxn(TransactionTrigger t) {
    switch (t) {
        case TxnBegin:
            pendingEvents.reset();
            cancelNotifications();
            break;
        case TxnEnd: {
            // An abandoned transaction delivers nothing: what it posted is dropped.
            if (hookWalkEndsAbandoned()) {
                pendingEvents.reset();
                cancelNotifications();
                break;
            }
            PassNesting nesting(__LINE__);
            PassReference reference(*this);
            const auto pass = [this, &reference] {
                const zol_detail::PassScope instrumentedPass(this);
                // The pass serves the subscriptions present when it starts.
                const auto walk = passes.enter([this]() noexcept { sweepSubscriptions(); });
                const Subscriptions::Pin bounds(subscriptions.get());
                notifyPublisher();
                if (hasPending()) reference.holdForDelivery();
                serveNotifications(bounds.notifications, reference.holds());
                serveEvents(bounds.events, reference.holds());
            };
            pass();
            // What the pass's callbacks posted on this agent is delivered by
            // a follow-up pass at once, counted as one more nested pass.
            while (hasPending() && !isOrphaned()) {
                nesting.deepen(__LINE__);
                pass();
            }
            claimQuietStart();
            break;
        }
    }
}

namespace {

// The agent handle of a dispatch step: a read level on the agent and a
// reference. Within a pass that holds a reference for longer, the handle
// borrows it and only the level is taken; otherwise it counts its own.
class StepHandle : public ZOLSharedConstPointer<ZOLNotificationAgent> {
  public:
    StepHandle(const ZOLNotificationAgent* agent, bool borrowed_)
        : ZOLSharedConstPointer(borrowed_ ? nullptr : agent, ReadLock),
          borrowed(borrowed_),
          level(borrowed_ ? agent : nullptr, zol_detail::ScopedLevel::Read) {
        if (borrowed) lend(const_cast<ZOLNotificationAgent*>(agent));
    }
    // Forgets the loan before `level` gives the read level back.
    ~StepHandle() noexcept(false) {
        if (borrowed) endLoan();
    }
    StepHandle(const StepHandle&) = delete;
    StepHandle& operator=(const StepHandle&) = delete;

  private:
    const bool borrowed;
    const zol_detail::ScopedLevel level;
};

// Takes over the clones queued on an agent for one pass, leaving the agent's
// spare queue in their place for the posts made meanwhile; destroys the
// clones at the end and keeps the emptied queue as the agent's spare. The
// agent outlives this: the pass's agent handle holds it.
class PassQueue {
  public:
    using Queue = std::vector<std::pair<const ZOLClassInfo*, ZOLNotificationBase*>>;
    PassQueue(Queue& pending, Queue& spare_) noexcept : spare(spare_) {
        clones.swap(pending);
        pending.swap(spare);
    }
    ~PassQueue() {
        for (auto& queued : clones) delete queued.second;
        clones.clear();
        if (clones.capacity() > spare.capacity()) spare.swap(clones);
    }
    PassQueue(const PassQueue&) = delete;
    PassQueue& operator=(const PassQueue&) = delete;

    Queue clones;

  private:
    Queue& spare;
};

}  // namespace

// Outside a pass's own steps the walk pins the list itself.
void ZOLNotificationAgent::dispatchNotifications() {
    const Subscriptions::Pin bounds(subscriptions.get());
    serveNotifications(bounds.notifications, false);
}

template <bool Timed>
void ZOLNotificationAgent::serveNotificationSubscribers(
    const ZOLSharedConstPointer<ZOLNotificationAgent>& self, const Queue& clones,
    std::size_t bound) {
    if (bound == 0) return;
    Subscriptions::NotifList& notificationSubscribers = subscriptions->notificationSubscribers;
    // Consecutive subscriptions to the same record share one range lookup;
    // the pass's queue does not change while it runs.
    const ZOLClassInfo* rangeOf = nullptr;
    std::pair<Queue::const_iterator, Queue::const_iterator> range{clones.end(), clones.end()};
    // Serves the entry in slot `i` for `subscriber`, which lives through it.
    const auto serve = [&](std::size_t i, ZOLSharedObject* subscriber) ZOL_SERVE_STEP {
        const ZOLClassInfo* const record = notificationSubscribers[i].classInfo;
        if (record != rangeOf) {
            range = queuedUnder(clones, record);
            rangeOf = record;
        }
        for (auto queued = range.first; queued != range.second; ++queued) {
            // The entry is read afresh each time: a handler (or a transaction
            // that the subscriber's level begins) may add subscriptions.
            if ((notificationSubscribers[i].skip & Subscriptions::EntryInactive) != 0)
                break;  // removed or paused by the call
            zol_detail::HandlerCall<Timed> call(this, subscriber, ZOLDeliveryKind::Notification);
            const zol_detail::ScopedLevel level(subscriber, zol_detail::ScopedLevel::Write);
            NotifSubEntry& current = notificationSubscribers[i];
            if ((current.skip & Subscriptions::EntryInactive) != 0) break;
            if (subscriber != nullptr && subscriber->isOrphaned()) {
                call.cancel();
                notificationSubscribers.retire(i, passes);
                break;
            }
            current.call.function(current.call.state, self, queued->second);
        }
        NotifSubEntry& entry = notificationSubscribers[i];
        // A delivery under way counts, even when its call paused the subscription.
        if ((entry.skip & Subscriptions::EntryRemoved) == 0 &&
            zol_detail::countDownDelivery(entry.remaining))
            notificationSubscribers.retire(i, passes);
    };
    for (std::size_t i = 0; i < bound; ++i) {
        NotifSubEntry& current = notificationSubscribers[i];
        if (current.skip == 0) [[likely]] {
            // The subscription's own reference keeps the subscriber alive.
            serve(i, current.subscriber.get());
        } else if (current.skip == Subscriptions::EntryWeak) {
            // A weak subscriber is held for its calls; one that has gone ends without them.
            const ZOLSharedRef<ZOLSharedObject> held = current.weakSubscriber->lock();
            if (held) {
                serve(i, held.get());
            } else {
                notificationSubscribers.retire(i, passes);
            }
        }
    }
}

void ZOLNotificationAgent::serveNotifications(std::size_t bound, bool borrowed) {
    if (pendingNotifications.empty()) return;
    const StepHandle self(this, borrowed);
    PassQueue pass(pendingNotifications, spareQueue);
    const auto walk = passes.enter([this]() noexcept { sweepSubscriptions(); });
    if (zol_detail::timeHandlerCalls()) [[unlikely]] {
        serveNotificationSubscribers<true>(self, pass.clones, bound);
    } else {
        serveNotificationSubscribers<false>(self, pass.clones, bound);
    }
}

void ZOLNotificationAgent::dispatchEvents() {
    const Subscriptions::Pin bounds(subscriptions.get());
    serveEvents(bounds.events, false);
}

template <bool Timed>
void ZOLNotificationAgent::serveEventSubscribers(
    const ZOLSharedConstPointer<ZOLNotificationAgent>& self, const std::bitset<64>& events,
    std::size_t bound) {
    if (bound == 0) return;
    Subscriptions::EventList& eventSubscribers = subscriptions->eventSubscribers;
    // Calls the entry in slot `i` for `subscriber`, which lives through it.
    const auto serve = [&](std::size_t i, ZOLSharedObject* subscriber,
                           const std::bitset<64>& match) ZOL_SERVE_STEP {
        EventSubEntry& current = eventSubscribers[i];
        zol_detail::HandlerCall<Timed> call(this, subscriber, ZOLDeliveryKind::Event);
        if (current.sharesLock) {
            if (subscriber->isOrphaned()) {
                call.cancel();
                eventSubscribers.retire(i, passes);
                return;
            }
            current.call.function(current.call.state, self, match);
        } else {
            const zol_detail::ScopedLevel level(subscriber, zol_detail::ScopedLevel::Write);
            // Read afresh: the transaction that the level begins may change the list.
            EventSubEntry& locked = eventSubscribers[i];
            if ((locked.skip & Subscriptions::EntryInactive) != 0) return;
            if (subscriber != nullptr && subscriber->isOrphaned()) {
                call.cancel();
                eventSubscribers.retire(i, passes);
                return;
            }
            locked.call.function(locked.call.state, self, match);
        }
        // Read afresh: a handler may add subscriptions, moving the entries.
        EventSubEntry& entry = eventSubscribers[i];
        if ((entry.skip & Subscriptions::EntryRemoved) == 0 &&
            zol_detail::countDownDelivery(entry.remaining))
            eventSubscribers.retire(i, passes);
    };
    for (std::size_t i = 0; i < bound; ++i) {
        EventSubEntry& current = eventSubscribers[i];
        const std::bitset<64> match = events & current.mask;
        if (match.none()) continue;
        if (current.skip == 0) [[likely]] {
            // Live, strong, without countdown, sharing the agent's lock: the
            // subscription's reference keeps the subscriber alive, and nothing
            // is left to do after the call.
            ZOLSharedObject* const subscriber = current.subscriber.get();
            zol_detail::HandlerCall<Timed> call(this, subscriber, ZOLDeliveryKind::Event);
            if (subscriber->isOrphaned()) [[unlikely]] {
                call.cancel();
                eventSubscribers.retire(i, passes);
                continue;
            }
            current.call.function(current.call.state, self, match);
        } else if ((current.skip & Subscriptions::EntryInactive) != 0) {
            continue;  // removed or paused
        } else if ((current.skip & Subscriptions::EntryWeak) == 0) {
            serve(i, current.subscriber.get(), match);
        } else {
            // A weak subscriber is held for the call; one that has gone ends without it.
            const ZOLSharedRef<ZOLSharedObject> held = current.weakSubscriber->lock();
            if (held) {
                serve(i, held.get(), match);
            } else {
                eventSubscribers.retire(i, passes);
            }
        }
    }
}

void ZOLNotificationAgent::serveEvents(std::size_t bound, bool borrowed) {
    if (pendingEvents.none()) return;
    const StepHandle self(this, borrowed);
    const std::bitset<64> events = pendingEvents;
    pendingEvents.reset();
    const auto walk = passes.enter([this]() noexcept { sweepSubscriptions(); });
    if (zol_detail::timeHandlerCalls()) [[unlikely]] {
        serveEventSubscribers<true>(self, events, bound);
    } else {
        serveEventSubscribers<false>(self, events, bound);
    }
}
