// ZOLSharedMutex.cpp

#include "ZOLSharedMutex.h"

#include <algorithm>
#include <cstdint>

#include "ZOLException.h"
#include "ZOLLockOrderHooks.h"
#include "ZOLSharedObject.h"

ZOL_IMPLEMENT_CLASS_QUERIES(ZOLSharedMutex)

namespace {

const char kSource[] = "ZOLSharedObjectMD.m/src/ZOLSharedMutex";

// Keeps a counted object referenced for a scope; an uncounted one is left alone.
class Retention {
  public:
    Retention(const ZOLCountedObject& object, bool take) noexcept {
        if (take && object.tryRetain() == ZOLCountedObject::RetainResult::Retained) held = &object;
    }
    ~Retention() {
        if (held != nullptr) held->removeReference();
    }
    Retention(const Retention&) = delete;
    Retention& operator=(const Retention&) = delete;

  private:
    const ZOLCountedObject* held = nullptr;
};

}  // namespace

ZOLSharedMutex::ZOLSharedMutex() : ZOLCountedObject(0), nestingLevel(0) {}

ZOLSharedMutex::~ZOLSharedMutex() {
    zol_detail::lockOrderDestroyed(this);
    if (!isOrphaned()) ZOLCountedObject::orphanObject();
}

void ZOLSharedMutex::orphanObject() {
    if (!isOrphaned()) ZOLCountedObject::orphanObject();
}

void ZOLSharedMutex::refuseLevel() {
    throw ZOLEInvalidState(
        u"The mutex is nested as deeply as its counter allows: no further level can be taken",
        kSource, __LINE__);
}

// The first level, in the direction of `mode` (1 read, -1 write); taking it
// for writing begins the transaction. fastMutex stays held past the return,
// which the thread-safety analysis cannot follow.
void ZOLSharedMutex::acquireFirst(std::int32_t mode) ZOL_NO_THREAD_SAFETY_ANALYSIS {
    zol_detail::lockOrderAcquiring(this);
    ZOLSysLockGuard guard(ownerLock);
    if (!fastMutex.tryAcquire()) {
        guard.release();
        fastMutex.acquire();
        guard.acquire();
    }
    ownerThread.store(ZOLSysCurrentThreadKey(), std::memory_order_relaxed);
    nestingLevel.store(mode, std::memory_order_relaxed);
    if (mode > 0) return;
    guard.release();
    // The transaction begins with the mutex fully held and ownerLock free. A
    // hook may let go of the group's last object, which holds this mutex.
    const Retention keep(*this, true);
    beginWriteTxn();
}

// The owner's last level, a free mutex, or another thread's request; any
// other caller is answered under ownerLock before anything runs.
void ZOLSharedMutex::releaseLast() ZOL_NO_THREAD_SAFETY_ANALYSIS {
    if (!heldByCaller()) {
        ZOLSysLockGuard guard(ownerLock);
        if (nestingLevel.load(std::memory_order_relaxed) == 0) return;
        throw ZOLEInvalidState(
            u"The mutex is held by another thread: only its owner can release it", kSource,
            __LINE__);
    }
    // Ending the transaction may let the group's last object go, and this
    // mutex with it: it stays until the release is done.
    const bool ending = nestingLevel.load(std::memory_order_relaxed) == -1;
    const Retention keep(*this, ending);
    if (ending) endWriteTxn();
    // Frees fastMutex, or hands it to a waiter owed a hand-off. A waiter is
    // woken only when this is destroyed, after the guard below has given
    // ownerLock back, so that no thread spins on ownerLock through the
    // wake-up's system call; a counted mutex is kept alive until then.
    struct HandOff {
        ZOLSharedMutex& mutex;
        bool retained = false;
        ZOLSysFastMutexLock::Wake owed = ZOLSysFastMutexLock::Wake::None;

        void releaseFastMutex() ZOL_NO_THREAD_SAFETY_ANALYSIS {
            if (mutex.fastMutex.hasParkedWaiters()) {
                const RetainResult keep = mutex.tryRetain();
                if (keep != RetainResult::Dying) {
                    retained = keep == RetainResult::Retained;
                    owed = mutex.fastMutex.releaseLeavingWake();
                    return;
                }
            }
            mutex.fastMutex.release();
        }
        ~HandOff() {
            if (owed != ZOLSysFastMutexLock::Wake::None) mutex.fastMutex.wakeWaiter(owed);
            if (retained) mutex.removeReference();
        }
    } handOff{*this};
    ZOLSysLockGuard guard(ownerLock);
    // Stepped towards zero like any level, whatever the hooks above did.
    std::int32_t level = nestingLevel.load(std::memory_order_relaxed);
    level += level > 0 ? -1 : 1;
    nestingLevel.store(level, std::memory_order_relaxed);
    if (level == 0) {
        ownerThread.store(0, std::memory_order_relaxed);
        handOff.releaseFastMutex();
        zol_detail::lockOrderReleased(this);
    }
}

bool ZOLSharedMutex::isWalkingThread() const noexcept {
    return walkingThread.load(std::memory_order_relaxed) == ZOLSysCurrentThreadKey();
}

// A walk of this thread holds clientLock already; the list is changed in place.
void ZOLSharedMutex::registerClient(ZOLSharedObject* object) ZOL_NO_THREAD_SAFETY_ANALYSIS {
    if (isWalkingThread()) {
        clients.push_back(object);
        return;
    }
    ZOLSysLockGuard guard(clientLock);
    clients.push_back(object);
}

void ZOLSharedMutex::unregisterClient(ZOLSharedObject* object) ZOL_NO_THREAD_SAFETY_ANALYSIS {
    if (isWalkingThread()) {
        // Leave the slot empty so the running walk keeps its positions.
        auto entry = std::find(clients.begin(), clients.end(), object);
        if (entry != clients.end() && object != nullptr) {
            *entry = nullptr;
            ++vacatedClients;
        }
        return;
    }
    ZOLSysLockGuard guard(clientLock);
    auto entry = std::find(clients.begin(), clients.end(), object);
    if (entry != clients.end()) clients.erase(entry);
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
// under clientLock. Each client is kept alive for its visit; one whose last
// reference has already gone is skipped.
template <class Visit>
void ZOLSharedMutex::walkClients(Visit visit) ZOL_NO_THREAD_SAFETY_ANALYSIS {
    ZOLSysLockGuard guard(clientLock);
    walkingThread.store(ZOLSysCurrentThreadKey(), std::memory_order_relaxed);
    struct WalkEnd {
        ZOLSharedMutex& mutex;
        ~WalkEnd() ZOL_NO_THREAD_SAFETY_ANALYSIS {
            mutex.walkingThread.store(0, std::memory_order_relaxed);
            if (mutex.vacatedClients != 0) {
                std::erase(mutex.clients, nullptr);
                mutex.vacatedClients = 0;
            }
        }
    } walkEnd{*this};

    const std::size_t count = clients.size();
    for (std::size_t i = 0; i < count; ++i) {
        ZOLSharedObject* client = clients[i];
        // A client without hooks has nothing to run: it is neither retained nor visited.
        if (client == nullptr || !client->hooked.load(std::memory_order_acquire)) continue;
        const RetainResult retained = client->tryRetain();
        if (retained == RetainResult::Dying) continue;
        struct Visit_ {
            ZOLSharedObject* client;
            bool retained;
            ~Visit_() {
                if (retained) client->removeReference();
            }
        } keep{client, retained == RetainResult::Retained};
        visit(client);
    }
}

// A client without hooks has nothing to run: its hook walk is not entered.
// The list is read at the client's turn, so a hook that an earlier client's
// hook added to it still runs.
void ZOLSharedMutex::beginWriteTxn() {
    walkClients([](ZOLSharedObject* client) {
        if (!client->transactionHooks.empty()) client->beginWriteTxn();
    });
}

void ZOLSharedMutex::endWriteTxn() {
    walkClients([](ZOLSharedObject* client) {
        if (!client->transactionHooks.empty()) client->endWriteTxn();
    });
}
