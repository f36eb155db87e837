// SPDX-License-Identifier: Apache-2.0
// ZOLSubscriptionRules.h
//
// Library-internal: the rules every subscription keeps, whatever made it: a
// handler (or hook) can be called, and the countdown of its deliveries,
// shared by the agent's entries and the queued subscriptions' channels.

#pragma once

#include <cstdint>

#include "ZOLException.h"
#include "ZOLFunctor.h"

namespace zol_detail {

// A handler or hook is called through its body on its callee: both must be
// there. Throws ZOLEInvalidArgument naming `source` and `line` otherwise.
inline void requireCallable(const ZOLBaseFunctor& functor, const char* source, int line) {
    if (!functor.hasBody()) {
        throw ZOLEInvalidArgument(u"The functor has no body and cannot be called", source, line);
    }
    if (functor.getCallee() == nullptr) {
        throw ZOLEInvalidArgument(u"The functor is bound to no object and cannot be called", source,
                                  line);
    }
}

// The countdown a subscription of `count` deliveries starts with: negative is
// unlimited, n > 0 lasts n deliveries, and 0 lasts one, like 1.
inline constexpr std::int32_t startCountdown(int count) noexcept {
    return count == 0 ? 1 : static_cast<std::int32_t>(count);
}

// Counts one delivery down; true when it was the last, after which the
// subscription is retired. A countdown at 0 has run out and counts no more.
inline bool countDownDelivery(std::int32_t& remaining) noexcept {
    if (remaining <= 0) return false;
    return --remaining == 0;
}

}  // namespace zol_detail
