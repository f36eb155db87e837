// SPDX-License-Identifier: Apache-2.0
// ZOLExtensionObject.cpp

#include "ZOLExtensionObject.h"

#include "ZOLChecks.h"
#include "ZOLException.h"
#include "ZOLExtendibleObject.h"
#include "ZOLLibrarySource.h"

// Ties an extension to at most one extendible object at a time. bindExtension registers it with
// the target and gives it an owner handle and the target's lock; orphanMembers undoes the
// registration and drops the owner. Lookups are forwarded to the owner under a read level of the
// shared lock and come back empty for an extension without an owner. CloneObject duplicates a
// bound extension and binds the copy, which is how an extendible object's clone gets its
// extensions.
ZOL_LIBRARY_SOURCE(ZOLExtensionObject)

ZOL_IMPLEMENT_CLASS_QUERIES(ZOLExtensionObject)
ZOL_IMPLEMENT_CLASS_CREATION(ZOLExtensionObject)
ZOL_IMPLEMENT_CLASS_ID_MEMBERS(ZOLExtensionObject)

namespace {

// The object for a scoped level when it has a lock; an unbound extension has none.
const ZOLSharedObject* ifLocked(const ZOLSharedObject& object) noexcept {
    return object.getSharedMutex() != nullptr ? &object : nullptr;
}

// An extension gets its lock in bindExtension, so a missing one means it was never bound. The line
// is the caller's, so that the exception points to the call that failed.
void requireBound(const ZOLSharedObject& extension, int line) {
    if (extension.getSharedMutex() == nullptr) {
        throw ZOLEInvalidState(u"The extension object has never been registered with an entity",
                               kSource, line);
    }
}

void requireTarget(const ZOLSharedHandle<ZOLExtendibleObject>& target, int line) {
    if (!target) {
        throw ZOLEInvalidArgument(u"The extension object needs an entity to be registered with",
                                  kSource, line);
    }
}

}  // namespace

ZOLExtensionObject::ZOLExtensionObject() : ZOLNotificationAgent(false) {}

ZOLExtensionObject::ZOLExtensionObject(const ZOLExtensionObject& source,
                                       ZOLDynamicObject::CopyMode mode)
    : ZOLNotificationAgent(source, mode) {}

ZOLExtensionObject::~ZOLExtensionObject() noexcept {
    if (!isOrphaned()) {
        orphanMembers();
        ZOLNotificationAgent::orphanObject();
    }
}

// Leaves the owner first and orphans the agent base after that. A repeated call returns at once.
void ZOLExtensionObject::orphanObject() {
    if (isOrphaned()) return;
    orphanMembers();
    ZOLNotificationAgent::orphanObject();
}

// Does nothing here. bindExtension calls it last, when registration, owner and lock are in place.
void ZOLExtensionObject::bindMembers() {}

void ZOLExtensionObject::bindExtension(ZOLSharedHandle<ZOLExtendibleObject> target) {
    // A set owner means the extension is bound. orphanMembers clears it, after which the extension
    // can be bound again.
    if (extendible) {
        throw ZOLEAlreadyRegistered(
            u"The extension object has already been registered with an entity", kSource, __LINE__);
    }
    requireTarget(target, __LINE__);
    zol_detail::checkOwnRecord(this, "bindExtension");
    {
        const ZOLSharedHandle<ZOLExtendibleObject> locked(target, ZOLSharedBase::WriteLock);
        zol_detail::checkWriteLevel(target.get(), "bindExtension");
        // Stands outside the try block on purpose: if the class ID is taken, this throws, and the
        // rollback below would erase the other extension's entry, since removal goes by ID.
        target->addExtension(getClassID(), ZOLSharedHandle<ZOLExtensionObject>(this));
        // The extension gets its owner and its lock before the write level
        // goes, so no other thread sees it registered without them.
        try {
            extendible = target;
            assignLock(target);
            // An orphaned extension is live again once bound: its agent hook goes
            // back in here, where only this thread can walk the group's hooks.
            reviveAgent();
        } catch (...) {
            // Undoes the registration so that a failed binding leaves no entry in the target and
            // no owner here.
            target->removeExtension(getClassID(), ZOLSharedHandle<ZOLExtensionObject>(this));
            extendible.detach();
            throw;
        }
    }
    // Runs after this function's own write level has ended, and outside the rollback.
    bindMembers();
}

void ZOLExtensionObject::orphanMembers() {
    if (!extendible) return;
    // This handle keeps the owner alive and locked after extendible lets go of it below. The
    // caller must hold a handle on the extension itself, because removal drops the registry's
    // handles, which may be the last others.
    const ZOLSharedHandle<ZOLExtendibleObject> locked(extendible, ZOLSharedBase::WriteLock);
    locked->removeExtension(getClassID(), ZOLSharedHandle<ZOLExtensionObject>(this));
    extendible.detach();
}

ZOLSharedHandle<ZOLExtendibleObject> ZOLExtensionObject::getExtendible() const {
    return extendible;
}

ZOLSharedHandle<ZOLExtensionObject> ZOLExtensionObject::getExtension(const ZOLUUID& classID) const {
    // One read level covers both the owner test and the owner's registry, as the two objects share
    // a lock. An extension without a lock is read without a level.
    const zol_detail::ScopedLevel reading(ifLocked(*this), zol_detail::ScopedLevel::Read);
    if (!extendible) return ZOLSharedHandle<ZOLExtensionObject>();
    return extendible->getExtension(classID);
}

void ZOLExtensionObject::getExtensions(ZOLSharedList<ZOLExtensionObject>& out) const {
    const zol_detail::ScopedLevel reading(ifLocked(*this), zol_detail::ScopedLevel::Read);
    if (!extendible) {
        // Clears the list so that its old contents are not taken for results.
        out.clear();
        return;
    }
    extendible->getExtensions(out);
}

void ZOLExtensionObject::getExtensions(ZOLSharedVector<ZOLExtensionObject>& out) const {
    const zol_detail::ScopedLevel reading(ifLocked(*this), zol_detail::ScopedLevel::Read);
    if (!extendible) {
        out.clear();
        return;
    }
    extendible->getExtensions(out);
}

bool ZOLExtensionObject::hasExtension(const ZOLUUID& classID) const {
    const zol_detail::ScopedLevel reading(ifLocked(*this), zol_detail::ScopedLevel::Read);
    return extendible && extendible->hasExtension(classID);
}

ZOLDynamicObject* ZOLExtensionObject::duplicateObject(ZOLDynamicObject::CopyMode mode,
                                                      ZOLSharedHandle<ZOLNotificationAgent>) const {
    // The agent that CloneObject passes along is not used by this implementation.
    return ZOLCountedObject::duplicateObject(mode);
}

ZOLSharedHandle<ZOLExtensionObject> ZOLExtensionObject::clone(
    ZOLSharedHandle<ZOLExtensionObject> source, ZOLDynamicObject::CopyMode mode,
    ZOLSharedHandle<ZOLExtendibleObject> target) {
    return CloneObject(source, mode, target);
}

ZOLSharedHandle<ZOLExtensionObject> ZOLExtensionObject::CloneObject(
    ZOLSharedHandle<ZOLExtensionObject> source, ZOLDynamicObject::CopyMode mode,
    ZOLSharedHandle<ZOLExtendibleObject> target) {
    // Checked before the source, so a null target throws even when the source is null too; a null
    // source alone gives an empty handle.
    requireTarget(target, __LINE__);
    if (!source) return ZOLSharedHandle<ZOLExtensionObject>();
    // Comes before the read handle, which needs the lock that an unbound extension lacks.
    requireBound(*source, __LINE__);
    const ZOLSharedHandle<ZOLExtensionObject> reading(source, ZOLSharedBase::ReadLock);
    // Binding takes the target's write level. If the target shares the source's lock, that request
    // comes under the read level held here, which the checked build would otherwise report.
    const zol_detail::LibraryWriteUnderRead bindsUnderRead;
    const ZOLSharedHandle<ZOLNotificationAgent> agent(target);
    ZOLDynamicObject* copy = source->duplicateObject(mode, agent);
    ZOLSharedHandle<ZOLExtensionObject> result(dynamic_cast<ZOLExtensionObject*>(copy));
    if (!result) return result;
    // The handle holds the copy now; the reference that came with it goes.
    result->removeReference();
    // If binding throws, for instance because the target already has an extension with this class
    // ID, result is the copy's only handle and deletes it on the way out.
    result->bindExtension(target);
    return result;
}

void ZOLExtensionObject::destroy(ZOLSharedHandle<ZOLExtensionObject>& handle) {
    if (!handle) return;
    // If this throws, as it does for an extension never bound, the caller keeps its handle.
    DestroyObject(handle);
    handle.detach();
}

void ZOLExtensionObject::DestroyObject(ZOLSharedHandle<ZOLExtensionObject> handle) {
    if (!handle) return;
    // A null handle is ignored above, but an extension that was never bound is an error: it has no
    // lock to take.
    requireBound(*handle, __LINE__);
    const ZOLSharedHandle<ZOLExtensionObject> locked(handle, ZOLSharedBase::WriteLock);
    locked->orphanObject();
}
