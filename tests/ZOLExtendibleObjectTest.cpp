// SPDX-License-Identifier: Apache-2.0
// ZOLExtendibleObjectTest.cpp
//
// The extension registry of ZOLExtendibleObject: lookups by class record and
// by class ID in class-ID order, enumeration into the caller's containers,
// the per-record query cache, refusal of a taken class ID, the public
// removals, orphaning and the reference cycle with the bound extensions, and
// the registry used from two threads at once.

#include "ZOLExtendibleObject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ZOLExtensionObject.h"
#include "ZOLExtensionTestSupport.h"
#include "ZOLNotificationBase.h"
#include "ZOLSharedMutex.h"

namespace {

using ExtensionHandle = ZOLSharedHandle<ZOLExtensionObject>;

/// An entity `x` and unbound extensions a (Alpha), b (Beta), c (Gamma). The
/// class IDs order them b < c < a.
class ZOLExtendibleObjectTest : public LiveObjectTest {
  protected:
    // The handles' destructors may throw; the fixture's may not.
    ~ZOLExtendibleObjectTest() noexcept override {}

    // Nothing is bound here, so each test decides what is registered and in which order; until
    // then each object is held by its fixture handle alone.
    void SetUp() override {
        LiveObjectTest::SetUp();
        x = create<Entity>();
        a = create<Alpha>();
        b = create<Beta>();
        c = create<Gamma>();
    }

    void TearDown() override {
        // Bound extensions and their entity hold references to each other, so clearing the handles
        // alone would leave them all allocated. Destroying x breaks that cycle first. A test may
        // have emptied x already, in which case an empty handle is passed on.
        destroyEntity(x);
        a = nullptr;
        b = nullptr;
        c = nullptr;
        LiveObjectTest::TearDown();
    }

    /// Registers a, c and b with x, in that order: registration order is not
    /// class-ID order.
    void bindACB() {
        a->bindExtension(x);
        c->bindExtension(x);
        b->bindExtension(x);
    }

    static void destroyEntity(ZOLSharedHandle<Entity>& entity) {
        // The second handle takes over the reference before the caller's handle is cleared. In the
        // other order, an entity with no bound extensions would be deleted by the assignment and
        // nothing would be left to pass to destroy().
        ZOLSharedHandle<ZOLExtendibleObject> handle(entity);
        entity = nullptr;
        ZOLExtendibleObject::destroy(handle);
    }

    /// x's registration order, read by cloning x's extensions onto a scratch
    /// entity: cloning walks that order. The log is left as it was.
    std::vector<const void*> registrationOrder() {
        // Only steps logged from this index on belong to the clone, so duplications logged earlier
        // by the test itself are not counted.
        const std::size_t before = steps.size();
        ZOLSharedHandle<Entity> scratch = create<Entity>();
        scratch->cloneExtensions(*x, ZOLDynamicObject::CopyDefault);
        destroyEntity(scratch);
        std::vector<const void*> order;
        const std::vector<zol_ext_test::Step> all = steps.all();
        for (std::size_t i = before; i < all.size(); ++i) {
            // A "duplicate" step names the extension that was copied, not the copy, so the result
            // can be compared with a, b and c. The scratch entity's own teardown may log other
            // steps, which are passed over here.
            if (all[i].what == "duplicate") order.push_back(all[i].object);
        }
        // This drops everything the scratch entity caused, so a test can call this helper and
        // still check the log for its own steps.
        steps.truncate(before);
        return order;
    }

    ZOLSharedHandle<Entity> x;
    ZOLSharedHandle<Alpha> a;
    ZOLSharedHandle<Beta> b;
    ZOLSharedHandle<Gamma> c;
    // Outlives the teardown of x, whose transactions it may count.
    TxnCounter txns;
};

TEST_F(ZOLExtendibleObjectTest, EmptyRegistryAnswersNothing) {
    for (const ZOLClassInfo* record :
         {&ZOLExtensionObject::ClassInfo(), &K::ClassInfo(), &ZOLSharedObject::ClassInfo()}) {
        EXPECT_FALSE(x->getExtension(*record));
        EXPECT_FALSE(x->hasExtension(*record));
    }
    for (const ZOLUUID* id : {&Alpha::ClassID(), &ZOLExtensionObject::ClassID()}) {
        EXPECT_FALSE(x->getExtension(*id));
        EXPECT_FALSE(x->hasExtension(*id));
    }
    ZOLSharedList<ZOLExtensionObject>& list = x->getExtensions(K::ClassInfo());
    EXPECT_TRUE(list.empty());
    // An empty answer is cached like any other: the second query returns the same list object, not
    // just an equal one.
    EXPECT_EQ(&x->getExtensions(K::ClassInfo()), &list);

    // Removing from an empty registry, by any of the three overloads, throws nothing and logs no
    // step.
    x->removeExtensions();
    x->removeExtension(K::ClassInfo());
    x->removeExtension(Alpha::ClassID());
    EXPECT_TRUE(steps.all().empty());
    EXPECT_TRUE(registrationOrder().empty());
}

TEST_F(ZOLExtendibleObjectTest, RegistryIsKeptInClassIdOrderNotRegistrationOrder) {
    bindACB();
    // The expected orders throughout these tests are written for b < c < a. If the class IDs ever
    // change, these assertions stop the test here instead of letting a puzzling order mismatch
    // appear below.
    ASSERT_LT(Beta::ClassID(), Gamma::ClassID());
    ASSERT_LT(Gamma::ClassID(), Alpha::ClassID());

    ZOLSharedList<ZOLExtensionObject> all;
    x->getExtensions(all);
    EXPECT_EQ(referents(all), (std::vector<const ZOLSharedObject*>{b.get(), c.get(), a.get()}));
    EXPECT_EQ(registrationOrder(), (std::vector<const void*>{a.get(), c.get(), b.get()}));
}

// ---- lookups by class record ----

enum Which { A, B, C };

// The record is kept as a function and called inside the test, so building the table during static
// initialisation runs none of the ClassInfo() functions. The matches are enumerators for a similar
// reason: the objects they stand for do not exist until SetUp().
struct RecordLookupCase {
    const char* name;
    const ZOLClassInfo& (*record)();
    std::vector<Which> matches;  // in the expected order; the first is getExtension's
};

// After bindACB() a query for K must give {B, A}: b is registered last but has the smaller class
// ID. The classes common to all three extensions give {B, C, A}, and the last four records match
// no extension, the entity's own class among them, because a lookup covers the extensions and not
// the entity.
const RecordLookupCase kRecordLookupCases[] = {
    {"CommonBaseGivesSmallestClassIdFirst", &K::ClassInfo, {B, A}},
    {"ExactClassLargerId", &Alpha::ClassInfo, {A}},
    {"ExactClassSmallerId", &Beta::ClassInfo, {B}},
    {"UnrelatedBranch", &Gamma::ClassInfo, {C}},
    {"ExtensionObject", &ZOLExtensionObject::ClassInfo, {B, C, A}},
    {"NotificationAgent", &ZOLNotificationAgent::ClassInfo, {B, C, A}},
    {"SharedObject", &ZOLSharedObject::ClassInfo, {B, C, A}},
    {"DynamicObject", &ZOLDynamicObject::ClassInfo, {B, C, A}},
    {"ExtendibleObject", &ZOLExtendibleObject::ClassInfo, {}},
    {"TheEntityItself", &Entity::ClassInfo, {}},
    {"SharedMutex", &ZOLSharedMutex::ClassInfo, {}},
    {"NotificationBase", &ZOLNotificationBase::ClassInfo, {}},
};

class ZOLExtendibleObjectRecordLookupTest : public ZOLExtendibleObjectTest,
                                            public testing::WithParamInterface<RecordLookupCase> {
  protected:
    const ZOLSharedObject* object(Which which) const {
        // Alpha* and Beta* have no common type, so the casts give the conditional expression its
        // type; the last operand then converts by itself.
        return which == A   ? static_cast<const ZOLSharedObject*>(a.get())
               : which == B ? static_cast<const ZOLSharedObject*>(b.get())
                            : c.get();
    }
    std::vector<const ZOLSharedObject*> expected() const {
        std::vector<const ZOLSharedObject*> out;
        for (Which which : GetParam().matches) out.push_back(object(which));
        return out;
    }
};

// One record goes through three queries that have to agree: the single lookup returns the front of
// the list, hasExtension() tells whether the list is empty, and the list holds all matches in
// class-ID order.
TEST_P(ZOLExtendibleObjectRecordLookupTest, LookupsAgree) {
    bindACB();
    const ZOLClassInfo& record = GetParam().record();
    const std::vector<const ZOLSharedObject*> matches = expected();

    const ExtensionHandle first = x->getExtension(record);
    EXPECT_EQ(first._getReferent(), matches.empty() ? nullptr : matches.front());
    // The returned handle refers to the extension without having acquired it; a caller who needs
    // the lock has to take it in a separate handle.
    EXPECT_FALSE(first.isAcquired());
    EXPECT_EQ(x->hasExtension(record), !matches.empty());
    EXPECT_EQ(referents(x->getExtensions(record)), matches);
}

TEST_P(ZOLExtendibleObjectRecordLookupTest, RemovalOrphansTheFirstMatchOnly) {
    bindACB();
    // The expected objects are collected before the removal. The fixture's handles keep them alive
    // afterwards, so comparing the pointers stays valid.
    const std::vector<const ZOLSharedObject*> matches = expected();

    x->removeExtension(GetParam().record());

    const std::vector<const void*> orphaned = steps.objects("orphan");
    if (matches.empty()) {
        EXPECT_TRUE(orphaned.empty());
    } else {
        EXPECT_EQ(orphaned, (std::vector<const void*>{matches.front()}));
    }
    ZOLSharedList<ZOLExtensionObject> left;
    x->getExtensions(left);
    // Even when all three extensions match, as for ZOLExtensionObject, just b goes and two remain.
    // Without a match all three stay.
    EXPECT_EQ(left.size(), matches.empty() ? 3u : 2u);
    for (const ExtensionHandle& extension : left) {
        // With no match this becomes a plain check that the entry is not null; otherwise it makes
        // sure the removed extension is not among those left.
        EXPECT_NE(extension._getReferent(), matches.empty() ? nullptr : matches.front());
        EXPECT_EQ(extension->getExtendible(), x);
    }
}

INSTANTIATE_TEST_SUITE_P(Records, ZOLExtendibleObjectRecordLookupTest,
                         testing::ValuesIn(kRecordLookupCases),
                         [](const testing::TestParamInfo<RecordLookupCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores in a
                             // generated test name, which limits what the name column may contain.
                             return std::string(info.param.name);
                         });

// ---- enumeration into the caller's container ----

template <class Container>
class ZOLExtendibleObjectEnumerationTest : public ZOLExtendibleObjectTest {};

using Containers =
    testing::Types<ZOLSharedList<ZOLExtensionObject>, ZOLSharedVector<ZOLExtensionObject>>;
// Each TYPED_TEST below runs once per container type, so the list and the vector overload are held
// to the same behaviour.
TYPED_TEST_SUITE(ZOLExtendibleObjectEnumerationTest, Containers);

TYPED_TEST(ZOLExtendibleObjectEnumerationTest, EmptyRegistryEmptiesTheContainer) {
    TypeParam out;
    // The container starts with two entries, so an overload that returns early on an empty
    // registry without clearing its output is caught. The this-> is needed because the fixture is
    // a dependent base class here.
    out.push_back(ExtensionHandle(this->a));
    out.push_back(ExtensionHandle(this->b));
    this->x->getExtensions(out);
    EXPECT_TRUE(out.empty());
}

TYPED_TEST(ZOLExtendibleObjectEnumerationTest, ReplacesTheContentsInClassIdOrder) {
    this->bindACB();
    // The stray extension is never bound to x, so finding it afterwards would mean that results
    // were appended to the old contents instead of replacing them.
    ZOLSharedHandle<Gamma> stray = create<Gamma>();
    TypeParam out;
    out.push_back(ExtensionHandle(stray));
    this->x->getExtensions(out);
    EXPECT_EQ(referents(out),
              (std::vector<const ZOLSharedObject*>{this->b.get(), this->c.get(), this->a.get()}));
    for (const ExtensionHandle& extension : out) EXPECT_FALSE(extension.isAcquired());
}

// ---- lookups by class ID ----

TEST_F(ZOLExtendibleObjectTest, LookupByClassIdAgreesWithHasExtension) {
    bindACB();
    const ZOLUUID unknown("5f1c0e00-7a31-4c2e-9d10-0000000000ff");
    // Lookup by ID is exact and ignores inheritance: K's ID finds nothing although a and b derive
    // from K, while K's class record finds both.
    const struct {
        const ZOLUUID& id;
        const ZOLSharedObject* expected;
    } cases[] = {
        {Alpha::ClassID(), a.get()},  {Beta::ClassID(), b.get()},
        {Gamma::ClassID(), c.get()},  {K::ClassID(), nullptr},
        {Entity::ClassID(), nullptr}, {ZOLExtensionObject::ClassID(), nullptr},
        {unknown, nullptr},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.id.toString());
        const ExtensionHandle found = x->getExtension(test.id);
        EXPECT_EQ(found._getReferent(), test.expected);
        EXPECT_EQ(x->hasExtension(test.id), static_cast<bool>(found));
    }
    // A copy of a key finds the entry as the key itself does.
    const ZOLUUID copy(Beta::ClassID().toString().c_str());
    // The copy is parsed back from the text form and so lives at another address; keys must
    // therefore be compared by value.
    EXPECT_EQ(x->getExtension(copy), b);
}

TEST_F(ZOLExtendibleObjectTest, RemovalByClassIdOrphansThatExtensionOnly) {
    bindACB();
    x->removeExtension(Gamma::ClassID());
    EXPECT_EQ(steps.objects("orphan"), (std::vector<const void*>{c.get()}));
    EXPECT_FALSE(c->getExtendible());
    EXPECT_FALSE(x->hasExtension(Gamma::ClassID()));
    EXPECT_EQ(registrationOrder(), (std::vector<const void*>{a.get(), b.get()}));

    // Clearing the log separates the two phases: any orphaning recorded from here on would come
    // from a removal that should have found nothing.
    steps.clear();
    x->removeExtension(Gamma::ClassID());
    // By class record this call would remove b; by class ID it matches nothing, because no
    // extension is registered under K's own ID.
    x->removeExtension(K::ClassID());
    EXPECT_TRUE(steps.objects("orphan").empty());
    EXPECT_EQ(a->getExtendible(), x);
    EXPECT_EQ(b->getExtendible(), x);
}

// ---- a class ID that is taken ----

TEST_F(ZOLExtendibleObjectTest, TakenClassIdIsRefusedAndNothingChanges) {
    bindACB();
    // The reference is taken before the refused call, so that the same address afterwards shows
    // the refusal did not discard the cached lists.
    ZOLSharedList<ZOLExtensionObject>& cached = x->getExtensions(K::ClassInfo());
    ZOLSharedHandle<Alpha> second = create<Alpha>();

    try {
        // The call goes to the registry directly instead of through bindExtension(), so the
        // exception and the unchanged state are those of addExtension() itself.
        x->addExtension(Alpha::ClassID(), ExtensionHandle(second));
        FAIL() << "a second extension under a taken class ID was accepted";
    } catch (const ZOLEAlreadyRegistered& error) {
        EXPECT_EQ(error.getMessage(),
                  u"An extension object with the specified ClassID has already been registered "
                  u"with the entity");
        EXPECT_EQ(error.getSourceFile(), "ZOLSharedObjectMD.m/src/ZOLExtendibleObject");
        EXPECT_GT(error.getLine(), 0);
    }

    EXPECT_EQ(x->getExtension(Alpha::ClassID()), a);
    EXPECT_EQ(&x->getExtensions(K::ClassInfo()), &cached);
    EXPECT_EQ(referents(cached), (std::vector<const ZOLSharedObject*>{b.get(), a.get()}));
    EXPECT_EQ(registrationOrder(), (std::vector<const void*>{a.get(), c.get(), b.get()}));
    // The temporary handle passed to addExtension() is gone by now, which leaves the local handle
    // as the one reference.
    EXPECT_EQ(second->getReferenceCount(), 1u)
        << "the registry kept no reference to the refused extension";
}

// ---- the query cache ----

TEST_F(ZOLExtendibleObjectTest, CacheKeepsOneListPerRecordUntilTheRegistryChanges) {
    // b is left out at first, so binding it later has to change the answer for K from {a} to {b,
    // a}.
    a->bindExtension(x);
    c->bindExtension(x);

    ZOLSharedList<ZOLExtensionObject>& byK = x->getExtensions(K::ClassInfo());
    ZOLSharedList<ZOLExtensionObject>& byGamma = x->getExtensions(Gamma::ClassInfo());
    ZOLSharedList<ZOLExtensionObject>& none = x->getExtensions(Entity::ClassInfo());
    EXPECT_NE(&byK, &byGamma);
    EXPECT_EQ(referents(byK), (std::vector<const ZOLSharedObject*>{a.get()}));
    EXPECT_EQ(referents(byGamma), (std::vector<const ZOLSharedObject*>{c.get()}));
    EXPECT_TRUE(none.empty());

    // Lookups that change nothing leave every cached list in place.
    EXPECT_EQ(x->getExtension(K::ClassInfo()), a);
    EXPECT_TRUE(x->hasExtension(Gamma::ClassID()));
    ZOLSharedVector<ZOLExtensionObject> all;
    x->getExtensions(all);
    // Addresses are compared, not contents, since a list rebuilt with the same entries would also
    // compare equal.
    EXPECT_EQ(&x->getExtensions(K::ClassInfo()), &byK);
    EXPECT_EQ(&x->getExtensions(Gamma::ClassInfo()), &byGamma);
    EXPECT_EQ(&x->getExtensions(Entity::ClassInfo()), &none);

    // A copy of a record is the same key.
    const ZOLClassInfo copy(K::ClassInfo());
    EXPECT_EQ(&x->getExtensions(copy), &byK);

    // Registering another extension ends the life of the cached answers. The references taken
    // above are not used after this point; the query is made again, as any caller has to do after
    // a change to the registry.
    b->bindExtension(x);
    EXPECT_EQ(referents(x->getExtensions(K::ClassInfo())),
              (std::vector<const ZOLSharedObject*>{b.get(), a.get()}));

    ZOLSharedList<ZOLExtensionObject>& rebuilt = x->getExtensions(K::ClassInfo());
    EXPECT_EQ(&x->getExtensions(K::ClassInfo()), &rebuilt);

    // A removal has to refresh the answer just as an addition does; a stale list would still
    // contain a.
    x->removeExtension(Alpha::ClassID());
    EXPECT_EQ(referents(x->getExtensions(K::ClassInfo())),
              (std::vector<const ZOLSharedObject*>{b.get()}));
}

// ---- removing every extension ----

TEST_F(ZOLExtendibleObjectTest, RemoveExtensionsOrphansInClassIdOrder) {
    bindACB();
    x->removeExtensions();

    // The log is read once in full because both the order of the orphanings and the lock level at
    // each of them are checked.
    const std::vector<zol_ext_test::Step> all = steps.all();
    std::vector<const void*> orphaned;
    for (const zol_ext_test::Step& step : all) {
        if (step.what != "orphan") continue;
        orphaned.push_back(step.object);
        // Write levels are negative: one write lock gives -1. The caller holds no lock here, so
        // the registry has to take the write level itself before it orphans an extension.
        EXPECT_LT(step.level, 0) << "an extension was orphaned without the write level";
    }
    EXPECT_EQ(orphaned, (std::vector<const void*>{b.get(), c.get(), a.get()}));

    ZOLSharedList<ZOLExtensionObject> left;
    x->getExtensions(left);
    EXPECT_TRUE(left.empty());
    EXPECT_TRUE(registrationOrder().empty());
    for (const ExtensionHandle& extension :
         {ExtensionHandle(a), ExtensionHandle(b), ExtensionHandle(c)}) {
        EXPECT_FALSE(extension->getExtendible());
        EXPECT_FALSE(x->hasExtension(extension->getClassID()));
        EXPECT_TRUE(extension->isOrphaned());
        // The two references are the fixture's handle and the temporary in the loop's initialiser
        // list; the map and the registration list have let go.
        EXPECT_EQ(extension->getReferenceCount(), 2u) << "only this test holds it now";
    }
    // The count drops from 4 to 1 because each orphaned extension gave up its reference to x. The
    // entity itself is not orphaned and can still be used.
    EXPECT_EQ(x->getReferenceCount(), 1u);
    EXPECT_FALSE(x->isOrphaned());
}

TEST_F(ZOLExtendibleObjectTest, EachRemovalIsAWriteTransactionUnlessTheCallerHoldsOne) {
    bindACB();
    // Counting starts after the binding, so transactions caused by bindACB() are not included.
    x->countTransactions(txns);

    x->removeExtension(Gamma::ClassID());
    EXPECT_EQ(txns.begins, 1);
    EXPECT_EQ(txns.ends, 1);
    EXPECT_EQ(x->getNestingLevel(), 0);

    {
        // The acquired handle opens the second transaction. The removals of a and b inside it only
        // deepen the nesting, so the level is back at -1 after them and the transaction ends when
        // the handle goes out of scope.
        const ZOLSharedHandle<Entity> writing(x, ZOLSharedBase::WriteLock);
        writing->removeExtensions();
        EXPECT_EQ(x->getNestingLevel(), -1);
    }
    EXPECT_EQ(txns.begins, 2) << "the orphanings nest inside the caller's write level";
    EXPECT_EQ(txns.ends, 2);
    // c comes first because it was removed on its own; the two that remained follow in class-ID
    // order, b before a.
    EXPECT_EQ(steps.objects("orphan"), (std::vector<const void*>{c.get(), b.get(), a.get()}));
}

TEST_F(ZOLExtendibleObjectTest, RemoveExtensionsOutsideALockRunsOneTransactionPerExtension) {
    bindACB();
    x->countTransactions(txns);
    // The same call without an outer write lock opens and closes a transaction for each of the
    // three extensions, so other threads may get in between. Callers who need the removal to be
    // one step have to hold the write lock around it.
    x->removeExtensions();
    EXPECT_EQ(txns.begins, 3);
    EXPECT_EQ(txns.ends, 3);
    EXPECT_EQ(x->getNestingLevel(), 0);
}

TEST_F(ZOLExtendibleObjectTest, ExtensionRegisteredWithoutBindingIsErasedAfterItsOrphaning) {
    a->bindExtension(x);
    // This enters c in the registry but leaves c unaware of it: it has no entity and no mutex. Its
    // orphaning therefore has no binding to follow back to x, and the registry has to erase the
    // entry itself.
    x->addExtension(Gamma::ClassID(), ExtensionHandle(c));
    EXPECT_TRUE(x->hasExtension(Gamma::ClassID()));
    EXPECT_FALSE(c->getExtendible());
    EXPECT_EQ(c->getSharedMutex(), nullptr);

    x->removeExtensions();

    EXPECT_EQ(steps.objects("orphan"), (std::vector<const void*>{c.get(), a.get()}));
    EXPECT_TRUE(c->isOrphaned());
    EXPECT_FALSE(x->hasExtension(Gamma::ClassID()));
    EXPECT_FALSE(x->hasExtension(Alpha::ClassID()));
    EXPECT_TRUE(registrationOrder().empty());
    // One reference is left, the fixture's, so neither the map nor the registration list still
    // holds c.
    EXPECT_EQ(c->getReferenceCount(), 1u);
}

TEST_F(ZOLExtendibleObjectTest, DestructorReleasesExtensionsRegisteredWithoutBinding) {
    x->addExtension(Gamma::ClassID(), ExtensionHandle(c));
    // No bound extension holds x: dropping the only handle deletes it, and
    // its destructor orphans and releases what it still holds.
    x = nullptr;
    EXPECT_EQ(steps.objects("orphan"), (std::vector<const void*>{c.get()}));
    EXPECT_EQ(c->getReferenceCount(), 1u);
}

// ---- orphaning and the reference cycle ----

TEST_F(ZOLExtendibleObjectTest, OrphanObjectRunsOnce) {
    bindACB();
    {
        // The write lock is held for the call and released at the end of the block, before the
        // checks read the state.
        const ZOLSharedHandle<Entity> writing(x, ZOLSharedBase::WriteLock);
        writing->orphanObject();
    }
    EXPECT_TRUE(x->isOrphaned());
    EXPECT_EQ(steps.objects("orphan"), (std::vector<const void*>{b.get(), c.get(), a.get()}));

    steps.clear();
    {
        const ZOLSharedHandle<Entity> writing(x, ZOLSharedBase::WriteLock);
        writing->orphanObject();
    }
    // The second call finds the object already orphaned and must not log a single step, so
    // extensions are not orphaned twice.
    EXPECT_TRUE(steps.all().empty());
    EXPECT_EQ(x->getReferenceCount(), 1u);
}

TEST_F(ZOLExtendibleObjectTest, BoundExtensionsKeepTheirEntityAlive) {
    bindACB();
    // Of the four references three belong to the cycle: each bound extension holds x while x holds
    // the extension.
    EXPECT_EQ(x->getReferenceCount(), 4u) << "this test and three extensions";
    EXPECT_EQ(a->getReferenceCount(), 3u) << "this test, the map and the registration list";
    const int live = zol_ext_test::liveObjects.load();

    // Without orphaning, the last outside handle to x going deletes nothing.
    ZOLSharedHandle<ZOLExtendibleObject> entity = b->getExtendible();
    x = nullptr;
    a = nullptr;
    c = nullptr;
    EXPECT_EQ(zol_ext_test::liveObjects.load(), live);
    // The test has dropped its own handle to a, so finding it shows that the registry alone keeps
    // it alive.
    EXPECT_TRUE(entity->hasExtension(Alpha::ClassID()));
    EXPECT_TRUE(steps.objects("delete").empty());

    // Destroying it through a handle found again breaks the cycle.
    b = nullptr;
    // With b released as well, the extensions are held by the registry alone. destroy() orphans
    // them, which deletes all three, and leaves the handle passed to it empty.
    ZOLExtendibleObject::destroy(entity);
    EXPECT_FALSE(entity);
    EXPECT_EQ(steps.objects("delete").size(), 3u);
}

TEST_F(ZOLExtendibleObjectTest, OrphaningTheEntityFreesEverythingWithTheLastHandles) {
    bindACB();
    {
        const ZOLSharedHandle<Entity> writing(x, ZOLSharedBase::WriteLock);
        writing->orphanObject();
    }
    // Orphaning has broken the cycle but freed nothing yet, since the fixture still holds all four
    // objects. From here plain handle releases are enough: three objects go with a, b and c, and
    // the fourth with x.
    const int live = zol_ext_test::liveObjects.load();
    a = nullptr;
    b = nullptr;
    c = nullptr;
    EXPECT_EQ(zol_ext_test::liveObjects.load(), live - 3);
    x = nullptr;
    EXPECT_EQ(zol_ext_test::liveObjects.load(), live - 4);
}

// ---- two threads ----

/// Whether `all`, read from `entity` under its lock, is what the registry
/// promises: ascending class IDs, each extension bound to `entity`, sharing
/// its lock and found under its own class ID.
bool consistentRegistry(const ZOLSharedHandle<Entity>& entity,
                        const std::vector<const ZOLExtensionObject*>& all) {
    // The caller must hold a lock on entity for the whole loop; otherwise an extension could be
    // unbound between two of the checks and a correct registry would be reported as broken.
    for (std::size_t i = 0; i < all.size(); ++i) {
        const ZOLExtensionObject* extension = all[i];
        // The comparison is strict, so a class ID that occurs twice fails as well as a wrong
        // order.
        if (i > 0 && !(all[i - 1]->getClassID() < extension->getClassID())) return false;
        if (extension->getExtendible() != entity) return false;
        if (extension->getSharedMutex() != entity->getSharedMutex()) return false;
        if (entity->getExtension(extension->getClassID()) != extension) return false;
    }
    return true;
}

/// Enumerates under a read lock; the list must be consistent.
bool enumeratesUnderARead(const ZOLSharedHandle<Entity>& entity) {
    // The handle keeps the read lock until the function returns, so the enumeration and the checks
    // see one state. Likewise the list keeps the references that the raw pointers in seen depend
    // on.
    const ZOLSharedHandle<Entity> reading(entity, ZOLSharedBase::ReadLock);
    ZOLSharedList<ZOLExtensionObject> all;
    reading->getExtensions(all);
    std::vector<const ZOLExtensionObject*> seen;
    for (const ExtensionHandle& extension : all) seen.push_back(extension.get());
    return consistentRegistry(entity, seen);
}

/// The extensions of K, read under a write lock; null when there are none.
ExtensionHandle firstOfK(const ZOLSharedHandle<Entity>& entity) {
    // A query by record can add a list to the cache that all threads share, hence the write lock.
    // The result is copied into a handle before the lock is released, so the caller holds a
    // reference and never touches the cached list.
    const ZOLSharedHandle<Entity> writing(entity, ZOLSharedBase::WriteLock);
    const ZOLSharedList<ZOLExtensionObject>& byK = writing->getExtensions(K::ClassInfo());
    return byK.empty() ? ExtensionHandle() : byK.front();
}

/// Queries by class record under a write lock; the cached answer must match
/// a count over all extensions.
bool countsByRecordUnderAWrite(const ZOLSharedHandle<Entity>& entity) {
    const ZOLSharedHandle<Entity> writing(entity, ZOLSharedBase::WriteLock);
    const ZOLSharedList<ZOLExtensionObject>& byK = writing->getExtensions(K::ClassInfo());
    ZOLSharedVector<ZOLExtensionObject> all;
    writing->getExtensions(all);
    // Counting by hand bypasses the cache. With alpha, beta and gamma bound the count is 2, as
    // Gamma does not derive from K; a cached list left over from an earlier state would differ in
    // size.
    std::size_t derived = 0;
    for (const ExtensionHandle& extension : all) {
        if (extension.isDerivedFrom(K::ClassInfo())) ++derived;
    }
    return byK.size() == derived;
}

/// Locks an extension it found and holds; bound or orphaned meanwhile, the
/// extension keeps the entity's lock and its forwarders agree with its binding.
bool locksAnExtensionItHolds(const ZOLSharedHandle<Entity>& entity) {
    // The lock is released again between this call and the next acquisition, so the other thread
    // may orphan the extension in the gap. The reference in held keeps the object alive through
    // it.
    const ExtensionHandle held = firstOfK(entity);
    if (!held) return true;
    const ExtensionHandle locked(held, ZOLSharedBase::ReadLock);
    const ZOLSharedHandle<ZOLExtendibleObject> owner = locked->getExtendible();
    // An empty owner is allowed, as it means the extension was orphaned in the gap; a different
    // owner is not.
    if (owner && owner != entity) return false;
    // This is checked with or without an owner: an orphaned extension has to go on sharing the
    // entity's lock, or the lock just taken would protect nothing against the other thread.
    if (!locked->sharesLockWith(entity)) return false;
    ZOLSharedList<ZOLExtensionObject> siblings;
    locked->getExtensions(siblings);
    // While bound, the extension finds itself through its entity; once orphaned, its lookups must
    // find nothing and its enumeration must be empty.
    if (locked->hasExtension(locked->getClassID()) != static_cast<bool>(owner)) return false;
    return owner || siblings.empty();
}

/// What the other thread does in each of its rounds; false when what it saw
/// broke a promise of the registry.
struct ConcurrentReaderCase {
    const char* name;
    bool (*round)(const ZOLSharedHandle<Entity>& entity);
};

class ZOLExtendibleObjectConcurrentTest : public ZOLExtendibleObjectTest,
                                          public testing::WithParamInterface<ConcurrentReaderCase> {
};

// This thread binds, looks up and removes while the other runs its rounds.
TEST_P(ZOLExtendibleObjectConcurrentTest, BindLookupAndRemoveWhileAnotherThreadLocksAndEnumerates) {
    // Being declared first, the watchdog is destroyed last and so covers the join as well as the
    // loop.
    Watchdog watchdog;
    const ZOLSharedHandle<Entity> entity = x;
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::atomic<int> violations{0};
    std::promise<void> started;

    // The locals are captured by reference, so the thread has to be joined before they go out of
    // scope; round is copied from the parameter up front.
    std::thread reader([&, round = GetParam().round] {
        while (!stop.load()) {
            if (!round(entity)) ++violations;
            // fetch_add returns the value before the addition, so 0 occurs just once. That matters
            // because a second set_value() on the same promise would throw.
            if (rounds.fetch_add(1) == 0) started.set_value();
        }
    });

    // Waiting for the first finished round makes sure the reader is running before the loop
    // starts; otherwise all 200 iterations could be over before it got going.
    ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    for (int i = 0; i < 200; ++i) {
        ZOLSharedHandle<Alpha> alpha = create<Alpha>();
        ZOLSharedHandle<Beta> beta = create<Beta>();
        ZOLSharedHandle<Gamma> gamma = create<Gamma>();
        alpha->bindExtension(entity);
        gamma->bindExtension(entity);
        beta->bindExtension(entity);
        {
            const ZOLSharedHandle<Entity> reading(entity, ZOLSharedBase::ReadLock);
            EXPECT_EQ(reading->getExtension(Alpha::ClassID()), alpha);
            // Both alpha and beta match K; beta is expected because its class ID is smaller,
            // although it was bound last.
            EXPECT_EQ(reading->getExtension(K::ClassInfo()), beta);
        }
        // Lookups made on an extension are answered by its entity, so siblings can be found
        // without a handle to the entity.
        EXPECT_TRUE(alpha->hasExtension(Gamma::ClassID()));
        EXPECT_EQ(gamma->getExtension(Beta::ClassID()), beta);
        ZOLSharedVector<ZOLExtensionObject> siblings;
        gamma->getExtensions(siblings);
        // The reader never binds or removes anything, so the count is exactly three even without a
        // lock held across these calls.
        EXPECT_EQ(siblings.size(), 3u);

        // Even rounds empty the registry inside one write lock: the record removes beta, the ID
        // removes gamma and the last call takes alpha. Odd rounds start from the extension's side,
        // destroying alpha while it is still bound, and then remove the other two.
        if (i % 2 == 0) {
            const ZOLSharedHandle<Entity> writing(entity, ZOLSharedBase::WriteLock);
            writing->removeExtension(K::ClassInfo());
            writing->removeExtension(Gamma::ClassID());
            writing->removeExtensions();
        } else {
            // The last local reference moves into a handle of the base type, which destroy()
            // takes; alpha is cleared so that it does not keep the object alive.
            ExtensionHandle last(alpha);
            alpha = nullptr;
            ZOLExtensionObject::destroy(last);
            const ZOLSharedHandle<Entity> writing(entity, ZOLSharedBase::WriteLock);
            writing->removeExtensions();
        }
        // beta is orphaned on both paths, so the next iteration starts with an empty registry and
        // its bindings cannot meet a taken class ID.
        EXPECT_FALSE(beta->getExtendible());
    }
    stop = true;
    // After the join no other thread uses the counters or the entity, so the final checks read
    // settled values.
    reader.join();

    EXPECT_EQ(violations.load(), 0);
    EXPECT_GT(rounds.load(), 0);
    // A level other than 0 would mean that one of the two threads left a lock unreleased.
    EXPECT_EQ(entity->getNestingLevel(), 0);
}

// The rounds differ in the lock they take: a read lock on the entity, a write lock on the entity,
// or a read lock taken through an extension that may be orphaned at that moment.
const ConcurrentReaderCase kConcurrentReaderCases[] = {
    {"EnumeratesUnderARead", enumeratesUnderARead},
    {"CountsByRecordUnderAWrite", countsByRecordUnderAWrite},
    {"LocksAnExtensionItHolds", locksAnExtensionItHolds},
};

INSTANTIATE_TEST_SUITE_P(Readers, ZOLExtendibleObjectConcurrentTest,
                         testing::ValuesIn(kConcurrentReaderCases),
                         [](const testing::TestParamInfo<ConcurrentReaderCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
