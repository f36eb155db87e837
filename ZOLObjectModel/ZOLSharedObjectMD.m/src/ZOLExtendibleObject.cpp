// SPDX-License-Identifier: Apache-2.0
// ZOLExtendibleObject.cpp

#include "ZOLExtendibleObject.h"

#include <new>

#include "ZOLException.h"
#include "ZOLExtensionObject.h"
#include "ZOLLibrarySource.h"

// Keeps the extensions of an object under their class IDs, with a second list in registration
// order for cloning and a cache of class queries that every registry change clears. Extensions
// enter and leave through addExtension and the two-argument removeExtension, which
// ZOLExtensionObject calls while binding and orphaning. The other removal functions orphan the
// extension and rely on it to take itself out. The registry functions and lookups take no lock
// level on this object themselves, so callers provide it. Cloning copies the object first and then
// binds a copy of each extension to it.
ZOL_LIBRARY_SOURCE(ZOLExtendibleObject)

ZOL_IMPLEMENT_CLASS_QUERIES(ZOLExtendibleObject)
ZOL_IMPLEMENT_CLASS_CREATION(ZOLExtendibleObject)
ZOL_IMPLEMENT_CLASS_ID_MEMBERS(ZOLExtendibleObject)

ZOLExtendibleObject::ZOLExtendibleObject() : ZOLNotificationAgent(true) {}

ZOLExtendibleObject::ZOLExtendibleObject(const ZOLExtendibleObject& source,
                                         ZOLDynamicObject::CopyMode mode)
    : ZOLNotificationAgent(source, mode) {}

// Repeats orphanObject's steps for an object that was never orphaned; the test keeps an orphaned
// one from going through them twice.
ZOLExtendibleObject::~ZOLExtendibleObject() {
    if (!isOrphaned()) {
        removeExtensions();
        ZOLNotificationAgent::orphanObject();
    }
}

// The registry holds handles on the extensions, and a bound extension holds one on this object.
// Orphaning breaks that cycle; without it neither side's count would reach 0. The extensions go
// first, while the agent base is still intact.
void ZOLExtendibleObject::orphanObject() {
    if (isOrphaned()) return;
    removeExtensions();
    ZOLNotificationAgent::orphanObject();
}

// ---- registry changes ----

void ZOLExtendibleObject::addExtension(const ZOLUUID& classID,
                                       ZOLSharedHandle<ZOLExtensionObject> extension) {
    // try_emplace leaves an existing entry untouched, so a second extension with the same class ID
    // is refused and the registry stays as it was.
    auto [entry, inserted] = extensionMap.try_emplace(classID, extension);
    if (!inserted) {
        throw ZOLEAlreadyRegistered(
            u"An extension object with the specified ClassID has already been registered with the "
            u"entity",
            kSource, __LINE__);
    }
    try {
        registrationOrder.push_back(extension);
    } catch (...) {
        // Takes the map entry back so that map and list keep holding the same extensions.
        extensionMap.erase(entry);
        throw;
    }
    classQueryCache.clear();
}

// Accepts an extension that is not registered. The map entry goes by class ID alone, whichever
// extension it holds, so a caller must be sure the entry is its own. The handle passed by value
// keeps the extension alive while the registry's handles go.
void ZOLExtendibleObject::removeExtension(const ZOLUUID& classID,
                                          ZOLSharedHandle<ZOLExtensionObject> extension) {
    auto entry = extensionMap.find(classID);
    if (entry != extensionMap.end()) extensionMap.erase(entry);
    registrationOrder.remove_if(
        [&](const ZOLSharedHandle<ZOLExtensionObject>& h) { return h == extension; });
    classQueryCache.clear();
}

// An extension shares this object's lock once bound; one registered without
// binding has no lock of its own and is orphaned as it is.
void ZOLExtendibleObject::orphanExtension(const ZOLSharedHandle<ZOLExtensionObject>& extension) {
    if (extension->getSharedMutex() != nullptr) {
        const ZOLSharedHandle<ZOLExtensionObject> locked(extension, ZOLSharedBase::WriteLock);
        locked->orphanObject();
    } else {
        extension->orphanObject();
    }
}

// Removes only the first match that getExtension finds; further extensions derived from the class
// stay registered.
void ZOLExtendibleObject::removeExtension(const ZOLClassInfo& classInfo) {
    const ZOLSharedHandle<ZOLExtensionObject> extension = getExtension(classInfo);
    if (extension) orphanExtension(extension);
}

void ZOLExtendibleObject::removeExtension(const ZOLUUID& classID) {
    auto entry = extensionMap.find(classID);
    if (entry == extensionMap.end()) return;
    // A copy, not a reference: orphaning makes the extension erase its own entry, which would
    // leave a reference dangling.
    const ZOLSharedHandle<ZOLExtensionObject> extension = entry->second;
    orphanExtension(extension);
}

void ZOLExtendibleObject::removeExtensions() {
    // Starts from begin() on each turn, because orphaning changes the map and would invalidate a
    // running iterator.
    while (!extensionMap.empty()) {
        const ZOLUUID classID = extensionMap.begin()->first;
        const ZOLSharedHandle<ZOLExtensionObject> extension = extensionMap.begin()->second;
        orphanExtension(extension);
        // An entry its extension did not take out itself is erased here, so the loop ends.
        auto left = extensionMap.find(classID);
        // The comparison spares a different extension that was registered under the same ID
        // meanwhile; the next turn handles that one.
        if (left != extensionMap.end() && left->second == extension) {
            removeExtension(classID, extension);
        }
    }
}

// ---- lookups ----

ZOLSharedHandle<ZOLExtensionObject> ZOLExtendibleObject::getExtension(
    const ZOLClassInfo& classInfo) const {
    // With several matches the map's order decides, not the order of registration.
    for (const auto& entry : extensionMap) {
        if (entry.second.isDerivedFrom(classInfo)) return entry.second;
    }
    return ZOLSharedHandle<ZOLExtensionObject>();
}

ZOLSharedHandle<ZOLExtensionObject> ZOLExtendibleObject::getExtension(
    const ZOLUUID& classID) const {
    auto entry = extensionMap.find(classID);
    return entry != extensionMap.end() ? entry->second : ZOLSharedHandle<ZOLExtensionObject>();
}

ZOLSharedList<ZOLExtensionObject>& ZOLExtendibleObject::getExtensions(
    const ZOLClassInfo& classInfo) {
    // Returns a reference into the cache, valid only until the next registration or removal clears
    // it. Empty results are cached too. A miss writes the cache, so concurrent calls need
    // exclusion.
    auto cached = classQueryCache.find(classInfo);
    if (cached != classQueryCache.end()) return cached->second;
    ZOLSharedList<ZOLExtensionObject> matches;
    for (const auto& entry : extensionMap) {
        if (entry.second.isDerivedFrom(classInfo)) matches.push_back(entry.second);
    }
    return classQueryCache.emplace(classInfo, std::move(matches)).first->second;
}

void ZOLExtendibleObject::getExtensions(ZOLSharedList<ZOLExtensionObject>& out) const {
    out.clear();
    for (const auto& entry : extensionMap) out.push_back(entry.second);
}

void ZOLExtendibleObject::getExtensions(ZOLSharedVector<ZOLExtensionObject>& out) const {
    out.clear();
    out.reserve(extensionMap.size());
    for (const auto& entry : extensionMap) out.push_back(entry.second);
}

bool ZOLExtendibleObject::hasExtension(const ZOLClassInfo& classInfo) const {
    for (const auto& entry : extensionMap) {
        if (entry.second.isDerivedFrom(classInfo)) return true;
    }
    return false;
}

bool ZOLExtendibleObject::hasExtension(const ZOLUUID& classID) const {
    return extensionMap.count(classID) == 1;
}

// ---- cloning and destruction ----

ZOLSharedHandle<ZOLExtendibleObject> ZOLExtendibleObject::clone(
    ZOLSharedHandle<ZOLExtendibleObject> source, ZOLDynamicObject::CopyMode mode) {
    return CloneObject(source, mode);
}

ZOLSharedHandle<ZOLExtendibleObject> ZOLExtendibleObject::CloneObject(
    ZOLSharedHandle<ZOLExtendibleObject> source, ZOLDynamicObject::CopyMode mode) {
    if (!source) return ZOLSharedHandle<ZOLExtendibleObject>();
    const ZOLSharedHandle<ZOLExtendibleObject> reading(source, ZOLSharedBase::ReadLock);
    // The copy arrives with one reference. The handle raises the count to 2 and removeReference
    // brings it back to 1, so the result alone owns the copy. A null copy gives an empty handle.
    ZOLDynamicObject* copy = source->duplicateObject(mode);
    ZOLSharedHandle<ZOLExtendibleObject> result(dynamic_cast<ZOLExtendibleObject*>(copy));
    // The handle holds the copy now; the reference that came with it goes.
    if (result) result->removeReference();
    return result;
}

ZOLDynamicObject* ZOLExtendibleObject::duplicateObject(ZOLDynamicObject::CopyMode mode) const {
    // The base call copies the object without its extensions, which are added below. A copy that
    // is not a ZOLExtendibleObject is returned as it is.
    ZOLDynamicObject* copy = ZOLCountedObject::duplicateObject(mode);
    auto* object = dynamic_cast<ZOLExtendibleObject*>(copy);
    if (object == nullptr) return copy;
    try {
        object->cloneExtensions(*this, mode);
    } catch (...) {
        // Release the partial copy: orphaning it orphans the extensions cloned so far.
        ZOLSharedHandle<ZOLExtendibleObject> partial(object);
        // The handle has to exist before this reference goes: the count runs 1, 2, 1. In the other
        // order it would reach 0 and delete the copy before destroy could orphan it.
        object->removeReference();
        destroy(partial);
        throw;
    }
    return copy;
}

void ZOLExtendibleObject::cloneExtensions(const ZOLExtendibleObject& source,
                                          ZOLDynamicObject::CopyMode mode) {
    // Needs a reference already held on this object, or the end of this handle would delete the
    // clone.
    const ZOLSharedHandle<ZOLExtendibleObject> self(this);
    for (const auto& extension : source.registrationOrder) {
        // An extension copy that cannot be allocated would leave the clone
        // incomplete; failing here lets duplicateObject release it.
        if (!ZOLExtensionObject::CloneObject(extension, mode, self)) throw std::bad_alloc();
    }
}

void ZOLExtendibleObject::destroy(ZOLSharedHandle<ZOLExtendibleObject>& handle) {
    if (!handle) return;
    DestroyObject(handle);
    // Lets go of the caller's handle only after orphaning has succeeded; other handles may keep
    // the orphaned object alive.
    handle.detach();
}

void ZOLExtendibleObject::DestroyObject(ZOLSharedHandle<ZOLExtendibleObject> handle) {
    if (!handle) return;
    // Released before the by-value parameter, so the object outlives the write level held on it.
    const ZOLSharedHandle<ZOLExtendibleObject> locked(handle, ZOLSharedBase::WriteLock);
    locked->orphanObject();
}
