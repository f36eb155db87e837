// SPDX-License-Identifier: Apache-2.0
// ZOLInstrumentation.h
//
// Process-wide instrumentation of the shared mutexes and notification agents:
// a table of callbacks that the library calls at each lock, transaction,
// posting and delivery step, with a steady-clock time in nanoseconds. Nothing
// is called, and each step costs one relaxed load and a branch, while no
// table is installed. ZOLLockStats and ZOLTraceRecorder are two ready tables.
// Types: ZOLInstrumentation, ZOLDeliveryKind.

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ZOLObjectModelExport.h"
#include "ZOLSharedBase.h"

class ZOLClassInfo;
class ZOLNotificationAgent;
class ZOLSharedMutex;
class ZOLSharedObject;

/// What a delivery pass called: a notification hook, a notification handler
/// or an event handler.
enum class ZOLDeliveryKind : int { NotificationHook = 0, Notification = 1, Event = 2 };

/// The callbacks of an instrumentation, each optional (null: not called).
/// Every callback receives the table's `context` first, so that a table
/// feeds the object it belongs to; every time `t` is ZOLInstrumentationNow()
/// at the moment of the event.
///
/// Lock events are reported for the acquisition that takes a mutex and the
/// release that frees it; nested levels only deepen and are not reported.
/// The calls of one thread come in the order of its events: for a write
/// transaction lockAcquired, transactionBegan, ..., transactionEnded,
/// lockReleased; for a pass passBegan, one handlerCalled per hook or handler
/// (after it returned), passEnded; a cascade's events come nested inside.
///
/// Rules for the callbacks: they run on the thread of the event, with the
/// library's locks of that moment held, and must not throw (they are
/// noexcept). They must not call into this library: no locking, posting or
/// subscribing, and no ZOLSetInstrumentation. Events that such a call would
/// report are not passed on; debug builds say so once on the standard error
/// stream. Reading the time and a class record's name is fine.
struct ZOLInstrumentation {
    /// Passed unchanged to every callback; the library never reads it.
    void* context = nullptr;
    /// A thread found `mutex` held by another and is about to block for it.
    void (*lockWaitBegan)(void* context, const ZOLSharedMutex* mutex, ZOLSharedBase::LockMode mode,
                          std::uint64_t t) noexcept = nullptr;
    /// The thread took `mutex` at `level` (1: read, -1: write). `waited` is 0
    /// when it took the free mutex without blocking, at least 1 ns otherwise.
    void (*lockAcquired)(void* context, const ZOLSharedMutex* mutex, ZOLSharedBase::LockMode mode,
                         int level, std::uint64_t waited, std::uint64_t t) noexcept = nullptr;
    /// The thread left `level` (1 or -1) and freed `mutex`.
    void (*lockReleased)(void* context, const ZOLSharedMutex* mutex, int level,
                         std::uint64_t t) noexcept = nullptr;
    /// A write transaction begins: its clients' hooks are about to run.
    void (*transactionBegan)(void* context, const ZOLSharedMutex* mutex,
                             std::uint64_t t) noexcept = nullptr;
    /// The transaction's closing walk is done: `clientsWalked` clients ran
    /// their hooks in it, `duration` ns passed since transactionBegan. Not
    /// reported for a transaction that began before the table was installed.
    void (*transactionEnded)(void* context, const ZOLSharedMutex* mutex, std::size_t clientsWalked,
                             std::uint64_t duration, std::uint64_t t) noexcept = nullptr;
    /// Event number `event` was posted on `agent`.
    void (*eventPosted)(void* context, const ZOLNotificationAgent* agent, unsigned event,
                        std::uint64_t t) noexcept = nullptr;
    /// A clone of a notification of class `record` was queued on `agent`.
    void (*notificationQueued)(void* context, const ZOLNotificationAgent* agent,
                               const ZOLClassInfo* record, std::uint64_t t) noexcept = nullptr;
    /// A delivery pass begins on `agent`.
    void (*passBegan)(void* context, const ZOLNotificationAgent* agent,
                      std::uint64_t t) noexcept = nullptr;
    /// The pass on `agent` that began `duration` ns ago ends (also when a
    /// handler's exception ends it).
    void (*passEnded)(void* context, const ZOLNotificationAgent* agent, std::uint64_t duration,
                      std::uint64_t t) noexcept = nullptr;
    /// One hook or handler of a pass on `agent` returned (or threw) after
    /// `duration` ns. `subscriber` is the subscription's subscriber object
    /// (null for hooks and subscribers that are no shared objects).
    void (*handlerCalled)(void* context, const ZOLNotificationAgent* agent,
                          const ZOLSharedObject* subscriber, ZOLDeliveryKind kind,
                          std::uint64_t duration, std::uint64_t t) noexcept = nullptr;
};

/// Installs `table` process-wide (null uninstalls) and returns the table it
/// replaces. The table and whatever its callbacks use must stay valid until
/// the call that replaces it has returned: that call waits for callbacks of
/// the old table still running on other threads. Safe from any thread, but
/// not from inside a callback. Events that began under the old table (a wait,
/// a transaction, a pass) are reported to the new one when they end only if
/// they can be: ends without a reported beginning are dropped.
ZOL_OBJECTMODEL_API const ZOLInstrumentation* ZOLSetInstrumentation(
    const ZOLInstrumentation* table);

/// The installed table, or null.
ZOL_OBJECTMODEL_API const ZOLInstrumentation* ZOLGetInstrumentation() noexcept;

/// The time of the instrumentation: nanoseconds of std::chrono::steady_clock.
ZOL_OBJECTMODEL_API std::uint64_t ZOLInstrumentationNow() noexcept;

/// How many events have been withheld from the tables because a callback
/// called into the library, since the process started.
ZOL_OBJECTMODEL_API std::uint64_t ZOLInstrumentationReentries() noexcept;
