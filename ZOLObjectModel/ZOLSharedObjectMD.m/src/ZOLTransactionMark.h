// ZOLTransactionMark.h
//
// Library-internal: whether the group's write transaction that the calling
// thread owns was abandoned.

#pragma once

#include "ZOLSharedMutex.h"

namespace zol_detail {

struct TransactionMark {
    /// Whether the calling thread owns an abandoned write transaction of `mutex`.
    static bool isSet(const ZOLSharedMutex& mutex) noexcept { return mutex.transactionAbandoned(); }
};

}  // namespace zol_detail
