// SPDX-License-Identifier: Apache-2.0
// ZOLQueuedSubscription.h
//
// What the queued subscriptions of ZOLScopedSubscription rest on: ZOLCoalesce,
// how deliveries waiting for the executor combine, and the channel shared by
// a queued subscription's token, the agent's copies of its handler and the
// tasks it has handed to the executor.
// Helper types: ZOLQueuedChannel, and its callable-holding subclasses in zol_detail.

#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include "ZOLClassInfo.h"
#include "ZOLNotificationAgent.h"
#include "ZOLNotificationBase.h"
#include "ZOLObjectModelExport.h"
#include "ZOLSharedObject.h"
#include "ZOLSharedRef.h"
#include "ZOLSysLocks.h"
#include "ZOLThreadAnnotations.h"
#include "ZOLWeakHandle.h"

/// How a queued subscription treats a delivery while one of its tasks has
/// been handed to the executor and has not started yet.
enum class ZOLCoalesce {
    /// Every delivery is a task of its own.
    None,
    /// The delivery joins the waiting task: events are or-ed into its mask,
    /// notifications appended to its copies (the callable runs once for each,
    /// in order).
    Merge,
    /// As Merge, but a waiting task keeps only the newest notification; for
    /// events it is Merge.
    Latest,
};

/// The state of one queued subscription, counted: the token's link, every
/// copy of the handler inside the agent and every task handed to the
/// executor hold one count each, so the channel lives until the last of them
/// goes, on whichever thread that is.
///
/// It holds the executor, the callable (in a subclass), the reference on the
/// subscriber object while the agent holds the subscription, the countdown,
/// the block count and the task waiting to start for coalescing.
///
/// Threads: handOver runs in the agent's passes, which the agent's lock
/// serialises; the countdown and the subscriber reference are read and
/// written there only, and released once when the agent lets the
/// subscription go. `mutex` (a leaf spin lock, held only briefly and never
/// while calling out) guards the waiting task. `cancelled` and `blocks` are atomics that tasks
/// read on the executor's threads.
class ZOL_OBJECTMODEL_API ZOLQueuedChannel {
  public:
    using Task = std::function<void()>;
    using Executor = std::function<void(Task)>;
    class Delivery;
    /// The subscriber object: a reference on it, or for a weak subscription
    /// a weak handle to it; both empty when there is none.
    struct Subscriber {
        ZOLSharedRef<ZOLSharedObject> strong;
        ZOLWeakHandle<ZOLSharedObject> weak;

        explicit operator bool() const noexcept { return strong || weak.isBound(); }
        /// A reference for one task's call; empty once a weak subscriber has gone.
        ZOLSharedRef<ZOLSharedObject> hold() const noexcept {
            return strong ? strong : weak.lock();
        }
        void reset() noexcept {
            strong.reset();
            weak.reset();
        }
    };

    ZOLQueuedChannel(const ZOLQueuedChannel&) = delete;
    ZOLQueuedChannel& operator=(const ZOLQueuedChannel&) = delete;

    void retain() noexcept { references.fetch_add(1, std::memory_order_relaxed); }
    void release() noexcept;

    /// In a pass of the agent: hands the events (or a copy of the
    /// notification) to the executor, or adds them to the waiting task.
    /// True when the countdown has run out with this delivery. Passes on the
    /// executor's exception, having counted nothing unless the task had run.
    bool handOver(const std::bitset<64>& events);
    bool handOver(const ZOLNotificationBase* note);
    /// The countdown has run out: the agent is to let the subscription go.
    bool hasRunOut() const noexcept { return exhausted.load(std::memory_order_acquire); }
    /// A task found the subscriber orphaned: the agent's next pass lets the
    /// subscription go without handing anything over.
    bool subscriberOrphaned() const noexcept { return orphanSeen.load(std::memory_order_acquire); }
    /// A weak subscriber has gone: the agent's next pass lets the
    /// subscription go without handing anything over.
    bool subscriberGone() const noexcept {
        return subscriber.weak.isBound() && subscriber.weak.expired();
    }

    /// The token was reset, or the agent let the subscription go without its
    /// countdown running out: outstanding tasks do nothing.
    void cancel() noexcept { cancelled.store(true, std::memory_order_release); }
    /// The agent no longer holds the subscription: drops the subscriber reference.
    void ended() noexcept;

    bool isCancelled() const noexcept { return cancelled.load(std::memory_order_acquire); }
    bool hasExecutor() const noexcept { return static_cast<bool>(executor); }

    /// The block count of the subscription's token.
    std::atomic<int> blocks{0};

  protected:
    ZOLQueuedChannel(Executor executor_, Subscriber subscriber_, ZOLCoalesce mode_, int count,
                     bool forNotifications_);
    virtual ~ZOLQueuedChannel();

    // Run the callable on the task's thread, under the subscriber's write level.
    virtual void runEvents(const std::bitset<64>& events) = 0;
    virtual void runNotification(const ZOLNotificationBase& note) = 0;

  private:
    bool handOverDelivery(const std::bitset<64>& events, ZOLNotificationBase* copy);
    bool countDown() noexcept;

    std::atomic<int> references{1};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> exhausted{false};   // the countdown ran out: tasks handed over still run
    std::atomic<bool> orphanSeen{false};  // set by a task, under the subscriber's write level
    const Executor executor;
    Subscriber subscriber;
    const ZOLCoalesce mode;
    std::int32_t remaining;
    const bool forNotifications;
    ZOLSpinLock mutex;
    Delivery* waiting ZOL_GUARDED_BY(mutex) = nullptr;
};

namespace zol_detail {

template <class F>
class QueuedEventCall final : public ZOLQueuedChannel {
  public:
    template <class G>
    QueuedEventCall(Executor executor_, Subscriber subscriber_, ZOLCoalesce mode_, int count, G&& f)
        : ZOLQueuedChannel(std::move(executor_), std::move(subscriber_), mode_, count, false),
          callable(std::forward<G>(f)) {}

  private:
    // No agent reaches a task: its callable takes the events or nothing.
    void runEvents(const std::bitset<64>& events) override {
        callWithEvents(callable, SubscriptionAgentRef(), events);
    }
    void runNotification(const ZOLNotificationBase&) override {}

    F callable;
};

template <class N, class F>
class QueuedNotificationCall final : public ZOLQueuedChannel {
  public:
    template <class G>
    QueuedNotificationCall(Executor executor_, Subscriber subscriber_, ZOLCoalesce mode_, int count,
                           G&& f)
        : ZOLQueuedChannel(std::move(executor_), std::move(subscriber_), mode_, count, true),
          callable(std::forward<G>(f)) {}

  private:
    void runEvents(const std::bitset<64>&) override {}
    void runNotification(const ZOLNotificationBase& note) override {
        const N* const typed = asNotification<N>(&note);
        if (typed != nullptr) callWithNotification<N>(callable, SubscriptionAgentRef(), *typed);
    }

    F callable;
};

template <class F>
inline constexpr bool isQueuedEventCallable =
    std::is_invocable_v<F&, const std::bitset<64>&> || std::is_invocable_v<F&>;

}  // namespace zol_detail
