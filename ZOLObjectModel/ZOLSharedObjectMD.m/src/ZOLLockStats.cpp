// SPDX-License-Identifier: Apache-2.0
// ZOLLockStats.cpp

#include "ZOLLockStats.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <ostream>

// Gathers lock statistics per mutex in a fixed-size hash table that callbacks update with atomics
// and no lock. Installing the table of callbacks makes acquisitions and ended transactions arrive
// with the object as context; each callback looks up or claims the mutex's slot, then adds to its
// counters or raises its maxima. Reports go through a sorted snapshot of the slots. When every
// slot belongs to another mutex, the event is only counted as untracked.
struct ZOLLockStats::Slot {
    std::atomic<const ZOLSharedMutex*> mutex{nullptr};
    std::atomic<std::uint64_t> acquisitions{0};
    std::atomic<std::uint64_t> contended{0};
    std::atomic<std::uint64_t> totalWait{0};
    std::atomic<std::uint64_t> longestWait{0};
    std::atomic<std::uint64_t> longestWriteHold{0};
};

namespace {

// A failed exchange reloads `seen`, so the loop ends once another thread has stored as much. With
// `seen` 5 and `value` 9, a concurrent 12 stays.
void raiseTo(std::atomic<std::uint64_t>& maximum, std::uint64_t value) noexcept {
    std::uint64_t seen = maximum.load(std::memory_order_relaxed);
    while (seen < value && !maximum.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

// Callers keep only the low bits, which alignment makes alike for many addresses. The
// multiplication carries differences upwards only, so the last shift brings them back down.
std::size_t hashOf(const ZOLSharedMutex* mutex) noexcept {
    auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(mutex));
    bits ^= bits >> 31;
    bits *= 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(bits ^ (bits >> 29));
}

}  // namespace

// Rounds up to a power of two so that `& mask` can replace a modulo: 100 gives 128 slots and mask
// 127, 0 gives one slot. `slots` is sized from `mask`, which must therefore be initialized first.
ZOLLockStats::ZOLLockStats(std::size_t capacity)
    : mask(std::bit_ceil(std::max<std::size_t>(capacity, 1)) - 1), slots(new Slot[mask + 1]) {
    table_.context = this;
    table_.lockAcquired = &ZOLLockStats::onAcquired;
    table_.transactionEnded = &ZOLLockStats::onTransactionEnded;
}

// Uninstalling waits for the callbacks still running on other threads.
ZOLLockStats::~ZOLLockStats() {
    uninstall();
}

void ZOLLockStats::install() {
    ZOLSetInstrumentation(&table_);
}

void ZOLLockStats::uninstall() {
    // Leaves a table that someone else installed in place.
    if (ZOLGetInstrumentation() == &table_) ZOLSetInstrumentation(nullptr);
}

// Open addressing by the mutex's address; a free slot is claimed for good.
ZOLLockStats::Slot* ZOLLockStats::slotFor(const ZOLSharedMutex* mutex) noexcept {
    std::size_t at = hashOf(mutex) & mask;
    // Visits each slot at most once, wrapping at the end: with mask 7 and a start at 6, the order
    // is 6, 7, 0, 1 and so on.
    for (std::size_t probes = 0; probes <= mask; ++probes, at = (at + 1) & mask) {
        Slot& slot = slots[at];
        const ZOLSharedMutex* held = slot.mutex.load(std::memory_order_acquire);
        // When the exchange fails, `held` receives the winner's mutex, so the next test still
        // finds the slot if another thread claimed it for this same mutex.
        if (held == nullptr &&
            slot.mutex.compare_exchange_strong(held, mutex, std::memory_order_acq_rel))
            return &slot;
        if (held == mutex) return &slot;
    }
    untracked.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
}

void ZOLLockStats::onAcquired(void* context, const ZOLSharedMutex* mutex, ZOLSharedBase::LockMode,
                              int, std::uint64_t waited, std::uint64_t) noexcept {
    auto* stats = static_cast<ZOLLockStats*>(context);
    Slot* slot = stats->slotFor(mutex);
    if (slot == nullptr) return;
    slot->acquisitions.fetch_add(1, std::memory_order_relaxed);
    // A wait of 0 counts as uncontended.
    if (waited == 0) return;
    slot->contended.fetch_add(1, std::memory_order_relaxed);
    slot->totalWait.fetch_add(waited, std::memory_order_relaxed);
    raiseTo(slot->longestWait, waited);
}

void ZOLLockStats::onTransactionEnded(void* context, const ZOLSharedMutex* mutex, std::size_t,
                                      std::uint64_t duration, std::uint64_t) noexcept {
    auto* stats = static_cast<ZOLLockStats*>(context);
    // Acquisitions are untouched here, so a mutex first seen through a transaction is listed with
    // 0.
    if (Slot* slot = stats->slotFor(mutex)) raiseTo(slot->longestWriteHold, duration);
}

std::vector<ZOLLockStatsEntry> ZOLLockStats::snapshot() const {
    std::vector<ZOLLockStatsEntry> entries;
    for (std::size_t i = 0; i <= mask; ++i) {
        const Slot& slot = slots[i];
        const ZOLSharedMutex* mutex = slot.mutex.load(std::memory_order_acquire);
        if (mutex == nullptr) continue;
        // The counters are read one by one; while callbacks run, an entry may mix values of
        // different moments.
        entries.push_back(ZOLLockStatsEntry{mutex,
                                            slot.acquisitions.load(std::memory_order_relaxed),
                                            slot.contended.load(std::memory_order_relaxed),
                                            slot.totalWait.load(std::memory_order_relaxed),
                                            slot.longestWait.load(std::memory_order_relaxed),
                                            slot.longestWriteHold.load(std::memory_order_relaxed)});
    }
    // Longest total wait first, ties by more acquisitions; full ties keep slot order.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.totalWait != b.totalWait ? a.totalWait > b.totalWait
                                          : a.acquisitions > b.acquisitions;
    });
    return entries;
}

void ZOLLockStats::report(std::ostream& out, std::size_t top) const {
    const std::vector<ZOLLockStatsEntry> entries = snapshot();
    char line[160];
    std::snprintf(line, sizeof line, "%-18s %12s %10s %14s %14s %14s\n", "mutex", "acquisitions",
                  "contended", "total wait us", "max wait us", "max hold us");
    out << line;
    // Nanoseconds to microseconds: 1500 prints as 1.500.
    const auto micro = [](std::uint64_t ns) { return static_cast<double>(ns) / 1000.0; };
    for (std::size_t i = 0; i < entries.size() && i < top; ++i) {
        const ZOLLockStatsEntry& e = entries[i];
        std::snprintf(line, sizeof line, "%-18p %12llu %10llu %14.3f %14.3f %14.3f\n",
                      static_cast<const void*>(e.mutex),
                      static_cast<unsigned long long>(e.acquisitions),
                      static_cast<unsigned long long>(e.contendedAcquisitions), micro(e.totalWait),
                      micro(e.longestWait), micro(e.longestWriteHold));
        out << line;
    }
}

void ZOLLockStats::reset() noexcept {
    for (std::size_t i = 0; i <= mask; ++i) {
        Slot& slot = slots[i];
        slot.acquisitions.store(0, std::memory_order_relaxed);
        slot.contended.store(0, std::memory_order_relaxed);
        slot.totalWait.store(0, std::memory_order_relaxed);
        slot.longestWait.store(0, std::memory_order_relaxed);
        slot.longestWriteHold.store(0, std::memory_order_relaxed);
        // Cleared last, with release, so that a thread claiming the slot by its acquiring exchange
        // also sees the zeros stored above.
        slot.mutex.store(nullptr, std::memory_order_release);
    }
    untracked.store(0, std::memory_order_relaxed);
}

// Counts events, not mutexes: one mutex without a slot adds one per callback.
std::uint64_t ZOLLockStats::untrackedEvents() const noexcept {
    return untracked.load(std::memory_order_relaxed);
}
