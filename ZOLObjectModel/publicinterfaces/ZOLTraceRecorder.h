// SPDX-License-Identifier: Apache-2.0
// ZOLTraceRecorder.h
//
// ZOLTraceRecorder: an instrumentation (ZOLInstrumentation.h) that records
// the events of the locks, transactions and deliveries into a bounded ring
// and writes them as a Chrome trace-event JSON file, for a trace viewer such
// as Perfetto or chrome://tracing.
// Types: ZOLTraceRecord.

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "ZOLInstrumentation.h"
#include "ZOLObjectModelExport.h"

/// One recorded event. `thread` numbers the recording threads from 1 in the
/// order they first recorded. Fields that an event does not use are 0/null.
struct ZOLTraceRecord {
    enum Kind : int {
        LockWaitBegan,
        LockAcquired,
        LockReleased,
        TransactionBegan,
        TransactionEnded,
        EventPosted,
        NotificationQueued,
        PassBegan,
        PassEnded,
        HandlerCalled
    };
    Kind kind = LockWaitBegan;
    std::uint32_t thread = 0;
    /// ZOLInstrumentationNow() of the event.
    std::uint64_t time = 0;
    /// The mutex (lock and transaction events) or the agent (the others).
    const void* object = nullptr;
    /// The class record of the agent, of the handler's subscriber (null for
    /// hooks) or of the queued notification.
    const ZOLClassInfo* record = nullptr;
    /// The subscriber object of a handler call.
    const ZOLSharedObject* subscriber = nullptr;
    /// Mode (lock waits and acquisitions), level (releases), clients walked,
    /// event number or ZOLDeliveryKind.
    std::int64_t value = 0;
    /// Wait of an acquisition, duration of a transaction, pass or call, in ns.
    std::uint64_t duration = 0;
};

/// A trace of the instrumentation's events in a ring of `capacity` records,
/// allocated at construction. The callbacks claim a slot with one atomic
/// increment and fill it without allocating or locking; when the ring is
/// full the oldest record is overwritten and counted in dropped(). records()
/// and writeJson() may run while threads record: they skip the slots being
/// written at that moment.
///
/// In the JSON each recording thread is one row; write transactions, passes,
/// hook and handler calls and contended lock waits are spans (complete
/// events, from their end record and duration, so that a span whose start
/// was dropped from the ring is still whole), nested as they happened;
/// postings are instant events. Uncontended acquisitions and releases are
/// recorded but not drawn.
///
/// One instrumentation is installed at a time, as with ZOLLockStats. The
/// table's context is the recorder, so its callbacks feed it whatever else is
/// installed; the destructor uninstalls this one if it is still installed,
/// which waits for the callbacks still running.
class ZOL_OBJECTMODEL_API ZOLTraceRecorder {
  public:
    explicit ZOLTraceRecorder(std::size_t capacity = 1 << 16);
    ~ZOLTraceRecorder();
    ZOLTraceRecorder(const ZOLTraceRecorder&) = delete;
    ZOLTraceRecorder& operator=(const ZOLTraceRecorder&) = delete;

    /// Installs this object's table (ZOLSetInstrumentation).
    void install();
    /// Uninstalls it if it is the installed table; otherwise does nothing.
    void uninstall();
    /// The table; its callbacks feed this recorder.
    const ZOLInstrumentation& table() const noexcept { return table_; }

    std::size_t capacity() const noexcept { return size; }
    /// Records written since construction or clear(), dropped ones included.
    std::uint64_t recorded() const noexcept;
    /// Records lost: overwritten by newer ones, or whose slot was busy. Once
    /// no thread records, records().size() + dropped() == recorded().
    std::uint64_t dropped() const noexcept;
    /// The records in the ring, oldest first.
    std::vector<ZOLTraceRecord> records() const;
    /// Forgets every record. Not while the table is installed.
    void clear() noexcept;

    /// The Chrome trace-event JSON of records().
    void writeJson(std::ostream& out) const;
    /// The same into the file at `path`; false when it cannot be written.
    bool writeJson(const std::string& path) const;

  private:
    struct Slot;
    void add(const ZOLTraceRecord& record) noexcept;
    std::uint64_t kept(std::uint64_t end) const noexcept;

    std::size_t size;
    std::unique_ptr<Slot[]> slots;
    std::atomic<std::uint64_t> next{0};
    ZOLInstrumentation table_;
};
