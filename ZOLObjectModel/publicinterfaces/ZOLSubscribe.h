// SPDX-License-Identifier: Apache-2.0
// ZOLSubscribe.h
//
// Handlers made from a member function of any accepted shape, on which the
// agent's subscribe and unsubscribe members are built:
//   ZOLMakeEventHandler(subscriber, &C::onEvents)
//   ZOLMakeNotificationHandler<N>(subscriber, &C::onNote)
// and the choice of call by a callable's signature, which member handlers,
// callables of scoped subscriptions and queued callables all go through.
// ZOLNotificationAgent.h includes this header; it needs the agent's name only.
// An event member takes (const ZOLSharedConstPointer<ZOLNotificationAgent>&,
// const std::bitset<64>&), only the bitset, or nothing; a notification member
// takes (agent, const N&) or only const N& (or the plain (agent, const
// ZOLNotificationBase*)). `subscriber` is a C*, a handle to C, or a
// ZOLWeakHandle<C>, which makes the subscription weak.

#pragma once

#include <bitset>
#include <cstddef>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "ZOLFunctor.h"
#include "ZOLNotificationBase.h"
#include "ZOLSharedHandle.h"
#include "ZOLWeakHandle.h"

class ZOLNotificationAgent;

namespace zol_detail {

using SubscriptionAgentRef = ZOLSharedConstPointer<ZOLNotificationAgent>;
using SubscriptionEventHandler = ZOLFunctor2<const SubscriptionAgentRef&, const std::bitset<64>&>;
using SubscriptionNotificationHandler =
    ZOLFunctor2<const SubscriptionAgentRef&, const ZOLNotificationBase*>;

// An event callable takes (agent, events), the events only, or nothing.
template <class F>
inline constexpr bool isEventCallable =
    std::is_invocable_v<F&, const SubscriptionAgentRef&, const std::bitset<64>&> ||
    std::is_invocable_v<F&, const std::bitset<64>&> || std::is_invocable_v<F&>;

// A notification callable takes (agent, const N&) or const N& only.
template <class F, class N>
inline constexpr bool isNotificationCallable =
    std::is_invocable_v<F&, const SubscriptionAgentRef&, const N&> ||
    std::is_invocable_v<F&, const N&>;

// Calls an event callable with what its signature takes of the agent and the events.
template <class F>
void callWithEvents(F& f, const SubscriptionAgentRef& agent, const std::bitset<64>& events) {
    if constexpr (std::is_invocable_v<F&, const SubscriptionAgentRef&, const std::bitset<64>&>) {
        f(agent, events);
    } else if constexpr (std::is_invocable_v<F&, const std::bitset<64>&>) {
        f(events);
    } else {
        f();
    }
}

// Calls a notification callable with the agent and the notification, or the
// notification only.
template <class N, class F>
void callWithNotification(F& f, const SubscriptionAgentRef& agent, const N& note) {
    if constexpr (std::is_invocable_v<F&, const SubscriptionAgentRef&, const N&>) {
        f(agent, note);
    } else {
        f(note);
    }
}

// A member function bound to its object, as a callable of the same shape.
template <class T, class M>
struct BoundMember {
    T* object;
    M member;
    template <class... A>
    auto operator()(A&&... arguments) const
        -> decltype((object->*member)(std::forward<A>(arguments)...)) {
        return (object->*member)(std::forward<A>(arguments)...);
    }
};

// The parameters of a member function pointer.
template <class M>
struct MemberParameters;
template <class R, class K, class... A>
struct MemberParameters<R (K::*)(A...)> {
    using Types = std::tuple<A...>;
};
template <class R, class K, class... A>
struct MemberParameters<R (K::*)(A...) const> : MemberParameters<R (K::*)(A...)> {};
template <class R, class K, class... A>
struct MemberParameters<R (K::*)(A...) noexcept> : MemberParameters<R (K::*)(A...)> {};
template <class R, class K, class... A>
struct MemberParameters<R (K::*)(A...) const noexcept> : MemberParameters<R (K::*)(A...)> {};

template <class M>
inline constexpr std::size_t memberArity = std::tuple_size_v<typename MemberParameters<M>::Types>;

// Whether a subscriber argument asks for a weak subscription.
template <class S>
inline constexpr bool isWeakSubscriber = false;
template <class T>
inline constexpr bool isWeakSubscriber<ZOLWeakHandle<T>> = true;

// The object behind a C*, a handle (anything with get()) or a weak handle.
template <class S>
auto* subscriberPointer(const S& subscriber) noexcept {
    if constexpr (std::is_pointer_v<S>) {
        return subscriber;
    } else if constexpr (isWeakSubscriber<S>) {
        return subscriber._getPointer();
    } else {
        return subscriber.get();
    }
}

// A member of one of the shorter shapes behind a handler's two arguments: it
// is called with the bitset only, or with nothing. Equal to another body of
// the same kind that calls the same member on the same object.
template <class T, class M>
class EventMemberBody final
    : public MemberBody<_ZOLBaseFunctor2Body<const SubscriptionAgentRef&, const std::bitset<64>&>,
                        EventMemberBody<T, M>, T, M> {
    using Base =
        MemberBody<_ZOLBaseFunctor2Body<const SubscriptionAgentRef&, const std::bitset<64>&>,
                   EventMemberBody, T, M>;

  public:
    using Base::Base;
    void invoke(const SubscriptionAgentRef& agent, const std::bitset<64>& events) override {
        run(agent, events);
    }
    _ZOLBaseFunctor2Body<const SubscriptionAgentRef&, const std::bitset<64>&>* clone()
        const override {
        return new EventMemberBody(this->object, this->member);
    }
    typename Base::DirectCall directCall() noexcept override {
        if constexpr (Base::template fitsDirectCall<Call>) {
            return Base::callingCopy(Call{{this->object, this->member}});
        } else {
            return Base::callingBody(this);
        }
    }
    void run(const SubscriptionAgentRef& agent, const std::bitset<64>& events) {
        Call{{this->object, this->member}}(agent, events);
    }

  private:
    struct Call {
        BoundMember<T, M> bound;
        void operator()(const SubscriptionAgentRef& agent, const std::bitset<64>& events) const {
            BoundMember<T, M> call = bound;
            callWithEvents(call, agent, events);
        }
    };
};

// The notification as an N: the record of exactly N is the common case; a
// class that declares no record of its own shares its parent's, so anything
// else is checked at run time and skipped when it is no N.
template <class N>
const N* asNotification(const ZOLNotificationBase* note) noexcept {
    if (note == nullptr) return nullptr;
    if (&note->getClassInfo() == &N::ClassInfo()) return static_cast<const N*>(note);
    return dynamic_cast<const N*>(note);
}

// A member that takes the notification as `const N&`, with or without the
// agent before it.
template <class N, class T, class M>
class NotificationMemberBody final
    : public MemberBody<
          _ZOLBaseFunctor2Body<const SubscriptionAgentRef&, const ZOLNotificationBase*>,
          NotificationMemberBody<N, T, M>, T, M> {
    using Base =
        MemberBody<_ZOLBaseFunctor2Body<const SubscriptionAgentRef&, const ZOLNotificationBase*>,
                   NotificationMemberBody, T, M>;

  public:
    using Base::Base;
    void invoke(const SubscriptionAgentRef& agent, const ZOLNotificationBase* note) override {
        run(agent, note);
    }
    _ZOLBaseFunctor2Body<const SubscriptionAgentRef&, const ZOLNotificationBase*>* clone()
        const override {
        return new NotificationMemberBody(this->object, this->member);
    }
    typename Base::DirectCall directCall() noexcept override {
        if constexpr (Base::template fitsDirectCall<Call>) {
            return Base::callingCopy(Call{{this->object, this->member}});
        } else {
            return Base::callingBody(this);
        }
    }
    void run(const SubscriptionAgentRef& agent, const ZOLNotificationBase* note) {
        Call{{this->object, this->member}}(agent, note);
    }

  private:
    struct Call {
        BoundMember<T, M> bound;
        void operator()(const SubscriptionAgentRef& agent, const ZOLNotificationBase* note) const {
            const N* const typed = asNotification<N>(note);
            if (typed == nullptr) return;
            BoundMember<T, M> call = bound;
            callWithNotification<N>(call, agent, *typed);
        }
    };
};

template <class M, class T, class... A>
inline constexpr bool memberTakes =
    memberArity<M> == sizeof...(A) && std::is_invocable_v<M, T*, A...>;

}  // namespace zol_detail

/// The event handler that calls `member` of `subscriber`. A member taking
/// (agent, bitset) gives the plain member functor, equal to the one that
/// ZOLMakeFunctor makes from the same pair; a member taking the bitset only,
/// or nothing, gives a handler equal to any other made here from the same
/// pair. Use the result with hasSubscriber, getEventMask, setEventMask and
/// removeSubscriber to reach what subscribe added.
template <class S, class M>
zol_detail::SubscriptionEventHandler ZOLMakeEventHandler(const S& subscriber, M member) {
    using namespace zol_detail;
    auto* const object = subscriberPointer(subscriber);
    using T = std::remove_pointer_t<decltype(object)>;
    static_assert(std::is_member_function_pointer_v<M>, "the handler must be a member function");
    if constexpr (memberTakes<M, T, const SubscriptionAgentRef&, const std::bitset<64>&>) {
        return ZOLMakeFunctor(static_cast<zol_detail::SubscriptionEventHandler*>(nullptr), object,
                              member);
    } else {
        static_assert(memberTakes<M, T, const std::bitset<64>&> || memberTakes<M, T>,
                      "an event member takes (const ZOLSharedConstPointer<ZOLNotificationAgent>&, "
                      "const std::bitset<64>&), only the bitset, or nothing");
        return zol_detail::SubscriptionEventHandler(new EventMemberBody<T, M>(object, member));
    }
}

/// The notification handler that calls `member` of `subscriber` with each
/// notification as a `const N&`. A member taking (agent, const
/// ZOLNotificationBase*) gives the plain member functor. The others give a
/// handler equal to any other made here from the same N and pair.
template <class N, class S, class M>
zol_detail::SubscriptionNotificationHandler ZOLMakeNotificationHandler(const S& subscriber,
                                                                       M member) {
    using namespace zol_detail;
    static_assert(std::is_base_of_v<ZOLNotificationBase, N>, "N must be a notification class");
    auto* const object = subscriberPointer(subscriber);
    using T = std::remove_pointer_t<decltype(object)>;
    static_assert(std::is_member_function_pointer_v<M>, "the handler must be a member function");
    if constexpr (memberTakes<M, T, const SubscriptionAgentRef&, const ZOLNotificationBase*>) {
        return ZOLMakeFunctor(static_cast<zol_detail::SubscriptionNotificationHandler*>(nullptr),
                              object, member);
    } else {
        static_assert(
            memberTakes<M, T, const SubscriptionAgentRef&, const N&> || memberTakes<M, T, const N&>,
            "a notification member takes (const "
            "ZOLSharedConstPointer<ZOLNotificationAgent>&, const N&) or only const N&");
        return zol_detail::SubscriptionNotificationHandler(
            new NotificationMemberBody<N, T, M>(object, member));
    }
}
