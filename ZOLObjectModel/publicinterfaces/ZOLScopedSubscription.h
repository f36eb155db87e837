// SPDX-License-Identifier: Apache-2.0
// ZOLScopedSubscription.h
//
// ZOLScopedSubscription: a token that owns one event or notification
// subscription of a notification agent and ends it when the token is reset
// or destroyed, without keeping the agent alive; its subscription is served
// on the releasing thread or, queued, by the application's executor, and it
// can be paused. ZOLSubscriptionBlock pauses one for a scope.

#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <new>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "ZOLClassInfo.h"
#include "ZOLNotificationAgent.h"
#include "ZOLObjectModelExport.h"
#include "ZOLQueuedSubscription.h"
#include "ZOLSharedHandle.h"
#include "ZOLSharedRef.h"
#include "ZOLWeakHandle.h"

namespace zol_detail {

class SubscriptionLink;

// Tells apart the handlers made from callables: each factory call gets a new
// number, which the agent's copies keep.
inline std::uint64_t nextCallableIdentity() noexcept {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Whether F has exactly one call operator, a const one.
template <class M>
inline constexpr bool isConstMemberFunction = false;
template <class R, class K, class... A>
inline constexpr bool isConstMemberFunction<R (K::*)(A...) const> = true;
template <class R, class K, class... A>
inline constexpr bool isConstMemberFunction<R (K::*)(A...) const noexcept> = true;
template <class F>
concept HasCallOperator = requires {
    &F::operator();
};
template <class F>
inline constexpr bool hasOneConstCall = [] {
    if constexpr (HasCallOperator<F>) {
        return isConstMemberFunction<decltype(&F::operator())>;
    } else {
        return false;
    }
}();

// A handler body that runs a copy of a callable, bound to a subscriber
// object: the agent takes that object as the subscription's subscriber, holds
// its reference and locks it for each call. Equal only to its own copies.
template <class B, class T, class F, class Call>
class CallableBody final : public _ZOLBaseFunctor2Body<const SubscriptionAgentRef&, B> {
    using Base = _ZOLBaseFunctor2Body<const SubscriptionAgentRef&, B>;

  public:
    CallableBody(T* object_, const F& callable_, std::uint64_t identity_)
        : Base(asDynamicObject(object_),
               static_cast<std::size_t>(identity_ * 0x9E3779B97F4A7C15ULL)),
          object(object_),
          callable(callable_),
          identity(identity_) {}

    void* callee() const noexcept override {
        return const_cast<void*>(static_cast<const volatile void*>(object));
    }
    const void* method() const noexcept override { return &identity; }
    bool isEqual(const _ZOLBaseFunctorBody& other) const noexcept override {
        return typeid(other) == typeid(CallableBody) &&
               static_cast<const CallableBody&>(other).identity == identity;
    }
    bool isLess(const _ZOLBaseFunctorBody& other) const noexcept override {
        if (typeid(other) != typeid(CallableBody)) return this->typeBefore(other);
        return identity < static_cast<const CallableBody&>(other).identity;
    }
    // The agent keeps its entries, and so this body, until a pass that runs
    // the call is over.
    void invoke(const SubscriptionAgentRef& agent, B value) override { run(agent, value); }
    Base* clone() const override { return new CallableBody(object, callable, identity); }
    // A copy of the callable where calling a copy is calling it: one const,
    // non-template call operator and trivially copyable state.
    typename Base::DirectCall directCall() noexcept override {
        if constexpr (hasOneConstCall<F> && Base::template fitsDirectCall<Copy>) {
            return Base::callingCopy(Copy{callable});
        } else {
            return Base::callingBody(this);
        }
    }
    void run(const SubscriptionAgentRef& agent, B value) { Call::run(callable, agent, value); }

  private:
    struct Copy {
        F callable;
        void operator()(const SubscriptionAgentRef& agent, B value) {
            Call::run(callable, agent, value);
        }
    };

    T* const object;
    F callable;
    const std::uint64_t identity;
};

// The calls of a callable's subscription, chosen by its signature.
struct EventCall {
    template <class F>
    static void run(F& f, const SubscriptionAgentRef& agent, const std::bitset<64>& events) {
        callWithEvents(f, agent, events);
    }
};

// Skips what is no N.
template <class N>
struct NotificationCall {
    template <class F>
    static void run(F& f, const SubscriptionAgentRef& agent, const ZOLNotificationBase* note) {
        const N* const typed = asNotification<N>(note);
        if (typed != nullptr) callWithNotification<N>(f, agent, *typed);
    }
};

template <class S>
concept CallableSubscriber = !std::is_base_of_v<ZOLBaseFunctor, S>;

// The handler that runs a copy of `callable` for `subscriber`.
template <class B, class Call, class S, class F>
ZOLFunctor2<const SubscriptionAgentRef&, B> makeCallableHandler(const S& subscriber, F&& callable) {
    using Callable = std::decay_t<F>;
    static_assert(std::is_copy_constructible_v<Callable>,
                  "the agent copies its handlers: the callable must be copyable");
    auto* const object = subscriberPointer(subscriber);
    using T = std::remove_pointer_t<decltype(object)>;
    auto* body = new CallableBody<B, T, Callable, Call>(object, callable, nextCallableIdentity());
    if (body == nullptr) throw std::bad_alloc();
    return ZOLFunctor2<const SubscriptionAgentRef&, B>(body);
}

}  // namespace zol_detail

/// Owns one subscription of an agent. The factories subscribe the handler
/// under the agent's write level; reset() and the destructor remove the
/// subscription under the agent's write level, which they take themselves.
/// Movable, not copyable; a moved-from or reset token owns nothing.
///
///   auto token = ZOLScopedSubscription::subscribe(agent, handler, mask, -1);
///   auto other = ZOLScopedSubscription::subscribe(agent, view, [](const std::bitset<64>& e) {
///       ...                          // runs under view's write level, like a member handler
///   }, ZOLEvents(1, 3));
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

    /// Subscribes the callable `f` (a lambda) to the events of `mask` for
    /// `count` deliveries, bound to `subscriber` (a C* or a handle to C): the
    /// subscription holds its reference on the subscriber and runs a copy of
    /// `f` under the subscriber's write level, as for a member handler. `f`
    /// takes (const ZOLSharedConstPointer<ZOLNotificationAgent>&, const
    /// std::bitset<64>&), only the bitset, or nothing. Each call makes a
    /// subscription of its own, reached only through its token. Throws as
    /// the factory with a handler does. With a ZOLWeakHandle<C> as
    /// `subscriber` the subscription is weak (ZOLNotificationAgent::
    /// addWeakSubscriber): it keeps no reference, `f` never runs once the
    /// subscriber's destructor has begun, and a subscriber already gone gives
    /// an empty token.
    template <class S, class F>
    requires zol_detail::CallableSubscriber<S>
    static ZOLScopedSubscription subscribe(ZOLSharedHandle<ZOLNotificationAgent> agent,
                                           const S& subscriber, F&& f, const std::bitset<64>& mask,
                                           int count = -1) {
        static_assert(
            zol_detail::isEventCallable<std::decay_t<F>>,
            "an event callable takes (const ZOLSharedConstPointer<ZOLNotificationAgent>&, "
            "const std::bitset<64>&), only the bitset, or nothing");
        if constexpr (zol_detail::isWeakSubscriber<S>) {
            const auto live = subscriber.lock();
            if (!live) return ZOLScopedSubscription();
            return subscribeWeak(
                std::move(agent),
                zol_detail::makeCallableHandler<const std::bitset<64>&, zol_detail::EventCall>(
                    live.get(), std::forward<F>(f)),
                mask, count);
        } else {
            return subscribe(
                std::move(agent),
                zol_detail::makeCallableHandler<const std::bitset<64>&, zol_detail::EventCall>(
                    subscriber, std::forward<F>(f)),
                mask, count);
        }
    }
    /// Subscribes the callable `f` to the notifications of exactly N's record;
    /// `f` takes (agent, const N&) or only const N&.
    template <class N, class S, class F>
    requires(std::is_base_of_v<ZOLNotificationBase, N>&&
                 zol_detail::CallableSubscriber<S>) static ZOLScopedSubscription
        subscribe(ZOLSharedHandle<ZOLNotificationAgent> agent, const S& subscriber, F&& f,
                  int count = -1) {
        static_assert(
            ZOLOwnClassRecord<N>,
            "subscribe<N>: the notification's class N lacks its own ZOL_DECLARE_CLASS(N)");
        static_assert(zol_detail::isNotificationCallable<std::decay_t<F>, N>,
                      "a notification callable takes (const "
                      "ZOLSharedConstPointer<ZOLNotificationAgent>&, const N&) or only const N&");
        if constexpr (zol_detail::isWeakSubscriber<S>) {
            const auto live = subscriber.lock();
            if (!live) return ZOLScopedSubscription();
            return subscribeWeak(std::move(agent),
                                 zol_detail::makeCallableHandler<const ZOLNotificationBase*,
                                                                 zol_detail::NotificationCall<N>>(
                                     live.get(), std::forward<F>(f)),
                                 N::ClassInfo(), count);
        } else {
            return subscribe(std::move(agent),
                             zol_detail::makeCallableHandler<const ZOLNotificationBase*,
                                                             zol_detail::NotificationCall<N>>(
                                 subscriber, std::forward<F>(f)),
                             N::ClassInfo(), count);
        }
    }

    /// Subscribes the callable `f` to the events of `mask` for `count`
    /// deliveries, served on the application's threads. In each pass that
    /// delivers to it, on the releasing thread, the subscription does not
    /// call `f`: it hands `executor` (any callable taking a
    /// std::function<void()>) one task carrying the delivery's events, with
    /// no lock of the library held beyond what that thread already holds.
    /// The countdown counts then, so a count of 1 hands over one task. The
    /// task, run on whatever thread the application chooses, takes
    /// `subscriber`'s write level (a C* or a handle to C; the subscription
    /// holds its reference), calls `f` with the events (or with nothing) and
    /// releases the level. `mode` lets later deliveries join a task that has
    /// not started yet (ZOLCoalesce). A task does nothing, freeing what it
    /// carries, when the token has been reset, the agent has been orphaned or
    /// destroyed while holding the subscription, the subscriber has been
    /// orphaned, or the token is blocked when it runs. Tasks run in the order
    /// handed over when the executor runs them in that order. With a
    /// ZOLWeakHandle<C> as `subscriber` nothing keeps the subscriber alive: a
    /// task whose subscriber has gone does nothing, and a pass that meets the
    /// subscription then ends it; a subscriber already gone gives an empty token.
    ///
    /// An executor that throws: the subscription skips this delivery (no
    /// task, no count) and the exception passes out of the pass as a
    /// throwing handler's would. An exception from `f` passes out of the task
    /// to whoever runs it. `f` and `executor` are copied into the
    /// subscription; their copies go when the token, the agent's hold and the
    /// last task have all gone, on whichever thread drops the last of them.
    /// Throws ZOLEInvalidArgument for an empty agent handle, subscriber or
    /// executor, std::bad_alloc when memory runs out.
    template <class S, class E, class F>
    requires zol_detail::CallableSubscriber<S>
    static ZOLScopedSubscription subscribeQueued(ZOLSharedHandle<ZOLNotificationAgent> agent,
                                                 const S& subscriber, E&& executor, F&& f,
                                                 const std::bitset<64>& mask, int count = -1,
                                                 ZOLCoalesce mode = ZOLCoalesce::None) {
        using Callable = std::decay_t<F>;
        static_assert(zol_detail::isQueuedEventCallable<Callable>,
                      "a queued event callable takes const std::bitset<64>& or nothing");
        ZOLQueuedChannel::Subscriber held = queuedSubscriber(subscriber);
        if (!held) return ZOLScopedSubscription();  // a weak subscriber that has gone
        auto* const channel = new zol_detail::QueuedEventCall<Callable>(
            ZOLQueuedChannel::Executor(std::forward<E>(executor)), std::move(held), mode, count,
            std::forward<F>(f));
        return attachQueued(std::move(agent), channel, &mask, nullptr);
    }
    /// The same for the notifications of exactly N's record: each task
    /// carries its own copy of the notification (with Merge, the copies of
    /// every delivery it gathered, and `f` runs once for each, in order), and
    /// `f` takes a const N&. The countdown counts each notification handed
    /// over.
    template <class N, class S, class E, class F>
    requires(std::is_base_of_v<ZOLNotificationBase, N>&&
                 zol_detail::CallableSubscriber<S>) static ZOLScopedSubscription
        subscribeQueued(ZOLSharedHandle<ZOLNotificationAgent> agent, const S& subscriber,
                        E&& executor, F&& f, int count = -1, ZOLCoalesce mode = ZOLCoalesce::None) {
        using Callable = std::decay_t<F>;
        static_assert(ZOLOwnClassRecord<N>,
                      "subscribeQueued<N>: the notification's class N lacks "
                      "its own ZOL_DECLARE_CLASS(N)");
        static_assert(std::is_invocable_v<Callable&, const N&>,
                      "a queued notification callable takes const N&");
        ZOLQueuedChannel::Subscriber held = queuedSubscriber(subscriber);
        if (!held) return ZOLScopedSubscription();  // a weak subscriber that has gone
        auto* const channel = new zol_detail::QueuedNotificationCall<N, Callable>(
            ZOLQueuedChannel::Executor(std::forward<E>(executor)), std::move(held), mode, count,
            std::forward<F>(f));
        return attachQueued(std::move(agent), channel, nullptr, &N::ClassInfo());
    }

    /// Ends the subscription if the agent still has it; the token is empty
    /// afterwards in any case. Tasks of a queued subscription that have not
    /// reached their call yet do nothing; one already calling `f` on another
    /// thread finishes (reset under the subscriber's lock, or on the thread
    /// that runs the tasks, to rule that out).
    void reset() noexcept(false);

    /// Pauses the subscription: while the token is blocked the agent's
    /// passes skip it, so it receives nothing and its countdown (the agent's,
    /// or a queued subscription's) stays, and what is posted meanwhile is not
    /// delivered later; a queued task that runs while the token is blocked
    /// does nothing. Blocks nest: each block() needs an unblock(). A call
    /// already under way (on another thread, or the one calling block() from
    /// its own handler) finishes and counts; a notification subscription
    /// that blocks itself from its handler receives no more of that pass.
    /// Nothing on an empty token.
    ///
    /// Locking: the first block() and the unblock() that ends the last block
    /// mark the agent's entry under the agent's write level, taken and
    /// waited for as reset() does (only nesting on a thread that holds it,
    /// nothing once the subscription has ended or the agent is going), under
    /// the same rule about the subscriber's lock. A nested block or unblock
    /// takes no lock. Releasing that level may end a transaction of the
    /// agent's lock, whose callbacks may throw: the exception passes out
    /// (noexcept(false)) with the block already in effect; if the level
    /// cannot be taken, the token stays as it was.
    void block() noexcept(false);
    /// Undoes one block(); nothing when the token is not blocked. Locks and
    /// throws as block() does.
    void unblock() noexcept(false);
    /// Whether the token is blocked.
    bool isBlocked() const noexcept;

    /// Whether the agent still holds the subscription. A snapshot: another
    /// thread may end it at any moment, and one removed during a pass counts
    /// until the pass lets go of it.
    bool isActive() const noexcept;

  private:
    explicit ZOLScopedSubscription(zol_detail::SubscriptionLink* link_) noexcept : link(link_) {}

    // The subscribe factories with a handler, for a weak subscription.
    static ZOLScopedSubscription subscribeWeak(ZOLSharedHandle<ZOLNotificationAgent> agent,
                                               const EventHandler& handler,
                                               const std::bitset<64>& mask, int count);
    static ZOLScopedSubscription subscribeWeak(ZOLSharedHandle<ZOLNotificationAgent> agent,
                                               const NotificationHandler& handler,
                                               const ZOLClassInfo& c, int count);
    static ZOLScopedSubscription attach(ZOLSharedHandle<ZOLNotificationAgent> agent,
                                        const EventHandler& handler, const std::bitset<64>& mask,
                                        int count, bool weak);
    static ZOLScopedSubscription attach(ZOLSharedHandle<ZOLNotificationAgent> agent,
                                        const NotificationHandler& handler, const ZOLClassInfo& c,
                                        int count, bool weak);

    // What a queued subscription holds of its subscriber: a reference, or a
    // weak handle for a weak subscriber.
    template <class S>
    static ZOLQueuedChannel::Subscriber queuedSubscriber(const S& subscriber) {
        if constexpr (zol_detail::isWeakSubscriber<S>) {
            const auto live = subscriber.lock();
            if (!live) return ZOLQueuedChannel::Subscriber();
            return ZOLQueuedChannel::Subscriber{
                ZOLSharedRef<ZOLSharedObject>(),
                ZOLWeakHandle<ZOLSharedObject>(static_cast<ZOLSharedObject*>(live.get()))};
        } else {
            auto* const object = zol_detail::subscriberPointer(subscriber);
            if (object == nullptr) throwEmptySubscriber();
            return ZOLQueuedChannel::Subscriber{ZOLSharedRef<ZOLSharedObject>(object),
                                                ZOLWeakHandle<ZOLSharedObject>()};
        }
    }
    [[noreturn]] static void throwEmptySubscriber();
    void markBlockChange(int undo);
    // Subscribes the handler of `channel`, whose first count it takes over,
    // to `mask` or to the record `c`.
    static ZOLScopedSubscription attachQueued(ZOLSharedHandle<ZOLNotificationAgent> agent,
                                              ZOLQueuedChannel* channel,
                                              const std::bitset<64>* mask, const ZOLClassInfo* c);

    // Shared with the agent's copies of the handler; null when the token owns nothing.
    zol_detail::SubscriptionLink* link = nullptr;
};

/// Blocks a token for a scope: block() when made, unblock() when it goes;
/// both lock and may throw as those do. The token must stay where it is (not
/// moved from) for the scope.
///
///   {
///       const ZOLSubscriptionBlock quiet(token);
///       model->setPrice(12);  // the view hears nothing of its own change
///   }
class ZOLSubscriptionBlock {
  public:
    explicit ZOLSubscriptionBlock(ZOLScopedSubscription& token_) noexcept(false) : token(token_) {
        token.block();
    }
    // The release may end a transaction of the agent's lock, like a handle's.
    ~ZOLSubscriptionBlock() noexcept(false) { token.unblock(); }
    ZOLSubscriptionBlock(const ZOLSubscriptionBlock&) = delete;
    ZOLSubscriptionBlock& operator=(const ZOLSubscriptionBlock&) = delete;

  private:
    ZOLScopedSubscription& token;
};
