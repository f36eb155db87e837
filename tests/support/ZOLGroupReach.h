// SPDX-License-Identifier: Apache-2.0
// ZOLGroupReach.h
//
// zol_test::anotherThreadGetsTheGroup: whether a second thread can take a
// lock group within a bound, for tests of levels that must not outlive the
// holder that took them.

#pragma once

#include <chrono>
#include <future>
#include <thread>

#include "ZOLSharedObject.h"

namespace zol_test {

/// Whether another thread takes and gives back a read level on the group of
/// `object` within `limit`. When it cannot, the calling thread gives back the
/// levels it still holds there, so that the other thread ends and is joined.
inline bool anotherThreadGetsTheGroup(ZOLSharedObject& object,
                                      std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::promise<void> got;
    std::future<void> gotten = got.get_future();
    std::thread other([&object, &got] {
        object.acquireReadLock();
        object.releaseLock();
        got.set_value();
    });
    const bool reached = gotten.wait_for(limit) == std::future_status::ready;
    for (int tries = 0; !reached && object.isLocked() && tries < 100000; ++tries) {
        try {
            object.releaseLock();
        } catch (...) {
        }
    }
    other.join();
    return reached;
}

}  // namespace zol_test
