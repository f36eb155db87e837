// SPDX-License-Identifier: Apache-2.0
// ZOLCloneDestroyTest.cpp
//
// Cloning and destruction of extendible and extension objects: clones under
// every copy mode, the locks and references of the copies, the refusals of
// ZOLExtensionObject::clone, failures while the extensions are cloned, and
// destroy / DestroyObject with the teardown of the reference cycle.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ZOLCheckTestSupport.h"
#include "ZOLExtendibleObject.h"
#include "ZOLExtensionObject.h"
#include "ZOLExtensionTestSupport.h"
#include "ZOLSharedMutex.h"

namespace {

using ExtensionHandle = ZOLSharedHandle<ZOLExtensionObject>;
using EntityHandle = ZOLSharedHandle<ZOLExtendibleObject>;
using Mode = ZOLDynamicObject::CopyMode;

/// Entities x and y; extensions a (Alpha) and b (Beta), unbound. Alpha's
/// class ID is the larger one.
class CloneDestroyFixture : public LiveObjectTest {
  protected:
    // The handles' destructors may throw; the fixture's may not.
    ~CloneDestroyFixture() noexcept override {}

    // The extensions start unbound, so they have no mutex yet; tests that need them registered
    // call bindAB first.
    void SetUp() override {
        LiveObjectTest::SetUp();
        x = create<Entity>();
        y = create<Entity>();
        a = create<Alpha>();
        b = create<Beta>();
    }

    // The entities go first, because an entity and its bound extensions hold references to each
    // other and only destroy breaks that cycle; clearing the handles alone would leave them alive.
    // It happens here and not in the destructor because txns, declared last, is destroyed before
    // x, and destroying x may still count a transaction in it.
    void TearDown() override {
        destroyEntity(x);
        destroyEntity(y);
        a = nullptr;
        b = nullptr;
        LiveObjectTest::TearDown();
    }

    // Moves the reference from the fixture's handle into a local one of the type that destroy
    // empties. An entity that the test has already dropped or orphaned passes through without
    // effect, so tests may set x to null or destroy it themselves.
    static void destroyEntity(ZOLSharedHandle<Entity>& entity) {
        EntityHandle handle(entity);
        entity = nullptr;
        ZOLExtendibleObject::destroy(handle);
    }

    /// Registers a, then b, with x: registration order against class-ID order.
    void bindAB() {
        a->bindExtension(x);
        b->bindExtension(x);
    }

    /// The source extensions are still bound to x and x is unlocked.
    void expectSourceUnchanged() {
        // Works only after bindAB, with a and b still set and no other handle to x around. A test
        // that holds locks or extra handles on x has to release them first, or the level of 0 and
        // the count of 3 below do not hold.
        EXPECT_EQ(a->getExtendible(), x);
        EXPECT_EQ(b->getExtendible(), x);
        EXPECT_EQ(x->getExtension(Alpha::ClassID()), a);
        EXPECT_EQ(x->getExtension(Beta::ClassID()), b);
        ZOLSharedList<ZOLExtensionObject> all;
        x->getExtensions(all);
        EXPECT_EQ(all.size(), 2u);
        EXPECT_EQ(x->getNestingLevel(), 0);
        EXPECT_EQ(x->getReferenceCount(), 3u) << "this test, a and b";
    }

    // Turns the client pointers into pointers to const so that they compare with the expected
    // lists. The object must have a mutex, which an extension that was never bound lacks.
    static std::vector<const ZOLSharedObject*> clientsOf(const ZOLSharedObject& object) {
        const std::vector<ZOLSharedObject*> clients = object.getSharedMutex()->getClients();
        return {clients.begin(), clients.end()};
    }

    ZOLSharedHandle<Entity> x;
    ZOLSharedHandle<Entity> y;
    ZOLSharedHandle<Alpha> a;
    ZOLSharedHandle<Beta> b;
    // Outlives the teardown of x, whose transactions it may count.
    TxnCounter txns;
};

struct ModeCase {
    const char* name;
    Mode mode;
};

// The last two modes are values outside the three named ones. The tests require the mode to reach
// each duplicate exactly as it was given, whatever its value.
const ModeCase kModes[] = {
    {"Shallow", ZOLDynamicObject::CopyShallow}, {"Default", ZOLDynamicObject::CopyDefault},
    {"Deep", ZOLDynamicObject::CopyDeep},       {"Arbitrary", static_cast<Mode>(7)},
    {"Negative", static_cast<Mode>(-5)},
};

std::string modeName(const testing::TestParamInfo<ModeCase>& info) {
    return info.param.name;
}

// ---- cloning an extendible object ----

class ZOLExtendibleObjectCloneTest : public CloneDestroyFixture {};

TEST_F(ZOLExtendibleObjectCloneTest, EmptySourceGivesAnEmptyHandle) {
    // Both ways in, clone and the CloneObject of the class, have to treat an empty source as
    // nothing to copy and not as an error.
    EXPECT_FALSE(ZOLExtendibleObject::clone(EntityHandle(), ZOLDynamicObject::CopyDefault));
    EXPECT_FALSE(Entity::CloneObject(EntityHandle(), ZOLDynamicObject::CopyDeep));
}

TEST_F(ZOLExtendibleObjectCloneTest, CloneWithoutExtensionsHasAnEmptyRegistryAndItsOwnLock) {
    const int live = zol_ext_test::liveObjects.load();
    EntityHandle copy = ZOLExtendibleObject::clone(x, ZOLDynamicObject::CopyDefault);

    ASSERT_TRUE(copy);
    EXPECT_NE(copy, x);
    EXPECT_EQ(&copy->getClassInfo(), &Entity::ClassInfo());
    // Shows that the copy came from duplicating x and is not a new default entity.
    EXPECT_EQ(static_cast<Entity*>(copy.get())->copiedFrom, x.get());
    EXPECT_FALSE(copy.isAcquired());
    EXPECT_EQ(copy->getReferenceCount(), 1u) << "the returned handle is the only holder";
    ZOLSharedList<ZOLExtensionObject> all;
    copy->getExtensions(all);
    EXPECT_TRUE(all.empty());
    EXPECT_FALSE(copy->sharesLockWith(x));
    EXPECT_FALSE(x->sharesLockWith(copy));
    EXPECT_EQ(clientsOf(*copy), (std::vector<const ZOLSharedObject*>{copy.get()}));
    EXPECT_EQ(x->getNestingLevel(), 0);
    EXPECT_EQ(x->getReferenceCount(), 1u);

    // Dropping the handle is enough here, because a copy without extensions has no cycle of
    // references; the copies with extensions in the tests below need destroy.
    copy = nullptr;
    EXPECT_EQ(zol_ext_test::liveObjects.load(), live) << "dropping the handle deletes the copy";
}

class ZOLExtendibleObjectCloneModeTest : public ZOLExtendibleObjectCloneTest,
                                         public testing::WithParamInterface<ModeCase> {};

TEST_P(ZOLExtendibleObjectCloneModeTest, EveryExtensionIsCopiedOntoTheCopy) {
    bindAB();
    const Mode mode = GetParam().mode;
    const int live = zol_ext_test::liveObjects.load();
    // Forgets the bind steps that bindAB recorded, so the lists below hold only what the clone
    // did.
    steps.clear();

    EntityHandle copy = ZOLExtendibleObject::clone(x, mode);

    ASSERT_TRUE(copy);
    auto* entity = static_cast<Entity*>(copy.get());
    EXPECT_EQ(entity->copyMode, mode);
    // Three new objects: the entity's copy and the copies of a and b.
    EXPECT_EQ(zol_ext_test::liveObjects.load(), live + 3);

    // Duplicated in registration order, each under the read levels of both
    // clones on the source's lock.
    const std::vector<zol_ext_test::Step> all = steps.all();
    std::vector<const void*> duplicated;
    for (const zol_ext_test::Step& step : all) {
        if (step.what != "duplicate") continue;
        duplicated.push_back(step.object);
        EXPECT_EQ(step.level, 2);
    }
    // Compares the source objects, since a duplicate step names the object being copied. The bind
    // steps further down name the copies.
    EXPECT_EQ(duplicated, (std::vector<const void*>{a.get(), b.get()}));

    const ExtensionHandle alpha = copy->getExtension(Alpha::ClassID());
    const ExtensionHandle beta = copy->getExtension(Beta::ClassID());
    ASSERT_TRUE(alpha);
    ASSERT_TRUE(beta);
    EXPECT_EQ(steps.objects("bind"), (std::vector<const void*>{alpha.get(), beta.get()}))
        << "the copies bind in the source's registration order";
    for (const auto& [copied, source] :
         {std::pair{alpha, ExtensionHandle(a)}, std::pair{beta, ExtensionHandle(b)}}) {
        auto* probe = dynamic_cast<ExtensionProbe*>(copied.get());
        ASSERT_NE(probe, nullptr);
        EXPECT_NE(copied, source) << "no extension is shared with the source";
        EXPECT_EQ(&copied->getClassInfo(), &source->getClassInfo());
        EXPECT_EQ(probe->copiedFrom, source.get());
        EXPECT_EQ(probe->copyMode, mode);
        // The new entity was already known to the extension while it was duplicated, before it was
        // bound.
        EXPECT_EQ(probe->duplicationTarget, copy.get());
        EXPECT_EQ(probe->bindCalls, 1);
        EXPECT_EQ(copied->getExtendible(), copy);
        EXPECT_TRUE(copied->sharesLockWith(copy));
        EXPECT_FALSE(copied->sharesLockWith(x));
    }
    ZOLSharedList<ZOLExtensionObject> byId;
    copy->getExtensions(byId);
    // The other order: getExtensions sorts by class ID, so beta comes before alpha although alpha
    // was registered first. The client list that follows is in registration order again, with the
    // entity at its head.
    EXPECT_EQ(referents(byId), (std::vector<const ZOLSharedObject*>{beta.get(), alpha.get()}));
    EXPECT_EQ(clientsOf(*copy),
              (std::vector<const ZOLSharedObject*>{copy.get(), alpha.get(), beta.get()}));
    EXPECT_EQ(copy->getReferenceCount(), 3u) << "the result and the two copies' extendible";
    EXPECT_EQ(copy->getNestingLevel(), 0);
    expectSourceUnchanged();

    // Needed to break the cycle between the copy and its extensions; setting the handle to null
    // would leave all three alive. Afterwards the entity is gone and only the two extensions held
    // by this test remain.
    ZOLExtendibleObject::destroy(copy);
    EXPECT_FALSE(copy);
    EXPECT_EQ(zol_ext_test::liveObjects.load(), live + 2) << "alpha and beta are still held here";
}

INSTANTIATE_TEST_SUITE_P(Modes, ZOLExtendibleObjectCloneModeTest, testing::ValuesIn(kModes),
                         modeName);

// A failure while the extensions are cloned releases the partial copy.

enum class FailAt { Duplicate, Bind };

struct CloneFailureCase {
    const char* name;
    bool second;  // b (registered second) fails rather than a
    FailAt where;
};

const CloneFailureCase kCloneFailures[] = {
    {"FirstDuplication", false, FailAt::Duplicate},
    {"SecondDuplication", true, FailAt::Duplicate},
    {"FirstBindMembers", false, FailAt::Bind},
    {"SecondBindMembers", true, FailAt::Bind},
};

class ZOLExtendibleObjectCloneFailureTest : public ZOLExtendibleObjectCloneTest,
                                            public testing::WithParamInterface<CloneFailureCase> {};

TEST_P(ZOLExtendibleObjectCloneFailureTest, PartialCopyIsReleased) {
    bindAB();
    // Both branches are cast to the shared base because Alpha and Beta are different types and the
    // conditional operator needs a common one.
    ExtensionProbe& failing =
        GetParam().second ? static_cast<ExtensionProbe&>(*b) : static_cast<ExtensionProbe&>(*a);
    (GetParam().where == FailAt::Duplicate ? failing.failDuplicate : failing.failBind) = true;
    const int live = zol_ext_test::liveObjects.load();
    steps.clear();

    EXPECT_THROW(ZOLExtendibleObject::clone(x, ZOLDynamicObject::CopyDefault), InjectedFault);

    EXPECT_EQ(zol_ext_test::liveObjects.load(), live) << "the partial copy leaked";
    // Every copy that was bound has been orphaned, then deleted.
    const std::vector<const void*> bound = steps.objects("bind");
    const std::vector<const void*> orphaned = steps.objects("orphan");
    const std::vector<const void*> deleted = steps.objects("delete");
    // The failing bind counts too, because its step is recorded before it throws. The four cases
    // give 0 for FirstDuplication, 1 for SecondDuplication, 1 for FirstBindMembers and 2 for
    // SecondBindMembers.
    const std::size_t copiesBound =
        (GetParam().second ? 1u : 0u) + (GetParam().where == FailAt::Bind ? 1u : 0u);
    EXPECT_EQ(bound.size(), copiesBound);
    // Deleting is not enough: each bound copy must also have been orphaned, as that is what takes
    // it out of the partial entity.
    for (const void* copy : bound) {
        EXPECT_NE(std::find(orphaned.begin(), orphaned.end(), copy), orphaned.end());
        EXPECT_NE(std::find(deleted.begin(), deleted.end(), copy), deleted.end());
    }
    // Unwinding must touch the copies only. Orphaning a source extension would damage the entity
    // being cloned.
    EXPECT_EQ(std::find(orphaned.begin(), orphaned.end(), a.get()), orphaned.end());
    EXPECT_EQ(std::find(orphaned.begin(), orphaned.end(), b.get()), orphaned.end());
    expectSourceUnchanged();

    // The same clone has to work once the fault is switched off, which shows that the failure left
    // no lock level or registration behind on the source.
    failing.failDuplicate = false;
    failing.failBind = false;
    EntityHandle copy = ZOLExtendibleObject::clone(x, ZOLDynamicObject::CopyDefault);
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->hasExtension(Alpha::ClassID()));
    EXPECT_TRUE(copy->hasExtension(Beta::ClassID()));
    ZOLExtendibleObject::destroy(copy);
}

INSTANTIATE_TEST_SUITE_P(Failures, ZOLExtendibleObjectCloneFailureTest,
                         testing::ValuesIn(kCloneFailures),
                         [](const testing::TestParamInfo<CloneFailureCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ZOLExtendibleObjectCloneTest, CloneOnAnotherThreadSeesAConsistentSource) {
    Watchdog watchdog;
    // The cloning thread uses this handle by reference, so it stays unchanged until the join; only
    // the entity behind it is modified, under its lock.
    const ZOLSharedHandle<Entity> source = x;
    std::atomic<bool> stop{false};
    std::atomic<int> clones{0};
    std::atomic<int> violations{0};
    std::promise<void> started;

    std::thread cloner([&] {
        while (!stop.load()) {
            EntityHandle copy = ZOLExtendibleObject::clone(source, ZOLDynamicObject::CopyDefault);
            if (!copy) {
                ++violations;
                break;
            }
            ZOLSharedVector<ZOLExtensionObject> all;
            copy->getExtensions(all);
            // The clone may catch the source with anything from none to all three extensions
            // registered, so any size up to 3 is right. What must hold at each moment is that
            // every copy belongs to the new entity and uses its lock.
            if (all.size() > 3) ++violations;
            for (const ExtensionHandle& extension : all) {
                if (extension->getExtendible() != copy) ++violations;
                if (!extension->sharesLockWith(copy) || extension->sharesLockWith(source)) {
                    ++violations;
                }
            }
            // Each round breaks the cycle of its own copy; otherwise every copy would stay alive
            // with its extensions.
            ZOLExtendibleObject::destroy(copy);
            // Signals on the first clone only, because a promise can be set once and a second
            // set_value would throw.
            if (clones.fetch_add(1) == 0) started.set_value();
        }
    });

    // Waits for one finished clone before changing anything, so the two threads are sure to
    // overlap and clones is above 0 at the end.
    ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    for (int i = 0; i < 100; ++i) {
        ZOLSharedHandle<Alpha> alpha = create<Alpha>();
        ZOLSharedHandle<Beta> beta = create<Beta>();
        ZOLSharedHandle<Gamma> gamma = create<Gamma>();
        alpha->bindExtension(source);
        beta->bindExtension(source);
        gamma->bindExtension(source);
        {
            // Held in a block of its own, so the write level is gone before the destroy further
            // down takes the lock for itself.
            const ZOLSharedHandle<Entity> writing(source, ZOLSharedBase::WriteLock);
            writing->removeExtension(K::ClassInfo());
        }
        ExtensionHandle last(gamma);
        gamma = nullptr;
        ZOLExtensionObject::destroy(last);
        const ZOLSharedHandle<Entity> writing(source, ZOLSharedBase::WriteLock);
        // Empties the registry for the next round, whose new Alpha and Beta have the same class
        // IDs and would otherwise be refused. The write lock was declared last, so it is released
        // before the extension handles above are dropped.
        writing->removeExtensions();
    }
    // The flag is set before the join, since the thread loops until it sees it. Only after the
    // join are the counters and the nesting level final.
    stop = true;
    cloner.join();

    EXPECT_EQ(violations.load(), 0);
    EXPECT_GT(clones.load(), 0);
    EXPECT_EQ(source->getNestingLevel(), 0);
}

// ---- cloning an extension ----

class ZOLExtensionObjectCloneTest : public CloneDestroyFixture {};

class ZOLExtensionObjectCloneModeTest : public ZOLExtensionObjectCloneTest,
                                        public testing::WithParamInterface<ModeCase> {};

TEST_P(ZOLExtensionObjectCloneModeTest, CopyIsBoundToTheTargetAndHeldByItsRegistry) {
    bindAB();
    const Mode mode = GetParam().mode;
    const int live = zol_ext_test::liveObjects.load();

    // Clones a, bound to x, onto y, so source and target have different mutexes and the binding
    // can take its write level on y while x is only read.
    ExtensionHandle copy = ZOLExtensionObject::clone(a, mode, y);

    ASSERT_TRUE(copy);
    auto* probe = dynamic_cast<ExtensionProbe*>(copy.get());
    ASSERT_NE(probe, nullptr);
    EXPECT_NE(copy, a);
    EXPECT_EQ(&copy->getClassInfo(), &Alpha::ClassInfo());
    EXPECT_EQ(probe->copyMode, mode);
    EXPECT_EQ(probe->copiedFrom, a.get());
    EXPECT_EQ(probe->duplicationTarget, y.get());
    EXPECT_EQ(probe->bindCalls, 1);
    EXPECT_EQ(copy->getExtendible(), y);
    EXPECT_EQ(y->getExtension(Alpha::ClassID()), copy);
    EXPECT_TRUE(copy->sharesLockWith(y));
    EXPECT_FALSE(copy->sharesLockWith(x));
    EXPECT_EQ(copy->getReferenceCount(), 3u) << "the result, y's map and y's registration list";
    expectSourceUnchanged();
    EXPECT_EQ(y->getNestingLevel(), 0);

    // The registry keeps the copy while it is bound.
    const void* copied = copy.get();
    // Drops the test's reference, leaving the two held by y. The object must survive and come back
    // from y at the same address.
    copy = nullptr;
    EXPECT_EQ(zol_ext_test::liveObjects.load(), live + 1);
    copy = y->getExtension(Alpha::ClassID());
    EXPECT_EQ(copy.get(), copied);

    // Takes the copy out of y's map and list, which leaves the passed handle as the last holder,
    // so emptying it deletes the copy.
    ZOLExtensionObject::destroy(copy);
    EXPECT_FALSE(copy);
    EXPECT_EQ(steps.objects("delete"), (std::vector<const void*>{copied}));
    EXPECT_FALSE(y->hasExtension(Alpha::ClassID()));
    EXPECT_EQ(zol_ext_test::liveObjects.load(), live);
}

INSTANTIATE_TEST_SUITE_P(Modes, ZOLExtensionObjectCloneModeTest, testing::ValuesIn(kModes),
                         modeName);

TEST_F(ZOLExtensionObjectCloneTest, TargetWithThatClassRefusesTheCopy) {
    bindAB();
    ZOLSharedHandle<Alpha> own = create<Alpha>();
    own->bindExtension(y);
    const int live = zol_ext_test::liveObjects.load();
    steps.clear();

    try {
        // A try block and not EXPECT_THROW, because the text of the message is checked as well as
        // the type.
        ZOLExtensionObject::clone(a, ZOLDynamicObject::CopyDefault, y);
        FAIL() << "the copy was registered under a taken class ID";
    } catch (const ZOLEAlreadyRegistered& error) {
        EXPECT_EQ(error.getMessage(),
                  u"An extension object with the specified ClassID has already been registered "
                  u"with the entity");
    }
    EXPECT_EQ(zol_ext_test::liveObjects.load(), live) << "the refused copy was left behind";
    // One deletion shows that the copy had already been made when the binding was refused, and
    // that it was then released.
    EXPECT_EQ(steps.objects("delete").size(), 1u);
    EXPECT_EQ(y->getExtension(Alpha::ClassID()), own);
    EXPECT_EQ(y->getNestingLevel(), 0);
    expectSourceUnchanged();
}

// Cloning onto the entity the source is bound to: the read level on the
// source and the binding's write level are one mutex.

struct OwnEntityCase {
    const char* name;
    int readLevels;   // read levels the caller holds first
    bool writeLevel;  // or a write level
};

// Together these cover the clone starting from no lock, from one and two read levels, and from a
// write level on the very mutex that the binding needs.
const OwnEntityCase kOwnEntityCases[] = {
    {"Unlocked", 0, false},
    {"InsideOneReadLevel", 1, false},
    {"InsideTwoReadLevels", 2, false},
    {"InsideAWriteLevel", 0, true},
};

class ZOLExtensionObjectCloneOwnEntityTest : public ZOLExtensionObjectCloneTest,
                                             public testing::WithParamInterface<OwnEntityCase> {};

TEST_P(ZOLExtensionObjectCloneOwnEntityTest, RefusedWithTheMutexLeftAsFound) {
    bindAB();
    // Attached before the locks are taken, so the caller's own write level is counted and can be
    // told apart from one begun by the clone.
    x->countTransactions(txns);
    std::vector<ZOLSharedHandle<Entity>> held;
    for (int i = 0; i < GetParam().readLevels; ++i) held.emplace_back(x, ZOLSharedBase::ReadLock);
    if (GetParam().writeLevel) held.emplace_back(x, ZOLSharedBase::WriteLock);
    // Recorded after the caller's locks, so the checks compare against what was found, not against
    // zero. The same goes for begins, which already includes the caller's transaction in the write
    // case.
    const int level = x->getNestingLevel();
    const int begins = txns.begins;
    const int live = zol_ext_test::liveObjects.load();

    EXPECT_THROW(ZOLExtensionObject::clone(b, ZOLDynamicObject::CopyDefault, x),
                 ZOLEAlreadyRegistered);

    EXPECT_EQ(x->getNestingLevel(), level);
    EXPECT_EQ(txns.begins, begins) << "a write request inside read levels began a transaction";
    // Nothing may end inside the clone: in the write case the caller's transaction is still open,
    // and in the others none was begun.
    EXPECT_EQ(txns.ends, 0);
    EXPECT_EQ(zol_ext_test::liveObjects.load(), live) << "the refused copy was left behind";
    EXPECT_EQ(x->getExtension(Beta::ClassID()), b);

    // Releases the caller's levels and references; expectSourceUnchanged needs x unlocked and
    // counted three times.
    held.clear();
    EXPECT_EQ(x->getNestingLevel(), 0);
    EXPECT_FALSE(x->isLocked());
    expectSourceUnchanged();
}

INSTANTIATE_TEST_SUITE_P(Locks, ZOLExtensionObjectCloneOwnEntityTest,
                         testing::ValuesIn(kOwnEntityCases),
                         [](const testing::TestParamInfo<OwnEntityCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ZOLExtensionObjectCloneTest, WriteRequestInsideReadLevelsDeepensTheReadNesting) {
    // A write request under a read level, which the checked build reports.
    const zol_test::ExpectedChecks writeUnderRead;
    x->countTransactions(txns);
    {
        const ZOLSharedHandle<Entity> reading(x, ZOLSharedBase::ReadLock);
        // The mutex does not upgrade a read level to a write level. The request is counted as one
        // more read level, giving 1 + 1 = 2, which is why no transaction begins or ends.
        const ZOLSharedHandle<Entity> writing(x, ZOLSharedBase::WriteLock);
        EXPECT_EQ(x->getNestingLevel(), 2);
        EXPECT_TRUE(x->isReadLocked());
        EXPECT_FALSE(x->isWriteLocked());
    }
    EXPECT_EQ(x->getNestingLevel(), 0);
    EXPECT_EQ(txns.begins, 0);
    EXPECT_EQ(txns.ends, 0);
}

TEST_F(ZOLExtensionObjectCloneTest, NoTargetIsRefusedBeforeAnythingIsCopied) {
    bindAB();
    const int live = zol_ext_test::liveObjects.load();
    steps.clear();
    EXPECT_THROW(ZOLExtensionObject::clone(a, ZOLDynamicObject::CopyDefault, EntityHandle()),
                 ZOLEInvalidArgument);
    EXPECT_THROW(ExtensionProbe::CloneObject(a, ZOLDynamicObject::CopyDefault, EntityHandle()),
                 ZOLEInvalidArgument);
    // The missing target must be noticed before the duplicate is made, not when it would be bound.
    EXPECT_TRUE(steps.objects("duplicate").empty());
    EXPECT_EQ(zol_ext_test::liveObjects.load(), live);
    expectSourceUnchanged();
}

TEST_F(ZOLExtensionObjectCloneTest, EmptySourceGivesAnEmptyHandle) {
    // A valid target with an empty source gives an empty result, and nothing may be registered
    // with y.
    EXPECT_FALSE(ZOLExtensionObject::clone(ExtensionHandle(), ZOLDynamicObject::CopyDefault, y));
    EXPECT_FALSE(ExtensionProbe::CloneObject(ExtensionHandle(), ZOLDynamicObject::CopyDeep, y));
    ZOLSharedList<ZOLExtensionObject> all;
    y->getExtensions(all);
    EXPECT_TRUE(all.empty());
}

TEST_F(ZOLExtensionObjectCloneTest, NeverBoundSourceIsRefused) {
    const int live = zol_ext_test::liveObjects.load();
    // The extension gets its lock from the entity it is bound to. Since a was never bound, it has
    // no mutex that could guard the copying, and the request is refused before anything is
    // duplicated.
    EXPECT_THROW(ZOLExtensionObject::clone(a, ZOLDynamicObject::CopyDefault, y), ZOLEInvalidState);
    EXPECT_THROW(ExtensionProbe::CloneObject(a, ZOLDynamicObject::CopyDefault, y),
                 ZOLEInvalidState);
    EXPECT_TRUE(steps.objects("duplicate").empty());
    EXPECT_EQ(zol_ext_test::liveObjects.load(), live);
    EXPECT_FALSE(y->hasExtension(Alpha::ClassID()));
    EXPECT_EQ(a->getSharedMutex(), nullptr);
}

TEST_F(ZOLExtensionObjectCloneTest, OrphanedSourceStillHasALockAndCanBeCloned) {
    a->bindExtension(x);
    // Orphaning unbinds the extension but leaves it with a mutex, which is the difference from the
    // extension that was never bound. The copy does not inherit the orphaned state and binds to y
    // as usual.
    a->orphanObject();
    ExtensionHandle copy = ZOLExtensionObject::clone(a, ZOLDynamicObject::CopyDefault, y);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->getExtendible(), y);
    EXPECT_FALSE(copy->isOrphaned());
    EXPECT_EQ(x->getNestingLevel(), 0);
}

// ---- destroying ----

class ZOLExtendibleObjectDestroyTest : public CloneDestroyFixture {};

// Both destroys take a handle to a class derived from their own, as an lvalue
// (left empty) or a temporary.
TEST_F(ZOLExtendibleObjectDestroyTest, DestroyTakesAHandleToADerivedClassLvalueOrTemporary) {
    bindAB();
    // A second handle, so that destroy can empty this one while a still reaches the extension and
    // shows that it was orphaned. The same pattern is used for x below.
    ZOLSharedHandle<Alpha> alpha = a;
    ZOLExtensionObject::destroy(alpha);
    EXPECT_FALSE(alpha);
    EXPECT_TRUE(a->isOrphaned());
    ZOLExtensionObject::destroy(ZOLSharedHandle<Beta>(b));
    EXPECT_TRUE(b->isOrphaned());

    ZOLSharedHandle<Entity> entity = x;
    ZOLExtendibleObject::destroy(entity);
    EXPECT_FALSE(entity);
    EXPECT_TRUE(x->isOrphaned());
    ZOLExtendibleObject::destroy(ZOLSharedHandle<Entity>(y));
    EXPECT_TRUE(y->isOrphaned());
}

TEST_F(ZOLExtendibleObjectDestroyTest, DestroyOrphansUnderOneWriteLevelAndBreaksTheCycle) {
    ZOLSharedHandle<Gamma> c = create<Gamma>();
    bindAB();
    c->bindExtension(x);
    // Ascending class-ID order is beta, gamma, alpha, while the binding order is a, b, c, so the
    // two cannot be confused. The addresses are taken before the handles are cleared.
    const std::vector<const void*> byId{b.get(), c.get(), a.get()};
    // Keeps gamma alive through the destroy. Alpha and beta are left to the registry alone, so
    // they are deleted as soon as it lets them go.
    ExtensionHandle kept(c);
    a = nullptr;
    b = nullptr;
    c = nullptr;
    x->countTransactions(txns);
    EntityHandle handle(x);
    // Keeps the entity alive after destroy empties the first handle, so its final state can be
    // checked.
    EntityHandle other(x);
    x = nullptr;
    steps.clear();

    ZOLExtendibleObject::destroy(handle);

    EXPECT_FALSE(handle);
    EXPECT_EQ(txns.begins, 1);
    EXPECT_EQ(txns.ends, 1) << "the write transaction ends once, at the release";
    std::vector<const void*> orphaned;
    for (const zol_ext_test::Step& step : steps.all()) {
        if (step.what == "orphan") {
            orphaned.push_back(step.object);
            // Write levels count downwards: -1 is the level that destroy holds, and anything below
            // it is a level nested inside that one. Orphaning happens in the nested level,
            // deletion after it has been left.
            EXPECT_LT(step.level, -1) << "an extension was orphaned outside the nested write level";
        } else if (step.what == "delete") {
            EXPECT_EQ(step.level, -1)
                << "an extension was deleted outside the destroy's write level";
        }
    }
    EXPECT_EQ(orphaned, byId) << "orphaned in ascending class-ID order";
    // Beta and alpha only, because kept still refers to gamma.
    EXPECT_EQ(steps.objects("delete"), (std::vector<const void*>{byId[0], byId[2]}));

    EXPECT_TRUE(other->isOrphaned());
    for (const ZOLUUID* id : {&Alpha::ClassID(), &Beta::ClassID(), &Gamma::ClassID()}) {
        EXPECT_FALSE(other->hasExtension(*id));
    }
    EXPECT_FALSE(kept->getExtendible());
    EXPECT_EQ(other->getReferenceCount(), 1u) << "no extension holds the entity any longer";
    EXPECT_EQ(other->getNestingLevel(), 0);

    const int live = zol_ext_test::liveObjects.load();
    other = nullptr;
    kept = nullptr;
    // The entity and gamma. With the cycle broken, dropping the plain handles is enough to delete
    // both.
    EXPECT_EQ(zol_ext_test::liveObjects.load(), live - 2);
}

TEST_F(ZOLExtendibleObjectDestroyTest, DestroyObjectLeavesTheCallersHandle) {
    bindAB();
    EntityHandle handle(x);
    Entity::DestroyObject(handle);

    EXPECT_EQ(handle, x);
    EXPECT_TRUE(handle->isOrphaned());
    EXPECT_FALSE(a->getExtendible());
    EXPECT_FALSE(b->getExtendible());
    // Four references before the call: x, handle, a and b. Orphaning makes the two extensions give
    // up theirs.
    EXPECT_EQ(x->getReferenceCount(), 2u) << "this fixture and the handle";
    EXPECT_EQ(x->getNestingLevel(), 0);
}

TEST_F(ZOLExtendibleObjectDestroyTest, DestroyingAnOrphanedObjectOnlyNullsTheHandle) {
    bindAB();
    EntityHandle handle(x);
    Entity::DestroyObject(handle);
    steps.clear();

    ZOLExtendibleObject::destroy(handle);
    EXPECT_FALSE(handle);
    Entity::DestroyObject(x);
    // Neither a repeated destroy nor a repeated DestroyObject may orphan or delete anything again.
    EXPECT_TRUE(steps.all().empty());
    EXPECT_EQ(x->getReferenceCount(), 1u);
}

TEST_F(ZOLExtendibleObjectDestroyTest, EmptyHandlesAreLeftAlone) {
    EntityHandle entity;
    // The four calls cover both destroys and both DestroyObject functions; an empty handle is no
    // error for any of them.
    EXPECT_NO_THROW(ZOLExtendibleObject::destroy(entity));
    EXPECT_NO_THROW(Entity::DestroyObject(entity));
    ExtensionHandle extension;
    EXPECT_NO_THROW(ZOLExtensionObject::destroy(extension));
    EXPECT_NO_THROW(ExtensionProbe::DestroyObject(extension));
    EXPECT_FALSE(entity);
    EXPECT_FALSE(extension);
}

class ZOLExtensionObjectDestroyTest : public CloneDestroyFixture {};

TEST_F(ZOLExtensionObjectDestroyTest, DestroyUnbindsAndDeletesAnExtensionNobodyElseHolds) {
    bindAB();
    x->countTransactions(txns);
    ExtensionHandle handle(a);
    // Only the address is kept, to compare with the recorded deletion; the object itself is gone
    // by then.
    const void* alpha = a.get();
    a = nullptr;

    ZOLExtensionObject::destroy(handle);

    EXPECT_FALSE(handle);
    EXPECT_EQ(steps.objects("delete"), (std::vector<const void*>{alpha}));
    EXPECT_FALSE(x->hasExtension(Alpha::ClassID()));
    EXPECT_EQ(x->getExtension(Beta::ClassID()), b);
    // Unbinding is a single write transaction on the entity, although the extension is removed and
    // orphaned in it.
    EXPECT_EQ(txns.begins, 1);
    EXPECT_EQ(x->getReferenceCount(), 2u) << "this fixture and b";
}

TEST_F(ZOLExtensionObjectDestroyTest, DestroyingTheLastHolderOfAnEntityDeletesItOnTheWay) {
    a->bindExtension(x);
    ExtensionHandle handle(a);
    a = nullptr;
    // The entity and the extension now hold each other, and handle is the only way in from
    // outside. Unbinding therefore drops the entity's last reference while destroy is still at
    // work on its lock.
    x = nullptr;  // only the extension holds the entity now
    const int live = zol_ext_test::liveObjects.load();

    ZOLExtensionObject::destroy(handle);

    EXPECT_FALSE(handle);
    EXPECT_EQ(zol_ext_test::liveObjects.load(), live - 2)
        << "the entity and its extension are gone";
    EXPECT_EQ(steps.objects("delete").size(), 1u);
    EXPECT_FALSE(y->isLocked());
}

TEST_F(ZOLExtensionObjectDestroyTest, DestroyObjectLeavesAnOrphanedExtension) {
    bindAB();
    ExtensionProbe::DestroyObject(a);
    EXPECT_TRUE(a->isOrphaned());
    EXPECT_FALSE(a->getExtendible());
    EXPECT_FALSE(x->hasExtension(Alpha::ClassID()));
    // The references of x's map and registration list are gone, so a is the only holder left.
    // Unlike destroy, DestroyObject does not empty the handle it was given.
    EXPECT_EQ(a->getReferenceCount(), 1u);
}

TEST_F(ZOLExtensionObjectDestroyTest, NeverBoundExtensionIsRefused) {
    ExtensionHandle handle(a);
    // Without a binding there is no mutex to lock, so destroy throws before it changes anything:
    // the handle stays set, the count stays at 2 for a and handle, and the extension is not
    // orphaned.
    EXPECT_THROW(ZOLExtensionObject::destroy(handle), ZOLEInvalidState);
    EXPECT_EQ(handle, a) << "the handle was changed";
    EXPECT_THROW(ExtensionProbe::DestroyObject(handle), ZOLEInvalidState);
    EXPECT_FALSE(a->isOrphaned());
    EXPECT_EQ(a->getReferenceCount(), 2u);
    EXPECT_EQ(a->getSharedMutex(), nullptr);
}

}  // namespace
