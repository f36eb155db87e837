// SPDX-License-Identifier: Apache-2.0
// ZOLSharedBase.h
//
// ZOLSharedBase: the untyped handle. A handle holds one counted reference on
// its referent and, by the LockMode it was created with, one read or write
// level on the referent's mutex, which it gives back before it drops the
// reference. The typed handles of ZOLSharedHandle.h build on it; this header
// needs ZOLSharedObject only declared, and ZOLSharedHandle.h, which has it
// complete, defines the two inline constructors that count the referent.

#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "ZOLClassInfo.h"
#include "ZOLObjectModelExport.h"

class ZOLSharedObject;

/// Untyped handle: a referent pointer and an acquired flag, nothing else.
/// A handle is a value owned by one thread at a time. A lock level it holds
/// belongs to the thread that created it and must be given back there.
///
/// Giving a lock back may end a write transaction and so run delivery
/// callbacks, which may throw; the destructor, detach, unlock and assignment
/// let such an exception pass (they are noexcept(false)). The handle has then
/// given its level back (the group is free for other threads), dropped its
/// reference and cleared `acquired`. A handle whose acquisition throws gives
/// its reference back.
class ZOL_OBJECTMODEL_API ZOLSharedBase {
  public:
    /// The lock a handle takes when it is created. The underlying type is int,
    /// so every int is a LockMode; any value other than these three acts as
    /// NoLock.
    enum LockMode : int { NoLock = 0, ReadLock = 1, WriteLock = 2 };

    /// The referent, untyped.
    ZOLSharedObject* _getReferent() const noexcept { return referent; }
    /// Whether the handle holds a lock level.
    bool isAcquired() const noexcept { return acquired; }
    /// Whether the handle refers to an object.
    bool isBound() const noexcept { return referent != nullptr; }
    /// The same as isBound.
    explicit operator bool() const noexcept { return referent != nullptr; }

    /// Compare referents by identity.
    bool operator==(const ZOLSharedBase& other) const noexcept {
        return referent == other.referent;
    }
    bool operator!=(const ZOLSharedBase& other) const noexcept {
        return referent != other.referent;
    }
    /// Compare the referent with a pointer.
    bool operator==(const ZOLSharedObject* object) const noexcept { return referent == object; }
    bool operator!=(const ZOLSharedObject* object) const noexcept { return referent != object; }
    /// By referent address, unsigned; an empty handle comes first.
    bool operator<(const ZOLSharedBase& other) const noexcept {
        return reinterpret_cast<std::uintptr_t>(referent) <
               reinterpret_cast<std::uintptr_t>(other.referent);
    }

    /// The referent's record; for an empty handle a record of no library class.
    const ZOLClassInfo& getClassInfo() const noexcept;
    /// The referent's class name; empty for an empty handle.
    std::string getClassName() const;
    /// The referent's answers; false for an empty handle.
    bool isInstanceOf(const ZOLClassInfo& info) const noexcept;
    bool isDerivedFrom(const ZOLClassInfo& info) const noexcept;

  protected:
    /// An empty handle.
    ZOLSharedBase() noexcept : referent(nullptr), acquired(false) {}
    /// Refers to the referent of `other` and takes the lock of `mode`; the
    /// lock state of `other` is not copied. Inline, defined in ZOLSharedHandle.h.
    inline ZOLSharedBase(const ZOLSharedBase& other, LockMode mode = NoLock);
    /// Refers to `object` (null: empty) and takes the lock of `mode`.
    /// Inline, defined in ZOLSharedHandle.h.
    inline explicit ZOLSharedBase(const ZOLSharedObject* object, LockMode mode);
    /// Takes over the reference and the lock of `other`, which becomes empty.
    ZOLSharedBase(ZOLSharedBase&& other) noexcept
        : referent(other.referent), acquired(other.acquired) {
        other.referent = nullptr;
        other.acquired = false;
    }
    /// Inline, defined in ZOLSharedHandle.h: an unlocked handle drops its
    /// reference there, a locked one gives its level back first.
    inline ~ZOLSharedBase() noexcept(false);

    /// Refers to the referent of `other`, without a lock.
    ZOLSharedBase& operator=(const ZOLSharedBase& other) noexcept(false) {
        return *this = other.referent;
    }
    /// Refers to `object`, without a lock. The same referent keeps its lock.
    ZOLSharedBase& operator=(const ZOLSharedObject* object) noexcept(false) {
        if (object != referent) replace(const_cast<ZOLSharedObject*>(object));
        return *this;
    }
    /// Takes over `other`'s reference and lock, then lets go of the current
    /// ones, so that `other` may live inside the current referent. Inline,
    /// defined in ZOLSharedHandle.h beside the destructor it uses.
    inline void moveFrom(ZOLSharedBase& other) noexcept(false);

    /// Releases the lock if held, drops the reference, empties the handle.
    void detach() noexcept(false) {
        if (referent != nullptr) letGo();
    }
    /// The same as assignment from `object`.
    void transfer(ZOLSharedObject* object) noexcept(false) { *this = object; }
    /// Releases the lock if held; keeps the reference.
    void unlock() noexcept(false);
    /// The referent, untyped.
    ZOLSharedObject* getReferent() const noexcept { return referent; }
    // For the library's own holders, which lend a reference and a lock level
    // that they hold for longer than the handle lives: the handle refers to
    // `object` as one holding a level would, counting and locking nothing;
    // endLoan() must forget it before the handle is destroyed.
    void lend(ZOLSharedObject* object) noexcept {
        referent = object;
        acquired = object != nullptr;
    }
    void endLoan() noexcept {
        referent = nullptr;
        acquired = false;
    }

  private:
    void lockReferent(LockMode mode);
    void letGo() noexcept(false);
    void replace(ZOLSharedObject* object) noexcept(false);

    ZOLSharedObject* referent;
    bool acquired;
};
