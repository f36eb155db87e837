// ZOLClassRecord.h
//
// The class-record family written once. A class gives itself its record,
// name, lineage queries and creation members with one macro in its body and
// one in its source:
//
//   class Invoice : public ZOLNotificationBase {
//       ZOL_DECLARE_CLASS(Invoice)
//   protected: ...
//   };
//   ZOL_IMPLEMENT_CLASS(Invoice, ZOLNotificationBase)          // in Invoice.cpp
//
// Shared-object classes with a class ID of their own use
// ZOL_DECLARE_SHARED_CLASS / ZOL_IMPLEMENT_SHARED_CLASS(X, Parent, "uuid").
// The creation members build `X()` and `X(const X&, CopyMode)`, so the class
// must have both. Each declaring macro leaves the access at `private`.

#pragma once

#include <string>
#include <typeinfo>

#include "ZOLClassInfo.h"

// Record queries: ClassInfo, ClassName, getClassInfo, getClassName,
// isInstanceOf, isDerivedFrom and the static record ClassInfo_.
#define ZOL_DECLARE_CLASS_QUERIES(X)                                      \
  public:                                                                 \
    static const ZOLClassInfo& ClassInfo() noexcept;                      \
    static std::string ClassName();                                       \
    const ZOLClassInfo& getClassInfo() const noexcept override;           \
    std::string getClassName() const override;                            \
    bool isInstanceOf(const ZOLClassInfo& info) const noexcept override;  \
    bool isDerivedFrom(const ZOLClassInfo& info) const noexcept override; \
                                                                          \
  private:                                                                \
    static const ZOLClassInfo ClassInfo_;

// Creation: the static factory and the two slots that replicate and duplicate.
#define ZOL_DECLARE_CLASS_CREATION(X)                    \
  private:                                               \
    static ZOLDynamicObject* _CreateObject();            \
    ZOLDynamicObject* _replicateObject() const override; \
    ZOLDynamicObject* _duplicateObject(ZOLDynamicObject::CopyMode mode) const override;

// Class ID of a shared-object class: ClassID, getClassID and ClassID_.
#define ZOL_DECLARE_CLASS_ID(X)                          \
  public:                                                \
    static const ZOLUUID& ClassID() noexcept;            \
    const ZOLUUID& getClassID() const noexcept override; \
                                                         \
  private:                                               \
    static const ZOLUUID ClassID_;

#define ZOL_DECLARE_CLASS(X)     \
    ZOL_DECLARE_CLASS_QUERIES(X) \
    ZOL_DECLARE_CLASS_CREATION(X)

#define ZOL_DECLARE_SHARED_CLASS(X) \
    ZOL_DECLARE_CLASS_QUERIES(X)    \
    ZOL_DECLARE_CLASS_CREATION(X)   \
    ZOL_DECLARE_CLASS_ID(X)

#define ZOL_IMPLEMENT_CLASS_QUERIES(X)                               \
    [[maybe_unused]] const ZOLClassInfo& X::ClassInfo() noexcept {   \
        return ClassInfo_;                                           \
    }                                                                \
    [[maybe_unused]] std::string X::ClassName() {                    \
        return ClassInfo_.getClassName();                            \
    }                                                                \
    const ZOLClassInfo& X::getClassInfo() const noexcept {           \
        return ClassInfo_;                                           \
    }                                                                \
    std::string X::getClassName() const {                            \
        return ClassInfo_.getClassName();                            \
    }                                                                \
    bool X::isInstanceOf(const ZOLClassInfo& info) const noexcept {  \
        return ClassInfo_.isInstanceOf(info);                        \
    }                                                                \
    bool X::isDerivedFrom(const ZOLClassInfo& info) const noexcept { \
        return ClassInfo_.isDerivedFrom(info);                       \
    }

// Allocation goes through the class-level operator new of ZOLDynamicObject,
// which yields null instead of throwing; a throwing constructor gives the
// memory back through the sized operator delete.
#define ZOL_IMPLEMENT_CLASS_CREATION(X)                                            \
    [[maybe_unused]] ZOLDynamicObject* X::_CreateObject() {                        \
        return new X();                                                            \
    }                                                                              \
    ZOLDynamicObject* X::_replicateObject() const {                                \
        return _CreateObject();                                                    \
    }                                                                              \
    ZOLDynamicObject* X::_duplicateObject(ZOLDynamicObject::CopyMode mode) const { \
        return new X(*this, mode);                                                 \
    }

#define ZOL_IMPLEMENT_CLASS_ID_MEMBERS(X)                   \
    [[maybe_unused]] const ZOLUUID& X::ClassID() noexcept { \
        return ClassID_;                                    \
    }                                                       \
    const ZOLUUID& X::getClassID() const noexcept {         \
        return ClassID_;                                    \
    }

// Static members are marked maybe-unused: classes in an anonymous namespace
// need not call every one of them.

// Static data. The record is built from the identity of a pointer to the class.
#define ZOL_DEFINE_CLASS_INFO(X, PARENT, FACTORY) \
    const ZOLClassInfo X::ClassInfo_(typeid(X*), sizeof(X), FACTORY, &PARENT::ClassInfo(), nullptr)

#define ZOL_DEFINE_CLASS_ID(X, TEXT) const ZOLUUID X::ClassID_(TEXT)

#define ZOL_IMPLEMENT_CLASS(X, PARENT) \
    ZOL_IMPLEMENT_CLASS_QUERIES(X)     \
    ZOL_IMPLEMENT_CLASS_CREATION(X)    \
    ZOL_DEFINE_CLASS_INFO(X, PARENT, &X::_CreateObject);

#define ZOL_IMPLEMENT_SHARED_CLASS(X, PARENT, TEXT) \
    ZOL_IMPLEMENT_CLASS(X, PARENT)                  \
    ZOL_IMPLEMENT_CLASS_ID_MEMBERS(X)               \
    ZOL_DEFINE_CLASS_ID(X, TEXT);
