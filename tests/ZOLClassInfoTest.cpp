// SPDX-License-Identifier: Apache-2.0
// ZOLClassInfoTest.cpp
//
// Class records: lineage through both parents, instance checks, the order of
// records, plain class names, creation from a record, and the creation members
// that ZOL_DECLARE_CLASS / ZOL_IMPLEMENT_CLASS give a class (replication,
// duplication, allocation failure, a throwing constructor).

#include "ZOLClassInfo.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "ZOLClassRecord.h"
#include "ZOLCountedObject.h"
#include "ZOLDynamicObject.h"
#include "ZOLSysAllocation.h"

// The test classes live at global scope so that their records carry plain
// names, as the library's own classes do.

/// Plain dynamic object with a live-instance counter.
class ZOLClassInfoTestShape : public ZOLDynamicObject {
    ZOL_DECLARE_CLASS(ZOLClassInfoTestShape)

  public:
    // Both constructors count up because the destructor counts down; a constructor that skipped
    // this would leave the counter below zero when the creation fixture checks it.
    ZOLClassInfoTestShape() noexcept { ++live; }
    // Copies side from the source but takes copyMode from the argument, so a test can read off the
    // duplicate which mode reached the constructor.
    ZOLClassInfoTestShape(const ZOLClassInfoTestShape& source, CopyMode mode) noexcept
        : ZOLDynamicObject(source), side(source.side), copyMode(mode) {
        ++live;
    }
    ~ZOLClassInfoTestShape() override { --live; }

    // Shared with derived circles, so creating one circle also moves this from 0 to 1. Nothing
    // resets it, so an object leaked by one creation test makes the later ones in the same process
    // fail too.
    static inline int live = 0;
    int side = 0;
    int copyMode = -1;
};
// The second argument becomes the record's first parent, so it has to name the direct base.
// Lineage checks climb from there.
ZOL_IMPLEMENT_CLASS(ZOLClassInfoTestShape, ZOLDynamicObject)

/// Derived from the shape: lineage through a user class.
class ZOLClassInfoTestCircle : public ZOLClassInfoTestShape {
    ZOL_DECLARE_CLASS(ZOLClassInfoTestCircle)

  public:
    ZOLClassInfoTestCircle() noexcept = default;
    // Hands the mode to the shape, which records it and counts the instance; only radius is left
    // to copy here.
    ZOLClassInfoTestCircle(const ZOLClassInfoTestCircle& source, CopyMode mode) noexcept
        : ZOLClassInfoTestShape(source, mode), radius(source.radius) {}

    int radius = 0;
};
ZOL_IMPLEMENT_CLASS(ZOLClassInfoTestCircle, ZOLClassInfoTestShape)

/// Counted object with a live-instance counter.
class ZOLClassInfoTestDocument : public ZOLCountedObject {
    ZOL_DECLARE_CLASS(ZOLClassInfoTestDocument)

  public:
    // The 0 starts the object without references, so a freshly created one reports a count of 0
    // until a holder takes it.
    ZOLClassInfoTestDocument() noexcept : ZOLCountedObject(0) { ++live; }
    ZOLClassInfoTestDocument(const ZOLClassInfoTestDocument& source, CopyMode mode) noexcept
        : ZOLCountedObject(source, mode), pages(source.pages), copyMode(mode) {
        ++live;
    }

    static inline int live = 0;
    int pages = 0;
    int copyMode = -1;

  protected:
    // Protected, so outside code can neither put a document on the stack nor delete one through a
    // document pointer. Its life ends when the last reference is removed.
    ~ZOLClassInfoTestDocument() override { --live; }
};
ZOL_IMPLEMENT_CLASS(ZOLClassInfoTestDocument, ZOLCountedObject)

/// A counted class two levels below the counted root.
class ZOLClassInfoTestInvoice : public ZOLClassInfoTestDocument {
    ZOL_DECLARE_CLASS(ZOLClassInfoTestInvoice)

  public:
    ZOLClassInfoTestInvoice() noexcept = default;
    ZOLClassInfoTestInvoice(const ZOLClassInfoTestInvoice& source, CopyMode mode) noexcept
        : ZOLClassInfoTestDocument(source, mode), amount(source.amount) {}

    int amount = 0;
};
ZOL_IMPLEMENT_CLASS(ZOLClassInfoTestInvoice, ZOLClassInfoTestDocument)

/// A class whose constructors throw on request. It counts its own blocks so a
/// test can see that a failed construction gives its memory back.
class ZOLClassInfoTestFragile : public ZOLDynamicObject {
    ZOL_DECLARE_CLASS(ZOLClassInfoTestFragile)

  public:
    // Shares construct() with the copying constructor, so one flag makes default creation and
    // duplication fail alike.
    ZOLClassInfoTestFragile() { construct(); }
    ZOLClassInfoTestFragile(const ZOLClassInfoTestFragile& source, CopyMode)
        : ZOLDynamicObject(source) {
        construct();
    }
    ~ZOLClassInfoTestFragile() override { --live; }

    // Being noexcept, this may report failure by returning null; the new expression then yields
    // null without running the constructor. Only blocks really obtained are counted, so a failed
    // allocation leaves the balance alone.
    static void* operator new(std::size_t size) noexcept {
        void* block = ZOLDynamicObject::operator new(size);
        if (block != nullptr) ++blocks;
        return block;
    }
    // Runs for an ordinary delete and also when a constructor throws inside a new expression, as
    // the language then frees the block by itself. Keeping the size lets a test check that the
    // block went back with the size of this class.
    static void operator delete(void* block, std::size_t size) noexcept {
        --blocks;
        lastFreedSize = size;
        ZOLDynamicObject::operator delete(block, size);
    }

    // Static, so it outlives the test that sets it; the creation fixture clears it again in
    // TearDown.
    static inline bool throwOnConstruct = false;
    static inline int live = 0;
    static inline int blocks = 0;
    static inline std::size_t lastFreedSize = 0;

  private:
    // Throws before counting. The destructor does not run for an object whose constructor threw,
    // so counting first would leave live one too high.
    void construct() {
        if (throwOnConstruct) throw std::runtime_error("fragile construction");
        ++live;
    }
};
ZOL_IMPLEMENT_CLASS(ZOLClassInfoTestFragile, ZOLDynamicObject)

// Types that only lend their identity to hand-built records.
namespace zol_classinfo_test {
class Gadget {};
}  // namespace zol_classinfo_test
// Arguments that are pointers put a star inside the angle brackets, which the name cases need to
// tell apart from the star of an outer pointer type.
template <class T>
class ZOLClassInfoTestBox {};
template <class A, class B>
class ZOLClassInfoTestPair {};

namespace {

struct LeftBase {};
struct RightBase {};
struct Joined {};
struct Unrelated {};
struct LateChild {};
struct LateParent {};

// Records that a record's constructor may keep a parent not yet built: the
// child is defined (and so built) first.
struct LateRecords {
    // The order of these declarations has no effect; static members are initialised in the order
    // of their definitions below.
    static const ZOLClassInfo child;
    static const ZOLClassInfo parent;
};
// The parent is not built yet here, but its address is already valid. The constructor may store
// that address but must not read through it. Swapping the two definitions would defeat the test
// that compares their construction sequences.
const ZOLClassInfo LateRecords::child(typeid(LateChild*), sizeof(LateChild), nullptr,
                                      &LateRecords::parent, nullptr);
const ZOLClassInfo LateRecords::parent(typeid(LateParent*), sizeof(LateParent), nullptr,
                                       &ZOLDynamicObject::ClassInfo(), nullptr);

// A record with two parents: a dynamic branch and a counted branch.
class ZOLClassInfoTwoParents : public ::testing::Test {
  protected:
    // The arguments are the type, the instance size, the factory, the first parent and the second
    // parent. With a null factory the record describes lineage only and cannot create objects.
    const ZOLClassInfo left{typeid(LeftBase*), sizeof(LeftBase), nullptr,
                            &ZOLClassInfoTestShape::ClassInfo(), nullptr};
    const ZOLClassInfo right{typeid(RightBase*), sizeof(RightBase), nullptr,
                             &ZOLCountedObject::ClassInfo(), nullptr};
    // Keeps the addresses of left and right, not copies, so both must live as long as this record.
    // As fixture members they are built before it and destroyed after it.
    const ZOLClassInfo joined{typeid(Joined*), sizeof(Joined), nullptr, &left, &right};
    // Has no parent at all, so its lineage holds nothing but itself, not even the dynamic root.
    const ZOLClassInfo unrelated{typeid(Unrelated*), sizeof(Unrelated), nullptr, nullptr, nullptr};
};

// Two paths are climbed: joined, left, shape, dynamic root, and joined, right, counted root,
// dynamic root. A search that followed only the first parent would miss right and the counted
// root.
TEST_F(ZOLClassInfoTwoParents, DerivesThroughBothParents) {
    EXPECT_TRUE(joined.isDerivedFrom(joined));
    EXPECT_TRUE(joined.isDerivedFrom(left));
    EXPECT_TRUE(joined.isDerivedFrom(right));
    EXPECT_TRUE(joined.isDerivedFrom(ZOLClassInfoTestShape::ClassInfo()));
    EXPECT_TRUE(joined.isDerivedFrom(ZOLCountedObject::ClassInfo()));
    EXPECT_TRUE(joined.isDerivedFrom(ZOLDynamicObject::ClassInfo()));
    EXPECT_EQ(joined.getParent(), &left);
    EXPECT_EQ(joined.getSecondParent(), &right);
}

// Sharing a child does not relate left and right, and a parent never derives from its child. The
// right branch reaches the dynamic root through the counted root, so the shape is not in its
// lineage.
TEST_F(ZOLClassInfoTwoParents, DerivationDoesNotRunSidewaysOrUpwards) {
    EXPECT_FALSE(left.isDerivedFrom(right));
    EXPECT_FALSE(right.isDerivedFrom(left));
    EXPECT_FALSE(left.isDerivedFrom(joined));
    EXPECT_FALSE(right.isDerivedFrom(ZOLClassInfoTestShape::ClassInfo()));
    EXPECT_FALSE(ZOLDynamicObject::ClassInfo().isDerivedFrom(joined));
    EXPECT_FALSE(joined.isDerivedFrom(unrelated));
    EXPECT_FALSE(unrelated.isDerivedFrom(ZOLDynamicObject::ClassInfo()));
    EXPECT_TRUE(unrelated.isDerivedFrom(unrelated));
}

// The copies sit at other addresses than the records in the lineage, so the search has to compare
// class identity rather than pointers. A copied record also keeps its parents, which is why
// joinedCopy still reaches both branches.
TEST_F(ZOLClassInfoTwoParents, DerivationAcceptsCopiesOfTheTarget) {
    const ZOLClassInfo rightCopy(right);
    const ZOLClassInfo countedCopy(ZOLCountedObject::ClassInfo());
    EXPECT_TRUE(joined.isDerivedFrom(rightCopy));
    EXPECT_TRUE(joined.isDerivedFrom(countedCopy));
    const ZOLClassInfo joinedCopy(joined);
    EXPECT_TRUE(joinedCopy.isDerivedFrom(left));
    EXPECT_TRUE(joinedCopy.isDerivedFrom(right));
}

// Both records are complete by the time the test runs, so the parent address stored early can now
// be followed up to the dynamic root.
TEST(ZOLClassInfo, RecordMayBeBuiltBeforeItsParent) {
    EXPECT_LT(LateRecords::child.getConstructionSequence(),
              LateRecords::parent.getConstructionSequence());
    EXPECT_EQ(LateRecords::child.getParent(), &LateRecords::parent);
    EXPECT_TRUE(LateRecords::child.isDerivedFrom(LateRecords::parent));
    EXPECT_TRUE(LateRecords::child.isDerivedFrom(ZOLDynamicObject::ClassInfo()));
}

TEST(ZOLClassInfo, MacroRecordsCarryTheirClassData) {
    const ZOLClassInfo& circle = ZOLClassInfoTestCircle::ClassInfo();
    // The record stores the identity of the pointer type, not of the class itself, so comparing
    // with typeid of the plain class would fail.
    EXPECT_EQ(circle.getType(), typeid(ZOLClassInfoTestCircle*));
    EXPECT_EQ(circle.getInstanceSize(), sizeof(ZOLClassInfoTestCircle));
    EXPECT_NE(circle.getFactory(), nullptr);
    // Compares addresses, which holds only because ClassInfo() hands out the same static record on
    // each call.
    EXPECT_EQ(circle.getParent(), &ZOLClassInfoTestShape::ClassInfo());
    EXPECT_EQ(circle.getSecondParent(), nullptr);
    EXPECT_EQ(ZOLClassInfoTestShape::ClassInfo().getParent(), &ZOLDynamicObject::ClassInfo());
    EXPECT_EQ(ZOLClassInfoTestInvoice::ClassInfo().getParent(),
              &ZOLClassInfoTestDocument::ClassInfo());
    EXPECT_EQ(ZOLClassInfoTestDocument::ClassInfo().getParent(), &ZOLCountedObject::ClassInfo());
}

// Neither root has a factory, so creation from these records yields null.
TEST(ZOLClassInfo, RuntimeRootRecords) {
    EXPECT_EQ(ZOLDynamicObject::ClassInfo().getParent(), nullptr);
    EXPECT_EQ(ZOLDynamicObject::ClassInfo().getFactory(), nullptr);
    EXPECT_EQ(ZOLCountedObject::ClassInfo().getParent(), &ZOLDynamicObject::ClassInfo());
    EXPECT_EQ(ZOLCountedObject::ClassInfo().getFactory(), nullptr);
    EXPECT_TRUE(ZOLCountedObject::ClassInfo().isDerivedFrom(ZOLDynamicObject::ClassInfo()));
    EXPECT_FALSE(ZOLDynamicObject::ClassInfo().isDerivedFrom(ZOLCountedObject::ClassInfo()));
}

// The circle is viewed through two base references, yet both must answer with the circle's record.
// isInstanceOf accepts the exact class only, while isDerivedFrom also accepts the classes above
// it.
TEST(ZOLClassInfo, ObjectsAnswerForTheirMostDerivedClass) {
    ZOLClassInfoTestCircle circle;
    const ZOLDynamicObject& asRoot = circle;
    const ZOLClassInfoTestShape& asShape = circle;
    EXPECT_EQ(&asRoot.getClassInfo(), &ZOLClassInfoTestCircle::ClassInfo());
    EXPECT_EQ(&asShape.getClassInfo(), &ZOLClassInfoTestCircle::ClassInfo());
    EXPECT_EQ(asRoot.getClassName(), ZOLClassInfoTestCircle::ClassName());
    EXPECT_TRUE(asRoot.isInstanceOf(ZOLClassInfoTestCircle::ClassInfo()));
    EXPECT_FALSE(asRoot.isInstanceOf(ZOLClassInfoTestShape::ClassInfo()));
    EXPECT_TRUE(asRoot.isDerivedFrom(ZOLClassInfoTestShape::ClassInfo()));
    EXPECT_TRUE(asRoot.isDerivedFrom(ZOLDynamicObject::ClassInfo()));
    EXPECT_FALSE(asRoot.isDerivedFrom(ZOLCountedObject::ClassInfo()));

    ZOLClassInfoTestShape shape;
    EXPECT_FALSE(shape.isDerivedFrom(ZOLClassInfoTestCircle::ClassInfo()));
    EXPECT_TRUE(shape.isInstanceOf(ZOLClassInfoTestShape::ClassInfo()));
}

// Identity has to hold in both directions between a record and its copy, while a parent or a child
// does not count as the same class.
TEST(ZOLClassInfo, IsInstanceOfOnlyForTheSameClass) {
    const ZOLClassInfo& circle = ZOLClassInfoTestCircle::ClassInfo();
    const ZOLClassInfo circleCopy(circle);
    EXPECT_TRUE(circle.isInstanceOf(circle));
    EXPECT_TRUE(circle.isInstanceOf(circleCopy));
    EXPECT_TRUE(circleCopy.isInstanceOf(circle));
    EXPECT_FALSE(circle.isInstanceOf(ZOLClassInfoTestShape::ClassInfo()));
    EXPECT_FALSE(ZOLClassInfoTestShape::ClassInfo().isInstanceOf(circle));
    EXPECT_FALSE(circle.isInstanceOf(ZOLDynamicObject::ClassInfo()));
}

TEST(ZOLClassInfo, OrderIsAStrictWeakOrderAndCopiesAreEquivalent) {
    const std::vector<const ZOLClassInfo*> records{
        &ZOLDynamicObject::ClassInfo(),
        &ZOLCountedObject::ClassInfo(),
        &ZOLClassInfoTestShape::ClassInfo(),
        &ZOLClassInfoTestCircle::ClassInfo(),
        &ZOLClassInfoTestDocument::ClassInfo(),
        &ZOLClassInfoTestInvoice::ClassInfo(),
        &LateRecords::child,
        &LateRecords::parent,
    };
    for (const ZOLClassInfo* a : records) {
        EXPECT_FALSE(*a < *a) << a->getClassName();
        // A copy must be neither less nor greater than its source; otherwise an ordered container
        // would treat the two as different keys.
        const ZOLClassInfo copy(*a);
        EXPECT_FALSE(copy < *a) << a->getClassName();
        EXPECT_FALSE(*a < copy) << a->getClassName();
        for (const ZOLClassInfo* b : records) {
            if (a == b) continue;
            // For two different classes exactly one of the comparisons must be true. Unequal
            // results rule out both a tie and a contradiction.
            EXPECT_NE(*a < *b, *b < *a) << a->getClassName() << " vs " << b->getClassName();
            // Checks transitivity over the triples. When c is the same record as a, the condition
            // cannot hold, because the check above already excludes a < b together with b < a.
            for (const ZOLClassInfo* c : records) {
                if (*a < *b && *b < *c) {
                    EXPECT_TRUE(*a < *c) << a->getClassName() << " < " << c->getClassName();
                }
            }
        }
    }
}

// The map owns copies of the records, and lookups with the static records find them through the
// ordering alone.
TEST(ZOLClassInfo, CopiesServeAsMapKeysForTheStaticRecord) {
    std::map<ZOLClassInfo, int> byRecord;
    byRecord.emplace(ZOLClassInfoTestShape::ClassInfo(), 1);
    byRecord.emplace(ZOLClassInfoTestCircle::ClassInfo(), 2);
    byRecord.emplace(ZOLCountedObject::ClassInfo(), 3);
    // The key is a temporary copy of the circle record, equivalent to the one already stored, so
    // the insertion is refused: the size stays 3 and the value stays 2, not 4.
    EXPECT_FALSE(byRecord.emplace(ZOLClassInfo(ZOLClassInfoTestCircle::ClassInfo()), 4).second);
    EXPECT_EQ(byRecord.size(), 3u);
    EXPECT_EQ(byRecord.at(ZOLClassInfoTestCircle::ClassInfo()), 2);
    EXPECT_EQ(byRecord.count(ZOLClassInfoTestDocument::ClassInfo()), 0u);
}

// Starts as the shape so that anything left over from the old class would show, such as a
// remembered name. The construction sequence is taken over as well, so the target does not keep
// its own number.
TEST(ZOLClassInfo, AssignmentMakesAnEquivalentRecord) {
    ZOLClassInfo record(ZOLClassInfoTestShape::ClassInfo());
    record = ZOLClassInfoTestInvoice::ClassInfo();
    EXPECT_TRUE(record.isInstanceOf(ZOLClassInfoTestInvoice::ClassInfo()));
    EXPECT_EQ(record.getClassName(), "ZOLClassInfoTestInvoice");
    EXPECT_TRUE(record.isDerivedFrom(ZOLCountedObject::ClassInfo()));
    EXPECT_EQ(record.getConstructionSequence(),
              ZOLClassInfoTestInvoice::ClassInfo().getConstructionSequence());
}

struct NameCase {
    // Also becomes the suffix of the generated test name, so it must be unique among the cases and
    // use only letters, digits and underscores.
    const char* name;
    // A pointer because std::type_info cannot be copied; the object a typeid expression refers to
    // lasts until the program ends.
    const std::type_info* type;
    std::string expected;

    // Found by GoogleTest when it prints the parameter, so a failure shows the case name instead
    // of raw bytes.
    friend void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }
};

class ZOLClassInfoNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ZOLClassInfoNameTest, ClassNameIsThePlainQualifiedName) {
    const NameCase& c = GetParam();
    // Only the type matters to the name; the size of 1 and the null pointers are fillers.
    const ZOLClassInfo record(*c.type, 1, nullptr, nullptr, nullptr);
    EXPECT_EQ(record.getClassName(), c.expected);
}

// A pointer type and its class must give the same name, so one outer star is dropped:
// ZOLClassInfoTestBox<int*>* becomes ZOLClassInfoTestBox<int*>. Stars inside the brackets stay, as
// the char* case shows, where there is no outer star to drop. Namespaces stay too, and two
// arguments are separated by a comma and one space.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZOLClassInfoNameTest,
    ::testing::ValuesIn(std::vector<NameCase>{
        {"FromPointer", &typeid(ZOLClassInfoTestShape*), "ZOLClassInfoTestShape"},
        {"FromClass", &typeid(ZOLClassInfoTestShape), "ZOLClassInfoTestShape"},
        {"Namespaced", &typeid(zol_classinfo_test::Gadget*), "zol_classinfo_test::Gadget"},
        {"TemplateOfPointer", &typeid(ZOLClassInfoTestBox<int*>*), "ZOLClassInfoTestBox<int*>"},
        {"TemplateOfPointerFromClass", &typeid(ZOLClassInfoTestBox<char*>),
         "ZOLClassInfoTestBox<char*>"},
        {"TwoArguments", &typeid(ZOLClassInfoTestPair<int, ZOLClassInfoTestShape*>*),
         "ZOLClassInfoTestPair<int, ZOLClassInfoTestShape*>"},
    }),
    [](const ::testing::TestParamInfo<NameCase>& info) { return info.param.name; });

// The name can be asked of the class, an object or its record, and the three answers must agree.
TEST(ZOLClassInfo, ClassNamesOfRecordsAndObjectsAgree) {
    EXPECT_EQ(ZOLDynamicObject::ClassName(), "ZOLDynamicObject");
    EXPECT_EQ(ZOLCountedObject::ClassName(), "ZOLCountedObject");
    EXPECT_EQ(ZOLClassInfoTestShape::ClassName(), "ZOLClassInfoTestShape");
    EXPECT_EQ(ZOLClassInfoTestInvoice::ClassName(), "ZOLClassInfoTestInvoice");
    ZOLClassInfoTestShape shape;
    EXPECT_EQ(shape.getClassName(), ZOLClassInfoTestShape::ClassName());
    EXPECT_EQ(shape.getClassName(), shape.getClassInfo().getClassName());
}

// Creation tests check the live counters and switch injection off at the end.
class ZOLClassInfoCreation : public ::testing::Test {
  protected:
    void SetUp() override { ZOLSysFailAllocations(0, 0); }
    // Runs after the test body has returned, so local objects and holders are already gone and the
    // counters must be back at 0. Injection and the throw flag are cleared first, so a test that
    // stopped early cannot pass them on to the next one.
    void TearDown() override {
        ZOLSysFailAllocations(0, 0);
        ZOLClassInfoTestFragile::throwOnConstruct = false;
        EXPECT_EQ(ZOLClassInfoTestShape::live, 0);
        EXPECT_EQ(ZOLClassInfoTestDocument::live, 0);
        EXPECT_EQ(ZOLClassInfoTestFragile::live, 0);
        EXPECT_EQ(ZOLClassInfoTestFragile::blocks, 0);
    }

    // Takes the caller's reference on a duplicate back, deleting it.
    static void dropDuplicate(ZOLDynamicObject* object) {
        // A duplicate arrives as a plain dynamic object, which has to be cast before its reference
        // can be removed. A failed assertion leaves only this helper, not the calling test.
        auto* counted = dynamic_cast<ZOLCountedObject*>(object);
        ASSERT_NE(counted, nullptr);
        counted->removeReference();
    }
};

TEST_F(ZOLClassInfoCreation, CreateObjectRunsTheFactory) {
    ZOLDynamicObject* object = ZOLClassInfoTestCircle::ClassInfo().createObject();
    ASSERT_NE(object, nullptr);
    EXPECT_TRUE(object->isInstanceOf(ZOLClassInfoTestCircle::ClassInfo()));
    // The circle has no counter of its own; the shape part counts it.
    EXPECT_EQ(ZOLClassInfoTestShape::live, 1);
    delete object;
}

TEST_F(ZOLClassInfoCreation, CreateObjectWithoutFactoryYieldsNull) {
    EXPECT_EQ(ZOLDynamicObject::ClassInfo().createObject(), nullptr);
    EXPECT_EQ(ZOLCountedObject::ClassInfo().createObject(), nullptr);
    const ZOLClassInfo bare(typeid(Unrelated*), sizeof(Unrelated), nullptr, nullptr, nullptr);
    EXPECT_EQ(bare.createObject(), nullptr);
}

TEST_F(ZOLClassInfoCreation, CreatedCountedObjectHoldsNoReference) {
    ZOLDynamicObject* object = ZOLClassInfoTestInvoice::ClassInfo().createObject();
    auto* invoice = dynamic_cast<ZOLClassInfoTestInvoice*>(object);
    ASSERT_NE(invoice, nullptr);
    EXPECT_EQ(invoice->getReferenceCount(), 0u);
    // Raises the count from 0 to 1 and gives the reference back at the end of the test, which
    // deletes the invoice. Without it the object would leak and TearDown would fail.
    ZOLCountedBase holder(invoice);
    EXPECT_EQ(invoice->getReferenceCount(), 1u);
}

TEST_F(ZOLClassInfoCreation, ReplicateBuildsAFreshDefaultObjectOfTheSameClass) {
    auto* original = new ZOLClassInfoTestInvoice;
    ASSERT_NE(original, nullptr);
    ZOLCountedBase originalHolder(original);
    original->amount = 99;
    // Replicating through the base reference must still give an invoice, so the call has to reach
    // the most derived class.
    const ZOLClassInfoTestDocument& asDocument = *original;

    ZOLDynamicObject* replica = asDocument.replicateObject();
    auto* invoice = dynamic_cast<ZOLClassInfoTestInvoice*>(replica);
    ASSERT_NE(invoice, nullptr);
    EXPECT_NE(invoice, original);
    // The original holds 99; a 0 here shows that the replica was default constructed and not
    // copied.
    EXPECT_EQ(invoice->amount, 0);
    EXPECT_EQ(invoice->getReferenceCount(), 0u);
    EXPECT_EQ(ZOLClassInfoTestDocument::live, 2);
    ZOLCountedBase holder(invoice);
    // Gives up the only reference, which deletes the replica: the live count falls from 2 to 1,
    // leaving the original.
    holder.detach();
    EXPECT_EQ(ZOLClassInfoTestDocument::live, 1);
}

// Unlike a replica, which starts at 0, a duplicate already carries one reference that belongs to
// the caller. The caller has to remove it, and the original's own count must not change.
TEST_F(ZOLClassInfoCreation, DuplicateOfCountedObjectHoldsOneReference) {
    auto* original = new ZOLClassInfoTestInvoice;
    ASSERT_NE(original, nullptr);
    ZOLCountedBase holder(original);
    original->amount = 42;
    original->pages = 3;
    const ZOLDynamicObject& asRoot = *original;

    ZOLDynamicObject* copy = asRoot.duplicateObject(ZOLDynamicObject::CopyDeep);
    auto* invoice = dynamic_cast<ZOLClassInfoTestInvoice*>(copy);
    ASSERT_NE(invoice, nullptr);
    EXPECT_NE(invoice, original);
    EXPECT_EQ(invoice->amount, 42);
    EXPECT_EQ(invoice->pages, 3);
    EXPECT_EQ(invoice->copyMode, ZOLDynamicObject::CopyDeep);
    EXPECT_EQ(invoice->getReferenceCount(), 1u);
    EXPECT_EQ(original->getReferenceCount(), 1u);
    EXPECT_EQ(ZOLClassInfoTestDocument::live, 2);
    dropDuplicate(copy);
    EXPECT_EQ(ZOLClassInfoTestDocument::live, 1);
}

TEST_F(ZOLClassInfoCreation, DuplicatePassesTheModeUnchanged) {
    ZOLClassInfoTestCircle circle;
    circle.side = 5;
    circle.radius = 7;
    // Trying each mode in turn shows that the value is passed on, since a fixed mode could match
    // only one of them.
    for (auto mode : {ZOLDynamicObject::CopyShallow, ZOLDynamicObject::CopyDefault,
                      ZOLDynamicObject::CopyDeep}) {
        ZOLDynamicObject* copy = circle.duplicateObject(mode);
        auto* duplicate = dynamic_cast<ZOLClassInfoTestCircle*>(copy);
        ASSERT_NE(duplicate, nullptr);
        EXPECT_EQ(duplicate->copyMode, mode);
        EXPECT_EQ(duplicate->side, 5);
        EXPECT_EQ(duplicate->radius, 7);
        // The circle is not reference counted, so the duplicate is deleted directly.
        delete copy;
    }
}

TEST_F(ZOLClassInfoCreation, AllocationFailureYieldsNullEverywhere) {
    // Built before injection is armed, so that it exists as the source for the failing copies.
    auto* original = new ZOLClassInfoTestInvoice;
    ASSERT_NE(original, nullptr);
    ZOLCountedBase holder(original);
    const int liveBefore = ZOLClassInfoTestDocument::live;

    // Injection is armed anew before each creation. The count read after the third failure is 1
    // and not 3, so each arming starts the count afresh.
    ZOLSysFailAllocations(0, 1);
    EXPECT_EQ(ZOLClassInfoTestInvoice::ClassInfo().createObject(), nullptr);
    ZOLSysFailAllocations(0, 1);
    EXPECT_EQ(original->replicateObject(), nullptr);
    ZOLSysFailAllocations(0, 1);
    EXPECT_EQ(original->duplicateObject(ZOLDynamicObject::CopyDefault), nullptr);
    EXPECT_EQ(ZOLSysFailedAllocations(), 1u);
    ZOLSysFailAllocations(0, 1);
    EXPECT_EQ(ZOLClassInfoTestShape::ClassInfo().createObject(), nullptr);
    // Unchanged counters show that no constructor ran once the allocation had failed.
    EXPECT_EQ(ZOLClassInfoTestDocument::live, liveBefore);
    EXPECT_EQ(ZOLClassInfoTestShape::live, 0);
}

TEST_F(ZOLClassInfoCreation, ThrowingConstructorLeavesNothingAllocated) {
    // Must be built before the flag is set, or its own constructor would throw. It lives on the
    // stack, so it adds 1 to live but nothing to blocks.
    ZOLClassInfoTestFragile source;
    ZOLClassInfoTestFragile::throwOnConstruct = true;

    EXPECT_THROW(ZOLClassInfoTestFragile::ClassInfo().createObject(), std::runtime_error);
    // The block was counted when it was allocated and given back while the exception left the new
    // expression, so the balance goes from 0 to 1 and back to 0.
    EXPECT_EQ(ZOLClassInfoTestFragile::blocks, 0);
    EXPECT_EQ(ZOLClassInfoTestFragile::lastFreedSize, sizeof(ZOLClassInfoTestFragile));

    EXPECT_THROW(source.replicateObject(), std::runtime_error);
    EXPECT_EQ(ZOLClassInfoTestFragile::blocks, 0);

    // Cleared so that the size checked further down must come from the duplication and not from an
    // earlier failure.
    ZOLClassInfoTestFragile::lastFreedSize = 0;
    // Written out instead of using EXPECT_THROW so that the message can be checked too, proving
    // that the original exception arrives unchanged.
    try {
        source.duplicateObject(ZOLDynamicObject::CopyDefault);
        ADD_FAILURE() << "duplication did not throw";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "fragile construction");
    }
    EXPECT_EQ(ZOLClassInfoTestFragile::blocks, 0);
    EXPECT_EQ(ZOLClassInfoTestFragile::lastFreedSize, sizeof(ZOLClassInfoTestFragile));
    EXPECT_EQ(ZOLClassInfoTestFragile::live, 1);  // only the source
}

// A creation that throws must not spoil the next one: the same factory has to work as soon as the
// flag is cleared.
TEST_F(ZOLClassInfoCreation, SuccessfulCreationAfterAThrowIsSound) {
    ZOLClassInfoTestFragile::throwOnConstruct = true;
    EXPECT_THROW(ZOLClassInfoTestFragile::ClassInfo().createObject(), std::runtime_error);
    ZOLClassInfoTestFragile::throwOnConstruct = false;
    ZOLDynamicObject* object = ZOLClassInfoTestFragile::ClassInfo().createObject();
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(ZOLClassInfoTestFragile::blocks, 1);
    // Deletes through the base pointer. The virtual destructor selects this class's own operator
    // delete, so blocks drops from 1 to 0 and the size of the real class is passed.
    delete object;
    EXPECT_EQ(ZOLClassInfoTestFragile::blocks, 0);
    EXPECT_EQ(ZOLClassInfoTestFragile::lastFreedSize, sizeof(ZOLClassInfoTestFragile));
}

}  // namespace
