// SPDX-License-Identifier: Apache-2.0
// ZOLClassRecordInlineTest.cpp
//
// The inline forms of the implementing macros (ZOLClassRecord.h): classes
// defined in a header that two sources include (this one and
// tests/inline/ZOLHeaderClassSecond.cpp) link, and both sources see one
// record, one class ID, and objects that answer with them.

#include "ZOLHeaderClass.h"

#include <gtest/gtest.h>

#include <memory>

#include "ZOLCreate.h"

namespace {

using namespace zol_inline_test;

TEST(ZOLClassRecordInline, BothSourcesShareOneRecordAndOneClassID) {
    EXPECT_EQ(&Sketch::ClassInfo(), &sketchRecordSeenBySecondSource());
    EXPECT_EQ(&Sketch::ClassID(), &sketchIDSeenBySecondSource());
    EXPECT_EQ(Sketch::ClassID(), ZOLUUID("3c0d5e7a-1f2b-4c6d-8e9f-00000000c701"));
    EXPECT_EQ(&Stroke::ClassInfo(), &strokeRecordSeenBySecondSource());
    EXPECT_EQ(Sketch::ClassName(), "zol_inline_test::Sketch");
    EXPECT_TRUE(Sketch::ClassInfo().isDerivedFrom(ZOLNotificationAgent::ClassInfo()));
}

TEST(ZOLClassRecordInline, ObjectsMadeInEitherSourceAnswerWithTheRecord) {
    const ZOLSharedHandle<Sketch> here = ZOLCreate<Sketch>();
    const ZOLSharedHandle<Sketch> there = sketchMadeBySecondSource();
    ASSERT_TRUE(here && there);
    EXPECT_EQ(&here->getClassInfo(), &there->getClassInfo());
    EXPECT_EQ(&there->getClassID(), &Sketch::ClassID());
    const std::unique_ptr<ZOLNotificationBase> copy(Stroke().clone());
    ASSERT_TRUE(copy);
    EXPECT_EQ(&copy->getClassInfo(), &Stroke::ClassInfo());
}

}  // namespace
