// SPDX-License-Identifier: Apache-2.0
// ZOLSharedBase.cpp
//
// The locking paths of the handles. The reference-only paths are inline in
// ZOLSharedBase.h and ZOLSharedHandle.h; everything that touches a mutex is here.

#include "ZOLSharedBase.h"

#include <typeinfo>

#include "ZOLSharedHandle.h"
#include "ZOLSharedObject.h"

namespace {

// The record an empty handle reports: it stands for no class of the library.
const ZOLClassInfo& emptyHandleRecord() {
    static const ZOLClassInfo record(typeid(std::string), 0, nullptr, nullptr, nullptr);
    return record;
}

}  // namespace

void ZOLSharedBase::lockReferent(LockMode mode) {
    try {
        ZOLSharedMutex& mutex = referent->requireMutex();
        if (mode == ReadLock) {
            mutex.acquireRead();
        } else {
            mutex.acquireWrite();
        }
        acquired = true;
    } catch (...) {
        // The acquisition failed: give the reference back and leave the handle empty.
        const ZOLScopedRetain drop(referent, ZOLScopedRetain::adopt);
        referent = nullptr;
        throw;
    }
}

void ZOLSharedBase::letGo() noexcept(false) {
    const ZOLScopedRetain drop(referent, ZOLScopedRetain::adopt);
    ZOLSharedObject* object = referent;
    referent = nullptr;
    if (acquired) {
        acquired = false;
        object->releaseTakenLevel();
    }
}

void ZOLSharedBase::replace(ZOLSharedObject* object) noexcept(false) {
    zol_detail::checkHandleTarget(object);
    if (object != nullptr) object->addReference();
    const ZOLScopedRetain drop(referent, ZOLScopedRetain::adopt);
    ZOLSharedObject* old = referent;
    const bool wasAcquired = acquired;
    referent = object;
    acquired = false;
    if (wasAcquired) old->releaseTakenLevel();
}

void ZOLSharedBase::unlock() noexcept(false) {
    if (referent == nullptr || !acquired) return;
    acquired = false;
    referent->releaseTakenLevel();
}

const ZOLClassInfo& ZOLSharedBase::getClassInfo() const noexcept {
    return referent != nullptr ? referent->getClassInfo() : emptyHandleRecord();
}

std::string ZOLSharedBase::getClassName() const {
    return referent != nullptr ? referent->getClassName() : std::string();
}

bool ZOLSharedBase::isInstanceOf(const ZOLClassInfo& info) const noexcept {
    return referent != nullptr && referent->isInstanceOf(info);
}

bool ZOLSharedBase::isDerivedFrom(const ZOLClassInfo& info) const noexcept {
    return referent != nullptr && referent->isDerivedFrom(info);
}
