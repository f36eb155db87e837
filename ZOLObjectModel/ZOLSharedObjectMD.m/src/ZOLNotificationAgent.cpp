// SPDX-License-Identifier: Apache-2.0
// ZOLNotificationAgent.cpp
//
// The notification agent's class frame, construction and orphaning, its
// subscription operations, posting and notification hooks. The storage is in
// ZOLNotificationSubscriptions.cpp, the delivery pass in ZOLNotificationDelivery.cpp.

#include "ZOLNotificationAgent.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <typeinfo>
#include <utility>

#include "ZOLChecks.h"
#include "ZOLException.h"
#include "ZOLInstrumentationSites.h"
#include "ZOLLibrarySource.h"
#include "ZOLNotificationSubscriptions.h"
#include "ZOLSubscriptionRules.h"

// Collects what is posted within a transaction and keeps the subscriptions it is delivered to.
// Posting sets a bit in an event set or queues a clone, sorted by class record; the agent's own
// transaction hook, registered at construction, drops both at the begin trigger and serves them at
// the end trigger. Handlers may change the subscriptions while they are being served, so the list
// operations are handed `passes`, which knows whether a pass is running. Orphaning takes away the
// hook, the subscriptions and everything pending, and reviving puts back the hook alone.
ZOL_LIBRARY_SOURCE(ZOLNotificationAgent)

ZOL_IMPLEMENT_CLASS_QUERIES(ZOLNotificationAgent)
ZOL_IMPLEMENT_CLASS_CREATION(ZOLNotificationAgent)
ZOL_IMPLEMENT_CLASS_ID_MEMBERS(ZOLNotificationAgent)

namespace {

using TxnMember = void (ZOLNotificationAgent::*)(ZOLSharedObject::TransactionTrigger);

// The subscriber object of a handler: its callee when that is a shared object.
ZOLSharedRef<ZOLSharedObject> subscriberOf(const ZOLBaseFunctor& handler) {
    // A callee that is not a shared object casts to null. The entry then has no subscriber, and
    // addEventSubscription leaves its sharesLock false.
    return ZOLSharedRef<ZOLSharedObject>(
        dynamic_cast<ZOLSharedObject*>(handler.getDynamicCallee()));
}

// An orphaned agent serves no subscription: subscribing to it is refused.
void requireLive(const ZOLNotificationAgent& agent, int line) {
    if (agent.isOrphaned()) {
        throw ZOLEInvalidState(u"The notification agent is orphaned and serves no subscription",
                               kSource, line);
    }
}

}  // namespace

// ---- construction and orphaning ----

ZOLFunctor1<ZOLSharedObject::TransactionTrigger> ZOLNotificationAgent::ownHook() {
    // A functor without a body means that its allocation failed. It is reported here, so that
    // neither the constructors nor reviveAgent register a hook that could not be called.
    auto hook = ZOLMakeFunctor(TransactionHookNil, this, &ZOLNotificationAgent::onNotificationTxn);
    if (!hook.hasBody()) throw std::bad_alloc();
    return hook;
}

// Whether the object's class overrides onNotificationTxn, so that its hook
// runs code other than this class's. GCC documents how a bound member
// function gives the address it would call; without that, the answer is yes.
bool ZOLNotificationAgent::overridesTxnHook() const noexcept {
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpmf-conversions"
#pragma GCC diagnostic ignored "-Wpedantic"
    using Target = void (*)(ZOLNotificationAgent*, TransactionTrigger);
    auto* const self = const_cast<ZOLNotificationAgent*>(this);
    // Binding to the object goes through its virtual table, while the second conversion names this
    // class's function directly. The two addresses differ when a derived class overrides the hook.
    const auto bound =
        reinterpret_cast<const void*>((Target)(self->*(&ZOLNotificationAgent::onNotificationTxn)));
    const auto own =
        reinterpret_cast<const void*>((Target)(&ZOLNotificationAgent::onNotificationTxn));
    return bound != own;
#pragma GCC diagnostic pop
#else
    return true;
#endif
}

// After a pass that left nothing pending, the next start has nothing to
// throw away unless something is posted first, which withdraws the claim.
// Only for the agent's own hook, alone, in a class that does not override it.
void ZOLNotificationAgent::claimQuietStart() noexcept {
    // Each of these rules the claim out: something is still waiting to be dropped or served, the
    // agent is orphaned, or an override might do work of its own at the begin trigger.
    if (hasPending() || isOrphaned() || overridesTxnHook()) return;
    using OwnBody = _ZOLMemberFunctor1Body<TransactionTrigger, ZOLNotificationAgent, TxnMember>;
    const _ZOLBaseFunctorBody* const sole = soleHook();
    // The exact type match is what makes the static_cast below valid. It is not enough alone:
    // another member function with the same signature has the same body type, so the callee and
    // the member pointer are compared too.
    if (sole == nullptr || typeid(*sole) != typeid(OwnBody) || sole->callee() != this) return;
    const TxnMember own = &ZOLNotificationAgent::onNotificationTxn;
    if (*static_cast<const TxnMember*>(static_cast<const OwnBody*>(sole)->method()) != own) return;
    claimQuietAtBegin();
}

ZOLNotificationAgent::ZOLNotificationAgent(bool privateLock_) : ZOLSharedObject(privateLock_) {
    addTransactionHook(ownHook());
}

ZOLNotificationAgent::ZOLNotificationAgent(const ZOLNotificationAgent& source,
                                           ZOLDynamicObject::CopyMode mode)
    : ZOLSharedObject(source, mode) {
    // Only the base part is built from the source. Its subscriptions, pending posts and
    // notification hooks are not taken over, and the hook registered here is bound to the new
    // object.
    addTransactionHook(ownHook());
}

ZOLNotificationAgent::~ZOLNotificationAgent() {
    zol_detail::checkUnreferenced(this);
    if (!isOrphaned()) {
        orphanMembers();
        ZOLSharedObject::orphanObject();
    }
    // Posting does not refuse an orphaned agent, so clones may have been queued after
    // orphanMembers emptied the queue. The queue holds plain pointers, and this call deletes what
    // is left.
    cancelNotifications();
}

void ZOLNotificationAgent::orphanObject() {
    // A repeated call does nothing. Otherwise the agent's own members go first and the base
    // follows, the same order as in the destructor.
    if (isOrphaned()) return;
    orphanMembers();
    ZOLSharedObject::orphanObject();
}

void ZOLNotificationAgent::orphanMembers() {
    const zol_detail::LibraryOrphaning orphaning;
    // The hook's body is built on the stack: removal needs no allocation.
    const _ZOLMemberFunctor1Body<TransactionTrigger, ZOLNotificationAgent, TxnMember> hookBody(
        this, &ZOLNotificationAgent::onNotificationTxn);
    removeTransactionHook(hookBody);
    if (subscriptions) {
        subscriptions->eventSubscribers.retireAll(passes);
        subscriptions->notificationSubscribers.retireAll(passes);
    }
    // What was posted but not yet served is dropped without delivery. The notification hooks are
    // not touched by this method.
    pendingEvents.reset();
    cancelNotifications();
}

void ZOLNotificationAgent::reviveAgent() {
    if (!isOrphaned()) return;
    // The hook goes in before the orphaned state is cleared: if its allocation throws, the agent
    // is still orphaned and can be revived later. Former subscribers have to subscribe again.
    addFirstTransactionHook(ownHook());
    clearOrphaned();
}

// ---- subscriptions ----

ZOLNotificationAgent::Subscriptions& ZOLNotificationAgent::ownSubscriptions() {
    // The lists are created with the first subscription. Until then the pointer is null, which is
    // why the other methods test it before each use.
    if (!subscriptions) subscriptions = std::make_unique<Subscriptions>();
    return *subscriptions;
}

void ZOLNotificationAgent::addSubscriber(const EventHandler& handler, const std::bitset<64>& mask,
                                         int count) {
    addEventSubscription(handler, mask, count, false);
}

void ZOLNotificationAgent::addWeakSubscriber(const EventHandler& handler,
                                             const std::bitset<64>& mask, int count) {
    addEventSubscription(handler, mask, count, true);
}

void ZOLNotificationAgent::addSubscriber(const NotificationHandler& handler, const ZOLClassInfo& c,
                                         int count) {
    addNotificationSubscription(handler, c, count, false);
}

void ZOLNotificationAgent::addWeakSubscriber(const NotificationHandler& handler,
                                             const ZOLClassInfo& c, int count) {
    addNotificationSubscription(handler, c, count, true);
}

void ZOLNotificationAgent::addEventSubscription(const EventHandler& handler,
                                                const std::bitset<64>& mask, int count, bool weak) {
    zol_detail::checkWriteLevel(this, "addSubscriber");
    zol_detail::requireCallable(handler, kSource, __LINE__);
    requireLive(*this, __LINE__);
    // hasSubscriber does not count an entry whose subscriber is gone, so without this step the
    // stale entry would stay in the list beside the new one.
    if (subscriptions) subscriptions->eventSubscribers.retireGone(handler, nullptr, passes);
    if (hasSubscriber(handler)) {
        throw ZOLEAlreadyRegistered(
            u"The subscriber has already registered the specified event handler", kSource,
            __LINE__);
    }
    // The entry is completed as a local object and appended last, so an exception in any step
    // before that adds nothing to the list.
    EventSubEntry entry;
    entry.mask = mask;
    entry.subscriber = subscriberOf(handler);
    entry.remaining = zol_detail::startCountdown(count);
    // Lets the delivery skip the write level on the subscriber, since the level held on the agent
    // already covers the shared lock.
    entry.sharesLock = entry.subscriber &&
                       sharesLockWith(ZOLSharedHandle<ZOLSharedObject>(entry.subscriber.get()));
    entry.handler = handler;
    // Must follow the sharesLock test, which is worked out from the strong reference.
    if (weak) Subscriptions::makeWeak(entry);
    Subscriptions::prepare(entry);
    ownSubscriptions().eventSubscribers.append(std::move(entry));
}

void ZOLNotificationAgent::addNotificationSubscription(const NotificationHandler& handler,
                                                       const ZOLClassInfo& c, int count,
                                                       bool weak) {
    zol_detail::checkWriteLevel(this, "addSubscriber");
    zol_detail::requireCallable(handler, kSource, __LINE__);
    requireLive(*this, __LINE__);
    if (subscriptions) subscriptions->notificationSubscribers.retireGone(handler, &c, passes);
    if (hasSubscriber(handler, c)) {
        throw ZOLEAlreadyRegistered(
            u"The subscriber has already registered the specified notification handler", kSource,
            __LINE__);
    }
    NotifSubEntry entry;
    // The record is part of the key, so one handler may subscribe to several classes, once for
    // each. Only its address is kept, so the record must outlive the subscription.
    entry.classInfo = &c;
    entry.subscriber = subscriberOf(handler);
    entry.remaining = zol_detail::startCountdown(count);
    entry.handler = handler;
    if (weak) Subscriptions::makeWeak(entry);
    Subscriptions::prepare(entry);
    ownSubscriptions().notificationSubscribers.append(std::move(entry));
}

void ZOLNotificationAgent::removeSubscriber(const EventHandler& handler) {
    zol_detail::checkWriteLevel(this, "removeSubscriber");
    if (subscriptions) subscriptions->eventSubscribers.remove(handler, nullptr, passes);
}

void ZOLNotificationAgent::removeSubscriber(const NotificationHandler& handler,
                                            const ZOLClassInfo& c) {
    zol_detail::checkWriteLevel(this, "removeSubscriber");
    if (subscriptions) subscriptions->notificationSubscribers.remove(handler, &c, passes);
}

void ZOLNotificationAgent::setSubscriberBlocked(const EventHandler& handler,
                                                bool blocked) noexcept {
    // Takes effect within a running pass as well: the serve loops look at an entry's flags before
    // they call its handler.
    if (subscriptions)
        Subscriptions::setBlocked(subscriptions->eventSubscribers.lookup(handler, nullptr),
                                  blocked);
}

void ZOLNotificationAgent::setSubscriberBlocked(const NotificationHandler& handler,
                                                const ZOLClassInfo& c, bool blocked) noexcept {
    if (subscriptions)
        Subscriptions::setBlocked(subscriptions->notificationSubscribers.lookup(handler, &c),
                                  blocked);
}

void ZOLNotificationAgent::getEventMask(const EventHandler& handler, std::bitset<64>& out) const {
    if (!subscriptions) return;
    const EventSubEntry* entry = subscriptions->eventSubscribers.lookup(handler, nullptr);
    // `out` keeps its value when the handler is not subscribed. A deferred mask is reported at
    // once: after a change from bit 0 to bits 0 and 1 during a pass, this gives both bits while
    // the pass still matches bit 0 alone.
    if (entry != nullptr) out = entry->maskDeferred ? entry->nextMask : entry->mask;
}

void ZOLNotificationAgent::setEventMask(const EventHandler& handler, const std::bitset<64>& mask) {
    if (!subscriptions) return;
    EventSubEntry* entry = subscriptions->eventSubscribers.lookup(handler, nullptr);
    if (entry == nullptr) return;
    if (passes.running()) {
        // A pass is running: it goes on with the old mask.
        entry->nextMask = mask;
        entry->maskDeferred = true;
        // Tells the sweep at the end of the pass that masks are waiting to change over. A second
        // change in the same pass overwrites nextMask, so the last one counts.
        subscriptions->masksDeferred = true;
        passes.sweepAtEnd();
        return;
    }
    entry->mask = mask;
}

bool ZOLNotificationAgent::hasSubscriber(const EventHandler& handler) const {
    if (!subscriptions) return false;
    const EventSubEntry* entry = subscriptions->eventSubscribers.lookup(handler, nullptr);
    // An entry whose subscriber is gone counts as absent, which allows the same handler to be
    // registered again.
    return entry != nullptr && !Subscriptions::subscriberGone(*entry);
}

bool ZOLNotificationAgent::hasSubscriber(const NotificationHandler& handler,
                                         const ZOLClassInfo& c) const {
    if (!subscriptions) return false;
    const NotifSubEntry* entry = subscriptions->notificationSubscribers.lookup(handler, &c);
    return entry != nullptr && !Subscriptions::subscriberGone(*entry);
}

// ---- posting ----

void ZOLNotificationAgent::postEvent(unsigned n) {
    zol_detail::checkWriteLevel(this, "postEvent");
    // An event is a bit, not a count: posting 3, 3 and 5 leaves bits 3 and 5, and a subscriber
    // with mask bits 5 and 6 is called once, with bit 5. A number above 63 makes set throw
    // std::out_of_range before anything changes.
    pendingEvents.set(n);
    withdrawQuietAtBegin();
    zol_detail::eventPosted(this, n);
}

void ZOLNotificationAgent::postNotification(const ZOLNotificationBase& n) {
    zol_detail::checkWriteLevel(this, "postNotification");
    // The queue owns a copy, so the caller may change or destroy its notification right after
    // posting.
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
    // The next transaction start will have something to drop, so the claim made by claimQuietStart
    // no longer holds. Withdrawing it before the insertion does no harm if the insertion throws.
    withdrawQuietAtBegin();
    try {
        // After every clone queued under the same record or one ordered before it.
        if (pendingNotifications.empty() ||
            !std::less<const ZOLClassInfo*>()(record, pendingNotifications.back().first)) {
            pendingNotifications.emplace_back(record, copy);
        } else {
            // With records ordered A before B and a queue of A1, B1, posting A2 inserts at index 1
            // and gives A1, A2, B1. Clones of one record stay together, as queuedUnder needs, and
            // in the order they were posted.
            const auto at =
                std::upper_bound(pendingNotifications.begin(), pendingNotifications.end(), record,
                                 [](const ZOLClassInfo* r, const Queued& queued) {
                                     return std::less<const ZOLClassInfo*>()(r, queued.first);
                                 });
            pendingNotifications.emplace(at, record, copy);
        }
    } catch (...) {
        // The clone has no owner until the queue holds its pointer, so a failed insertion must
        // delete it here.
        delete copy;
        throw;
    }
    zol_detail::notificationQueued(this, record);
}

void ZOLNotificationAgent::cancelNotification(const ZOLClassInfo& c) {
    zol_detail::checkWriteLevel(this, "cancelNotification");
    const auto range = queuedUnder(pendingNotifications, &c);
    // The queue does not delete what its pointers refer to, so the clones are destroyed before
    // their slots are erased.
    for (auto it = range.first; it != range.second; ++it) delete it->second;
    pendingNotifications.erase(range.first, range.second);
}

void ZOLNotificationAgent::cancelNotifications() noexcept {
    zol_detail::checkWriteLevel(this, "cancelNotifications");
    if (pendingNotifications.empty()) return;
    // Taken out first: a clone's destructor sees an empty queue.
    Queue doomed;
    doomed.swap(pendingNotifications);
    for (auto& queued : doomed) delete queued.second;
    doomed.clear();
    // Hands the emptied vector back to keep its capacity for later posts, unless a clone's
    // destructor has queued something meanwhile; that newer queue then stays.
    if (pendingNotifications.empty()) pendingNotifications.swap(doomed);
}

bool ZOLNotificationAgent::testNotification(const ZOLClassInfo& c) const {
    // A pass takes the queue over before it calls handlers, so a handler that asks here sees only
    // what was posted since, not the clones being delivered.
    const auto range = queuedUnder(pendingNotifications, &c);
    return range.first != range.second;
}

// ---- hooks ----

void ZOLNotificationAgent::addNotificationHook(const ZOLFunctor0& hook) {
    zol_detail::requireCallable(hook, kSource, __LINE__);
    for (const auto& present : notificationHooks) {
        // A slot without a body belongs to a hook removed during a walk and waits for the sweep,
        // so it does not count as registered.
        if (present.hasBody() && present == hook) {
            throw ZOLEAlreadyRegistered(
                u"The specified notification hook has already been registered with the "
                u"notification agent",
                kSource, __LINE__);
        }
    }
    // A hook added by a running hook is first called in the next pass, because notifyPublisher
    // fixes its count before the loop.
    notificationHooks.push_back(hook);
}

void ZOLNotificationAgent::removeNotificationHook(const ZOLFunctor0& hook) {
    for (auto entry = notificationHooks.begin(); entry != notificationHooks.end(); ++entry) {
        if (!entry->hasBody() || !(*entry == hook)) continue;
        // Goes through the walk record because notifyPublisher may be stepping through this vector
        // by index, and erasing a slot then would shift the later hooks and make it miss one.
        notificationHookWalks.remove(notificationHooks, entry);
        return;
    }
    throw ZOLENotFound(
        u"The specified notification hook has not been registered with the notification agent",
        kSource, __LINE__);
}

void ZOLNotificationAgent::sweepNotificationHooks() noexcept {
    // Runs at the end of a walk, when no index into the vector is in use and the emptied slots can
    // go.
    std::erase_if(notificationHooks, [](const auto& hook) { return !hook.hasBody(); });
}
