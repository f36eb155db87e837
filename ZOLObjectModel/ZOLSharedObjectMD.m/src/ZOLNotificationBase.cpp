// SPDX-License-Identifier: Apache-2.0
// ZOLNotificationBase.cpp

#include "ZOLNotificationBase.h"

// Supplies the common behaviour of notifications: copying, cloning by way of the dynamic object's
// duplication, and an apply that does nothing unless a derived class overrides it.
ZOL_IMPLEMENT_CLASS_QUERIES(ZOLNotificationBase)
ZOL_IMPLEMENT_CLASS_CREATION(ZOLNotificationBase)

ZOLNotificationBase::ZOLNotificationBase() noexcept = default;

ZOLNotificationBase::ZOLNotificationBase(const ZOLNotificationBase& source) noexcept
    : ZOLDynamicObject(source) {}

ZOLNotificationBase::ZOLNotificationBase(const ZOLNotificationBase&,
                                         ZOLDynamicObject::CopyMode) noexcept
    : ZOLDynamicObject() {}

ZOLNotificationBase& ZOLNotificationBase::operator=(const ZOLNotificationBase& source) noexcept {
    ZOLDynamicObject::operator=(source);
    return *this;
}

ZOLNotificationBase::~ZOLNotificationBase() = default;

ZOLNotificationBase* ZOLNotificationBase::clone() const {
    // The cast gives null if there is no duplicate or it is not a notification; postNotification
    // turns that null into std::bad_alloc. The caller owns the result.
    return dynamic_cast<ZOLNotificationBase*>(duplicateObject(ZOLDynamicObject::CopyDefault));
}

void ZOLNotificationBase::apply(ZOLSharedHandle<ZOLExtendibleObject>) {}

void ZOLNotificationBase::orphanObject() {
    if (isOrphaned()) return;
    ZOLDynamicObject::orphanObject();
}
