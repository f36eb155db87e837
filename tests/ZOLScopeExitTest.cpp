// SPDX-License-Identifier: Apache-2.0
// ZOLScopeExitTest.cpp
//
// ZOLScopeExit: the action runs once at the end of the scope, on a return and
// on unwinding alike, not at all once dismissed, and a throwing action's
// exception leaves the scope.

#include "ZOLScopeExit.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <type_traits>

namespace {

TEST(ZOLScopeExitTest, RunsOnceOnReturnAndOnUnwinding) {
    int runs = 0;
    {
        const ZOLScopeExit count([&]() noexcept { ++runs; });
        EXPECT_EQ(runs, 0);
    }
    EXPECT_EQ(runs, 1);
    EXPECT_THROW(
        {
            const ZOLScopeExit count([&]() noexcept { ++runs; });
            throw std::runtime_error("unwind");
        },
        std::runtime_error);
    EXPECT_EQ(runs, 2);
}

TEST(ZOLScopeExitTest, DismissedActionDoesNotRun) {
    int runs = 0;
    {
        ZOLScopeExit count([&]() noexcept { ++runs; });
        count.dismiss();
    }
    EXPECT_EQ(runs, 0);
}

// The destructor is noexcept exactly when the action is.
TEST(ZOLScopeExitTest, ThrowingActionPassesItsExceptionOn) {
    auto quiet = []() noexcept {};
    auto loud = [] { throw std::logic_error("from the action"); };
    static_assert(std::is_nothrow_destructible_v<ZOLScopeExit<decltype(quiet)>>);
    static_assert(!std::is_nothrow_destructible_v<ZOLScopeExit<decltype(loud)>>);
    EXPECT_THROW({ const ZOLScopeExit fail(loud); }, std::logic_error);
}

}  // namespace
