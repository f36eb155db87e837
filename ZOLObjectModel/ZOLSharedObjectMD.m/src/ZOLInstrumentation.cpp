// SPDX-License-Identifier: Apache-2.0
// ZOLInstrumentation.cpp
//
// Installing a table and the out-of-line halves of the sites. A call reaches
// a table only inside a pass guard: the thread counts itself in one of two
// counters, chosen by the installation epoch, before it reads the table, and
// an installer that replaced the table waits for the old epoch's counter to
// drain. No site allocates or takes a lock.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "ZOLInstrumentationSites.h"
#include "ZOLLockOrderHooks.h"
#include "ZOLSharedMutex.h"

#if defined(__ELF__)
#define ZOL_TLS_MODEL __attribute__((tls_model("initial-exec")))
#else
#define ZOL_TLS_MODEL
#endif

std::atomic<const ZOLInstrumentation*> zol_detail::installedInstrumentation{nullptr};

namespace {

std::atomic<std::uint64_t> epoch{0};
std::atomic<std::uint64_t> callersOfEpoch[2] = {0, 0};
std::atomic<std::uint64_t> reentries{0};
#if !defined(NDEBUG)
std::atomic<bool> reentryReported{false};
#endif

// Set while the thread runs a callback; calls into the library from there
// are withheld. Trivially destructible thread storage, as the mutex's own.
thread_local bool inCallback ZOL_TLS_MODEL = false;

void reentered() noexcept {
    reentries.fetch_add(1, std::memory_order_relaxed);
#if !defined(NDEBUG)
    if (!reentryReported.exchange(true, std::memory_order_relaxed)) {
        std::fputs(
            "ZOLObjectModel: an instrumentation callback called into the library; the events of "
            "such calls are not reported (reported once)\n",
            stderr);
    }
#endif
}

// The table for one call, or null; keeps an installer waiting until the call
// is done.
class TableCall {
  public:
    TableCall() noexcept {
        if (inCallback) {
            reentered();
            return;
        }
        for (;;) {
            const std::uint64_t e = epoch.load(std::memory_order_seq_cst);
            counter = &callersOfEpoch[e & 1];
            counter->fetch_add(1, std::memory_order_seq_cst);
            if (epoch.load(std::memory_order_seq_cst) == e) break;
            counter->fetch_sub(1, std::memory_order_release);
        }
        table = zol_detail::installedInstrumentation.load(std::memory_order_seq_cst);
        inCallback = true;
    }
    ~TableCall() {
        if (counter == nullptr) return;
        inCallback = false;
        counter->fetch_sub(1, std::memory_order_release);
    }
    TableCall(const TableCall&) = delete;
    TableCall& operator=(const TableCall&) = delete;

    const ZOLInstrumentation* table = nullptr;

  private:
    std::atomic<std::uint64_t>* counter = nullptr;
};

std::uint64_t nonZero(std::uint64_t t) noexcept {
    return t == 0 ? 1 : t;
}

}  // namespace

std::uint64_t ZOLInstrumentationNow() noexcept {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

std::uint64_t ZOLInstrumentationReentries() noexcept {
    return reentries.load(std::memory_order_relaxed);
}

const ZOLInstrumentation* ZOLGetInstrumentation() noexcept {
    return zol_detail::installedInstrumentation.load(std::memory_order_acquire);
}

const ZOLInstrumentation* ZOLSetInstrumentation(const ZOLInstrumentation* table) {
    if (inCallback) {
        reentered();
        return zol_detail::installedInstrumentation.load(std::memory_order_acquire);
    }
    static std::mutex installing;
    const std::lock_guard<std::mutex> one(installing);
    const ZOLInstrumentation* old =
        zol_detail::installedInstrumentation.exchange(table, std::memory_order_seq_cst);
    // The mutexes' inline first and last levels report nothing: with a table
    // installed, every one goes through the library again.
    zol_detail::lockSitesWatched.store(table != nullptr || zol_detail::kLockOrderChecks,
                                       std::memory_order_seq_cst);
    // Callers that may still hold the old table counted themselves under the
    // old epoch; new ones count under the new one.
    const std::uint64_t e = epoch.fetch_add(1, std::memory_order_seq_cst);
    while (callersOfEpoch[e & 1].load(std::memory_order_acquire) != 0) std::this_thread::yield();
    return old;
}

// ---- the sites' out-of-line halves ----

std::uint64_t zol_detail::noteLockWaitBegan(const ZOLSharedMutex* mutex,
                                            ZOLSharedBase::LockMode mode) noexcept {
    const TableCall call;
    if (call.table == nullptr) return 0;
    const std::uint64_t t = nonZero(ZOLInstrumentationNow());
    if (call.table->lockWaitBegan != nullptr)
        call.table->lockWaitBegan(call.table->context, mutex, mode, t);
    return t;
}

void zol_detail::noteLockAcquired(const ZOLSharedMutex* mutex, ZOLSharedBase::LockMode mode,
                                  int level, std::uint64_t waitStart) noexcept {
    const TableCall call;
    if (call.table == nullptr || call.table->lockAcquired == nullptr) return;
    const std::uint64_t t = ZOLInstrumentationNow();
    const std::uint64_t waited = waitStart == 0 ? 0 : std::max<std::uint64_t>(1, t - waitStart);
    call.table->lockAcquired(call.table->context, mutex, mode, level, waited, t);
}

void zol_detail::noteLockReleased(const ZOLSharedMutex* mutex, int level) noexcept {
    const TableCall call;
    if (call.table == nullptr || call.table->lockReleased == nullptr) return;
    call.table->lockReleased(call.table->context, mutex, level, ZOLInstrumentationNow());
}

std::uint64_t zol_detail::noteTransactionBegan(const ZOLSharedMutex* mutex) noexcept {
    const TableCall call;
    if (call.table == nullptr) return 0;
    const std::uint64_t t = nonZero(ZOLInstrumentationNow());
    if (call.table->transactionBegan != nullptr)
        call.table->transactionBegan(call.table->context, mutex, t);
    return t;
}

void zol_detail::noteTransactionEnded(const ZOLSharedMutex* mutex, std::size_t clientsWalked,
                                      std::uint64_t start) noexcept {
    const TableCall call;
    if (call.table == nullptr || call.table->transactionEnded == nullptr) return;
    const std::uint64_t t = ZOLInstrumentationNow();
    call.table->transactionEnded(call.table->context, mutex, clientsWalked, t - start, t);
}

void zol_detail::noteEventPosted(const ZOLNotificationAgent* agent, unsigned event) noexcept {
    const TableCall call;
    if (call.table == nullptr || call.table->eventPosted == nullptr) return;
    call.table->eventPosted(call.table->context, agent, event, ZOLInstrumentationNow());
}

void zol_detail::noteNotificationQueued(const ZOLNotificationAgent* agent,
                                        const ZOLClassInfo* record) noexcept {
    const TableCall call;
    if (call.table == nullptr || call.table->notificationQueued == nullptr) return;
    call.table->notificationQueued(call.table->context, agent, record, ZOLInstrumentationNow());
}

std::uint64_t zol_detail::notePassBegan(const ZOLNotificationAgent* agent) noexcept {
    const TableCall call;
    if (call.table == nullptr) return 0;
    const std::uint64_t t = nonZero(ZOLInstrumentationNow());
    if (call.table->passBegan != nullptr) call.table->passBegan(call.table->context, agent, t);
    return t;
}

void zol_detail::notePassEnded(const ZOLNotificationAgent* agent, std::uint64_t start) noexcept {
    const TableCall call;
    if (call.table == nullptr || call.table->passEnded == nullptr) return;
    const std::uint64_t t = ZOLInstrumentationNow();
    call.table->passEnded(call.table->context, agent, t - start, t);
}

std::uint64_t zol_detail::noteHandlerStart() noexcept {
    if (inCallback) {
        reentered();
        return 0;
    }
    return nonZero(ZOLInstrumentationNow());
}

void zol_detail::noteHandlerCalled(const ZOLNotificationAgent* agent,
                                   const ZOLSharedObject* subscriber, ZOLDeliveryKind kind,
                                   std::uint64_t start) noexcept {
    const TableCall call;
    if (call.table == nullptr || call.table->handlerCalled == nullptr) return;
    const std::uint64_t t = ZOLInstrumentationNow();
    call.table->handlerCalled(call.table->context, agent, subscriber, kind, t - start, t);
}
