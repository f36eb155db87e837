// SPDX-License-Identifier: Apache-2.0
// ZOLFunctor.h
//
// Functors: callbacks that call one member function on one object. A functor
// owns a body (allocated through the runtime's non-throwing allocation);
// copying a functor clones its body, and two functors are equal when their
// bodies call the same member function on the same object.
//   ZOLBaseFunctor <- ZOLFunctor0, ZOLFunctor1<A>, ZOLFunctor2<A, B>
//   _ZOLBaseFunctorBody <- _ZOLBaseFunctorNBody <- _ZOLMemberFunctorNBody
// Make one with ZOLMakeFunctor(tag, object, &Class::member), where `tag` is a
// null pointer of the functor type that selects it (e.g. TransactionHookNil).

#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "ZOLDynamicObject.h"
#include "ZOLSysAllocation.h"
#include "ZOLSysExport.h"

/// Root of the functor bodies. A body is immutable once built.
class ZOL_SYSTEM_API _ZOLBaseFunctorBody {
  public:
    /// The object the body calls, untyped.
    virtual void* callee() const noexcept = 0;
    /// Address of the stored member function pointer.
    virtual const void* method() const noexcept = 0;
    /// Same body type, same callee, same member function.
    virtual bool isEqual(const _ZOLBaseFunctorBody& other) const noexcept = 0;
    /// A strict weak order consistent with isEqual.
    virtual bool isLess(const _ZOLBaseFunctorBody& other) const noexcept = 0;
    virtual ~_ZOLBaseFunctorBody();

    /// The callee as a dynamic object: set where the callee's class derives
    /// from ZOLDynamicObject, null otherwise.
    ZOLDynamicObject* dynamicCallee() const noexcept { return dynamicCalleePointer; }
    /// A hash of the body's identity, for indexes of functors: bodies equal by
    /// isEqual carry the same hash. Member bodies hash their callee and member;
    /// a body that may equal a body of another type must carry that body's
    /// hash. The default 0 is always consistent, only slow to index.
    std::size_t identityHash() const noexcept { return identity; }

    static void* operator new(std::size_t size) noexcept { return ZOLSysAllocate(size); }
    static void operator delete(void* block, std::size_t size) noexcept { ZOLSysFree(block, size); }

  protected:
    explicit _ZOLBaseFunctorBody(ZOLDynamicObject* dynamicCallee_ = nullptr,
                                 std::size_t identityHash_ = 0) noexcept
        : dynamicCalleePointer(dynamicCallee_), identity(identityHash_) {}

    /// Orders two bodies of possibly different types: by type name, then by
    /// type identity (std::type_info::before is not a strict weak order on mingw-w64).
    bool typeBefore(const _ZOLBaseFunctorBody& other) const noexcept {
        const std::type_info& mine = typeid(*this);
        const std::type_info& theirs = typeid(other);
        if (mine == theirs) return false;
        const int byName = std::strcmp(mine.name(), theirs.name());
        if (byName != 0) return byName < 0;
        return std::less<const std::type_info*>()(&mine, &theirs);
    }

  private:
    ZOLDynamicObject* dynamicCalleePointer;
    std::size_t identity;
};

/// Holds a body pointer (possibly null) and owns the body.
class ZOL_SYSTEM_API ZOLBaseFunctor {
  public:
    virtual ~ZOLBaseFunctor();
    virtual _ZOLBaseFunctorBody* getBody() const noexcept { return body; }

    /// Equal bodies; two functors without body are equal, one without is not.
    bool operator==(const ZOLBaseFunctor& other) const noexcept {
        if (body == nullptr || other.body == nullptr) return body == other.body;
        return body->isEqual(*other.body);
    }
    bool operator!=(const ZOLBaseFunctor& other) const noexcept { return !(*this == other); }

    /// The callee, untyped; null without body.
    void* getCallee() const noexcept { return body != nullptr ? body->callee() : nullptr; }
    /// The callee as a dynamic object; null without body or for other callees.
    ZOLDynamicObject* getDynamicCallee() const noexcept {
        return body != nullptr ? body->dynamicCallee() : nullptr;
    }
    bool hasBody() const noexcept { return body != nullptr; }

  protected:
    explicit ZOLBaseFunctor(_ZOLBaseFunctorBody* body_ = nullptr) noexcept : body(body_) {}
    ZOLBaseFunctor(const ZOLBaseFunctor&) = delete;
    ZOLBaseFunctor& operator=(const ZOLBaseFunctor&) = delete;

    /// Clones a body of type B; a failed clone of an existing body throws.
    template <class B>
    static B* cloneBody(const _ZOLBaseFunctorBody* source) {
        if (source == nullptr) return nullptr;
        B* copy = static_cast<const B*>(source)->clone();
        if (copy == nullptr) throw std::bad_alloc();
        return copy;
    }

    /// Replaces the body, deleting the old one.
    void resetBody(_ZOLBaseFunctorBody* replacement) noexcept {
        _ZOLBaseFunctorBody* old = body;
        body = replacement;
        delete old;
    }

    _ZOLBaseFunctorBody* body;
};

namespace zol_detail {

template <class T>
ZOLDynamicObject* asDynamicObject(T* object) noexcept {
    if constexpr (std::is_base_of_v<ZOLDynamicObject, std::remove_cv_t<T>>) {
        return const_cast<ZOLDynamicObject*>(static_cast<const ZOLDynamicObject*>(object));
    } else {
        return nullptr;
    }
}

// Body pieces common to every arity: callee, member, equality and order.
template <class Base, class Self, class T, class M>
class MemberBody : public Base {
  public:
    MemberBody(T* object_, M member_) noexcept
        : Base(asDynamicObject(object_), identityOf(object_, member_)),
          object(object_),
          member(member_) {}

    void* callee() const noexcept override {
        return const_cast<void*>(static_cast<const volatile void*>(object));
    }
    const void* method() const noexcept override { return &member; }
    bool isEqual(const _ZOLBaseFunctorBody& other) const noexcept override {
        if (typeid(other) != typeid(Self)) return false;
        const auto& that = static_cast<const MemberBody&>(other);
        return that.object == object && that.member == member;
    }
    bool isLess(const _ZOLBaseFunctorBody& other) const noexcept override {
        if (typeid(other) != typeid(Self)) return this->typeBefore(other);
        const auto& that = static_cast<const MemberBody&>(other);
        if (object != that.object) return std::less<const volatile void*>()(object, that.object);
        return std::memcmp(&member, &that.member, sizeof(M)) < 0;
    }

  protected:
    T* object;
    M member;

  private:
    // FNV-1a over the callee's address and the member's bytes, the bytes that
    // isLess compares, so equal pairs hash alike.
    static std::size_t identityOf(T* object_, const M& member_) noexcept {
        const volatile void* const address = object_;
        unsigned char bytes[sizeof address + sizeof(M)];
        std::memcpy(bytes, &address, sizeof address);
        std::memcpy(bytes + sizeof address, &member_, sizeof(M));
        std::uint64_t hash = 14695981039346656037ULL;
        for (unsigned char byte : bytes) hash = (hash ^ byte) * 1099511628211ULL;
        return static_cast<std::size_t>(hash ^ (hash >> 32));
    }
};

}  // namespace zol_detail

// ---- no argument ----

class ZOL_SYSTEM_API _ZOLBaseFunctor0Body : public _ZOLBaseFunctorBody {
  public:
    using _ZOLBaseFunctorBody::_ZOLBaseFunctorBody;
    virtual void invoke() = 0;
    virtual _ZOLBaseFunctor0Body* clone() const = 0;
};

template <class T, class M>
class _ZOLMemberFunctor0Body final
    : public zol_detail::MemberBody<_ZOLBaseFunctor0Body, _ZOLMemberFunctor0Body<T, M>, T, M> {
    using Base = zol_detail::MemberBody<_ZOLBaseFunctor0Body, _ZOLMemberFunctor0Body, T, M>;

  public:
    using Base::Base;
    // Reads the pair before the call and nothing after it: a callback may
    // remove its own hook, destroying this body while the call runs.
    void invoke() override {
        T* const target = this->object;
        const M call = this->member;
        (target->*call)();
    }
    _ZOLBaseFunctor0Body* clone() const override {
        return new _ZOLMemberFunctor0Body(this->object, this->member);
    }
};

class ZOL_SYSTEM_API ZOLFunctor0 : public ZOLBaseFunctor {
  public:
    using Body = _ZOLBaseFunctor0Body;
    ZOLFunctor0() noexcept = default;
    explicit ZOLFunctor0(Body* body_) noexcept : ZOLBaseFunctor(body_) {}
    ZOLFunctor0(const ZOLFunctor0& other) : ZOLBaseFunctor(cloneBody<Body>(other.body)) {}
    ZOLFunctor0(ZOLFunctor0&& other) noexcept
        : ZOLBaseFunctor(std::exchange(other.body, nullptr)) {}
    ZOLFunctor0& operator=(const ZOLFunctor0& other) {
        if (this != &other) resetBody(cloneBody<Body>(other.body));
        return *this;
    }
    ZOLFunctor0& operator=(ZOLFunctor0&& other) noexcept {
        if (this != &other) resetBody(std::exchange(other.body, nullptr));
        return *this;
    }
    ~ZOLFunctor0() override;
    Body* getBody() const noexcept override { return static_cast<Body*>(body); }

    /// Runs the body. A functor without body must not be called.
    void operator()() const { static_cast<Body*>(body)->invoke(); }
};

// ---- one argument ----

template <class A>
class _ZOLBaseFunctor1Body : public _ZOLBaseFunctorBody {
  public:
    using _ZOLBaseFunctorBody::_ZOLBaseFunctorBody;
    virtual void invoke(A a) = 0;
    virtual _ZOLBaseFunctor1Body* clone() const = 0;
};

template <class A, class T, class M>
class _ZOLMemberFunctor1Body final
    : public zol_detail::MemberBody<_ZOLBaseFunctor1Body<A>, _ZOLMemberFunctor1Body<A, T, M>, T,
                                    M> {
    using Base =
        zol_detail::MemberBody<_ZOLBaseFunctor1Body<A>, _ZOLMemberFunctor1Body<A, T, M>, T, M>;

  public:
    using Base::Base;
    void invoke(A a) override {
        T* const target = this->object;
        const M call = this->member;
        (target->*call)(static_cast<A>(a));
    }
    _ZOLBaseFunctor1Body<A>* clone() const override {
        return new _ZOLMemberFunctor1Body(this->object, this->member);
    }
};

template <class A>
class ZOLFunctor1 : public ZOLBaseFunctor {
  public:
    using Body = _ZOLBaseFunctor1Body<A>;
    ZOLFunctor1() noexcept = default;
    explicit ZOLFunctor1(Body* body_) noexcept : ZOLBaseFunctor(body_) {}
    ZOLFunctor1(const ZOLFunctor1& other) : ZOLBaseFunctor(cloneBody<Body>(other.body)) {}
    ZOLFunctor1(ZOLFunctor1&& other) noexcept
        : ZOLBaseFunctor(std::exchange(other.body, nullptr)) {}
    ZOLFunctor1& operator=(const ZOLFunctor1& other) {
        if (this != &other) this->resetBody(cloneBody<Body>(other.body));
        return *this;
    }
    ZOLFunctor1& operator=(ZOLFunctor1&& other) noexcept {
        if (this != &other) this->resetBody(std::exchange(other.body, nullptr));
        return *this;
    }
    ~ZOLFunctor1() override = default;
    Body* getBody() const noexcept override { return static_cast<Body*>(this->body); }

    void operator()(A a) const { static_cast<Body*>(this->body)->invoke(static_cast<A>(a)); }
};

// ---- two arguments ----

template <class A, class B>
class _ZOLBaseFunctor2Body : public _ZOLBaseFunctorBody {
  public:
    /// A call of the body that a caller who calls it often keeps beside it:
    /// `function(state, a, b)`, with `state` the address of this call's
    /// `state` wherever the call is kept now, does what invoke(a, b) does for
    /// as long as the body lives. The state is the body's address, or a copy
    /// of what the body calls when that is small and trivially copyable; each
    /// call copies it out before it calls, so that the callee may move the
    /// holder of the direct call.
    struct DirectCall {
        void (*function)(const void* state, A a, B b) = nullptr;
        alignas(void*) unsigned char state[3 * sizeof(void*)] = {};
    };

    using _ZOLBaseFunctorBody::_ZOLBaseFunctorBody;
    virtual void invoke(A a, B b) = 0;
    virtual _ZOLBaseFunctor2Body* clone() const = 0;
    /// The body's direct call; by default one that calls invoke.
    virtual DirectCall directCall() noexcept { return callingBody<_ZOLBaseFunctor2Body>(this); }

  protected:
    /// Whether a direct call can keep a copy of `F`.
    template <class F>
    static constexpr bool fitsDirectCall = std::is_trivially_copyable_v<F> &&
                                           sizeof(F) <= sizeof(DirectCall::state) &&
                                           alignof(F) <= alignof(void*);

    /// The direct call that runs a copy of `f` (fitsDirectCall<F>) with (a, b).
    template <class F>
    static DirectCall callingCopy(const F& f) noexcept {
        static_assert(fitsDirectCall<F>);
        DirectCall call;
        call.function = &callCopy<F>;
        std::memcpy(call.state, &f, sizeof(F));
        return call;
    }

    /// The direct call that calls `body->run(a, b)`, a non-virtual member of
    /// Self that does what invoke does.
    template <class Self>
    static DirectCall callingBody(Self* body) noexcept {
        DirectCall call;
        call.function = &callBody<Self>;
        std::memcpy(call.state, &body, sizeof body);
        return call;
    }

  private:
    // The copy in `state` was made by memcpy, which begins its lifetime there,
    // and moves with the state's bytes.
    template <class F>
    static void callCopy(const void* state, A a, B b) {
        F f = *std::launder(static_cast<const F*>(state));
        f(static_cast<A>(a), static_cast<B>(b));
    }
    template <class Self>
    static void callBody(const void* state, A a, B b) {
        Self* body;
        std::memcpy(&body, state, sizeof body);
        if constexpr (std::is_same_v<Self, _ZOLBaseFunctor2Body>) {
            body->invoke(static_cast<A>(a), static_cast<B>(b));
        } else {
            body->run(static_cast<A>(a), static_cast<B>(b));
        }
    }
};

template <class A, class B, class T, class M>
class _ZOLMemberFunctor2Body final
    : public zol_detail::MemberBody<_ZOLBaseFunctor2Body<A, B>, _ZOLMemberFunctor2Body<A, B, T, M>,
                                    T, M> {
    using Base = zol_detail::MemberBody<_ZOLBaseFunctor2Body<A, B>,
                                        _ZOLMemberFunctor2Body<A, B, T, M>, T, M>;

  public:
    using Base::Base;
    void invoke(A a, B b) override { run(static_cast<A>(a), static_cast<B>(b)); }
    _ZOLBaseFunctor2Body<A, B>* clone() const override {
        return new _ZOLMemberFunctor2Body(this->object, this->member);
    }
    // The pair itself where it fits, so that a call reads nothing of the body.
    typename _ZOLBaseFunctor2Body<A, B>::DirectCall directCall() noexcept override {
        if constexpr (Body2::template fitsDirectCall<Pair>) {
            return Body2::callingCopy(Pair{this->object, this->member});
        } else {
            return Body2::callingBody(this);
        }
    }
    // Reads the pair before the call and nothing after it.
    void run(A a, B b) { Pair{this->object, this->member}(static_cast<A>(a), static_cast<B>(b)); }

  private:
    using Body2 = _ZOLBaseFunctor2Body<A, B>;
    struct Pair {
        T* object;
        M member;
        void operator()(A a, B b) const { (object->*member)(static_cast<A>(a), static_cast<B>(b)); }
    };
};

template <class A, class B>
class ZOLFunctor2 : public ZOLBaseFunctor {
  public:
    using Body = _ZOLBaseFunctor2Body<A, B>;
    ZOLFunctor2() noexcept = default;
    explicit ZOLFunctor2(Body* body_) noexcept : ZOLBaseFunctor(body_) {}
    ZOLFunctor2(const ZOLFunctor2& other) : ZOLBaseFunctor(cloneBody<Body>(other.body)) {}
    ZOLFunctor2(ZOLFunctor2&& other) noexcept
        : ZOLBaseFunctor(std::exchange(other.body, nullptr)) {}
    ZOLFunctor2& operator=(const ZOLFunctor2& other) {
        if (this != &other) this->resetBody(cloneBody<Body>(other.body));
        return *this;
    }
    ZOLFunctor2& operator=(ZOLFunctor2&& other) noexcept {
        if (this != &other) this->resetBody(std::exchange(other.body, nullptr));
        return *this;
    }
    ~ZOLFunctor2() override = default;
    Body* getBody() const noexcept override { return static_cast<Body*>(this->body); }

    void operator()(A a, B b) const {
        static_cast<Body*>(this->body)->invoke(static_cast<A>(a), static_cast<B>(b));
    }
};

// ---- making member functors ----
// The body comes from the non-throwing allocation; when it yields nothing the
// functor has no body.

template <class T, class M>
ZOLFunctor0 ZOLMakeFunctor(const ZOLFunctor0*, T* object, M member) {
    return ZOLFunctor0(new _ZOLMemberFunctor0Body<T, M>(object, member));
}

template <class A, class T, class M>
ZOLFunctor1<A> ZOLMakeFunctor(const ZOLFunctor1<A>*, T* object, M member) {
    return ZOLFunctor1<A>(new _ZOLMemberFunctor1Body<A, T, M>(object, member));
}

template <class A, class B, class T, class M>
ZOLFunctor2<A, B> ZOLMakeFunctor(const ZOLFunctor2<A, B>*, T* object, M member) {
    return ZOLFunctor2<A, B>(new _ZOLMemberFunctor2Body<A, B, T, M>(object, member));
}
