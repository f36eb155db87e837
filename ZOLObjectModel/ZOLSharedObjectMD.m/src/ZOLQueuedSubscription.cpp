// SPDX-License-Identifier: Apache-2.0
// ZOLQueuedSubscription.cpp
//
// A queued subscription's agent-side handler hands each delivery to the
// application's executor as a task; the task, on the executor's thread,
// takes the subscriber's write level and runs the callable. A delivery is
// counted: the executor may copy the task, and whichever copy runs first
// takes what it carries; the last copy to go frees it.

#include "ZOLQueuedSubscription.h"

#include <functional>
#include <memory>
#include <new>
#include <typeinfo>
#include <utility>
#include <vector>

#include "ZOLChecks.h"
#include "ZOLFunctor.h"
#include "ZOLQueuedHandlers.h"
#include "ZOLScopeExit.h"
#include "ZOLSharedHandle.h"
#include "ZOLSubscriptionRules.h"
#include "ZOLSysLocks.h"

using zol_detail::asNotification;

namespace {

using AgentRef = ZOLSharedConstPointer<ZOLNotificationAgent>;
using Notes = std::vector<ZOLNotificationBase*>;

void deleteAll(Notes& notes) noexcept {
    for (ZOLNotificationBase* note : notes) delete note;
    notes.clear();
}

}  // namespace

/// What one task carries, and whether a copy of it has run. The fields
/// below `mutex` are guarded by the channel's mutex: passes merge into a
/// waiting delivery while a task of it may be starting on another thread.
class ZOLQueuedChannel::Delivery {
  public:
    // Starts with two counts: the task's and the handing pass's.
    Delivery(ZOLQueuedChannel* channel_, const Subscriber& subscriber_,
             const std::bitset<64>& events_, ZOLNotificationBase* note)
        : channel(channel_), subscriber(subscriber_), events(events_) {
        if (note != nullptr) notes.push_back(note);
        channel->retain();
        zol_detail::queuedTaskWaiting(channel,
                                      subscriber.strong.get());  // null for a weak subscriber
    }
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    void retain() noexcept { references.fetch_add(1, std::memory_order_relaxed); }
    void release() noexcept {
        if (references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    // Adds a later delivery to this one, still waiting; with Latest the
    // newest notification takes the place of the one waiting, so the task's
    // storage is reused. Returns the notification it replaced, to be freed
    // outside the lock. Does not throw with Latest, whose task always carries
    // one notification. The caller holds the channel's mutex.
    ZOLNotificationBase* merge(const std::bitset<64>& more, ZOLNotificationBase* note,
                               bool latest) {
        events |= more;
        if (note == nullptr) return nullptr;
        if (latest && !notes.empty()) return std::exchange(notes.back(), note);
        notes.push_back(note);
        return nullptr;
    }

    // The executor threw: no copy of the task may run from now on. True when
    // one had already taken the delivery, which then counts as delivered.
    bool abandon() noexcept {
        Notes dropped;
        bool ran = false;
        {
            ZOLSysLockGuard guard(channel->mutex);
            ran = taken;
            taken = true;
            if (channel->waiting == this) channel->waiting = nullptr;
            dropped.swap(notes);
        }
        deleteAll(dropped);
        return ran;
    }

    void run() {
        // A weak subscriber is held for the call, or the task does nothing.
        const ZOLSharedRef<ZOLSharedObject> live = subscriber.hold();
        if (channel->isCancelled() || !live) {
            static_cast<void>(abandon());
            return;
        }
        const ZOLSharedHandle<ZOLSharedObject> locked(live.get(), ZOLSharedBase::WriteLock);
        std::bitset<64> carried;
        Notes carriedNotes;
        {
            ZOLSysLockGuard guard(channel->mutex);
            if (taken) return;
            taken = true;
            if (channel->waiting == this) channel->waiting = nullptr;
            carried = events;
            carriedNotes.swap(notes);
        }
        const ZOLScopeExit freeNotes([&carriedNotes]() noexcept { deleteAll(carriedNotes); });
        // Checked under the subscriber's write level, just before the call.
        if (live->isOrphaned()) channel->orphanSeen.store(true, std::memory_order_release);
        if (channel->isCancelled() || live->isOrphaned() ||
            channel->blocks.load(std::memory_order_acquire) > 0) {
            return;
        }
        if (!channel->forNotifications) {
            channel->runEvents(carried);
            return;
        }
        for (ZOLNotificationBase* note : carriedNotes) {
            // The callable may reset its own token between two notifications.
            if (channel->isCancelled()) return;
            channel->runNotification(*note);
        }
    }

  private:
    ~Delivery() {
        zol_detail::queuedTaskDone(channel);
        if (channel->mode != ZOLCoalesce::None) {
            ZOLSysLockGuard guard(channel->mutex);
            if (channel->waiting == this) channel->waiting = nullptr;
        }
        deleteAll(notes);
        subscriber.reset();
        channel->release();
    }

    std::atomic<int> references{2};
    ZOLQueuedChannel* const channel;
    Subscriber subscriber;
    // Guarded by the channel's mutex once a pass may merge into it.
    bool taken = false;
    std::bitset<64> events;
    Notes notes;
};

namespace {

// The task given to the executor: one count on a delivery.
class TaskRef {
  public:
    explicit TaskRef(ZOLQueuedChannel::Delivery* delivery_) noexcept : delivery(delivery_) {}
    TaskRef(const TaskRef& other) noexcept : delivery(other.delivery) { delivery->retain(); }
    TaskRef(TaskRef&& other) noexcept : delivery(std::exchange(other.delivery, nullptr)) {}
    TaskRef& operator=(const TaskRef&) = delete;
    TaskRef& operator=(TaskRef&&) = delete;
    ~TaskRef() {
        if (delivery != nullptr) delivery->release();
    }
    void operator()() const { delivery->run(); }

  private:
    ZOLQueuedChannel::Delivery* delivery;
};

}  // namespace

ZOLQueuedChannel::ZOLQueuedChannel(Executor executor_, Subscriber subscriber_, ZOLCoalesce mode_,
                                   int count, bool forNotifications_)
    : executor(std::move(executor_)),
      subscriber(std::move(subscriber_)),
      mode(mode_),
      remaining(zol_detail::startCountdown(count)),
      forNotifications(forNotifications_) {}

ZOLQueuedChannel::~ZOLQueuedChannel() = default;

void ZOLQueuedChannel::release() noexcept {
    if (references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void ZOLQueuedChannel::ended() noexcept {
    if (!exhausted.load(std::memory_order_acquire)) cancel();
    subscriber.reset();
}

bool ZOLQueuedChannel::countDown() noexcept {
    if (!zol_detail::countDownDelivery(remaining)) return false;
    exhausted.store(true, std::memory_order_release);
    return true;
}

bool ZOLQueuedChannel::handOver(const std::bitset<64>& events) {
    return handOverDelivery(events, nullptr);
}

bool ZOLQueuedChannel::handOver(const ZOLNotificationBase* note) {
    if (note == nullptr) return false;  // a clone that failed when posted: nothing to carry
    ZOLNotificationBase* const copy = note->clone();
    if (copy == nullptr) throw std::bad_alloc();
    return handOverDelivery(std::bitset<64>(), copy);
}

bool ZOLQueuedChannel::handOverDelivery(const std::bitset<64>& events, ZOLNotificationBase* copy) {
    std::unique_ptr<ZOLNotificationBase> owned(copy);
    if (remaining == 0) return false;  // ran out earlier in this pass
    if (mode != ZOLCoalesce::None) {
        std::unique_ptr<ZOLNotificationBase> replaced;
        bool merged = false;
        {
            ZOLSysLockGuard guard(mutex);
            if (waiting != nullptr) {
                // The copy passes to the task once merge() has kept it.
                replaced.reset(waiting->merge(events, owned.get(), mode == ZOLCoalesce::Latest));
                static_cast<void>(owned.release());
                merged = true;
            }
        }
        if (merged) return countDown();
    }
    auto* const delivery = new Delivery(this, subscriber, events, owned.get());
    owned.release();
    const ZOLScopeExit dropPassCount([delivery]() noexcept { delivery->release(); });
    if (mode != ZOLCoalesce::None) {
        ZOLSysLockGuard guard(mutex);
        waiting = delivery;
    }
    try {
        executor(Task(TaskRef(delivery)));
    } catch (...) {
        // A task that ran before the executor threw was delivered.
        if (delivery->abandon()) static_cast<void>(countDown());
        throw;
    }
    return countDown();
}

namespace {

// A handler that lends a body to a lookup and never deletes it, so that the
// agent finds a subscription by it without an allocation.
template <class Handler>
class BorrowedHandler final : public Handler {
  public:
    explicit BorrowedHandler(typename Handler::Body* lent) noexcept : Handler(lent) {}
    BorrowedHandler(const BorrowedHandler&) = delete;
    BorrowedHandler& operator=(const BorrowedHandler&) = delete;
    ~BorrowedHandler() override { this->body = nullptr; }
};

// The bodies below are called on their channel, which is no dynamic object: the
// agent sees a callee, so it accepts them, and no subscriber, so the pass takes
// no lock for them.
std::size_t channelHash(const ZOLQueuedChannel* channel) noexcept {
    return std::hash<const ZOLQueuedChannel*>()(channel);
}

// What the agent's handlers of one queued subscription share: a count on the
// channel while the body lives, the channel as callee and method, and
// equality with the bodies of the same class on the same channel (its own
// copies).
template <class Self, class Arg>
class QueuedBody : public _ZOLBaseFunctor2Body<const AgentRef&, Arg> {
  public:
    using Base = _ZOLBaseFunctor2Body<const AgentRef&, Arg>;

    QueuedBody(const QueuedBody&) = delete;
    QueuedBody& operator=(const QueuedBody&) = delete;

    void* callee() const noexcept override { return channel; }
    const void* method() const noexcept override { return channel; }
    bool isEqual(const _ZOLBaseFunctorBody& other) const noexcept override {
        return typeid(other) == typeid(Self) &&
               static_cast<const QueuedBody&>(other).channel == channel;
    }
    bool isLess(const _ZOLBaseFunctorBody& other) const noexcept override {
        if (typeid(other) != typeid(Self)) return this->typeBefore(other);
        return std::less<const ZOLQueuedChannel*>()(channel,
                                                    static_cast<const QueuedBody&>(other).channel);
    }

  protected:
    explicit QueuedBody(ZOLQueuedChannel* channel_) noexcept
        : Base(nullptr, channelHash(channel_)), channel(channel_) {
        channel->retain();
    }
    ~QueuedBody() override { channel->release(); }

    // Hands a delivery over; once the countdown has run out with it (also when
    // the executor threw after the task ran), retires the subscription, which
    // needs no allocation. Runs inside a pass of the agent, which keeps this
    // body until the pass ends.
    template <class HandOver>
    void deliver(const AgentRef& agent, HandOver handOver) {
        auto& target = const_cast<ZOLNotificationAgent&>(*agent);
        if (channel->subscriberOrphaned() || channel->subscriberGone()) {
            static_cast<Self*>(this)->retireFrom(target);
            return;
        }
        bool ranOut = false;
        try {
            ranOut = handOver();
        } catch (...) {
            if (channel->hasRunOut()) static_cast<Self*>(this)->retireFrom(target);
            throw;
        }
        if (ranOut) static_cast<Self*>(this)->retireFrom(target);
    }

    ZOLQueuedChannel* const channel;
};

// The agent's handler of a queued event subscription.
class QueuedEventBody final : public QueuedBody<QueuedEventBody, const std::bitset<64>&> {
  public:
    explicit QueuedEventBody(ZOLQueuedChannel* channel_) noexcept : QueuedBody(channel_) {}

    void invoke(const AgentRef& agent, const std::bitset<64>& events) override {
        deliver(agent, [&] { return channel->handOver(events); });
    }
    Base* clone() const override { return new QueuedEventBody(channel); }

    void retireFrom(ZOLNotificationAgent& agent) {
        agent.removeSubscriber(BorrowedHandler<ZOLNotificationAgent::EventHandler>(this));
    }
};

// The agent's handler of a queued notification subscription to `classInfo`.
class QueuedNotificationBody final
    : public QueuedBody<QueuedNotificationBody, const ZOLNotificationBase*> {
  public:
    QueuedNotificationBody(ZOLQueuedChannel* channel_, const ZOLClassInfo& classInfo_) noexcept
        : QueuedBody(channel_), classInfo(classInfo_) {}

    void invoke(const AgentRef& agent, const ZOLNotificationBase* note) override {
        deliver(agent, [&] { return channel->handOver(note); });
    }
    Base* clone() const override { return new QueuedNotificationBody(channel, classInfo); }

    void retireFrom(ZOLNotificationAgent& agent) {
        agent.removeSubscriber(BorrowedHandler<ZOLNotificationAgent::NotificationHandler>(this),
                               classInfo);
    }

  private:
    const ZOLClassInfo& classInfo;
};

}  // namespace

namespace zol_detail {

ZOLNotificationAgent::EventHandler makeQueuedEventHandler(ZOLQueuedChannel* channel) {
    return ZOLNotificationAgent::EventHandler(new QueuedEventBody(channel));
}

ZOLNotificationAgent::NotificationHandler makeQueuedNotificationHandler(ZOLQueuedChannel* channel,
                                                                        const ZOLClassInfo& c) {
    return ZOLNotificationAgent::NotificationHandler(new QueuedNotificationBody(channel, c));
}

}  // namespace zol_detail
