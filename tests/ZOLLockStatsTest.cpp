// SPDX-License-Identifier: Apache-2.0
// ZOLLockStatsTest.cpp

#include "ZOLLockStats.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ZOLNotificationTestSupport.h"
#include "ZOLTestBarrier.h"

using namespace zol_notification_test;

namespace {

// Feeds lock events to ZOLLockStats and checks the totals it keeps per mutex, either by calling
// its instrumentation table with chosen numbers or by locking agents on real threads. A direct
// call passes the table's own context, which leads to the statistics object, so nothing needs
// installing and the expected sums are exact. The threaded tests install a table, join the
// writers, take the table out and then read the snapshot. The fixture's agents serve as a supply
// of distinct mutexes.
class ZOLLockStatsTest : public NotificationTest {
  protected:
    void TearDown() override {
        // The vector is a fixture member and would otherwise keep its agents alive through the
        // base class's teardown.
        agents.clear();
        NotificationTest::TearDown();
    }
    // Distinct mutexes to report on; the statistics never dereference them.
    std::vector<AgentHandle> agents;
    // Creates agents on demand up to index i. The vector keeps them alive, so an index gives the
    // same mutex throughout a test and no address is used twice.
    const ZOLSharedMutex* mutexNumber(std::size_t i) {
        while (agents.size() <= i) agents.push_back(makeAgent());
        return agents[i]->getSharedMutex();
    }
};

TEST_F(ZOLLockStatsTest, ContendedPatternGivesCountsWaitsAndLongestHold) {
    ZOLLockStats stats;
    const ZOLInstrumentation& table = stats.table();
    const ZOLSharedMutex* a = mutexNumber(0);
    const ZOLSharedMutex* b = mutexNumber(1);
    const auto write = ZOLSharedBase::WriteLock;
    // Five acquisitions without waiting, followed by three that waited 100, 300 and 200. That
    // makes 8 acquisitions, 3 of them contended, a total wait of 600 and a longest wait of 300.
    for (int i = 0; i < 5; ++i) table.lockAcquired(table.context, a, write, -1, 0, 10);
    for (std::uint64_t wait : {100u, 300u, 200u})
        table.lockAcquired(table.context, a, write, -1, wait, 20);
    // The longest hold is in the middle, so keeping just the first or the last value would fail
    // the check for 700.
    for (std::uint64_t hold : {50u, 700u, 20u})
        table.transactionEnded(table.context, a, 2, hold, 30);
    table.lockAcquired(table.context, b, ZOLSharedBase::ReadLock, 1, 0, 40);
    table.lockAcquired(table.context, b, ZOLSharedBase::ReadLock, 1, 1000, 50);

    const std::vector<ZOLLockStatsEntry> entries = stats.snapshot();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].mutex, b);  // most total wait first
    EXPECT_EQ(entries[0].acquisitions, 2u);
    EXPECT_EQ(entries[0].contendedAcquisitions, 1u);
    EXPECT_EQ(entries[0].totalWait, 1000u);
    // No transaction end was reported for b, whose acquisitions were reads, so its write hold
    // stays at zero.
    EXPECT_EQ(entries[0].longestWriteHold, 0u);
    EXPECT_EQ(entries[1].mutex, a);
    EXPECT_EQ(entries[1].acquisitions, 8u);
    EXPECT_EQ(entries[1].contendedAcquisitions, 3u);
    EXPECT_EQ(entries[1].totalWait, 600u);
    EXPECT_EQ(entries[1].longestWait, 300u);
    EXPECT_EQ(entries[1].longestWriteHold, 700u);
}

TEST_F(ZOLLockStatsTest, ReportPrintsTheTopTenByTotalWait) {
    ZOLLockStats stats;
    // The waits run from 1000 to 12000 ns and are printed in thousands. The ten lines therefore go
    // from 12.000 down to 3.000, and 2.000 and 1.000 drop out.
    for (std::size_t i = 0; i < 12; ++i)
        stats.table().lockAcquired(stats.table().context, mutexNumber(i), ZOLSharedBase::WriteLock,
                                   -1, 1000 * (i + 1), 0);
    std::ostringstream out;
    stats.report(out);
    std::vector<std::string> lines;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 11u);  // heading and ten mutexes
    EXPECT_NE(lines[0].find("total wait"), std::string::npos);
    EXPECT_NE(lines[1].find("12.000"), std::string::npos) << lines[1];  // 12000 ns first
    EXPECT_NE(lines[10].find("3.000"), std::string::npos) << lines[10];
    // The spaces matter: "12.000" contains "2.000" and would match without them.
    EXPECT_EQ(out.str().find(" 2.000 "), std::string::npos);  // the two least waited are left out
}

TEST_F(ZOLLockStatsTest, MutexesBeyondTheCapacityAreCountedAsUntracked) {
    // Room for two mutexes: the third finds no place, so its event raises the untracked count and
    // adds no entry.
    ZOLLockStats stats(2);
    for (std::size_t i = 0; i < 3; ++i)
        stats.table().lockAcquired(stats.table().context, mutexNumber(i), ZOLSharedBase::WriteLock,
                                   -1, 0, 0);
    EXPECT_EQ(stats.snapshot().size(), 2u);
    EXPECT_EQ(stats.untrackedEvents(), 1u);
    stats.reset();
    EXPECT_TRUE(stats.snapshot().empty());
    EXPECT_EQ(stats.untrackedEvents(), 0u);
}

// What the guide says installs a ready table: install() and uninstall().
TEST_F(ZOLLockStatsTest, InstallPutsTheTableInPlaceAndUninstallTakesItOut) {
    ZOLLockStats stats;
    stats.install();
    EXPECT_EQ(ZOLGetInstrumentation(), &stats.table());
    stats.uninstall();
    EXPECT_EQ(ZOLGetInstrumentation(), nullptr);
}

TEST_F(ZOLLockStatsTest, ContendingWritersOnRealThreads) {
    const Watchdog watchdog;
    const AgentHandle agent = makeAgent();
    const AgentHandle quiet = makeAgent();
    ZOLLockStats stats;
    stats.install();
    constexpr int kThreads = 4, kEach = 200;
    // Releases the writers together to make contention likely. It is still not certain, so the
    // contended figures below are checked against bounds, not exact values.
    ZOLTestBarrier start(kThreads);
    std::vector<std::thread> writers;
    for (int w = 0; w < kThreads; ++w) {
        writers.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < kEach; ++i) {
                const AgentHandle locked(agent, ZOLSharedBase::WriteLock);
                locked->postEvent(1);
            }
        });
    }
    for (auto& writer : writers) writer.join();
    { const AgentHandle locked(quiet, ZOLSharedBase::WriteLock); }
    stats.uninstall();

    const std::vector<ZOLLockStatsEntry> entries = stats.snapshot();
    ASSERT_EQ(entries.size(), 2u);
    // Entries are sorted by total wait, and without contention both totals are zero. The mutex
    // therefore decides which entry is which, not the position.
    const ZOLLockStatsEntry& busy =
        entries[0].mutex == agent->getSharedMutex() ? entries[0] : entries[1];
    const ZOLLockStatsEntry& idle = &busy == &entries[0] ? entries[1] : entries[0];
    EXPECT_EQ(busy.acquisitions, static_cast<std::uint64_t>(kThreads * kEach));
    EXPECT_LE(busy.contendedAcquisitions, busy.acquisitions);
    // A contended acquisition has a wait of at least 1, so the total cannot be below their number.
    EXPECT_GE(busy.totalWait, busy.contendedAcquisitions);
    EXPECT_GE(busy.totalWait, busy.longestWait);
    EXPECT_GT(busy.longestWriteHold, 0u);
    EXPECT_EQ(idle.acquisitions, 1u);
    EXPECT_EQ(idle.contendedAcquisitions, 0u);
    EXPECT_EQ(idle.totalWait, 0u);
}

// A table installed on its own feeds its own object, whichever object was
// installed before; destroying another one while threads lock touches nothing.
TEST_F(ZOLLockStatsTest, EachTableFeedsItsOwnObjectWhateverWasInstalledBefore) {
    const Watchdog watchdog;
    const AgentHandle agent = makeAgent();
    ZOLLockStats a;
    // Held by pointer so that it can be destroyed while the writers are running.
    auto b = std::make_unique<ZOLLockStats>();
    b->install();
    b->uninstall();
    // Goes in through the plain setter, not a.install(), right after b was the last object
    // installed. Events must still reach a, through the context in its own table.
    ZOLSetInstrumentation(&a.table());
    constexpr int kThreads = 4, kEach = 300;
    // The main thread is the extra party, so b is destroyed only after the writers have been let
    // go.
    ZOLTestBarrier start(kThreads + 1);
    std::vector<std::thread> writers;
    for (int w = 0; w < kThreads; ++w) {
        writers.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < kEach; ++i) {
                const AgentHandle locked(agent, ZOLSharedBase::WriteLock);
            }
        });
    }
    start.arrive_and_wait();
    b.reset();  // while the threads lock
    for (auto& writer : writers) writer.join();
    a.uninstall();

    const std::vector<ZOLLockStatsEntry> entries = a.snapshot();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].mutex, agent->getSharedMutex());
    // All 4 * 300 = 1200 acquisitions must be found in a; one that went elsewhere would make the
    // count fall short.
    EXPECT_EQ(entries[0].acquisitions, static_cast<std::uint64_t>(kThreads * kEach));
}

}  // namespace
