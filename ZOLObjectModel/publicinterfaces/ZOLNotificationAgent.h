// SPDX-License-Identifier: Apache-2.0
// ZOLNotificationAgent.h
//
// ZOLNotificationAgent: a shared object that collects events (0 to 63) and
// notification messages posted during a write transaction of its lock and
// delivers them to subscribed callbacks when the transaction ends.

#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "ZOLClassRecord.h"
#include "ZOLFunctor.h"
#include "ZOLNotificationBase.h"
#include "ZOLObjectModelExport.h"
#include "ZOLSharedHandle.h"
#include "ZOLSharedObject.h"
#include "ZOLSubscribe.h"

/// Publishes events and notifications of one object.
///
/// Locks: the agent's state has no lock of its own. Callers hold the agent's
/// lock: the write level to post, cancel, subscribe and unsubscribe, at least
/// the read level to query. Posts belong inside a write transaction; what is
/// posted outside one waits for notifySubscribers and is discarded when the
/// next write transaction begins.
///
/// Delivery: when the outermost write level of the agent's lock group is
/// released, on that releasing thread and before the lock is given up, a
/// delivery pass runs: the notification hooks in the order added; then each
/// queued notification, in posting order, to the subscriptions of exactly its
/// class record, each call under a write level on the subscriber object; then
/// the posted events, one call per subscription with the events its mask
/// selects, under a write level on the subscriber unless it shares the
/// agent's lock. Subscriptions are served in the order added. Every callback
/// receives a handle to the agent holding a read level and a reference, so a
/// callback may drop every other reference to the agent. A notification is
/// valid only during the call that receives it. Whatever a callback observes
/// of the subscriber's and the agent's state was written before the pass.
///
/// Changes during a pass follow zol_detail::ListWalks: a subscription removed
/// during a pass (also by its own callback, or by orphaning the agent)
/// receives nothing more in it; one added is served from the next pass on;
/// the same holds for notification hooks. A mask set during a pass applies
/// from the next pass on. A nested notifySubscribers delivers what is
/// pending at that moment. What the pass's callbacks post on this agent after
/// the step that serves it has begun is delivered by a follow-up pass, at
/// once and on the same thread, before the call that ended the transaction
/// (or notifySubscribers) returns; each follow-up counts as one more nested
/// pass against MaxNestedPasses. A pass ended by an exception has none.
///
/// Orphaning: a subscription whose subscriber object is orphaned is skipped
/// and retired by the next pass that would call it (a queued one by the pass
/// after its task found the subscriber orphaned). An orphaned agent refuses
/// new subscriptions (ZOLEInvalidState).
///
/// Lifetime: a subscription holds a reference on its subscriber object until
/// it ends. Drop the last reference to an agent only outside its own
/// callbacks, or rely on the pass's own reference while one runs. A pass that
/// delivers holds a reference to its end, also on an agent that no handle
/// ever held (which it therefore deletes as its very last step, after the
/// walk of the agent's transaction hooks when it runs inside one); a pass
/// with nothing to deliver leaves such an agent uncounted.
class ZOL_OBJECTMODEL_API ZOLNotificationAgent : public ZOLSharedObject {
    ZOL_DECLARE_SHARED_CLASS(ZOLNotificationAgent)

  public:
    using EventMask = std::bitset<64>;
    using EventHandler =
        ZOLFunctor2<const ZOLSharedConstPointer<ZOLNotificationAgent>&, const std::bitset<64>&>;
    using NotificationHandler =
        ZOLFunctor2<const ZOLSharedConstPointer<ZOLNotificationAgent>&, const ZOLNotificationBase*>;

    /// Subscribes `handler` to the events of `mask` for `count` deliveries
    /// (negative: unlimited; 0 and 1: one). Caller holds the write level.
    /// Throws ZOLEAlreadyRegistered for a handler already subscribed to events,
    /// ZOLEInvalidArgument for a handler without body or bound to no object,
    /// ZOLEInvalidState on an orphaned agent; it then holds nothing.
    void addSubscriber(const EventHandler& handler, const std::bitset<64>& mask, int count);
    /// Subscribes `handler` to notifications of exactly the class of `c`.
    /// Throws ZOLEAlreadyRegistered for the same handler and record twice.
    void addSubscriber(const NotificationHandler& handler, const ZOLClassInfo& c, int count);
    /// The same as a weak subscription: it holds no reference on the handler's
    /// callee (which a strong reference must hold now), and a pass that meets
    /// it once that object has gone or been orphaned ends it without a call.
    /// While the object lives it behaves as an ordinary subscription; the
    /// handler never runs once the object's destructor has begun.
    void addWeakSubscriber(const EventHandler& handler, const std::bitset<64>& mask, int count);
    /// The weak form of the notification subscription.
    void addWeakSubscriber(const NotificationHandler& handler, const ZOLClassInfo& c, int count);
    /// Ends the event subscription of `handler`; ignored when there is none.
    void removeSubscriber(const EventHandler& handler);
    /// Ends the subscription of `handler` to `c`; ignored when there is none.
    void removeSubscriber(const NotificationHandler& handler, const ZOLClassInfo& c);
    /// Overwrites `out` with the mask of `handler`'s subscription, if any.
    void getEventMask(const EventHandler& handler, std::bitset<64>& out) const;
    /// Replaces the mask of `handler`'s subscription, if any; from the next pass on.
    void setEventMask(const EventHandler& handler, const std::bitset<64>& mask);
    /// Pauses (`blocked`) or resumes the event subscription of `handler`, if
    /// any: passes skip a paused one without counting its delivery down. A
    /// call already under way finishes and counts. Caller holds the write level.
    void setSubscriberBlocked(const EventHandler& handler, bool blocked) noexcept;
    /// The same for the subscription of `handler` to `c`; a pause from inside
    /// its own call also skips the rest of that pass's notifications.
    void setSubscriberBlocked(const NotificationHandler& handler, const ZOLClassInfo& c,
                              bool blocked) noexcept;
    /// Whether a live subscription of `handler` exists.
    bool hasSubscriber(const EventHandler& handler) const;
    /// Whether a live subscription of `handler` to `c` exists.
    bool hasSubscriber(const NotificationHandler& handler, const ZOLClassInfo& c) const;

    /// Subscribes `member` of `subscriber` (a C*, a handle to C, or a
    /// ZOLWeakHandle<C> for a weak subscription, see addWeakSubscriber) to the
    /// events of `mask` (ZOLEvents(...)) for `count` deliveries, under the
    /// agent's write level, which it takes itself (only nesting when the
    /// caller holds it). `member` takes (const ZOLSharedConstPointer<
    /// ZOLNotificationAgent>&, const std::bitset<64>&), only the bitset, or
    /// nothing. An ordinary subscription: addSubscriber with
    /// ZOLMakeEventHandler(subscriber, member), which finds it again. A weak
    /// handle whose object has gone subscribes nothing.
    template <class S, class M>
    requires(!std::is_base_of_v<ZOLNotificationBase, S>) void subscribe(const S& subscriber,
                                                                        M member,
                                                                        const std::bitset<64>& mask,
                                                                        int count = -1);
    /// Subscribes `member` to the notifications of exactly N's record; it
    /// receives each as a `const N&`, with or without the agent before it.
    /// addSubscriber with `ZOLMakeNotificationHandler<N>(subscriber, member)`.
    template <class N, class S, class M>
    requires std::is_base_of_v<ZOLNotificationBase, N>
    void subscribe(const S& subscriber, M member, int count = -1);
    /// Ends what subscribe(subscriber, member, mask) added, under the write level.
    template <class S, class M>
    requires(!std::is_base_of_v<ZOLNotificationBase, S>) void unsubscribe(const S& subscriber,
                                                                          M member);
    /// Ends what `subscribe<N>(subscriber, member)` added, under the write level.
    template <class N, class S, class M>
    requires std::is_base_of_v<ZOLNotificationBase, N>
    void unsubscribe(const S& subscriber, M member);

    /// Runs a delivery pass now, on the calling thread, under whatever lock it
    /// holds. Throws ZOLEInvalidState, starting nothing, when MaxNestedPasses
    /// passes already run nested on this thread.
    void notifySubscribers();

    /// Delivery passes that may run nested on one thread, of all agents
    /// together (a handler that calls notifySubscribers, a cascade into
    /// another lock group); the one beyond is refused, bounding the stack.
    /// An enumerator, not a static member, so that binding it to a reference
    /// needs no definition in the DLL.
    enum : int { MaxNestedPasses = 256 };

  protected:
    /// With true a lock of its own; installs the agent's transaction hook.
    explicit ZOLNotificationAgent(bool privateLock = true);
    /// Copies the shared-object part only: no subscription, hook or pending post.
    ZOLNotificationAgent(const ZOLNotificationAgent& source, ZOLDynamicObject::CopyMode mode);
    ~ZOLNotificationAgent() override;

    /// Event operations; numbers of 64 and more throw std::out_of_range.
    void postEvent(unsigned n);
    /// Withdraws event `n`.
    void cancelEvent(unsigned n) {
        zol_detail::checkWriteLevel(this, "cancelEvent");
        pendingEvents.reset(n);
    }
    /// Withdraws every pending event.
    void cancelEvents() noexcept {
        zol_detail::checkWriteLevel(this, "cancelEvents");
        pendingEvents.reset();
    }
    /// Whether event `n` is pending.
    bool testEvent(unsigned n) const { return pendingEvents.test(n); }
    /// The pending events.
    std::bitset<64> getEvents() const noexcept { return pendingEvents; }

    /// Queues a clone of `n` under its class record, after those already
    /// queued there. Throws std::bad_alloc, queuing nothing, when the clone
    /// cannot be made, and ZOLEInvalidArgument when the clone is not of the
    /// class of `n` (a class without a class record of its own is cloned as
    /// its base and would reach subscribers sliced).
    void postNotification(const ZOLNotificationBase& n);
    /// The same for a notification of class N, which must declare its own
    /// class record (checked at compile time).
    template <class N>
    requires(std::is_base_of_v<ZOLNotificationBase, N> &&
             !std::is_same_v<N, ZOLNotificationBase>) void postNotification(const N& n) {
        static_assert(ZOLOwnClassRecord<N>,
                      "postNotification: the notification's class N lacks its own "
                      "ZOL_DECLARE_CLASS(N) (and ZOL_IMPLEMENT_CLASS in its source): its clone "
                      "would be of a base class");
        postNotification(static_cast<const ZOLNotificationBase&>(n));
    }
    /// Destroys every clone queued under exactly `c`.
    void cancelNotification(const ZOLClassInfo& c);
    /// Destroys every queued clone.
    void cancelNotifications() noexcept;
    /// Whether a clone is queued under exactly `c`.
    bool testNotification(const ZOLClassInfo& c) const;

    /// Drops the hook, the subscriptions and everything pending; runs once.
    void orphanObject() override;
    /// Takes an orphaned agent back into use: puts its transaction hook back,
    /// first, and clears the orphaned flag; does nothing to a live agent. Call
    /// it under the write level of the lock group the agent is in, never from
    /// its own hooks (ZOLEInvalidState). Throws std::bad_alloc when the hook
    /// cannot be made; the agent then stays orphaned.
    void reviveAgent();

    /// The agent's transaction hook: TxnBegin discards what is pending,
    /// TxnEnd runs a delivery pass; on the owner thread of an abandoned
    /// transaction (ZOLWriteTransaction) TxnEnd discards what is pending too.
    virtual void onNotificationTxn(TransactionTrigger t);

    /// Adds a hook that runs at the start of every pass. Throws
    /// ZOLEAlreadyRegistered for a hook already added, ZOLEInvalidArgument for
    /// one without body or bound to no object.
    void addNotificationHook(const ZOLFunctor0& hook);
    /// Removes a hook; throws ZOLENotFound when it was not added.
    void removeNotificationHook(const ZOLFunctor0& hook);

    /// Serves the queued notifications to their subscriptions (one pass step).
    void dispatchNotifications();
    /// Serves the pending events to their subscriptions (one pass step).
    void dispatchEvents();

    /// Null tag that selects the notification hook functor type in ZOLMakeFunctor.
    static constexpr ZOLFunctor0* NotificationHookNil = nullptr;

  private:
    class PassReference;
    // The subscription storage (ZOLNotificationSubscriptions.h): the entries
    // and the lists of both kinds with their index and tombstones.
    class EventSubEntry;
    class NotifSubEntry;
    class Subscriptions;

    // The queued clones: ordered by record, in posting order within one. A
    // vector, so that a post allocates nothing once the queue has grown.
    using Queued = std::pair<const ZOLClassInfo*, ZOLNotificationBase*>;
    using Queue = std::vector<Queued>;
    // The clones queued under exactly `c`.
    static std::pair<Queue::const_iterator, Queue::const_iterator> queuedUnder(
        const Queue& queue, const ZOLClassInfo* c) noexcept;

    // The agent's transaction hook; throws std::bad_alloc when it cannot be made.
    ZOLFunctor1<TransactionTrigger> ownHook();
    // The storage, made on first use; throws std::bad_alloc when it cannot be.
    Subscriptions& ownSubscriptions();
    // addSubscriber and addWeakSubscriber.
    void addEventSubscription(const EventHandler& handler, const std::bitset<64>& mask, int count,
                              bool weak);
    void addNotificationSubscription(const NotificationHandler& handler, const ZOLClassInfo& c,
                                     int count, bool weak);
    void notifyPublisher();
    // Whether events or notifications are pending.
    bool hasPending() const noexcept {
        return pendingEvents.any() || !pendingNotifications.empty();
    }
    void orphanMembers();
    // Whether the hook of this object's class is another than onNotificationTxn's own.
    bool overridesTxnHook() const noexcept;
    // Lets the next transaction's start pass the agent by when it has nothing to do.
    void claimQuietStart() noexcept;
    void sweepSubscriptions() noexcept;
    void sweepNotificationHooks() noexcept;
    // The steps of a pass, serving the first `bound` entries of their list;
    // `borrowed`: the pass holds a reference on the agent that outlives the step.
    void serveNotifications(std::size_t bound, bool borrowed);
    void serveEvents(std::size_t bound, bool borrowed);
    // The loops of the two, compiled with and without timing of each call.
    template <bool Timed>
    void serveNotificationSubscribers(const ZOLSharedConstPointer<ZOLNotificationAgent>& self,
                                      const Queue& clones, std::size_t bound);
    template <bool Timed>
    void serveEventSubscribers(const ZOLSharedConstPointer<ZOLNotificationAgent>& self,
                               const std::bitset<64>& events, std::size_t bound);

    // The subscription storage; null until the first subscription.
    std::unique_ptr<Subscriptions> subscriptions;
    // Passes running on this agent, over both subscription lists.
    zol_detail::ListWalks passes;
    std::bitset<64> pendingEvents;
    std::vector<ZOLFunctor0> notificationHooks;
    Queue pendingNotifications;
    // An emptied queue kept from the last pass for the next one's posts.
    Queue spareQueue;
    zol_detail::ListWalks notificationHookWalks;
};

// ---- the definitions of subscribe and unsubscribe ----

template <class S, class M>
requires(!std::is_base_of_v<ZOLNotificationBase, S>) void ZOLNotificationAgent::subscribe(
    const S& subscriber, M member, const std::bitset<64>& mask, int count) {
    if constexpr (zol_detail::isWeakSubscriber<S>) {
        // Held while subscribing; a subscriber that has gone subscribes nothing.
        const auto live = subscriber.lock();
        if (!live) return;
        const EventHandler handler = ZOLMakeEventHandler(live.get(), member);
        if (!handler.hasBody()) throw std::bad_alloc();
        const zol_detail::ScopedLevel level(this, zol_detail::ScopedLevel::Write);
        addWeakSubscriber(handler, mask, count);
    } else {
        const EventHandler handler = ZOLMakeEventHandler(subscriber, member);
        if (!handler.hasBody()) throw std::bad_alloc();
        const zol_detail::ScopedLevel level(this, zol_detail::ScopedLevel::Write);
        addSubscriber(handler, mask, count);
    }
}

template <class N, class S, class M>
requires std::is_base_of_v<ZOLNotificationBase, N>
void ZOLNotificationAgent::subscribe(const S& subscriber, M member, int count) {
    static_assert(ZOLOwnClassRecord<N>,
                  "subscribe<N>: the notification's class N lacks its own ZOL_DECLARE_CLASS(N) "
                  "(and ZOL_IMPLEMENT_CLASS in its source): the subscription would listen to "
                  "its base class's notifications");
    if constexpr (zol_detail::isWeakSubscriber<S>) {
        const auto live = subscriber.lock();
        if (!live) return;
        const NotificationHandler handler = ZOLMakeNotificationHandler<N>(live.get(), member);
        if (!handler.hasBody()) throw std::bad_alloc();
        const zol_detail::ScopedLevel level(this, zol_detail::ScopedLevel::Write);
        addWeakSubscriber(handler, N::ClassInfo(), count);
    } else {
        const NotificationHandler handler = ZOLMakeNotificationHandler<N>(subscriber, member);
        if (!handler.hasBody()) throw std::bad_alloc();
        const zol_detail::ScopedLevel level(this, zol_detail::ScopedLevel::Write);
        addSubscriber(handler, N::ClassInfo(), count);
    }
}

template <class S, class M>
requires(!std::is_base_of_v<ZOLNotificationBase, S>) void ZOLNotificationAgent::unsubscribe(
    const S& subscriber, M member) {
    if constexpr (zol_detail::isWeakSubscriber<S>) {
        // Once the object has gone, its subscription ends at the next pass; its
        // address may already belong to another object.
        const auto live = subscriber.lock();
        if (live) unsubscribe(live.get(), member);
    } else {
        const EventHandler handler = ZOLMakeEventHandler(subscriber, member);
        const zol_detail::ScopedLevel level(this, zol_detail::ScopedLevel::Write);
        removeSubscriber(handler);
    }
}

template <class N, class S, class M>
requires std::is_base_of_v<ZOLNotificationBase, N>
void ZOLNotificationAgent::unsubscribe(const S& subscriber, M member) {
    if constexpr (zol_detail::isWeakSubscriber<S>) {
        const auto live = subscriber.lock();
        if (live) unsubscribe<N>(live.get(), member);
    } else {
        const NotificationHandler handler = ZOLMakeNotificationHandler<N>(subscriber, member);
        const zol_detail::ScopedLevel level(this, zol_detail::ScopedLevel::Write);
        removeSubscriber(handler, N::ClassInfo());
    }
}
