// SPDX-License-Identifier: Apache-2.0
// ZOLLiveCount.h
//
// Live-instance counters for the tests: a test class holds a Live<Tag>
// member, so that Live<Tag>::instances counts its objects and a fixture can
// check that a test leaves none behind. LiveCount is the one counter that the
// test classes of a file share when they are counted together (liveObjects).

#pragma once

#include <atomic>

namespace zol_test {

/// Live instances of the classes that hold a Live<Tag> member; a copy counts
/// as a new instance, an assignment changes nothing.
template <class Tag>
struct Live {
    static inline std::atomic<int> instances{0};
    Live() noexcept { ++instances; }
    Live(const Live&) noexcept { ++instances; }
    Live& operator=(const Live&) noexcept { return *this; }
    ~Live() { --instances; }
};

/// The counter of test objects counted together, and its count.
using LiveCount = Live<struct AnyTestObject>;
inline std::atomic<int>& liveObjects = LiveCount::instances;

}  // namespace zol_test
