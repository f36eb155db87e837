// SPDX-License-Identifier: Apache-2.0
// ZOLWriteTransaction.cpp
//
// Abandoning is the mutex's own state for the transaction that its owner
// holds; the mutex passes the outcome down the walk that ends it.

#include "ZOLWriteTransaction.h"

#include <utility>

#include "ZOLException.h"
#include "ZOLLibrarySource.h"

ZOL_LIBRARY_SOURCE(ZOLWriteTransaction)

bool ZOLWriteTransaction::takesOutermost(const ZOLSharedHandle<ZOLSharedObject>& object) {
    if (!object) {
        throw ZOLEInvalidArgument(u"A write transaction needs an object of the group it locks",
                                  kSource, __LINE__);
    }
    if (object->getSharedMutex() == nullptr) {
        zol_detail::refuseObjectWithoutLock(kSource, __LINE__);
    }
    if (object->isReadLocked()) {
        throw ZOLEInvalidState(u"A write transaction cannot begin inside a read lock of its group",
                               kSource, __LINE__);
    }
    return !object->isLocked();
}

ZOLWriteTransaction::ZOLWriteTransaction(const ZOLSharedHandle<ZOLSharedObject>& object)
    : outermost(takesOutermost(object)), held(object, ZOLSharedBase::WriteLock) {}

// Left without commit(): abandoned, unless the group's transaction is already
// ending, which commits it; then the level is only given back.
ZOLWriteTransaction::~ZOLWriteTransaction() noexcept {
    if (!isOpen()) return;
    const ZOLSharedMutex& group = *held->getSharedMutex();
    if (!group.transactionEnding()) group.abandonTransaction();
    ZOLSharedHandle<ZOLSharedObject> level = std::move(held);
    level.detach();
}

void ZOLWriteTransaction::commit() {
    if (!isOpen()) {
        throw ZOLEInvalidState(u"The write transaction has already ended", kSource, __LINE__);
    }
    // The level leaves `held` before detach() gives it up.
    ZOLSharedHandle<ZOLSharedObject> level = std::move(held);
    level.detach();
}

void ZOLWriteTransaction::abort() {
    if (!isOpen()) return;
    held->getSharedMutex()->abandonTransaction();
    ZOLSharedHandle<ZOLSharedObject> level = std::move(held);
    level.detach();
}

bool ZOLWriteTransaction::isAbandoned() const noexcept {
    const ZOLSharedMutex* group = held ? held->getSharedMutex() : nullptr;
    return group != nullptr && group->transactionAbandoned();
}
