// SPDX-License-Identifier: Apache-2.0
// ZOLNotificationSubscriptions.h
//
// Library-internal: the storage of a notification agent's subscriptions, shared
// by the agent's sources (ZOLNotificationAgent.cpp, the subscription
// operations; ZOLNotificationSubscriptions.cpp, the storage itself;
// ZOLNotificationDelivery.cpp, the delivery pass).
// Types: the agent's EventSubEntry, NotifSubEntry and Subscriptions.

#pragma once

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "ZOLListWalks.h"
#include "ZOLNotificationAgent.h"
#include "ZOLSharedHandle.h"
#include "ZOLSharedRef.h"
#include "ZOLWeakHandle.h"

namespace zol_detail {}  // namespace zol_detail

/// One event subscription. What a pass reads for an ordinary subscription
/// comes first: the handler body's direct call, the mask, the subscriber and
/// the state; identity and the rest follow.
/// Entries move without a throw, so that a growing list moves them (and the
/// handlers' bodies with them) instead of copying; the direct call names the
/// body, which stays where it is.
class ZOLNotificationAgent::EventSubEntry {
  public:
    EventHandler::Body::DirectCall call;
    std::bitset<64> mask;
    ZOLSharedRef<ZOLSharedObject> subscriber;  // empty for a weak subscription
    std::int32_t remaining = -1;
    std::uint8_t skip = 0;  // Subscriptions::Entry... bits
    bool sharesLock = false;
    bool maskDeferred = false;  // set during a pass; `nextMask` applies when it ends
    EventHandler handler;
    std::bitset<64> nextMask;
    // A weak subscription's subscriber (EntryWeak), out of line so that an
    // ordinary entry carries one pointer for it and a pass never reads it.
    std::unique_ptr<ZOLWeakHandle<ZOLSharedObject>> weakSubscriber = nullptr;
};

/// One notification subscription.
class ZOLNotificationAgent::NotifSubEntry {
  public:
    NotificationHandler::Body::DirectCall call;
    const ZOLClassInfo* classInfo = nullptr;
    ZOLSharedRef<ZOLSharedObject> subscriber;  // empty for a weak subscription
    std::int32_t remaining = -1;
    std::uint8_t skip = 0;  // Subscriptions::EntryRemoved, EntryBlocked, EntryWeak
    NotificationHandler handler;
    // A weak subscription's subscriber (EntryWeak), out of line.
    std::unique_ptr<ZOLWeakHandle<ZOLSharedObject>> weakSubscriber = nullptr;
};

/// The agent's subscriptions of both kinds. Made
/// by the first subscription, so that an agent nobody subscribes to (most
/// extendible and extension objects) carries none of it. Guarded by the
/// agent's lock, like the rest of the agent's state.
class ZOLNotificationAgent::Subscriptions {
  public:
    /// Bits of an entry's `skip`: a pass serves an entry whose `skip` is 0 at
    /// once, and looks closer only at the others.
    static constexpr std::uint8_t EntryRemoved = 1;  // ended: a tombstone
    static constexpr std::uint8_t EntryBlocked = 2;  // paused: no call, no count
    static constexpr std::uint8_t EntryWeak = 4;     // held by `weakSubscriber` alone
    // An event entry that counts down, or whose subscriber has a lock of its own.
    static constexpr std::uint8_t EntryFullServe = 8;
    static constexpr std::uint8_t EntryInactive = EntryRemoved | EntryBlocked;

    // Open-addressing hash table (linear probing) from a subscription's key
    // hash to its slot; several slots may share a hash.
    class SlotIndex {
      public:
        static constexpr std::uint32_t kNone = 0xffffffffU;
        // Makes room for one more insert; throws std::bad_alloc, unchanged, when
        // the table must grow and cannot.
        void makeRoom();
        void insert(std::uint64_t hash, std::uint32_t slot) noexcept;
        void erase(std::uint64_t hash, std::uint32_t slot) noexcept;
        // The lowest slot under `hash` for which `match(slot)` holds, or kNone.
        template <class Match>
        std::uint32_t findFirst(std::uint64_t hash, Match match) const;
        // Empties the table, sized for `count` inserts; `count` is at most the
        // number of entries it held, so no allocation is needed.
        void reset(std::size_t count) noexcept;

      private:
        struct Cell {
            std::uint64_t hash = 0;
            std::uint32_t slot = kNone;
        };
        std::vector<Cell> cells;  // a power of two in size, at most half used
        std::size_t used = 0;
    };

    // The subscriptions of one kind: an array in the order added, with an
    // index from each live entry's handler (and class record) to its slot, so
    // that adding, finding and ending one costs O(1). Passes are walks of
    // the agent's `passes` (zol_detail::ListWalks). An ended subscription leaves a
    // tombstone in its slot: while a pass runs it keeps its handler and
    // subscriber until `sweep` (its callback may be running); otherwise they
    // are released at once. Once tombstones outnumber the live entries and no
    // pass or sweep runs, they are compacted away, the live entries keeping
    // their order. While a pass runs, only the slots past every running
    // walk's bound (pin) change: entries ended there go at once and their
    // tombstones are compacted as they come.
    template <class Entry>
    class SubscriberList {
      public:
        static constexpr std::size_t kMissing = static_cast<std::size_t>(-1);

        std::size_t size() const noexcept { return slots.size(); }
        Entry& operator[](std::size_t slot) noexcept { return slots[slot]; }
        const Entry& operator[](std::size_t slot) const noexcept { return slots[slot]; }
        typename std::vector<Entry>::iterator begin() noexcept { return slots.begin(); }
        typename std::vector<Entry>::iterator end() noexcept { return slots.end(); }
        // The slot of the first live entry whose handler equals `handler` and
        // whose record is `c` (null for event entries), or kMissing.
        template <class Handler>
        std::size_t find(const Handler& handler, const ZOLClassInfo* c) const;
        // The entry in that slot, or null.
        template <class Handler>
        Entry* lookup(const Handler& handler, const ZOLClassInfo* c) const {
            const std::size_t slot = find(handler, c);
            return slot == kMissing ? nullptr : const_cast<Entry*>(&slots[slot]);
        }
        // Appends a live entry; on failure nothing changes.
        void append(Entry&& entry);
        // Ends the live entry in `slot`; needs no allocation, so a countdown
        // that runs out always retires its subscription.
        void retire(std::size_t slot, zol_detail::ListWalks& passes) noexcept;
        // Ends the entry that find(handler, c) names, if any.
        template <class Handler>
        void remove(const Handler& handler, const ZOLClassInfo* c, zol_detail::ListWalks& passes) {
            const std::size_t slot = find(handler, c);
            if (slot != kMissing) retire(slot, passes);
        }
        // Ends the entry that find(handler, c) names if its weak subscriber
        // has gone, so that a new object at the dead one's address may
        // subscribe the same member.
        template <class Handler>
        void retireGone(const Handler& handler, const ZOLClassInfo* c,
                        zol_detail::ListWalks& passes) {
            const std::size_t slot = find(handler, c);
            if (slot != kMissing && Subscriptions::subscriberGone(slots[slot]))
                retire(slot, passes);
        }
        // Ends every live entry.
        void retireAll(zol_detail::ListWalks& passes) noexcept;
        // A walk visits the first `bound` slots: until unpin, entries ended in
        // them are held for the sweep. Returns what unpin takes back.
        std::size_t pin(std::size_t bound) noexcept;
        void unpin(std::size_t previous) noexcept { pinned = previous; }
        // The last pass has ended: releases what ended during it, then compacts if due.
        void sweep() noexcept;

      private:
        void release(std::size_t slot) noexcept;
        void compactIfDue() noexcept;
        void compactTailIfDue() noexcept;

        std::vector<Entry> slots;
        SlotIndex index;
        std::size_t heldFloor = 0;       // one past the highest slot held for the sweep
        std::size_t pinned = 0;          // the largest bound of the running walks
        std::size_t releasedInPass = 0;  // let go at once since the last compaction
        std::size_t tombstones = 0;      // slots whose entry has ended
        bool holdAll = false;            // every tombstone may still hold its entry
        zol_detail::ListWalks sweeps;    // compaction waits while a sweep runs
    };

    // Whether `entry` is a weak subscription whose subscriber has gone.
    template <class Entry>
    static bool subscriberGone(const Entry& entry) noexcept {
        return (entry.skip & EntryWeak) != 0 && entry.weakSubscriber->expired();
    }

    // Completes a new entry: its direct call, and the bits that take an
    // event entry off a pass's shortest path.
    template <class Entry>
    static void prepare(Entry& entry) noexcept {
        entry.call = entry.handler.getBody()->directCall();
        if constexpr (std::is_same_v<Entry, EventSubEntry>) {
            if (entry.remaining > 0 || !entry.sharesLock) entry.skip |= EntryFullServe;
        }
    }

    // Makes `entry` weak: its reference on its subscriber becomes a weak
    // handle. An entry without a subscriber object has nothing to outlive.
    template <class Entry>
    static void makeWeak(Entry& entry) {
        if (!entry.subscriber) return;
        entry.weakSubscriber = std::make_unique<ZOLWeakHandle<ZOLSharedObject>>(entry.subscriber);
        entry.subscriber = nullptr;
        entry.skip |= EntryWeak;
    }

    using EventList = SubscriberList<EventSubEntry>;
    using NotifList = SubscriberList<NotifSubEntry>;
    static_assert(std::is_nothrow_move_constructible_v<EventSubEntry> &&
                  std::is_nothrow_move_assignable_v<EventSubEntry>);
    static_assert(std::is_nothrow_move_constructible_v<NotifSubEntry> &&
                  std::is_nothrow_move_assignable_v<NotifSubEntry>);

    // Pins the lists of `storage` (if any) for one walk: at their present
    // sizes, or at the bounds given.
    class Pin {
      public:
        explicit Pin(Subscriptions* storage_) noexcept
            : Pin(storage_, storage_ ? storage_->notificationSubscribers.size() : 0,
                  storage_ ? storage_->eventSubscribers.size() : 0) {}
        Pin(Subscriptions* storage_, std::size_t notifications_, std::size_t events_) noexcept
            : notifications(notifications_), events(events_), storage(storage_) {
            if (storage == nullptr) return;
            previousNotifications = storage->notificationSubscribers.pin(notifications);
            previousEvents = storage->eventSubscribers.pin(events);
        }
        ~Pin() {
            if (storage == nullptr) return;
            storage->notificationSubscribers.unpin(previousNotifications);
            storage->eventSubscribers.unpin(previousEvents);
        }
        Pin(const Pin&) = delete;
        Pin& operator=(const Pin&) = delete;

        const std::size_t notifications;  // the slots of each list the walk visits
        const std::size_t events;

      private:
        Subscriptions* const storage;
        std::size_t previousNotifications = 0;
        std::size_t previousEvents = 0;
    };

    // Pauses or resumes `entry`, if any.
    template <class Entry>
    static void setBlocked(Entry* entry, bool blocked) noexcept {
        if (entry == nullptr) return;
        if (blocked) {
            entry->skip |= EntryBlocked;
        } else {
            entry->skip &= static_cast<std::uint8_t>(~EntryBlocked);
        }
    }

    // Applies the masks set during the passes and releases what ended in them.
    void sweep() noexcept;

    EventList eventSubscribers;
    NotifList notificationSubscribers;
    // Whether a pass set a mask, which applies when the last one ends.
    bool masksDeferred = false;
};

// The clones queued under exactly `c`.
inline std::pair<ZOLNotificationAgent::Queue::const_iterator,
                 ZOLNotificationAgent::Queue::const_iterator>
ZOLNotificationAgent::queuedUnder(const Queue& queue, const ZOLClassInfo* c) noexcept {
    struct ByRecord {
        bool operator()(const Queued& queued, const ZOLClassInfo* r) const noexcept {
            return std::less<const ZOLClassInfo*>()(queued.first, r);
        }
        bool operator()(const ZOLClassInfo* r, const Queued& queued) const noexcept {
            return std::less<const ZOLClassInfo*>()(r, queued.first);
        }
    };
    return std::equal_range(queue.begin(), queue.end(), c, ByRecord{});
}
