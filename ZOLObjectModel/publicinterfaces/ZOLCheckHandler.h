// SPDX-License-Identifier: Apache-2.0
// ZOLCheckHandler.h
//
// The checked build's reports. Built with the CMake option ZOL_CHECKED
// (ZOL_CHECKED is then 1 in ZOLVersion.h), the library checks preconditions
// of its callers that cost too much in an ordinary build: the write level for
// changes of an agent, a write request under a read level, handles on objects
// under construction or not made by the library's allocation, objects deleted
// while referenced, class IDs given twice, the lock order, executors that fall
// behind. A failed check calls the check handler with one line beginning
// "ZOLObjectModel check failed: " that names the call, the object's class and
// what to do instead; the default handler writes it to standard error and
// calls std::abort(). In an ordinary build nothing is checked and the
// handler is never called.

#pragma once

#include "ZOLClassInfo.h"
#include "ZOLObjectModelExport.h"
#include "ZOLUUID.h"
#include "ZOLVersion.h"

class ZOLSharedMutex;
class ZOLSharedObject;

/// Receives the line of a failed check (no newline at its end). It runs on
/// the thread of the failing call, often with that thread's locks held and
/// inside noexcept code: it must not call into the library. If it returns,
/// the call goes on as it would in an ordinary build.
using ZOLCheckHandler = void (*)(const char* message) noexcept;

/// Installs `handler` process-wide (null: the default, which prints and
/// aborts) and returns the handler installed before. Safe from any thread.
ZOL_OBJECTMODEL_API ZOLCheckHandler ZOLSetCheckHandler(ZOLCheckHandler handler) noexcept;

/// The bound of check 8: tasks of one queued subscription handed to its
/// executor and not yet run. The first task beyond it is reported, once per
/// subscription.
inline constexpr unsigned long ZOLQueuedTasksBound = 100000;

// The checks that inline code of the public headers makes; they are called
// only in a checked build. Not for applications.
ZOL_OBJECTMODEL_API void ZOLCheckHandleTarget(const ZOLSharedObject* object) noexcept;
ZOL_OBJECTMODEL_API void ZOLCheckWriteUnderRead(const ZOLSharedMutex* mutex) noexcept;
ZOL_OBJECTMODEL_API void ZOLCheckWriteLevel(const ZOLSharedObject* object,
                                            const char* call) noexcept;
ZOL_OBJECTMODEL_API void ZOLCheckClassID(const ZOLUUID& id, const ZOLClassInfo& record) noexcept;
ZOL_OBJECTMODEL_API void ZOLCheckCreationBegan() noexcept;
ZOL_OBJECTMODEL_API void ZOLCheckCreationEnded() noexcept;

namespace zol_detail {

inline constexpr bool kChecked = ZOL_CHECKED != 0;

// A handle or counted pointer is about to take a reference on `object`.
inline void checkHandleTarget(const ZOLSharedObject* object) noexcept {
    if constexpr (kChecked) ZOLCheckHandleTarget(object);
}

// Posting, cancelling, subscribing, unsubscribing, binding: the caller holds
// the object's group at a write level (an object without a lock is let be).
inline void checkWriteLevel(const ZOLSharedObject* object, const char* call) noexcept {
    if constexpr (kChecked) ZOLCheckWriteLevel(object, call);
}

// A write level requested on a mutex that the caller holds at `level`.
inline void checkWriteRequest(const ZOLSharedMutex* mutex, int level, int mode) noexcept {
    if constexpr (kChecked) {
        if (mode < 0 && level > 0) ZOLCheckWriteUnderRead(mutex);
    }
}

// The class ID of a shared-object class, built from its text; a checked
// build reports an ID that another class registered first.
inline ZOLUUID registeredClassID(const char* text, const ZOLClassInfo& record) {
    if constexpr (kChecked) {
        ZOLUUID id(text);
        ZOLCheckClassID(id, record);
        return id;
    } else {
        return ZOLUUID(text);
    }
}

// Marks the creation of one object by ZOLCreate, for the scope: the object
// whose construction starts first inside it is under construction until the
// scope ends.
class CreationScope {
  public:
    CreationScope() noexcept {
        if constexpr (kChecked) ZOLCheckCreationBegan();
    }
    ~CreationScope() {
        if constexpr (kChecked) ZOLCheckCreationEnded();
    }
    CreationScope(const CreationScope&) = delete;
    CreationScope& operator=(const CreationScope&) = delete;
};

}  // namespace zol_detail
