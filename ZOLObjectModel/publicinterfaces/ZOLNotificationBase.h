// SPDX-License-Identifier: Apache-2.0
// ZOLNotificationBase.h
//
// ZOLNotificationBase: the base class of every notification message that a
// notification agent publishes. Applications derive their messages from it;
// the agent queues a clone of what is posted and hands it to subscribers.

#pragma once

#include "ZOLClassRecord.h"
#include "ZOLDynamicObject.h"
#include "ZOLObjectModelExport.h"
#include "ZOLSharedHandle.h"

class ZOLExtendibleObject;

/// A plain dynamic object: not counted, not shared, not locked. Whoever
/// creates one owns it and destroys it through the virtual destructor; the
/// agent owns the clones it queues. Used by one thread at a time.
class ZOL_OBJECTMODEL_API ZOLNotificationBase : public ZOLDynamicObject {
    ZOL_DECLARE_CLASS(ZOLNotificationBase)

  public:
    /// Copies the dynamic-object part.
    ZOLNotificationBase(const ZOLNotificationBase& source) noexcept;
    /// Assigns the dynamic-object part.
    ZOLNotificationBase& operator=(const ZOLNotificationBase& source) noexcept;
    ~ZOLNotificationBase() override;

    /// A new object of this object's class made by its duplication (copy mode
    /// 1), or null when allocation fails. The caller owns it.
    virtual ZOLNotificationBase* clone() const;

    /// Carries the message's change onto `target`; the base does nothing.
    virtual void apply(ZOLSharedHandle<ZOLExtendibleObject> target);

  protected:
    /// A message without data.
    ZOLNotificationBase() noexcept;
    /// Duplication: reads neither the source nor the mode; starts fresh.
    ZOLNotificationBase(const ZOLNotificationBase& source,
                        ZOLDynamicObject::CopyMode mode) noexcept;

    /// Marks the message orphaned; runs once.
    void orphanObject() override;
};
