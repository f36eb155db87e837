// SPDX-License-Identifier: Apache-2.0
// ZOLEventsTest.cpp
//
// ZOLEvents: masks of integers and enumerators, built at compile time. That
// a number outside 0-63 does not compile is checked by the CTest pair
// events_in_range / events_out_of_range (tests/compile/ZOLEventsRange.cpp).

#include "ZOLEvents.h"

#include <gtest/gtest.h>

#include <bitset>

namespace {

enum Plain : unsigned { First = 0, Fifth = 5 };
enum class Scoped : int { Last = 63 };

TEST(ZOLEvents, SetsTheBitsOfTheGivenNumbers) {
    constexpr std::bitset<64> mask = ZOLEvents(1, 3);
    static_assert(mask[1] && mask[3] && !mask[0] && !mask[2]);
    EXPECT_EQ(mask, std::bitset<64>().set(1).set(3));
}

TEST(ZOLEvents, TakesEnumeratorsAndTheEdgesOfTheRange) {
    constexpr std::bitset<64> mask = ZOLEvents(First, Fifth, Scoped::Last);
    EXPECT_EQ(mask, std::bitset<64>().set(0).set(5).set(63));
}

TEST(ZOLEvents, RepeatedNumbersCountOnceAndNoneGivesTheEmptyMask) {
    EXPECT_EQ(ZOLEvents(2, 2, 2), std::bitset<64>(4));
    EXPECT_TRUE(ZOLEvents().none());
    EXPECT_EQ(ZOLEvents(7, 7).count(), 1u);
}

}  // namespace
