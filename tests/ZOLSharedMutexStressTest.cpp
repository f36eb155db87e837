// SPDX-License-Identifier: Apache-2.0
// ZOLSharedMutexStressTest.cpp
//
// Several threads take nested read and write levels on two lock groups, by
// handles and by the objects' own lock operations, and open transactions on
// the second group from a hook of the first, while another thread keeps
// adding objects to the first group and destroying them. Every client counts
// the begins and ends it sees; the totals must match the transactions that
// the threads counted, and each client must see them strictly alternate at
// write level 1 on the thread that owns the mutex.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ZOLCheckTestSupport.h"
#include "ZOLSharedMutex.h"
#include "ZOLSharedObject.h"
#include "ZOLSharedTestSupport.h"

namespace {

using namespace zol_shared_test;

constexpr int kGroups = 2;
constexpr int kWorkers = 4;
constexpr int kSessionsPerWorker = 20000;
constexpr auto kTimeBudget = std::chrono::seconds(2);

// The transactions one thread opened, per group.
struct ThreadCounts {
    std::array<long, kGroups> transactions{};
};
thread_local ThreadCounts* currentCounts = nullptr;

// A member of a group. Its counters change only inside its hooks, which run
// under the group's mutex; ThreadSanitizer checks that this is exclusion.
class CountingClient : public Probe {
  public:
    explicit CountingClient(bool privateLock) : Probe(privateLock) {
        addTransactionHook(ZOLMakeFunctor(TransactionHookNil, this, &CountingClient::onTxn));
    }

    void onTxn(Trigger trigger) {
        if (!isWriteLocked() || getNestingLevel() != -1) ++faults;
        if (trigger == ZOLSharedObject::TxnBegin) {
            if (inTransaction) ++faults;
            inTransaction = true;
            ++begins;
        } else {
            if (!inTransaction) ++faults;
            inTransaction = false;
            ++ends;
        }
        if (afterEnd && trigger == ZOLSharedObject::TxnEnd) afterEnd(*this);
    }

    long begins = 0;
    long ends = 0;
    long faults = 0;
    bool inTransaction = false;
    std::function<void(CountingClient&)> afterEnd;  // set before the threads start
};

// A short-lived member of the first group. It may join in the middle of a
// transaction, so it sees ends without begins; it only checks the lock state.
class TransientClient : public Probe {
  public:
    TransientClient() : Probe(false) {
        addTransactionHook(ZOLMakeFunctor(TransactionHookNil, this, &TransientClient::onTxn));
    }
    void onTxn(Trigger) {
        calls.fetch_add(1, std::memory_order_relaxed);
        if (!isWriteLocked()) faults.fetch_add(1, std::memory_order_relaxed);
    }
    static inline std::atomic<long> calls{0};
    static inline std::atomic<long> faults{0};
};

class ZOLSharedMutexStressTest : public LiveProbeTest {
  protected:
    void SetUp() override {
        LiveProbeTest::SetUp();
        for (int g = 0; g < kGroups; ++g) {
            const int members = g == 0 ? 3 : 2;
            for (int i = 0; i < members; ++i) {
                groups[g].emplace_back(new CountingClient(i == 0));
                if (i > 0) groups[g].back()->assignLock(groups[g].front());
            }
        }
    }
    void TearDown() override {
        for (auto& group : groups) group.clear();
        LiveProbeTest::TearDown();
    }

    // Takes a level on `group` through a random member, nests a few more, and
    // now and then a session on the second group inside one on the first (the
    // groups are always locked in that order).
    void session(int group, std::mt19937& random, ThreadCounts& counts, int self) {
        auto pick = [&] { return groups[group][random() % groups[group].size()].get(); };
        CountingClient* outer = pick();
        const bool write = random() % 2 == 0;
        const bool byHandle = random() % 2 == 0;
        if (write && !outer->isLocked()) ++counts.transactions[group];

        ProbeHandle handle;
        if (byHandle) {
            handle = ProbeHandle(outer, write ? ZOLSharedBase::WriteLock : ZOLSharedBase::ReadLock);
        } else if (write) {
            outer->acquireWriteLock();
        } else {
            outer->acquireReadLock();
        }
        if (holders[group].fetch_add(1) != 0) ++overlaps;
        occupant[group] = self;

        const int depth = static_cast<int>(random() % 3);
        std::vector<CountingClient*> nested;
        for (int i = 0; i < depth; ++i) {
            nested.push_back(pick());
            if (random() % 2 == 0) {
                nested.back()->acquireWriteLock();
            } else {
                nested.back()->acquireReadLock();
            }
            if (occupant[group] != self) ++overlaps;
        }
        if (group == 0 && random() % 4 == 0) session(1, random, counts, self);
        const int level = outer->getNestingLevel();
        if ((level < 0) != write || std::abs(level) != depth + 1) ++levelErrors;
        for (CountingClient* member : nested) member->releaseLock();

        if (occupant[group] != self) ++overlaps;
        holders[group].fetch_sub(1);
        if (byHandle) {
            handle = nullptr;
        } else {
            outer->releaseLock();
        }
    }

    std::array<std::vector<ZOLSharedHandle<CountingClient>>, kGroups> groups;
    std::array<std::atomic<int>, kGroups> holders{};
    std::array<int, kGroups> occupant{};  // guarded by the group's mutex
    std::atomic<long> overlaps{0};
    std::atomic<long> levelErrors{0};
};

TEST_F(ZOLSharedMutexStressTest, EveryTransactionReachesEveryClientOnceBeginAndOnceEnd) {
    // A write request under a read level, which the checked build reports.
    const zol_test::ExpectedChecks writeUnderRead;
    Watchdog watchdog(std::chrono::seconds(60));
    CountingClient* firstOfSecond = groups[1].front().get();
    // Every fifth end on the first group's first member opens a transaction on
    // the second group from inside the walk, unless the thread holds it already.
    groups[0].front()->afterEnd = [this, firstOfSecond](CountingClient& self) {
        if (self.ends % 5 != 0 || firstOfSecond->isLocked()) return;
        ZOLSharedHandle<CountingClient> nestedTxn(firstOfSecond, ZOLSharedBase::WriteLock);
        ++currentCounts->transactions[1];
        if (holders[1].fetch_add(1) != 0) ++overlaps;
        holders[1].fetch_sub(1);
    };

    const auto deadline = std::chrono::steady_clock::now() + kTimeBudget;
    std::atomic<int> workersLeft{kWorkers};
    std::vector<ThreadCounts> counts(kWorkers + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kWorkers; ++t) {
        threads.emplace_back([&, t] {
            currentCounts = &counts[t];
            std::mt19937 random(1234u + static_cast<unsigned>(t));
            for (int i = 0; i < kSessionsPerWorker; ++i) {
                if ((i & 63) == 0 && std::chrono::steady_clock::now() > deadline) break;
                session(static_cast<int>(random() % kGroups), random, counts[t], t + 1);
            }
            workersLeft.fetch_sub(1);
        });
    }
    // Objects join the first group and are destroyed while its walks run.
    threads.emplace_back([&] {
        ThreadCounts& mine = counts[kWorkers];
        currentCounts = &mine;
        std::mt19937 random(99u);
        long rounds = 0;
        while (workersLeft.load() > 0 || rounds < 10) {
            ++rounds;
            ProbeHandle joining(new TransientClient());
            joining->assignLock(groups[0].front());
            if (random() % 3 == 0) {
                ++mine.transactions[0];
                ProbeHandle writer(joining.get(), ZOLSharedBase::WriteLock);
                if (holders[0].fetch_add(1) != 0) ++overlaps;
                holders[0].fetch_sub(1);
            }
        }
    });
    for (std::thread& thread : threads) thread.join();

    std::array<long, kGroups> expected{};
    for (const ThreadCounts& c : counts) {
        for (int g = 0; g < kGroups; ++g) expected[g] += c.transactions[g];
    }
    EXPECT_GT(expected[0], 0);
    EXPECT_GT(expected[1], 0);
    for (int g = 0; g < kGroups; ++g) {
        for (const auto& client : groups[g]) {
            SCOPED_TRACE("group " + std::to_string(g));
            EXPECT_EQ(client->begins, expected[g]);
            EXPECT_EQ(client->ends, expected[g]);
            EXPECT_EQ(client->faults, 0);
            EXPECT_FALSE(client->inTransaction);
        }
        EXPECT_EQ(groups[g].front()->getNestingLevel(), 0);
        EXPECT_EQ(groups[g].front()->getSharedMutex()->getClients().size(), groups[g].size());
    }
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(levelErrors.load(), 0);
    EXPECT_EQ(TransientClient::faults.load(), 0);
}

}  // namespace
