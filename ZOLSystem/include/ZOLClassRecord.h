// SPDX-License-Identifier: Apache-2.0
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
// A class defined in a header, or one whose members are all inline, uses
// ZOL_IMPLEMENT_CLASS_INLINE / ZOL_IMPLEMENT_SHARED_CLASS_INLINE right after
// the class, in the header: its members and static data are then inline and
// may be included by any number of sources.
// The creation members build `X()` and `X(const X&, CopyMode)`, so the class
// must have both. Each declaring macro leaves the access at `private`, and a
// public alias that tells templates the class declared its own record
// (ZOLOwnClassRecord, ZOLOwnClassID).

#pragma once

#include <string>
#include <type_traits>
#include <typeinfo>

#include "ZOLClassInfo.h"

// Record queries: ClassInfo, ClassName, getClassInfo, getClassName,
// isInstanceOf, isDerivedFrom and the static record ClassInfo_.
#define ZOL_DECLARE_CLASS_QUERIES(X)                                      \
  public:                                                                 \
    using ZOLDeclaredClass = X;                                           \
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
    using ZOLIdentifiedClass = X;                        \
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

/// Whether T declares its own class record (any ZOL_DECLARE_... macro in its
/// body): a class without one answers with its parent's record.
template <class T>
concept ZOLOwnClassRecord = std::is_same_v<typename T::ZOLDeclaredClass, std::remove_cv_t<T>>;
/// Whether T declares its own class ID (ZOL_DECLARE_SHARED_CLASS).
template <class T>
concept ZOLOwnClassID = std::is_same_v<typename T::ZOLIdentifiedClass, std::remove_cv_t<T>>;

// The implementing macros take SPEC, empty or `inline`: the _INLINE forms
// below pass `inline`, for classes defined in headers.
#define ZOL_IMPLEMENT_CLASS_QUERIES_SPEC(X, SPEC)                         \
    [[maybe_unused]] SPEC const ZOLClassInfo& X::ClassInfo() noexcept {   \
        return ClassInfo_;                                                \
    }                                                                     \
    [[maybe_unused]] SPEC std::string X::ClassName() {                    \
        return ClassInfo_.getClassName();                                 \
    }                                                                     \
    SPEC const ZOLClassInfo& X::getClassInfo() const noexcept {           \
        return ClassInfo_;                                                \
    }                                                                     \
    SPEC std::string X::getClassName() const {                            \
        return ClassInfo_.getClassName();                                 \
    }                                                                     \
    SPEC bool X::isInstanceOf(const ZOLClassInfo& info) const noexcept {  \
        return ClassInfo_.isInstanceOf(info);                             \
    }                                                                     \
    SPEC bool X::isDerivedFrom(const ZOLClassInfo& info) const noexcept { \
        return ClassInfo_.isDerivedFrom(info);                            \
    }
#define ZOL_IMPLEMENT_CLASS_QUERIES(X) ZOL_IMPLEMENT_CLASS_QUERIES_SPEC(X, )

// Allocation goes through the class-level operator new of ZOLDynamicObject,
// which yields null instead of throwing; a throwing constructor gives the
// memory back through the sized operator delete.
#define ZOL_IMPLEMENT_CLASS_CREATION_SPEC(X, SPEC)                                      \
    [[maybe_unused]] SPEC ZOLDynamicObject* X::_CreateObject() {                        \
        return new X();                                                                 \
    }                                                                                   \
    SPEC ZOLDynamicObject* X::_replicateObject() const {                                \
        return _CreateObject();                                                         \
    }                                                                                   \
    SPEC ZOLDynamicObject* X::_duplicateObject(ZOLDynamicObject::CopyMode mode) const { \
        return new X(*this, mode);                                                      \
    }
#define ZOL_IMPLEMENT_CLASS_CREATION(X) ZOL_IMPLEMENT_CLASS_CREATION_SPEC(X, )

#define ZOL_IMPLEMENT_CLASS_ID_MEMBERS_SPEC(X, SPEC)             \
    [[maybe_unused]] SPEC const ZOLUUID& X::ClassID() noexcept { \
        return ClassID_;                                         \
    }                                                            \
    SPEC const ZOLUUID& X::getClassID() const noexcept {         \
        return ClassID_;                                         \
    }
#define ZOL_IMPLEMENT_CLASS_ID_MEMBERS(X) ZOL_IMPLEMENT_CLASS_ID_MEMBERS_SPEC(X, )

// Static members are marked maybe-unused: classes in an anonymous namespace
// need not call every one of them.

// Static data. The record is built from the identity of a pointer to the
// class; the class ID from its text (a checked build of the object model,
// whose ZOLCheckHandler.h defines zol_detail::registeredClassID, reports an
// ID that another class has already).
#define ZOL_DEFINE_CLASS_INFO_SPEC(X, PARENT, FACTORY, SPEC)                                    \
    SPEC const ZOLClassInfo X::ClassInfo_(typeid(X*), sizeof(X), FACTORY, &PARENT::ClassInfo(), \
                                          nullptr)
#define ZOL_DEFINE_CLASS_INFO(X, PARENT, FACTORY) ZOL_DEFINE_CLASS_INFO_SPEC(X, PARENT, FACTORY, )

#define ZOL_DEFINE_CLASS_ID_SPEC(X, TEXT, SPEC) \
    SPEC const ZOLUUID X::ClassID_(zol_detail::registeredClassID(TEXT, X::ClassInfo_))
#define ZOL_DEFINE_CLASS_ID(X, TEXT) ZOL_DEFINE_CLASS_ID_SPEC(X, TEXT, )

#define ZOL_IMPLEMENT_CLASS_SPEC(X, PARENT, SPEC) \
    ZOL_IMPLEMENT_CLASS_QUERIES_SPEC(X, SPEC)     \
    ZOL_IMPLEMENT_CLASS_CREATION_SPEC(X, SPEC)    \
    ZOL_DEFINE_CLASS_INFO_SPEC(X, PARENT, &X::_CreateObject, SPEC);

#define ZOL_IMPLEMENT_SHARED_CLASS_SPEC(X, PARENT, TEXT, SPEC) \
    ZOL_IMPLEMENT_CLASS_SPEC(X, PARENT, SPEC)                  \
    ZOL_IMPLEMENT_CLASS_ID_MEMBERS_SPEC(X, SPEC)               \
    ZOL_DEFINE_CLASS_ID_SPEC(X, TEXT, SPEC);

/// In one source of the class.
#define ZOL_IMPLEMENT_CLASS(X, PARENT) ZOL_IMPLEMENT_CLASS_SPEC(X, PARENT, )
#define ZOL_IMPLEMENT_SHARED_CLASS(X, PARENT, TEXT) \
    ZOL_IMPLEMENT_SHARED_CLASS_SPEC(X, PARENT, TEXT, )
/// In a header, after the class: every source that includes it may use it.
#define ZOL_IMPLEMENT_CLASS_INLINE(X, PARENT) ZOL_IMPLEMENT_CLASS_SPEC(X, PARENT, inline)
#define ZOL_IMPLEMENT_SHARED_CLASS_INLINE(X, PARENT, TEXT) \
    ZOL_IMPLEMENT_SHARED_CLASS_SPEC(X, PARENT, TEXT, inline)
