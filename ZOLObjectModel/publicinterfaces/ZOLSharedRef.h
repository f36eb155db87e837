// SPDX-License-Identifier: Apache-2.0
// ZOLSharedRef.h
//
// ZOLSharedRef<T> and ZOLSharedConstRef<T>: handles that hold one counted
// reference and never a lock, with noexcept destruction and moves, for
// passing objects to other threads and keeping them in standard containers:
//
//   std::jthread worker([ref = ZOLSharedRef<Invoice>(invoice)] {
//       const ZOLSharedHandle<Invoice> w(ref, ZOLSharedBase::WriteLock);  // lock on this thread
//       w->setPrice(1999);
//   });

#pragma once

#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

#include "ZOLSharedHandle.h"
#include "ZOLSharedObject.h"

/// One counted reference on a T (a class derived from ZOLSharedObject), and
/// nothing else: no lock, ever. Copying takes a reference, destruction and
/// reset drop it; moves hand it over. All of it is noexcept, so a ref can be
/// captured by lambdas given to std::thread, std::jthread and std::async and
/// is moved, not copied, when a std::vector grows.
///
/// It converts to `ZOLSharedHandle<U>` (and `ZOLSharedConstPointer<U>`) for any
/// base U of T wherever one is expected, giving a handle without a lock;
/// create a handle with a LockMode from it to lock on the current thread.
///
/// Dropping the last reference destroys the object on the dropping thread.
/// A ref holds no lock, so dropping it ends no transaction and runs no
/// callback of its own; only the object's destructor runs. Destructors are
/// noexcept: an exception escaping the object's teardown (an orphanObject
/// that throws, say) calls std::terminate, where a handle's destructor would
/// let it pass. Keep a ZOLSharedHandle where that must not be.
///
/// A ref is a value owned by one thread at a time, like a handle; two threads
/// may hold refs to one object.
template <class T>
class ZOLSharedRef {
  public:
    ZOLSharedRef() noexcept = default;
    ZOLSharedRef(std::nullptr_t) noexcept {}
    /// Takes a reference on `object` (null: empty).
    explicit ZOLSharedRef(T* object_) noexcept : object(object_) {
        zol_detail::checkHandleTarget(object);
        retain();
    }
    /// Takes over a reference on `object` that the caller already holds.
    ZOLSharedRef(T* object_, ZOLScopedRetain::Adopt) noexcept : object(object_) {}
    /// Takes a reference on the referent of `handle`; its lock stays with it.
    template <class U>
    requires std::is_convertible_v<U*, T*> ZOLSharedRef(const ZOLSharedHandle<U>& handle)
    noexcept : object(handle.get()) { retain(); }
    ZOLSharedRef(const ZOLSharedRef& other) noexcept : object(other.object) { retain(); }
    template <class U>
    requires(!std::is_same_v<U, T> && std::is_convertible_v<U*, T*>)
        ZOLSharedRef(const ZOLSharedRef<U>& other)
    noexcept : object(other.get()) { retain(); }
    ZOLSharedRef(ZOLSharedRef&& other) noexcept : object(std::exchange(other.object, nullptr)) {}
    ~ZOLSharedRef() { release(); }

    /// Takes the new reference before dropping the old one.
    ZOLSharedRef& operator=(const ZOLSharedRef& other) noexcept {
        T* const incoming = other.object;
        if (incoming != nullptr) incoming->addReference();
        release();
        object = incoming;
        return *this;
    }
    /// Takes the source over before dropping the old reference, so that the
    /// source may live inside the old referent (`head = std::move(head->next)`).
    ZOLSharedRef& operator=(ZOLSharedRef&& other) noexcept {
        T* const incoming = std::exchange(other.object, nullptr);
        T* const old = std::exchange(object, incoming);
        if (old != nullptr) old->removeReference();
        return *this;
    }
    ZOLSharedRef& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }

    /// Drops the reference; the ref is empty afterwards.
    void reset() noexcept { release(); }
    void swap(ZOLSharedRef& other) noexcept { std::swap(object, other.object); }

    T* get() const noexcept { return object; }
    T* operator->() const noexcept { return object; }
    T& operator*() const noexcept { return *object; }
    explicit operator bool() const noexcept { return object != nullptr; }

    /// A handle to the object without a lock.
    template <class U>
    requires std::is_convertible_v<T*, U*>
    operator ZOLSharedHandle<U>() const { return ZOLSharedHandle<U>(static_cast<U*>(object)); }
    template <class U>
    requires std::is_convertible_v<T*, const U*>
    operator ZOLSharedConstPointer<U>() const {
        return ZOLSharedConstPointer<U>(static_cast<const U*>(object));
    }

    friend bool operator==(const ZOLSharedRef& a, const ZOLSharedRef& b) noexcept {
        return a.object == b.object;
    }
    friend bool operator==(const ZOLSharedRef& a, std::nullptr_t) noexcept {
        return a.object == nullptr;
    }

  private:
    void retain() const noexcept {
        if (object != nullptr) object->addReference();
    }
    void release() noexcept {
        T* const old = object;
        object = nullptr;
        if (old != nullptr) old->removeReference();
    }

    T* object = nullptr;
};

/// The same with const access only; converts to `ZOLSharedConstPointer<U>`.
template <class T>
class ZOLSharedConstRef {
  public:
    ZOLSharedConstRef() noexcept = default;
    ZOLSharedConstRef(std::nullptr_t) noexcept {}
    explicit ZOLSharedConstRef(const T* object) noexcept : ref(const_cast<T*>(object)) {}
    /// Takes over a reference on `object` that the caller already holds.
    ZOLSharedConstRef(const T* object, ZOLScopedRetain::Adopt) noexcept
        : ref(const_cast<T*>(object), ZOLScopedRetain::adopt) {}
    template <class U>
    requires std::is_convertible_v<U*, T*> ZOLSharedConstRef(const ZOLSharedHandle<U>& handle)
    noexcept : ref(handle) {}
    template <class U>
    requires std::is_convertible_v<U*, T*> ZOLSharedConstRef(const ZOLSharedConstPointer<U>& handle)
    noexcept : ref(const_cast<U*>(handle.get())) {}
    template <class U>
    requires std::is_convertible_v<U*, T*> ZOLSharedConstRef(const ZOLSharedRef<U>& other)
    noexcept : ref(other) {}

    void reset() noexcept { ref.reset(); }
    const T* get() const noexcept { return ref.get(); }
    const T* operator->() const noexcept { return ref.get(); }
    const T& operator*() const noexcept { return *ref.get(); }
    explicit operator bool() const noexcept { return static_cast<bool>(ref); }

    /// A const handle to the object without a lock.
    template <class U>
    requires std::is_convertible_v<T*, U*>
    operator ZOLSharedConstPointer<U>() const {
        return ZOLSharedConstPointer<U>(static_cast<const U*>(ref.get()));
    }

    friend bool operator==(const ZOLSharedConstRef& a, const ZOLSharedConstRef& b) noexcept {
        return a.ref == b.ref;
    }

  private:
    ZOLSharedRef<T> ref;
};

// Hashing by object identity, so refs can key unordered containers.
namespace std {
template <class T>
struct hash<ZOLSharedRef<T>> {
    std::size_t operator()(const ZOLSharedRef<T>& ref) const noexcept {
        return std::hash<const void*>()(ref.get());
    }
};
}  // namespace std
