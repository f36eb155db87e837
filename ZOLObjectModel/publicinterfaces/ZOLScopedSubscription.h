// ZOLScopedSubscription.h
//
// ZOLScopedSubscription: a token that owns one event or notification
// subscription of a notification agent and ends it when the token is reset
// or destroyed, without keeping the agent alive.

#pragma once

#include <bitset>

#include "ZOLClassInfo.h"
#include "ZOLNotificationAgent.h"
#include "ZOLObjectModelExport.h"
#include "ZOLSharedHandle.h"

namespace zol_detail {
class SubscriptionLink;
}

/// Owns one subscription of an agent. The factories subscribe the handler
/// under the agent's write level; reset() and the destructor remove the
/// subscription under the agent's write level, which they take themselves.
/// Movable, not copyable; a moved-from or reset token owns nothing.
///
///   auto token = ZOLScopedSubscription::subscribe(agent, handler, mask, -1);
///   ...                              // handler is called by the agent's passes
///   token.reset();                   // or the token goes out of scope
///
/// Identity: the agent holds a wrapper around a copy of the handler. The
/// wrapper has the handler's callee, so the subscription holds its reference
/// on the subscriber object and computes sharesLock as addSubscriber does,
/// and the agent's lookups by the plain handler find it: hasSubscriber,
/// getEventMask, setEventMask and removeSubscriber with the handler work on
/// it, and subscribing the same handler again (directly or through another
/// token) throws ZOLEAlreadyRegistered.
///
/// Lifetime: the token holds no reference on the agent, and the agent's
/// copy of the handler shares only a small link block with the token. The
/// subscription ends when the token removes it, when its countdown runs out,
/// when someone removes it through the plain handler, or when the agent is
/// orphaned or destroyed; the token then owns nothing and reset() does
/// nothing. A token may outlive its agent. The subscription holds a reference
/// on the subscriber object, so a token stored inside its own subscriber ends
/// only by one of those: reset it in the subscriber's orphanObject, or when
/// done with it.
///
/// Threads: a token is a value owned by one thread at a time, like a
/// handle. subscribe and reset block while another thread holds the agent's
/// lock group; on a thread that already holds it they only nest. The agent
/// may be orphaned or destroyed on another thread at any moment: the link's
/// own mutex (a leaf lock) decides who ends the subscription. If reset finds
/// it live, it takes a reference on the agent before it locks it, so the
/// agent cannot go meanwhile; if the agent's destruction has already begun,
/// that destruction ends the subscription and reset leaves it alone. Do not
/// reset while holding a lock that the agent's deliveries take after the
/// agent's own (such as the subscriber's, from a thread that is not running
/// a pass of the agent): a pass on another thread then waits for that lock
/// while reset waits for the agent's.
///
/// Inside a pass: reset from a callback of the same agent (on the delivering
/// thread) only deepens the agent's lock; the subscription receives nothing
/// more in that pass, and the agent drops it when the pass ends.
///
/// Exceptions: reset and the move assignment may end a write transaction of
/// the agent's lock, whose callbacks may throw; they let that exception pass
/// (noexcept(false)), like handles, with the token already empty. The
/// destructor is noexcept, so that a token can be a member of any object: an
/// exception there terminates. Where the agent's callbacks may throw, call
/// reset() before the token goes.
class ZOL_OBJECTMODEL_API ZOLScopedSubscription {
  public:
    using EventHandler = ZOLNotificationAgent::EventHandler;
    using NotificationHandler = ZOLNotificationAgent::NotificationHandler;

    /// Owns nothing.
    ZOLScopedSubscription() noexcept = default;
    ZOLScopedSubscription(ZOLScopedSubscription&& other) noexcept;
    /// Resets this token, then takes over the subscription of `other`.
    ZOLScopedSubscription& operator=(ZOLScopedSubscription&& other) noexcept(false);
    ZOLScopedSubscription(const ZOLScopedSubscription&) = delete;
    ZOLScopedSubscription& operator=(const ZOLScopedSubscription&) = delete;
    /// reset(); terminates if that throws.
    ~ZOLScopedSubscription();

    /// Subscribes `handler` to the events of `mask` for `count` deliveries
    /// (negative: unlimited; 0 and 1: one), under the agent's write level.
    /// Throws ZOLEInvalidArgument for an empty agent handle or a handler
    /// without body, ZOLEAlreadyRegistered for a handler already subscribed
    /// to the agent's events, std::bad_alloc when memory runs out.
    static ZOLScopedSubscription subscribe(ZOLSharedHandle<ZOLNotificationAgent> agent,
                                           const EventHandler& handler, const std::bitset<64>& mask,
                                           int count);
    /// Subscribes `handler` to the notifications of exactly the class of `c`.
    /// Throws as above, ZOLEAlreadyRegistered for the same handler and record.
    static ZOLScopedSubscription subscribe(ZOLSharedHandle<ZOLNotificationAgent> agent,
                                           const NotificationHandler& handler,
                                           const ZOLClassInfo& c, int count);

    /// Ends the subscription if the agent still has it; the token is empty
    /// afterwards in any case.
    void reset() noexcept(false);

    /// Whether the agent still holds the subscription. A snapshot: another
    /// thread may end it at any moment, and one removed during a pass counts
    /// until the pass lets go of it.
    bool isActive() const noexcept;

  private:
    explicit ZOLScopedSubscription(zol_detail::SubscriptionLink* link_) noexcept : link(link_) {}

    // Shared with the agent's copies of the handler; null when the token owns nothing.
    zol_detail::SubscriptionLink* link = nullptr;
};
