// SPDX-License-Identifier: Apache-2.0
// ZOLLockOrderHooks.h
//
// The shared mutex's calls into the lock-order checker (ZOLLockOrder.h):
// before an acquisition that may block, when the mutex is freed, and when it
// is destroyed. Without ZOL_LOCK_ORDER_CHECKS they are inline and do nothing,
// so the mutex calls them unconditionally. Private to the library.

#pragma once

class ZOLSharedMutex;

namespace zol_detail {

#if defined(ZOL_LOCK_ORDER_CHECKS)
inline constexpr bool kLockOrderChecks = true;
#else
inline constexpr bool kLockOrderChecks = false;
#endif

// The checker itself (ZOLLockOrder.cpp), built in either case.
void recordAcquiring(const ZOLSharedMutex* mutex) noexcept;
void recordReleased(const ZOLSharedMutex* mutex) noexcept;
void recordDestroyed(const ZOLSharedMutex* mutex) noexcept;

inline void lockOrderAcquiring(const ZOLSharedMutex* mutex) noexcept {
    if constexpr (kLockOrderChecks) recordAcquiring(mutex);
}
inline void lockOrderReleased(const ZOLSharedMutex* mutex) noexcept {
    if constexpr (kLockOrderChecks) recordReleased(mutex);
}
inline void lockOrderDestroyed(const ZOLSharedMutex* mutex) noexcept {
    if constexpr (kLockOrderChecks) recordDestroyed(mutex);
}

}  // namespace zol_detail
