// SPDX-License-Identifier: Apache-2.0
// ZOLSharedHandleTest.cpp
//
// The handles: references and lock levels under construction, copying,
// assignment, moving, unlock and detach; what an empty handle answers; order
// and equality; conversion between referent classes; the containers; and
// what is left when acquiring or releasing the lock throws.

#include "ZOLSharedHandle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <ostream>
#include <string>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "ZOLCheckTestSupport.h"
#include "ZOLCountedObject.h"
#include "ZOLException.h"
#include "ZOLGroupReach.h"
#include "ZOLSharedObject.h"
#include "ZOLSharedTestSupport.h"

namespace {

using namespace zol_shared_test;
using Names = std::vector<std::string>;
using ObjectHandle = ZOLSharedHandle<ZOLSharedObject>;

// A second test class beside Probe, for conversions that must fail.
class OtherProbe : public ZOLSharedObject {
  public:
    OtherProbe() { ++live; }
    ~OtherProbe() override { --live; }
    // The count goes up in the constructor and down in the destructor, so a value other than 0
    // after a test means an object was leaked or destroyed twice.
    static inline std::atomic<int> live{0};
};

// The fixture keeps the log and recorders as members, so they outlive the handles that a test body
// holds as locals. Hooks that run while those handles let go can still reach them.
class ZOLSharedHandleTest : public LiveProbeTest {
  protected:
    void TearDown() override {
        // The test body's locals are gone by now, so a live object left over points to a reference
        // that was not given back.
        EXPECT_EQ(OtherProbe::live.load(), 0);
        LiveProbeTest::TearDown();
    }

    // A probe with one hook that logs under `name`.
    ProbeHandle watched(const std::string& name, bool privateLock = true) {
        // The returned handle holds the only reference. The recorder gets a raw pointer and adds
        // none, which is why the tests can count from 1 for the owner.
        ProbeHandle probe(new Probe(privateLock));
        probe->addTransactionHook(recorders.emplace_back(name, log, probe.get()).hook());
        return probe;
    }
    // The name must belong to a recorder already made by the test, because the result of the
    // search is dereferenced without a check for end(). With two recorders of one name the first
    // is returned. Tests use this to set `action` after the hook has been registered.
    TxnRecorder& recorderOf(const std::string& name) {
        return *std::find_if(recorders.begin(), recorders.end(),
                             [&](const TxnRecorder& r) { return r.name == name; });
    }

    // Declared before `recorders`, so it is destroyed after them; each recorder is constructed
    // with this log.
    TxnLog log;
    // A list, because emplace_back must not move existing elements: a hook taken from one recorder
    // has to stay usable when a second probe is watched in the same test.
    std::list<TxnRecorder> recorders;
};

// ---- empty handles ----

TEST_F(ZOLSharedHandleTest, EmptyHandleHoldsNothingAndTakesNoLock) {
    ProbeHandle byDefault;
    ProbeHandle fromNull(nullptr);
    // A lock mode given along with a null pointer has no object to act on, so the handle must come
    // out empty and not acquired instead of failing.
    ProbeHandle fromNullPointer(static_cast<Probe*>(nullptr), ZOLSharedBase::WriteLock);
    ProbeHandle copiedWithLock(byDefault, ZOLSharedBase::ReadLock);
    ZOLSharedConstPointer<Probe> constEmpty;
    // The queries go through ZOLSharedBase, so one loop covers handles and const pointers whatever
    // their referent class.
    for (const ZOLSharedBase* handle : {static_cast<const ZOLSharedBase*>(&byDefault),
                                        static_cast<const ZOLSharedBase*>(&fromNull),
                                        static_cast<const ZOLSharedBase*>(&fromNullPointer),
                                        static_cast<const ZOLSharedBase*>(&copiedWithLock),
                                        static_cast<const ZOLSharedBase*>(&constEmpty)}) {
        EXPECT_FALSE(handle->isBound());
        EXPECT_FALSE(static_cast<bool>(*handle));
        EXPECT_FALSE(handle->isAcquired());
        EXPECT_EQ(handle->_getReferent(), nullptr);
        EXPECT_TRUE(*handle == static_cast<const ZOLSharedObject*>(nullptr));
        EXPECT_EQ(handle->getClassName(), "");
        EXPECT_FALSE(handle->isInstanceOf(ZOLSharedObject::ClassInfo()));
        EXPECT_FALSE(handle->isDerivedFrom(ZOLDynamicObject::ClassInfo()));
    }
}

TEST_F(ZOLSharedHandleTest, EmptyHandleRecordStandsForNoLibraryClassAndIsBuiltOnce) {
    ProbeHandle one;
    ZOLSharedConstPointer<ZOLSharedObject> two;
    // Handles of two different template instances are compared by the address of the record. They
    // must share a single one, and a second call on the same handle must not build another.
    const ZOLClassInfo& info = one.getClassInfo();
    EXPECT_TRUE(info.getType() == typeid(std::string));
    EXPECT_EQ(info.getInstanceSize(), 0u);
    EXPECT_EQ(info.getFactory(), nullptr);
    EXPECT_EQ(info.getParent(), nullptr);
    EXPECT_EQ(info.getSecondParent(), nullptr);
    // The record has no factory, so creating an object from it yields null.
    EXPECT_EQ(info.createObject(), nullptr);
    EXPECT_FALSE(info.isDerivedFrom(ZOLDynamicObject::ClassInfo()));
    EXPECT_EQ(&two.getClassInfo(), &info);
    EXPECT_EQ(&one.getClassInfo(), &info);
}

TEST_F(ZOLSharedHandleTest, BoundHandleAnswersForItsReferentAndHoldsOneReference) {
    // The new object has no reference yet. The handle below takes the first one and deletes the
    // object when it gives it back, so the test has no delete of its own.
    auto* object = static_cast<ZOLSharedObject*>(ZOLSharedObject::ClassInfo().createObject());
    ASSERT_NE(object, nullptr);
    ObjectHandle handle(object);
    EXPECT_EQ(object->getReferenceCount(), 1u);
    EXPECT_TRUE(handle.isBound());
    EXPECT_TRUE(static_cast<bool>(handle));
    EXPECT_FALSE(handle.isAcquired());
    EXPECT_EQ(handle._getReferent(), object);
    EXPECT_EQ(&handle.getClassInfo(), &ZOLSharedObject::ClassInfo());
    EXPECT_EQ(handle.getClassName(), "ZOLSharedObject");
    EXPECT_TRUE(handle.isInstanceOf(ZOLSharedObject::ClassInfo()));
    // isInstanceOf asks for the exact class, so the ancestor is refused here, while isDerivedFrom
    // accepts it on the next line.
    EXPECT_FALSE(handle.isInstanceOf(ZOLCountedObject::ClassInfo()));
    EXPECT_TRUE(handle.isDerivedFrom(ZOLCountedObject::ClassInfo()));
    {
        ObjectHandle copy(handle);
        EXPECT_EQ(object->getReferenceCount(), 2u);
    }
    EXPECT_EQ(object->getReferenceCount(), 1u);
}

// A handle takes a reference, so a pointer never turns into one unseen: a
// temporary handle on an object whose count is still 0 (inside its own
// constructor) would delete the object when it goes.
TEST_F(ZOLSharedHandleTest, PointerBecomesAHandleOnlyWhenWrittenOut) {
    // These checks run at compile time. Making one of the pointer constructors implicit would stop
    // the file from compiling, not just fail a test.
    static_assert(!std::is_convertible_v<Probe*, ProbeHandle>);
    static_assert(!std::is_convertible_v<Probe*, ObjectHandle>);
    static_assert(!std::is_convertible_v<const Probe*, ZOLSharedConstPointer<Probe>>);
    static_assert(!std::is_convertible_v<Probe*, ZOLSharedConstPointer<ZOLSharedObject>>);
    static_assert(std::is_constructible_v<ProbeHandle, Probe*>);
    static_assert(std::is_constructible_v<ObjectHandle, Probe*, ZOLSharedBase::LockMode>);
    static_assert(std::is_constructible_v<ZOLSharedConstPointer<Probe>, const Probe*>);
    // Null, handles and conversions between handles stay implicit.
    static_assert(std::is_convertible_v<std::nullptr_t, ProbeHandle>);
    static_assert(std::is_convertible_v<std::nullptr_t, ZOLSharedConstPointer<Probe>>);
    static_assert(std::is_convertible_v<const ProbeHandle&, ObjectHandle>);
    static_assert(std::is_convertible_v<const ProbeHandle&, ZOLSharedConstPointer<Probe>>);

    ProbeHandle probe(new Probe());
    const ObjectHandle written(probe.get());
    // One reference belongs to `probe` and one to `written`, whose construction from the raw
    // pointer is spelled out.
    EXPECT_EQ(probe->getReferenceCount(), 2u);
}

// ---- lock modes ----

struct ModeCase {
    const char* name;
    // Kept as int so that the table can hold values that are not enumerators; the test casts it to
    // LockMode.
    int mode;
    bool acquired;
    // The nesting level expected while the handle lives: above 0 for read levels, below 0 for
    // write levels, 0 for no lock.
    int level;

    // GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
    // raw bytes of the struct.
    friend void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.name; }
};

class ZOLSharedHandleModeTest : public ZOLSharedHandleTest,
                                public testing::WithParamInterface<ModeCase> {};

TEST_P(ZOLSharedHandleModeTest, TakesTheLockOfItsModeAndGivesItBackWithTheReference) {
    const ModeCase& c = GetParam();
    ProbeHandle probe = watched("P");
    // Only a write lock opens a transaction and runs the hooks, so the sign of the expected level
    // also decides whether the log has entries. ReadLock, with level 1, must leave it empty.
    const bool write = c.level < 0;
    {
        ProbeHandle handle(probe.get(), static_cast<ZOLSharedBase::LockMode>(c.mode));
        EXPECT_TRUE(handle.isBound());
        EXPECT_EQ(handle.isAcquired(), c.acquired);
        EXPECT_EQ(probe->getNestingLevel(), c.level);
        EXPECT_EQ(probe->getReferenceCount(), 2u);
        EXPECT_EQ(log.names(), write ? Names{"P+"} : Names{});
    }
    EXPECT_EQ(probe->getNestingLevel(), 0);
    EXPECT_EQ(probe->getReferenceCount(), 1u);
    EXPECT_EQ(log.names(), write ? (Names{"P+", "P-"}) : Names{});
}

// Values other than the read and write enumerators must neither lock nor throw, out to both ends
// of int. A handle that locked for everything except NoLock would fail on 3, and one that tested
// for a negative value would fail on -1.
const ModeCase kModeCases[] = {
    {"NoLock", ZOLSharedBase::NoLock, false, 0},
    {"ReadLock", ZOLSharedBase::ReadLock, true, 1},
    {"WriteLock", ZOLSharedBase::WriteLock, true, -1},
    {"OtherValueActsAsNoLock", 3, false, 0},
    {"SevenActsAsNoLock", 7, false, 0},
    {"MinusOneActsAsNoLock", -1, false, 0},
    {"IntMaxActsAsNoLock", INT_MAX, false, 0},
    {"IntMinActsAsNoLock", INT_MIN, false, 0},
};

INSTANTIATE_TEST_SUITE_P(Modes, ZOLSharedHandleModeTest, testing::ValuesIn(kModeCases),
                         [](const testing::TestParamInfo<ModeCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ZOLSharedHandleTest,
       WriteLockBeginsBeforeTheConstructorReturnsAndEndsBeforeTheReferenceGoes) {
    // No owning handle this time: the object must die with the handle under test, so that the
    // order of unlocking and deleting can be seen.
    Probe* raw = new Probe();
    raw->addTransactionHook(recorders.emplace_back("P", log, raw).hook());
    const int liveBefore = Probe::live;
    int liveAtEnd = 0;
    // The live count is sampled while the transaction is ending. If the handle dropped its
    // reference first, the object would already be destroyed and the sample would be one lower, or
    // the hook would not run at all.
    recorderOf("P").action = [&](Trigger trigger) {
        if (trigger == ZOLSharedObject::TxnEnd) liveAtEnd = Probe::live;
    };
    // Allocated on the heap so that the test picks the moment of destruction and can look at the
    // log on both sides of it.
    auto* handle = new ProbeHandle(raw, ZOLSharedBase::WriteLock);
    EXPECT_EQ(log.names(), Names{"P+"});
    EXPECT_EQ(raw->getReferenceCount(), 1u);
    delete handle;
    EXPECT_EQ(liveAtEnd, liveBefore);
    EXPECT_EQ(Probe::live.load(), liveBefore - 1);
    EXPECT_EQ(log.names(), (Names{"P+", "P-"}));
}

TEST_F(ZOLSharedHandleTest, LockIsTakenOnTheReferentsCurrentMutex) {
    ProbeHandle group = watched("G");
    ProbeHandle joiner(new Probe());
    ProbeHandle early(joiner);  // bound before the object changes its lock
    // From here on `joiner` uses the mutex of `group`. The handle `early` was bound before that,
    // so a handle that remembered the mutex at binding time would lock the wrong one and the log
    // would lack "G+".
    joiner->assignLock(group);
    {
        ProbeHandle locked(early, ZOLSharedBase::WriteLock);
        EXPECT_TRUE(group->isWriteLocked());
    }
    EXPECT_EQ(log.names(), (Names{"G+", "G-"}));
}

// ---- copies ----

TEST_F(ZOLSharedHandleTest, CopyOfAnAcquiredHandleIsBoundButNotAcquired) {
    ProbeHandle probe = watched("P");
    ProbeHandle source(probe.get(), ZOLSharedBase::WriteLock);
    {
        ProbeHandle copy(source);
        EXPECT_TRUE(copy.isBound());
        EXPECT_FALSE(copy.isAcquired());
        EXPECT_EQ(probe->getNestingLevel(), -1);
        // The three references are those of `probe`, `source` and `copy`.
        EXPECT_EQ(probe->getReferenceCount(), 3u);
    }
    // The copy never had a level of its own, so its destruction must leave the write level of
    // `source` alone. Releasing it here would end the transaction early and log "P-".
    EXPECT_TRUE(source.isAcquired());
    EXPECT_EQ(probe->getNestingLevel(), -1);
    EXPECT_EQ(log.names(), Names{"P+"});
}

TEST_F(ZOLSharedHandleTest, CopyWithAModeTakesOneMoreLevel) {
    ProbeHandle probe = watched("P");
    ProbeHandle source(probe.get(), ZOLSharedBase::WriteLock);
    {
        ProbeHandle copy(source, ZOLSharedBase::ReadLock);
        EXPECT_TRUE(copy.isAcquired());
        // A read request under a write lock held by the same thread goes one deeper in the write
        // direction, from -1 to -2. No new transaction begins, so the log keeps its single "P+".
        EXPECT_EQ(probe->getNestingLevel(), -2);
    }
    EXPECT_EQ(probe->getNestingLevel(), -1);
    EXPECT_EQ(log.names(), Names{"P+"});
}

TEST_F(ZOLSharedHandleTest, TwoReadHandlesOnObjectsSharingAMutexNest) {
    ProbeHandle a(new Probe());
    // Created without a mutex of its own; assignLock then gives it the one of `a`.
    ProbeHandle b(new Probe(false));
    b->assignLock(a);
    {
        ProbeHandle first(a.get(), ZOLSharedBase::ReadLock);
        ProbeHandle second(b.get(), ZOLSharedBase::ReadLock);
        // The level belongs to the shared mutex, not to the object: one read through `a` and one
        // through `b` add up to 2, whichever object is asked.
        EXPECT_EQ(a->getNestingLevel(), 2);
        EXPECT_TRUE(b->isReadLocked());
    }
    EXPECT_EQ(a->getNestingLevel(), 0);
    EXPECT_FALSE(a->isLocked());
}

TEST_F(ZOLSharedHandleTest, MoveTakesTheReferenceAndTheLockAlong) {
    ProbeHandle probe = watched("P");
    ProbeHandle source(probe.get(), ZOLSharedBase::WriteLock);
    ProbeHandle moved(std::move(source));
    EXPECT_FALSE(
        source.isBound());  // NOLINT(bugprone-use-after-move): checking the moved-from state
    EXPECT_FALSE(source.isAcquired());
    EXPECT_TRUE(moved.isAcquired());
    // Moving adds no reference: `probe` has one and `moved` has the one that `source` gave up.
    EXPECT_EQ(probe->getReferenceCount(), 2u);
    EXPECT_EQ(probe->getNestingLevel(), -1);
    // Assigning null is what ends the transaction, which shows that the duty to release went over
    // to `moved`.
    moved = nullptr;
    EXPECT_EQ(probe->getNestingLevel(), 0);
    EXPECT_EQ(log.names(), (Names{"P+", "P-"}));
}

// ---- assignment ----

enum class Bound { None, P, Q };

// `change` is applied to `handle`, which holds a write lock on P; `sameP` is
// another handle on P and `otherQ` one on Q, holding a read lock on Q.
struct AssignCase {
    const char* name;
    // Receives all three handles by reference, since some changes also empty their source by
    // moving from it.
    std::function<void(ProbeHandle& handle, ProbeHandle& sameP, ProbeHandle& otherQ)> change;
    Bound bound;
    bool acquired;
    int levelP;
    int levelQ;

    friend void PrintTo(const AssignCase& c, std::ostream* out) { *out << c.name; }
};

class ZOLSharedHandleAssignTest : public ZOLSharedHandleTest,
                                  public testing::WithParamInterface<AssignCase> {};

TEST_P(ZOLSharedHandleAssignTest, SameReferentKeepsTheLockAnotherReleasesItAndTakesNone) {
    const AssignCase& c = GetParam();
    ProbeHandle p = watched("P");
    ProbeHandle q = watched("Q");
    ProbeHandle handle(p.get(), ZOLSharedBase::WriteLock);
    ProbeHandle sameP(p);
    ProbeHandle otherQ(q.get(), ZOLSharedBase::ReadLock);

    c.change(handle, sameP, otherQ);

    EXPECT_EQ(handle.isAcquired(), c.acquired);
    // For a bound P or Q the handle must point at exactly that probe, and for None at null.
    const Probe* expected = c.bound == Bound::P ? p.get() : c.bound == Bound::Q ? q.get() : nullptr;
    EXPECT_EQ(handle.get(), expected);
    EXPECT_EQ(p->getNestingLevel(), c.levelP);
    EXPECT_EQ(q->getNestingLevel(), c.levelQ);
    // P has one write level, held by `handle`, so "P-" is expected exactly when that level has
    // come back to 0.
    EXPECT_EQ(log.names(), c.levelP == 0 ? (Names{"P+", "P-"}) : Names{"P+"});
    // Every reference is held by an owner or by one of the three handles.
    auto refsOn = [&](const Probe* object) {
        // Each comparison adds 1 when true. After OtherReferentFromAHandle, P has its owner and
        // `sameP`, which makes 2, while Q has its owner, `handle` and `otherQ`, which makes 3.
        // Reading the handles after the change keeps the sum right for moved-from ones too.
        return 1u + (handle.get() == object) + (sameP.get() == object) + (otherQ.get() == object);
    };
    EXPECT_EQ(p->getReferenceCount(), refsOn(p.get()));
    EXPECT_EQ(q->getReferenceCount(), refsOn(q.get()));
}

// In the first four rows the referent stays the same and so does the write lock; the others bring
// P back to level 0. Q stays at 1 throughout, because a copy takes no level and a move only hands
// over the one of `otherQ`. Moving from `sameP` differs from copying it: the handle takes over the
// unlocked state of its source, so the lock on P goes although the referent does not change.
const AssignCase kAssignCases[] = {
    {"SameReferentFromAHandle", [](auto& h, auto& sameP, auto&) { h = sameP; }, Bound::P, true, -1,
     1},
    {"SameReferentFromAPointer", [](auto& h, auto& sameP, auto&) { h = sameP.get(); }, Bound::P,
     true, -1, 1},
    {"ItselfFromAHandle",
     [](auto& h, auto&, auto&) {
         // Source and target are one object here. An assignment that let go of its target first
         // would lose the lock and the referent it was about to copy.
         ProbeHandle& alias = h;
         h = alias;
     },
     Bound::P, true, -1, 1},
    {"SameReferentByTransfer", [](auto& h, auto& sameP, auto&) { h.transfer(sameP.get()); },
     Bound::P, true, -1, 1},
    {"OtherReferentFromAHandle", [](auto& h, auto&, auto& otherQ) { h = otherQ; }, Bound::Q, false,
     0, 1},
    {"OtherReferentFromAPointer", [](auto& h, auto&, auto& otherQ) { h = otherQ.get(); }, Bound::Q,
     false, 0, 1},
    {"OtherReferentByTransfer", [](auto& h, auto&, auto& otherQ) { h.transfer(otherQ.get()); },
     Bound::Q, false, 0, 1},
    {"Null", [](auto& h, auto&, auto&) { h = nullptr; }, Bound::None, false, 0, 1},
    {"EmptyBraces", [](auto& h, auto&, auto&) { h = {}; }, Bound::None, false, 0, 1},
    {"NullByTransfer", [](auto& h, auto&, auto&) { h.transfer(nullptr); }, Bound::None, false, 0,
     1},
    {"MoveOfAnotherAcquiredHandle", [](auto& h, auto&, auto& otherQ) { h = std::move(otherQ); },
     Bound::Q, true, 0, 1},
    {"MoveOfAHandleOnTheSameReferent", [](auto& h, auto& sameP, auto&) { h = std::move(sameP); },
     Bound::P, false, 0, 1},
};

INSTANTIATE_TEST_SUITE_P(Assignments, ZOLSharedHandleAssignTest, testing::ValuesIn(kAssignCases),
                         [](const testing::TestParamInfo<AssignCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ZOLSharedHandleTest, ConstPointerIsClearedByBracesAndByNull) {
    ProbeHandle p = watched("P");
    ZOLSharedConstPointer<Probe> braces(p.get(), ZOLSharedBase::ReadLock);
    braces = {};
    EXPECT_FALSE(braces);
    // The const pointer held the only level, so clearing it with braces must release the lock as
    // well as the reference.
    EXPECT_EQ(p->getNestingLevel(), 0);
    ZOLSharedConstPointer<Probe> null(p.get());
    null = nullptr;
    EXPECT_FALSE(null);
    const Probe* readOnly = p.get();
    // Goes through a pointer to const, which a const pointer has to accept in assignment as well
    // as in construction.
    null = readOnly;
    EXPECT_TRUE(null == p);
    EXPECT_EQ(p->getReferenceCount(), 2u) << "p's and null's";
}

// ---- unlock and detach ----

TEST_F(ZOLSharedHandleTest, UnlockGivesBackOnlyTheHandlesOwnLevel) {
    ProbeHandle probe = watched("P");
    probe->acquireReadLock();  // a level that is not the handle's
    ProbeHandle unlocked(probe);
    // This handle has taken no lock, so the level acquired directly on the probe must survive the
    // call.
    unlocked.unlock();
    EXPECT_EQ(probe->getNestingLevel(), 1);
    EXPECT_TRUE(unlocked.isBound());

    ProbeHandle locked(probe.get(), ZOLSharedBase::ReadLock);
    // The direct level and the one of `locked` add up to 2; the unlock that follows takes away
    // only the second.
    EXPECT_EQ(probe->getNestingLevel(), 2);
    locked.unlock();
    EXPECT_FALSE(locked.isAcquired());
    EXPECT_TRUE(locked.isBound());
    // Unlocking keeps the reference, so `probe`, `unlocked` and `locked` are all counted.
    EXPECT_EQ(probe->getReferenceCount(), 3u);
    EXPECT_EQ(probe->getNestingLevel(), 1);
    // A second unlock must do nothing. If it released again, it would take the level acquired
    // directly and bring the count to 0.
    locked.unlock();
    EXPECT_EQ(probe->getNestingLevel(), 1);

    ProbeHandle empty;
    empty.unlock();
    EXPECT_FALSE(empty.isBound());
    probe->releaseLock();
    // All levels in this test were read levels, and those run no transaction hooks.
    EXPECT_TRUE(log.names().empty());
}

TEST_F(ZOLSharedHandleTest, DetachReleasesTheLockDropsTheReferenceAndEmptiesTheHandle) {
    ProbeHandle probe = watched("P");
    ProbeHandle handle(probe.get(), ZOLSharedBase::WriteLock);
    handle.detach();
    EXPECT_FALSE(handle.isBound());
    EXPECT_FALSE(handle.isAcquired());
    EXPECT_EQ(probe->getReferenceCount(), 1u);
    EXPECT_EQ(probe->getNestingLevel(), 0);
    // Detaching an empty handle is allowed. The log below still has a single "P-", so nothing is
    // released twice.
    handle.detach();
    EXPECT_FALSE(handle.isBound());
    EXPECT_EQ(log.names(), (Names{"P+", "P-"}));
}

// ---- order and equality ----

TEST_F(ZOLSharedHandleTest, HandlesOrderByReferentAddressWithTheEmptyHandleFirst) {
    std::vector<ProbeHandle> owners;
    for (int i = 0; i < 4; ++i) owners.emplace_back(new Probe());
    // The order is reversed, and one empty handle goes to the end and one into the middle, so that
    // the sort has to move elements whatever addresses the probes got.
    std::vector<ProbeHandle> handles(owners.rbegin(), owners.rend());
    handles.emplace_back();
    handles.insert(handles.begin() + 2, ProbeHandle());
    std::sort(handles.begin(), handles.end());

    std::vector<const Probe*> expected;
    for (const ProbeHandle& owner : owners) expected.push_back(owner.get());
    std::sort(expected.begin(), expected.end(), [](const Probe* x, const Probe* y) {
        // Compared as integers because `<` on pointers to unrelated objects gives an unspecified
        // result in C++.
        return reinterpret_cast<std::uintptr_t>(x) < reinterpret_cast<std::uintptr_t>(y);
    });
    // The two empty handles must come out in front of the four bound ones.
    expected.insert(expected.begin(), 2, nullptr);
    std::vector<const Probe*> sorted;
    for (const ProbeHandle& handle : handles) sorted.push_back(handle.get());
    EXPECT_EQ(sorted, expected);

    const ProbeHandle empty;
    for (const ProbeHandle& owner : owners) {
        EXPECT_TRUE(empty < owner);
        EXPECT_FALSE(owner < empty);
        // std::sort needs a strict order, in which no element is less than itself. The same is
        // checked for the empty handle after the loop.
        EXPECT_FALSE(owner < owner);
    }
    EXPECT_FALSE(empty < empty);
}

TEST_F(ZOLSharedHandleTest, EqualityComparesReferentsByIdentity) {
    ProbeHandle p(new Probe());
    ProbeHandle q(new Probe());
    // Holds a read lock, so the comparisons also show that the lock state plays no part in
    // equality.
    ProbeHandle pAgain(p.get(), ZOLSharedBase::ReadLock);
    EXPECT_TRUE(p == pAgain);
    EXPECT_FALSE(p != pAgain);
    EXPECT_TRUE(p != q);
    EXPECT_FALSE(p == q);
    EXPECT_TRUE(p == static_cast<const ZOLSharedObject*>(p.get()));
    EXPECT_TRUE(p != static_cast<const ZOLSharedObject*>(q.get()));
    EXPECT_TRUE(ProbeHandle() == ProbeHandle());
    EXPECT_TRUE(ProbeHandle() != p);
    // The two sides have different referent classes; what counts is that both refer to the same
    // object.
    EXPECT_TRUE(ObjectHandle(p) == p);
}

// ---- conversion between referent classes ----

TEST_F(ZOLSharedHandleTest, ConversionOfAnEmptyHandleIsEmpty) {
    ProbeHandle empty;
    // A conversion between sibling classes compiles, as the class is checked at run time. With no
    // referent there is nothing to check, so the result is empty and no exception is thrown.
    ZOLSharedHandle<OtherProbe> converted(empty);
    EXPECT_FALSE(converted.isBound());
    ZOLSharedConstPointer<OtherProbe> constConverted(empty);
    EXPECT_FALSE(constConverted.isBound());
}

TEST_F(ZOLSharedHandleTest, ConversionUpAndDownKeepsTheReferentAndTakesNoLock) {
    ProbeHandle probe(new Probe());
    ProbeHandle locked(probe.get(), ZOLSharedBase::WriteLock);
    ObjectHandle up(locked);
    EXPECT_EQ(up.get(), static_cast<ZOLSharedObject*>(probe.get()));
    EXPECT_FALSE(up.isAcquired());
    // Going down to the derived class succeeds because the referent really is a Probe, even though
    // the source handle only knows it as a ZOLSharedObject.
    ProbeHandle down(up);
    EXPECT_EQ(down.get(), probe.get());
    EXPECT_FALSE(down.isAcquired());
    ZOLSharedConstPointer<ZOLSharedObject> constUp(probe);
    ZOLSharedConstPointer<Probe> constDown(constUp);
    EXPECT_EQ(constDown.get(), probe.get());
    static_assert(std::is_const_v<std::remove_pointer_t<decltype(constDown.get())>>);
    // Six handles refer to the probe: `probe`, `locked`, `up`, `down`, `constUp` and `constDown`.
    // Only `locked` holds a level, hence the -1 below.
    EXPECT_EQ(probe->getReferenceCount(), 6u);
    EXPECT_EQ(probe->getNestingLevel(), -1);
}

TEST_F(ZOLSharedHandleTest, ConversionToAClassTheReferentIsNotThrowsInvalidCast) {
    ProbeHandle probe(new Probe());
    ObjectHandle asObject(probe);
    auto expectInvalidCast = [&](const std::function<void()>& convert) {
        try {
            convert();
            // Reached only when the conversion went through; without it a missing exception would
            // pass unnoticed.
            ADD_FAILURE() << "no exception";
        } catch (const ZOLEInvalidCast& error) {
            EXPECT_EQ(error.getMessage(),
                      u"The source and target handles have incompatible referent types");
            EXPECT_EQ(error.getSourceFile(), "publicinterfaces/ZOLSharedHandle");
            EXPECT_GT(error.getLine(), 0);
        }
    };
    expectInvalidCast([&] { ZOLSharedHandle<OtherProbe> converted(probe); });
    expectInvalidCast([&] { ZOLSharedHandle<OtherProbe> converted(asObject); });
    expectInvalidCast([&] { ZOLSharedConstPointer<OtherProbe> converted(probe); });
    // The referent is exactly a ZOLSharedObject, so this conversion fails for a different reason
    // than those above: the object is of an ancestor class, not of a sibling.
    ObjectHandle plain(static_cast<ZOLSharedObject*>(ZOLSharedObject::ClassInfo().createObject()));
    expectInvalidCast([&] { ProbeHandle converted(plain); });
    // Only `probe` and `asObject` are left, so the conversions that failed kept no reference.
    EXPECT_EQ(probe->getReferenceCount(), 2u);
    EXPECT_EQ(plain->getReferenceCount(), 1u);
}

// ---- const pointers and containers ----

TEST_F(ZOLSharedHandleTest, ConstPointerLocksLikeAHandle) {
    // A write request under a read level, which the checked build reports.
    const zol_test::ExpectedChecks writeUnderRead;
    ProbeHandle probe = watched("P");
    {
        ZOLSharedConstPointer<Probe> reader(probe, ZOLSharedBase::ReadLock);
        EXPECT_TRUE(reader.isAcquired());
        EXPECT_EQ(probe->getNestingLevel(), 1);
        ZOLSharedConstPointer<Probe> writer(static_cast<const Probe*>(probe.get()),
                                            ZOLSharedBase::WriteLock);
        // The write request is made under a read level of the same thread and counts as one more
        // read level, from 1 to 2. It opens no transaction, which is why the log is empty at the
        // end.
        EXPECT_EQ(probe->getNestingLevel(), 2);
        ZOLSharedConstPointer<Probe> copy(reader);
        EXPECT_FALSE(copy.isAcquired());
    }
    EXPECT_EQ(probe->getNestingLevel(), 0);
    EXPECT_EQ(probe->getReferenceCount(), 1u);
    EXPECT_TRUE(log.names().empty());
}

template <class Container>
class ZOLSharedContainerTest : public ZOLSharedHandleTest {};

using Containers = testing::Types<ZOLSharedList<Probe>, ZOLSharedVector<Probe>>;
TYPED_TEST_SUITE(ZOLSharedContainerTest, Containers);

TYPED_TEST(ZOLSharedContainerTest, ElementsAreCopiedWithoutLockAndClearingDropsTheirReferences) {
    // The `this->` is needed because the base class depends on the template parameter, so an
    // unqualified name would not be looked up there.
    ProbeHandle probe = this->watched("P");
    ProbeHandle locked(probe.get(), ZOLSharedBase::WriteLock);
    {
        TypeParam container;
        for (int i = 0; i < 5; ++i) container.push_back(locked);
        TypeParam copy(container);
        EXPECT_EQ(container.size(), 5u);
        for (const ProbeHandle& element : container) {
            EXPECT_EQ(element.get(), probe.get());
            EXPECT_FALSE(element.isAcquired());
        }
        // `probe` and `locked` hold one each, and the two containers five each: 2 + 5 + 5 = 12.
        // Clearing one container leaves 7.
        EXPECT_EQ(probe->getReferenceCount(), 12u);
        container.clear();
        EXPECT_EQ(probe->getReferenceCount(), 7u);
        EXPECT_EQ(probe->getNestingLevel(), -1);
    }
    EXPECT_EQ(probe->getReferenceCount(), 2u);
    EXPECT_TRUE(locked.isAcquired());
    // Ten copies came and went without touching the lock, so the transaction that `locked` opened
    // is still the only entry.
    EXPECT_EQ(this->log.names(), Names{"P+"});
}

// ---- acquisitions and releases that fail ----

TEST_F(ZOLSharedHandleTest, LockOnAnObjectWithoutMutexThrowsAndGivesTheReferenceBack) {
    for (ZOLSharedBase::LockMode mode : {ZOLSharedBase::ReadLock, ZOLSharedBase::WriteLock}) {
        SCOPED_TRACE(mode == ZOLSharedBase::ReadLock ? "read" : "write");
        ProbeHandle held(new Probe(false));
        // The destructor of an object whose constructor threw does not run, so the constructor
        // itself has to give back the reference it took. Otherwise the count checked below would
        // stay above 1.
        EXPECT_THROW((void)ProbeHandle(held.get(), mode), ZOLEInvalidState);
        EXPECT_THROW((void)ProbeHandle(held, mode), ZOLEInvalidState);
        EXPECT_EQ(held->getReferenceCount(), 1u);
        const int liveBefore = Probe::live;
        // Here the failed handle had the only reference, so giving it back must also delete the
        // object, and the live count returns to its earlier value.
        EXPECT_THROW((void)ProbeHandle(new Probe(false), mode), ZOLEInvalidState);
        EXPECT_EQ(Probe::live.load(), liveBefore);
    }
}

TEST_F(ZOLSharedHandleTest, AcquisitionThatThrowsGivesTheReferenceBackAndLeavesTheLevelHeld) {
    ProbeHandle probe = watched("P");
    int failures = 1;
    recorderOf("P").action = [&](Trigger trigger) {
        // The counter makes the hook fail once: 1 is above 0 and throws, and later calls find 0 or
        // less and pass.
        if (trigger == ZOLSharedObject::TxnBegin && failures-- > 0) throw HookFailure();
    };
    EXPECT_THROW((void)ProbeHandle(probe.get(), ZOLSharedBase::WriteLock), HookFailure);
    EXPECT_EQ(probe->getReferenceCount(), 1u);
    // The level was already taken when the hook threw, and it stays. With no handle left to
    // release it, the test has to call releaseLock itself.
    EXPECT_EQ(probe->getNestingLevel(), -1);
    EXPECT_TRUE(probe->isWriteLocked());
    probe->releaseLock();
    EXPECT_EQ(probe->getNestingLevel(), 0);
    EXPECT_EQ(log.names(), (Names{"P+", "P-"}));

    // The handle's reference was the only one: the object goes with it.
    Probe* raw = new Probe();
    raw->addTransactionHook(recorders.emplace_back("R", log, raw).hook());
    // Throws for every trigger, so the acquisition below fails in its TxnBegin hook.
    recorderOf("R").action = [](Trigger) { throw HookFailure(); };
    const int liveBefore = Probe::live;
    EXPECT_THROW((void)ProbeHandle(raw, ZOLSharedBase::WriteLock), HookFailure);
    EXPECT_EQ(Probe::live.load(), liveBefore - 1);
}

// How the handle gives its write level back while a TxnEnd hook throws once.
struct FailedReleaseCase {
    const char* name;
    // The pointer comes in by reference so that a case which destroys the handle can set it to
    // null and tell the test not to look at it again.
    std::function<void(ProbeHandle*& handle, ProbeHandle& other)> letGo;
    Bound bound;  // what the handle refers to afterwards (when it still exists)

    friend void PrintTo(const FailedReleaseCase& c, std::ostream* out) { *out << c.name; }
};

class ZOLSharedHandleFailedReleaseTest : public ZOLSharedHandleTest,
                                         public testing::WithParamInterface<FailedReleaseCase> {};

TEST_P(ZOLSharedHandleFailedReleaseTest, HandleGivesItsLevelBackAndTheGroupIsFree) {
    const FailedReleaseCase& c = GetParam();
    ProbeHandle p = watched("P");
    ProbeHandle q(new Probe());
    int failures = 1;
    recorderOf("P").action = [&](Trigger trigger) {
        if (trigger == ZOLSharedObject::TxnEnd && failures-- > 0) throw HookFailure();
    };
    auto* handle = new ProbeHandle(p.get(), ZOLSharedBase::WriteLock);
    // A second, unlocked handle on Q, so that the cases can assign or move from it and leave `q`
    // as the owner.
    ProbeHandle other(q);

    EXPECT_THROW(c.letGo(handle, other), HookFailure);
    if (handle != nullptr) {
        // The exception must not leave the handle believing it still has a level; otherwise a
        // later unlock or its destructor would release once too often.
        EXPECT_FALSE(handle->isAcquired());
        const Probe* expected = c.bound == Bound::P   ? p.get()
                                : c.bound == Bound::Q ? q.get()
                                                      : nullptr;
        EXPECT_EQ(handle->get(), expected);
    }
    const bool handleOnP = handle != nullptr && handle->get() == p.get();
    // The flag adds 1 when the handle is still on P. That gives 2 for Unlock and 1 for the cases
    // that let go of P.
    EXPECT_EQ(p->getReferenceCount(), 1u + handleOnP);
    EXPECT_EQ(p->getNestingLevel(), 0);
    EXPECT_FALSE(p->isLocked());
    // Asked from another thread, because the thread that holds a lock can nest on it and would not
    // notice a level left behind.
    EXPECT_TRUE(zol_test::anotherThreadGetsTheGroup(*p));
    // One "P-" only: the level is given back without running the TxnEnd hook a second time.
    EXPECT_EQ(log.names(), (Names{"P+", "P-"}));
    // For the Destructor case the pointer is null by now, and deleting null does nothing.
    delete handle;
    EXPECT_EQ(p->getReferenceCount(), 1u);
    EXPECT_EQ(q->getReferenceCount(), other ? 2u : 1u);  // q, and other unless moved from
}

TEST_F(ZOLSharedHandleTest, LowLevelReleaseThatThrowsKeepsTheLevelForARetry) {
    ProbeHandle p = watched("P");
    int failures = 1;
    recorderOf("P").action = [&](Trigger trigger) {
        if (trigger == ZOLSharedObject::TxnEnd && failures-- > 0) throw HookFailure();
    };
    p->acquireWriteLock();
    EXPECT_THROW(p->releaseLock(), HookFailure);
    // Unlike a handle, the direct call leaves the write level in place when the hook throws, so
    // the caller still owns the lock and has to release it again.
    EXPECT_EQ(p->getNestingLevel(), -1);
    EXPECT_TRUE(p->isWriteLocked());
    p->releaseLock();
    EXPECT_FALSE(p->isLocked());
    // "P-" appears twice because the retry runs the hook again.
    EXPECT_EQ(log.names(), (Names{"P+", "P-", "P-"}));
}

const FailedReleaseCase kFailedReleaseCases[] = {
    {"Destructor",
     [](ProbeHandle*& h, ProbeHandle&) {
         // The pointer is cleared before the delete, which leaves by exception; the test would
         // otherwise use and delete a handle that is gone. The exception can only get out if the
         // handle's destructor is declared to allow it, since destructors are noexcept by default
         // and would end the program.
         ProbeHandle* doomed = std::exchange(h, nullptr);
         delete doomed;
     },
     Bound::None},
    {"Detach", [](ProbeHandle*& h, ProbeHandle&) { h->detach(); }, Bound::None},
    {"Unlock", [](ProbeHandle*& h, ProbeHandle&) { h->unlock(); }, Bound::P},
    {"AssignNull", [](ProbeHandle*& h, ProbeHandle&) { *h = nullptr; }, Bound::None},
    {"AssignAnotherHandle", [](ProbeHandle*& h, ProbeHandle& other) { *h = other; }, Bound::Q},
    {"AssignAnotherPointer", [](ProbeHandle*& h, ProbeHandle& other) { *h = other.get(); },
     Bound::Q},
    {"TransferAnother", [](ProbeHandle*& h, ProbeHandle& other) { h->transfer(other.get()); },
     Bound::Q},
    // The source is taken over before the old referent is let go.
    {"MoveAssignAnother", [](ProbeHandle*& h, ProbeHandle& other) { *h = std::move(other); },
     Bound::Q},
};

INSTANTIATE_TEST_SUITE_P(Releases, ZOLSharedHandleFailedReleaseTest,
                         testing::ValuesIn(kFailedReleaseCases),
                         [](const testing::TestParamInfo<FailedReleaseCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- other threads ----

TEST_F(ZOLSharedHandleTest, HandleLockBlocksAnotherThreadsHandleUntilItIsDestroyed) {
    Watchdog watchdog;
    ProbeHandle probe = watched("P");
    auto* writer = new ProbeHandle(probe.get(), ZOLSharedBase::WriteLock);
    std::promise<void> trying;
    std::promise<int> acquired;
    std::atomic<bool> writerGone{false};
    bool sawWriterGone = false;
    std::thread reader([&] {
        // Signalled just before the blocking construction, so that the main thread starts its wait
        // only once the reader is running.
        trying.set_value();
        ProbeHandle handle(probe.get(), ZOLSharedBase::ReadLock);
        // Read directly after the lock was obtained. The plain bool is safe to check later because
        // the main thread looks at it only after the join.
        sawWriterGone = writerGone.load();
        acquired.set_value(probe->getNestingLevel());
    });
    std::future<int> acquiredFuture = acquired.get_future();
    ASSERT_TRUE(becomesReady(trying.get_future()));
    // The reader must still be blocked here, as the write handle is alive.
    EXPECT_TRUE(staysPending(acquiredFuture));
    // Set before the delete. In the other order the reader could get the lock and read false
    // before the flag was stored.
    writerGone = true;
    delete writer;
    ASSERT_TRUE(becomesReady(acquiredFuture));
    EXPECT_EQ(acquiredFuture.get(), 1);
    // The reader reports its level while its handle still exists, so only the join guarantees that
    // the read level and the reference are gone before the last checks.
    reader.join();
    EXPECT_TRUE(sawWriterGone);
    EXPECT_EQ(probe->getNestingLevel(), 0);
    EXPECT_EQ(probe->getReferenceCount(), 1u);
}

}  // namespace
