// SPDX-License-Identifier: Apache-2.0
// ZOLExtendibleObject.h
//
// ZOLExtendibleObject: a notification agent that carries extension objects,
// at most one per class ID, which share its lock. Extensions are looked up by
// class ID or class record, enumerated, removed by orphaning, cloned together
// with their owner and torn down with it.

#pragma once

#include <map>
#include <type_traits>

#include "ZOLClassInfo.h"
#include "ZOLClassRecord.h"
#include "ZOLNotificationAgent.h"
#include "ZOLObjectModelExport.h"
#include "ZOLSharedHandle.h"
#include "ZOLUUID.h"

class ZOLExtensionObject;

/// Owner of an extension registry. The registry holds a counted reference on
/// each extension and each bound extension holds one back; orphaning either
/// side (directly, through destroy, or at destruction) breaks the cycle.
///
/// Locks: the registry has no lock of its own; it is guarded by the object's
/// mutex, which every bound extension shares. Callers hold the read level for
/// the lookups and the write level for changes, getExtensions by class record
/// included (it fills a cache). Binding, unbinding, the public removals,
/// cloning and destruction take the levels they need themselves.
class ZOL_OBJECTMODEL_API ZOLExtendibleObject : public ZOLNotificationAgent {
    ZOL_DECLARE_SHARED_CLASS(ZOLExtendibleObject)
    friend class ZOLExtensionObject;

  public:
    /// Orphans the extension that getExtension(classInfo) would return.
    void removeExtension(const ZOLClassInfo& classInfo);
    /// Orphans the extension registered under `classID`, if any.
    void removeExtension(const ZOLUUID& classID);
    /// Orphans every extension, in ascending class-ID order.
    void removeExtensions();

    /// The first extension in class-ID order whose class derives from (or is)
    /// the class of `classInfo`, or an empty handle.
    ZOLSharedHandle<ZOLExtensionObject> getExtension(const ZOLClassInfo& classInfo) const;
    /// The extension registered under `classID`, or an empty handle.
    ZOLSharedHandle<ZOLExtensionObject> getExtension(const ZOLUUID& classID) const;
    /// The cached list of all matching extensions in class-ID order; valid
    /// until the registry next changes. Caller holds the write level.
    ZOLSharedList<ZOLExtensionObject>& getExtensions(const ZOLClassInfo& classInfo);
    /// Replaces the contents of `out` with every extension, in class-ID order.
    void getExtensions(ZOLSharedList<ZOLExtensionObject>& out) const;
    /// The same into a vector, with room reserved for every extension.
    void getExtensions(ZOLSharedVector<ZOLExtensionObject>& out) const;
    /// Whether any extension matches `classInfo`. Caller holds the read level.
    bool hasExtension(const ZOLClassInfo& classInfo) const;
    /// Whether an extension is registered under `classID`. Caller holds the read level.
    bool hasExtension(const ZOLUUID& classID) const;

    /// A copy of `source` with copies of all its extensions, on a new lock.
    /// An empty source gives an empty handle.
    static ZOLSharedHandle<ZOLExtendibleObject> clone(ZOLSharedHandle<ZOLExtendibleObject> source,
                                                      ZOLDynamicObject::CopyMode mode);
    /// Orphans the object under its write lock and empties `handle`; an empty
    /// handle is left alone.
    static void destroy(ZOLSharedHandle<ZOLExtendibleObject>& handle);
    /// The same for a handle to a class derived from ZOLExtendibleObject.
    template <class T>
    requires(
        std::is_base_of_v<ZOLExtendibleObject, T> &&
        !std::is_same_v<T, ZOLExtendibleObject>) static void destroy(ZOLSharedHandle<T>& handle) {
        if (!handle) return;
        DestroyObject(ZOLSharedHandle<ZOLExtendibleObject>(handle));
        handle.detach();
    }
    /// The same for a temporary handle (`destroy(std::move(h))`).
    template <class T>
    requires std::is_base_of_v<ZOLExtendibleObject, T>
    static void destroy(ZOLSharedHandle<T>&& handle) { destroy(handle); }

  protected:
    /// An empty registry and a lock of its own.
    ZOLExtendibleObject();
    /// Copies the agent part onto a new lock of its own; the registry starts empty.
    ZOLExtendibleObject(const ZOLExtendibleObject& source, ZOLDynamicObject::CopyMode mode);
    ~ZOLExtendibleObject() override;

    /// Registers `extension` under `classID`; throws ZOLEAlreadyRegistered
    /// when the ID is taken. Caller holds the write level.
    void addExtension(const ZOLUUID& classID, ZOLSharedHandle<ZOLExtensionObject> extension);
    /// Unregisters `extension` from under `classID`. Caller holds the write level.
    void removeExtension(const ZOLUUID& classID, ZOLSharedHandle<ZOLExtensionObject> extension);

    /// Orphans every extension, then the agent part; runs once.
    void orphanObject() override;

    /// The copy with one reference for the caller and its extensions cloned;
    /// null when allocation fails.
    ZOLDynamicObject* duplicateObject(ZOLDynamicObject::CopyMode mode) const override;
    /// Clones the extensions of `source` onto this object, in registration order.
    /// Throws std::bad_alloc when an extension copy cannot be allocated.
    void cloneExtensions(const ZOLExtendibleObject& source, ZOLDynamicObject::CopyMode mode);

    static ZOLSharedHandle<ZOLExtendibleObject> CloneObject(
        ZOLSharedHandle<ZOLExtendibleObject> source, ZOLDynamicObject::CopyMode mode);
    /// Orphans the object under its write lock; the caller's handle stays.
    static void DestroyObject(ZOLSharedHandle<ZOLExtendibleObject> handle);

  private:
    void orphanMembers() { removeExtensions(); }
    void orphanExtension(const ZOLSharedHandle<ZOLExtensionObject>& extension);

    std::map<ZOLUUID, ZOLSharedHandle<ZOLExtensionObject>> extensionMap;
    ZOLSharedList<ZOLExtensionObject> registrationOrder;
    std::map<ZOLClassInfo, ZOLSharedList<ZOLExtensionObject>> classQueryCache;
};
