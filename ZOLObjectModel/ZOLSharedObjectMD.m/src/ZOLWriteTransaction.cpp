// ZOLWriteTransaction.cpp
//
// Abandonment is a mark on the group's mutex: the group's agents and undo
// stacks read it when the transaction ends, and the mutex clears it when it
// is freed.

#include "ZOLWriteTransaction.h"

#include <utility>

#include "ZOLException.h"
#include "ZOLTransactionMark.h"

namespace {
const char kSource[] = "ZOLSharedObjectMD.m/src/ZOLWriteTransaction";
}

// Runs before the lock is taken, so a refusal leaves nothing to release. True means that the
// calling thread holds no level of the group yet.
bool ZOLWriteTransaction::takesOutermost(const ZOLSharedHandle<ZOLSharedObject>& object) {
    if (!object) {
        throw ZOLEInvalidArgument(u"A write transaction needs an object of the group it locks",
                                  kSource, __LINE__);
    }
    if (object->getSharedMutex() == nullptr) {
        throw ZOLEInvalidState(u"The shared object has no lock: it must be given one first",
                               kSource, __LINE__);
    }
    if (object->isReadLocked()) {
        throw ZOLEInvalidState(u"A write transaction cannot begin inside a read lock of its group",
                               kSource, __LINE__);
    }
    return !object->isLocked();
}

ZOLWriteTransaction::ZOLWriteTransaction(const ZOLSharedHandle<ZOLSharedObject>& object)
    : outermost(takesOutermost(object)), held(object, ZOLSharedBase::WriteLock) {}

ZOLWriteTransaction::~ZOLWriteTransaction() noexcept {
    // A transaction still open here, for instance during an exception, is abandoned; after
    // commit() this does nothing.
    abort();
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
    // The mark must be set while the write level is still held, because it is read as the
    // transaction ends.
    zol_detail::TransactionMark::set(*held->getSharedMutex());
    ZOLSharedHandle<ZOLSharedObject> level = std::move(held);
    level.detach();
}

bool ZOLWriteTransaction::isAbandoned() const noexcept {
    // The mark belongs to the group's mutex, so an abort in a nested transaction also shows in the
    // outer one.
    const ZOLSharedMutex* group = held ? held->getSharedMutex() : nullptr;
    return group != nullptr && zol_detail::TransactionMark::isSet(*group);
}
