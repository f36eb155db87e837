// SPDX-License-Identifier: Apache-2.0
// ZOLScopedSubscription.cpp
//
// The token and the agent's copies of its handler meet in a link block: a
// leaf spin lock, the agent (null once the subscription has ended), the number
// of linked bodies living inside the agent, and whether the token still
// holds the block. The block goes when neither the token nor a body holds it.
// It also carries the token's block count and, for a queued subscription, a
// count on the channel that its tasks share.
//
// Why the agent pointer may be used under the link's lock: every linked
// body inside the agent lives in the agent's subscription lists, or in a
// local of the agent's own member function that removes it, so all of them
// are destroyed before the agent's storage is freed. While the pointer is
// set, at least one body is alive, so the agent's storage is too, and
// tryRetain tells a live agent from one whose destruction has begun.

#include "ZOLScopedSubscription.h"

#include <atomic>
#include <functional>
#include <new>
#include <typeinfo>
#include <utility>

#include "ZOLException.h"
#include "ZOLFunctor.h"
#include "ZOLLibrarySource.h"
#include "ZOLQueuedHandlers.h"
#include "ZOLScopeExit.h"
#include "ZOLSubscriptionRules.h"
#include "ZOLSysLocks.h"
#include "ZOLThreadAnnotations.h"

ZOL_LIBRARY_SOURCE(ZOLScopedSubscription)

namespace {

using AgentRef = ZOLSharedConstPointer<ZOLNotificationAgent>;
using EventHandler = ZOLNotificationAgent::EventHandler;
using NotificationHandler = ZOLNotificationAgent::NotificationHandler;

}  // namespace

namespace zol_detail {

class SubscriptionLink {
  public:
    explicit SubscriptionLink(ZOLNotificationAgent* agent_) noexcept : agent(agent_) {}
    SubscriptionLink(const SubscriptionLink&) = delete;
    SubscriptionLink& operator=(const SubscriptionLink&) = delete;
    ~SubscriptionLink() {
        if (channel != nullptr) channel->release();
    }

    // A queued subscription's tasks read the count in its channel.
    std::atomic<int>& blockCount() noexcept {
        return channel != nullptr ? channel->blocks : ownBlocks;
    }
    bool isBlocked() noexcept { return blockCount().load(std::memory_order_acquire) > 0; }

    void enterBody() noexcept {
        ZOLSysLockGuard guard(lock);
        ++bodies;
    }

    // A body inside the agent is gone; once the subscription is in place, the
    // last one ends it.
    void leaveBody() noexcept {
        bool last = false;
        // Held past the unlock: the token may delete the link at once.
        ZOLQueuedChannel* ended = nullptr;
        {
            ZOLSysLockGuard guard(lock);
            --bodies;
            if (bodies == 0 && armed) {
                agent = nullptr;
                ended = channel;
                if (ended != nullptr) ended->retain();
            }
            last = bodies == 0 && !tokenHeld;
        }
        if (ended != nullptr) {
            ended->ended();
            ended->release();
        }
        if (last) delete this;
    }

    // addSubscriber has returned: from now on the bodies' count decides.
    void arm() noexcept {
        ZOLSysLockGuard guard(lock);
        armed = true;
        if (bodies == 0) agent = nullptr;
    }

    bool isLive() noexcept {
        ZOLSysLockGuard guard(lock);
        return armed && agent != nullptr;
    }

    // The agent while the subscription is live, with the outcome of
    // tryRetain on it; Dying and no agent when there is nothing to remove.
    ZOLNotificationAgent* retainAgent(ZOLCountedObject::RetainResult& retained) noexcept {
        ZOLSysLockGuard guard(lock);
        retained = ZOLCountedObject::RetainResult::Dying;
        if (!armed || agent == nullptr) return nullptr;
        retained = agent->tryRetain();
        return retained == ZOLCountedObject::RetainResult::Dying ? nullptr : agent;
    }

    // The token lets go: its keys go now, the block when no body is left.
    void dropToken() noexcept {
        eventKey = EventHandler();
        notificationKey = NotificationHandler();
        bool last = false;
        {
            ZOLSysLockGuard guard(lock);
            tokenHeld = false;
            last = bodies == 0;
        }
        if (last) delete this;
    }

    // Marks the agent's entry as the block count now says; under its write level.
    void markBlocked(ZOLNotificationAgent& target) noexcept {
        const bool blocked = isBlocked();
        if (classInfo != nullptr) {
            target.setSubscriberBlocked(notificationKey, *classInfo, blocked);
        } else {
            target.setSubscriberBlocked(eventKey, blocked);
        }
    }

    void removeFrom(ZOLNotificationAgent& target) {
        if (classInfo != nullptr) {
            target.removeSubscriber(notificationKey, *classInfo);
        } else {
            target.removeSubscriber(eventKey);
        }
    }

    // Set by the factory before the agent sees the link; used by the token only.
    const ZOLClassInfo* classInfo = nullptr;
    // Set by the factory before the agent sees the link, with a count of its own.
    ZOLQueuedChannel* channel = nullptr;
    EventHandler eventKey;
    NotificationHandler notificationKey;

  private:
    ZOLSpinLock lock;  // a leaf: held for a few instructions, never while calling out
    ZOLNotificationAgent* agent ZOL_GUARDED_BY(lock);
    int bodies ZOL_GUARDED_BY(lock) = 0;
    bool armed ZOL_GUARDED_BY(lock) = false;
    bool tokenHeld ZOL_GUARDED_BY(lock) = true;
    std::atomic<int> ownBlocks{0};
};

}  // namespace zol_detail

namespace {

using zol_detail::SubscriptionLink;

// The body the agent holds: a copy of the user's body behind a link. It
// reports the user's callee and identity hash, so the agent's subscriber,
// sharesLock and index are the user's. The agent's copies are counted in the
// link; the token's key is not.
template <class B>
class LinkedBody final : public _ZOLBaseFunctor2Body<const AgentRef&, B> {
    using Base = _ZOLBaseFunctor2Body<const AgentRef&, B>;

  public:
    // Takes `inner_` over.
    LinkedBody(SubscriptionLink* link_, Base* inner_, bool counted_) noexcept
        : Base(inner_->dynamicCallee(), inner_->identityHash()),
          link(link_),
          inner(inner_),
          counted(counted_) {
        if (counted) link->enterBody();
    }
    ~LinkedBody() override {
        delete inner;
        if (counted) link->leaveBody();
    }
    LinkedBody(const LinkedBody&) = delete;
    LinkedBody& operator=(const LinkedBody&) = delete;

    void* callee() const noexcept override { return inner->callee(); }
    const void* method() const noexcept override { return inner->method(); }

    // Another linked body is equal when it shares the link; any other body
    // when it equals the wrapped one, so that the agent's lookups by the
    // plain handler find the subscription.
    bool isEqual(const _ZOLBaseFunctorBody& other) const noexcept override {
        if (typeid(other) == typeid(LinkedBody)) {
            return static_cast<const LinkedBody&>(other).link == link;
        }
        return inner->isEqual(other);
    }
    bool isLess(const _ZOLBaseFunctorBody& other) const noexcept override {
        if (typeid(other) != typeid(LinkedBody)) return this->typeBefore(other);
        return std::less<const SubscriptionLink*>()(link,
                                                    static_cast<const LinkedBody&>(other).link);
    }

    // Reads the wrapped body before the call and nothing after it: the call
    // may end the subscription. A blocked token's entry is skipped by the
    // agent's passes, so no check is needed here.
    void invoke(const AgentRef& agent, B value) override {
        Base* const target = inner;
        target->invoke(agent, value);
    }
    // The wrapped body's own: the link adds nothing to a call.
    typename Base::DirectCall directCall() noexcept override { return inner->directCall(); }

    // Copies made by the agent live inside it and count in the link.
    Base* clone() const override {
        Base* copy = inner->clone();
        if (copy == nullptr) return nullptr;
        auto* made = new LinkedBody(link, copy, true);
        if (made == nullptr) delete copy;
        return made;
    }

  private:
    SubscriptionLink* const link;
    Base* const inner;
    const bool counted;
};

// The token's key: an uncounted linked body around a copy of `handler`.
template <class B>
ZOLFunctor2<const AgentRef&, B> makeKey(SubscriptionLink* link,
                                        const ZOLFunctor2<const AgentRef&, B>& handler) {
    using Base = _ZOLBaseFunctor2Body<const AgentRef&, B>;
    if (!handler.hasBody()) throw std::bad_alloc();
    Base* inner = handler.getBody()->clone();
    if (inner == nullptr) throw std::bad_alloc();
    auto* key = new LinkedBody<B>(link, inner, false);
    if (key == nullptr) {
        delete inner;
        throw std::bad_alloc();
    }
    return ZOLFunctor2<const AgentRef&, B>(key);
}

void requireArguments(const ZOLSharedHandle<ZOLNotificationAgent>& agent,
                      const ZOLBaseFunctor& handler, int line) {
    if (!agent) throw ZOLEInvalidArgument(u"The agent handle is empty", kSource, line);
    zol_detail::requireCallable(handler, kSource, line);
}

}  // namespace

ZOLScopedSubscription::ZOLScopedSubscription(ZOLScopedSubscription&& other) noexcept
    : link(std::exchange(other.link, nullptr)) {}

ZOLScopedSubscription& ZOLScopedSubscription::operator=(ZOLScopedSubscription&& other) noexcept(
    false) {
    if (this != &other) {
        reset();
        link = std::exchange(other.link, nullptr);
    }
    return *this;
}

ZOLScopedSubscription::~ZOLScopedSubscription() {
    reset();
}

ZOLScopedSubscription ZOLScopedSubscription::subscribe(ZOLSharedHandle<ZOLNotificationAgent> agent,
                                                       const EventHandler& handler,
                                                       const std::bitset<64>& mask, int count) {
    return attach(std::move(agent), handler, mask, count, false);
}

ZOLScopedSubscription ZOLScopedSubscription::subscribeWeak(
    ZOLSharedHandle<ZOLNotificationAgent> agent, const EventHandler& handler,
    const std::bitset<64>& mask, int count) {
    return attach(std::move(agent), handler, mask, count, true);
}

ZOLScopedSubscription ZOLScopedSubscription::subscribe(ZOLSharedHandle<ZOLNotificationAgent> agent,
                                                       const NotificationHandler& handler,
                                                       const ZOLClassInfo& c, int count) {
    return attach(std::move(agent), handler, c, count, false);
}

ZOLScopedSubscription ZOLScopedSubscription::subscribeWeak(
    ZOLSharedHandle<ZOLNotificationAgent> agent, const NotificationHandler& handler,
    const ZOLClassInfo& c, int count) {
    return attach(std::move(agent), handler, c, count, true);
}

ZOLScopedSubscription ZOLScopedSubscription::attach(ZOLSharedHandle<ZOLNotificationAgent> agent,
                                                    const EventHandler& handler,
                                                    const std::bitset<64>& mask, int count,
                                                    bool weak) {
    requireArguments(agent, handler, __LINE__);
    const ZOLSharedHandle<ZOLNotificationAgent> locked(agent, ZOLSharedBase::WriteLock);
    if (locked->hasSubscriber(handler)) {
        throw ZOLEAlreadyRegistered(
            u"The subscriber has already registered the specified event handler", kSource,
            __LINE__);
    }
    ZOLScopedSubscription token(new SubscriptionLink(locked.get()));
    token.link->eventKey = makeKey(token.link, handler);
    if (weak) {
        locked->addWeakSubscriber(token.link->eventKey, mask, count);
    } else {
        locked->addSubscriber(token.link->eventKey, mask, count);
    }
    token.link->arm();
    return token;
}

ZOLScopedSubscription ZOLScopedSubscription::attach(ZOLSharedHandle<ZOLNotificationAgent> agent,
                                                    const NotificationHandler& handler,
                                                    const ZOLClassInfo& c, int count, bool weak) {
    requireArguments(agent, handler, __LINE__);
    const ZOLSharedHandle<ZOLNotificationAgent> locked(agent, ZOLSharedBase::WriteLock);
    if (locked->hasSubscriber(handler, c)) {
        throw ZOLEAlreadyRegistered(
            u"The subscriber has already registered the specified notification handler", kSource,
            __LINE__);
    }
    ZOLScopedSubscription token(new SubscriptionLink(locked.get()));
    token.link->classInfo = &c;
    token.link->notificationKey = makeKey(token.link, handler);
    if (weak) {
        locked->addWeakSubscriber(token.link->notificationKey, c, count);
    } else {
        locked->addSubscriber(token.link->notificationKey, c, count);
    }
    token.link->arm();
    return token;
}

void ZOLScopedSubscription::reset() noexcept(false) {
    SubscriptionLink* const current = std::exchange(link, nullptr);
    if (current == nullptr) return;
    if (current->channel != nullptr) current->channel->cancel();
    // The token's hold on the link goes last, after the removal used its key.
    const ZOLScopeExit dropToken([current]() noexcept { current->dropToken(); });

    ZOLCountedObject::RetainResult retained;
    ZOLNotificationAgent* const agent = current->retainAgent(retained);
    if (agent == nullptr) return;  // ended, or the agent's destruction ends it
    // The reference retainAgent took keeps the agent alive past the release of
    // the lock. An agent that nobody counts is locked through itself, so that
    // no first reference is taken and destroys it on release.
    const ZOLScopedRetain keep(
        retained == ZOLCountedObject::RetainResult::Retained ? agent : nullptr,
        ZOLScopedRetain::adopt);
    const zol_detail::ScopedLevel level(agent, zol_detail::ScopedLevel::Write);
    current->removeFrom(*agent);
}

void ZOLScopedSubscription::throwEmptySubscriber() {
    throw ZOLEInvalidArgument(u"The subscriber is empty", kSource, __LINE__);
}

ZOLScopedSubscription ZOLScopedSubscription::attachQueued(
    ZOLSharedHandle<ZOLNotificationAgent> agent, ZOLQueuedChannel* channel,
    const std::bitset<64>* mask, const ZOLClassInfo* c) {
    // The channel is this call's until the subscription takes it over.
    ZOLQueuedChannel* adopted = channel;
    const ZOLScopeExit releaseAdopted([&adopted]() noexcept {
        if (adopted != nullptr) adopted->release();
    });
    if (!agent) throw ZOLEInvalidArgument(u"The agent handle is empty", kSource, __LINE__);
    if (!channel->hasExecutor()) {
        throw ZOLEInvalidArgument(u"The executor is empty", kSource, __LINE__);
    }
    const ZOLSharedHandle<ZOLNotificationAgent> locked(agent, ZOLSharedBase::WriteLock);
    ZOLScopedSubscription token(new SubscriptionLink(locked.get()));
    token.link->channel = std::exchange(adopted, nullptr);
    if (c != nullptr) {
        token.link->classInfo = c;
        token.link->notificationKey =
            makeKey(token.link, zol_detail::makeQueuedNotificationHandler(channel, *c));
        locked->addSubscriber(token.link->notificationKey, *c, -1);
    } else {
        token.link->eventKey = makeKey(token.link, zol_detail::makeQueuedEventHandler(channel));
        locked->addSubscriber(token.link->eventKey, *mask, -1);
    }
    token.link->arm();
    return token;
}

namespace {

// Runs `change` under the write level of the link's agent while the
// subscription is live; nothing once it has ended or the agent is going.
template <class Change>
void underLiveAgent(SubscriptionLink& link, Change change) {
    ZOLCountedObject::RetainResult retained;
    ZOLNotificationAgent* const agent = link.retainAgent(retained);
    if (agent == nullptr) return;
    const ZOLScopedRetain keep(
        retained == ZOLCountedObject::RetainResult::Retained ? agent : nullptr,
        ZOLScopedRetain::adopt);
    const zol_detail::ScopedLevel level(agent, zol_detail::ScopedLevel::Write);
    change(*agent);
}

}  // namespace

// The count changes first; only a change to or from zero marks the agent's
// entry, under the agent's write level, so a pass sees the block once it is
// marked. The token has one owner at a time, so no two of these race.
void ZOLScopedSubscription::block() noexcept(false) {
    if (link == nullptr) return;
    std::atomic<int>& count = link->blockCount();
    if (count.fetch_add(1, std::memory_order_acq_rel) == 0) markBlockChange(-1);
}

void ZOLScopedSubscription::unblock() noexcept(false) {
    if (link == nullptr) return;
    std::atomic<int>& count = link->blockCount();
    int current = count.load(std::memory_order_relaxed);
    while (current > 0 &&
           !count.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel,
                                        std::memory_order_relaxed)) {
    }
    if (current == 1) markBlockChange(+1);  // the last block ended
}

// The count has just left or reached 0: the agent's entry follows it. When the
// agent's level cannot be taken, `undo` gives the count back and the token
// stays as it was.
void ZOLScopedSubscription::markBlockChange(int undo) {
    bool marked = false;
    try {
        underLiveAgent(*link, [&](ZOLNotificationAgent& agent) {
            link->markBlocked(agent);
            marked = true;
        });
    } catch (...) {
        if (!marked) link->blockCount().fetch_add(undo, std::memory_order_acq_rel);
        throw;
    }
}

bool ZOLScopedSubscription::isBlocked() const noexcept {
    return link != nullptr && link->isBlocked();
}

bool ZOLScopedSubscription::isActive() const noexcept {
    return link != nullptr && link->isLive();
}
