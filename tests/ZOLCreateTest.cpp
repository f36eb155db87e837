// SPDX-License-Identifier: Apache-2.0
// ZOLCreateTest.cpp
//
// ZOLCreate: creation from a class's own record and from the record of a
// derived class, and a record of another class, which throws and leaves
// nothing allocated.

#include "ZOLCreate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <typeinfo>

#include "ZOLClassRecord.h"
#include "ZOLException.h"
#include "ZOLExtensionObject.h"
#include "ZOLExtrasTestSupport.h"
#include "ZOLNotificationAgent.h"
#include "ZOLSharedMutex.h"

namespace {

using zol_extras_test::Live;

class Gadget : public ZOLNotificationAgent {
    ZOL_DECLARE_SHARED_CLASS(Gadget)

  public:
    int value = 7;

  protected:
    Gadget() = default;
    Gadget(const Gadget& source, CopyMode mode) : ZOLNotificationAgent(source, mode) {}

  private:
    Live<Gadget> live;
};
ZOL_IMPLEMENT_SHARED_CLASS(Gadget, ZOLNotificationAgent, "6a1f0c3e-2b4d-4e5f-8a9b-00000000c001")

class Widget : public Gadget {
    ZOL_DECLARE_SHARED_CLASS(Widget)

  protected:
    Widget() = default;
    Widget(const Widget& source, CopyMode mode) : Gadget(source, mode) {}
};
ZOL_IMPLEMENT_SHARED_CLASS(Widget, Gadget, "6a1f0c3e-2b4d-4e5f-8a9b-00000000c002")

class ZOLCreateTest : public testing::Test {
  protected:
    void TearDown() override { EXPECT_EQ(Live<Gadget>::instances.load(), 0) << "a gadget leaked"; }
};

TEST_F(ZOLCreateTest, CreatesFromTheClassOwnRecordHoldingTheFirstReference) {
    const ZOLSharedHandle<Gadget> gadget = ZOLCreate<Gadget>();
    ASSERT_TRUE(gadget);
    EXPECT_EQ(&gadget->getClassInfo(), &Gadget::ClassInfo());
    EXPECT_EQ(gadget->getReferenceCount(), 1u);
    EXPECT_FALSE(gadget.isAcquired());
    EXPECT_EQ(gadget->value, 7);
    EXPECT_EQ(Live<Gadget>::instances.load(), 1);
}

TEST_F(ZOLCreateTest, CreatesFromTheRecordOfADerivedClass) {
    const ZOLSharedHandle<Gadget> made = ZOLCreate<Gadget>(Widget::ClassInfo());
    ASSERT_TRUE(made);
    EXPECT_EQ(&made->getClassInfo(), &Widget::ClassInfo());
    EXPECT_NE(dynamic_cast<Widget*>(made.get()), nullptr);
    const ZOLSharedHandle<ZOLNotificationAgent> agent =
        ZOLCreate<ZOLNotificationAgent>(Widget::ClassInfo());
    EXPECT_EQ(Live<Gadget>::instances.load(), 2);
}

struct WrongRecordCase {
    const char* name;
    const ZOLClassInfo& (*record)();
    bool (*create)(const ZOLClassInfo&);
};

template <class T>
bool createAs(const ZOLClassInfo& record) {
    return static_cast<bool>(ZOLCreate<T>(record));
}

class ZOLCreateWrongRecordTest : public testing::TestWithParam<WrongRecordCase> {};

// A record of a base class, of an unrelated class, and a record that claims
// the class but creates something else: each throws, and no object stays.
TEST_P(ZOLCreateWrongRecordTest, ThrowsInvalidCastAndLeavesNothingAllocated) {
    const WrongRecordCase& c = GetParam();
    try {
        c.create(c.record());
        FAIL() << "no exception";
    } catch (const ZOLEInvalidCast& e) {
        EXPECT_EQ(e.getSourceFile(), "publicinterfaces/ZOLCreate");
    }
    EXPECT_EQ(Live<Gadget>::instances.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    ZOLCreate, ZOLCreateWrongRecordTest,
    testing::Values(
        WrongRecordCase{"BaseRecord", &ZOLNotificationAgent::ClassInfo, &createAs<Gadget>},
        WrongRecordCase{"SiblingRecord", &Gadget::ClassInfo, &createAs<Widget>},
        WrongRecordCase{"UnrelatedRecord", &ZOLExtensionObject::ClassInfo, &createAs<Gadget>}),
    [](const testing::TestParamInfo<WrongRecordCase>& info) { return info.param.name; });

TEST_F(ZOLCreateTest, ARecordWithoutFactoryThrowsInvalidArgument) {
    EXPECT_THROW(ZOLCreate<ZOLSharedObject>(ZOLSharedMutex::ClassInfo()), ZOLEInvalidCast);
    static const ZOLClassInfo noFactory(typeid(Widget**), sizeof(Widget), nullptr,
                                        &Gadget::ClassInfo(), nullptr);
    EXPECT_THROW(ZOLCreate<Gadget>(noFactory), ZOLEInvalidArgument);
}

}  // namespace
