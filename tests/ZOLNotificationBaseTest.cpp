// SPDX-License-Identifier: Apache-2.0
// ZOLNotificationBaseTest.cpp
//
// The notification base: its class record, cloning of the base and of derived
// classes with and without a duplication of their own, the fresh state of a
// duplicate, orphaning, assignment and the no-op apply.

#include "ZOLNotificationBase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "ZOLExtendibleObject.h"
#include "ZOLSharedHandle.h"

namespace {

// Number of live Reading objects. Each constructor adds one and the destructor takes one away, so
// a test can count clones exactly and see a leak as a value above zero.
std::atomic<int> liveNotes{0};

/// A notification with data and a duplication of its own.
class Reading : public ZOLNotificationBase {
    ZOL_DECLARE_CLASS(Reading)

  public:
    explicit Reading(int value_) : value(value_) { ++liveNotes; }
    // Written out because an implicit copy would not be counted, while its destructor would still
    // subtract, leaving liveNotes below zero.
    Reading(const Reading& source) : ZOLNotificationBase(source), value(source.value) {
        ++liveNotes;
    }
    ~Reading() override { --liveNotes; }

    void orphan() { orphanObject(); }

    int value = 0;

  protected:
    Reading() { ++liveNotes; }
    // Passes the mode on to the base; value is a plain int, so shallow and deep copies of it are
    // the same.
    Reading(const Reading& source, CopyMode mode)
        : ZOLNotificationBase(source, mode), value(source.value) {
        ++liveNotes;
    }
};

ZOL_IMPLEMENT_CLASS(Reading, ZOLNotificationBase)

/// A derived class that has no class record of its own.
class Unrecorded : public ZOLNotificationBase {
  public:
    Unrecorded() = default;
};

/// A derived class that clones itself by overriding clone.
class SelfCloning : public ZOLNotificationBase {
  public:
    SelfCloning() = default;
    ZOLNotificationBase* clone() const override { return new SelfCloning(*this); }
};

/// A plain ZOLNotificationBase, built through the public copy constructor.
ZOLNotificationBase plainBase() {
    // The base is reached by slicing: the copy constructor takes just the base part of an
    // Unrecorded, so the returned object's dynamic type is exactly ZOLNotificationBase.
    const Unrecorded source;
    return ZOLNotificationBase(source);
}

/// An extendible object for apply to be given.
class Target : public ZOLExtendibleObject {
  public:
    Target() = default;
};

TEST(ZOLNotificationBase, ClassRecordHasDynamicObjectParentAndNoFactory) {
    const ZOLClassInfo& record = ZOLNotificationBase::ClassInfo();
    EXPECT_EQ(record.getParent(), &ZOLDynamicObject::ClassInfo());
    EXPECT_EQ(record.getSecondParent(), nullptr);
    EXPECT_EQ(record.getFactory(), nullptr);
    // Without a factory the record answers a request for an object with null, which callers have
    // to check.
    EXPECT_EQ(record.createObject(), nullptr);
    EXPECT_EQ(ZOLNotificationBase::ClassName(), "ZOLNotificationBase");
    EXPECT_EQ(record.getInstanceSize(), sizeof(ZOLNotificationBase));
    EXPECT_TRUE(record.isDerivedFrom(ZOLDynamicObject::ClassInfo()));
}

TEST(ZOLNotificationBase, ReplicateWorksWithoutFactoryInTheRecord) {
    const ZOLNotificationBase base = plainBase();
    // Replication must not go through the record's factory, since there is none. The caller owns
    // the result.
    std::unique_ptr<ZOLDynamicObject> fresh(base.replicateObject());
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh.get(), &base);
    EXPECT_EQ(&fresh->getClassInfo(), &ZOLNotificationBase::ClassInfo());
    EXPECT_EQ(fresh->getClassName(), "ZOLNotificationBase");
}

TEST(ZOLNotificationBase, InstanceAnswersForItsRecord) {
    const ZOLNotificationBase base = plainBase();
    EXPECT_EQ(&base.getClassInfo(), &ZOLNotificationBase::ClassInfo());
    EXPECT_TRUE(base.isInstanceOf(ZOLNotificationBase::ClassInfo()));
    // isInstanceOf asks for the exact class, while isDerivedFrom also accepts ancestors; hence the
    // opposite answers for the same record.
    EXPECT_FALSE(base.isInstanceOf(ZOLDynamicObject::ClassInfo()));
    EXPECT_TRUE(base.isDerivedFrom(ZOLDynamicObject::ClassInfo()));
    EXPECT_FALSE(base.isDerivedFrom(Reading::ClassInfo()));
}

TEST(ZOLNotificationBase, CloneOfBaseIsAnIndependentBaseObject) {
    const ZOLNotificationBase base = plainBase();
    std::unique_ptr<ZOLNotificationBase> first(base.clone());
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first.get(), &base);
    EXPECT_EQ(&first->getClassInfo(), &ZOLNotificationBase::ClassInfo());

    std::unique_ptr<ZOLNotificationBase> second(first->clone());
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second.get(), first.get());
    first.reset();  // destroying the cloned object leaves its clone intact
    EXPECT_EQ(&second->getClassInfo(), &ZOLNotificationBase::ClassInfo());
    EXPECT_FALSE(second->isOrphaned());
}

TEST(ZOLNotificationBase, CloneOfDerivedClassWithDuplicationIsOfThatClass) {
    {
        // The inner block ends the life of both the original and its clone before the final count:
        // 2 inside, 0 after it.
        const Reading reading(42);
        std::unique_ptr<ZOLNotificationBase> copy(reading.clone());
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(&copy->getClassInfo(), &Reading::ClassInfo());
        EXPECT_EQ(copy->getClassName(), Reading::ClassName());
        auto* typed = dynamic_cast<Reading*>(copy.get());
        ASSERT_NE(typed, nullptr);
        EXPECT_NE(typed, &reading);
        EXPECT_EQ(typed->value, 42);
        // Writing 7 into the clone while the original still reads 42 shows that the two share no
        // data.
        typed->value = 7;
        EXPECT_EQ(reading.value, 42);
        EXPECT_EQ(liveNotes.load(), 2);
    }
    EXPECT_EQ(liveNotes.load(), 0);
}

TEST(ZOLNotificationBase, DerivedRecordNamesTheBaseAsParent) {
    EXPECT_EQ(Reading::ClassInfo().getParent(), &ZOLNotificationBase::ClassInfo());
    EXPECT_NE(Reading::ClassInfo().getFactory(), nullptr);
    EXPECT_TRUE(Reading::ClassInfo().isDerivedFrom(ZOLNotificationBase::ClassInfo()));
    EXPECT_FALSE(Reading::ClassInfo().isInstanceOf(ZOLNotificationBase::ClassInfo()));
}

TEST(ZOLNotificationBase, CloneOfDerivedClassWithoutRecordIsABaseObject) {
    const Unrecorded source;
    std::unique_ptr<ZOLNotificationBase> copy(source.clone());
    ASSERT_NE(copy, nullptr);
    // Unrecorded declares no record or duplication, so clone uses what it inherits and copies the
    // base part alone. A derived class that needs to keep its type must supply one or the other.
    EXPECT_EQ(&copy->getClassInfo(), &ZOLNotificationBase::ClassInfo());
    EXPECT_EQ(dynamic_cast<Unrecorded*>(copy.get()), nullptr);
}

TEST(ZOLNotificationBase, DerivedClassMayOverrideClone) {
    const SelfCloning source;
    std::unique_ptr<ZOLNotificationBase> copy(source.clone());
    ASSERT_NE(copy, nullptr);
    // SelfCloning has no record either; its type survives because the override calls its own copy
    // constructor.
    EXPECT_NE(dynamic_cast<SelfCloning*>(copy.get()), nullptr);
}

TEST(ZOLNotificationBase, DuplicateOfOrphanedNotificationIsNotOrphaned) {
    Reading reading(5);
    reading.orphan();
    // Guards the checks below: had orphaning failed, each duplicate would be unorphaned for the
    // wrong reason.
    ASSERT_TRUE(reading.isOrphaned());

    std::unique_ptr<ZOLNotificationBase> cloned(reading.clone());
    ASSERT_NE(cloned, nullptr);
    EXPECT_FALSE(cloned->isOrphaned());
    EXPECT_EQ(static_cast<Reading*>(cloned.get())->value, 5);

    // Calls duplicateObject directly, so that neither copy mode carries the flag over; the copy
    // constructor below is the remaining route.
    for (auto mode : {ZOLDynamicObject::CopyShallow, ZOLDynamicObject::CopyDeep}) {
        std::unique_ptr<ZOLDynamicObject> duplicate(reading.duplicateObject(mode));
        ASSERT_NE(duplicate, nullptr);
        EXPECT_FALSE(duplicate->isOrphaned());
    }

    const Reading copied(reading);
    EXPECT_FALSE(copied.isOrphaned());
}

TEST(ZOLNotificationBase, OrphaningTwiceHasTheEffectOfOnce) {
    Reading reading(1);
    EXPECT_FALSE(reading.isOrphaned());
    reading.orphan();
    EXPECT_TRUE(reading.isOrphaned());
    reading.orphan();
    EXPECT_TRUE(reading.isOrphaned());
    EXPECT_EQ(reading.value, 1);
}

TEST(ZOLNotificationBase, AssignmentReturnsTargetAndKeepsItsOrphanedFlag) {
    ZOLNotificationBase target = plainBase();
    Reading orphaned(3);
    orphaned.orphan();
    // The assignment slices the Reading. The flag belongs to the object and not to its content:
    // the source's is true, the target's was false and has to stay so.
    ZOLNotificationBase& result = (target = orphaned);
    EXPECT_EQ(&result, &target);
    EXPECT_FALSE(target.isOrphaned());
}

TEST(ZOLNotificationBase, ApplyLeavesTheExtendibleObjectAndItsCountAsTheyWere) {
    ZOLSharedHandle<ZOLExtendibleObject> target(new Target);
    ASSERT_TRUE(target);
    // Taken after the handle exists and compared later, so any reference that apply takes must be
    // given back by the time it returns.
    const unsigned before = target->getReferenceCount();

    Reading reading(9);
    reading.apply(target);
    EXPECT_EQ(target->getReferenceCount(), before);
    EXPECT_FALSE(target->isOrphaned());
    EXPECT_FALSE(target->isLocked());
    ZOLSharedList<ZOLExtensionObject> extensions;
    target->getExtensions(extensions);
    EXPECT_TRUE(extensions.empty());

    ZOLNotificationBase base = plainBase();
    base.apply(ZOLSharedHandle<ZOLExtendibleObject>());  // an empty handle is fine too
    base.apply(target);
    EXPECT_EQ(target->getReferenceCount(), before);
}

}  // namespace
