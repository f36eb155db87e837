// SPDX-License-Identifier: Apache-2.0
// ZOLSharedObject.cpp

#include "ZOLSharedObject.h"

#include <algorithm>
#include <new>
#include <utility>

#include "ZOLChecks.h"
#include "ZOLException.h"
#include "ZOLLibrarySource.h"
#include "ZOLScopeExit.h"
#include "ZOLSharedHandle.h"

ZOL_LIBRARY_SOURCE(ZOLSharedObject)

ZOL_IMPLEMENT_CLASS_QUERIES(ZOLSharedObject)
ZOL_IMPLEMENT_CLASS_CREATION(ZOLSharedObject)

namespace {

void requireCallee(const ZOLFunctor1<ZOLSharedObject::TransactionTrigger>& hook, int line) {
    if (!hook.hasBody() || hook.getCallee() == nullptr) {
        throw ZOLEInvalidArgument(u"A transaction hook must be bound to an object", kSource, line);
    }
}

}  // namespace

const ZOLUUID& ZOLSharedObject::ClassID() noexcept {
    return ClassID_;
}
const ZOLUUID& ZOLSharedObject::getClassID() const noexcept {
    return ClassID_;
}

ZOLSharedObject::ZOLSharedObject(bool privateLock_)
    : ZOLCountedObject(0), privateLock(privateLock_) {
    zol_detail::noteConstruction(this);
    if (privateLock) makePrivateLock();
}

ZOLSharedObject::ZOLSharedObject(const ZOLSharedObject& source, ZOLDynamicObject::CopyMode mode)
    : ZOLCountedObject(source, mode), privateLock(source.privateLock) {
    zol_detail::noteConstruction(this);
    if (privateLock) makePrivateLock();
}

void ZOLSharedObject::makePrivateLock() {
    auto* own = new ZOLSharedMutex();
    if (own == nullptr) throw std::bad_alloc();
    mutex = own;
    own->registerClient(this);
}

ZOLSharedObject::~ZOLSharedObject() {
    zol_detail::checkUnreferenced(this);
    if (!isOrphaned()) ZOLCountedObject::orphanObject();
    if (ZOLSharedMutex* current = lockOf()) {
        current->unregisterClient(this);
        mutex.detach();
    }
}

void ZOLSharedObject::orphanObject() {
    if (isOrphaned()) return;
    orphanMembers();
    ZOLCountedObject::orphanObject();
}

void ZOLSharedObject::refuseWithoutLock() {
    zol_detail::refuseObjectWithoutLock(kSource, __LINE__);
}

void zol_detail::refuseObjectWithoutLock(const char* source, int line) {
    throw ZOLEInvalidState(u"The shared object has no lock: it must be given one first", source,
                           line);
}

void ZOLSharedObject::assignLock(ZOLSharedHandle<ZOLSharedObject> other) {
    ZOLSharedMutex* target = other ? other->lockOf() : nullptr;
    if (target == nullptr) {
        throw ZOLEInvalidState(
            u"The lock to assign belongs to no object or to an object without a lock", kSource,
            __LINE__);
    }
    // Leave the old list before `mutex` changes and join the new one after it:
    // a walk on another thread meets the object only in the group it names.
    ZOLCountedBase previous = mutex;
    if (ZOLSharedMutex* current = lockOf()) current->unregisterClient(this);
    mutex = target;
    try {
        target->registerClient(this);
    } catch (...) {
        // Back to the old group; its list still has room for the entry.
        mutex = previous;
        if (ZOLSharedMutex* current = lockOf()) current->registerClient(this);
        throw;
    }
}

bool ZOLSharedObject::sharesLockWith(ZOLSharedHandle<ZOLSharedObject> other) const {
    return other && lockOf() == other->lockOf();
}

void ZOLSharedObject::addTransactionHook(const ZOLFunctor1<TransactionTrigger>& hook) {
    requireCallee(hook, __LINE__);
    transactionHooks.push_back(hook);
    withdrawQuietAtBegin();
    markHooked(true);
}

void ZOLSharedObject::addFirstTransactionHook(const ZOLFunctor1<TransactionTrigger>& hook) {
    requireCallee(hook, __LINE__);
    // A running walk goes by position: a hook put in front would shift it.
    if (hookWalks.running()) {
        throw ZOLEInvalidState(
            u"A transaction hook cannot be put first while the object's hooks are running", kSource,
            __LINE__);
    }
    transactionHooks.insert(transactionHooks.begin(), hook);
    withdrawQuietAtBegin();
    markHooked(true);
}

void ZOLSharedObject::removeTransactionHook(const ZOLFunctor1<TransactionTrigger>& hook) {
    if (const _ZOLBaseFunctorBody* body = hook.getBody()) removeTransactionHook(*body);
}

void ZOLSharedObject::removeTransactionHook(const _ZOLBaseFunctorBody& body) {
    for (auto entry = transactionHooks.begin(); entry != transactionHooks.end(); ++entry) {
        if (!entry->hasBody() || !entry->getBody()->isEqual(body)) continue;
        withdrawQuietAtBegin();
        if (hookWalks.remove(transactionHooks, entry)) {
            markHooked(!transactionHooks.empty());
        }
        return;
    }
}

// The mutex counts its clients with hooks and changes the flag itself, so
// that flag and count change together.
void ZOLSharedObject::markHooked(bool now) noexcept {
    if (hooked.load(std::memory_order_relaxed) == now) return;
    if (ZOLSharedMutex* current = lockOf()) {
        current->clientHooksChanged(this, now);
    } else {
        storeHooked(now);
    }
}

// Only the last reference has to wait for the walk. Walks run only on the
// thread that holds the mutex for writing; asking the mutex first keeps
// another thread's walk state unread.
void ZOLSharedObject::releaseAfterHookWalk() noexcept {
    if (getReferenceCount() == 1 && isWriteLocked() && hookWalks.running()) {
        ++releasesAfterWalk;
        hookWalks.sweepAtEnd();
        return;
    }
    removeReference();
}

// The owed references go last: the final one may delete this object.
void ZOLSharedObject::sweepHooks() noexcept {
    std::erase_if(transactionHooks, [](const auto& hook) { return !hook.hasBody(); });
    markHooked(!transactionHooks.empty());
    for (int owed = std::exchange(releasesAfterWalk, 0); owed > 0; --owed) removeReference();
}

void ZOLSharedObject::beginWriteTxn() {
    if (transactionHooks.empty()) return;
    const auto walk = hookWalks.enter([this]() noexcept { sweepHooks(); });
    const std::size_t count = transactionHooks.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (transactionHooks[i].hasBody()) transactionHooks[i](TxnBegin);
    }
}

void ZOLSharedObject::endWriteTxn(bool retained, zol_detail::TransactionOutcome outcome) {
    if (transactionHooks.empty()) return;
    // Whether the next start may pass the object by is for its hooks to say again.
    withdrawQuietAtBegin();
    const bool outerRetained = std::exchange(walkHoldsReference, retained);
    const bool outerAbandons =
        std::exchange(walkAbandons, outcome == zol_detail::TransactionOutcome::Abandoned);
    // Restored before the walk's sweep, which may drop the last reference.
    const auto walk = hookWalks.enter([this]() noexcept { sweepHooks(); });
    const ZOLScopeExit restore([this, outerRetained, outerAbandons]() noexcept {
        walkHoldsReference = outerRetained;
        walkAbandons = outerAbandons;
    });
    for (std::size_t i = transactionHooks.size(); i-- > 0;) {
        if (i < transactionHooks.size() && transactionHooks[i].hasBody()) {
            transactionHooks[i](TxnEnd);
        }
    }
}
