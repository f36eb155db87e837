// SPDX-License-Identifier: Apache-2.0
// ZOLNotificationSubscriptions.cpp
//
// The storage of a notification agent's subscriptions: the index from a
// handler to its slot, and the lists with their tombstones, sweeps and
// compaction.

#include "ZOLNotificationSubscriptions.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

namespace {

// Spreads a hash over all 64 bits (the finalizer of splitmix64), so that the
// index may take its low bits.
std::uint64_t spread(std::uint64_t hash) noexcept {
    hash ^= hash >> 30;
    hash *= 0xbf58476d1ce4e5b9ULL;
    hash ^= hash >> 27;
    hash *= 0x94d049bb133111ebULL;
    return hash ^ (hash >> 31);
}

// The index key of a subscription: its handler's identity and class record.
std::uint64_t keyHash(const ZOLBaseFunctor& handler, const ZOLClassInfo* c) noexcept {
    return spread(handler.getBody()->identityHash() ^ spread(reinterpret_cast<std::uintptr_t>(c)));
}

template <class Entry>
const ZOLClassInfo* classOf(const Entry& entry) noexcept {
    if constexpr (requires { entry.classInfo; }) {
        return entry.classInfo;
    } else {
        return nullptr;
    }
}

// The index's hash of a live entry, read from its handler's body: only
// adding, ending and compacting need it, so the entry does not keep it.
template <class Entry>
std::uint64_t keyOf(const Entry& entry) noexcept {
    return keyHash(entry.handler, classOf(entry));
}

}  // namespace

void ZOLNotificationAgent::Subscriptions::SlotIndex::makeRoom() {
    if ((used + 1) * 2 <= cells.size()) return;
    std::vector<Cell> grown(std::max<std::size_t>(16, cells.size() * 2));
    grown.swap(cells);
    used = 0;
    for (const Cell& cell : grown) {
        if (cell.slot != kNone) insert(cell.hash, cell.slot);
    }
}

void ZOLNotificationAgent::Subscriptions::SlotIndex::insert(std::uint64_t hash,
                                                            std::uint32_t slot) noexcept {
    const std::size_t mask = cells.size() - 1;
    std::size_t at = hash & mask;
    while (cells[at].slot != kNone) at = (at + 1) & mask;
    cells[at] = Cell{hash, slot};
    ++used;
}

void ZOLNotificationAgent::Subscriptions::SlotIndex::erase(std::uint64_t hash,
                                                           std::uint32_t slot) noexcept {
    if (cells.empty()) return;
    const std::size_t mask = cells.size() - 1;
    std::size_t hole = hash & mask;
    while (cells[hole].slot != slot || cells[hole].hash != hash) {
        if (cells[hole].slot == kNone) return;
        hole = (hole + 1) & mask;
    }
    // Linear probing without grave markers: shift back every later cell of
    // the run whose home does not lie between the hole and itself.
    for (std::size_t at = (hole + 1) & mask; cells[at].slot != kNone; at = (at + 1) & mask) {
        const std::size_t home = cells[at].hash & mask;
        if (((at - home) & mask) >= ((at - hole) & mask)) {
            cells[hole] = cells[at];
            hole = at;
        }
    }
    cells[hole] = Cell{};
    --used;
}

template <class Match>
std::uint32_t ZOLNotificationAgent::Subscriptions::SlotIndex::findFirst(std::uint64_t hash,
                                                                        Match match) const {
    if (cells.empty()) return kNone;
    const std::size_t mask = cells.size() - 1;
    std::uint32_t first = kNone;
    for (std::size_t at = hash & mask; cells[at].slot != kNone; at = (at + 1) & mask) {
        if (cells[at].hash == hash && cells[at].slot < first && match(cells[at].slot)) {
            first = cells[at].slot;
        }
    }
    return first;
}

void ZOLNotificationAgent::Subscriptions::SlotIndex::reset(std::size_t count) noexcept {
    used = 0;
    if (count == 0) {
        std::vector<Cell>().swap(cells);
        return;
    }
    std::size_t size = 16;
    while (size < count * 2) size *= 2;
    cells.assign(size, Cell{});
}

template <class Entry>
template <class Handler>
std::size_t ZOLNotificationAgent::Subscriptions::SubscriberList<Entry>::find(
    const Handler& handler, const ZOLClassInfo* c) const {
    if (!handler.hasBody()) return kMissing;
    const std::uint32_t slot = index.findFirst(keyHash(handler, c), [&](std::uint32_t at) {
        return classOf(slots[at]) == c && slots[at].handler == handler;
    });
    return slot == SlotIndex::kNone ? kMissing : slot;
}

template <class Entry>
void ZOLNotificationAgent::Subscriptions::SubscriberList<Entry>::append(Entry&& entry) {
    if (slots.size() >= SlotIndex::kNone) throw std::bad_alloc();
    const std::uint64_t key = keyOf(entry);
    index.makeRoom();
    slots.push_back(std::move(entry));
    index.insert(key, static_cast<std::uint32_t>(slots.size() - 1));
}

template <class Entry>
void ZOLNotificationAgent::Subscriptions::SubscriberList<Entry>::retire(
    std::size_t slot, zol_detail::ListWalks& passes) noexcept {
    // A slot that a running walk may visit, or whose entry may be calling,
    // keeps its entry until the sweep; one past all of them lets go at once.
    // Holding needs no allocation: the sweep visits every slot below heldFloor.
    const bool held = passes.running() && (holdAll || slot < std::max(pinned, heldFloor));
    Entry& entry = slots[slot];
    index.erase(keyOf(entry), static_cast<std::uint32_t>(slot));
    entry.skip |= EntryRemoved;
    ++tombstones;
    if (held) {
        passes.sweepAtEnd();
        heldFloor = std::max(heldFloor, slot + 1);
        return;
    }
    release(slot);
    if (passes.running()) {
        ++releasedInPass;
        compactTailIfDue();
    } else {
        compactIfDue();
    }
}

// Inside a long pass, the slots past every running walk's bound and every
// held entry are no walk's business: their tombstones are compacted away as
// they come, so that subscriptions made and ended during the pass cost no
// memory beyond a small factor of the live ones.
template <class Entry>
void ZOLNotificationAgent::Subscriptions::SubscriberList<Entry>::compactTailIfDue() noexcept {
    if (sweeps.running() || holdAll) return;
    const std::size_t floor = std::max(pinned, heldFloor);
    if (floor >= slots.size()) return;
    const std::size_t tail = slots.size() - floor;
    if (releasedInPass < 16 || releasedInPass * 2 < tail) return;
    releasedInPass = 0;
    std::size_t kept = floor;
    for (std::size_t slot = floor; slot < slots.size(); ++slot) {
        Entry& entry = slots[slot];
        if ((entry.skip & EntryRemoved) != 0) {
            --tombstones;
            continue;
        }
        if (slot != kept) {
            const std::uint64_t key = keyOf(entry);
            index.erase(key, static_cast<std::uint32_t>(slot));
            slots[kept] = std::move(entry);
            index.insert(key, static_cast<std::uint32_t>(kept));
        }
        ++kept;
    }
    slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(kept), slots.end());
}

template <class Entry>
std::size_t ZOLNotificationAgent::Subscriptions::SubscriberList<Entry>::pin(
    std::size_t bound) noexcept {
    return std::exchange(pinned, std::max(pinned, bound));
}

template <class Entry>
void ZOLNotificationAgent::Subscriptions::SubscriberList<Entry>::retireAll(
    zol_detail::ListWalks& passes) noexcept {
    if (passes.running()) {
        for (Entry& entry : slots) {
            if ((entry.skip & EntryRemoved) != 0) continue;
            entry.skip |= EntryRemoved;
            ++tombstones;
        }
        index.reset(0);
        holdAll = true;
        passes.sweepAtEnd();
        return;
    }
    // One entry at a time, each destroyed outside the list, so that a
    // subscriber destroyed by this may use the agent again.
    heldFloor = 0;
    holdAll = false;
    while (!slots.empty()) {
        Entry dead = std::move(slots.back());
        slots.pop_back();
        if ((dead.skip & EntryRemoved) != 0) {
            --tombstones;
        } else {
            index.erase(keyOf(dead), static_cast<std::uint32_t>(slots.size()));
        }
    }
    index.reset(0);
}

template <class Entry>
void ZOLNotificationAgent::Subscriptions::SubscriberList<Entry>::sweep() noexcept {
    // Releasing an entry may call back into the agent: compaction, which
    // moves slots, waits until the sweep is done.
    sweeps.sweepAtEnd();
    const auto walk = sweeps.enter([this]() noexcept { compactIfDue(); });
    // A release may run a pass that holds more: loop until none is left.
    while (heldFloor != 0) {
        const std::size_t bound = std::min(std::exchange(heldFloor, 0), slots.size());
        for (std::size_t slot = 0; slot < bound; ++slot) release(slot);
    }
    releasedInPass = 0;
    if (holdAll) {
        holdAll = false;
        for (std::size_t slot = 0; slot < slots.size(); ++slot) {
            if ((slots[slot].skip & EntryRemoved) != 0) release(slot);
        }
    }
}

// Destroys the ended entry in `slot` outside the list (its subscriber may use
// the agent again), leaving an empty tombstone.
template <class Entry>
void ZOLNotificationAgent::Subscriptions::SubscriberList<Entry>::release(
    std::size_t slot) noexcept {
    if ((slots[slot].skip & EntryRemoved) == 0) return;
    Entry dead = std::move(slots[slot]);
}

template <class Entry>
void ZOLNotificationAgent::Subscriptions::SubscriberList<Entry>::compactIfDue() noexcept {
    if (sweeps.running() || heldFloor != 0 || holdAll) return;
    if (tombstones == 0 || tombstones * 2 < slots.size()) return;
    // Tombstones hold nothing here, so the moves release nothing.
    std::size_t kept = 0;
    for (std::size_t slot = 0; slot < slots.size(); ++slot) {
        if ((slots[slot].skip & EntryRemoved) != 0) continue;
        if (slot != kept) slots[kept] = std::move(slots[slot]);
        ++kept;
    }
    slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(kept), slots.end());
    tombstones = 0;
    index.reset(kept);
    for (std::size_t slot = 0; slot < kept; ++slot) {
        index.insert(keyOf(slots[slot]), static_cast<std::uint32_t>(slot));
    }
}

void ZOLNotificationAgent::Subscriptions::sweep() noexcept {
    if (masksDeferred) {
        masksDeferred = false;
        for (auto& entry : eventSubscribers) {
            if (entry.maskDeferred) entry.mask = entry.nextMask;
            entry.maskDeferred = false;
        }
    }
    eventSubscribers.sweep();
    notificationSubscribers.sweep();
}

template class ZOLNotificationAgent::Subscriptions::SubscriberList<
    ZOLNotificationAgent::EventSubEntry>;
template class ZOLNotificationAgent::Subscriptions::SubscriberList<
    ZOLNotificationAgent::NotifSubEntry>;
template std::size_t ZOLNotificationAgent::Subscriptions::EventList::find(
    const ZOLNotificationAgent::EventHandler&, const ZOLClassInfo*) const;
template std::size_t ZOLNotificationAgent::Subscriptions::NotifList::find(
    const ZOLNotificationAgent::NotificationHandler&, const ZOLClassInfo*) const;
