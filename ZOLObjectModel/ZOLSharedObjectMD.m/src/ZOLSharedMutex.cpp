// ZOLSharedMutex.cpp

#include "ZOLSharedMutex.h"

#include <algorithm>

#include "ZOLSharedObject.h"
#if defined(ZOL_LOCK_ORDER_CHECKS)
#include "ZOLLockOrder.h"
#endif

ZOL_IMPLEMENT_CLASS_QUERIES(ZOLSharedMutex)

namespace {

// Keeps a counted object referenced for a scope; an uncounted one is left alone.
#if defined(__ELF__)
#define ZOL_TLS_MODEL __attribute__((tls_model("initial-exec")))
#else
#define ZOL_TLS_MODEL
#endif

// The runtime's identity of the calling thread, kept per thread in this
// library: the mutex asks for it on every acquisition and walk.
thread_local std::uint64_t cachedThread ZOL_TLS_MODEL = 0;

ZOLSysThreadId currentThread() noexcept {
    std::uint64_t value = cachedThread;
    if (value == 0) value = cachedThread = ZOLSysGetThreadId().getValue();
    return ZOLSysThreadId(value);
}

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

ZOLSharedMutex::ZOLSharedMutex() : ZOLCountedObject(0), nestingLevel(0) {
    ZOLSysLockGuard guard(ownerLock);
    ownerThread.clear();
}

ZOLSharedMutex::~ZOLSharedMutex() {
#if defined(ZOL_LOCK_ORDER_CHECKS)
    zol_detail::lockOrderDestroyed(this);
#endif
    if (!isOrphaned()) ZOLCountedObject::orphanObject();
}

void ZOLSharedMutex::orphanObject() {
    if (!isOrphaned()) ZOLCountedObject::orphanObject();
}

// The first acquisition keeps fastMutex held past the return and a nested one
// does not touch it, which the thread-safety analysis cannot follow.
void ZOLSharedMutex::acquireRead() ZOL_NO_THREAD_SAFETY_ANALYSIS {
#if defined(ZOL_LOCK_ORDER_CHECKS)
    zol_detail::lockOrderAcquiring(this);
#endif
    const ZOLSysThreadId self = currentThread();
    ZOLSysLockGuard guard(ownerLock);
    if (ownerThread == self) {
        // A read request inside a write lock deepens the write nesting.
        nestingLevel += nestingLevel > 0 ? 1 : -1;
        return;
    }
    if (!fastMutex.tryAcquire()) {
        guard.release();
        fastMutex.acquire();
        guard.acquire();
    }
    ownerThread = self;
    nestingLevel = 1;
}

void ZOLSharedMutex::acquireWrite() ZOL_NO_THREAD_SAFETY_ANALYSIS {
#if defined(ZOL_LOCK_ORDER_CHECKS)
    zol_detail::lockOrderAcquiring(this);
#endif
    const ZOLSysThreadId self = currentThread();
    ZOLSysLockGuard guard(ownerLock);
    if (ownerThread == self) {
        // Nested: deepen the current nesting in its own mode; no transaction begins.
        nestingLevel += nestingLevel < 0 ? -1 : 1;
        return;
    }
    if (!fastMutex.tryAcquire()) {
        guard.release();
        fastMutex.acquire();
        guard.acquire();
    }
    ownerThread = self;
    nestingLevel = -1;
    guard.release();
    // The transaction begins with the mutex fully held and ownerLock free. A
    // hook may let go of the group's last object, which holds this mutex.
    const Retention keep(*this, true);
    beginWriteTxn();
}

// The level is read without ownerLock first: only the owner changes it while
// it holds the mutex, and only the owner calls release.
void ZOLSharedMutex::release() ZOL_NO_THREAD_SAFETY_ANALYSIS {
    // Ending the transaction may let the group's last object go, and this
    // mutex with it: it stays until the release is done.
    const bool ending = nestingLevel == -1;
    const Retention keep(*this, ending);
    if (ending) endWriteTxn();
    // Frees fastMutex. A parked waiter is woken only when this is destroyed,
    // after the guard below has given ownerLock back, so that no thread spins
    // on ownerLock through the wake-up's system call; a counted mutex is kept
    // alive until then.
    struct HandOff {
        ZOLSharedMutex& mutex;
        bool deferred = false;
        bool retained = false;
        bool wakeOwed = false;

        void releaseFastMutex() ZOL_NO_THREAD_SAFETY_ANALYSIS {
            if (mutex.fastMutex.hasParkedWaiters()) {
                const RetainResult keep = mutex.tryRetain();
                if (keep != RetainResult::Dying) {
                    deferred = true;
                    retained = keep == RetainResult::Retained;
                    wakeOwed = mutex.fastMutex.releaseLeavingWake();
                    return;
                }
            }
            mutex.fastMutex.release();
        }
        ~HandOff() {
            if (!deferred) return;
            if (wakeOwed) mutex.fastMutex.wakeWaiter();
            if (retained) mutex.removeReference();
        }
    } handOff{*this};
    ZOLSysLockGuard guard(ownerLock);
    if (nestingLevel == 0) return;
    nestingLevel += nestingLevel > 0 ? -1 : 1;
    if (nestingLevel == 0) {
        ownerThread.clear();
        if (abandoned.load(std::memory_order_relaxed)) {
            abandoned.store(false, std::memory_order_relaxed);
        }
        handOff.releaseFastMutex();
#if defined(ZOL_LOCK_ORDER_CHECKS)
        zol_detail::lockOrderReleased(this);
#endif
    }
}

int ZOLSharedMutex::getNestingLevel() const {
    ZOLSysLockGuard guard(ownerLock);
    return nestingLevel;
}

bool ZOLSharedMutex::isLocked() const {
    const ZOLSysThreadId self = currentThread();
    ZOLSysLockGuard guard(ownerLock);
    return ownerThread == self && nestingLevel != 0;
}

bool ZOLSharedMutex::isReadLocked() const {
    const ZOLSysThreadId self = currentThread();
    ZOLSysLockGuard guard(ownerLock);
    return ownerThread == self && nestingLevel > 0;
}

bool ZOLSharedMutex::isWriteLocked() const {
    const ZOLSysThreadId self = currentThread();
    ZOLSysLockGuard guard(ownerLock);
    return ownerThread == self && nestingLevel < 0;
}

bool ZOLSharedMutex::isWalkingThread() const noexcept {
    return walkingThread.load(std::memory_order_relaxed) == currentThread().getValue();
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
    walkingThread.store(currentThread().getValue(), std::memory_order_relaxed);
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
