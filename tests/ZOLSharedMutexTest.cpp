// SPDX-License-Identifier: Apache-2.0
// ZOLSharedMutexTest.cpp
//
// The shared mutex: the nesting counter and its modes, the write transaction
// walked over the clients in registration order, the client list, hooks that
// throw, changes a hook makes to the list while the walk runs, the class
// record, and, with real threads, exclusion, cross-thread queries and the
// thread that runs the hooks.

#include "ZOLSharedMutex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <list>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "ZOLCheckTestSupport.h"
#include "ZOLCountedObject.h"
#include "ZOLException.h"
#include "ZOLSharedObject.h"
#include "ZOLSharedTestSupport.h"
#include "ZOLTestBuild.h"
#include "ZOLWatchdog.h"

namespace {

using namespace zol_shared_test;
using Names = std::vector<std::string>;

// A standalone mutex with clients registered by hand. The clients are probes
// without a lock of their own, so only this test adds them to the mutex and
// only this test takes them off again.
class ZOLSharedMutexTest : public LiveProbeTest {
  protected:
    void TearDown() override {
        for (const ProbeHandle& client : made) {
            // Each call takes off at most one entry, so a client that a test registered twice
            // needs more than one call. Calls for a client that is no longer in the list change
            // nothing. This has to come before the handles in `made` are dropped, because the list
            // gives out plain pointers to the probes.
            for (int i = 0; i < 4; ++i) mutex().unregisterClient(client.get());
        }
        made.clear();
        // A test that forgets a release fails here under its own name.
        EXPECT_EQ(mutex().getNestingLevel(), 0);
        LiveProbeTest::TearDown();
    }

    // The downcast holds because `mutexRef` is only ever given a `ZOLSharedMutex`, in its
    // initializer.
    ZOLSharedMutex& mutex() { return *static_cast<ZOLSharedMutex*>(mutexRef.get()); }

    // A probe whose one hook logs under `name`; not registered.
    Probe* makeClient(const std::string& name) {
        ProbeHandle probe(new Probe(false));
        // The recorder is also given the mutex, so that an event can carry the level, the write
        // state and the thread seen inside the hook.
        TxnRecorder& recorder = recorders.emplace_back(name, log, &mutex());
        probe->addTransactionHook(recorder.hook());
        // This handle keeps the probe alive until `TearDown`, so tests can work with the plain
        // pointer returned below. The position in `made` is the order of creation, and tests rely
        // on it when they write `made[1].get()`.
        made.push_back(probe);
        return probe.get();
    }
    Probe* addClient(const std::string& name) {
        Probe* probe = makeClient(name);
        mutex().registerClient(probe);
        return probe;
    }
    TxnRecorder& recorderOf(const std::string& name) {
        // The result is dereferenced without a check, so `name` must already have gone through
        // `makeClient`. With a repeated name the first recorder wins.
        return *std::find_if(recorders.begin(), recorders.end(),
                             [&](const TxnRecorder& r) { return r.name == name; });
    }
    // Called on a free mutex, this is one outermost write level: the acquire runs the begin walk
    // and the release runs the end walk. Called with a level already held, it would only nest and
    // run no hooks.
    void transaction() {
        mutex().acquireWrite();
        mutex().release();
    }

    // Declared first and therefore destroyed last, after the recorders that were given this
    // mutex's address.
    ZOLCountedBase mutexRef{new ZOLSharedMutex()};
    TxnLog log;
    // A list, because references to earlier recorders must stay valid while further clients are
    // added. A vector would move its elements when it grows.
    std::list<TxnRecorder> recorders;
    std::vector<ProbeHandle> made;
};

// ---- nesting ----

enum class Op { Read, Write, Acquire, Release };

// The sign of `level` is the mode: above zero are read levels, below zero write levels, and zero
// is free. The two counts run from the start of the case and are not per step, so the row {Read,
// 1, 1, 1} after one finished write still carries that write's begin and end.
struct Step {
    Op op;
    int level;   // nesting level after the step
    int begins;  // transactions begun so far
    int ends;    // transactions ended so far
};

struct NestingCase {
    const char* name;
    std::vector<Step> steps;

    // GoogleTest finds this overload by argument lookup and prints the case's name in failure
    // messages. Without it the struct would be shown as raw bytes.
    friend void PrintTo(const NestingCase& c, std::ostream* out) { *out << c.name; }
};

class ZOLSharedMutexNestingTest : public ZOLSharedMutexTest,
                                  public testing::WithParamInterface<NestingCase> {};

TEST_P(ZOLSharedMutexNestingTest, LevelsModesAndTransactionsFollowTheSteps) {
    // A write request under a read level, which the checked build reports.
    const zol_test::ExpectedChecks writeUnderRead;
    // One client is enough, as its "A+" and "A-" entries count the begin and end walks.
    addClient("A");
    int index = 0;
    for (const Step& step : GetParam().steps) {
        // The expectations below are shared by all steps, so a failure needs the index to tell
        // which step broke.
        SCOPED_TRACE("step " + std::to_string(index++));
        switch (step.op) {
            case Op::Read:
                mutex().acquireRead();
                break;
            case Op::Write:
                mutex().acquireWrite();
                break;
            case Op::Acquire:
                mutex().acquire();
                break;
            case Op::Release:
                mutex().release();
                break;
        }
        // The three queries are derived from the sign of the expected level, which works because
        // this thread is the only one that uses the mutex here.
        EXPECT_EQ(mutex().getNestingLevel(), step.level);
        EXPECT_EQ(mutex().isLocked(), step.level != 0);
        EXPECT_EQ(mutex().isReadLocked(), step.level > 0);
        EXPECT_EQ(mutex().isWriteLocked(), step.level < 0);
        // The log is never cleared between steps, so the counts taken from it are running totals,
        // as `Step` expects.
        const Names names = log.names();
        EXPECT_EQ(std::count(names.begin(), names.end(), "A+"), step.begins);
        EXPECT_EQ(std::count(names.begin(), names.end(), "A-"), step.ends);
    }
}

// The outermost request fixes the mode, and inner requests of either kind only move the level
// further from zero. Write then read gives -1, -2 inside one transaction, while read then write
// gives 1, 2 and begins none. An end is counted only at the release that goes from -1 to 0.
const NestingCase kNestingCases[] = {
    {"ReadThriceHoldsUntilTheThirdRelease",
     {{Op::Read, 1, 0, 0},
      {Op::Read, 2, 0, 0},
      {Op::Read, 3, 0, 0},
      {Op::Release, 2, 0, 0},
      {Op::Release, 1, 0, 0},
      {Op::Release, 0, 0, 0}}},
    {"WriteOnFreeMutexIsOneTransaction", {{Op::Write, -1, 1, 0}, {Op::Release, 0, 1, 1}}},
    {"AcquireIsAWrite", {{Op::Acquire, -1, 1, 0}, {Op::Release, 0, 1, 1}}},
    {"ReadInsideWriteDeepensTheWriteNesting",
     {{Op::Write, -1, 1, 0},
      {Op::Read, -2, 1, 0},
      {Op::Release, -1, 1, 0},
      {Op::Release, 0, 1, 1}}},
    {"NestedWritesAreOneTransaction",
     {{Op::Write, -1, 1, 0},
      {Op::Write, -2, 1, 0},
      {Op::Acquire, -3, 1, 0},
      {Op::Release, -2, 1, 0},
      {Op::Release, -1, 1, 0},
      {Op::Release, 0, 1, 1}}},
    {"WriteInsideReadDeepensTheReadNesting",
     {{Op::Read, 1, 0, 0}, {Op::Write, 2, 0, 0}, {Op::Release, 1, 0, 0}, {Op::Release, 0, 0, 0}}},
    {"ReleaseOnFreeMutexChangesNothing",
     {{Op::Release, 0, 0, 0},
      {Op::Release, 0, 0, 0},
      {Op::Write, -1, 1, 0},
      {Op::Release, 0, 1, 1},
      {Op::Release, 0, 1, 1}}},
    {"EachWriteOnTheFreeMutexIsANewTransaction",
     {{Op::Write, -1, 1, 0},
      {Op::Release, 0, 1, 1},
      {Op::Read, 1, 1, 1},
      {Op::Release, 0, 1, 1},
      {Op::Write, -1, 2, 1},
      {Op::Release, 0, 2, 2}}},
};

// The row's name becomes part of the test's name, so names must be unique within the table and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Steps, ZOLSharedMutexNestingTest, testing::ValuesIn(kNestingCases),
                         [](const testing::TestParamInfo<NestingCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ZOLSharedMutexTest, NewMutexIsFreeWithNoClientAndNoReference) {
    auto* fresh = new ZOLSharedMutex();
    EXPECT_EQ(fresh->getReferenceCount(), 0u);
    // Constructing the handle raises the count from 0 to 1, so the check for zero has to stand
    // before it.
    ZOLCountedBase hold(fresh);
    EXPECT_EQ(fresh->getReferenceCount(), 1u);
    EXPECT_EQ(fresh->getNestingLevel(), 0);
    EXPECT_FALSE(fresh->isLocked());
    EXPECT_TRUE(fresh->getClients().empty());
}

// ---- the transaction walk ----

TEST_F(ZOLSharedMutexTest, HooksSeeWriteLevelOneOnTheOwnerThreadAtBeginAndEnd) {
    addClient("A");
    mutex().acquireWrite();
    // The inner read takes the level to -2, and the first release brings it back to -1 without
    // running a hook. Only the second release ends the transaction, which is why exactly two
    // events are expected.
    mutex().acquireRead();
    mutex().release();
    mutex().release();
    const std::vector<TxnEvent> events = log.all();
    ASSERT_EQ(events.size(), 2u);
    for (const TxnEvent& event : events) {
        // Both walks run with the level at -1: the begin hooks after the level has been taken, and
        // the end hooks before it is given back.
        EXPECT_EQ(event.level, -1) << event.name;
        EXPECT_TRUE(event.writeLocked) << event.name;
        EXPECT_EQ(event.thread, ZOLSysGetThreadId().getValue());
    }
    EXPECT_EQ(log.names(), (Names{"A+", "A-"}));
}

TEST_F(ZOLSharedMutexTest, ClientsAreVisitedInRegistrationOrderAtBeginAndAtEnd) {
    addClient("A");
    addClient("B");
    addClient("C");
    mutex().acquireWrite();
    EXPECT_EQ(log.names(), (Names{"A+", "B+", "C+"}));
    mutex().release();
    // The end walk goes in the same direction as the begin walk. It does not unwind in reverse.
    EXPECT_EQ(log.names(), (Names{"A+", "B+", "C+", "A-", "B-", "C-"}));
}

TEST_F(ZOLSharedMutexTest, ClientRegisteredTwiceIsVisitedTwice) {
    Probe* a = addClient("A");
    addClient("B");
    mutex().registerClient(a);
    // The list keeps duplicates, each at the place where it was added. `made[1]` is B, the second
    // probe created.
    EXPECT_EQ(mutex().getClients(), (std::vector<ZOLSharedObject*>{a, made[1].get(), a}));
    transaction();
    EXPECT_EQ(log.names(), (Names{"A+", "B+", "A+", "A-", "B-", "A-"}));
}

TEST_F(ZOLSharedMutexTest, HookMayLockTheSameMutexAgainWithoutANewTransaction) {
    addClient("A");
    std::vector<int> innerLevels;
    recorderOf("A").action = [&](Trigger) {
        mutex().acquireWrite();
        // The hook starts at -1, so the two inner requests reach -3 and the two releases return to
        // -1. They never bring the level to 0, so they start no end walk of their own. The hook
        // runs once at begin and once at end, which gives the pair -3, -1 twice.
        mutex().acquireRead();
        innerLevels.push_back(mutex().getNestingLevel());
        mutex().release();
        mutex().release();
        innerLevels.push_back(mutex().getNestingLevel());
    };
    transaction();
    EXPECT_EQ(log.names(), (Names{"A+", "A-"}));
    EXPECT_EQ(innerLevels, (std::vector<int>{-3, -1, -3, -1}));
    EXPECT_EQ(mutex().getNestingLevel(), 0);
}

// ---- the client list ----

// Indices into four probes 0..3; -1 stands for a null pointer.
struct UnregisterCase {
    const char* name;
    std::vector<int> registered;
    int removed;
    std::vector<int> remaining;

    friend void PrintTo(const UnregisterCase& c, std::ostream* out) { *out << c.name; }
};

class ZOLSharedMutexUnregisterTest : public ZOLSharedMutexTest,
                                     public testing::WithParamInterface<UnregisterCase> {};

TEST_P(ZOLSharedMutexUnregisterTest, RemovesTheFirstEqualEntryAndKeepsTheOrder) {
    const std::string labels[] = {"P0", "P1", "P2", "P3"};
    Probe* probes[4];
    // All four probes get hooks before any is registered, so a row can leave one out or list one
    // twice, and a visit to a probe that should not be in the list would show in the log.
    for (int i = 0; i < 4; ++i) probes[i] = makeClient(labels[i]);
    for (int i : GetParam().registered) mutex().registerClient(probes[i]);

    const int removed = GetParam().removed;
    // An index of -1 passes a null pointer, which must match no entry.
    mutex().unregisterClient(removed < 0 ? nullptr : probes[removed]);

    std::vector<ZOLSharedObject*> expected;
    Names begins, ends;
    for (int i : GetParam().remaining) {
        expected.push_back(probes[i]);
        begins.push_back(labels[i] + "+");
        ends.push_back(labels[i] + "-");
    }
    EXPECT_EQ(mutex().getClients(), expected);
    transaction();
    // The expected log is every begin followed by every end. For the remaining list 1, 0, 2 it
    // reads P1+ P0+ P2+ P1- P0- P2-.
    begins.insert(begins.end(), ends.begin(), ends.end());
    EXPECT_EQ(log.names(), begins);
}

// The row with a duplicate tells first from last: removing 0 from 0, 1, 0, 2 must leave 1, 0, 2,
// whereas dropping the later entry would leave 0, 1, 2.
const UnregisterCase kUnregisterCases[] = {
    {"AbsentObjectLeavesTheListUnchanged", {0, 1, 2}, 3, {0, 1, 2}},
    {"NullLeavesTheListUnchanged", {0, 1}, -1, {0, 1}},
    {"ObjectRegisteredTwiceLosesItsFirstEntry", {0, 1, 0, 2}, 0, {1, 0, 2}},
    {"MiddleEntryClosesTheGap", {0, 1, 2}, 1, {0, 2}},
    {"LastEntry", {0, 1, 2}, 2, {0, 1}},
    {"OnlyEntry", {0}, 0, {}},
    {"EmptyList", {}, 0, {}},
};

INSTANTIATE_TEST_SUITE_P(Lists, ZOLSharedMutexUnregisterTest, testing::ValuesIn(kUnregisterCases),
                         [](const testing::TestParamInfo<UnregisterCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- hooks that throw ----

TEST_F(ZOLSharedMutexTest, BeginHookThatThrowsStopsTheWalkAndLeavesTheWriteLevelHeld) {
    Watchdog watchdog;
    addClient("A");
    addClient("B");
    addClient("C");
    // The recorder logs the event before it runs the action, so "B+" appears although B's hook
    // throws, and C is not reached.
    recorderOf("B").action = [](Trigger trigger) {
        if (trigger == ZOLSharedObject::TxnBegin) throw HookFailure();
    };
    EXPECT_THROW(mutex().acquireWrite(), HookFailure);
    EXPECT_EQ(log.names(), (Names{"A+", "B+"}));
    // The acquire threw, yet the level is held. A caller that catches the exception still owes one
    // release.
    EXPECT_EQ(mutex().getNestingLevel(), -1);
    EXPECT_TRUE(mutex().isWriteLocked());
    // The client lock was given back: the list can be read and changed.
    Probe* d = makeClient("D");
    mutex().registerClient(d);
    mutex().unregisterClient(d);
    EXPECT_EQ(mutex().getClients().size(), 3u);

    // The end walk covers the whole list, whatever the begin walk reached, so C sees an end for
    // which it saw no begin.
    mutex().release();
    EXPECT_EQ(log.names(), (Names{"A+", "B+", "A-", "B-", "C-"}));
    EXPECT_EQ(mutex().getNestingLevel(), 0);
    EXPECT_FALSE(mutex().isLocked());
}

TEST_F(ZOLSharedMutexTest, EndHookThatThrowsLeavesTheLevelUnsteppedUntilTheNextRelease) {
    Watchdog watchdog;
    addClient("A");
    addClient("B");
    addClient("C");
    int failures = 1;
    recorderOf("B").action = [&](Trigger trigger) {
        // The counter is touched only at an end, because the trigger is tested first. At the first
        // end it is 1, so the hook throws and leaves 0; at the second end 0 is not above 0 and the
        // hook returns normally.
        if (trigger == ZOLSharedObject::TxnEnd && failures-- > 0) throw HookFailure();
    };
    mutex().acquireWrite();
    // The level steps to 0 only after the end walk has completed, so a throwing hook leaves the
    // mutex held at -1 and the release has to be repeated.
    EXPECT_THROW(mutex().release(), HookFailure);
    EXPECT_EQ(log.names(), (Names{"A+", "B+", "C+", "A-", "B-"}));
    EXPECT_EQ(mutex().getNestingLevel(), -1);
    EXPECT_TRUE(mutex().isWriteLocked());
    EXPECT_EQ(mutex().getClients().size(), 3u);

    mutex().release();
    // The repeated release starts its walk again from the first client, so A and B see two ends
    // for a single begin, and C sees one.
    EXPECT_EQ(log.names(), (Names{"A+", "B+", "C+", "A-", "B-", "A-", "B-", "C-"}));
    EXPECT_EQ(mutex().getNestingLevel(), 0);
}

// ---- changes made by the walking thread during the walk ----

TEST_F(ZOLSharedMutexTest, ClientRegisteredDuringTheEndWalkIsFirstVisitedByTheNextTransaction) {
    addClient("A");
    addClient("B");
    Probe* d = makeClient("D");
    bool registered = false;
    recorderOf("A").action = [&](Trigger trigger) {
        // Without the flag the second transaction's end would register D again, and the list would
        // hold it twice.
        if (trigger == ZOLSharedObject::TxnEnd && !registered) {
            registered = true;
            mutex().registerClient(d);
        }
    };
    transaction();
    // D was already in the list when the walk moved on from A, but this walk does not visit it.
    EXPECT_EQ(log.names(), (Names{"A+", "B+", "A-", "B-"}));
    EXPECT_EQ(mutex().getClients(),
              (std::vector<ZOLSharedObject*>{made[0].get(), made[1].get(), d}));
    log.clear();
    transaction();
    EXPECT_EQ(log.names(), (Names{"A+", "B+", "D+", "A-", "B-", "D-"}));
}

// Like a client that joins between the walks, it sees the transaction end.
TEST_F(ZOLSharedMutexTest, ClientRegisteredDuringTheBeginWalkIsFirstVisitedByTheEndWalk) {
    addClient("A");
    addClient("B");
    Probe* d = makeClient("D");
    recorderOf("A").action = [&](Trigger trigger) {
        // One transaction has one begin walk, so D is registered once and no flag is needed here.
        if (trigger == ZOLSharedObject::TxnBegin) mutex().registerClient(d);
    };
    mutex().acquireWrite();
    EXPECT_EQ(log.names(), (Names{"A+", "B+"}));
    recorderOf("A").action = nullptr;
    mutex().release();
    EXPECT_EQ(log.names(), (Names{"A+", "B+", "A-", "B-", "D-"}));
    EXPECT_EQ(mutex().getClients().back(), d);
}

// `actor` unregisters `victim` from its hook at `trigger`.
using WalkRemovalCase = WalkChangeCase;

class ZOLSharedMutexWalkRemovalTest : public ZOLSharedMutexTest,
                                      public testing::WithParamInterface<WalkRemovalCase> {};

TEST_P(ZOLSharedMutexWalkRemovalTest, ClientUnregisteredDuringTheWalkIsNotVisitedAgain) {
    const WalkRemovalCase& c = GetParam();
    std::map<std::string, Probe*> byName;
    for (const char* name : {"A", "B", "C"}) byName[name] = addClient(name);
    bool done = false;
    recorderOf(c.actor).action = [&](Trigger trigger) {
        // The hook runs at both triggers, so the row's trigger picks the walk in which the removal
        // happens.
        if (trigger == c.trigger && !done) {
            done = true;
            mutex().unregisterClient(byName[c.victim]);
        }
    };
    transaction();
    // A removal affects what is still to come and leaves earlier entries in the log. When C
    // removes A at begin, "A+" is already there and only "A-" is missing.
    EXPECT_EQ(log.names(), c.log);
    std::vector<ZOLSharedObject*> remaining;
    for (const std::string& name : c.remaining) remaining.push_back(byName[name]);
    EXPECT_EQ(mutex().getClients(), remaining);
}

// In the last row C removes itself from inside its own end hook. "C-" was logged before the action
// ran, so the log looks complete and only the remaining list shows the change.
const WalkRemovalCase kWalkRemovalCases[] = {
    {"LaterClientAtBegin",
     "A",
     ZOLSharedObject::TxnBegin,
     "C",
     {"A+", "B+", "A-", "B-"},
     {"A", "B"}},
    {"EarlierClientAtBegin",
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
    {"LaterClientAtEnd",
     "A",
     ZOLSharedObject::TxnEnd,
     "B",
     {"A+", "B+", "C+", "A-", "C-"},
     {"A", "C"}},
    {"ItselfAtEnd",
     "C",
     ZOLSharedObject::TxnEnd,
     "C",
     {"A+", "B+", "C+", "A-", "B-", "C-"},
     {"A", "B"}},
};

INSTANTIATE_TEST_SUITE_P(Walks, ZOLSharedMutexWalkRemovalTest, testing::ValuesIn(kWalkRemovalCases),
                         [](const testing::TestParamInfo<WalkRemovalCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ZOLSharedMutexTest, ClientRegisteredAndUnregisteredDuringOneWalkLeavesNoTrace) {
    addClient("A");
    addClient("B");
    Probe* d = makeClient("D");
    recorderOf("A").action = [&](Trigger trigger) {
        if (trigger != ZOLSharedObject::TxnBegin) return;
        mutex().registerClient(d);
        // A registration made during a walk shows in `getClients` at once, even though the running
        // walk passes the new entry by.
        EXPECT_EQ(mutex().getClients().back(), d);
        mutex().unregisterClient(d);
    };
    transaction();
    // D misses the begin walk because it joined during it, and the end walk because it had left by
    // then.
    EXPECT_EQ(log.names(), (Names{"A+", "B+", "A-", "B-"}));
    EXPECT_EQ(mutex().getClients(), (std::vector<ZOLSharedObject*>{made[0].get(), made[1].get()}));
}

// ---- class record ----

TEST_F(ZOLSharedMutexTest, ClassRecordHasTheCountedParentAndNoFactory) {
    const ZOLClassInfo& info = ZOLSharedMutex::ClassInfo();
    EXPECT_EQ(info.getParent(), &ZOLCountedObject::ClassInfo());
    EXPECT_EQ(info.getSecondParent(), nullptr);
    // With no factory in the record, `createObject` has nothing to call and returns null.
    EXPECT_EQ(info.getFactory(), nullptr);
    EXPECT_EQ(info.createObject(), nullptr);
    // The record holds the type of the pointer, not that of the class itself.
    EXPECT_TRUE(info.getType() == typeid(ZOLSharedMutex*));
    EXPECT_EQ(info.getInstanceSize(), sizeof(ZOLSharedMutex));
    EXPECT_EQ(ZOLSharedMutex::ClassName(), "ZOLSharedMutex");

    EXPECT_EQ(&mutex().getClassInfo(), &info);
    EXPECT_EQ(mutex().getClassName(), "ZOLSharedMutex");
    EXPECT_TRUE(mutex().isInstanceOf(info));
    // `isInstanceOf` asks for the exact class, so the parent's record does not match, while
    // `isDerivedFrom` also accepts the ancestors.
    EXPECT_FALSE(mutex().isInstanceOf(ZOLCountedObject::ClassInfo()));
    EXPECT_TRUE(mutex().isDerivedFrom(ZOLCountedObject::ClassInfo()));
    EXPECT_TRUE(mutex().isDerivedFrom(ZOLDynamicObject::ClassInfo()));
    EXPECT_FALSE(mutex().isDerivedFrom(ZOLSharedObject::ClassInfo()));
    EXPECT_EQ(mutex().replicateObject(), nullptr);
    EXPECT_EQ(mutex().duplicateObject(ZOLDynamicObject::CopyDefault), nullptr);
}

// ---- release by a thread that does not hold the mutex ----

struct ForeignReleaseCase {
    const char* name;
    Op hold;      // how the owner holds the mutex
    int level;    // the owner's level, unchanged by the foreign release
    bool hooked;  // whether the group has a client with hooks

    friend void PrintTo(const ForeignReleaseCase& c, std::ostream* out) { *out << c.name; }
};

class ZOLSharedMutexForeignReleaseTest : public ZOLSharedMutexTest,
                                         public testing::WithParamInterface<ForeignReleaseCase> {};

TEST_P(ZOLSharedMutexForeignReleaseTest, ThrowsAndChangesNothing) {
    const zol_test::Watchdog watchdog(std::chrono::seconds(60));
    const ForeignReleaseCase& c = GetParam();
    if (c.hooked) addClient("A");
    if (c.hold == Op::Read) {
        mutex().acquireRead();
        mutex().acquireRead();
    } else {
        mutex().acquireWrite();
    }
    // Taken after the acquire, so in the hooked write row it already contains "A+". The comparison
    // further down then shows only what the foreign release added.
    const Names before = log.names();
    bool threw = false;
    std::string message;
    std::thread other([&] {
        // The exception must be caught inside the thread, since one that leaves a thread's
        // function ends the program through `std::terminate`.
        try {
            mutex().release();
        } catch (const ZOLEInvalidState& e) {
            threw = true;
            message = ZOLSysToUtf8(e.getMessage());
        }
    });
    // `threw` and `message` are plain variables, and the join is what orders the other thread's
    // writes before the reads below.
    other.join();
    EXPECT_TRUE(threw);
    EXPECT_EQ(message, "The mutex is held by another thread: only its owner can release it");
    EXPECT_EQ(mutex().getNestingLevel(), c.level);
    EXPECT_TRUE(mutex().isLocked());
    EXPECT_EQ(log.names(), before) << "a hook ran for the foreign release";

    // The mutex is still the owner's alone: another thread that asks for it
    // gets it only after the owner's own releases.
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        mutex().acquireRead();
        taken = true;
        mutex().release();
    });
    // The pause gives a waiter that is wrongly let in the time to show it. A waiter that is slow
    // to start cannot make the check fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(taken.load());
    while (mutex().isLocked()) mutex().release();
    // The loop above ends when this thread holds nothing, after two releases in the read rows and
    // one in the write rows. Joining before that would deadlock, as the waiter needs the mutex to
    // finish.
    waiter.join();
    EXPECT_TRUE(taken.load());
    EXPECT_EQ(mutex().getNestingLevel(), 0);
}

// The level column has to match what the test body takes: two reads give 2, one write gives -1.
const ForeignReleaseCase kForeignReleaseCases[] = {
    {"ReadLevels", Op::Read, 2, true},
    {"WriteLevel", Op::Write, -1, true},
    {"ReadLevelsWithoutHooks", Op::Read, 2, false},
    {"WriteLevelWithoutHooks", Op::Write, -1, false},
};

INSTANTIATE_TEST_SUITE_P(Holds, ZOLSharedMutexForeignReleaseTest,
                         testing::ValuesIn(kForeignReleaseCases),
                         [](const testing::TestParamInfo<ForeignReleaseCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ZOLSharedMutexTest, ReleaseOfAFreeMutexOnAnotherThreadDoesNothing) {
    const zol_test::Watchdog watchdog(std::chrono::seconds(60));
    addClient("A");
    std::thread other([&] { EXPECT_NO_THROW(mutex().release()); });
    other.join();
    EXPECT_EQ(mutex().getNestingLevel(), 0);
    EXPECT_TRUE(log.names().empty());
    // A full transaction afterwards shows that the foreign release left no stray level or owner
    // behind.
    transaction();
    EXPECT_EQ(log.names(), (Names{"A+", "A-"}));
}

// The owner's key and level change only while the blocking mutex is held, so
// a foreign release that races with the owner's first and last levels either
// finds the mutex free and does nothing or finds another's level and throws;
// it never steps the owner's level nor runs a hook. Without hooks, the
// owner's first and last levels are the inline ones.
class ZOLSharedMutexForeignRaceTest : public ZOLSharedMutexTest,
                                      public testing::WithParamInterface<bool> {};

TEST_P(ZOLSharedMutexForeignRaceTest, ReleaseRacingTheOwnersFirstAndLastLevelsChangesNothing) {
    const zol_test::Watchdog watchdog(std::chrono::seconds(120));
    const bool hooked = GetParam();
    if (hooked) addClient("A");
    constexpr int kHolds = 20000;
    std::atomic<bool> done{false};
    std::atomic<int> refused{0};
    std::atomic<int> wrong{0};
    std::thread foreign([&] {
        while (!done.load()) {
            try {
                mutex().release();
            } catch (const ZOLEInvalidState&) {
                ++refused;
            }
            // `isLocked` answers for the calling thread, and this thread never acquires, so true
            // would mean that it had been taken for the owner.
            if (mutex().isLocked()) ++wrong;  // never the caller's
        }
    });
    for (int i = 0; i < kHolds; ++i) {
        mutex().acquireWrite();
        // Both threads count deviations in one atomic that is checked once at the end, which keeps
        // assertions out of the racing loops.
        if (mutex().getNestingLevel() != -1 || !mutex().isWriteLocked()) ++wrong;
        mutex().acquireRead();
        // A foreign release that stepped the owner's level would show here as -1, or as a wrong
        // level in a later round.
        if (mutex().getNestingLevel() != -2) ++wrong;
        mutex().release();
        mutex().release();
    }
    done = true;
    foreign.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(mutex().getNestingLevel(), 0);
    EXPECT_FALSE(mutex().isLocked());
    // With the hook, 20000 holds give 40000 entries, a begin and an end for each. A hook run by
    // the foreign release would make the number larger.
    EXPECT_EQ(log.names().size(), hooked ? 2u * kHolds : 0u)
        << "one begin and one end per transaction";
}

INSTANTIATE_TEST_SUITE_P(Groups, ZOLSharedMutexForeignRaceTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Hooked" : "WithoutHooks");
                         });

// A thread that frees the mutex and takes it again at once does not starve
// a waiter: the waiter is owed a hand-off and the next last level passes the
// mutex straight to it.
TEST_F(ZOLSharedMutexTest, WaiterIsServedWhileTheOwnerRelocksAtOnce) {
    const zol_test::Watchdog watchdog(std::chrono::seconds(120));
    constexpr int kTries = 20;
    std::atomic<bool> done{false};
    std::atomic<bool> gaveUp{false};
    std::atomic<int> holds{0};
    std::thread greedy([&] {
        // The limit turns starvation into a failed expectation: the greedy thread stops after 30
        // seconds and lets the waiter through, well before the watchdog's 120 seconds.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done.load()) {
            if (std::chrono::steady_clock::now() > limit) {
                gaveUp = true;
                return;
            }
            mutex().acquireWrite();
            ++holds;
            // Holding for 2 ms and asking again right after the release leaves a waiter almost no
            // gap in which to find the mutex free by chance.
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
            while (std::chrono::steady_clock::now() < end) {
            }
            mutex().release();
        }
    });
    while (holds.load() == 0) std::this_thread::yield();
    // The wait above ensures that the greedy thread has taken the mutex at least once, so these
    // tries compete with it from the start.
    for (int i = 0; i < kTries; ++i) {
        mutex().acquireWrite();
        mutex().release();
    }
    // Sampled before the greedy thread is told to stop, so the answer covers the time in which it
    // was still competing.
    const bool servedWhileGreedy = !gaveUp.load();
    done = true;
    greedy.join();
    EXPECT_TRUE(servedWhileGreedy)
        << "the waiter got the mutex only after the other thread stopped";
}

// ---- the counter's limit ----

// Taking 2^31 - 1 real levels lasts a few seconds in an optimized build (also
// under wine) and many minutes under a sanitizer, so the test runs in
// optimized builds only.
#if defined(NDEBUG) && !defined(ZOL_TEST_SANITIZED) && !defined(ZOL_LOCK_ORDER_CHECKS)
constexpr bool kDeepNestingIsQuick = true;
#else
// A constant instead of an `#if` around the test, so the body is still compiled in every build and
// the test is reported as skipped.
constexpr bool kDeepNestingIsQuick = false;
#endif

// This test does without the fixture, whose `TearDown` expects level 0; it ends with about two
// billion levels still held.
TEST(ZOLSharedMutexLimit, LevelPastTheCounterIsRefusedAndLeavesTheNestingAsItWas) {
    if (!kDeepNestingIsQuick) GTEST_SKIP() << "2^31 acquisitions are too slow in this build";
    // A standalone mutex, dropped while held: the destructor does not check.
    ZOLCountedBase mutexRef(new ZOLSharedMutex());
    auto& mutex = *static_cast<ZOLSharedMutex*>(mutexRef.get());
    constexpr std::int32_t kDeepest = 2147483647;
    // The index runs from 0 to 2147483646, which makes 2147483647 acquisitions and brings the
    // level to the largest 32-bit signed value.
    for (std::int32_t level = 0; level < kDeepest; ++level) mutex.acquireRead();
    ASSERT_EQ(mutex.getNestingLevel(), kDeepest);
    EXPECT_THROW(mutex.acquireRead(), ZOLEInvalidState);
    // Under read levels a write request would deepen the same positive count, so it meets the same
    // limit.
    EXPECT_THROW(mutex.acquireWrite(), ZOLEInvalidState);
    EXPECT_EQ(mutex.getNestingLevel(), kDeepest);
    EXPECT_TRUE(mutex.isReadLocked());
    mutex.release();
    EXPECT_EQ(mutex.getNestingLevel(), kDeepest - 1);
    // One release makes room for exactly one more level, which shows that the two refused requests
    // left no count behind.
    mutex.acquireRead();
    EXPECT_EQ(mutex.getNestingLevel(), kDeepest);
}

// ---- other threads ----

enum class Mode { Read, Write };

void acquireIn(ZOLSharedMutex& mutex, Mode mode) {
    if (mode == Mode::Read) {
        mutex.acquireRead();
    } else {
        mutex.acquireWrite();
    }
}

struct BlockingCase {
    const char* name;
    Mode holder;  // the outer level; the holder nests one read level inside it
    Mode waiter;

    friend void PrintTo(const BlockingCase& c, std::ostream* out) { *out << c.name; }
};

class ZOLSharedMutexBlockingTest : public ZOLSharedMutexTest,
                                   public testing::WithParamInterface<BlockingCase> {};

TEST_P(ZOLSharedMutexBlockingTest, HolderBlocksEveryOtherThreadUntilItsLastRelease) {
    Watchdog watchdog;
    addClient("A");
    const BlockingCase& c = GetParam();
    acquireIn(mutex(), c.holder);
    // The holder is now at 2 or -2, so its first release leaves one level and the waiter must
    // still be blocked after it.
    mutex().acquireRead();

    std::atomic<bool> holderDone{false};
    std::promise<void> trying;
    std::promise<int> acquired;
    bool sawHolderDone = false;
    std::thread waiter([&] {
        // Signalled just before the request, so the pending checks below do not start while the
        // waiter thread is still being created.
        trying.set_value();
        acquireIn(mutex(), c.waiter);
        // The holder sets this flag before its last release, so a waiter that gets the mutex after
        // that release must read true. False would mean it was let in early.
        sawHolderDone = holderDone.load();
        const int level = mutex().getNestingLevel();
        const bool mine = mutex().isLocked();
        // Zero stands for "not the owner" and can match neither of the expected values, 1 and -1.
        acquired.set_value(mine ? level : 0);
        mutex().release();
    });
    std::future<int> acquiredFuture = acquired.get_future();
    ASSERT_TRUE(becomesReady(trying.get_future()));
    EXPECT_TRUE(staysPending(acquiredFuture));
    mutex().release();
    EXPECT_TRUE(staysPending(acquiredFuture));
    holderDone = true;
    mutex().release();
    ASSERT_TRUE(becomesReady(acquiredFuture));
    EXPECT_EQ(acquiredFuture.get(), c.waiter == Mode::Read ? 1 : -1);
    waiter.join();
    EXPECT_TRUE(sawHolderDone);
    EXPECT_EQ(mutex().getNestingLevel(), 0);
    // Each write side adds one transaction, and each transaction logs two entries. A write holder
    // with a read waiter gives 1 and therefore 2 entries; the holder's nested read adds none.
    const int transactions = (c.holder == Mode::Write) + (c.waiter == Mode::Write);
    EXPECT_EQ(static_cast<int>(log.names().size()), 2 * transactions);
}

const BlockingCase kBlockingCases[] = {
    {"ReadHolderBlocksReader", Mode::Read, Mode::Read},
    {"ReadHolderBlocksWriter", Mode::Read, Mode::Write},
    {"WriteHolderBlocksReader", Mode::Write, Mode::Read},
    {"WriteHolderBlocksWriter", Mode::Write, Mode::Write},
};

INSTANTIATE_TEST_SUITE_P(Threads, ZOLSharedMutexBlockingTest, testing::ValuesIn(kBlockingCases),
                         [](const testing::TestParamInfo<BlockingCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ZOLSharedMutexTest, OtherThreadSeesTheHoldersLevelButDoesNotHoldTheMutex) {
    Watchdog watchdog;
    struct Seen {
        int level;
        bool locked, readLocked, writeLocked;
    };
    // Each call uses a new thread and joins it before returning, so the result is complete and the
    // holder's level cannot change meanwhile.
    auto lookFromAnotherThread = [&] {
        Seen seen{};
        std::thread other([&] {
            seen = {mutex().getNestingLevel(), mutex().isLocked(), mutex().isReadLocked(),
                    mutex().isWriteLocked()};
        });
        other.join();
        return seen;
    };

    mutex().acquireRead();
    mutex().acquireRead();
    mutex().acquireRead();
    Seen seen = lookFromAnotherThread();
    // The level is reported to whoever asks, while the three lock queries are answered for the
    // calling thread, so they are false here although the level is 3.
    EXPECT_EQ(seen.level, 3);
    EXPECT_FALSE(seen.locked);
    EXPECT_FALSE(seen.readLocked);
    EXPECT_FALSE(seen.writeLocked);
    for (int i = 0; i < 3; ++i) mutex().release();

    mutex().acquireWrite();
    mutex().acquireRead();
    seen = lookFromAnotherThread();
    EXPECT_EQ(seen.level, -2);
    EXPECT_FALSE(seen.locked);
    EXPECT_FALSE(seen.writeLocked);
    EXPECT_TRUE(mutex().isWriteLocked());
    mutex().release();
    mutex().release();
}

TEST_F(ZOLSharedMutexTest, HooksRunOnTheThreadThatOwnsTheMutex) {
    Watchdog watchdog;
    addClient("A");
    addClient("B");
    // Written by the owner thread and read by this one only after the join.
    std::uint64_t ownerId = 0;
    std::thread owner([&] {
        ownerId = ZOLSysGetThreadId().getValue();
        mutex().acquireWrite();
        mutex().release();
    });
    owner.join();
    const std::vector<TxnEvent> events = log.all();
    // Two clients, each seen at begin and at end, give four events.
    ASSERT_EQ(events.size(), 4u);
    for (const TxnEvent& event : events) {
        EXPECT_EQ(event.thread, ownerId) << event.name;
        EXPECT_EQ(event.level, -1) << event.name;
        EXPECT_TRUE(event.writeLocked) << event.name;
    }
    // Confirms that the hooks ran on a thread other than the test's own, without which the
    // comparison above would prove little.
    EXPECT_NE(ownerId, ZOLSysGetThreadId().getValue());
    EXPECT_FALSE(mutex().isLocked());
}

// A probe whose destructor stops at its start until the test lets it go on,
// so the test can run a transaction while the object is being destroyed.
class SlowDyingProbe : public Probe {
  public:
    // The promise is kept by reference, so the test must declare it before the handle that
    // destroys this probe. The future is shared and kept by value.
    SlowDyingProbe(std::promise<void>& entered_, std::shared_future<void> proceed_)
        : Probe(false), entered(entered_), proceed(std::move(proceed_)) {}
    ~SlowDyingProbe() override {
        // A derived destructor's body runs before those of its bases, so the `Probe` part is still
        // whole during the wait. A promise can be set only once, so each probe needs its own.
        entered.set_value();
        // The wait is bounded, so a test that fails before it gives the signal does not block the
        // destroying thread for good.
        proceed.wait_for(kReachTimeout);
    }

  private:
    std::promise<void>& entered;
    std::shared_future<void> proceed;
};

TEST_F(ZOLSharedMutexTest, ClientWhoseDestructionHasBegunIsNotVisited) {
    Watchdog watchdog;
    ProbeHandle anchor(new Probe());
    // This test uses the anchor's own mutex instead of the fixture's, so the recorders are created
    // by hand with that mutex.
    TxnRecorder& anchorRecorder = recorders.emplace_back("A", log, anchor->getSharedMutex());
    anchor->addTransactionHook(anchorRecorder.hook());

    std::promise<void> entered;
    std::promise<void> proceed;
    ProbeHandle dying(new SlowDyingProbe(entered, proceed.get_future().share()));
    TxnRecorder& dyingRecorder = recorders.emplace_back("X", log, anchor->getSharedMutex());
    dying->addTransactionHook(dyingRecorder.hook());
    // Joining the anchor's lock registers the probe with the anchor's mutex, which the client
    // count of 2 confirms.
    dying->assignLock(anchor);
    ASSERT_EQ(anchor->getSharedMutex()->getClients().size(), 2u);

    // The destroying thread waits at the start of the destructor; the anchor's
    // begin hook lets it go on, so its unregistration meets the running walk.
    std::thread destroyer([&] { dying = nullptr; });
    ASSERT_TRUE(becomesReady(entered.get_future()));
    anchorRecorder.action = [&](Trigger trigger) {
        // The signal is given from inside the begin walk, after A was reached and before X's turn,
        // so the destructor resumes while the walk is under way. One transaction has one begin, so
        // the promise is set once.
        if (trigger == ZOLSharedObject::TxnBegin) proceed.set_value();
    };
    anchor->acquireWriteLock();
    anchor->releaseLock();
    // The join comes before the list is checked, because the probe's removal is finished on the
    // destroying thread.
    destroyer.join();
    // X must be absent whichever thread gets ahead, the walk reaching its entry or the destructor
    // taking it off the list.
    EXPECT_EQ(log.names(), (Names{"A+", "A-"}));
    EXPECT_EQ(anchor->getSharedMutex()->getClients(),
              (std::vector<ZOLSharedObject*>{anchor.get()}));
}

}  // namespace
