// ZOLSubscribe.h
//
// Handlers made from a member function of any accepted shape, and the
// definitions of the agent's subscribe and unsubscribe members built on them:
//   ZOLMakeEventHandler(subscriber, &C::onEvents)
//   ZOLMakeNotificationHandler<N>(subscriber, &C::onNote)
// An event member takes (const ZOLSharedConstPointer<ZOLNotificationAgent>&,
// const std::bitset<64>&), only the bitset, or nothing; a notification member
// takes (agent, const N&) or only const N& (or the plain (agent, const
// ZOLNotificationBase*)). `subscriber` is a C* or a handle to C.

#pragma once

#include <bitset>
#include <cstddef>
#include <new>
#include <tuple>
#include <type_traits>

#include "ZOLFunctor.h"
#include "ZOLNotificationAgent.h"
#include "ZOLNotificationBase.h"
#include "ZOLSharedHandle.h"

namespace zol_detail {

using SubscriptionAgentRef = ZOLSharedConstPointer<ZOLNotificationAgent>;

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

// The object behind a C* or a handle (anything with get()).
template <class S>
auto* subscriberPointer(const S& subscriber) noexcept {
    if constexpr (std::is_pointer_v<S>) {
        return subscriber;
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
    // Reads the pair before the call and nothing after it: the call may end
    // the subscription, destroying this body.
    void invoke(const SubscriptionAgentRef&, const std::bitset<64>& events) override {
        T* const target = this->object;
        const M call = this->member;
        if constexpr (memberArity<M> == 1) {
            (target->*call)(events);
        } else {
            (target->*call)();
        }
    }
    _ZOLBaseFunctor2Body<const SubscriptionAgentRef&, const std::bitset<64>&>* clone()
        const override {
        return new EventMemberBody(this->object, this->member);
    }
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
        T* const target = this->object;
        const M call = this->member;
        const N* const typed = asNotification<N>(note);
        if (typed == nullptr) return;
        if constexpr (memberArity<M> == 2) {
            (target->*call)(agent, *typed);
        } else {
            (target->*call)(*typed);
        }
    }
    _ZOLBaseFunctor2Body<const SubscriptionAgentRef&, const ZOLNotificationBase*>* clone()
        const override {
        return new NotificationMemberBody(this->object, this->member);
    }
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
ZOLNotificationAgent::EventHandler ZOLMakeEventHandler(const S& subscriber, M member) {
    using namespace zol_detail;
    auto* const object = subscriberPointer(subscriber);
    using T = std::remove_pointer_t<decltype(object)>;
    static_assert(std::is_member_function_pointer_v<M>, "the handler must be a member function");
    if constexpr (memberTakes<M, T, const SubscriptionAgentRef&, const std::bitset<64>&>) {
        return ZOLMakeFunctor(static_cast<ZOLNotificationAgent::EventHandler*>(nullptr), object,
                              member);
    } else {
        static_assert(memberTakes<M, T, const std::bitset<64>&> || memberTakes<M, T>,
                      "an event member takes (const ZOLSharedConstPointer<ZOLNotificationAgent>&, "
                      "const std::bitset<64>&), only the bitset, or nothing");
        return ZOLNotificationAgent::EventHandler(new EventMemberBody<T, M>(object, member));
    }
}

/// The notification handler that calls `member` of `subscriber` with each
/// notification as a `const N&`. A member taking (agent, const
/// ZOLNotificationBase*) gives the plain member functor. The others give a
/// handler equal to any other made here from the same N and pair.
template <class N, class S, class M>
ZOLNotificationAgent::NotificationHandler ZOLMakeNotificationHandler(const S& subscriber,
                                                                     M member) {
    using namespace zol_detail;
    static_assert(std::is_base_of_v<ZOLNotificationBase, N>, "N must be a notification class");
    auto* const object = subscriberPointer(subscriber);
    using T = std::remove_pointer_t<decltype(object)>;
    static_assert(std::is_member_function_pointer_v<M>, "the handler must be a member function");
    if constexpr (memberTakes<M, T, const SubscriptionAgentRef&, const ZOLNotificationBase*>) {
        return ZOLMakeFunctor(static_cast<ZOLNotificationAgent::NotificationHandler*>(nullptr),
                              object, member);
    } else {
        static_assert(
            memberTakes<M, T, const SubscriptionAgentRef&, const N&> || memberTakes<M, T, const N&>,
            "a notification member takes (const "
            "ZOLSharedConstPointer<ZOLNotificationAgent>&, const N&) or only const N&");
        return ZOLNotificationAgent::NotificationHandler(
            new NotificationMemberBody<N, T, M>(object, member));
    }
}

template <class S, class M>
requires(!std::is_base_of_v<ZOLNotificationBase, S>) void ZOLNotificationAgent::subscribe(
    const S& subscriber, M member, const std::bitset<64>& mask, int count) {
    const EventHandler handler = ZOLMakeEventHandler(subscriber, member);
    if (!handler.hasBody()) throw std::bad_alloc();
    const zol_detail::ScopedLevel level(this, zol_detail::ScopedLevel::Write);
    addSubscriber(handler, mask, count);
}

template <class N, class S, class M>
requires std::is_base_of_v<ZOLNotificationBase, N>
void ZOLNotificationAgent::subscribe(const S& subscriber, M member, int count) {
    const NotificationHandler handler = ZOLMakeNotificationHandler<N>(subscriber, member);
    if (!handler.hasBody()) throw std::bad_alloc();
    const zol_detail::ScopedLevel level(this, zol_detail::ScopedLevel::Write);
    addSubscriber(handler, N::ClassInfo(), count);
}

template <class S, class M>
requires(!std::is_base_of_v<ZOLNotificationBase, S>) void ZOLNotificationAgent::unsubscribe(
    const S& subscriber, M member) {
    const EventHandler handler = ZOLMakeEventHandler(subscriber, member);
    const zol_detail::ScopedLevel level(this, zol_detail::ScopedLevel::Write);
    removeSubscriber(handler);
}

template <class N, class S, class M>
requires std::is_base_of_v<ZOLNotificationBase, N>
void ZOLNotificationAgent::unsubscribe(const S& subscriber, M member) {
    const NotificationHandler handler = ZOLMakeNotificationHandler<N>(subscriber, member);
    const zol_detail::ScopedLevel level(this, zol_detail::ScopedLevel::Write);
    removeSubscriber(handler, N::ClassInfo());
}
