// ZOLNotificationAgent.h
//
// ZOLNotificationAgent: a shared object that collects events (0 to 63) and
// notification messages posted during a write transaction of its lock and
// delivers them to subscribed callbacks when the transaction ends.
// Nested types: EventSubEntry and NotifSubEntry, one subscription each.

#pragma once

#include <bitset>
#include <cstdint>
#include <map>
#include <vector>

#include "ZOLClassRecord.h"
#include "ZOLFunctor.h"
#include "ZOLNotificationBase.h"
#include "ZOLObjectModelExport.h"
#include "ZOLSharedHandle.h"
#include "ZOLSharedObject.h"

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
/// Changes during a pass: a subscription removed during a pass (also by its
/// own callback, or by orphaning the agent) receives nothing more in it; one
/// added is served from the next pass on; the same holds for notification
/// hooks. A nested notifySubscribers delivers what is pending at that moment.
///
/// Lifetime: a subscription holds a reference on its subscriber object until
/// it ends. Drop the last reference to an agent only outside its own
/// callbacks, or rely on the pass's own reference while one runs.
class ZOL_OBJECTMODEL_API ZOLNotificationAgent : public ZOLSharedObject {
    ZOL_DECLARE_SHARED_CLASS(ZOLNotificationAgent)

  public:
    using EventMask = std::bitset<64>;
    using EventHandler =
        ZOLFunctor2<const ZOLSharedConstPointer<ZOLNotificationAgent>&, const std::bitset<64>&>;
    using NotificationHandler =
        ZOLFunctor2<const ZOLSharedConstPointer<ZOLNotificationAgent>&, const ZOLNotificationBase*>;

    /// One event subscription.
    class EventSubEntry {
      public:
        ZOLSharedHandle<ZOLSharedObject> subscriber;
        EventHandler handler;
        std::bitset<64> mask;
        bool sharesLock = false;
        std::int32_t remaining = -1;
        bool removed = false;       // ended during a pass; dropped when the pass ends
        bool maskDeferred = false;  // set during a pass; `nextMask` applies when it ends
        std::bitset<64> nextMask;
    };

    /// One notification subscription.
    class NotifSubEntry {
      public:
        ZOLSharedHandle<ZOLSharedObject> subscriber;
        NotificationHandler handler;
        const ZOLClassInfo* classInfo = nullptr;
        std::int32_t remaining = -1;
        bool removed = false;  // ended during a pass; dropped when the pass ends
    };

    /// Subscribes `handler` to the events of `mask` for `count` deliveries
    /// (negative: unlimited; 0 and 1: one). Caller holds the write level.
    /// Throws ZOLEAlreadyRegistered for a handler already subscribed to events,
    /// ZOLEInvalidArgument for a handler without body.
    void addSubscriber(const EventHandler& handler, const std::bitset<64>& mask, int count);
    /// Subscribes `handler` to notifications of exactly the class of `c`.
    /// Throws ZOLEAlreadyRegistered for the same handler and record twice.
    void addSubscriber(const NotificationHandler& handler, const ZOLClassInfo& c, int count);
    /// Ends the event subscription of `handler`; ignored when there is none.
    void removeSubscriber(const EventHandler& handler);
    /// Ends the subscription of `handler` to `c`; ignored when there is none.
    void removeSubscriber(const NotificationHandler& handler, const ZOLClassInfo& c);
    /// Overwrites `out` with the mask of `handler`'s subscription, if any.
    void getEventMask(const EventHandler& handler, std::bitset<64>& out) const;
    /// Replaces the mask of `handler`'s subscription, if any; from the next pass on.
    void setEventMask(const EventHandler& handler, const std::bitset<64>& mask);
    /// Whether a live subscription of `handler` exists.
    bool hasSubscriber(const EventHandler& handler) const;
    /// Whether a live subscription of `handler` to `c` exists.
    bool hasSubscriber(const NotificationHandler& handler, const ZOLClassInfo& c) const;

    /// Runs a delivery pass now, on the calling thread, under whatever lock it holds.
    void notifySubscribers();

  protected:
    /// With true a lock of its own; installs the agent's transaction hook.
    explicit ZOLNotificationAgent(bool privateLock = true);
    /// Copies the shared-object part only: no subscription, hook or pending post.
    ZOLNotificationAgent(const ZOLNotificationAgent& source, ZOLDynamicObject::CopyMode mode);
    ~ZOLNotificationAgent() override;

    /// Event operations; numbers of 64 and more throw std::out_of_range.
    void postEvent(unsigned n) { pendingEvents.set(n); }
    /// Withdraws event `n`.
    void cancelEvent(unsigned n) { pendingEvents.reset(n); }
    /// Withdraws every pending event.
    void cancelEvents() noexcept { pendingEvents.reset(); }
    /// Whether event `n` is pending.
    bool testEvent(unsigned n) const { return pendingEvents.test(n); }
    /// The pending events.
    std::bitset<64> getEvents() const noexcept { return pendingEvents; }

    /// Queues a clone of `n` under its class record, after those already
    /// queued there. Throws std::bad_alloc, queuing nothing, when the clone
    /// cannot be made.
    void postNotification(const ZOLNotificationBase& n);
    /// Destroys every clone queued under exactly `c`.
    void cancelNotification(const ZOLClassInfo& c);
    /// Destroys every queued clone.
    void cancelNotifications() noexcept;
    /// Whether a clone is queued under exactly `c`.
    bool testNotification(const ZOLClassInfo& c) const;

    /// Drops the hook, the subscriptions and everything pending; runs once.
    void orphanObject() override;

    /// The agent's transaction hook: TxnBegin discards what is pending,
    /// TxnEnd runs a delivery pass; on the owner thread of an abandoned
    /// transaction (ZOLWriteTransaction) TxnEnd discards what is pending too.
    virtual void onNotificationTxn(TransactionTrigger t);

    /// Adds a hook that runs at the start of every pass. Throws
    /// ZOLEAlreadyRegistered for a hook already added, ZOLEInvalidArgument for
    /// one without body.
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
    using EventList = std::vector<EventSubEntry>;
    using NotifList = std::vector<NotifSubEntry>;
    using Queue = std::multimap<const ZOLClassInfo*, ZOLNotificationBase*>;

    EventList::iterator findSubscriber(const EventHandler& handler);
    EventList::const_iterator findSubscriber(const EventHandler& handler) const;
    NotifList::iterator findSubscriber(const NotificationHandler& handler, const ZOLClassInfo& c);
    NotifList::const_iterator findSubscriber(const NotificationHandler& handler,
                                             const ZOLClassInfo& c) const;

    void notifyPublisher();
    void orphanMembers();
    void endPass() noexcept;
    // The steps of a pass, serving the first `bound` entries of their list.
    void serveNotifications(std::size_t bound);
    void serveEvents(std::size_t bound);

    EventList eventSubscribers;
    std::bitset<64> pendingEvents;
    std::vector<ZOLFunctor0> notificationHooks;
    NotifList notificationSubscribers;
    Queue pendingNotifications;
    // Passes running on this agent, and whether one of them ended a
    // subscription (entries stay in place, marked, until the last pass ends).
    int passDepth = 0;
    bool subscriptionsVacated = false;
    bool masksDeferred = false;
    int hookRunDepth = 0;
    bool hooksVacated = false;
};
