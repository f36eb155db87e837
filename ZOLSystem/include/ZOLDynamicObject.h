// SPDX-License-Identifier: Apache-2.0
// ZOLDynamicObject.h
//
// The root of the run-time class frame: every dynamic object answers for its
// class record, can be replicated (a fresh default object of its class) and
// duplicated (a copy under a copy mode), and carries the orphaned flag that
// guards its one-time release of what it holds of other objects.

#pragma once

#include <cstddef>
#include <string>

#include "ZOLClassInfo.h"
#include "ZOLSysExport.h"

/// Root class. Objects are allocated through the class-level operator new,
/// which yields null instead of throwing, and freed through the sized delete.
/// The orphaned flag is plain state: callers serialise orphaning through the
/// object's lock (shared objects) or own the object alone.
class ZOL_SYSTEM_API ZOLDynamicObject {
  public:
    /// Passed unchanged from duplication down to the copy constructors.
    enum CopyMode : int { CopyShallow = 0, CopyDefault = 1, CopyDeep = 2 };

    ZOLDynamicObject(const ZOLDynamicObject& source) noexcept;

    static const ZOLClassInfo& ClassInfo() noexcept;
    static std::string ClassName();

    virtual std::string getClassName() const;
    virtual const ZOLClassInfo& getClassInfo() const noexcept;
    virtual bool isInstanceOf(const ZOLClassInfo& info) const noexcept;
    virtual bool isDerivedFrom(const ZOLClassInfo& info) const noexcept;

  protected:
    /// Marks the object orphaned. Derived classes release what they hold first.
    virtual void orphanObject();
    /// Clears the orphaned flag, for a class that takes an orphaned object back
    /// into use (an extension bound again) after restoring what orphaning released.
    void clearOrphaned() noexcept { orphaned = false; }

  private:
    virtual ZOLDynamicObject* _replicateObject() const;
    virtual ZOLDynamicObject* _duplicateObject(CopyMode mode) const;

  public:
    virtual ~ZOLDynamicObject();

    /// A new default object of this object's class, or null.
    virtual ZOLDynamicObject* replicateObject() const;
    /// A copy of this object under `mode`, or null.
    virtual ZOLDynamicObject* duplicateObject(CopyMode mode) const;

    /// True once orphanObject has run.
    bool isOrphaned() const noexcept { return orphaned; }

    static void* operator new(std::size_t size) noexcept;
    static void* operator new[](std::size_t size) noexcept;
    static void operator delete(void* block, std::size_t size) noexcept;
    static void operator delete[](void* block, std::size_t size) noexcept;

  protected:
    ZOLDynamicObject() noexcept;
    /// Assignment leaves the target's orphaned flag as it is.
    ZOLDynamicObject& operator=(const ZOLDynamicObject&) noexcept { return *this; }

  private:
    static const ZOLClassInfo ClassInfo_;
    bool orphaned = false;
};

/// In a checked build (ZOL_CHECKED), the live blocks of the class-level
/// operator new are tracked for the library's checks. Whether `block` is the
/// start of one; `note`, when not null, is kept as the block's record if it
/// has none yet, and `noted` (when not null) receives the record kept. Always
/// true in other builds, and once tracking has lost a block to exhaustion.
ZOL_SYSTEM_API bool ZOLSysFindDynamicBlock(const void* block, const ZOLClassInfo* note,
                                           const ZOLClassInfo** noted) noexcept;
