// SPDX-License-Identifier: Apache-2.0
// ZOLSharedObject.h
//
// ZOLSharedObject: the base of every lockable object. A reference-counted
// object that locks through a ZOLSharedMutex, possibly shared with a whole
// group of objects, and runs its transaction hooks when a write transaction
// of that mutex begins and ends. The handles its members take are declared
// here and defined in ZOLSharedHandle.h, which includes this header.

#pragma once

#include <atomic>
#include <exception>
#include <typeinfo>
#include <vector>

#include "ZOLClassRecord.h"
#include "ZOLCountedObject.h"
#include "ZOLFunctor.h"
#include "ZOLListWalks.h"
#include "ZOLObjectModelExport.h"
#include "ZOLSharedMutex.h"
#include "ZOLSysLocks.h"
#include "ZOLUUID.h"

template <class T>
class ZOLSharedHandle;
namespace zol_detail {
class ScopedLevel;

/// The part of the transaction protocol for an object that journals the
/// group's changes: when a write transaction is abandoned, the mutex calls
/// every client's rollback, in registration order, before the walk that ends
/// the transaction, so that what the rollback posts is dropped with the rest.
class TransactionRollback {
  public:
    virtual void rollBack() noexcept = 0;

  protected:
    ~TransactionRollback() = default;
};
}  // namespace zol_detail

/// A counted object that locks through a shared mutex. It holds one counted
/// reference on its mutex and is registered once as its client; the mutex
/// holds no reference back. Hooks are owned by the object.
///
/// Locks: the object's state beyond the mutex pointer is guarded by its
/// mutex. `transactionHooks` changes only while no transaction of the mutex
/// can run on another thread: derived classes add hooks in constructors and
/// remove them while orphaned under the write level. Hooks run on the owner
/// thread at write level -1 with the mutex's client lock held: they may lock
/// this mutex again (nesting only) and other mutexes. Hooks added or removed
/// during a walk of this object's hooks follow zol_detail::ListWalks.
/// `monitor` is free for derived classes.
class ZOL_OBJECTMODEL_API ZOLSharedObject : public ZOLCountedObject {
    ZOL_DECLARE_CLASS_QUERIES(ZOLSharedObject)
    ZOL_DECLARE_CLASS_CREATION(ZOLSharedObject)

  public:
    /// The argument of every transaction hook.
    enum TransactionTrigger { TxnBegin = 0, TxnEnd = 1 };

    static const ZOLUUID& ClassID() noexcept;
    /// The class ID of the object's most derived class.
    virtual const ZOLUUID& getClassID() const noexcept;

    /// acquireRead on the object's mutex; throws ZOLEInvalidState without one.
    void acquireReadLock() { requireMutex().acquireRead(); }
    /// acquireWrite on the object's mutex; throws ZOLEInvalidState without one.
    void acquireWriteLock() { requireMutex().acquireWrite(); }
    /// release on the object's mutex; throws ZOLEInvalidState without one.
    void releaseLock() { requireMutex().release(); }

    /// The mutex's answers for the calling thread; false without a mutex.
    bool isLocked() const { return lockOf() != nullptr && lockOf()->isLocked(); }
    bool isReadLocked() const { return lockOf() != nullptr && lockOf()->isReadLocked(); }
    bool isWriteLocked() const { return lockOf() != nullptr && lockOf()->isWriteLocked(); }
    /// The mutex's nesting level; 0 without a mutex.
    int getNestingLevel() const { return lockOf() != nullptr ? lockOf()->getNestingLevel() : 0; }

    /// True when both objects use the same mutex (two objects without one
    /// compare equal; an empty handle shares nothing). Never throws.
    bool sharesLockWith(ZOLSharedHandle<ZOLSharedObject> other) const;

    /// The mutex the object locks through, or null; for diagnostics and for
    /// ordering the locks of several groups.
    const ZOLSharedMutex* getSharedMutex() const noexcept { return lockOf(); }

  protected:
    /// With true: a private mutex, with this object as its first client.
    /// Throws std::bad_alloc when the mutex cannot be allocated.
    explicit ZOLSharedObject(bool privateLock = true);
    /// Copies `privateLock` only: the copy never shares the source's mutex or hooks.
    ZOLSharedObject(const ZOLSharedObject& source, ZOLDynamicObject::CopyMode mode);
    ~ZOLSharedObject() override;

    ZOLSpinLock& getMonitor() const noexcept { return monitor; }

    /// Makes this object use the mutex of `other`. Nobody may hold a level
    /// taken through this object meanwhile. Throws ZOLEInvalidState when
    /// `other` is empty or has no mutex; nothing changes then.
    void assignLock(ZOLSharedHandle<ZOLSharedObject> other);

    /// Appends a copy of `hook`. Throws ZOLEInvalidArgument for a functor
    /// without body or callee.
    void addTransactionHook(const ZOLFunctor1<TransactionTrigger>& hook);
    /// Puts a copy of `hook` before every hook present, so it runs first at
    /// TxnBegin and last at TxnEnd. Throws ZOLEInvalidArgument as above, and
    /// ZOLEInvalidState while this object's hooks are running; nothing changes then.
    void addFirstTransactionHook(const ZOLFunctor1<TransactionTrigger>& hook);
    /// Removes the first hook equal to `hook`; an absent hook is ignored.
    void removeTransactionHook(const ZOLFunctor1<TransactionTrigger>& hook);
    /// Removes the first hook whose body equals `body`; needs no allocation,
    /// so an object can drop its own hook even when memory is exhausted.
    void removeTransactionHook(const _ZOLBaseFunctorBody& body);

    void orphanObject() override;

    /// Drops one reference that the caller holds on this object; while a walk
    /// of the object's hooks runs on this thread, when the outermost one ends.
    /// A hook may so hold the last reference without the walk touching a
    /// deleted object.
    void releaseAfterHookWalk() noexcept;

    /// Whether this thread is running this object's transaction hooks for a
    /// walk of its mutex that holds a counted reference on the object for
    /// the whole walk: a hook may then rely on that reference.
    bool hookWalkHoldsReference() const noexcept {
        return hookWalks.running() && walkHoldsReference;
    }

    /// Whether this thread is running this object's TxnEnd hooks for a write
    /// transaction that was abandoned: a hook then drops or undoes what the
    /// transaction did instead of publishing it.
    bool hookWalkEndsAbandoned() const noexcept { return hookWalks.running() && walkAbandons; }

    /// Sets what this object does when a write transaction of its group is
    /// abandoned (null: nothing). The rollback must outlive the setting.
    void setTransactionRollback(zol_detail::TransactionRollback* r) noexcept { rollback = r; }

    /// Null tag that selects the hook functor type in ZOLMakeFunctor.
    static constexpr ZOLFunctor1<TransactionTrigger>* TransactionHookNil = nullptr;

  private:
    friend class ZOLSharedMutex;
    friend class ZOLSharedBase;
    friend class zol_detail::ScopedLevel;
    friend class ZOLNotificationAgent;

    // The participant side of the mutex's transaction walks. The walks pass
    // over a client without hooks; `retained`: the walk holds a reference on
    // this object meanwhile; `outcome`: how the transaction ends.
    bool hasHooks() const noexcept { return hooked.load(std::memory_order_acquire); }
    // Whether a walk that begins a transaction, holding a reference on this
    // object, may pass it by: its class is still the one the claim was made for.
    bool startsQuietly() const noexcept {
        const std::type_info* const claimed = quietClass.load(std::memory_order_relaxed);
        return claimed != nullptr && claimed == &typeid(*this);
    }
    // The agent's side: it claims that its only hook, its own, has nothing to
    // do at TxnBegin for an object of its present class; adding or removing a
    // hook, every walk that ends a transaction here, and whatever gives
    // TxnBegin work withdraw the claim.
    const _ZOLBaseFunctorBody* soleHook() const noexcept {
        return transactionHooks.size() == 1 ? transactionHooks.front().getBody() : nullptr;
    }
    void claimQuietAtBegin() noexcept {
        quietClass.store(&typeid(*this), std::memory_order_relaxed);
    }
    void withdrawQuietAtBegin() noexcept {
        if (quietClass.load(std::memory_order_relaxed) != nullptr) {
            quietClass.store(nullptr, std::memory_order_relaxed);
        }
    }
    bool storeHooked(bool now) noexcept {
        if (hooked.load(std::memory_order_relaxed) == now) return false;
        hooked.store(now, std::memory_order_release);
        return true;
    }
    void beginWriteTxn();
    void endWriteTxn(bool retained, zol_detail::TransactionOutcome outcome);
    void rollBackWriteTxn() noexcept {
        if (rollback != nullptr) rollback->rollBack();
    }
    // Gives back a level that a handle or a scoped level took: when the end
    // walk throws, the level is stepped before the exception passes.
    void releaseTakenLevel() { lockOf()->releaseTaken(); }
    void orphanMembers() {}
    void sweepHooks() noexcept;
    void makePrivateLock();
    void markHooked(bool now) noexcept;
    ZOLSharedMutex* lockOf() const noexcept { return static_cast<ZOLSharedMutex*>(mutex.get()); }
    ZOLSharedMutex& requireMutex() const {
        ZOLSharedMutex* current = lockOf();
        if (current == nullptr) refuseWithoutLock();
        return *current;
    }
    [[noreturn]] static void refuseWithoutLock();

    static const ZOLUUID ClassID_;

    bool privateLock;
    mutable ZOLSpinLock monitor;
    ZOLCountedBase mutex;
    std::vector<ZOLFunctor1<TransactionTrigger>> transactionHooks;
    // Walks of transactionHooks running on the owner thread.
    zol_detail::ListWalks hookWalks;
    // The class the agent's claim was made for while its TxnBegin would do
    // nothing (null: none); a construction or destruction that changes the
    // object's class since then voids the claim.
    std::atomic<const std::type_info*> quietClass{nullptr};
    // References handed to releaseAfterHookWalk during a walk, dropped by its sweep.
    int releasesAfterWalk = 0;
    // Whether the object has hooks at all: a walk on another thread reads it
    // before it retains the object, and passes over one that has none.
    std::atomic<bool> hooked{false};
    // Set while the TxnEnd hooks run, for a walk that holds a reference on
    // this object and for a walk of an abandoned transaction.
    bool walkHoldsReference = false;
    bool walkAbandons = false;
    zol_detail::TransactionRollback* rollback = nullptr;
};

namespace zol_detail {

/// Holds one lock level on a shared object for a scope, taken straight on
/// its mutex: the caller keeps the object alive, so no reference is counted
/// (an object nobody counts yet, one still in its constructor, is not
/// destroyed by the release). A null object holds nothing. The release steps
/// the level and frees the group even when the transaction's end throws; the
/// exception then passes, unless another exception is already unwinding,
/// which wins.
///
///   const zol_detail::ScopedLevel level(agent, zol_detail::ScopedLevel::Write);
class ScopedLevel {
  public:
    enum Mode { Read, Write };
    ScopedLevel(const ZOLSharedObject* object_, Mode mode)
        : object(const_cast<ZOLSharedObject*>(object_)) {
        if (object == nullptr) return;
        if (mode == Read) {
            object->acquireReadLock();
        } else {
            object->acquireWriteLock();
        }
    }
    ~ScopedLevel() noexcept(false) {
        if (object == nullptr) return;
        try {
            object->releaseTakenLevel();
        } catch (...) {
            if (std::uncaught_exceptions() == 0) throw;
        }
    }
    ScopedLevel(const ScopedLevel&) = delete;
    ScopedLevel& operator=(const ScopedLevel&) = delete;

  private:
    ZOLSharedObject* const object;
};

}  // namespace zol_detail
