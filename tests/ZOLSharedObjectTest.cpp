// SPDX-License-Identifier: Apache-2.0
// ZOLSharedObjectTest.cpp
//
// The shared object: its private mutex and copies, lock sharing through
// assignLock, objects without a lock, the transaction hooks (order, adding,
// removing, hooks that throw, hooks that change the group or the hook list
// while a walk runs), and the class record, class ID and creation.

#include "ZOLSharedObject.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "ZOLCheckTestSupport.h"
#include "ZOLCountedObject.h"
#include "ZOLException.h"
#include "ZOLSharedMutex.h"
#include "ZOLSharedTestSupport.h"
#include "ZOLSysAllocation.h"
#include "ZOLUUID.h"

namespace {

using namespace zol_shared_test;
using Names = std::vector<std::string>;
using Clients = std::vector<ZOLSharedObject*>;
using ObjectHandle = ZOLSharedHandle<ZOLSharedObject>;

// Exercises a shared object through probes whose transaction hooks write to a common log, and
// compares that log with the exact order expected. A test builds probes, joins them with
// assignLock, and takes and releases a write lock. The first write level runs a begin walk over
// the mutex's clients and the last release runs an end walk, logged as "name+" and "name-". Hooks
// call back into recorders owned by the fixture, and an optional action on a recorder lets a hook
// throw, destroy objects or change the lists in the middle of a walk. Parameterised fixtures
// derive from this one and reuse its helpers.
class ZOLSharedObjectTest : public LiveProbeTest {
  protected:
    // Disarms the allocation failures before the base class does its own teardown. A test that
    // stops at a failed assertion may leave a failure armed, and it would otherwise hit an
    // allocation in the teardown or in the next test.
    void TearDown() override {
        ZOLSysFailAllocations(0, 0);
        LiveProbeTest::TearDown();
    }

    // A recorder that logs under `name` and watches `object`'s current lock.
    TxnRecorder& recorder(const std::string& name, const ZOLSharedObject* object = nullptr) {
        // The returned reference must stay good while more recorders are added, because hooks and
        // tests keep pointing at it. A std::list gives that; a vector would move its elements when
        // it grows. Some hooks even add a recorder while another recorder's action is still
        // running.
        return recorders.emplace_back(name, log, object);
    }
    // A probe with one hook that logs under `name`.
    ProbeHandle watched(const std::string& name, bool privateLock = true) {
        // With privateLock false the probe starts without a mutex but already has its hook, so a
        // later assignLock brings a hooked client into the group.
        ProbeHandle probe(new Probe(privateLock));
        probe->addTransactionHook(recorder(name, probe.get()).hook());
        return probe;
    }
    // Finds the first recorder with that name and dereferences the result without a check, so the
    // name must have been passed to recorder() or watched() before. Tests use it to reach a
    // recorder that watched() created internally.
    TxnRecorder& recorderOf(const std::string& name) {
        return *std::find_if(recorders.begin(), recorders.end(),
                             [&](const TxnRecorder& r) { return r.name == name; });
    }
    // Expects the calling thread to hold no level on the lock. The level then goes from 0 to -1
    // and back to 0, which gives exactly one begin walk and one end walk; called inside another
    // write lock it would run no hooks.
    static void transaction(const ProbeHandle& probe) {
        probe->acquireWriteLock();
        probe->releaseLock();
    }

    // Declared before the recorders that write to it, so it is destroyed after them.
    TxnLog log;
    std::list<TxnRecorder> recorders;
};

// ---- the private mutex and copies ----

TEST_F(ZOLSharedObjectTest, DefaultObjectHasAPrivateMutexListingOnlyItself) {
    ProbeHandle probe(new Probe());
    const ZOLSharedMutex* mutex = probe->getSharedMutex();
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(mutex->getClients(), Clients{probe.get()});
    // The single reference is the object's own. Being listed as a client adds none, so the list
    // does not keep a mutex or an object alive.
    EXPECT_EQ(mutex->getReferenceCount(), 1u);
    EXPECT_EQ(probe->getNestingLevel(), 0);
    EXPECT_FALSE(probe->isLocked());
    EXPECT_TRUE(probe->sharesLockWith(probe));
}

TEST_F(ZOLSharedObjectTest, LockOperationsForwardToTheMutex) {
    // A write request under a read level, which the checked build reports.
    const zol_test::ExpectedChecks writeUnderRead;
    ProbeHandle probe(new Probe());
    probe->acquireReadLock();
    EXPECT_TRUE(probe->isReadLocked());
    EXPECT_EQ(probe->getNestingLevel(), 1);
    // Read levels count upwards and write levels downwards. A write request under a read level
    // does not upgrade the lock but adds a read level, so the level goes from 1 to 2 and not to
    // -1. Only after both releases does the same call give -1.
    probe->acquireWriteLock();
    EXPECT_EQ(probe->getNestingLevel(), 2);
    EXPECT_EQ(probe->getSharedMutex()->getNestingLevel(), 2);
    probe->releaseLock();
    probe->releaseLock();
    probe->acquireWriteLock();
    EXPECT_TRUE(probe->isWriteLocked());
    EXPECT_EQ(probe->getNestingLevel(), -1);
    probe->releaseLock();
    EXPECT_FALSE(probe->isLocked());
}

TEST_F(ZOLSharedObjectTest, CopyGetsANewPrivateMutexAndNoHooks) {
    ProbeHandle source = watched("S");
    ProbeHandle other(new Probe());
    source->assignLock(other);  // the copy must not follow the source's group either
    ProbeHandle copy(new Probe(*source, ZOLDynamicObject::CopyDefault));

    ASSERT_NE(copy->getSharedMutex(), nullptr);
    EXPECT_NE(copy->getSharedMutex(), source->getSharedMutex());
    EXPECT_FALSE(copy->sharesLockWith(source));
    EXPECT_EQ(copy->getSharedMutex()->getClients(), Clients{copy.get()});
    // The group lists its clients in the order they joined: other created the mutex and source
    // came second. The copy is missing here, so copying did not register it with the source's
    // group.
    EXPECT_EQ(source->getSharedMutex()->getClients(), (Clients{other.get(), source.get()}));

    // The copy has a lock of its own, so this is a real transaction; the empty log therefore shows
    // that the source's hook was not copied.
    transaction(copy);
    EXPECT_TRUE(log.names().empty());
    transaction(source);
    EXPECT_EQ(log.names(), (Names{"S+", "S-"}));
}

TEST_F(ZOLSharedObjectTest, CopyOfAnObjectBuiltWithoutLockHasNone) {
    ProbeHandle anchor(new Probe());
    ProbeHandle source(new Probe(false));
    ProbeHandle copyBefore(new Probe(*source, ZOLDynamicObject::CopyDefault));
    source->assignLock(anchor);
    // By now the source does have a lock, the anchor's, and still its copy gets none. What counts
    // is how the source was constructed, not which lock it holds at the moment of copying.
    ProbeHandle copyAfter(new Probe(*source, ZOLDynamicObject::CopyDefault));
    EXPECT_EQ(copyBefore->getSharedMutex(), nullptr);
    EXPECT_EQ(copyAfter->getSharedMutex(), nullptr);
    EXPECT_EQ(anchor->getSharedMutex()->getClients(), (Clients{anchor.get(), source.get()}));
}

// ---- an object without a lock ----

TEST_F(ZOLSharedObjectTest, ObjectWithoutLockAnswersAsAFreeMutex) {
    ProbeHandle probe(new Probe(false));
    EXPECT_EQ(probe->getSharedMutex(), nullptr);
    EXPECT_FALSE(probe->isLocked());
    EXPECT_FALSE(probe->isReadLocked());
    EXPECT_FALSE(probe->isWriteLocked());
    EXPECT_EQ(probe->getNestingLevel(), 0);
}

TEST_F(ZOLSharedObjectTest, LockOperationsOnAnObjectWithoutLockThrowAndChangeNothing) {
    const std::pair<const char*, void (ZOLSharedObject::*)()> operations[] = {
        {"acquireReadLock", &ZOLSharedObject::acquireReadLock},
        {"acquireWriteLock", &ZOLSharedObject::acquireWriteLock},
        {"releaseLock", &ZOLSharedObject::releaseLock},
    };
    // The probe carries a hook although it has no lock, so the empty log at the end shows that a
    // refused lock request does not start a walk either.
    ProbeHandle probe = watched("P", false);
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        EXPECT_THROW((probe.get()->*operation)(), ZOLEInvalidState);
        EXPECT_EQ(probe->getSharedMutex(), nullptr);
        EXPECT_EQ(probe->getNestingLevel(), 0);
        // Checked after each throw, so that a failed operation cannot leave an extra reference
        // behind that would keep the probe alive.
        EXPECT_EQ(probe->getReferenceCount(), 1u);
    }
    EXPECT_TRUE(log.names().empty());
}

// ---- sharesLockWith ----

// Each case builds its objects and returns the two to compare; `right` may be
// an empty handle. The objects stay alive in `keep`.
struct SharesCase {
    const char* name;
    // A function and not a pair of finished objects, because the table is built during static
    // initialisation while the probes must be created and destroyed within a test. Objects that
    // are only needed in between, such as the middle one of a chain, survive through `keep`.
    std::function<std::pair<ObjectHandle, ObjectHandle>(std::vector<ProbeHandle>& keep)> build;
    bool shares;

    // Lets the test framework print a failing parameter by its name; without it the framework
    // would fall back to dumping the bytes of the struct.
    friend void PrintTo(const SharesCase& c, std::ostream* out) { *out << c.name; }
};

class ZOLSharedObjectSharesTest : public ZOLSharedObjectTest,
                                  public testing::WithParamInterface<SharesCase> {};

TEST_P(ZOLSharedObjectSharesTest, ComparesTheMutexesByIdentity) {
    std::vector<ProbeHandle> keep;
    auto [left, right] = GetParam().build(keep);
    EXPECT_EQ(left->sharesLockWith(right), GetParam().shares);
    // An empty handle can only be the argument and not the object asked, so the reverse question
    // is left out for those cases.
    if (right) {
        EXPECT_EQ(right->sharesLockWith(left), GetParam().shares) << "the other way round";
    }
}

// Returns a handle by value, not a reference into the vector, since the next call may move the
// vector's elements.
ProbeHandle keepNew(std::vector<ProbeHandle>& keep, bool privateLock = true) {
    keep.emplace_back(new Probe(privateLock));
    return keep.back();
}

const SharesCase kSharesCases[] = {
    {"TwoPrivateLocks",
     [](auto& keep) { return std::pair<ObjectHandle, ObjectHandle>(keepNew(keep), keepNew(keep)); },
     false},
    {"ObjectAndItself",
     [](auto& keep) {
         ProbeHandle a = keepNew(keep);
         return std::pair<ObjectHandle, ObjectHandle>(a, a);
     },
     true},
    {"JoinedThroughAssignLock",
     [](auto& keep) {
         ProbeHandle a = keepNew(keep), b = keepNew(keep, false);
         b->assignLock(a);
         return std::pair<ObjectHandle, ObjectHandle>(a, b);
     },
     true},
    {"JoinedThroughAnotherObject",
     [](auto& keep) {
         ProbeHandle a = keepNew(keep), b = keepNew(keep), c = keepNew(keep);
         b->assignLock(a);
         // c names b and not a, yet it ends up on a's mutex, because b has already given up its
         // own. assignLock takes the lock the other object has at the time of the call.
         c->assignLock(b);
         return std::pair<ObjectHandle, ObjectHandle>(a, c);
     },
     true},
    {"LeftTheGroupForAnother",
     [](auto& keep) {
         ProbeHandle a = keepNew(keep), b = keepNew(keep), c = keepNew(keep);
         b->assignLock(a);
         // The second assignLock moves b out of a's group. An object has one lock at a time, so a
         // and b no longer share although they once did.
         b->assignLock(c);
         return std::pair<ObjectHandle, ObjectHandle>(a, b);
     },
     false},
    {"ObjectWithoutLockAndObjectWithOne",
     [](auto& keep) {
         return std::pair<ObjectHandle, ObjectHandle>(keepNew(keep, false), keepNew(keep));
     },
     false},
    {"TwoObjectsWithoutLock",
     [](auto& keep) {
         // Two missing mutexes compare as equal, so objects without a lock count as sharing. An
         // empty handle is treated differently: it gives false even against an object without a
         // lock, although there is no mutex on either side.
         return std::pair<ObjectHandle, ObjectHandle>(keepNew(keep, false), keepNew(keep, false));
     },
     true},
    {"ObjectAndEmptyHandle",
     [](auto& keep) { return std::pair<ObjectHandle, ObjectHandle>(keepNew(keep), nullptr); },
     false},
    {"ObjectWithoutLockAndEmptyHandle",
     [](auto& keep) {
         return std::pair<ObjectHandle, ObjectHandle>(keepNew(keep, false), nullptr);
     },
     false},
};

INSTANTIATE_TEST_SUITE_P(Pairs, ZOLSharedObjectSharesTest, testing::ValuesIn(kSharesCases),
                         [](const testing::TestParamInfo<SharesCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- assignLock ----

TEST_F(ZOLSharedObjectTest, AssignLockMakesAWriteLockThroughEitherObjectATransactionOnBoth) {
    // Both walks visit the clients in list order, so the end events are A- B- and not the reverse.
    // Only the hooks within one object run backwards at the end.
    ProbeHandle a = watched("A");
    ProbeHandle b = watched("B", false);
    EXPECT_FALSE(b->sharesLockWith(a));
    b->assignLock(a);
    EXPECT_TRUE(b->sharesLockWith(a));

    a->acquireWriteLock();
    EXPECT_TRUE(b->isWriteLocked());
    EXPECT_EQ(b->getNestingLevel(), -1);
    a->releaseLock();
    b->acquireWriteLock();
    // A read request under a write level deepens the write level, from -1 to -2. The release that
    // follows goes back to -1 and runs no hooks; the next one ends the transaction, which is why
    // the log holds two transactions and not three.
    b->acquireReadLock();
    EXPECT_EQ(a->getNestingLevel(), -2);
    b->releaseLock();
    b->releaseLock();
    EXPECT_EQ(log.names(), (Names{"A+", "B+", "A-", "B-", "A+", "B+", "A-", "B-"}));
    for (const TxnEvent& event : log.all()) {
        // The level is -1 for the end events too: the end walk runs before the last level is given
        // up, so an end hook still works under the write lock.
        EXPECT_EQ(event.level, -1) << event.name;
        EXPECT_TRUE(event.writeLocked) << event.name;
    }
}

TEST_F(ZOLSharedObjectTest, AssignLockMovesTheEntryAndDropsAnOldMutexThatNobodyElseUses) {
    ProbeHandle a(new Probe());
    ProbeHandle b(new Probe());
    // This extra reference keeps the old mutex alive after b has left it, so that its count and
    // client list can still be read. The count is 2 here, one for b and one for this handle.
    ZOLCountedBase old(b->lock());
    ASSERT_EQ(b->lock()->getReferenceCount(), 2u);

    b->assignLock(a);
    // Only this test's reference keeps the old mutex: b gave its own back.
    EXPECT_EQ(static_cast<ZOLSharedMutex*>(old.get())->getReferenceCount(), 1u);
    EXPECT_TRUE(static_cast<ZOLSharedMutex*>(old.get())->getClients().empty());
    EXPECT_EQ(a->getSharedMutex()->getClients(), (Clients{a.get(), b.get()}));
    EXPECT_EQ(a->getSharedMutex()->getReferenceCount(), 2u);
}

TEST_F(ZOLSharedObjectTest, AssignLockLeavesTheOldMutexToItsOtherUsers) {
    ProbeHandle a(new Probe());
    ProbeHandle b(new Probe());
    ProbeHandle c(new Probe(false));
    c->assignLock(b);
    // A raw pointer is enough, since c still holds a reference to this mutex after b has moved on.
    const ZOLSharedMutex* old = b->getSharedMutex();
    b->assignLock(a);
    EXPECT_EQ(c->getSharedMutex(), old);
    EXPECT_EQ(old->getClients(), Clients{c.get()});
    EXPECT_EQ(old->getReferenceCount(), 1u);
    EXPECT_EQ(a->getSharedMutex()->getClients(), (Clients{a.get(), b.get()}));
}

TEST_F(ZOLSharedObjectTest, AssignLockWithinTheSameGroupKeepsOneEntryEach) {
    ProbeHandle a(new Probe());
    ProbeHandle b(new Probe(false));
    b->assignLock(a);
    b->assignLock(a);
    a->assignLock(b);
    a->assignLock(a);
    // Only the number of entries is checked, not their order, so this test leaves open whether
    // joining the same group again moves an object within the list.
    Clients clients = a->getSharedMutex()->getClients();
    ASSERT_EQ(clients.size(), 2u);
    EXPECT_EQ(std::count(clients.begin(), clients.end(), a.get()), 1);
    EXPECT_EQ(std::count(clients.begin(), clients.end(), b.get()), 1);
    EXPECT_EQ(a->getSharedMutex()->getReferenceCount(), 2u);
}

TEST_F(ZOLSharedObjectTest, AssignLockFromAnEmptyHandleOrAnObjectWithoutLockThrows) {
    ProbeHandle withLock(new Probe());
    ProbeHandle withoutLock(new Probe(false));
    ProbeHandle lockless(new Probe(false));
    const ZOLSharedMutex* own = withLock->getSharedMutex();
    for (const ObjectHandle& other : {ObjectHandle(), ObjectHandle(lockless)}) {
        SCOPED_TRACE(other ? "object without lock" : "empty handle");
        // The refusal must come before the object gives up its present lock. The lines below check
        // that withLock keeps its mutex, its entry and its single reference.
        EXPECT_THROW(withLock->assignLock(other), ZOLEInvalidState);
        EXPECT_EQ(withLock->getSharedMutex(), own);
        EXPECT_EQ(own->getClients(), Clients{withLock.get()});
        EXPECT_EQ(own->getReferenceCount(), 1u);
        EXPECT_THROW(withoutLock->assignLock(other), ZOLEInvalidState);
        EXPECT_EQ(withoutLock->getSharedMutex(), nullptr);
    }
    // The handles in the loop's list are gone by now, so a count above 1 would mean that a failed
    // assignLock had kept a reference to the object it was given.
    EXPECT_EQ(lockless->getReferenceCount(), 1u);
}

TEST_F(ZOLSharedObjectTest, MutexOutlivesTheObjectThatCreatedIt) {
    ProbeHandle creator = watched("C");
    ProbeHandle joiner = watched("J", false);
    joiner->assignLock(creator);
    const ZOLSharedMutex* mutex = creator->getSharedMutex();
    // Drops the last handle, so the creator is destroyed. It takes its entry off the list and
    // gives back its reference, and the mutex lives on through the joiner's.
    creator = nullptr;
    EXPECT_EQ(joiner->getSharedMutex(), mutex);
    EXPECT_EQ(mutex->getClients(), Clients{joiner.get()});
    EXPECT_EQ(mutex->getReferenceCount(), 1u);
    transaction(joiner);
    EXPECT_EQ(log.names(), (Names{"J+", "J-"}));
}

// An object moves from group O to group G while another thread's walk of O
// holds O's client list, so the move stalls there. A transaction on G
// meanwhile must either not meet the object or meet it with its lock already
// naming G: every hook call of the object sees its own lock write-locked.
TEST_F(ZOLSharedObjectTest, ObjectMovingBetweenGroupsIsWalkedOnlyWhereItsLockPoints) {
    Watchdog watchdog;
    ProbeHandle g = watched("G");
    ProbeHandle o = watched("O");
    ProbeHandle x = watched("X", false);
    x->assignLock(o);

    std::promise<void> walking, finish, moving;
    std::shared_future<void> finishFuture = finish.get_future().share();
    bool held = false;
    // Set before the threads start, so the walker sees it without further synchronisation. Only
    // the first begin call blocks: the end call must pass, and a second call of set_value on the
    // same promise would throw. The wait has a time limit, so the walker does not block for ever
    // if the test fails to release it.
    recorderOf("O").action = [&](Trigger trigger) {
        if (trigger != ZOLSharedObject::TxnBegin || held) return;
        held = true;
        walking.set_value();
        finishFuture.wait_for(kReachTimeout);
    };
    std::thread walker([&] {
        o->acquireWriteLock();
        o->releaseLock();
    });
    ASSERT_TRUE(becomesReady(walking.get_future()));
    std::promise<void> moved;
    std::future<void> movedFuture = moved.get_future();
    std::thread mover([&] {
        // Signals just before the call that is expected to block. Without it, a move that stays
        // pending could simply mean that the thread had not started yet.
        moving.set_value();
        x->assignLock(g);
        moved.set_value();
    });
    ASSERT_TRUE(becomesReady(moving.get_future()));
    EXPECT_TRUE(staysPending(movedFuture));  // the move waits for the walk of O

    // Runs a full transaction on G while x is stuck between the groups. If x were listed in G
    // before its lock pointed there, its hook would be called here and would find its own lock,
    // still O's, not write-locked by this thread.
    g->acquireWriteLock();
    g->releaseLock();
    finish.set_value();
    ASSERT_TRUE(becomesReady(movedFuture));
    walker.join();
    mover.join();

    // Read after both threads have been joined. The log may hold no event of X at all, as the
    // timing decides whether G's walk meets it; the rule concerns only the events that are there.
    for (const TxnEvent& event : log.all()) {
        if (event.name == "X") {
            EXPECT_TRUE(event.writeLocked) << "X saw a lock it does not hold";
        }
    }
    EXPECT_TRUE(x->sharesLockWith(g));
    EXPECT_EQ(g->getSharedMutex()->getClients(), (Clients{g.get(), x.get()}));
    EXPECT_EQ(o->getSharedMutex()->getClients(), Clients{o.get()});
    transaction(g);
}

// ---- hooks ----

TEST_F(ZOLSharedObjectTest, HooksNestFirstAddedFirstToBeginLastToEnd) {
    ProbeHandle probe(new Probe());
    for (const char* name : {"P", "Q", "R"}) {
        probe->addTransactionHook(recorder(name, probe.get()).hook());
    }
    probe->acquireWriteLock();
    EXPECT_EQ(log.names(), (Names{"P+", "Q+", "R+"}));
    probe->releaseLock();
    EXPECT_EQ(log.names(), (Names{"P+", "Q+", "R+", "R-", "Q-", "P-"}));
}

TEST_F(ZOLSharedObjectTest, HookPutFirstBeginsFirstAndEndsLast) {
    ProbeHandle probe = watched("P");
    probe->addTransactionHook(recorder("Q", probe.get()).hook());
    probe->addFirstTransactionHook(recorder("F", probe.get()).hook());
    transaction(probe);
    EXPECT_EQ(log.names(), (Names{"F+", "P+", "Q+", "Q-", "P-", "F-"}));
}

TEST_F(ZOLSharedObjectTest, HookCannotBePutFirstWhileTheHooksRun) {
    ProbeHandle probe = watched("P");
    TxnRecorder& refused = recorder("F", probe.get());
    int refusals = 0;
    // The action ignores the trigger, so it tries once in the begin walk and once in the end walk,
    // which gives the two refusals. The exception is caught inside the hook, because letting it
    // out would stop the walk.
    recorderOf("P").action = [&](Trigger) {
        try {
            probe->addFirstTransactionHook(refused.hook());
        } catch (const ZOLEInvalidState&) {
            ++refusals;
        }
    };
    transaction(probe);
    EXPECT_EQ(refusals, 2) << "refused in the begin walk and in the end walk";
    // With the action gone the second transaction shows the plain hook list: no F+ or F-, so a
    // refused hook was not queued for later either.
    recorderOf("P").action = nullptr;
    log.clear();
    transaction(probe);
    EXPECT_EQ(log.names(), (Names{"P+", "P-"}));
    // Outside a walk the state is fine and only the argument is wrong, hence a different exception
    // type from the one caught above.
    EXPECT_THROW(probe->addFirstTransactionHook(TxnHook()), ZOLEInvalidArgument);
}

// Hooks added and then removed by name. The removal uses a new functor for the
// same callee and member; "-" removes a functor without body, "S" one that was
// never added.
struct HookListCase {
    const char* name;
    std::vector<std::string> added;
    std::vector<std::string> removed;
    Names begins;  // the hooks left, first to last

    friend void PrintTo(const HookListCase& c, std::ostream* out) { *out << c.name; }
};

class ZOLSharedObjectHookListTest : public ZOLSharedObjectTest,
                                    public testing::WithParamInterface<HookListCase> {};

TEST_P(ZOLSharedObjectHookListTest, RemoveTakesTheFirstEqualHookAndKeepsTheOrder) {
    ProbeHandle probe(new Probe());
    std::map<std::string, TxnRecorder*> byName;
    // All the recorders exist in every case, including S, which no case adds. The maps below can
    // therefore look up each name in the table, except "-", which is handled separately and may
    // appear only in `removed`.
    for (const char* name : {"P", "Q", "R", "S"}) byName[name] = &recorder(name, probe.get());
    for (const std::string& name : GetParam().added) {
        probe->addTransactionHook(byName[name]->hook());
    }
    for (const std::string& name : GetParam().removed) {
        probe->removeTransactionHook(name == "-" ? TxnHook() : byName[name]->hook());
    }
    transaction(probe);
    // Builds the whole log from the hooks that are left: forwards with "+" and then backwards with
    // "-". For {"Q", "P"} that is Q+ P+ P- Q-.
    Names expected;
    for (const std::string& name : GetParam().begins) expected.push_back(name + "+");
    for (auto it = GetParam().begins.rbegin(); it != GetParam().begins.rend(); ++it) {
        expected.push_back(*it + "-");
    }
    EXPECT_EQ(log.names(), expected);
}

// The order tells which of two equal hooks was removed. From P, Q, P, taking the first P leaves Q,
// P; taking the last would leave P, Q. Removing a hook that is not in the list is not an error and
// changes nothing.
const HookListCase kHookListCases[] = {
    {"HookAddedTwiceRunsTwice", {"P", "P"}, {}, {"P", "P"}},
    {"RemoveTakesTheFirstOfTwo", {"P", "Q", "P"}, {"P"}, {"Q", "P"}},
    {"RemoveTwiceTakesBoth", {"P", "Q", "P"}, {"P", "P"}, {"Q"}},
    {"RemoveFromTheMiddleKeepsTheOrder", {"P", "Q", "R"}, {"Q"}, {"P", "R"}},
    {"RemoveTheOnlyHook", {"P"}, {"P"}, {}},
    {"RemoveAHookThatWasNeverAdded", {"P", "Q"}, {"S"}, {"P", "Q"}},
    {"RemoveAFunctorWithoutBody", {"P", "Q"}, {"-"}, {"P", "Q"}},
    {"RemoveFromAnEmptyList", {}, {"P"}, {}},
};

INSTANTIATE_TEST_SUITE_P(Lists, ZOLSharedObjectHookListTest, testing::ValuesIn(kHookListCases),
                         [](const testing::TestParamInfo<HookListCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ZOLSharedObjectTest, HookWithoutBodyOrCalleeIsRejectedAndNotAdded) {
    ProbeHandle probe = watched("P");
    TxnHook withoutBody;
    TxnHook withoutCallee = ZOLMakeFunctor(Probe::TransactionHookNil,
                                           static_cast<TxnRecorder*>(nullptr), &TxnRecorder::onTxn);
    // Makes sure that the second functor fails for its null callee and not for a missing body, so
    // that the two rejections below test different things.
    ASSERT_TRUE(withoutCallee.hasBody());
    EXPECT_THROW(probe->addTransactionHook(withoutBody), ZOLEInvalidArgument);
    EXPECT_THROW(probe->addTransactionHook(withoutCallee), ZOLEInvalidArgument);
    transaction(probe);
    EXPECT_EQ(log.names(), (Names{"P+", "P-"}));
}

TEST_F(ZOLSharedObjectTest, HookWhoseCopyCannotBeAllocatedIsNotAdded) {
    ProbeHandle probe = watched("P");
    // The hook is built before the failure is armed, so the allocation that fails is one made by
    // addTransactionHook and not one made here.
    TxnHook hook = recorder("Q", probe.get()).hook();
    ZOLSysFailAllocations(0, 1);
    EXPECT_THROW(probe->addTransactionHook(hook), std::bad_alloc);
    // The failure is switched off before the transaction, since the hooks and the log allocate
    // memory too.
    ZOLSysFailAllocations(0, 0);
    transaction(probe);
    EXPECT_EQ(log.names(), (Names{"P+", "P-"}));
}

TEST_F(ZOLSharedObjectTest, NestedWriteLocksRunTheHooksOnce) {
    ProbeHandle probe = watched("P");
    probe->acquireWriteLock();
    probe->acquireWriteLock();
    probe->releaseLock();
    EXPECT_EQ(log.names(), (Names{"P+"}));
    probe->releaseLock();
    EXPECT_EQ(log.names(), (Names{"P+", "P-"}));
}

TEST_F(ZOLSharedObjectTest, ReadLocksAloneRunNoHooks) {
    // A write request under a read level, which the checked build reports.
    const zol_test::ExpectedChecks writeUnderRead;
    ProbeHandle probe = watched("P");
    probe->acquireReadLock();
    probe->acquireWriteLock();  // inside a read lock: one more read level
    EXPECT_TRUE(probe->isReadLocked());
    probe->releaseLock();
    probe->releaseLock();
    EXPECT_TRUE(log.names().empty());
}

// The k-th hook call of a transaction throws, for k = 0, 1, ... until the
// transaction gets through: the calls after it are not made, the thread keeps
// write level 1, and a later release finishes the transaction.
TEST_F(ZOLSharedObjectTest, HookThatThrowsStopsTheWalkAndAReleaseFinishesTheTransaction) {
    for (Trigger failing : {ZOLSharedObject::TxnBegin, ZOLSharedObject::TxnEnd}) {
        const Names begins = {"A1+", "A2+", "B1+", "B2+", "C1+", "C2+"};
        const Names ends = {"A2-", "A1-", "B2-", "B1-", "C2-", "C1-"};
        for (int k = 0;; ++k) {
            SCOPED_TRACE((failing == ZOLSharedObject::TxnBegin ? "begin, k = " : "end, k = ") +
                         std::to_string(k));
            // The group of the previous round has already been destroyed at the end of the loop
            // body, so no hook refers to the recorders any more when they are cleared. The order
            // matters, as the hooks call into these recorders.
            log.clear();
            recorders.clear();
            int calls = 0;
            std::vector<ProbeHandle> group;
            for (const char* name : {"A", "B", "C"}) {
                group.emplace_back(new Probe());
                if (group.size() > 1) group.back()->assignLock(group.front());
                for (const char* index : {"1", "2"}) {
                    TxnRecorder& r = recorder(std::string(name) + index, group.back().get());
                    r.action = [&calls, k, failing](Trigger trigger) {
                        // The trigger is tested first, so `calls` counts only the walk that is
                        // meant to fail. It moves past k with the throw, so the same hook does not
                        // throw again when the later release repeats the walk.
                        if (trigger == failing && calls++ == k) throw HookFailure();
                    };
                    group.back()->addTransactionHook(r.hook());
                }
            }
            const ProbeHandle& a = group.front();
            Names expected;
            bool threw = false;
            try {
                a->acquireWriteLock();
                a->releaseLock();
            } catch (const HookFailure&) {
                threw = true;
            }
            if (!threw) {
                // Three objects with two hooks each make 6 calls, numbered 0 to 5. For k = 6
                // nothing throws, and this is the only way out of the loop without a failure.
                EXPECT_EQ(k, 6);
                break;
            }
            const Names& failingWalk = failing == ZOLSharedObject::TxnBegin ? begins : ends;
            if (failing == ZOLSharedObject::TxnEnd) expected = begins;
            // The recorder logs a call before its action throws, hence k + 1 entries. For k = 2 a
            // failing begin walk leaves A1+ A2+ B1+; a failing end walk leaves all six begins and
            // then A2- A1- B2-.
            expected.insert(expected.end(), failingWalk.begin(), failingWalk.begin() + k + 1);
            EXPECT_EQ(log.names(), expected);
            // The write level survives the exception even when acquireWriteLock is what threw. A
            // caller that catches it still owes a release.
            EXPECT_EQ(a->getNestingLevel(), -1);
            EXPECT_TRUE(group.back()->isWriteLocked());

            // The release runs the end walk from the start, whatever was called before. After a
            // failed begin, hooks that never began still get their end call; after a failed end,
            // the hooks already called are called a second time. For end and k = 0 the log thus
            // has A2- twice.
            a->releaseLock();
            expected.insert(expected.end(), ends.begin(), ends.end());
            EXPECT_EQ(log.names(), expected);
            EXPECT_EQ(a->getNestingLevel(), 0);
            // Stops the endless loop if the transaction still throws after each of its calls has
            // had its turn.
            ASSERT_LT(k, 6);
        }
    }
}

// ---- changes made from a hook while the walk runs ----

TEST_F(ZOLSharedObjectTest,
       ObjectThatJoinsTheGroupFromAnEndHookIsFirstVisitedByTheNextTransaction) {
    ProbeHandle a = watched("A");
    ProbeHandle b = watched("B", false);
    b->assignLock(a);
    ProbeHandle joined;
    recorderOf("A").action = [&](Trigger trigger) {
        // The handle doubles as the "already done" flag, so the end hook of the second transaction
        // adds no further object.
        if (trigger != ZOLSharedObject::TxnEnd || joined) return;
        joined = watched("N");  // with a private lock that it gives up at once
        joined->assignLock(a);
    };
    transaction(a);
    // N was put at the end of the client list, ahead of the position the walk had reached, and
    // still was not visited. The walk leaves out objects that join while it is running.
    EXPECT_EQ(log.names(), (Names{"A+", "B+", "A-", "B-"}));
    EXPECT_EQ(a->getSharedMutex()->getClients(), (Clients{a.get(), b.get(), joined.get()}));
    log.clear();
    transaction(b);
    EXPECT_EQ(log.names(), (Names{"A+", "B+", "N+", "A-", "B-", "N-"}));
}

TEST_F(ZOLSharedObjectTest, ObjectThatJoinsTheGroupFromABeginHookIsFirstVisitedByTheEndWalk) {
    ProbeHandle a = watched("A");
    ProbeHandle joined;
    recorderOf("A").action = [&](Trigger trigger) {
        if (trigger != ZOLSharedObject::TxnBegin || joined) return;
        joined = watched("N", false);
        joined->assignLock(a);
    };
    a->acquireWriteLock();
    EXPECT_EQ(log.names(), (Names{"A+"}));
    // The mutex that N joins is already write-locked by this thread, so N counts as write-locked
    // at once, although its begin hook has not run.
    EXPECT_TRUE(joined->isWriteLocked());
    a->releaseLock();
    // N gets an end call without a begin call before it. A hook must therefore not rely on having
    // seen the begin of a transaction that it is asked to end.
    EXPECT_EQ(log.names(), (Names{"A+", "A-", "N-"}));
    EXPECT_EQ(a->getSharedMutex()->getClients(), (Clients{a.get(), joined.get()}));
}

// `actor` drops the last handle on `victim` from its hook at `trigger`.
using DestroyCase = WalkChangeCase;

class ZOLSharedObjectDestroyInHookTest : public ZOLSharedObjectTest,
                                         public testing::WithParamInterface<DestroyCase> {};

TEST_P(ZOLSharedObjectDestroyInHookTest, ObjectDestroyedDuringTheWalkIsNotVisitedAgain) {
    const DestroyCase& c = GetParam();
    std::map<std::string, ProbeHandle> byName;
    ProbeHandle anchor(new Probe());  // keeps the group's mutex alive and locked
    for (const char* name : {"A", "B", "C"}) {
        byName[name] = watched(name, false);
        byName[name]->assignLock(anchor);
    }
    // Kept only to compare addresses after the object is gone; it must not be dereferenced then.
    Probe* victim = byName[c.victim].get();
    bool done = false;
    recorderOf(c.actor).action = [&](Trigger trigger) {
        if (trigger != c.trigger || done) return;
        done = true;
        // Destroys the object inside the walk, possibly the very one whose hook is running. Its
        // destructor has to take it off the client list that the walk is going through.
        byName[c.victim] = nullptr;
    };
    const int liveBefore = Probe::live;
    transaction(anchor);
    EXPECT_EQ(Probe::live.load(), liveBefore - 1);
    EXPECT_EQ(log.names(), c.log);
    // The anchor created the mutex and so comes first. It has no hook, so it shows up in the
    // client list but not in the log.
    Clients remaining{anchor.get()};
    for (const std::string& name : c.remaining) remaining.push_back(byName[name].get());
    EXPECT_EQ(anchor->getSharedMutex()->getClients(), remaining);
    EXPECT_EQ(std::count(remaining.begin(), remaining.end(), victim), 0);
}

// Removing an entry must not make the walk miss its neighbour. In the last case A destroys itself
// while its end hook runs, and B-, which moves up into A's place in the list, still follows. In
// the second case A has begun but is gone before the end walk, so there is an A+ without an A-.
const DestroyCase kDestroyCases[] = {
    {"LaterObjectAtBegin",
     "A",
     ZOLSharedObject::TxnBegin,
     "C",
     {"A+", "B+", "A-", "B-"},
     {"A", "B"}},
    {"EarlierObjectAtBegin",
     "C",
     ZOLSharedObject::TxnBegin,
     "A",
     {"A+", "B+", "C+", "B-", "C-"},
     {"B", "C"}},
    {"ItselfAtBegin",
     "B",
     ZOLSharedObject::TxnBegin,
     "B",
     {"A+", "B+", "C+", "A-", "C-"},
     {"A", "C"}},
    {"LaterObjectAtEnd",
     "A",
     ZOLSharedObject::TxnEnd,
     "B",
     {"A+", "B+", "C+", "A-", "C-"},
     {"A", "C"}},
    {"ItselfAtEnd",
     "A",
     ZOLSharedObject::TxnEnd,
     "A",
     {"A+", "B+", "C+", "A-", "B-", "C-"},
     {"B", "C"}},
};

INSTANTIATE_TEST_SUITE_P(Walks, ZOLSharedObjectDestroyInHookTest, testing::ValuesIn(kDestroyCases),
                         [](const testing::TestParamInfo<DestroyCase>& info) {
                             return std::string(info.param.name);
                         });

// `remover`'s hook removes `removed` from the same object at `trigger`; the
// next transaction shows the list that is left.
struct HookRemovalCase {
    const char* name;
    const char* remover;
    Trigger trigger;
    const char* removed;
    Names first;
    Names second;

    friend void PrintTo(const HookRemovalCase& c, std::ostream* out) { *out << c.name; }
};

class ZOLSharedObjectHookRemovalTest : public ZOLSharedObjectTest,
                                       public testing::WithParamInterface<HookRemovalCase> {};

TEST_P(ZOLSharedObjectHookRemovalTest, HookRemovedDuringTheWalkIsNotCalledAgain) {
    const HookRemovalCase& c = GetParam();
    ProbeHandle probe(new Probe());
    for (const char* name : {"P", "Q", "R"}) {
        probe->addTransactionHook(recorder(name, probe.get()).hook());
    }
    bool done = false;
    // `done` limits the removal to one call. The second transaction then runs the list as the
    // removal left it.
    recorderOf(c.remover).action = [&](Trigger trigger) {
        if (trigger != c.trigger || done) return;
        done = true;
        probe->removeTransactionHook(recorderOf(c.removed).hook());
    };
    transaction(probe);
    EXPECT_EQ(log.names(), c.first);
    log.clear();
    transaction(probe);
    EXPECT_EQ(log.names(), c.second);
}

// "Later" and "earlier" follow the direction of the walk. The end walk goes R, Q, P, so there P is
// later than R: removed from R's hook, it has a P+ but gets no P-. In the last case R has had its
// end call before Q removes it, so the first log is complete and only the second lacks R.
const HookRemovalCase kHookRemovalCases[] = {
    {"LaterHookAtBegin",
     "P",
     ZOLSharedObject::TxnBegin,
     "R",
     {"P+", "Q+", "Q-", "P-"},
     {"P+", "Q+", "Q-", "P-"}},
    {"EarlierHookAtBegin",
     "R",
     ZOLSharedObject::TxnBegin,
     "P",
     {"P+", "Q+", "R+", "R-", "Q-"},
     {"Q+", "R+", "R-", "Q-"}},
    {"ItselfAtBegin",
     "Q",
     ZOLSharedObject::TxnBegin,
     "Q",
     {"P+", "Q+", "R+", "R-", "P-"},
     {"P+", "R+", "R-", "P-"}},
    {"LaterHookAtEnd",
     "R",
     ZOLSharedObject::TxnEnd,
     "P",
     {"P+", "Q+", "R+", "R-", "Q-"},
     {"Q+", "R+", "R-", "Q-"}},
    {"ItselfAtEnd",
     "P",
     ZOLSharedObject::TxnEnd,
     "P",
     {"P+", "Q+", "R+", "R-", "Q-", "P-"},
     {"Q+", "R+", "R-", "Q-"}},
    {"HookAlreadyCalledAtEnd",
     "Q",
     ZOLSharedObject::TxnEnd,
     "R",
     {"P+", "Q+", "R+", "R-", "Q-", "P-"},
     {"P+", "Q+", "Q-", "P-"}},
};

INSTANTIATE_TEST_SUITE_P(Walks, ZOLSharedObjectHookRemovalTest,
                         testing::ValuesIn(kHookRemovalCases),
                         [](const testing::TestParamInfo<HookRemovalCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ZOLSharedObjectTest, HookAddedDuringTheBeginWalkIsFirstCalledByTheEndWalk) {
    ProbeHandle probe = watched("P");
    TxnRecorder& added = recorder("S", probe.get());
    bool done = false;
    recorderOf("P").action = [&](Trigger trigger) {
        if (trigger != ZOLSharedObject::TxnBegin || done) return;
        done = true;
        probe->addTransactionHook(added.hook());
    };
    probe->acquireWriteLock();
    EXPECT_EQ(log.names(), (Names{"P+"}));
    probe->releaseLock();
    // S was added last, so the end walk calls it first, again without a begin call before it. The
    // running begin walk stops at the hooks the object had when its turn came.
    EXPECT_EQ(log.names(), (Names{"P+", "S-", "P-"}));
    log.clear();
    transaction(probe);
    EXPECT_EQ(log.names(), (Names{"P+", "S+", "S-", "P-"}));
}

TEST_F(ZOLSharedObjectTest, HookAddedDuringTheEndWalkIsFirstCalledByTheNextTransaction) {
    ProbeHandle probe = watched("P");
    probe->addTransactionHook(recorder("Q", probe.get()).hook());
    TxnRecorder& added = recorder("S", probe.get());
    bool done = false;
    recorderOf("Q").action = [&](Trigger trigger) {
        if (trigger != ZOLSharedObject::TxnEnd || done) return;
        done = true;
        // Enough hooks to make the list move to new storage during the walk.
        for (int i = 0; i < 16; ++i) probe->addTransactionHook(added.hook());
    };
    transaction(probe);
    EXPECT_EQ(log.names(), (Names{"P+", "Q+", "Q-", "P-"}));
    log.clear();
    transaction(probe);
    const Names names = log.names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "S+"), 16);
    EXPECT_EQ(std::count(names.begin(), names.end(), "S-"), 16);
    EXPECT_EQ(names.front(), "P+");
    EXPECT_EQ(names.back(), "P-");
}

// ---- class record, class ID and creation ----

// ---- the group's count of hooked clients ----

// A group of unhooked objects with hooks gained or lost at various points:
// the hooked client listed last is never left out, wherever it sits.
struct HookedClientCase {
    std::string name;
    int members;       // objects of the group, the first one owning the lock
    // An index below `members`. Index 0 is the owner, the only member built with a private lock.
    int hookedMember;  // the one that gets a hook
    bool hookAfterJoining;
};

std::ostream& operator<<(std::ostream& out, const HookedClientCase& c) {
    return out << c.name;
}

class ZOLSharedObjectHookedClientTest : public ZOLSharedObjectTest,
                                        public testing::WithParamInterface<HookedClientCase> {};

TEST_P(ZOLSharedObjectHookedClientTest, HookedClientIsVisitedWhereverItIsListed) {
    const HookedClientCase& c = GetParam();
    std::vector<ProbeHandle> group;
    for (int i = 0; i < c.members; ++i) {
        ProbeHandle member(new Probe(i == 0));
        // Here the hook is added while the member is not yet in the group, or is the group's first
        // object. The number of hooked clients must then be brought along by assignLock.
        if (i == c.hookedMember && !c.hookAfterJoining) {
            member->addTransactionHook(recorder("h", member.get()).hook());
        }
        if (i != 0) member->assignLock(ObjectHandle(group.front().get()));
        group.push_back(member);
    }
    if (c.hookAfterJoining) {
        // A transaction with nothing to call comes first, so that a group already found to have no
        // hooks must still notice the hook added next.
        transaction(group.front());
        EXPECT_TRUE(log.names().empty());
        group[c.hookedMember]->addTransactionHook(
            recorder("h", group[c.hookedMember].get()).hook());
    }
    transaction(group.front());
    EXPECT_EQ(log.names(), (Names{"h+", "h-"}));

    // The hook goes: the group has none left to run.
    log.clear();
    // Checks the other direction: a removed hook must also lower the group's count, and the next
    // transaction logs nothing.
    group[c.hookedMember]->removeTransactionHook(recorderOf("h").hook());
    transaction(group.front());
    EXPECT_TRUE(log.names().empty());
}

INSTANTIATE_TEST_SUITE_P(Groups, ZOLSharedObjectHookedClientTest,
                         testing::ValuesIn(std::vector<HookedClientCase>{
                             {"OwnerHookedBeforeOthersJoin", 3, 0, false},
                             {"OwnerHookedAfterOthersJoin", 3, 0, true},
                             {"LastMemberHookedBeforeJoining", 5, 4, false},
                             {"LastMemberHookedAfterJoining", 5, 4, true},
                             {"MiddleMemberHookedAfterJoining", 5, 2, true},
                         }),
                         [](const testing::TestParamInfo<HookedClientCase>& info) {
                             return info.param.name;
                         });

TEST_F(ZOLSharedObjectTest, EveryHookedClientIsVisitedAfterAnotherLeavesTheGroup) {
    ProbeHandle owner = watched("a");
    ProbeHandle leaving = watched("b");
    ProbeHandle staying = watched("c");
    ProbeHandle elsewhere(new Probe());
    leaving->assignLock(ObjectHandle(owner.get()));
    staying->assignLock(ObjectHandle(owner.get()));
    // The leaving client must take exactly its own share of the count with it. If the count fell
    // too far, to 1 instead of 2, a walk that stops early would end after a and miss c.
    leaving->assignLock(ObjectHandle(elsewhere.get()));
    transaction(owner);
    EXPECT_EQ(log.names(), (Names{"a+", "c+", "a-", "c-"}));
    log.clear();
    transaction(elsewhere);
    EXPECT_EQ(log.names(), (Names{"b+", "b-"}));
}

// The walk may stop once it has met every hooked client, but not when the
// list or a client's hooks change under it: a client hooked by an earlier
// client's hook is still visited by the same walk.
TEST_F(ZOLSharedObjectTest, WalkOverAListChangedMeanwhileIsNotCutShort) {
    ProbeHandle owner = watched("a");
    ProbeHandle late(new Probe(false));
    late->assignLock(ObjectHandle(owner.get()));
    TxnRecorder& lateRecorder = recorder("b", late.get());
    recorderOf("a").action = [&](Trigger trigger) {
        // When the walk starts, a is the only hooked client, so it could stop right after it. The
        // new hook makes a second one, and b+ must still come. This differs from an object that
        // joins during a walk: `late` was already in the list, and only its hooks changed.
        if (trigger == ZOLSharedObject::TxnBegin) late->addTransactionHook(lateRecorder.hook());
    };
    transaction(owner);
    EXPECT_EQ(log.names(), (Names{"a+", "b+", "a-", "b-"}));
    recorderOf("a").action = nullptr;
}

// An object listed some other way than through its own lock reports its
// hooks to its own mutex: the group cannot count it, and walks everything.
TEST_F(ZOLSharedObjectTest, ClientListedByHandTurnsTheShortcutsOff) {
    ProbeHandle owner(new Probe());
    ProbeHandle guest(new Probe());
    ZOLSharedMutex* mutex = owner->lock();
    // The guest is now in two lists, while its own lock still points to its private mutex. Its
    // hook is therefore reported there, and the owner's mutex would see no hooked client if it
    // went by its count alone.
    mutex->registerClient(guest.get());
    guest->addTransactionHook(recorder("g", guest.get()).hook());
    transaction(owner);
    EXPECT_EQ(log.names(), (Names{"g+", "g-"}));
    // Undoes the registration above while the guest is alive. The entry was made by hand and not
    // through the guest's lock, so it is taken back by hand as well.
    mutex->unregisterClient(guest.get());
}

TEST_F(ZOLSharedObjectTest, ClassRecordHasTheCountedParentAndAFactory) {
    const ZOLClassInfo& info = ZOLSharedObject::ClassInfo();
    EXPECT_EQ(info.getParent(), &ZOLCountedObject::ClassInfo());
    EXPECT_EQ(info.getSecondParent(), nullptr);
    EXPECT_NE(info.getFactory(), nullptr);
    // The record holds the type of a pointer to the class, not of the class itself; comparing with
    // typeid(ZOLSharedObject) would fail.
    EXPECT_TRUE(info.getType() == typeid(ZOLSharedObject*));
    EXPECT_EQ(info.getInstanceSize(), sizeof(ZOLSharedObject));
    EXPECT_EQ(ZOLSharedObject::ClassName(), "ZOLSharedObject");
    EXPECT_TRUE(info.isDerivedFrom(ZOLCountedObject::ClassInfo()));
    EXPECT_TRUE(info.isDerivedFrom(ZOLDynamicObject::ClassInfo()));
    EXPECT_FALSE(info.isDerivedFrom(ZOLSharedMutex::ClassInfo()));
}

TEST_F(ZOLSharedObjectTest, ClassIdIsTheGivenOne) {
    const ZOLUUID expected("8b77a43e-5b1d-11d2-9942-00207814a88a");
    EXPECT_EQ(ZOLSharedObject::ClassID(), expected);
    // Neither ID may be less than the other, so that ordering and equality agree and equal IDs
    // fall together as keys of a sorted container.
    EXPECT_FALSE(ZOLSharedObject::ClassID() < expected);
    EXPECT_FALSE(expected < ZOLSharedObject::ClassID());
    EXPECT_EQ(ZOLSharedObject::ClassID().toString(), "8b77a43e-5b1d-11d2-9942-00207814a88a");
    ProbeHandle probe(new Probe());
    // Compares addresses, not values: the probe returns a reference to the very ID object of
    // ZOLSharedObject.
    EXPECT_EQ(&probe->getClassID(), &ZOLSharedObject::ClassID());
}

TEST_F(ZOLSharedObjectTest, FactoryCreatesAnUnreferencedObjectWithAPrivateLock) {
    ZOLDynamicObject* created = ZOLSharedObject::ClassInfo().createObject();
    auto* object = dynamic_cast<ZOLSharedObject*>(created);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->getReferenceCount(), 0u);
    // The object arrives with no references, so this handle becomes its first owner and destroys
    // it at the end of the test.
    ObjectHandle hold(object);
    EXPECT_EQ(&object->getClassInfo(), &ZOLSharedObject::ClassInfo());
    EXPECT_EQ(object->getClassName(), "ZOLSharedObject");
    EXPECT_TRUE(object->isInstanceOf(ZOLSharedObject::ClassInfo()));
    ASSERT_NE(object->getSharedMutex(), nullptr);
    EXPECT_EQ(object->getSharedMutex()->getClients(), Clients{object});
}

TEST_F(ZOLSharedObjectTest, ReplicateGivesANewObjectWithItsOwnPrivateMutex) {
    ObjectHandle source(static_cast<ZOLSharedObject*>(ZOLSharedObject::ClassInfo().createObject()));
    ProbeHandle group(new Probe());
    group->assignLock(source);  // the source's lock is now a group's
    // Held during the copying to show that neither the lock nor its state goes over: the replica
    // is unlocked while the source is still read-locked.
    source->acquireReadLock();

    auto* replica = dynamic_cast<ZOLSharedObject*>(source->replicateObject());
    ASSERT_NE(replica, nullptr);
    EXPECT_NE(replica, source.get());
    EXPECT_EQ(replica->getReferenceCount(), 0u);
    ObjectHandle hold(replica);
    EXPECT_TRUE(replica->isInstanceOf(ZOLSharedObject::ClassInfo()));
    ASSERT_NE(replica->getSharedMutex(), nullptr);
    EXPECT_FALSE(replica->sharesLockWith(source));
    EXPECT_EQ(replica->getSharedMutex()->getClients(), Clients{replica});
    EXPECT_FALSE(replica->isLocked());
    source->releaseLock();
}

TEST_F(ZOLSharedObjectTest, DuplicateGivesACopyWithItsOwnMutexAndOneReferenceForTheCaller) {
    ObjectHandle source(static_cast<ZOLSharedObject*>(ZOLSharedObject::ClassInfo().createObject()));
    auto* copy =
        dynamic_cast<ZOLSharedObject*>(source->duplicateObject(ZOLDynamicObject::CopyDeep));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->getReferenceCount(), 1u);
    ObjectHandle hold(copy);
    // duplicateObject hands over one reference that belongs to the caller. With `hold` the count
    // is 2, and this call gives the caller's one back. The order matters: done before `hold`
    // exists, it would bring the count to 0.
    copy->removeReference();
    EXPECT_FALSE(copy->sharesLockWith(source));
    EXPECT_EQ(copy->getSharedMutex()->getClients(), Clients{copy});
}

TEST_F(ZOLSharedObjectTest, CreationWhenTheObjectCannotBeAllocatedYieldsNull) {
    ObjectHandle source(static_cast<ZOLSharedObject*>(ZOLSharedObject::ClassInfo().createObject()));
    // The arguments are how many allocations to let through and how many to fail after that. Here
    // the first one fails, the object itself, and creation answers with null. Each armed failure
    // is used up by one call, so it is set again before the next.
    ZOLSysFailAllocations(0, 1);
    EXPECT_EQ(ZOLSharedObject::ClassInfo().createObject(), nullptr);
    ZOLSysFailAllocations(0, 1);
    EXPECT_EQ(source->replicateObject(), nullptr);
    ZOLSysFailAllocations(0, 1);
    EXPECT_EQ(source->duplicateObject(ZOLDynamicObject::CopyDefault), nullptr);
}

TEST_F(ZOLSharedObjectTest, ConstructorWhosePrivateMutexCannotBeAllocatedThrowsAndLeavesNothing) {
    ObjectHandle source(static_cast<ZOLSharedObject*>(ZOLSharedObject::ClassInfo().createObject()));
    // Lets the object's own memory through and fails the allocation after it, for the private
    // mutex. The constructor then throws, so the caller gets std::bad_alloc here and not null as
    // when the object itself cannot be allocated.
    ZOLSysFailAllocations(1, 1);
    EXPECT_THROW(ZOLSharedObject::ClassInfo().createObject(), std::bad_alloc);
    ZOLSysFailAllocations(1, 1);
    EXPECT_THROW(source->duplicateObject(ZOLDynamicObject::CopyDefault), std::bad_alloc);
    ZOLSysFailAllocations(1, 1);
    const int liveBefore = Probe::live;
    EXPECT_THROW(new Probe(), std::bad_alloc);
    // A constructor that throws gives no object and the language frees its memory, so the number
    // of live probes must be what it was before.
    EXPECT_EQ(Probe::live.load(), liveBefore);
    EXPECT_EQ(ZOLSysFailedAllocations(), 1u);
}

}  // namespace
