// SPDX-License-Identifier: Apache-2.0
// ZOLExtensionObject.h
//
// ZOLExtensionObject: a notification agent that adds behaviour to one
// extendible object. Binding registers it there under its class ID and makes
// it share the extendible object's lock; orphaning unbinds it.

#pragma once

#include <type_traits>

#include "ZOLClassRecord.h"
#include "ZOLNotificationAgent.h"
#include "ZOLObjectModelExport.h"
#include "ZOLSharedHandle.h"
#include "ZOLUUID.h"

class ZOLExtendibleObject;

/// An extension. Unbound it has no lock at all; bound it uses its extendible
/// object's mutex, and keeps using it after unbinding. `extendible` holds a
/// reference on the extendible object, whose registry holds one back. An
/// orphaned extension may be bound again, to any extendible object, and is
/// then as live as a new one.
///
/// Locks: `extendible` is guarded by the shared mutex: read it (getExtendible)
/// holding at least the read level. Binding and unbinding take the write
/// level themselves; the forwarding lookups take the read level themselves.
class ZOL_OBJECTMODEL_API ZOLExtensionObject : public ZOLNotificationAgent {
    ZOL_DECLARE_SHARED_CLASS(ZOLExtensionObject)
    friend class ZOLExtendibleObject;

  public:
    using ZOLCountedObject::duplicateObject;

    /// The extendible object this extension is bound to, or an empty handle.
    ZOLSharedHandle<ZOLExtendibleObject> getExtendible() const;
    /// The same as getExtendible.
    ZOLSharedHandle<ZOLExtendibleObject> getBasicObject() const { return getExtendible(); }

    /// The sibling registered under `classID` (this one for its own ID).
    /// Unbound: an empty handle.
    ZOLSharedHandle<ZOLExtensionObject> getExtension(const ZOLUUID& classID) const;
    /// Every extension of the extendible object, this one included, in
    /// class-ID order. Unbound: `out` emptied.
    void getExtensions(ZOLSharedList<ZOLExtensionObject>& out) const;
    /// The same into a vector.
    void getExtensions(ZOLSharedVector<ZOLExtensionObject>& out) const;
    /// Whether a sibling is registered under `classID`; takes the read level itself.
    bool hasExtension(const ZOLUUID& classID) const;

    /// A copy of `source` bound to `target`. Throws ZOLEInvalidArgument for an
    /// empty target, ZOLEInvalidState for a source that was never bound, and
    /// ZOLEAlreadyRegistered when `target` has an extension of that class ID.
    static ZOLSharedHandle<ZOLExtensionObject> clone(ZOLSharedHandle<ZOLExtensionObject> source,
                                                     ZOLDynamicObject::CopyMode mode,
                                                     ZOLSharedHandle<ZOLExtendibleObject> target);
    /// Orphans the extension under its write lock and empties `handle`; an
    /// empty handle is left alone, a never-bound extension throws ZOLEInvalidState.
    static void destroy(ZOLSharedHandle<ZOLExtensionObject>& handle);
    /// The same for a handle to a class derived from ZOLExtensionObject.
    template <class T>
    requires(
        std::is_base_of_v<ZOLExtensionObject, T> &&
        !std::is_same_v<T, ZOLExtensionObject>) static void destroy(ZOLSharedHandle<T>& handle) {
        if (!handle) return;
        DestroyObject(ZOLSharedHandle<ZOLExtensionObject>(handle));
        handle.detach();
    }
    /// The same for a temporary handle (`destroy(std::move(h))`).
    template <class T>
    requires std::is_base_of_v<ZOLExtensionObject, T>
    static void destroy(ZOLSharedHandle<T>&& handle) { destroy(handle); }

  protected:
    /// Unbound, without a lock until the first binding.
    ZOLExtensionObject();
    /// A copy starts unbound and without a lock.
    ZOLExtensionObject(const ZOLExtensionObject& source, ZOLDynamicObject::CopyMode mode);
    ~ZOLExtensionObject() noexcept override;

    /// Registers this extension with `target` and shares its lock, then runs
    /// bindMembers. An orphaned extension becomes live again: its orphaned
    /// flag is cleared and its agent hook put back, so removal, destroy and
    /// delivery work as for a new one; the subscriptions that orphaning ended
    /// stay ended. Throws ZOLEAlreadyRegistered when already bound or when
    /// `target` has this class ID taken (nothing changes), ZOLEInvalidArgument
    /// for an empty target. An orphaned extension bound from its own hooks
    /// gets ZOLEInvalidState and stays unbound and orphaned.
    void bindExtension(ZOLSharedHandle<ZOLExtendibleObject> target);
    /// Runs at the end of every successful binding, with no lock held by it.
    virtual void bindMembers();

    /// Unbinds (under the write level), then orphans the agent part; runs once.
    void orphanObject() override;

    /// The copy that cloning binds to `target`; this class ignores `target`.
    virtual ZOLDynamicObject* duplicateObject(ZOLDynamicObject::CopyMode mode,
                                              ZOLSharedHandle<ZOLNotificationAgent> target) const;

    static ZOLSharedHandle<ZOLExtensionObject> CloneObject(
        ZOLSharedHandle<ZOLExtensionObject> source, ZOLDynamicObject::CopyMode mode,
        ZOLSharedHandle<ZOLExtendibleObject> target);
    /// Orphans the extension under its write lock; the caller's handle stays.
    static void DestroyObject(ZOLSharedHandle<ZOLExtensionObject> handle);

  private:
    void orphanMembers();

    ZOLSharedHandle<ZOLExtendibleObject> extendible;
};
