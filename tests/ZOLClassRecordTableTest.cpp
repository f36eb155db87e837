// SPDX-License-Identifier: Apache-2.0
// ZOLClassRecordTableTest.cpp
//
// The class records and class IDs of the library's six classes: each
// record's parent, factory, size, type and name, the four class IDs, the
// answers of objects for their most derived class, lineage across the whole
// tree, creation from the record, replication and duplication, and the order
// in which the library builds its statics at load.

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "ZOLClassInfo.h"
#include "ZOLCountedObject.h"
#include "ZOLDynamicObject.h"
#include "ZOLExtendibleObject.h"
#include "ZOLExtensionObject.h"
#include "ZOLNotificationAgent.h"
#include "ZOLNotificationBase.h"
#include "ZOLObjectModelModule.h"
#include "ZOLSharedHandle.h"
#include "ZOLSharedMutex.h"
#include "ZOLSharedObject.h"
#include "ZOLUUID.h"

namespace {

/// A notification class without a record of its own: it replicates as a
/// plain ZOLNotificationBase, which is how a test gets one.
class PlainMessage : public ZOLNotificationBase {
  public:
    PlainMessage() = default;
};

/// Takes a new dynamic object over at once: a shared object into a handle,
/// another counted object into a counted pointer, anything else into unique
/// ownership. Remembers the reference count that the object came with.
class Held {
  public:
    // The counted cast comes first because a shared object is counted too, and its count has to be
    // read before a handle adds to it. One of the three owning members below then takes the
    // object, picked by its dynamic class. A null argument fails the first cast, ends in owned as
    // null and makes get() return null, which the tests check for themselves.
    explicit Held(ZOLDynamicObject* object_) : object(object_) {
        if (auto* counted = dynamic_cast<ZOLCountedObject*>(object)) {
            // Read before the branches below take a reference of their own, so the value is what
            // the object arrived with: 0 from a factory or replicateObject, 1 from
            // duplicateObject.
            countAtAdoption = counted->getReferenceCount();
            if (auto* shared = dynamic_cast<ZOLSharedObject*>(counted)) {
                handle = ZOLSharedHandle<ZOLSharedObject>(shared);
            } else {
                // Reached by a counted object that is not a shared one, such as a ZOLSharedMutex,
                // whose parent is ZOLCountedObject.
                pointer = counted;
            }
        } else {
            // Reached by an uncounted object, such as a ZOLNotificationBase, which needs an
            // explicit delete, and by null.
            owned.reset(object);
        }
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    /// Gives back the reference that a duplicate came with, now that this
    /// holder has its own.
    void dropCallersReference() {
        // Meant for an object that came with a count of 1: this holder's own reference makes it 2,
        // and the removal brings it back to 1, so the end of the holder deletes the object. On an
        // object that came with 0 it would take away the holder's own reference instead. An
        // uncounted object is left alone.
        if (auto* counted = dynamic_cast<ZOLCountedObject*>(object)) counted->removeReference();
    }

    ZOLDynamicObject* get() const { return object; }
    // Null for a mutex, a notification or a null object, since only the ZOLSharedObject branch of
    // the constructor fills the handle.
    const ZOLSharedObject* shared() const { return handle.get(); }
    // Stays 0 for an uncounted object, so comparing it with 0 proves nothing about a notification.
    unsigned countAtAdoption = 0;

  private:
    // Used for access and casts; it keeps nothing alive. The lifetime rests on whichever of the
    // next three members the constructor filled.
    ZOLDynamicObject* object;
    ZOLSharedHandle<ZOLSharedObject> handle;
    ZOLCountedBase pointer;
    std::unique_ptr<ZOLDynamicObject> owned;
};

// Goes through the factory kept in the record of X, so it fits the rows whose factory field is
// true; a record without a factory gives null.
template <class X>
ZOLDynamicObject* fromRecord() {
    return X::ClassInfo().createObject();
}
// The record of ZOLSharedMutex has no factory, so the table needs a plain new to get an instance.
ZOLDynamicObject* newMutex() {
    return new ZOLSharedMutex();
}
// The temporary dies at the end of the statement, while the object it returned lives on and
// belongs to the caller.
ZOLDynamicObject* plainNotification() {
    return PlainMessage().replicateObject();
}

/// One line of the table of records.
struct RecordRow {
    const char* name;
    // A function and not a reference, so that a test can call it twice and compare the addresses
    // it gets.
    const ZOLClassInfo& (*record)();
    std::string (*className)();
    const ZOLClassInfo& (*parent)();
    // Points at the type_info because that cannot be copied into a row. It describes the pointer
    // type, for example ZOLSharedObject*, and not the class itself.
    const std::type_info* pointerType;
    std::size_t instanceSize;
    bool factory;
    const char* classID;          // null: the class has no class ID
    const ZOLUUID& (*id)();       // null: the class has no class ID
    ZOLDynamicObject* (*make)();  // a new object of exactly this class
    // Selects the rows for the copy tests. It is true for ZOLNotificationBase as well, although
    // that class has no factory: replicating and duplicating do not depend on one.
    bool creatable;               // it has creation members of its own
    // Looked at only for copies that are shared objects. Among those it is false for
    // ZOLExtensionObject, whose copies are expected to have no mutex at all.
    bool privateMutex;            // a default or duplicated object has its own mutex
};

// All six rows check the record, the four with a class ID check the ID, and the five creatable
// ones check copying. The fields of a row depend on each other: where factory is false, make must
// not go through the record, and classID and id are either both set or both null.
const RecordRow kRows[] = {
    {"ZOLSharedObject", &ZOLSharedObject::ClassInfo, &ZOLSharedObject::ClassName,
     &ZOLCountedObject::ClassInfo, &typeid(ZOLSharedObject*), sizeof(ZOLSharedObject), true,
     "8b77a43e-5b1d-11d2-9942-00207814a88a", &ZOLSharedObject::ClassID,
     &fromRecord<ZOLSharedObject>, true, true},
    {"ZOLSharedMutex", &ZOLSharedMutex::ClassInfo, &ZOLSharedMutex::ClassName,
     &ZOLCountedObject::ClassInfo, &typeid(ZOLSharedMutex*), sizeof(ZOLSharedMutex), false, nullptr,
     nullptr, &newMutex, false, false},
    {"ZOLNotificationAgent", &ZOLNotificationAgent::ClassInfo, &ZOLNotificationAgent::ClassName,
     &ZOLSharedObject::ClassInfo, &typeid(ZOLNotificationAgent*), sizeof(ZOLNotificationAgent),
     true, "8b77a43f-5b1d-11d2-9942-00207814a88a", &ZOLNotificationAgent::ClassID,
     &fromRecord<ZOLNotificationAgent>, true, true},
    {"ZOLNotificationBase", &ZOLNotificationBase::ClassInfo, &ZOLNotificationBase::ClassName,
     &ZOLDynamicObject::ClassInfo, &typeid(ZOLNotificationBase*), sizeof(ZOLNotificationBase),
     false, nullptr, nullptr, &plainNotification, true, false},
    {"ZOLExtendibleObject", &ZOLExtendibleObject::ClassInfo, &ZOLExtendibleObject::ClassName,
     &ZOLNotificationAgent::ClassInfo, &typeid(ZOLExtendibleObject*), sizeof(ZOLExtendibleObject),
     true, "8b77a44c-5b1d-11d2-9942-00207814a88a", &ZOLExtendibleObject::ClassID,
     &fromRecord<ZOLExtendibleObject>, true, true},
    {"ZOLExtensionObject", &ZOLExtensionObject::ClassInfo, &ZOLExtensionObject::ClassName,
     &ZOLNotificationAgent::ClassInfo, &typeid(ZOLExtensionObject*), sizeof(ZOLExtensionObject),
     true, "8b77a441-5b1d-11d2-9942-00207814a88a", &ZOLExtensionObject::ClassID,
     &fromRecord<ZOLExtensionObject>, true, false},
};

// Since keep is a plain function pointer, a lambda passed here cannot capture anything. Rows are
// copied in table order; of the six, the filter on id leaves four and the filter on creatable
// leaves five.
std::vector<RecordRow> rowsWhere(bool (*keep)(const RecordRow&)) {
    std::vector<RecordRow> out;
    for (const RecordRow& row : kRows) {
        if (keep(row)) out.push_back(row);
    }
    return out;
}

// Becomes part of the test name, so names in the table have to be unique and made of letters,
// digits or underscores, as GoogleTest requires.
std::string rowName(const testing::TestParamInfo<RecordRow>& info) {
    return info.param.name;
}

class ZOLClassRecordTableTest : public testing::TestWithParam<RecordRow> {
  protected:
    const RecordRow& row() const { return GetParam(); }
};

TEST_P(ZOLClassRecordTableTest, RecordIsBuiltAsTheTableSays) {
    const ZOLClassInfo& record = row().record();
    EXPECT_EQ(&row().record(), &record) << "one static record per class";
    // Addresses are compared, not contents: the parent link has to lead to the parent's one static
    // record, not to an equal one.
    EXPECT_EQ(record.getParent(), &row().parent());
    EXPECT_EQ(record.getSecondParent(), nullptr);
    EXPECT_EQ(record.getFactory() != nullptr, row().factory);
    EXPECT_EQ(record.getInstanceSize(), row().instanceSize);
    // Compared with == and not by address, because one type may have type_info objects at more
    // than one address.
    EXPECT_TRUE(record.getType() == *row().pointerType) << "built from a pointer to the class";
    EXPECT_EQ(record.getClassName(), row().name);
    EXPECT_EQ(row().className(), row().name);
}

TEST_P(ZOLClassRecordTableTest, ObjectAnswersForItsClass) {
    const Held held(row().make());
    ASSERT_NE(held.get(), nullptr);
    const ZOLDynamicObject& object = *held.get();
    EXPECT_EQ(&object.getClassInfo(), &row().record()) << "the same record, at the same address";
    EXPECT_EQ(object.getClassName(), row().className());
    EXPECT_TRUE(object.isInstanceOf(row().record()));
    EXPECT_TRUE(object.isDerivedFrom(row().record()));
    // Only shared objects can be asked for a class ID here. The assertion guards the call after
    // it, since shared() is null for the other classes.
    if (row().id != nullptr) {
        ASSERT_NE(held.shared(), nullptr);
        EXPECT_EQ(&held.shared()->getClassID(), &row().id());
    }
}

TEST_P(ZOLClassRecordTableTest, CreationFromTheRecordFollowsItsFactory) {
    // ZOLSharedMutex and ZOLNotificationBase take this path: createObject answers a missing
    // factory with null and does not throw.
    if (!row().factory) {
        EXPECT_EQ(row().record().createObject(), nullptr);
        return;
    }
    const Held held(row().record().createObject());
    ASSERT_NE(held.get(), nullptr);
    EXPECT_EQ(&held.get()->getClassInfo(), &row().record());
    EXPECT_EQ(held.countAtAdoption, 0u) << "a new counted object holds no reference yet";
}

INSTANTIATE_TEST_SUITE_P(Classes, ZOLClassRecordTableTest, testing::ValuesIn(kRows), rowName);

// ---- class IDs ----

class ZOLClassRecordTableIdTest : public ZOLClassRecordTableTest {};

TEST_P(ZOLClassRecordTableIdTest, ClassIdIsTheTablesText) {
    const ZOLUUID& id = row().id();
    const ZOLUUID text(row().classID);
    // Neither ID being less than the other makes them equal under the ordering. The text form is
    // then compared on its own, so the letter case of toString counts too.
    EXPECT_FALSE(id < text);
    EXPECT_FALSE(text < id);
    EXPECT_EQ(id.toString(), row().classID);
    EXPECT_EQ(&row().id(), &id) << "one static class ID per class";
}

INSTANTIATE_TEST_SUITE_P(
    Classes, ZOLClassRecordTableIdTest,
    testing::ValuesIn(rowsWhere([](const RecordRow& row) { return row.id != nullptr; })), rowName);

TEST(ZOLClassRecordTableIds, FourClassIdsAreDistinct) {
    const std::vector<RecordRow> rows =
        rowsWhere([](const RecordRow& row) { return row.id != nullptr; });
    // A fixed number, so that a row gaining or losing its ID fails here instead of silently
    // changing the pairs compared below.
    ASSERT_EQ(rows.size(), 4u);
    for (const RecordRow& first : rows) {
        for (const RecordRow& second : rows) {
            // Skips a row only against itself, by address, so two rows with the same ID would
            // still meet. Four rows give 4 * 3 = 12 comparisons.
            if (&first == &second) continue;
            EXPECT_TRUE(first.id() < second.id() || second.id() < first.id())
                << first.name << " and " << second.name;
        }
    }
}

// ---- replication and duplication ----

class ZOLClassRecordTableCopyTest : public ZOLClassRecordTableTest {
  protected:
    /// A copy is of the source's class, distinct from it, and has a mutex of
    /// its own exactly where the table says.
    void expectFreshObjectOfTheClass(const Held& source, const Held& copy) {
        // A failed assertion returns from this helper alone; the calling test carries on after it.
        ASSERT_NE(copy.get(), nullptr);
        EXPECT_NE(copy.get(), source.get());
        EXPECT_EQ(&copy.get()->getClassInfo(), &row().record());
        // The ZOLNotificationBase copy leaves here, as it is not a shared object and has no mutex
        // to look at.
        if (copy.shared() == nullptr) return;
        const ZOLSharedMutex* mutex = copy.shared()->getSharedMutex();
        if (!row().privateMutex) {
            EXPECT_EQ(mutex, nullptr);
            return;
        }
        ASSERT_NE(mutex, nullptr);
        EXPECT_NE(mutex, source.shared()->getSharedMutex());
        // An exact match, so the source must not be among the clients of the copy's mutex. The
        // const_cast only fits the element type of getClients.
        EXPECT_EQ(mutex->getClients(),
                  (std::vector<ZOLSharedObject*>{const_cast<ZOLSharedObject*>(copy.shared())}));
        EXPECT_EQ(mutex->getReferenceCount(), 1u) << "held by its object alone";
    }
};

TEST_P(ZOLClassRecordTableCopyTest, ReplicateGivesANewDefaultObject) {
    const Held source(row().make());
    ASSERT_NE(source.get(), nullptr);
    const Held copy(source.get()->replicateObject());
    expectFreshObjectOfTheClass(source, copy);
    EXPECT_EQ(copy.countAtAdoption, 0u) << "a replicated object holds no reference yet";
}

TEST_P(ZOLClassRecordTableCopyTest, DuplicateGivesACopyOfTheClass) {
    const Held source(row().make());
    ASSERT_NE(source.get(), nullptr);
    Held copy(source.get()->duplicateObject(ZOLDynamicObject::CopyDefault));
    if (copy.shared() != nullptr) {
        EXPECT_EQ(copy.countAtAdoption, 1u)
            << "a counted duplicate comes with the caller's reference";
        // The holder made the count 2. Without this step it would fall to 1 when the holder ends,
        // and the object would outlive the test.
        copy.dropCallersReference();
    }
    expectFreshObjectOfTheClass(source, copy);
}

INSTANTIATE_TEST_SUITE_P(
    Classes, ZOLClassRecordTableCopyTest,
    testing::ValuesIn(rowsWhere([](const RecordRow& row) { return row.creatable; })), rowName);

// ---- lineage across the tree ----

struct TreeNode {
    const char* name;
    const ZOLClassInfo& (*record)();
    int parent;  // index into kTree; -1 for the root
};

// Parents are positions in this array, so a node inserted in the middle shifts the numbers that
// follow. ZOLExtendibleObject at 6, for example, leads to 4, 2, 1 and 0.
const TreeNode kTree[] = {
    {"ZOLDynamicObject", &ZOLDynamicObject::ClassInfo, -1},
    {"ZOLCountedObject", &ZOLCountedObject::ClassInfo, 0},
    {"ZOLSharedObject", &ZOLSharedObject::ClassInfo, 1},
    {"ZOLSharedMutex", &ZOLSharedMutex::ClassInfo, 1},
    {"ZOLNotificationAgent", &ZOLNotificationAgent::ClassInfo, 2},
    {"ZOLNotificationBase", &ZOLNotificationBase::ClassInfo, 0},
    {"ZOLExtendibleObject", &ZOLExtendibleObject::ClassInfo, 4},
    {"ZOLExtensionObject", &ZOLExtensionObject::ClassInfo, 4},
};
constexpr int kTreeSize = static_cast<int>(sizeof(kTree) / sizeof(kTree[0]));

/// Whether `ancestor` is `node` or lies on its parent chain in kTree.
bool descendsFrom(int node, int ancestor) {
    // Starts at the node itself, so a class counts as its own ancestor. The walk ends because each
    // parent in kTree stands at a smaller index than its child, down to the root's -1.
    for (int at = node; at >= 0; at = kTree[at].parent) {
        if (at == ancestor) return true;
    }
    return false;
}

class ZOLClassRecordTableLineageTest : public testing::TestWithParam<int> {};

TEST_P(ZOLClassRecordTableLineageTest, DerivedFromExactlyItsAncestors) {
    const TreeNode& node = kTree[GetParam()];
    for (int other = 0; other < kTreeSize; ++other) {
        SCOPED_TRACE(kTree[other].name);
        // Checks the pairs that must be false as well as those that must be true.
        // ZOLExtendibleObject, at 6, is derived from 0, 1, 2, 4 and 6, but an instance of 6 alone.
        EXPECT_EQ(node.record().isDerivedFrom(kTree[other].record()),
                  descendsFrom(GetParam(), other));
        EXPECT_EQ(node.record().isInstanceOf(kTree[other].record()), other == GetParam());
    }
}

INSTANTIATE_TEST_SUITE_P(Tree, ZOLClassRecordTableLineageTest, testing::Range(0, kTreeSize),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(kTree[info.param].name);
                         });

TEST(ZOLClassRecordTableObjects, ExtendibleHeldAsASharedObjectAnswersAsExtendible) {
    const Held held(ZOLExtendibleObject::ClassInfo().createObject());
    // A second handle to an object that held already owns, so both count a reference and the
    // object goes with the last of them.
    const ZOLSharedHandle<ZOLSharedObject> handle(const_cast<ZOLSharedObject*>(held.shared()));
    ASSERT_TRUE(handle);
    // Asked of the handle with a dot, not of the object with an arrow: the handle has to answer
    // for the object it refers to and not for its static type, ZOLSharedObject.
    EXPECT_EQ(&handle.getClassInfo(), &ZOLExtendibleObject::ClassInfo());
    EXPECT_EQ(handle.getClassName(), "ZOLExtendibleObject");
    EXPECT_EQ(&handle->getClassID(), &ZOLExtendibleObject::ClassID());
    EXPECT_TRUE(handle.isDerivedFrom(ZOLSharedObject::ClassInfo()));
    EXPECT_TRUE(handle.isDerivedFrom(ZOLExtendibleObject::ClassInfo()));
    EXPECT_FALSE(handle.isDerivedFrom(ZOLExtensionObject::ClassInfo()));
    EXPECT_FALSE(handle.isInstanceOf(ZOLSharedObject::ClassInfo()));
    EXPECT_TRUE(handle.isInstanceOf(ZOLExtendibleObject::ClassInfo()));
}

// ---- load order ----

TEST(ZOLClassRecordTableLoad, StaticsAreBuiltInOrderAfterTheRuntimesOwn) {
    const unsigned long trace = ZOLObjectTrace.getConstructionSequence();
    const struct {
        const char* name;
        unsigned long sequence;
    } order[] = {
        {"ZOLObjectTrace", trace},
        {"ZOLExtendibleObject", ZOLExtendibleObject::ClassInfo().getConstructionSequence()},
        {"ZOLExtensionObject", ZOLExtensionObject::ClassInfo().getConstructionSequence()},
        {"ZOLNotificationAgent", ZOLNotificationAgent::ClassInfo().getConstructionSequence()},
        {"ZOLNotificationBase", ZOLNotificationBase::ClassInfo().getConstructionSequence()},
        {"ZOLSharedMutex", ZOLSharedMutex::ClassInfo().getConstructionSequence()},
        {"ZOLSharedObject", ZOLSharedObject::ClassInfo().getConstructionSequence()},
    };
    // One after the other: nothing else with a place in the sequence is
    // built between them.
    for (unsigned long i = 0; i < std::size(order); ++i) {
        // The numbers must be consecutive, not merely ascending: ZOLSharedObject, at index 6, has
        // to be trace + 6. A derived class may come before its parent, as ZOLExtendibleObject
        // comes before ZOLNotificationAgent.
        EXPECT_EQ(order[i].sequence, trace + i) << order[i].name;
    }
    // The records of the two root classes only have to come earlier; their distance from the trace
    // object is left open.
    EXPECT_LT(ZOLDynamicObject::ClassInfo().getConstructionSequence(), trace);
    EXPECT_LT(ZOLCountedObject::ClassInfo().getConstructionSequence(), trace);
}

}  // namespace
