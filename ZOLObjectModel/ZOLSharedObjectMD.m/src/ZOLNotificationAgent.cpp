// ZOLNotificationAgent.cpp

#include "ZOLNotificationAgent.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <new>
#include <typeinfo>
#include <utility>

#include "ZOLException.h"
#include "ZOLInstrumentationSites.h"
#include "ZOLTransactionMark.h"

ZOL_IMPLEMENT_CLASS_QUERIES(ZOLNotificationAgent)
ZOL_IMPLEMENT_CLASS_CREATION(ZOLNotificationAgent)
ZOL_IMPLEMENT_CLASS_ID_MEMBERS(ZOLNotificationAgent)

namespace {

const char kSource[] = "ZOLSharedObjectMD.m/src/ZOLNotificationAgent";

using TxnMember = void (ZOLNotificationAgent::*)(ZOLSharedObject::TransactionTrigger);

// The subscriber object of a handler: its callee when that is a shared object.
ZOLSharedHandle<ZOLSharedObject> subscriberOf(const ZOLBaseFunctor& handler) {
    return ZOLSharedHandle<ZOLSharedObject>(
        dynamic_cast<ZOLSharedObject*>(handler.getDynamicCallee()));
}

// A handler or hook is called through its body on its callee: both must be there.
void requireBody(const ZOLBaseFunctor& functor, int line) {
    if (!functor.hasBody()) {
        throw ZOLEInvalidArgument(u"The functor has no body and cannot be called", kSource, line);
    }
    if (functor.getCallee() == nullptr) {
        throw ZOLEInvalidArgument(u"The functor is bound to no object and cannot be called",
                                  kSource, line);
    }
}

// Spreads a hash over all 64 bits (the finalizer of splitmix64), so that the
// index may take its low bits.
std::uint64_t spread(std::uint64_t hash) noexcept {
    hash ^= hash >> 30;
    hash *= 0xbf58476d1ce4e5b9ULL;
    hash ^= hash >> 27;
    hash *= 0x94d049bb133111ebULL;
    return hash ^ (hash >> 31);
}

// Delivery passes running on this thread, of every agent.
thread_local int nestedPasses = 0;

// Counts one delivery pass of this thread for its scope, and refuses the one
// beyond the limit before it has changed anything.
class PassNesting {
  public:
    explicit PassNesting(int line) {
        if (nestedPasses >= ZOLNotificationAgent::MaxNestedPasses) {
            throw ZOLEInvalidState(u"Delivery passes nested too deeply", kSource, line);
        }
        ++nestedPasses;
    }
    ~PassNesting() { --nestedPasses; }
    PassNesting(const PassNesting&) = delete;
    PassNesting& operator=(const PassNesting&) = delete;
};

// The index key of a subscription: its handler's identity and class record.
std::uint64_t keyHash(const ZOLBaseFunctor& handler, const ZOLClassInfo* c) noexcept {
    return spread(handler.getBody()->identityHash() ^ spread(reinterpret_cast<std::uintptr_t>(c)));
}

const ZOLClassInfo* classOf(const ZOLNotificationAgent::EventSubEntry&) noexcept {
    return nullptr;
}

const ZOLClassInfo* classOf(const ZOLNotificationAgent::NotifSubEntry& entry) noexcept {
    return entry.classInfo;
}

// A write level on a subscriber object for one handler call, taken straight
// on its mutex: the subscription's own reference keeps the object alive, so
// no handle is counted. No lock for an empty subscriber.
class SubscriberLevel {
  public:
    explicit SubscriberLevel(ZOLSharedObject* subscriber_) : subscriber(subscriber_) {
        if (subscriber != nullptr) subscriber->acquireWriteLock();
    }
    // The release may end the subscriber's transaction, whose callbacks may throw.
    ~SubscriberLevel() noexcept(false) {
        if (subscriber != nullptr) subscriber->releaseLock();
    }
    SubscriberLevel(const SubscriberLevel&) = delete;
    SubscriberLevel& operator=(const SubscriberLevel&) = delete;

  private:
    ZOLSharedObject* const subscriber;
};

// Counts a delivery down; true when the subscription has run out.
template <class Entry>
bool countDown(Entry& entry) noexcept {
    if (entry.remaining < 0) return false;
    if (entry.remaining > 0) --entry.remaining;
    return entry.remaining == 0;
}

}  // namespace

// ---- subscription storage ----

void ZOLNotificationAgent::SlotIndex::makeRoom() {
    if ((used + 1) * 2 <= cells.size()) return;
    std::vector<Cell> grown(std::max<std::size_t>(16, cells.size() * 2));
    grown.swap(cells);
    used = 0;
    for (const Cell& cell : grown) {
        if (cell.slot != kNone) insert(cell.hash, cell.slot);
    }
}

void ZOLNotificationAgent::SlotIndex::insert(std::uint64_t hash, std::uint32_t slot) noexcept {
    const std::size_t mask = cells.size() - 1;
    std::size_t at = hash & mask;
    while (cells[at].slot != kNone) at = (at + 1) & mask;
    cells[at] = Cell{hash, slot};
    ++used;
}

void ZOLNotificationAgent::SlotIndex::erase(std::uint64_t hash, std::uint32_t slot) noexcept {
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
std::uint32_t ZOLNotificationAgent::SlotIndex::findFirst(std::uint64_t hash, Match match) const {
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

void ZOLNotificationAgent::SlotIndex::reset(std::size_t count) noexcept {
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
std::size_t ZOLNotificationAgent::SubscriberList<Entry>::find(const Handler& handler,
                                                              const ZOLClassInfo* c) const {
    if (!handler.hasBody()) return kMissing;
    const std::uint32_t slot = index.findFirst(keyHash(handler, c), [&](std::uint32_t at) {
        return classOf(slots[at]) == c && slots[at].handler == handler;
    });
    return slot == SlotIndex::kNone ? kMissing : slot;
}

template <class Entry>
void ZOLNotificationAgent::SubscriberList<Entry>::append(Entry&& entry) {
    if (slots.size() >= SlotIndex::kNone) throw std::bad_alloc();
    entry.key = keyHash(entry.handler, classOf(entry));
    index.makeRoom();
    slots.push_back(std::move(entry));
    index.insert(slots.back().key, static_cast<std::uint32_t>(slots.size() - 1));
}

template <class Entry>
void ZOLNotificationAgent::SubscriberList<Entry>::retire(std::size_t slot,
                                                         zol_detail::ListWalks& passes) {
    const bool passRunning = passes.running();
    if (passRunning) {
        heldSlots.push_back(static_cast<std::uint32_t>(slot));
        passes.sweepAtEnd();
    }
    Entry& entry = slots[slot];
    index.erase(entry.key, static_cast<std::uint32_t>(slot));
    entry.skip |= EntryRemoved;
    ++tombstones;
    if (passRunning) return;
    release(slot);
    compactIfDue();
}

template <class Entry>
void ZOLNotificationAgent::SubscriberList<Entry>::retireAll(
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
    heldSlots.clear();
    holdAll = false;
    while (!slots.empty()) {
        Entry dead = std::move(slots.back());
        slots.pop_back();
        if ((dead.skip & EntryRemoved) != 0) {
            --tombstones;
        } else {
            index.erase(dead.key, static_cast<std::uint32_t>(slots.size()));
        }
    }
    index.reset(0);
}

template <class Entry>
void ZOLNotificationAgent::SubscriberList<Entry>::sweep() noexcept {
    // Releasing an entry may call back into the agent: compaction, which
    // moves slots, waits until the sweep is done.
    sweeps.sweepAtEnd();
    const auto walk = sweeps.enter([this]() noexcept { compactIfDue(); });
    while (!heldSlots.empty()) {
        const std::size_t slot = heldSlots.back();
        heldSlots.pop_back();
        if (slot < slots.size()) release(slot);
    }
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
void ZOLNotificationAgent::SubscriberList<Entry>::release(std::size_t slot) noexcept {
    if ((slots[slot].skip & EntryRemoved) == 0) return;
    Entry dead = std::move(slots[slot]);
}

template <class Entry>
void ZOLNotificationAgent::SubscriberList<Entry>::compactIfDue() noexcept {
    if (sweeps.running() || !heldSlots.empty() || holdAll) return;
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
        index.insert(slots[slot].key, static_cast<std::uint32_t>(slot));
    }
}

// ---- construction and orphaning ----

ZOLFunctor1<ZOLSharedObject::TransactionTrigger> ZOLNotificationAgent::ownHook() {
    auto hook = ZOLMakeFunctor(TransactionHookNil, this, &ZOLNotificationAgent::onNotificationTxn);
    if (!hook.hasBody()) throw std::bad_alloc();
    return hook;
}

ZOLNotificationAgent::ZOLNotificationAgent(bool privateLock_) : ZOLSharedObject(privateLock_) {
    addTransactionHook(ownHook());
}

ZOLNotificationAgent::ZOLNotificationAgent(const ZOLNotificationAgent& source,
                                           ZOLDynamicObject::CopyMode mode)
    : ZOLSharedObject(source, mode) {
    addTransactionHook(ownHook());
}

ZOLNotificationAgent::~ZOLNotificationAgent() {
    if (!isOrphaned()) {
        orphanMembers();
        ZOLSharedObject::orphanObject();
    }
    cancelNotifications();
}

void ZOLNotificationAgent::orphanObject() {
    if (isOrphaned()) return;
    orphanMembers();
    ZOLSharedObject::orphanObject();
}

void ZOLNotificationAgent::orphanMembers() {
    // The hook's body is built on the stack: removal needs no allocation.
    const _ZOLMemberFunctor1Body<TransactionTrigger, ZOLNotificationAgent, TxnMember> hookBody(
        this, &ZOLNotificationAgent::onNotificationTxn);
    removeTransactionHook(hookBody);
    eventSubscribers.retireAll(passes);
    notificationSubscribers.retireAll(passes);
    pendingEvents.reset();
    cancelNotifications();
}

void ZOLNotificationAgent::reviveAgent() {
    if (!isOrphaned()) return;
    addFirstTransactionHook(ownHook());
    clearOrphaned();
}

// ---- subscriptions ----

void ZOLNotificationAgent::addSubscriber(const EventHandler& handler, const std::bitset<64>& mask,
                                         int count) {
    requireBody(handler, __LINE__);
    if (hasSubscriber(handler)) {
        throw ZOLEAlreadyRegistered(
            u"The subscriber has already registered the specified event handler", kSource,
            __LINE__);
    }
    EventSubEntry entry{subscriberOf(handler), handler, mask, false, count, false, false, {}};
    entry.sharesLock = entry.subscriber && sharesLockWith(entry.subscriber);
    eventSubscribers.append(std::move(entry));
}

void ZOLNotificationAgent::addSubscriber(const NotificationHandler& handler, const ZOLClassInfo& c,
                                         int count) {
    requireBody(handler, __LINE__);
    if (hasSubscriber(handler, c)) {
        throw ZOLEAlreadyRegistered(
            u"The subscriber has already registered the specified notification handler", kSource,
            __LINE__);
    }
    notificationSubscribers.append(NotifSubEntry{subscriberOf(handler), handler, &c, count, false});
}

void ZOLNotificationAgent::removeSubscriber(const EventHandler& handler) {
    eventSubscribers.remove(handler, nullptr, passes);
}

void ZOLNotificationAgent::removeSubscriber(const NotificationHandler& handler,
                                            const ZOLClassInfo& c) {
    notificationSubscribers.remove(handler, &c, passes);
}

namespace {

template <class Entry>
void setBlocked(Entry* entry, bool blocked) noexcept {
    if (entry == nullptr) return;
    if (blocked) {
        entry->skip |= ZOLNotificationAgent::EntryBlocked;
    } else {
        entry->skip &= static_cast<std::uint8_t>(~ZOLNotificationAgent::EntryBlocked);
    }
}

}  // namespace

void ZOLNotificationAgent::setSubscriberBlocked(const EventHandler& handler,
                                                bool blocked) noexcept {
    setBlocked(eventSubscribers.lookup(handler, nullptr), blocked);
}

void ZOLNotificationAgent::setSubscriberBlocked(const NotificationHandler& handler,
                                                const ZOLClassInfo& c, bool blocked) noexcept {
    setBlocked(notificationSubscribers.lookup(handler, &c), blocked);
}

void ZOLNotificationAgent::getEventMask(const EventHandler& handler, std::bitset<64>& out) const {
    const EventSubEntry* entry = eventSubscribers.lookup(handler, nullptr);
    if (entry != nullptr) out = entry->maskDeferred ? entry->nextMask : entry->mask;
}

void ZOLNotificationAgent::setEventMask(const EventHandler& handler, const std::bitset<64>& mask) {
    EventSubEntry* entry = eventSubscribers.lookup(handler, nullptr);
    if (entry == nullptr) return;
    if (passes.running()) {
        // A pass is running: it goes on with the old mask.
        entry->nextMask = mask;
        entry->maskDeferred = true;
        masksDeferred = true;
        passes.sweepAtEnd();
        return;
    }
    entry->mask = mask;
}

bool ZOLNotificationAgent::hasSubscriber(const EventHandler& handler) const {
    return eventSubscribers.find(handler, nullptr) != EventList::kMissing;
}

bool ZOLNotificationAgent::hasSubscriber(const NotificationHandler& handler,
                                         const ZOLClassInfo& c) const {
    return notificationSubscribers.find(handler, &c) != NotifList::kMissing;
}

// ---- posting ----

void ZOLNotificationAgent::postEvent(unsigned n) {
    pendingEvents.set(n);
    zol_detail::eventPosted(this, n);
}

void ZOLNotificationAgent::postNotification(const ZOLNotificationBase& n) {
    ZOLNotificationBase* copy = n.clone();
    if (copy == nullptr) throw std::bad_alloc();
    if (typeid(*copy) != typeid(n)) {
        delete copy;
        throw ZOLEInvalidArgument(
            u"The notification's class has no class record of its own: its clone would be an "
            u"object of a base class",
            kSource, __LINE__);
    }
    const ZOLClassInfo* const record = &n.getClassInfo();
    try {
        // After every clone queued under the same record or one ordered before it.
        if (pendingNotifications.empty() ||
            !std::less<const ZOLClassInfo*>()(record, pendingNotifications.back().first)) {
            pendingNotifications.emplace_back(record, copy);
        } else {
            const auto at =
                std::upper_bound(pendingNotifications.begin(), pendingNotifications.end(), record,
                                 [](const ZOLClassInfo* r, const Queued& queued) {
                                     return std::less<const ZOLClassInfo*>()(r, queued.first);
                                 });
            pendingNotifications.emplace(at, record, copy);
        }
    } catch (...) {
        delete copy;
        throw;
    }
    zol_detail::notificationQueued(this, record);
}

std::pair<ZOLNotificationAgent::Queue::const_iterator, ZOLNotificationAgent::Queue::const_iterator>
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

void ZOLNotificationAgent::cancelNotification(const ZOLClassInfo& c) {
    const auto range = queuedUnder(pendingNotifications, &c);
    for (auto it = range.first; it != range.second; ++it) delete it->second;
    pendingNotifications.erase(range.first, range.second);
}

void ZOLNotificationAgent::cancelNotifications() noexcept {
    if (pendingNotifications.empty()) return;
    // Taken out first: a clone's destructor sees an empty queue.
    Queue doomed;
    doomed.swap(pendingNotifications);
    for (auto& queued : doomed) delete queued.second;
    doomed.clear();
    if (pendingNotifications.empty()) pendingNotifications.swap(doomed);
}

bool ZOLNotificationAgent::testNotification(const ZOLClassInfo& c) const {
    const auto range = queuedUnder(pendingNotifications, &c);
    return range.first != range.second;
}

// ---- hooks ----

void ZOLNotificationAgent::addNotificationHook(const ZOLFunctor0& hook) {
    requireBody(hook, __LINE__);
    for (const auto& present : notificationHooks) {
        if (present.hasBody() && present == hook) {
            throw ZOLEAlreadyRegistered(
                u"The specified notification hook has already been registered with the "
                u"notification agent",
                kSource, __LINE__);
        }
    }
    notificationHooks.push_back(hook);
}

void ZOLNotificationAgent::removeNotificationHook(const ZOLFunctor0& hook) {
    for (auto entry = notificationHooks.begin(); entry != notificationHooks.end(); ++entry) {
        if (!entry->hasBody() || !(*entry == hook)) continue;
        notificationHookWalks.remove(notificationHooks, entry);
        return;
    }
    throw ZOLENotFound(
        u"The specified notification hook has not been registered with the notification agent",
        kSource, __LINE__);
}

void ZOLNotificationAgent::sweepNotificationHooks() noexcept {
    std::erase_if(notificationHooks, [](const auto& hook) { return !hook.hasBody(); });
}

void ZOLNotificationAgent::notifyPublisher() {
    const auto walk = notificationHookWalks.enter([this]() noexcept { sweepNotificationHooks(); });
    const std::size_t count = notificationHooks.size();
    const bool timed = zol_detail::timeHandlerCalls();
    for (std::size_t i = 0; i < count; ++i) {
        if (!notificationHooks[i].hasBody()) continue;
        const zol_detail::HandlerCallScope call(timed, this, nullptr,
                                                ZOLDeliveryKind::NotificationHook);
        notificationHooks[i]();
    }
}

// ---- delivery ----

void ZOLNotificationAgent::notifySubscribers() {
    onNotificationTxn(TxnEnd);
}

// The reference a delivery pass holds on its agent, so that a hook or handler
// may drop every other one. Inside the agent's own hook walk, when that walk
// holds a reference for its whole length, the pass relies on it and counts
// nothing. Otherwise a counted agent is retained at once. One that no
// handle ever held is left uncounted while the pass has nothing to deliver;
// the dispatch steps' agent handles would count it, so the pass takes that
// first reference itself before they run and the steps never drop the last.
// The release is the pass's very last step, or follows the walk of the
// agent's transaction hooks when the pass runs inside one.
class ZOLNotificationAgent::PassReference {
  public:
    explicit PassReference(ZOLNotificationAgent& agent_) noexcept
        : agent(agent_),
          kept(agent_.hookWalkHoldsReference()),
          held(!kept && agent_.tryRetain() == RetainResult::Retained) {}
    ~PassReference() {
        if (held) agent.releaseAfterHookWalk();
    }
    PassReference(const PassReference&) = delete;
    PassReference& operator=(const PassReference&) = delete;

    // Before the first delivery: counts an agent that nobody counts yet.
    void holdForDelivery() noexcept {
        if (held || kept) return;
        const RetainResult retained = agent.tryRetain();
        if (retained == RetainResult::Dying) return;
        if (retained == RetainResult::Uncounted) agent.addReference();
        held = true;
    }

  private:
    ZOLNotificationAgent& agent;
    const bool kept;  // the hook walk's reference stands for the pass's
    bool held;
};

void ZOLNotificationAgent::onNotificationTxn(TransactionTrigger t) {
    switch (t) {
        case TxnBegin:
            pendingEvents.reset();
            cancelNotifications();
            break;
        case TxnEnd: {
            // An abandoned transaction delivers nothing: what it posted is dropped.
            const ZOLSharedMutex* group = getSharedMutex();
            if (group != nullptr && zol_detail::TransactionMark::isSet(*group)) {
                pendingEvents.reset();
                cancelNotifications();
                break;
            }
            const zol_detail::PassScope instrumentedPass(this);
            const PassNesting nesting(__LINE__);
            PassReference reference(*this);
            // The pass serves the subscriptions present when it starts.
            const auto walk = passes.enter([this]() noexcept { sweepSubscriptions(); });
            const std::size_t notifications = notificationSubscribers.size();
            const std::size_t events = eventSubscribers.size();
            notifyPublisher();
            if (!pendingNotifications.empty() || pendingEvents.any()) reference.holdForDelivery();
            serveNotifications(notifications);
            serveEvents(events);
            break;
        }
    }
}

void ZOLNotificationAgent::sweepSubscriptions() noexcept {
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

namespace {

// Takes over the clones queued on an agent for one pass, leaving the agent's
// spare queue in their place for the posts made meanwhile; destroys the
// clones at the end and keeps the emptied queue as the agent's spare. The
// agent outlives this: the pass's agent handle holds it.
class PassQueue {
  public:
    using Queue = std::vector<std::pair<const ZOLClassInfo*, ZOLNotificationBase*>>;
    PassQueue(Queue& pending, Queue& spare_) noexcept : spare(spare_) {
        clones.swap(pending);
        pending.swap(spare);
    }
    ~PassQueue() {
        for (auto& queued : clones) delete queued.second;
        clones.clear();
        if (clones.capacity() > spare.capacity()) spare.swap(clones);
    }
    PassQueue(const PassQueue&) = delete;
    PassQueue& operator=(const PassQueue&) = delete;

    Queue clones;

  private:
    Queue& spare;
};

}  // namespace

void ZOLNotificationAgent::dispatchNotifications() {
    serveNotifications(notificationSubscribers.size());
}

template <bool Timed>
void ZOLNotificationAgent::serveNotificationSubscribers(
    const ZOLSharedConstPointer<ZOLNotificationAgent>& self, const Queue& clones,
    std::size_t bound) {
    // Consecutive subscriptions to the same record share one range lookup;
    // the pass's queue does not change while it runs.
    const ZOLClassInfo* rangeOf = nullptr;
    std::pair<Queue::const_iterator, Queue::const_iterator> range{clones.end(), clones.end()};
    for (std::size_t i = 0; i < bound; ++i) {
        if (notificationSubscribers[i].skip != 0) continue;
        const ZOLClassInfo* const record = notificationSubscribers[i].classInfo;
        if (record != rangeOf) {
            range = queuedUnder(clones, record);
            rangeOf = record;
        }
        for (auto queued = range.first; queued != range.second; ++queued) {
            // The entry is read afresh each time: a handler may add subscriptions.
            NotifSubEntry& current = notificationSubscribers[i];
            if (current.skip != 0) break;  // removed or paused by the call
            ZOLSharedObject* const subscriber = current.subscriber.get();
            const zol_detail::HandlerCall<Timed> call(this, subscriber,
                                                      ZOLDeliveryKind::Notification);
            const SubscriberLevel level(subscriber);
            current.handler(self, queued->second);
        }
        NotifSubEntry& entry = notificationSubscribers[i];
        // A delivery under way counts, even when its call paused the subscription.
        if ((entry.skip & EntryRemoved) == 0 && countDown(entry))
            notificationSubscribers.retire(i, passes);
    }
}

void ZOLNotificationAgent::serveNotifications(std::size_t bound) {
    if (pendingNotifications.empty()) return;
    const ZOLSharedConstPointer<ZOLNotificationAgent> self(this, ZOLSharedBase::ReadLock);
    PassQueue pass(pendingNotifications, spareQueue);
    const auto walk = passes.enter([this]() noexcept { sweepSubscriptions(); });
    if (zol_detail::timeHandlerCalls()) [[unlikely]] {
        serveNotificationSubscribers<true>(self, pass.clones, bound);
    } else {
        serveNotificationSubscribers<false>(self, pass.clones, bound);
    }
}

void ZOLNotificationAgent::dispatchEvents() {
    serveEvents(eventSubscribers.size());
}

template <bool Timed>
void ZOLNotificationAgent::serveEventSubscribers(
    const ZOLSharedConstPointer<ZOLNotificationAgent>& self, const std::bitset<64>& events,
    std::size_t bound) {
    for (std::size_t i = 0; i < bound; ++i) {
        EventSubEntry& current = eventSubscribers[i];
        if (current.skip != 0) continue;  // removed or paused
        const std::bitset<64> match = events & current.mask;
        if (match.none()) continue;
        ZOLSharedObject* const subscriber = current.subscriber.get();
        const zol_detail::HandlerCall<Timed> call(this, subscriber, ZOLDeliveryKind::Event);
        if (current.sharesLock) {
            current.handler(self, match);
        } else {
            const SubscriberLevel level(subscriber);
            current.handler(self, match);
        }
        // Read afresh: a handler may add subscriptions, moving the entries.
        EventSubEntry& entry = eventSubscribers[i];
        if ((entry.skip & EntryRemoved) == 0 && countDown(entry))
            eventSubscribers.retire(i, passes);
    }
}

void ZOLNotificationAgent::serveEvents(std::size_t bound) {
    if (pendingEvents.none()) return;
    const ZOLSharedConstPointer<ZOLNotificationAgent> self(this, ZOLSharedBase::ReadLock);
    const std::bitset<64> events = pendingEvents;
    pendingEvents.reset();
    const auto walk = passes.enter([this]() noexcept { sweepSubscriptions(); });
    if (zol_detail::timeHandlerCalls()) [[unlikely]] {
        serveEventSubscribers<true>(self, events, bound);
    } else {
        serveEventSubscribers<false>(self, events, bound);
    }
}
