// ZOLNotificationAgent.cpp

#include "ZOLNotificationAgent.h"

#include <algorithm>
#include <new>
#include <utility>

#include "ZOLException.h"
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

void requireBody(const ZOLBaseFunctor& functor, int line) {
    if (!functor.hasBody()) {
        throw ZOLEInvalidArgument(u"The functor has no body and cannot be called", kSource, line);
    }
}

// Ends a list's marked entries. The survivors are moved to the front by swaps,
// which release nothing; the marked ones are then taken off the back one at a
// time and destroyed outside the list, so a subscriber destroyed by this may
// use the agent again.
template <class List>
void dropMarked(List& list) noexcept {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!list[i].removed) {
            if (i != kept) std::swap(list[kept], list[i]);
            ++kept;
        }
    }
    while (!list.empty() && list.back().removed) {
        auto dead = std::move(list.back());
        list.pop_back();
    }
}

// Empties a list one entry at a time, each destroyed outside the list.
template <class List>
void dropAll(List& list) noexcept {
    while (!list.empty()) {
        auto dead = std::move(list.back());
        list.pop_back();
    }
}

// Counts a delivery down; true when the subscription has run out.
template <class Entry>
bool countDown(Entry& entry) noexcept {
    if (entry.remaining < 0) return false;
    if (entry.remaining > 0) --entry.remaining;
    return entry.remaining == 0;
}

}  // namespace

ZOLNotificationAgent::ZOLNotificationAgent(bool privateLock_) : ZOLSharedObject(privateLock_) {
    auto hook = ZOLMakeFunctor(TransactionHookNil, this, &ZOLNotificationAgent::onNotificationTxn);
    if (!hook.hasBody()) throw std::bad_alloc();
    addTransactionHook(hook);
}

ZOLNotificationAgent::ZOLNotificationAgent(const ZOLNotificationAgent& source,
                                           ZOLDynamicObject::CopyMode mode)
    : ZOLSharedObject(source, mode) {
    auto hook = ZOLMakeFunctor(TransactionHookNil, this, &ZOLNotificationAgent::onNotificationTxn);
    if (!hook.hasBody()) throw std::bad_alloc();
    addTransactionHook(hook);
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
    const _ZOLMemberFunctor1Body<TransactionTrigger, ZOLNotificationAgent, TxnMember> ownHook(
        this, &ZOLNotificationAgent::onNotificationTxn);
    removeTransactionHook(ownHook);
    if (passDepth > 0) {
        for (auto& entry : eventSubscribers) entry.removed = true;
        for (auto& entry : notificationSubscribers) entry.removed = true;
        subscriptionsVacated = true;
    } else {
        dropAll(eventSubscribers);
        dropAll(notificationSubscribers);
    }
    pendingEvents.reset();
    cancelNotifications();
}

// ---- subscriptions ----

ZOLNotificationAgent::EventList::iterator ZOLNotificationAgent::findSubscriber(
    const EventHandler& handler) {
    return std::find_if(eventSubscribers.begin(), eventSubscribers.end(),
                        [&](const EventSubEntry& e) { return !e.removed && e.handler == handler; });
}

ZOLNotificationAgent::EventList::const_iterator ZOLNotificationAgent::findSubscriber(
    const EventHandler& handler) const {
    return std::find_if(eventSubscribers.begin(), eventSubscribers.end(),
                        [&](const EventSubEntry& e) { return !e.removed && e.handler == handler; });
}

ZOLNotificationAgent::NotifList::iterator ZOLNotificationAgent::findSubscriber(
    const NotificationHandler& handler, const ZOLClassInfo& c) {
    return std::find_if(notificationSubscribers.begin(), notificationSubscribers.end(),
                        [&](const NotifSubEntry& e) {
                            return !e.removed && e.classInfo == &c && e.handler == handler;
                        });
}

ZOLNotificationAgent::NotifList::const_iterator ZOLNotificationAgent::findSubscriber(
    const NotificationHandler& handler, const ZOLClassInfo& c) const {
    return std::find_if(notificationSubscribers.begin(), notificationSubscribers.end(),
                        [&](const NotifSubEntry& e) {
                            return !e.removed && e.classInfo == &c && e.handler == handler;
                        });
}

void ZOLNotificationAgent::addSubscriber(const EventHandler& handler, const std::bitset<64>& mask,
                                         int count) {
    requireBody(handler, __LINE__);
    if (findSubscriber(handler) != eventSubscribers.end()) {
        throw ZOLEAlreadyRegistered(
            u"The subscriber has already registered the specified event handler", kSource,
            __LINE__);
    }
    EventSubEntry entry{subscriberOf(handler), handler, mask, false, count, false, false, {}};
    entry.sharesLock = entry.subscriber && sharesLockWith(entry.subscriber);
    eventSubscribers.push_back(std::move(entry));
}

void ZOLNotificationAgent::addSubscriber(const NotificationHandler& handler, const ZOLClassInfo& c,
                                         int count) {
    requireBody(handler, __LINE__);
    if (findSubscriber(handler, c) != notificationSubscribers.end()) {
        throw ZOLEAlreadyRegistered(
            u"The subscriber has already registered the specified notification handler", kSource,
            __LINE__);
    }
    notificationSubscribers.push_back(
        NotifSubEntry{subscriberOf(handler), handler, &c, count, false});
}

void ZOLNotificationAgent::removeSubscriber(const EventHandler& handler) {
    auto entry = findSubscriber(handler);
    if (entry == eventSubscribers.end()) return;
    if (passDepth > 0) {
        entry->removed = true;
        subscriptionsVacated = true;
        return;
    }
    EventSubEntry dead = std::move(*entry);
    eventSubscribers.erase(entry);
}

void ZOLNotificationAgent::removeSubscriber(const NotificationHandler& handler,
                                            const ZOLClassInfo& c) {
    auto entry = findSubscriber(handler, c);
    if (entry == notificationSubscribers.end()) return;
    if (passDepth > 0) {
        entry->removed = true;
        subscriptionsVacated = true;
        return;
    }
    NotifSubEntry dead = std::move(*entry);
    notificationSubscribers.erase(entry);
}

void ZOLNotificationAgent::getEventMask(const EventHandler& handler, std::bitset<64>& out) const {
    auto entry = findSubscriber(handler);
    if (entry != eventSubscribers.end()) out = entry->maskDeferred ? entry->nextMask : entry->mask;
}

void ZOLNotificationAgent::setEventMask(const EventHandler& handler, const std::bitset<64>& mask) {
    auto entry = findSubscriber(handler);
    if (entry == eventSubscribers.end()) return;
    if (passDepth > 0) {
        // A pass is running: it goes on with the old mask.
        entry->nextMask = mask;
        entry->maskDeferred = true;
        masksDeferred = true;
        return;
    }
    entry->mask = mask;
}

bool ZOLNotificationAgent::hasSubscriber(const EventHandler& handler) const {
    return findSubscriber(handler) != eventSubscribers.end();
}

bool ZOLNotificationAgent::hasSubscriber(const NotificationHandler& handler,
                                         const ZOLClassInfo& c) const {
    return findSubscriber(handler, c) != notificationSubscribers.end();
}

// ---- posting ----

void ZOLNotificationAgent::postNotification(const ZOLNotificationBase& n) {
    ZOLNotificationBase* copy = n.clone();
    if (copy == nullptr) throw std::bad_alloc();
    try {
        pendingNotifications.emplace(&n.getClassInfo(), copy);
    } catch (...) {
        delete copy;
        throw;
    }
}

void ZOLNotificationAgent::cancelNotification(const ZOLClassInfo& c) {
    auto range = pendingNotifications.equal_range(&c);
    for (auto it = range.first; it != range.second; ++it) delete it->second;
    pendingNotifications.erase(range.first, range.second);
}

void ZOLNotificationAgent::cancelNotifications() noexcept {
    Queue doomed;
    doomed.swap(pendingNotifications);
    for (auto& queued : doomed) delete queued.second;
}

bool ZOLNotificationAgent::testNotification(const ZOLClassInfo& c) const {
    return pendingNotifications.find(&c) != pendingNotifications.end();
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
        if (hookRunDepth > 0) {
            *entry = ZOLFunctor0();
            hooksVacated = true;
        } else {
            notificationHooks.erase(entry);
        }
        return;
    }
    throw ZOLENotFound(
        u"The specified notification hook has not been registered with the notification agent",
        kSource, __LINE__);
}

void ZOLNotificationAgent::notifyPublisher() {
    ++hookRunDepth;
    struct End {
        ZOLNotificationAgent& agent;
        ~End() {
            if (--agent.hookRunDepth == 0 && agent.hooksVacated) {
                std::erase_if(agent.notificationHooks, [](const auto& h) { return !h.hasBody(); });
                agent.hooksVacated = false;
            }
        }
    } end{*this};
    const std::size_t count = notificationHooks.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (notificationHooks[i].hasBody()) notificationHooks[i]();
    }
}

// ---- delivery ----

void ZOLNotificationAgent::notifySubscribers() {
    onNotificationTxn(TxnEnd);
}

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
            // A hook or handler may drop every other reference to the agent:
            // the pass keeps one to its end (an agent nobody counts yet is left so).
            struct Keep {
                const ZOLNotificationAgent* agent;
                bool held;
                ~Keep() {
                    if (held) agent->removeReference();
                }
            } keep{this, tryRetain() == RetainResult::Retained};
            // The pass serves the subscriptions present when it starts: those
            // its hooks and handlers add wait for the next pass, and those they
            // remove stay in place, marked, until it ends.
            ++passDepth;
            struct End {
                ZOLNotificationAgent& agent;
                ~End() { agent.endPass(); }
            } end{*this};
            const std::size_t notifications = notificationSubscribers.size();
            const std::size_t events = eventSubscribers.size();
            notifyPublisher();
            serveNotifications(notifications);
            serveEvents(events);
            break;
        }
    }
}

void ZOLNotificationAgent::endPass() noexcept {
    if (--passDepth != 0) return;
    if (masksDeferred) {
        masksDeferred = false;
        for (auto& entry : eventSubscribers) {
            if (entry.maskDeferred) entry.mask = entry.nextMask;
            entry.maskDeferred = false;
        }
    }
    if (subscriptionsVacated) {
        subscriptionsVacated = false;
        dropMarked(eventSubscribers);
        dropMarked(notificationSubscribers);
    }
}

namespace {

// Owns the clones of one pass and destroys them at its end.
struct PassQueue {
    std::multimap<const ZOLClassInfo*, ZOLNotificationBase*> clones;
    ~PassQueue() {
        for (auto& queued : clones) delete queued.second;
    }
};

}  // namespace

void ZOLNotificationAgent::dispatchNotifications() {
    serveNotifications(notificationSubscribers.size());
}

void ZOLNotificationAgent::serveNotifications(std::size_t bound) {
    if (pendingNotifications.empty()) return;
    const ZOLSharedConstPointer<ZOLNotificationAgent> self(this, ZOLSharedBase::ReadLock);
    PassQueue pass;
    pass.clones.swap(pendingNotifications);
    ++passDepth;
    struct End {
        ZOLNotificationAgent& agent;
        ~End() { agent.endPass(); }
    } end{*this};

    for (std::size_t i = 0; i < bound; ++i) {
        if (notificationSubscribers[i].removed) continue;
        auto range = pass.clones.equal_range(notificationSubscribers[i].classInfo);
        for (auto queued = range.first; queued != range.second; ++queued) {
            if (notificationSubscribers[i].removed) break;
            const ZOLSharedHandle<ZOLSharedObject> lock(notificationSubscribers[i].subscriber,
                                                        ZOLSharedBase::WriteLock);
            notificationSubscribers[i].handler(self, queued->second);
        }
        NotifSubEntry& entry = notificationSubscribers[i];
        if (!entry.removed && countDown(entry)) {
            entry.removed = true;
            subscriptionsVacated = true;
        }
    }
}

void ZOLNotificationAgent::dispatchEvents() {
    serveEvents(eventSubscribers.size());
}

void ZOLNotificationAgent::serveEvents(std::size_t bound) {
    if (pendingEvents.none()) return;
    const ZOLSharedConstPointer<ZOLNotificationAgent> self(this, ZOLSharedBase::ReadLock);
    const std::bitset<64> events = pendingEvents;
    pendingEvents.reset();
    ++passDepth;
    struct End {
        ZOLNotificationAgent& agent;
        ~End() { agent.endPass(); }
    } end{*this};

    for (std::size_t i = 0; i < bound; ++i) {
        if (eventSubscribers[i].removed) continue;
        const std::bitset<64> match = events & eventSubscribers[i].mask;
        if (match.none()) continue;
        if (eventSubscribers[i].sharesLock) {
            eventSubscribers[i].handler(self, match);
        } else {
            const ZOLSharedHandle<ZOLSharedObject> lock(eventSubscribers[i].subscriber,
                                                        ZOLSharedBase::WriteLock);
            eventSubscribers[i].handler(self, match);
        }
        EventSubEntry& entry = eventSubscribers[i];
        if (!entry.removed && countDown(entry)) {
            entry.removed = true;
            subscriptionsVacated = true;
        }
    }
}
