// ZOLTransactionMark.h
//
// Library-internal: the mark of an abandoned write transaction, kept on the
// group's mutex. ZOLWriteTransaction sets it; the group's agents read it when
// the transaction ends and drop what is pending instead of delivering it.

#pragma once

#include <atomic>

#include "ZOLSharedMutex.h"

namespace zol_detail {

/// Only the owner thread sets the mark, while it holds the mutex at write
/// level; the mutex clears it when it is freed, so the mark never outlives
/// the transaction it was set in.
struct TransactionMark {
    static void set(const ZOLSharedMutex& mutex) noexcept {
        mutex.abandoned.store(true, std::memory_order_relaxed);
    }
    /// Whether the calling thread owns an abandoned write transaction of `mutex`.
    static bool isSet(const ZOLSharedMutex& mutex) noexcept {
        return mutex.abandoned.load(std::memory_order_relaxed) && mutex.isWriteLocked();
    }
};

}  // namespace zol_detail
