// SPDX-License-Identifier: Apache-2.0
// ZOLInstrumentationSites.h
//
// The library's instrumentation sites, one inline helper per event. Each
// tests the installed table with one relaxed load and, only when a table is
// there, calls out of line (ZOLInstrumentation.cpp). Private to the library.
// Types: zol_detail::PassScope, zol_detail::HandlerCallScope.

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ZOLInstrumentation.h"

namespace zol_detail {

// The installed table. The sites test it with a relaxed load before they call
// out of line; see ZOLSetInstrumentation.
extern std::atomic<const ZOLInstrumentation*> installedInstrumentation;

inline bool instrumented() noexcept {
    return installedInstrumentation.load(std::memory_order_relaxed) != nullptr;
}

void noteEventPosted(const ZOLNotificationAgent* agent, unsigned event) noexcept;

// After an event was posted.
inline void eventPosted(const ZOLNotificationAgent* agent, unsigned event) noexcept {
    if (instrumented()) [[unlikely]]
        noteEventPosted(agent, event);
}

// Out-of-line halves, called only while a table is installed. The ones that
// return a time return 0 when the table went meanwhile.
std::uint64_t noteLockWaitBegan(const ZOLSharedMutex* mutex, ZOLSharedBase::LockMode mode) noexcept;
void noteLockAcquired(const ZOLSharedMutex* mutex, ZOLSharedBase::LockMode mode, int level,
                      std::uint64_t waitStart) noexcept;
void noteLockReleased(const ZOLSharedMutex* mutex, int level) noexcept;
std::uint64_t noteTransactionBegan(const ZOLSharedMutex* mutex) noexcept;
void noteTransactionEnded(const ZOLSharedMutex* mutex, std::size_t clientsWalked,
                          std::uint64_t start) noexcept;
void noteNotificationQueued(const ZOLNotificationAgent* agent, const ZOLClassInfo* record) noexcept;
std::uint64_t notePassBegan(const ZOLNotificationAgent* agent) noexcept;
void notePassEnded(const ZOLNotificationAgent* agent, std::uint64_t start) noexcept;
std::uint64_t noteHandlerStart() noexcept;
void noteHandlerCalled(const ZOLNotificationAgent* agent, const ZOLSharedObject* subscriber,
                       ZOLDeliveryKind kind, std::uint64_t start) noexcept;

// Before blocking on a held mutex; the result goes to lockAcquired.
inline std::uint64_t lockWaitBegan(const ZOLSharedMutex* mutex,
                                   ZOLSharedBase::LockMode mode) noexcept {
    if (instrumented()) [[unlikely]]
        return noteLockWaitBegan(mutex, mode);
    return 0;
}

// After taking the free mutex; `waitStart` is lockWaitBegan's result, or 0.
inline void lockAcquired(const ZOLSharedMutex* mutex, ZOLSharedBase::LockMode mode, int level,
                         std::uint64_t waitStart = 0) noexcept {
    if (instrumented()) [[unlikely]]
        noteLockAcquired(mutex, mode, level, waitStart);
}

// After freeing the mutex from `level`.
inline void lockReleased(const ZOLSharedMutex* mutex, int level) noexcept {
    if (instrumented()) [[unlikely]]
        noteLockReleased(mutex, level);
}

// Before the walk that begins a write transaction. The result is the
// transaction's start, 0 when it is not timed; the mutex keeps it for
// transactionEnded, so that no state outlives the transaction.
inline std::uint64_t transactionBegan(const ZOLSharedMutex* mutex) noexcept {
    if (instrumented()) [[unlikely]]
        return noteTransactionBegan(mutex);
    return 0;
}

// After the walk that ends it; `start` is transactionBegan's result.
inline void transactionEnded(const ZOLSharedMutex* mutex, std::size_t clientsWalked,
                             std::uint64_t start) noexcept {
    if (start != 0) [[unlikely]]
        noteTransactionEnded(mutex, clientsWalked, start);
}

// After a notification's clone was queued.
inline void notificationQueued(const ZOLNotificationAgent* agent,
                               const ZOLClassInfo* record) noexcept {
    if (instrumented()) [[unlikely]]
        noteNotificationQueued(agent, record);
}

// Reports a delivery pass from its construction to its destruction.
class PassScope {
  public:
    explicit PassScope(const ZOLNotificationAgent* agent_) noexcept : agent(agent_) {
        if (instrumented()) [[unlikely]]
            start = notePassBegan(agent);
    }
    ~PassScope() {
        if (start != 0) [[unlikely]]
            notePassEnded(agent, start);
    }
    PassScope(const PassScope&) = delete;
    PassScope& operator=(const PassScope&) = delete;

  private:
    const ZOLNotificationAgent* agent;
    std::uint64_t start = 0;
};

// Whether the handler calls of the loop about to run are timed: tested once
// per loop, so that an uninstalled table costs each call a register test.
inline bool timeHandlerCalls() noexcept {
    return instrumented();
}

// Reports one hook or handler call of a pass when the scope ends, if `timed`.
class HandlerCallScope {
  public:
    HandlerCallScope(bool timed, const ZOLNotificationAgent* agent_,
                     const ZOLSharedObject* subscriber_, ZOLDeliveryKind kind_) noexcept {
        if (timed) [[unlikely]] {
            agent = agent_;
            subscriber = subscriber_;
            kind = kind_;
            start = noteHandlerStart();
        }
    }
    ~HandlerCallScope() {
        if (start != 0) [[unlikely]]
            noteHandlerCalled(agent, subscriber, kind, start);
    }
    HandlerCallScope(const HandlerCallScope&) = delete;
    HandlerCallScope& operator=(const HandlerCallScope&) = delete;

    // No call was made after all: nothing is reported.
    void cancel() noexcept { start = 0; }

  private:
    const ZOLNotificationAgent* agent = nullptr;
    const ZOLSharedObject* subscriber = nullptr;
    ZOLDeliveryKind kind = ZOLDeliveryKind::Event;
    std::uint64_t start = 0;
};

// A handler call of a delivery loop, reported when `Timed`. The loop is
// compiled once for each value and chosen once per pass, so that with no
// table installed a call carries nothing of the instrumentation.
template <bool Timed>
class HandlerCall : public HandlerCallScope {
  public:
    HandlerCall(const ZOLNotificationAgent* agent, const ZOLSharedObject* subscriber,
                ZOLDeliveryKind kind) noexcept
        : HandlerCallScope(true, agent, subscriber, kind) {}
};

template <>
class HandlerCall<false> {
  public:
    HandlerCall(const ZOLNotificationAgent*, const ZOLSharedObject*, ZOLDeliveryKind) noexcept {}
    void cancel() noexcept {}
};

}  // namespace zol_detail
