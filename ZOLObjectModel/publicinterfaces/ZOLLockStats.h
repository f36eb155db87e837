// SPDX-License-Identifier: Apache-2.0
// ZOLLockStats.h
//
// ZOLLockStats: an instrumentation (ZOLInstrumentation.h) that counts, per
// shared mutex, acquisitions, contended acquisitions, time spent waiting and
// the longest write transaction, and prints the most contended mutexes.
// Types: ZOLLockStatsEntry.

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <vector>

#include "ZOLInstrumentation.h"
#include "ZOLObjectModelExport.h"

/// The figures of one mutex; times in nanoseconds. An acquisition is counted
/// when a thread takes the free mutex; it is contended when the thread had to
/// wait for another holder.
struct ZOLLockStatsEntry {
    const ZOLSharedMutex* mutex = nullptr;
    std::uint64_t acquisitions = 0;
    std::uint64_t contendedAcquisitions = 0;
    std::uint64_t totalWait = 0;
    std::uint64_t longestWait = 0;
    /// From the begin of a write transaction to the end of its closing walk.
    std::uint64_t longestWriteHold = 0;
};

/// Lock statistics collected through the instrumentation table it owns.
///
/// The figures live in a table of `capacity` mutexes made at construction;
/// the callbacks update them with atomic operations only (no allocation, no
/// lock), so any number of threads may lock while it counts, and snapshot()
/// and report() may run meanwhile. Mutexes beyond the capacity are counted in
/// untrackedEvents(). A mutex is known by its address: a mutex created where a
/// destroyed one was continues its figures.
///
/// One instrumentation is installed at a time, process-wide: install()
/// replaces whatever table was installed, also another ZOLLockStats. The
/// object keeps no process-wide state: its table's context is the object
/// itself, so its callbacks feed it whatever else is installed. The
/// destructor uninstalls the table if it is still installed, which waits for
/// the callbacks still running; the object must not be destroyed while
/// another thread installs or uninstalls it, nor while an application's own
/// table forwards events to it.
class ZOL_OBJECTMODEL_API ZOLLockStats {
  public:
    explicit ZOLLockStats(std::size_t capacity = 1024);
    ~ZOLLockStats();
    ZOLLockStats(const ZOLLockStats&) = delete;
    ZOLLockStats& operator=(const ZOLLockStats&) = delete;

    /// Installs this object's table (ZOLSetInstrumentation).
    void install();
    /// Uninstalls it if it is the installed table; otherwise does nothing.
    void uninstall();
    /// The table, for an application that installs it itself or forwards
    /// events to it from a table of its own (passing the table's context).
    /// Its callbacks feed this object.
    const ZOLInstrumentation& table() const noexcept { return table_; }

    /// The figures of every mutex seen, most total wait first.
    std::vector<ZOLLockStatsEntry> snapshot() const;
    /// Prints the `top` entries of snapshot() as a table, one line per mutex.
    void report(std::ostream& out, std::size_t top = 10) const;
    /// Forgets every figure. Not while the table is installed.
    void reset() noexcept;
    /// Events about mutexes that found the table full.
    std::uint64_t untrackedEvents() const noexcept;

  private:
    struct Slot;
    Slot* slotFor(const ZOLSharedMutex* mutex) noexcept;
    static void onAcquired(void* context, const ZOLSharedMutex* mutex, ZOLSharedBase::LockMode mode,
                           int level, std::uint64_t waited, std::uint64_t t) noexcept;
    static void onTransactionEnded(void* context, const ZOLSharedMutex* mutex,
                                   std::size_t clientsWalked, std::uint64_t duration,
                                   std::uint64_t t) noexcept;

    std::size_t mask;
    std::unique_ptr<Slot[]> slots;
    std::atomic<std::uint64_t> untracked{0};
    ZOLInstrumentation table_;
};
