// SPDX-License-Identifier: Apache-2.0
// ZOLModuleTest.cpp

#include <gtest/gtest.h>

#include "ZOLObjectModel.h"

// Calls the object model's marker function and compares the global trace log's name, level and
// format with fixed values.
TEST(ZOLModule, MarkerReturnsOne) {
    EXPECT_EQ(MORAVEK_KESTA_INTERNAL_ZOLObjectModel(), 1);
}

TEST(ZOLModule, TraceLogIsBuiltAsGiven) {
    EXPECT_EQ(ZOLObjectTrace.getName(), "ZOLObjectTrace");
    EXPECT_EQ(ZOLObjectTrace.getLevel(), 3);
    EXPECT_EQ(ZOLObjectTrace.getFormat(), "DefaultFormat");
}
