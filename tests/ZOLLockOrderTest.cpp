// SPDX-License-Identifier: Apache-2.0
// ZOLLockOrderTest.cpp
//
// The lock-order checker, with a handler that records instead of aborting:
// an inversion made by two delivery cascades on one thread, a consistent
// order, nested levels, a longer cycle, an inversion behind many held
// mutexes, orderings recorded by another thread, site labels, destroyed
// mutexes, and the default handler. Without
// ZOL_LOCK_ORDER_CHECKS only the first test runs; the others are skipped.

#include "ZOLLockOrder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ZOLClassRecord.h"
#include "ZOLExtrasTestSupport.h"
#include "ZOLMultiLock.h"
#include "ZOLSysThreadId.h"

namespace {

using namespace zol_extras_test;
using testing::HasSubstr;

#if defined(ZOL_LOCK_ORDER_CHECKS)
// Drives real locks through shared handles, event deliveries and multi-locks, and checks which
// orderings get recorded and which cycles get reported. The fixture clears the stored orderings
// and installs Recorder::record before each test, so a report ends up in a static vector that the
// test reads back through Recorder::all(). An inversion test locks its groups in one order first,
// then in the opposite one, and looks at the closing edge and the older edges it collides with.
// The owning handles must live until the checks are done, because destroying a mutex also drops
// its edges.
constexpr bool kChecksBuilt = true;
#else
constexpr bool kChecksBuilt = false;
#endif

// Uses TEST instead of the fixture, so it is not skipped when the checks are off. It compares the
// library's answer with this file's own view of the macro.
TEST(ZOLLockOrderBuildTest, ChecksEnabledMatchesTheBuild) {
    EXPECT_EQ(ZOLLockOrderChecksEnabled(), kChecksBuilt);
}

// Agents and subscribers with class records of their own, so that reports
// can name them. Each group's agent is its first client.
#define ZOL_TEST_AGENT_CLASS(X)                                              \
    class X : public ZOLNotificationAgent {                                  \
        ZOL_DECLARE_CLASS_QUERIES(X)                                         \
      public:                                                                \
        using ZOLNotificationAgent::postEvent;                               \
        void publish() {                                                     \
            const ZOLSharedHandle<X> writer(this, ZOLSharedBase::WriteLock); \
            postEvent(1);                                                    \
        }                                                                    \
                                                                             \
      private:                                                               \
        Live<ZOLNotificationAgent> live;                                     \
    };                                                                       \
    ZOL_IMPLEMENT_CLASS_QUERIES(X)                                           \
    ZOL_DEFINE_CLASS_INFO(X, ZOLNotificationAgent, nullptr);

// Separate classes let a report tell the groups apart by name. publish() posts event 1 under a
// write lock, and the delivery runs while that handle gives its level back, with the agent's group
// still held.
ZOL_TEST_AGENT_CLASS(Ledger)
ZOL_TEST_AGENT_CLASS(Journal)
ZOL_TEST_AGENT_CLASS(Archive)

#undef ZOL_TEST_AGENT_CLASS

/// A listener that joins the lock group of another object.
ZOLSharedHandle<Listener> memberOf(const ZOLSharedHandle<ZOLSharedObject>& group) {
    // Built without a lock of its own, the listener shares the group's mutex once assignLock() has
    // run. Delivering to it then means locking that group, which is how one publish() creates an
    // ordering between two groups.
    ZOLSharedHandle<Listener> listener(new Listener(false));
    listener->assignLock(group);
    return listener;
}

/// Records every report; installed for the duration of each test.
class Recorder {
  public:
    // Runs as the handler on the thread that closes a cycle. It copies the report and returns, so
    // that thread carries on and the test can examine the result afterwards.
    static void record(const ZOLLockOrderReport& report) {
        std::lock_guard<std::mutex> guard(mutex);
        reports.push_back(report);
    }
    // Returns a copy made under the mutex, so a test can keep references into its result whatever
    // is recorded later.
    static std::vector<ZOLLockOrderReport> all() {
        std::lock_guard<std::mutex> guard(mutex);
        return reports;
    }
    static void clear() {
        std::lock_guard<std::mutex> guard(mutex);
        reports.clear();
    }

  private:
    // The handler is a plain function pointer and carries no object, so the records are static.
    // They outlive a test, which is why SetUp() clears them.
    static inline std::mutex mutex;
    static inline std::vector<ZOLLockOrderReport> reports;
};

class ZOLLockOrderTest : public testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp() still leads to TearDown(). That is why TearDown() tests the same
        // constant first: `previous` has not been filled in by then.
        if (!kChecksBuilt) GTEST_SKIP() << "built without ZOL_LOCK_ORDER_CHECKS";
        // Orderings left by an earlier test would spoil the exact edge counts and could turn a
        // harmless nesting into a cycle.
        ZOLLockOrderReset();
        Recorder::clear();
        previous = ZOLSetLockOrderHandler(&Recorder::record);
    }
    void TearDown() override {
        if (!kChecksBuilt) return;
        ZOLSetLockOrderHandler(previous);
        ZOLLockOrderReset();
        // Handles local to the test body are gone by now, so a count above zero means that a
        // reference was kept somewhere.
        EXPECT_EQ(Live<ZOLNotificationAgent>::instances.load(), 0) << "an agent leaked";
        EXPECT_EQ(Live<Listener>::instances.load(), 0) << "a listener leaked";
    }

    /// Subscribes `listener` to event 1 of `agent`.
    template <class A>
    static void listen(const ZOLSharedHandle<A>& agent, const ZOLSharedHandle<Listener>& listener) {
        // Subscribing takes the agent's lock and must not add an ordering with the listener's
        // group: the tests count edges from zero after calling this.
        const ZOLSharedHandle<A> writer(agent, ZOLSharedBase::WriteLock);
        agent->addSubscriber(listener->eventHandler(), Mask().set(1), -1);
    }

    ZOLLockOrderHandler previous = nullptr;
};

// ---- inversions ----

TEST_F(ZOLLockOrderTest, InversionByTwoDeliveryCascadesIsReported) {
    const ZOLSharedHandle<Ledger> ledger(new Ledger);
    const ZOLSharedHandle<Journal> journal(new Journal);
    const ZOLSharedHandle<Listener> inLedgerGroup = memberOf(ledger);
    const ZOLSharedHandle<Listener> inJournalGroup = memberOf(journal);
    // The subscriptions cross over: the ledger's events go to a listener on the journal's mutex
    // and the journal's to one on the ledger's. Each publish() thus locks the same two groups in
    // its own direction.
    listen(ledger, inJournalGroup);
    listen(journal, inLedgerGroup);

    ledger->publish();  // the delivery locks the journal's group inside the ledger's
    EXPECT_TRUE(Recorder::all().empty());
    EXPECT_EQ(ZOLLockOrderEdgeCount(), 1u);
    journal->publish();  // and now the ledger's inside the journal's

    const std::vector<ZOLLockOrderReport> reports = Recorder::all();
    ASSERT_EQ(reports.size(), 1u);
    const ZOLLockOrderReport& report = reports[0];
    // The closing edge is the ordering just attempted, ledger acquired while journal is held. The
    // cycle holds the stored edge that contradicts it, journal acquired while ledger is held.
    EXPECT_EQ(report.closing.heldMutex, journal->getSharedMutex());
    EXPECT_EQ(report.closing.acquiredMutex, ledger->getSharedMutex());
    EXPECT_THAT(report.closing.heldClass, HasSubstr("Journal"));
    EXPECT_THAT(report.closing.acquiredClass, HasSubstr("Ledger"));
    ASSERT_EQ(report.cycle.size(), 1u);
    EXPECT_THAT(report.cycle[0].heldClass, HasSubstr("Ledger"));
    EXPECT_THAT(report.cycle[0].acquiredClass, HasSubstr("Journal"));
    // Edges are numbered as they are recorded, so the one from the first publish() has the lower
    // number.
    EXPECT_LT(report.cycle[0].sequence, report.closing.sequence);
    const std::uint64_t self = ZOLSysGetThreadId().getValue();
    EXPECT_EQ(report.closing.thread, self);
    EXPECT_EQ(report.cycle[0].thread, self);

    const std::string line = report.describe();
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // MatchesRegex must match the whole line, so the pattern spells out both edges from start to
    // end. The single dots next to "edge" and after "thread .*" each stand for one punctuation
    // character, which saves escaping it.
    EXPECT_THAT(line, testing::MatchesRegex(
                          "lock order inversion: ZOLSharedMutex of .*Ledger at .* after "
                          "ZOLSharedMutex of .*Journal at .* .edge .*, thread .*. closes a cycle "
                          "with ZOLSharedMutex of .*Journal at .* after ZOLSharedMutex of "
                          ".*Ledger at .* .edge .*, thread .*."));

    // The same orderings again are known: no second report.
    ledger->publish();
    journal->publish();
    EXPECT_EQ(Recorder::all().size(), 1u);
}

TEST_F(ZOLLockOrderTest, ConsistentOrderStaysSilent) {
    const ZOLSharedHandle<Ledger> ledger(new Ledger);
    const ZOLSharedHandle<Journal> journal(new Journal);
    const ZOLSharedHandle<Listener> inJournalGroup = memberOf(journal);
    listen(ledger, inJournalGroup);
    for (int i = 0; i < 3; ++i) ledger->publish();
    {
        // The same pair nested by hand, with a read level inside. It falls on the edge the
        // deliveries already made, so the count stays at one after four rounds.
        const ZOLSharedHandle<Ledger> outer(ledger, ZOLSharedBase::WriteLock);
        const ZOLSharedHandle<Journal> inner(journal, ZOLSharedBase::ReadLock);
    }
    EXPECT_TRUE(Recorder::all().empty());
    EXPECT_EQ(ZOLLockOrderEdgeCount(), 1u);
}

TEST_F(ZOLLockOrderTest, MultiLocksInAnyArgumentOrderStaySilent) {
    // The multi-lock sorts by mutex address, so the argument order has no effect on the edges. If
    // the addresses rise as ledger, journal, archive, then {archive, journal, ledger} still locks
    // the ledger first and the archive last.
    const ZOLSharedHandle<Ledger> ledger(new Ledger);
    const ZOLSharedHandle<Journal> journal(new Journal);
    const ZOLSharedHandle<Archive> archive(new Archive);
    { const ZOLMultiLock lock({ledger, journal, archive}); }
    { const ZOLMultiLock lock({archive, journal, ledger}); }
    { const ZOLMultiLock lock({journal, archive}); }
    EXPECT_TRUE(Recorder::all().empty());
}

TEST_F(ZOLLockOrderTest, NestedLevelOnAHeldMutexAddsNoEdge) {
    const ZOLSharedHandle<Ledger> ledger(new Ledger);
    const ZOLSharedHandle<Journal> journal(new Journal);
    {
        const ZOLSharedHandle<Ledger> first(ledger, ZOLSharedBase::WriteLock);
        const ZOLSharedHandle<Journal> second(journal, ZOLSharedBase::WriteLock);
        // Taken while the journal is held, this could pass for journal before ledger. The thread
        // already owns the ledger's mutex and cannot wait for it here, so only the
        // ledger-to-journal edge counts.
        const ZOLSharedHandle<Ledger> again(ledger, ZOLSharedBase::WriteLock);
        const ZOLSharedHandle<Journal> andAgain(journal, ZOLSharedBase::ReadLock);
    }
    EXPECT_EQ(ZOLLockOrderEdgeCount(), 1u);
    EXPECT_TRUE(Recorder::all().empty());
}

TEST_F(ZOLLockOrderTest, LongerCycleIsReportedWithItsPath) {
    const ZOLSharedHandle<Ledger> a(new Ledger);
    const ZOLSharedHandle<Journal> b(new Journal);
    const ZOLSharedHandle<Archive> c(new Archive);
    // Both levels are given back when the lambda returns, so each call contributes just the edge
    // from outer to inner.
    auto nested = [](const ZOLSharedHandle<ZOLSharedObject>& outer,
                     const ZOLSharedHandle<ZOLSharedObject>& inner) {
        const ZOLSharedHandle<ZOLSharedObject> first(outer, ZOLSharedBase::WriteLock);
        const ZOLSharedHandle<ZOLSharedObject> second(inner, ZOLSharedBase::WriteLock);
    };
    nested(a, b);
    nested(b, c);
    EXPECT_TRUE(Recorder::all().empty());
    // The edges a to b and b to c are in place, so c to a closes a cycle of three although a and c
    // were never nested before.
    nested(c, a);

    const std::vector<ZOLLockOrderReport> reports = Recorder::all();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_THAT(reports[0].closing.heldClass, HasSubstr("Archive"));
    EXPECT_THAT(reports[0].closing.acquiredClass, HasSubstr("Ledger"));
    // The path runs from the mutex being acquired to the one held: a to b, then b to c. The
    // closing edge c to a is kept apart, so three groups give a path of two.
    ASSERT_EQ(reports[0].cycle.size(), 2u);
    EXPECT_EQ(reports[0].cycle[0].heldMutex, a->getSharedMutex());
    EXPECT_EQ(reports[0].cycle[0].acquiredMutex, b->getSharedMutex());
    EXPECT_EQ(reports[0].cycle[1].heldMutex, b->getSharedMutex());
    EXPECT_EQ(reports[0].cycle[1].acquiredMutex, c->getSharedMutex());
}

TEST_F(ZOLLockOrderTest, OrderingsOfOtherThreadsCount) {
    const Watchdog watchdog;
    const ZOLSharedHandle<Ledger> ledger(new Ledger);
    const ZOLSharedHandle<Journal> journal(new Journal);
    std::uint64_t otherThread = 0;
    std::thread other([&] {
        otherThread = ZOLSysGetThreadId().getValue();
        const ZOLSharedHandle<Ledger> first(ledger, ZOLSharedBase::WriteLock);
        const ZOLSharedHandle<Journal> second(journal, ZOLSharedBase::WriteLock);
    });
    // Joining first means that the two threads never hold these locks at the same time, so no
    // deadlock can occur here; the report comes from comparing orders alone. The join also makes
    // the write to otherThread visible to the checks below.
    other.join();
    {
        const ZOLSharedHandle<Journal> first(journal, ZOLSharedBase::WriteLock);
        const ZOLSharedHandle<Ledger> second(ledger, ZOLSharedBase::WriteLock);
    }
    const std::vector<ZOLLockOrderReport> reports = Recorder::all();
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_EQ(reports[0].cycle.size(), 1u);
    EXPECT_EQ(reports[0].cycle[0].thread, otherThread);
    EXPECT_EQ(reports[0].closing.thread, ZOLSysGetThreadId().getValue());
}

TEST_F(ZOLLockOrderTest, ScopesLabelTheEdges) {
    const ZOLSharedHandle<Ledger> ledger(new Ledger);
    const ZOLSharedHandle<Journal> journal(new Journal);
    {
        // The label applies to edges recorded while the scope is alive, so it must be opened
        // before the second lock is taken.
        const ZOLLockOrderScope scope("posting");
        const ZOLSharedHandle<Ledger> first(ledger, ZOLSharedBase::WriteLock);
        const ZOLSharedHandle<Journal> second(journal, ZOLSharedBase::WriteLock);
    }
    {
        const ZOLLockOrderScope outer("closing the books");
        // With two scopes open the inner one names the edge: the report below says "reversal", not
        // "closing the books".
        const ZOLLockOrderScope inner("reversal");
        const ZOLSharedHandle<Journal> first(journal, ZOLSharedBase::WriteLock);
        const ZOLSharedHandle<Ledger> second(ledger, ZOLSharedBase::WriteLock);
    }
    const std::vector<ZOLLockOrderReport> reports = Recorder::all();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].closing.site, "reversal");
    // No assertion checks the cycle's size before this, so at() makes an empty cycle a thrown
    // exception instead of an invalid read.
    EXPECT_EQ(reports[0].cycle.at(0).site, "posting");
    EXPECT_THAT(reports[0].describe(), HasSubstr("at reversal"));
}

TEST_F(ZOLLockOrderTest, DestroyedMutexesTakeTheirEdgesAlong) {
    {
        const ZOLSharedHandle<Ledger> ledger(new Ledger);
        const ZOLSharedHandle<Journal> journal(new Journal);
        // Declared after the owning handles, so the levels are given back before the last
        // references go and the mutexes are destroyed unlocked.
        const ZOLSharedHandle<Ledger> first(ledger, ZOLSharedBase::WriteLock);
        const ZOLSharedHandle<Journal> second(journal, ZOLSharedBase::WriteLock);
    }
    EXPECT_EQ(ZOLLockOrderEdgeCount(), 0u);
    // New groups, possibly at the old addresses, start with no ordering.
    for (int i = 0; i < 20; ++i) {
        // Both the creation and the locking order are swapped. If an old ledger-to-journal edge
        // survived at a reused address, locking journal before ledger would close a cycle; twenty
        // rounds make such a reuse more likely.
        const ZOLSharedHandle<Journal> journal(new Journal);
        const ZOLSharedHandle<Ledger> ledger(new Ledger);
        const ZOLSharedHandle<Journal> first(journal, ZOLSharedBase::WriteLock);
        const ZOLSharedHandle<Ledger> second(ledger, ZOLSharedBase::WriteLock);
    }
    EXPECT_TRUE(Recorder::all().empty());
}

// ---- many mutexes held at once ----

// An inversion between the last two of `held + 2` mutexes held at once: the
// cases cross the size of the per-thread list kept inline and the first
// growth of its heap block.
struct DeepCase {
    const char* name;
    int held;  // groups held before the inverted pair

    // googletest finds this through argument-dependent lookup and prints the case's name instead
    // of its raw bytes.
    friend void PrintTo(const DeepCase& c, std::ostream* out) { *out << c.name; }
};

class ZOLLockOrderDeepTest : public ZOLLockOrderTest,
                             public testing::WithParamInterface<DeepCase> {};

TEST_P(ZOLLockOrderDeepTest, InversionBehindManyHeldMutexesIsReported) {
    std::vector<ZOLSharedHandle<Archive>> groups;
    for (int i = 0; i < GetParam().held; ++i) groups.emplace_back(new Archive);
    const ZOLSharedHandle<Ledger> ledger(new Ledger);
    const ZOLSharedHandle<Journal> journal(new Journal);
    auto underAll = [&](const ZOLSharedHandle<ZOLSharedObject>& outer,
                        const ZOLSharedHandle<ZOLSharedObject>& inner) {
        std::vector<ZOLSharedHandle<Archive>> levels;
        // Reserving first keeps the vector from growing while its handles hold levels, so none of
        // them is relocated in the middle of the nesting.
        levels.reserve(groups.size());
        // The archives are locked in the same order in both calls and before the pair, so their
        // edges always point the same way. Only the pair changes direction.
        for (const auto& group : groups) levels.emplace_back(group, ZOLSharedBase::WriteLock);
        const ZOLSharedHandle<ZOLSharedObject> first(outer, ZOLSharedBase::WriteLock);
        const ZOLSharedHandle<ZOLSharedObject> second(inner, ZOLSharedBase::WriteLock);
    };
    underAll(ledger, journal);
    EXPECT_TRUE(Recorder::all().empty());
    underAll(journal, ledger);

    const std::vector<ZOLLockOrderReport> reports = Recorder::all();
    // Many mutexes are held when the ledger is acquired the second time, yet only the edge from
    // the journal contradicts a stored one, hence a single report.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].closing.heldMutex, journal->getSharedMutex());
    EXPECT_EQ(reports[0].closing.acquiredMutex, ledger->getSharedMutex());
    ASSERT_EQ(reports[0].cycle.size(), 1u);
    EXPECT_EQ(reports[0].cycle[0].heldMutex, ledger->getSharedMutex());
    EXPECT_EQ(reports[0].cycle[0].acquiredMutex, journal->getSharedMutex());
    for (const auto& group : groups) EXPECT_FALSE(group->isLocked());
}

// With 63 groups held the pair takes places 64 and 65, with 64 it takes 65 and 66, and with 130 it
// takes 131 and 132.
INSTANTIATE_TEST_SUITE_P(HeldAtOnce, ZOLLockOrderDeepTest,
                         testing::Values(DeepCase{"PairCrossesTheInlineList", 63},
                                         DeepCase{"PairBeyondTheInlineList", 64},
                                         DeepCase{"PairBeyondTheFirstGrowth", 130}),
                         [](const testing::TestParamInfo<DeepCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- the default handler ----

void invertTwoGroups() {
    // Null selects the default handler. It is set here, inside the death test's statement, so the
    // change happens in the child process and the parent keeps the recorder.
    ZOLSetLockOrderHandler(nullptr);
    const ZOLSharedHandle<Ledger> ledger(new Ledger);
    const ZOLSharedHandle<Journal> journal(new Journal);
    {
        const ZOLSharedHandle<Ledger> first(ledger, ZOLSharedBase::WriteLock);
        const ZOLSharedHandle<Journal> second(journal, ZOLSharedBase::WriteLock);
    }
    const ZOLSharedHandle<Journal> first(journal, ZOLSharedBase::WriteLock);
    // Closes the cycle. The default handler aborts inside this acquisition, so the function does
    // not return and the handles above are never destroyed.
    const ZOLSharedHandle<Ledger> second(ledger, ZOLSharedBase::WriteLock);
}

TEST_F(ZOLLockOrderTest, DefaultHandlerWritesOneLineAndAborts) {
    // The threadsafe style starts the test program anew for the child instead of carrying on from
    // a bare fork, which matters in a process where other tests start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(invertTwoGroups(),
                 "ZOLLockOrder: lock order inversion: ZOLSharedMutex of .*Ledger at .* after "
                 "ZOLSharedMutex of .*Journal at .* closes a cycle with ZOLSharedMutex of "
                 ".*Journal at .* after ZOLSharedMutex of .*Ledger at ");
}

TEST_F(ZOLLockOrderTest, SettingAHandlerReturnsTheOneReplaced) {
    EXPECT_EQ(ZOLSetLockOrderHandler(nullptr), &Recorder::record);
    // The second call shows what null meant in the first: the handler it replaces is the default
    // one, not a null pointer.
    EXPECT_EQ(ZOLSetLockOrderHandler(&Recorder::record), &ZOLDefaultLockOrderHandler);
}

}  // namespace
