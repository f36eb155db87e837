// SPDX-License-Identifier: Apache-2.0
// ZOLClassInfo.h
//
// The class record of the run-time class frame. A record names a class by its
// type identity, carries its instance size, an optional factory and up to two
// parent records, and answers lineage questions. Records are usually static
// and compared by address; copies (map keys) compare equivalent to their source.

#pragma once

#include <cstddef>
#include <string>
#include <typeinfo>

#include "ZOLSysExport.h"

class ZOLDynamicObject;

/// Class record. Immutable after construction; safe to query from any thread.
/// The parent pointers are kept, never read by the constructor, so a record
/// may be built before its parent's.
class ZOL_SYSTEM_API ZOLClassInfo {
  public:
    /// Creates a default object of the class, or null when allocation fails.
    using Factory = ZOLDynamicObject* (*)();

    ZOLClassInfo(const std::type_info& type, std::size_t instanceSize, Factory factory,
                 const ZOLClassInfo* parent, const ZOLClassInfo* secondParent);
    ZOLClassInfo(const ZOLClassInfo& other);
    ZOLClassInfo& operator=(const ZOLClassInfo& other);
    ~ZOLClassInfo();

    /// The plain class name, e.g. "ZOLSharedObject" for the record built from
    /// `ZOLSharedObject*`; the same text on every compiler.
    std::string getClassName() const { return name; }

    /// True when `info` stands for exactly this record's class.
    bool isInstanceOf(const ZOLClassInfo& info) const noexcept;

    /// True for the class of `info` and every class whose parent records lead to it.
    bool isDerivedFrom(const ZOLClassInfo& info) const noexcept;

    /// Strict weak order by type identity: records of different classes are
    /// never equivalent, a copy is equivalent to its source.
    bool operator<(const ZOLClassInfo& other) const noexcept;

    const std::type_info& getType() const noexcept { return *type; }
    std::size_t getInstanceSize() const noexcept { return instanceSize; }
    Factory getFactory() const noexcept { return factory; }
    const ZOLClassInfo* getParent() const noexcept { return parent; }
    const ZOLClassInfo* getSecondParent() const noexcept { return secondParent; }

    /// Runs the factory; null when the record has none or allocation fails.
    ZOLDynamicObject* createObject() const;

    /// Position of this record among all records and trace logs built in the
    /// process, in construction order (copies keep their source's).
    unsigned long getConstructionSequence() const noexcept { return sequence; }

  private:
    const std::type_info* type;
    std::size_t instanceSize;
    Factory factory;
    const ZOLClassInfo* parent;
    const ZOLClassInfo* secondParent;
    std::string name;
    unsigned long sequence;
};

/// Next number of the process-wide construction sequence of static runtime objects.
ZOL_SYSTEM_API unsigned long ZOLSysNextConstructionSequence() noexcept;
