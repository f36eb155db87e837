// SPDX-License-Identifier: Apache-2.0
// ZOLVersionTest.cpp
//
// The version macros: they agree with each other and with the version of the
// project the headers were generated for, and ZOL_VERSION orders versions.

#include "ZOLVersion.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ZOLVersion, StringIsMajorMinorPatch) {
    const std::string composed = std::to_string(ZOL_VERSION_MAJOR) + "." +
                                 std::to_string(ZOL_VERSION_MINOR) + "." +
                                 std::to_string(ZOL_VERSION_PATCH);
    EXPECT_EQ(composed, ZOL_VERSION_STRING);
}

TEST(ZOLVersion, MatchesTheProjectVersion) {
    EXPECT_STREQ(ZOL_VERSION_STRING, ZOL_TEST_PROJECT_VERSION);
}

// ZOL_CHECKED is 1 exactly when the libraries were configured with ZOL_CHECKED.
TEST(ZOLVersion, SaysWhetherTheBuildIsChecked) {
    static_assert(ZOL_CHECKED == 0 || ZOL_CHECKED == 1);
    EXPECT_EQ(ZOL_CHECKED, ZOL_TEST_CHECKED);
}

TEST(ZOLVersion, NumberOrdersVersions) {
    static_assert(ZOL_VERSION ==
                  ZOL_VERSION_MAJOR * 10000 + ZOL_VERSION_MINOR * 100 + ZOL_VERSION_PATCH);
    static_assert(ZOL_VERSION_MINOR < 100 && ZOL_VERSION_PATCH < 100,
                  "ZOL_VERSION needs minor and patch below 100 to order versions");
    EXPECT_GE(ZOL_VERSION, 10000);
}

}  // namespace
