// SPDX-License-Identifier: Apache-2.0
// ZOLChecks.h
//
// The checked build's checks as the library's sources call them: inline
// calls that compile to nothing without ZOL_CHECKED, each leading to a check
// of ZOLChecks.cpp that reports through the check handler (ZOLCheckHandler.h).
// Private to the library.
// Helpers: LibraryWriteUnderRead (a scope in which the library itself may
// request a write level under a read level).

#pragma once

#include "ZOLCheckHandler.h"

class ZOLDynamicObject;

namespace zol_detail {

// Reports one failed check: "<call> on <class>: <what to do instead>".
void checkFailed(const char* call, const char* className, const char* fix) noexcept;

void checkOwnRecordNow(const ZOLDynamicObject* object, const char* call) noexcept;
void noteConstructionNow(const ZOLSharedObject* object) noexcept;
void checkUnreferencedNow(const ZOLSharedObject* object) noexcept;
void queuedTaskWaitingNow(const void* channel, const ZOLSharedObject* subscriber) noexcept;
void queuedTaskDoneNow(const void* channel) noexcept;
void allowWriteUnderRead(int change) noexcept;
void allowUnlockedChanges(int change) noexcept;

// The object's dynamic class declares its own class record.
inline void checkOwnRecord(const ZOLDynamicObject* object, const char* call) noexcept {
    if constexpr (kChecked) checkOwnRecordNow(object, call);
}

// A shared object's construction begins (inside ZOLCreate: the one created).
inline void noteConstruction(const ZOLSharedObject* object) noexcept {
    if constexpr (kChecked) noteConstructionNow(object);
}

// A shared object is destroyed: no reference may remain.
inline void checkUnreferenced(const ZOLSharedObject* object) noexcept {
    if constexpr (kChecked) checkUnreferencedNow(object);
}

// A queued subscription's task is handed to the executor, or has gone.
inline void queuedTaskWaiting(const void* channel, const ZOLSharedObject* subscriber) noexcept {
    if constexpr (kChecked) queuedTaskWaitingNow(channel, subscriber);
}
inline void queuedTaskDone(const void* channel) noexcept {
    if constexpr (kChecked) queuedTaskDoneNow(channel);
}

// The library's own write request under a read level of the same group
// (cloning an extension onto the object whose lock the source shares): not
// reported while the scope lasts.
class LibraryWriteUnderRead {
  public:
    LibraryWriteUnderRead() noexcept {
        if constexpr (kChecked) allowWriteUnderRead(1);
    }
    ~LibraryWriteUnderRead() {
        if constexpr (kChecked) allowWriteUnderRead(-1);
    }
    LibraryWriteUnderRead(const LibraryWriteUnderRead&) = delete;
    LibraryWriteUnderRead& operator=(const LibraryWriteUnderRead&) = delete;
};

// The library's own changes of an object while it orphans it, which need no
// write level of the caller: not reported while the scope lasts.
class LibraryOrphaning {
  public:
    LibraryOrphaning() noexcept {
        if constexpr (kChecked) allowUnlockedChanges(1);
    }
    ~LibraryOrphaning() {
        if constexpr (kChecked) allowUnlockedChanges(-1);
    }
    LibraryOrphaning(const LibraryOrphaning&) = delete;
    LibraryOrphaning& operator=(const LibraryOrphaning&) = delete;
};

}  // namespace zol_detail
