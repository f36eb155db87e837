// SPDX-License-Identifier: Apache-2.0
// ZOLWeakHandle.h
//
// ZOLWeakHandle<T> and ZOLWeakConstHandle<T>: references to a shared object
// that do not keep it alive. lock() gives a counted reference while the object
// lives and an empty one once its last strong reference has gone:
//
//   const ZOLWeakHandle<View> weak(view);             // view's count unchanged
//   if (const ZOLSharedRef<View> live = weak.lock()) live->refresh();
//
// Weak handles compare and hash by the object's identity, also after it died,
// so they can key std::unordered_map.

#pragma once

#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

#include "ZOLCountedObject.h"
#include "ZOLSharedHandle.h"
#include "ZOLSharedObject.h"
#include "ZOLSharedRef.h"

/// A weak reference to a T (a class derived from ZOLSharedObject). It holds
/// the object's side block (ZOLWeakBlock), never a reference on the object, so
/// the object is destroyed when its last strong reference goes, weak handles or
/// not. The side block is made the first time the object is weakly referenced;
/// making a weak handle from a strong one may then throw std::bad_alloc. Every
/// other member is noexcept.
///
/// lock() may run on any thread, also while another thread drops the last
/// strong reference: it returns either a reference that keeps the object alive
/// or an empty one, never a reference to an object whose destructor has begun.
/// An object that has never been strongly referenced (inside its own
/// constructor, say) locks as empty.
///
/// Two weak handles are equal when they refer to the same object (or both to
/// none); the hash follows the same identity and stays valid after the object
/// is gone, and a new object at the dead one's address is a different one.
///
/// A weak handle is a value owned by one thread at a time; two threads may
/// hold weak handles to one object.
template <class T>
class ZOLWeakConstHandle;

template <class T>
class ZOLWeakHandle {
    template <class U>
    friend class ZOLWeakHandle;
    template <class U>
    friend class ZOLWeakConstHandle;

  public:
    ZOLWeakHandle() noexcept = default;
    ZOLWeakHandle(std::nullptr_t) noexcept {}
    /// Refers to `object_`, which a handle or a ref must hold (null: empty).
    explicit ZOLWeakHandle(T* object_) : object(object_), block(blockOf(object_)) {}
    template <class U>
    requires std::is_convertible_v<U*, T*> ZOLWeakHandle(const ZOLSharedHandle<U>& handle)
        : ZOLWeakHandle(static_cast<T*>(handle.get())) {}
    template <class U>
    requires std::is_convertible_v<U*, T*> ZOLWeakHandle(const ZOLSharedRef<U>& ref)
        : ZOLWeakHandle(static_cast<T*>(ref.get())) {}

    ZOLWeakHandle(const ZOLWeakHandle& other) noexcept : object(other.object), block(other.block) {
        if (block != nullptr) block->retainWeak();
    }
    template <class U>
    requires(!std::is_same_v<U, T> && std::is_convertible_v<U*, T*>)
        ZOLWeakHandle(const ZOLWeakHandle<U>& other)
    noexcept : object(other.object), block(other.block) {
        if (block != nullptr) block->retainWeak();
    }
    ZOLWeakHandle(ZOLWeakHandle&& other) noexcept
        : object(std::exchange(other.object, nullptr)),
          block(std::exchange(other.block, nullptr)) {}
    ~ZOLWeakHandle() { reset(); }

    /// Takes the new weak count before dropping the old one.
    ZOLWeakHandle& operator=(const ZOLWeakHandle& other) noexcept {
        if (other.block != nullptr) other.block->retainWeak();
        ZOLWeakBlock* const old = block;
        object = other.object;
        block = other.block;
        if (old != nullptr) old->releaseWeak();
        return *this;
    }
    ZOLWeakHandle& operator=(ZOLWeakHandle&& other) noexcept {
        if (this != &other) {
            reset();
            object = std::exchange(other.object, nullptr);
            block = std::exchange(other.block, nullptr);
        }
        return *this;
    }
    ZOLWeakHandle& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }

    /// A reference on the object while it lives; empty once it is gone.
    ZOLSharedRef<T> lock() const noexcept {
        if (block == nullptr || !block->retainObject()) return ZOLSharedRef<T>();
        return ZOLSharedRef<T>(object, ZOLScopedRetain::adopt);
    }
    /// True when lock() would give an empty reference: the handle is empty or
    /// the object's last strong reference has gone.
    bool expired() const noexcept { return block == nullptr || block->expired(); }
    /// Forgets the object; the handle is empty afterwards.
    void reset() noexcept {
        ZOLWeakBlock* const old = std::exchange(block, nullptr);
        object = nullptr;
        if (old != nullptr) old->releaseWeak();
    }
    void swap(ZOLWeakHandle& other) noexcept {
        std::swap(object, other.object);
        std::swap(block, other.block);
    }

    /// True for a handle that was made from an object, alive or not.
    bool isBound() const noexcept { return block != nullptr; }

    /// The identity the comparisons and the hash use: null for an empty
    /// handle, otherwise unique to the object for as long as this handle lives.
    const void* identity() const noexcept { return block; }

    friend bool operator==(const ZOLWeakHandle& a, const ZOLWeakHandle& b) noexcept {
        return a.block == b.block;
    }
    friend bool operator<(const ZOLWeakHandle& a, const ZOLWeakHandle& b) noexcept {
        return std::less<const void*>()(a.block, b.block);
    }

    /// The object's address as T, without a reference: valid to use only
    /// while a strong reference is known to be held elsewhere.
    T* _getPointer() const noexcept { return object; }

  private:
    static ZOLWeakBlock* blockOf(T* object_) {
        return object_ != nullptr ? object_->retainWeakBlock() : nullptr;
    }

    T* object = nullptr;
    ZOLWeakBlock* block = nullptr;
};

/// The same with const access only: lock() gives a ZOLSharedConstRef<T>.
/// Made from anything that refers to a T, const or not.
template <class T>
class ZOLWeakConstHandle {
  public:
    ZOLWeakConstHandle() noexcept = default;
    ZOLWeakConstHandle(std::nullptr_t) noexcept {}
    /// Refers to `object`, which a handle or a ref must hold (null: empty).
    explicit ZOLWeakConstHandle(const T* object) : weak(const_cast<T*>(object)) {}
    template <class U>
    requires std::is_convertible_v<U*, T*> ZOLWeakConstHandle(const ZOLSharedHandle<U>& handle)
        : ZOLWeakConstHandle(static_cast<const T*>(handle.get())) {}
    template <class U>
    requires std::is_convertible_v<U*, T*> ZOLWeakConstHandle(
        const ZOLSharedConstPointer<U>& handle)
        : ZOLWeakConstHandle(static_cast<const T*>(handle.get())) {}
    template <class U>
    requires std::is_convertible_v<U*, T*> ZOLWeakConstHandle(const ZOLSharedRef<U>& ref)
        : ZOLWeakConstHandle(static_cast<const T*>(ref.get())) {}
    template <class U>
    requires std::is_convertible_v<U*, T*> ZOLWeakConstHandle(const ZOLSharedConstRef<U>& ref)
        : ZOLWeakConstHandle(static_cast<const T*>(ref.get())) {}
    template <class U>
    requires std::is_convertible_v<U*, T*> ZOLWeakConstHandle(const ZOLWeakHandle<U>& other)
    noexcept : weak(other) {}

    /// A const reference on the object while it lives; empty once it is gone.
    ZOLSharedConstRef<T> lock() const noexcept {
        if (weak.block == nullptr || !weak.block->retainObject()) return ZOLSharedConstRef<T>();
        return ZOLSharedConstRef<T>(weak.object, ZOLScopedRetain::adopt);
    }
    bool expired() const noexcept { return weak.expired(); }
    void reset() noexcept { weak.reset(); }
    void swap(ZOLWeakConstHandle& other) noexcept { weak.swap(other.weak); }
    bool isBound() const noexcept { return weak.isBound(); }
    const void* identity() const noexcept { return weak.identity(); }

    friend bool operator==(const ZOLWeakConstHandle& a, const ZOLWeakConstHandle& b) noexcept {
        return a.weak == b.weak;
    }
    friend bool operator<(const ZOLWeakConstHandle& a, const ZOLWeakConstHandle& b) noexcept {
        return a.weak < b.weak;
    }

    const T* _getPointer() const noexcept { return weak._getPointer(); }

  private:
    ZOLWeakHandle<T> weak;
};

// Hashing by object identity, valid after the object is gone.
namespace std {
template <class T>
struct hash<ZOLWeakHandle<T>> {
    std::size_t operator()(const ZOLWeakHandle<T>& weak) const noexcept {
        return std::hash<const void*>()(weak.identity());
    }
};
template <class T>
struct hash<ZOLWeakConstHandle<T>> {
    std::size_t operator()(const ZOLWeakConstHandle<T>& weak) const noexcept {
        return std::hash<const void*>()(weak.identity());
    }
};
}  // namespace std
