// SPDX-License-Identifier: Apache-2.0
// ZOLSharedHandle.h
//
// The typed handles and the containers of handles:
//   ZOLSharedHandle<T>        a handle to a T, with access to it as T
//   ZOLSharedConstPointer<T>  the same with const access only
//   ZOLSharedList<T>, ZOLSharedVector<T>  containers of unlocked handles
// A handle converts to a handle of another referent class with a run-time
// check that throws ZOLEInvalidCast when the referent is not of that class.

#pragma once

#include <cstddef>
#include <list>
#include <type_traits>
#include <utility>
#include <vector>

#include "ZOLException.h"
#include "ZOLSharedBase.h"
#include "ZOLSharedObject.h"

// The untyped handle's constructors that count the referent, which need it
// complete; inline, so that a handle copy is an increment and a mode test,
// and dropping an unlocked handle one decrement.
inline ZOLSharedBase::ZOLSharedBase(const ZOLSharedObject* object, LockMode mode)
    : referent(const_cast<ZOLSharedObject*>(object)), acquired(false) {
    if (referent != nullptr) {
        zol_detail::checkHandleTarget(referent);
        referent->addReference();
        if (mode == ReadLock || mode == WriteLock) lockReferent(mode);
    }
}
inline ZOLSharedBase::ZOLSharedBase(const ZOLSharedBase& other, LockMode mode)
    : ZOLSharedBase(other.referent, mode) {}
inline ZOLSharedBase::~ZOLSharedBase() noexcept(false) {
    if (acquired) {
        letGo();
    } else if (referent != nullptr) {
        referent->removeReference();
    }
}
inline void ZOLSharedBase::moveFrom(ZOLSharedBase& other) noexcept(false) {
    if (&other == this) return;
    ZOLSharedBase old(std::move(*this));  // lets go when it leaves the scope
    referent = std::exchange(other.referent, nullptr);
    acquired = std::exchange(other.acquired, false);
}

namespace zol_detail {

// Converts a referent to the target class at run time; null stays null.
template <class Target, class Source>
Target* convertReferent(Source* source) {
    if (source == nullptr) return nullptr;
    Target* target = dynamic_cast<Target*>(source);
    if (target == nullptr) {
        throw ZOLEInvalidCast(u"The source and target handles have incompatible referent types",
                              "publicinterfaces/ZOLSharedHandle", __LINE__);
    }
    return target;
}

}  // namespace zol_detail

/// A handle to a T (a class derived from ZOLSharedObject). Adds no fields.
/// Constructors take no lock unless given a mode; copies never copy a lock;
/// a move takes the reference and the lock along.
///
/// A handle is made from a pointer only where it is written out: that
/// constructor is explicit, as std::shared_ptr's is. A handle takes a
/// reference, and inside an object's own constructor the count is still 0: a
/// handle made there (as passing `this` for a handle argument would make)
/// takes it to 1 and, going, back to 0, deleting the object under construction.
template <class T>
class ZOLSharedHandle : public ZOLSharedBase {
  public:
    /// An empty handle.
    ZOLSharedHandle() noexcept = default;
    ZOLSharedHandle(std::nullptr_t) noexcept {}
    /// Refers to `object` and takes the lock of `mode`.
    explicit ZOLSharedHandle(T* object, LockMode mode = NoLock)
        : ZOLSharedBase(static_cast<const ZOLSharedObject*>(object), mode) {}
    ZOLSharedHandle(const ZOLSharedHandle& other, LockMode mode = NoLock)
        : ZOLSharedBase(other, mode) {}
    /// Takes over the reference and the lock of `other`.
    ZOLSharedHandle(ZOLSharedHandle&& other) noexcept : ZOLSharedBase(std::move(other)) {}
    /// From a handle of another referent class, checked at run time; no lock.
    template <class U, class = std::enable_if_t<!std::is_same_v<U, T>>>
    ZOLSharedHandle(const ZOLSharedHandle<U>& other)
        : ZOLSharedBase(zol_detail::convertReferent<T>(other.get()), NoLock) {}
    ~ZOLSharedHandle() noexcept(false) = default;

    /// Refers to `other`'s referent without a lock; the same referent keeps its lock.
    ZOLSharedHandle& operator=(const ZOLSharedHandle& other) noexcept(false) {
        ZOLSharedBase::operator=(other);
        return *this;
    }
    /// Lets go of the current referent, then takes over `other`'s reference and lock.
    ZOLSharedHandle& operator=(ZOLSharedHandle&& other) noexcept(false) {
        moveFrom(other);
        return *this;
    }
    /// Refers to `object` (a T or a class derived from it) without a lock. A
    /// template, so that `h = {}` and `h = nullptr` choose the overload below.
    template <class U>
    requires std::is_convertible_v<U*, T*> ZOLSharedHandle& operator=(U* object) noexcept(false) {
        ZOLSharedBase::operator=(static_cast<const ZOLSharedObject*>(static_cast<T*>(object)));
        return *this;
    }
    /// Lets go of the referent: `h = nullptr` or `h = {}`.
    ZOLSharedHandle& operator=(std::nullptr_t) noexcept(false) {
        detach();
        return *this;
    }

    /// The referent as T; null for an empty handle.
    T* get() const noexcept { return static_cast<T*>(getReferent()); }
    T* operator->() const noexcept { return get(); }
    T& operator*() const noexcept { return *get(); }

    using ZOLSharedBase::detach;
    using ZOLSharedBase::transfer;
    using ZOLSharedBase::unlock;
};

/// A handle that gives only const access to its referent.
template <class T>
class ZOLSharedConstPointer : public ZOLSharedBase {
  public:
    /// An empty handle.
    ZOLSharedConstPointer() noexcept = default;
    ZOLSharedConstPointer(std::nullptr_t) noexcept {}
    /// Refers to `object` and takes the lock of `mode`; explicit, as for ZOLSharedHandle.
    explicit ZOLSharedConstPointer(const T* object, LockMode mode = NoLock)
        : ZOLSharedBase(static_cast<const ZOLSharedObject*>(object), mode) {}
    ZOLSharedConstPointer(const ZOLSharedConstPointer& other, LockMode mode = NoLock)
        : ZOLSharedBase(other, mode) {}
    /// Takes over the reference and the lock of `other`.
    ZOLSharedConstPointer(ZOLSharedConstPointer&& other) noexcept
        : ZOLSharedBase(std::move(other)) {}
    ZOLSharedConstPointer(const ZOLSharedHandle<T>& other, LockMode mode = NoLock)
        : ZOLSharedBase(other, mode) {}
    /// From a handle of another referent class, checked at run time; no lock.
    template <class U, class = std::enable_if_t<!std::is_same_v<U, T>>>
    ZOLSharedConstPointer(const ZOLSharedHandle<U>& other)
        : ZOLSharedBase(zol_detail::convertReferent<const T>(other.get()), NoLock) {}
    template <class U, class = std::enable_if_t<!std::is_same_v<U, T>>>
    ZOLSharedConstPointer(const ZOLSharedConstPointer<U>& other)
        : ZOLSharedBase(zol_detail::convertReferent<const T>(other.get()), NoLock) {}
    ~ZOLSharedConstPointer() noexcept(false) = default;

    /// Refers to `other`'s referent without a lock; the same referent keeps its lock.
    ZOLSharedConstPointer& operator=(const ZOLSharedConstPointer& other) noexcept(false) {
        ZOLSharedBase::operator=(other);
        return *this;
    }
    /// Lets go of the current referent, then takes over `other`'s reference and lock.
    ZOLSharedConstPointer& operator=(ZOLSharedConstPointer&& other) noexcept(false) {
        moveFrom(other);
        return *this;
    }
    /// Refers to `object` without a lock; a template, as for ZOLSharedHandle.
    template <class U>
    requires std::is_convertible_v<U*, const T*> ZOLSharedConstPointer& operator=(
        U* object) noexcept(false) {
        ZOLSharedBase::operator=(
            static_cast<const ZOLSharedObject*>(static_cast<const T*>(object)));
        return *this;
    }
    /// Lets go of the referent: `p = nullptr` or `p = {}`.
    ZOLSharedConstPointer& operator=(std::nullptr_t) noexcept(false) {
        detach();
        return *this;
    }

    /// The referent as const T; null for an empty handle.
    const T* get() const noexcept { return static_cast<const T*>(getReferent()); }
    const T* operator->() const noexcept { return get(); }
    const T& operator*() const noexcept { return *get(); }

    using ZOLSharedBase::detach;
    using ZOLSharedBase::unlock;
};

/// A list of unlocked handles in insertion order. Elements hold no lock: a
/// handle moved in gives its lock back first.
template <class T>
class ZOLSharedList : public std::list<ZOLSharedHandle<T>> {
    using Base = std::list<ZOLSharedHandle<T>>;

  public:
    using Base::Base;
    using Base::push_back;
    using Base::push_front;
    /// Appends `handle` after giving back any lock it holds.
    void push_back(ZOLSharedHandle<T>&& handle) {
        handle.unlock();
        Base::push_back(std::move(handle));
    }
    /// Prepends `handle` after giving back any lock it holds.
    void push_front(ZOLSharedHandle<T>&& handle) {
        handle.unlock();
        Base::push_front(std::move(handle));
    }
};

/// A vector of unlocked handles. Elements hold no lock: a handle moved in
/// gives its lock back first.
template <class T>
class ZOLSharedVector : public std::vector<ZOLSharedHandle<T>> {
    using Base = std::vector<ZOLSharedHandle<T>>;

  public:
    using Base::Base;
    using Base::push_back;
    /// Appends `handle` after giving back any lock it holds.
    void push_back(ZOLSharedHandle<T>&& handle) {
        handle.unlock();
        Base::push_back(std::move(handle));
    }
};
