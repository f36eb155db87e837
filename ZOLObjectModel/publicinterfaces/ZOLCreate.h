// SPDX-License-Identifier: Apache-2.0
// ZOLCreate.h
//
// ZOLCreate<T>: creates a shared object from a class record and returns the
// first handle on it, so that the new object is never held by a bare pointer.
//
//   ZOLSharedHandle<Invoice> invoice = ZOLCreate<Invoice>();
//   ZOLSharedHandle<ZOLNotificationAgent> agent = ZOLCreate<ZOLNotificationAgent>(record);

#pragma once

#include <new>
#include <type_traits>

#include "ZOLCheckHandler.h"
#include "ZOLClassInfo.h"
#include "ZOLClassRecord.h"
#include "ZOLCountedObject.h"
#include "ZOLException.h"
#include "ZOLSharedHandle.h"
#include "ZOLSharedObject.h"

/// Creates an object from `record`, which must be the record of T or of a
/// class derived from T, and returns a handle to it without a lock; the
/// handle holds the object's first reference.
///
/// Throws ZOLEInvalidCast when `record` is of another class, or when the
/// object it creates is not a T (a class that declares no record of its own
/// answers with its parent's); the object is then destroyed, so nothing is
/// left allocated. Throws ZOLEInvalidArgument for a record without a factory
/// and std::bad_alloc when the allocation yields nothing. A constructor's
/// exception passes unchanged, the memory given back.
template <class T>
ZOLSharedHandle<T> ZOLCreate(const ZOLClassInfo& record) {
    static_assert(std::is_base_of_v<ZOLSharedObject, T>, "ZOLCreate makes shared objects");
    static_assert(ZOLOwnClassRecord<T>,
                  "ZOLCreate<T>: T lacks its own ZOL_DECLARE_SHARED_CLASS(T) (and "
                  "ZOL_IMPLEMENT_SHARED_CLASS in its source), so it would answer with its "
                  "parent's class record and class ID");
    if (!record.isDerivedFrom(T::ClassInfo())) {
        throw ZOLEInvalidCast(
            u"The class record is not of the requested class or of a class "
            u"derived from it",
            "publicinterfaces/ZOLCreate", __LINE__);
    }
    if (record.getFactory() == nullptr) {
        throw ZOLEInvalidArgument(u"The class record has no factory", "publicinterfaces/ZOLCreate",
                                  __LINE__);
    }
    ZOLDynamicObject* made = nullptr;
    {
        const zol_detail::CreationScope creating;
        made = record.createObject();
    }
    if (made == nullptr) throw std::bad_alloc();
    T* const object = dynamic_cast<T*>(made);
    if (object == nullptr) {
        // Not a T after all: the first reference, dropped at once, destroys it.
        if (auto* counted = dynamic_cast<ZOLCountedObject*>(made)) {
            counted->addReference();
            counted->removeReference();
        } else {
            delete made;
        }
        throw ZOLEInvalidCast(
            u"The class record is not of the requested class or of a class "
            u"derived from it",
            "publicinterfaces/ZOLCreate", __LINE__);
    }
    return ZOLSharedHandle<T>(object);
}

/// Creates a default T from its own record: `ZOLCreate<T>(T::ClassInfo())`.
template <class T>
ZOLSharedHandle<T> ZOLCreate() {
    return ZOLCreate<T>(T::ClassInfo());
}
