// SPDX-License-Identifier: Apache-2.0
// ZOLSharedMutex.cpp

#include "ZOLSharedMutex.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "ZOLException.h"
#include "ZOLInstrumentationSites.h"
#include "ZOLLibrarySource.h"
#include "ZOLLockOrderHooks.h"
#include "ZOLScopeExit.h"
#include "ZOLSharedObject.h"

ZOL_LIBRARY_SOURCE(ZOLSharedMutex)

ZOL_IMPLEMENT_CLASS_QUERIES(ZOLSharedMutex)

// The lock-order build watches every first and last level for good.
constinit std::atomic<bool> zol_detail::lockSitesWatched{zol_detail::kLockOrderChecks};

ZOLSharedMutex::ZOLSharedMutex() : ZOLCountedObject(0), nestingLevel(0) {}

ZOLSharedMutex::~ZOLSharedMutex() {
    zol_detail::lockOrderDestroyed(this);
    if (!isOrphaned()) ZOLCountedObject::orphanObject();
}

void ZOLSharedMutex::orphanObject() {
    if (!isOrphaned()) ZOLCountedObject::orphanObject();
}

namespace {

ZOLSharedBase::LockMode lockMode(std::int32_t mode) noexcept {
    return mode > 0 ? ZOLSharedBase::ReadLock : ZOLSharedBase::WriteLock;
}

}  // namespace

void ZOLSharedMutex::refuseLevel() {
    throw ZOLEInvalidState(
        u"The mutex is nested as deeply as its counter allows: no further level can be taken",
        kSource, __LINE__);
}

// The first level, in the direction of `mode` (1 read, -1 write); taking it
// for writing begins the transaction. The owner's key and the level are
// stored only while fastMutex is held, so taking it and freeing it are the
// only read-modify-writes of a first level and a last. fastMutex stays held
// past the return, which the thread-safety analysis cannot follow.
void ZOLSharedMutex::acquireFirst(std::int32_t mode) ZOL_NO_THREAD_SAFETY_ANALYSIS {
    zol_detail::lockOrderAcquiring(this);
    std::uint64_t waitStart = 0;
    if (!fastMutex.tryAcquire()) {
        waitStart = zol_detail::lockWaitBegan(this, lockMode(mode));
        fastMutex.acquireWaiting();
    }
    beginTaken(mode, waitStart);
}

void ZOLSharedMutex::acquireHeld(std::int32_t mode) ZOL_NO_THREAD_SAFETY_ANALYSIS {
    zol_detail::lockOrderAcquiring(this);
    const std::uint64_t waitStart = zol_detail::lockWaitBegan(this, lockMode(mode));
    fastMutex.acquireWaiting();
    beginTaken(mode, waitStart);
}

void ZOLSharedMutex::beginTaken(std::int32_t mode,
                                std::uint64_t waitStart) ZOL_NO_THREAD_SAFETY_ANALYSIS {
    ownerThread.store(ZOLSysCurrentThreadKey(), std::memory_order_relaxed);
    nestingLevel.store(mode, std::memory_order_relaxed);
    zol_detail::lockAcquired(this, lockMode(mode), mode, waitStart);
    if (mode > 0) return;
    // The transaction begins with the mutex fully held; a group without hooks
    // has nothing to begin.
    txnStart = zol_detail::transactionBegan(this);
    if (hookedClients.load(std::memory_order_relaxed) == 0) return;
    std::optional<ZOLScopedRetain> self;
    beginWriteTxn(self);
}

void ZOLSharedMutex::abandonTransaction() const {
    if ((txnState & kTxnEnding) != 0) {
        throw ZOLEInvalidState(
            u"The write transaction is already ending: it is committed and can no longer be "
            u"abandoned",
            kSource, __LINE__);
    }
    txnState |= kTxnAbandoned;
}

// The owner's last level, a free mutex, or another thread's request. Only the
// owner finds its own key in ownerThread; any other caller reads a level that
// is not its own (0 once the mutex is free) and is answered before anything runs.
void ZOLSharedMutex::releaseLast(bool stepOnThrow) ZOL_NO_THREAD_SAFETY_ANALYSIS {
    if (!heldByCaller()) {
        if (nestingLevel.load(std::memory_order_relaxed) == 0) return;
        throw ZOLEInvalidState(
            u"The mutex is held by another thread: only its owner can release it", kSource,
            __LINE__);
    }
    // Ending the transaction may let the group's last object go, and this
    // mutex with it: the walk keeps it until the release is done.
    std::optional<ZOLScopedRetain> self;
    const std::int32_t leaving = nestingLevel.load(std::memory_order_relaxed);
    if (leaving == -1) {
        if (stepOnThrow) {
            try {
                endTransaction(self);
            } catch (...) {
                stepLast(leaving);
                throw;
            }
        } else {
            endTransaction(self);
        }
    }
    stepLast(leaving);
}

// From here on the transaction is committed unless it was abandoned before;
// the outcome goes down the walk to every client. An abandoned one is rolled
// back first, so that the closing walk drops whatever the rollback posted.
void ZOLSharedMutex::endTransaction(std::optional<ZOLScopedRetain>& self) {
    txnState |= kTxnEnding;
    const auto outcome = (txnState & kTxnAbandoned) != 0
                             ? zol_detail::TransactionOutcome::Abandoned
                             : zol_detail::TransactionOutcome::Committed;
    const bool hooked = hookedClients.load(std::memory_order_relaxed) != 0;
    if (hooked && outcome == zol_detail::TransactionOutcome::Abandoned) {
        walkClients(self, false, [](ZOLSharedObject* client, bool) { client->rollBackWriteTxn(); });
    }
    const std::size_t walked = hooked ? endWriteTxn(self, outcome) : 0;
    zol_detail::transactionEnded(this, walked, txnStart);
}

// Steps the caller's last level towards zero, whatever the hooks did, and
// frees the mutex when it reaches zero: the owner's key and the level are
// cleared first, so the next owner finds them free.
void ZOLSharedMutex::stepLast(std::int32_t leaving) noexcept ZOL_NO_THREAD_SAFETY_ANALYSIS {
    std::int32_t level = nestingLevel.load(std::memory_order_relaxed);
    level += level > 0 ? -1 : 1;
    nestingLevel.store(level, std::memory_order_relaxed);
    if (level != 0) return;
    ownerThread.store(0, std::memory_order_relaxed);
    txnState = 0;
    txnStart = 0;
    // Frees fastMutex, or hands it to a waiter owed a hand-off. A parked
    // waiter is woken last, and the wake-up touches the mutex after it is
    // free: a counted mutex is kept alive until then.
    std::optional<ZOLScopedRetain> keepForWake;
    ZOLSysFastMutexLock::Wake owed = ZOLSysFastMutexLock::Wake::None;
    if (fastMutex.hasParkedWaiters() && keepForWake.emplace(this).result() != RetainResult::Dying) {
        owed = fastMutex.releaseLeavingWake();
    } else {
        fastMutex.release();
    }
    zol_detail::lockOrderReleased(this);
    zol_detail::lockReleased(this, leaving);
    if (owed != ZOLSysFastMutexLock::Wake::None) fastMutex.wakeWaiter(owed);
}

// Read by the walking thread, which holds clientLock.
bool ZOLSharedMutex::listChangedSince(std::uint64_t generation) const noexcept
    ZOL_NO_THREAD_SAFETY_ANALYSIS {
    return listGeneration != generation;
}

bool ZOLSharedMutex::isWalkingThread() const noexcept {
    return walkingThread.load(std::memory_order_relaxed) == ZOLSysCurrentThreadKey();
}

// Holds clientLock for a change of the client list, unless the calling
// thread is walking the list and so holds it already.
class ZOLSharedMutex::ClientListAccess {
  public:
    explicit ClientListAccess(ZOLSharedMutex& mutex_) ZOL_NO_THREAD_SAFETY_ANALYSIS
        : mutex(mutex_),
          locked(!mutex_.isWalkingThread()) {
        if (locked) mutex.clientLock.acquire();
    }
    ~ClientListAccess() ZOL_NO_THREAD_SAFETY_ANALYSIS {
        if (locked) mutex.clientLock.release();
    }
    ClientListAccess(const ClientListAccess&) = delete;
    ClientListAccess& operator=(const ClientListAccess&) = delete;

  private:
    ZOLSharedMutex& mutex;
    const bool locked;
};

// The count of hooked entries is exact only while every client reports its
// hook changes here, that is while its lock is this mutex; any other
// registration gives the count up for good.
void ZOLSharedMutex::countHooked(std::ptrdiff_t change) noexcept ZOL_NO_THREAD_SAFETY_ANALYSIS {
    ++listGeneration;
    const std::size_t count = hookedClients.load(std::memory_order_relaxed);
    if (count == kUncounted || change == 0) return;
    hookedClients.store(count + static_cast<std::size_t>(change), std::memory_order_relaxed);
}

void ZOLSharedMutex::registerClient(ZOLSharedObject* object) ZOL_NO_THREAD_SAFETY_ANALYSIS {
    const ClientListAccess access(*this);
    clients.push_back(object);
    if (object == nullptr || object->lockOf() != this) {
        hookedClients.store(kUncounted, std::memory_order_relaxed);
    }
    countHooked(object != nullptr && object->hasHooks() ? 1 : 0);
}

void ZOLSharedMutex::unregisterClient(ZOLSharedObject* object) ZOL_NO_THREAD_SAFETY_ANALYSIS {
    const ClientListAccess access(*this);
    auto entry = std::find(clients.begin(), clients.end(), object);
    if (entry == clients.end() || object == nullptr) return;
    // During a walk (on this thread, which holds clientLock) the slot is vacated.
    const auto at = entry - clients.begin();
    clientWalks.remove(clients, entry);
    // An object listed twice may next change its lock with the other entry
    // still here, and report its hooks elsewhere.
    if (std::find(clients.begin() + at, clients.end(), object) != clients.end()) {
        hookedClients.store(kUncounted, std::memory_order_relaxed);
    }
    countHooked(object->hasHooks() ? -1 : 0);
}

void ZOLSharedMutex::clientHooksChanged(ZOLSharedObject* object,
                                        bool hooked) noexcept ZOL_NO_THREAD_SAFETY_ANALYSIS {
    const ClientListAccess access(*this);
    if (!object->storeHooked(hooked)) return;
    const auto entries = std::count(clients.begin(), clients.end(), object);
    countHooked(hooked ? entries : -entries);
}

std::vector<ZOLSharedObject*> ZOLSharedMutex::getClients() const ZOL_NO_THREAD_SAFETY_ANALYSIS {
    std::vector<ZOLSharedObject*> copy;
    auto live = [](const ZOLSharedObject* client) { return client != nullptr; };
    if (isWalkingThread()) {
        std::copy_if(clients.begin(), clients.end(), std::back_inserter(copy), live);
        return copy;
    }
    ZOLSysLockGuard guard(clientLock);
    std::copy_if(clients.begin(), clients.end(), std::back_inserter(copy), live);
    return copy;
}

// Visits the clients present when the walk starts, in registration order,
// under clientLock. Each counted client is kept alive for its visit (the
// visit is told whether it is); one whose last
// reference has already gone is skipped. Once the walk has met every hooked
// client it stops, unless the list or a client's hooks changed meanwhile.
// `self` retains this mutex, for the rest of the caller's work, before the
// walk visits a client it does not hold, once a visit has changed the list,
// and before it lets go of a client's last reference: a hook may let go of
// the group's last object. A client that dies on another thread meanwhile
// keeps its reference on the mutex until it can unregister, which waits for
// clientLock; a held client keeps its own.
template <class Visit>
void ZOLSharedMutex::walkClients(std::optional<ZOLScopedRetain>& self, bool beginning,
                                 Visit visit) ZOL_NO_THREAD_SAFETY_ANALYSIS {
    ZOLSysLockGuard guard(clientLock);
    // The sweep erases the vacated slots, still under clientLock.
    std::vector<ZOLSharedObject*>* const list = &clients;
    const auto walk = clientWalks.enter([list]() noexcept { std::erase(*list, nullptr); });
    walkingThread.store(ZOLSysCurrentThreadKey(), std::memory_order_relaxed);
    const ZOLScopeExit walkEnded(
        [this]() noexcept { walkingThread.store(0, std::memory_order_relaxed); });

    const std::uint64_t generation = listGeneration;
    std::size_t unmet = hookedClients.load(std::memory_order_relaxed);
    if (unmet == 0) return;
    const std::size_t count = clients.size();
    for (std::size_t i = 0; i < count; ++i) {
        ZOLSharedObject* client = clients[i];
        // A client without hooks has nothing to run: it is neither retained nor visited.
        if (client == nullptr || !client->hasHooks()) continue;
        if (unmet != kUncounted && unmet != 0) --unmet;
        const RetainResult held = client->tryRetain();
        if (held != RetainResult::Dying) {
            const bool retained = held == RetainResult::Retained;
            // A held client keeps its reference on this mutex: `self` is needed
            // only to visit one not held, or to let go of one's last reference.
            if (!retained && !self) self.emplace(this);
            const std::uint64_t seen = listGeneration;
            const ZOLScopeExit letGo([this, &self, client, retained, seen]() noexcept {
                // A client that left the list during the visit gave up its
                // reference on this mutex: from then on the walk holds one.
                if (!self && listChangedSince(seen)) self.emplace(this);
                if (!retained || client->removeReferenceUnlessLast()) return;
                if (!self) self.emplace(this);
                client->removeReference();
            });
            // A held client whose hooks have nothing to do at TxnBegin is not visited.
            if (!(beginning && retained && client->startsQuietly())) visit(client, retained);
        }
        if (unmet == 0 && listGeneration == generation) break;
    }
}

// A client without hooks has nothing to run: its hook walk is not entered.
// The list is read at the client's turn, so a hook that an earlier client's
// hook added to it still runs.
void ZOLSharedMutex::beginWriteTxn(std::optional<ZOLScopedRetain>& self) {
    walkClients(self, true, [](ZOLSharedObject* client, bool) { client->beginWriteTxn(); });
}

std::size_t ZOLSharedMutex::endWriteTxn(std::optional<ZOLScopedRetain>& self,
                                        zol_detail::TransactionOutcome outcome) {
    std::size_t walked = 0;
    walkClients(self, false, [&walked, outcome](ZOLSharedObject* client, bool retained) {
        client->endWriteTxn(retained, outcome);
        ++walked;
    });
    return walked;
}
