// ZOLSharedMutex.cpp

#include "ZOLSharedMutex.h"

#include <algorithm>
#include <cstdint>

#include "ZOLException.h"
#include "ZOLInstrumentationSites.h"
#include "ZOLSharedObject.h"
#if defined(ZOL_LOCK_ORDER_CHECKS)
#include "ZOLLockOrder.h"
#endif

ZOL_IMPLEMENT_CLASS_QUERIES(ZOLSharedMutex)

namespace {

const char kSource[] = "ZOLSharedObjectMD.m/src/ZOLSharedMutex";

// One level deeper in the direction of `step`, unless the counter would
// overflow: then the level stays and the request is refused.
void deepen(std::int32_t& level, std::int32_t step) {
    std::int32_t deeper = 0;
    if (__builtin_add_overflow(level, step, &deeper)) {
        throw ZOLEInvalidState(
            u"The mutex is nested as deeply as its counter allows: no further level can be taken",
            kSource, __LINE__);
    }
    level = deeper;
}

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
    const std::uint64_t self = currentThread().getValue();
    ZOLSysLockGuard guard(ownerLock);
    if (ownerThread.load(std::memory_order_relaxed) == self) {
        // A read request inside a write lock deepens the write nesting.
        deepen(nestingLevel, nestingLevel > 0 ? 1 : -1);
        return;
    }
    std::uint64_t waitStart = 0;
    if (!fastMutex.tryAcquire()) {
        guard.release();
        waitStart = zol_detail::lockWaitBegan(this, ZOLSharedBase::ReadLock);
        fastMutex.acquire();
        guard.acquire();
    }
    ownerThread.store(self, std::memory_order_relaxed);
    nestingLevel = 1;
    guard.release();
    zol_detail::lockAcquired(this, ZOLSharedBase::ReadLock, 1, waitStart);
}

void ZOLSharedMutex::acquireWrite() ZOL_NO_THREAD_SAFETY_ANALYSIS {
#if defined(ZOL_LOCK_ORDER_CHECKS)
    zol_detail::lockOrderAcquiring(this);
#endif
    const std::uint64_t self = currentThread().getValue();
    ZOLSysLockGuard guard(ownerLock);
    if (ownerThread.load(std::memory_order_relaxed) == self) {
        // Nested: deepen the current nesting in its own mode; no transaction begins.
        deepen(nestingLevel, nestingLevel < 0 ? -1 : 1);
        return;
    }
    std::uint64_t waitStart = 0;
    if (!fastMutex.tryAcquire()) {
        guard.release();
        waitStart = zol_detail::lockWaitBegan(this, ZOLSharedBase::WriteLock);
        fastMutex.acquire();
        guard.acquire();
    }
    ownerThread.store(self, std::memory_order_relaxed);
    nestingLevel = -1;
    guard.release();
    zol_detail::lockAcquired(this, ZOLSharedBase::WriteLock, -1, waitStart);
    // The transaction begins with the mutex fully held and ownerLock free. A
    // hook may let go of the group's last object, which holds this mutex.
    const Retention keep(*this, true);
    beginWriteTxn();
}

// Only the owner finds its own identity in ownerThread, and only the owner
// changes the level while it holds the mutex, so the owner reads both without
// ownerLock. Any other caller is answered under ownerLock before anything runs.
void ZOLSharedMutex::release() ZOL_NO_THREAD_SAFETY_ANALYSIS {
    if (ownerThread.load(std::memory_order_relaxed) != currentThread().getValue()) {
        ZOLSysLockGuard guard(ownerLock);
        if (nestingLevel == 0) return;
        throw ZOLEInvalidState(
            u"The mutex is held by another thread: only its owner can release it", kSource,
            __LINE__);
    }
    // Ending the transaction may let the group's last object go, and this
    // mutex with it: it stays until the release is done.
    const bool ending = nestingLevel == -1;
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
    nestingLevel += nestingLevel > 0 ? -1 : 1;
    if (nestingLevel == 0) {
        ownerThread.store(0, std::memory_order_relaxed);
        handOff.releaseFastMutex();
#if defined(ZOL_LOCK_ORDER_CHECKS)
        zol_detail::lockOrderReleased(this);
#endif
        guard.release();
        zol_detail::lockReleased(this, ending ? -1 : 1);
    }
}

int ZOLSharedMutex::getNestingLevel() const {
    ZOLSysLockGuard guard(ownerLock);
    return nestingLevel;
}

bool ZOLSharedMutex::isLocked() const {
    const std::uint64_t self = currentThread().getValue();
    ZOLSysLockGuard guard(ownerLock);
    return ownerThread.load(std::memory_order_relaxed) == self && nestingLevel != 0;
}

bool ZOLSharedMutex::isReadLocked() const {
    const std::uint64_t self = currentThread().getValue();
    ZOLSysLockGuard guard(ownerLock);
    return ownerThread.load(std::memory_order_relaxed) == self && nestingLevel > 0;
}

bool ZOLSharedMutex::isWriteLocked() const {
    const std::uint64_t self = currentThread().getValue();
    ZOLSysLockGuard guard(ownerLock);
    return ownerThread.load(std::memory_order_relaxed) == self && nestingLevel < 0;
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
    zol_detail::transactionBegan(this);
    walkClients([](ZOLSharedObject* client) {
        if (!client->transactionHooks.empty()) client->beginWriteTxn();
    });
}

void ZOLSharedMutex::endWriteTxn() {
    std::size_t walked = 0;
    walkClients([&walked](ZOLSharedObject* client) {
        if (!client->transactionHooks.empty()) client->endWriteTxn();
        ++walked;
    });
    zol_detail::transactionEnded(this, walked);
}
