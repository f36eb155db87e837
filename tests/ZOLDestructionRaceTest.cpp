// SPDX-License-Identifier: Apache-2.0
// ZOLDestructionRaceTest.cpp
//
// Destruction racing a transaction: one thread lets go of the last reference
// to a client of a lock group while another thread runs write transactions
// on that group. The walk retains each client for its visit and skips one
// whose destruction has begun, so no hook and no delivery may reach an
// object that is being destroyed, and one whose last outside reference goes
// during its visit is deleted by the walk itself. Deterministic cases pin
// both orders; the racing case repeats the drop many times, bounded by a
// watchdog, and is meant to run under ThreadSanitizer and AddressSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ZOLClassRecord.h"
#include "ZOLExtendibleObject.h"
#include "ZOLExtensionObject.h"
#include "ZOLFunctor.h"
#include "ZOLLiveCount.h"
#include "ZOLNotificationAgent.h"
#include "ZOLSharedHandle.h"
#include "ZOLSharedMutex.h"
#include "ZOLSharedTestSupport.h"
#include "ZOLSysThreadId.h"

namespace {

using zol_shared_test::becomesReady;
using zol_shared_test::kReachTimeout;
using zol_shared_test::Watchdog;
using Trigger = ZOLSharedObject::TransactionTrigger;
using TxnHook = ZOLFunctor1<Trigger>;
using AgentRef = ZOLSharedConstPointer<ZOLNotificationAgent>;
using Mask = std::bitset<64>;

constexpr ZOLSharedBase::LockMode kWrite = ZOLSharedBase::WriteLock;

using zol_test::LiveCount;
using zol_test::liveObjects;

// What the hooks and handlers of the victims saw, across all threads.
struct Observations {
    std::atomic<long> visits{0};      // hook calls on victims
    std::atomic<long> deliveries{0};  // handler calls from victims
    std::atomic<long> violations{0};  // calls that reached a victim being destroyed
};

// The part every victim class shares: a hook that checks the object is alive
// and, at TxnEnd, posts an event that the same pass delivers to subscribers.
class Sentinel {
  public:
    explicit Sentinel(Observations& seen_) : seen(seen_) {}

    // A visit is legitimate only while the walk holds a reference of its own.
    void check(const ZOLCountedObject& self) {
        if (self.getReferenceCount() == 0 || destroying.load()) ++seen.violations;
    }

    Observations& seen;
    std::atomic<bool> destroying{false};
    std::function<void(Trigger)> onVisit;
    std::function<void()> onDestroy;
};

class Entity : public ZOLExtendibleObject {
    ZOL_DECLARE_SHARED_CLASS(Entity)

  public:
    Entity() = default;
    Entity(const Entity& source, CopyMode mode) : ZOLExtendibleObject(source, mode) {}

  private:
    LiveCount count;
};
ZOL_IMPLEMENT_SHARED_CLASS(Entity, ZOLExtendibleObject, "de57a000-7ace-4d0e-8000-000000000001")

// Every victim class: the sentinel's hook, added at construction, and the
// flag raised first thing in the destructor.
#define ZOL_VICTIM_MEMBERS(X)                                                    \
  public:                                                                        \
    Sentinel sentinel;                                                           \
    ~X() override {                                                              \
        sentinel.destroying = true;                                              \
        if (sentinel.onDestroy) sentinel.onDestroy();                            \
    }                                                                            \
    void onTxn(Trigger trigger) {                                                \
        ++sentinel.seen.visits;                                                  \
        sentinel.check(*this);                                                   \
        if (trigger == ZOLSharedObject::TxnEnd) postEvent(1);                    \
        if (sentinel.onVisit) sentinel.onVisit(trigger);                         \
    }                                                                            \
                                                                                 \
  private:                                                                       \
    void watchItself() {                                                         \
        addTransactionHook(ZOLMakeFunctor(TransactionHookNil, this, &X::onTxn)); \
    }                                                                            \
    LiveCount count;

Observations* defaultSeen = nullptr;

// A plain agent that joins the entity's group.
class Member : public ZOLNotificationAgent {
    ZOL_DECLARE_SHARED_CLASS(Member)
    ZOL_VICTIM_MEMBERS(Member)

  public:
    Member() : ZOLNotificationAgent(false), sentinel(*defaultSeen) { watchItself(); }
    Member(const Member& source, CopyMode mode)
        : ZOLNotificationAgent(source, mode), sentinel(source.sentinel.seen) {
        watchItself();
    }
    void join(const ZOLSharedHandle<ZOLSharedObject>& owner) { assignLock(owner); }
};
ZOL_IMPLEMENT_SHARED_CLASS(Member, ZOLNotificationAgent, "de57a000-7ace-4d0e-8000-0000000000a1")

// An extension, bound to the entity and then orphaned: it stays a client of
// the entity's mutex until it is deleted.
class Extension : public ZOLExtensionObject {
    ZOL_DECLARE_SHARED_CLASS(Extension)
    ZOL_VICTIM_MEMBERS(Extension)

  public:
    Extension() : sentinel(*defaultSeen) { watchItself(); }
    Extension(const Extension& source, CopyMode mode)
        : ZOLExtensionObject(source, mode), sentinel(source.sentinel.seen) {
        watchItself();
    }
    void bindTo(const ZOLSharedHandle<ZOLExtendibleObject>& target) { bindExtension(target); }
};
ZOL_IMPLEMENT_SHARED_CLASS(Extension, ZOLExtensionObject, "de57a000-7ace-4d0e-8000-0000000000b1")

#undef ZOL_VICTIM_MEMBERS

// A subscriber of the victims' events, with a lock of its own; its handler
// checks that the delivering victim is not being destroyed.
class Watcher : public ZOLSharedObject {
    ZOL_DECLARE_SHARED_CLASS(Watcher)

  public:
    Watcher() = default;
    Watcher(const Watcher& source, CopyMode mode) : ZOLSharedObject(source, mode) {}

    void onEvent(const AgentRef& agent, const Mask&) {
        ++seen->deliveries;
        const Sentinel* sentinel = sentinelOf(agent.get());
        if (sentinel == nullptr || sentinel->destroying.load() || agent->getReferenceCount() == 0) {
            ++seen->violations;
        }
    }
    ZOLNotificationAgent::EventHandler handler() {
        return ZOLMakeFunctor(static_cast<ZOLNotificationAgent::EventHandler*>(nullptr), this,
                              &Watcher::onEvent);
    }

    Observations* seen = nullptr;

  private:
    static const Sentinel* sentinelOf(const ZOLNotificationAgent* agent) {
        if (const auto* member = dynamic_cast<const Member*>(agent)) return &member->sentinel;
        if (const auto* extension = dynamic_cast<const Extension*>(agent)) {
            return &extension->sentinel;
        }
        return nullptr;
    }
    LiveCount count;
};
ZOL_IMPLEMENT_SHARED_CLASS(Watcher, ZOLSharedObject, "de57a000-7ace-4d0e-8000-0000000000c1")

class ZOLDestructionRaceTest : public testing::Test {
  public:
    // The handles below are released in TearDown; what is left cannot throw.
    ~ZOLDestructionRaceTest() noexcept override {}

  protected:
    void SetUp() override {
        liveAtStart = liveObjects.load();
        entity = new Entity();
        defaultSeen = &seen;
        watcher = new Watcher();
        watcher->seen = &seen;
    }
    void TearDown() override {
        if (entity) {
            EXPECT_EQ(entity->getNestingLevel(), 0);
            ZOLSharedHandle<ZOLExtendibleObject> doomed(entity);
            entity = nullptr;
            ZOLExtendibleObject::destroy(doomed);
        }
        watcher = nullptr;
        defaultSeen = nullptr;
        EXPECT_EQ(seen.violations.load(), 0) << "a hook or handler reached a dying object";
        EXPECT_EQ(liveObjects.load(), liveAtStart) << "a test object leaked";
    }

    // A client of the entity's group, subscribed to by the watcher, whose only
    // outside reference is the returned handle.
    ZOLSharedHandle<ZOLNotificationAgent> makeVictim(bool asExtension) {
        ZOLSharedHandle<ZOLNotificationAgent> victim;
        if (asExtension) {
            // Bound and orphaned in one transaction, so that droppers on other
            // threads never find the class ID taken.
            const ZOLSharedHandle<Entity> locked(entity, kWrite);
            ZOLSharedHandle<Extension> extension(new Extension());
            extension->bindTo(entity);
            ZOLSharedHandle<ZOLExtensionObject> orphan(extension);
            ZOLExtensionObject::destroy(orphan);
            victim = extension;
        } else {
            ZOLSharedHandle<Member> member(new Member());
            member->join(entity);
            const ZOLSharedHandle<Member> locked(member, kWrite);
            member->addSubscriber(watcher->handler(), Mask().set(1), -1);
            victim = member;
        }
        return victim;
    }

    static Sentinel& sentinelOf(const ZOLSharedHandle<ZOLNotificationAgent>& victim) {
        if (auto* member = dynamic_cast<Member*>(victim.get())) return member->sentinel;
        return dynamic_cast<Extension*>(victim.get())->sentinel;
    }

    void transaction() { const ZOLSharedHandle<Entity> locked(entity, kWrite); }

    std::vector<ZOLSharedObject*> clients() const { return entity->getSharedMutex()->getClients(); }

    Watchdog watchdog{std::chrono::seconds(120)};
    Observations seen;
    ZOLSharedHandle<Entity> entity;
    ZOLSharedHandle<Watcher> watcher;

  private:
    int liveAtStart = 0;
};

class ZOLDestructionRaceKindTest : public ZOLDestructionRaceTest,
                                   public testing::WithParamInterface<bool> {};

std::string kindName(const testing::TestParamInfo<bool>& info) {
    return info.param ? "OrphanedExtension" : "JoinedMember";
}

TEST_P(ZOLDestructionRaceKindTest, ClientBeingDestroyedIsSkippedByAnotherThreadsTransaction) {
    ZOLSharedHandle<ZOLNotificationAgent> victim = makeVictim(GetParam());
    Sentinel& sentinel = sentinelOf(victim);
    std::promise<void> dying;
    std::promise<void> walked;
    std::shared_future<void> walkedDone = walked.get_future().share();
    sentinel.onDestroy = [&] {
        dying.set_value();
        walkedDone.wait_for(kReachTimeout);
    };
    long visits = seen.visits.load();
    transaction();
    EXPECT_EQ(seen.visits.load(), visits + 2) << "a live client was not visited";

    std::future<void> dropped = std::async(std::launch::async, [&] { victim = nullptr; });
    ASSERT_TRUE(becomesReady(dying.get_future()));
    visits = seen.visits.load();
    const long deliveries = seen.deliveries.load();
    transaction();
    EXPECT_EQ(seen.visits.load(), visits) << "the transaction visited a dying client";
    EXPECT_EQ(seen.deliveries.load(), deliveries);
    walked.set_value();
    ASSERT_TRUE(becomesReady(dropped));
    dropped.get();
    EXPECT_EQ(clients(), (std::vector<ZOLSharedObject*>{entity.get()}));
}

TEST_P(ZOLDestructionRaceKindTest, LastReferenceDroppedDuringAVisitIsReleasedByTheWalk) {
    ZOLSharedHandle<ZOLNotificationAgent> victim = makeVictim(GetParam());
    Sentinel& sentinel = sentinelOf(victim);
    std::promise<void> visiting;
    std::promise<void> dropped;
    std::shared_future<void> droppedDone = dropped.get_future().share();
    bool first = true;
    sentinel.onVisit = [&](Trigger) {
        if (!std::exchange(first, false)) return;
        visiting.set_value();
        droppedDone.wait_for(kReachTimeout);
    };
    std::atomic<std::uint64_t> destroyedOn{0};
    sentinel.onDestroy = [&] { destroyedOn = ZOLSysGetThreadId().getValue(); };
    std::atomic<std::uint64_t> walker{0};
    const long visits = seen.visits.load();
    std::future<void> walk = std::async(std::launch::async, [&] {
        walker = ZOLSysGetThreadId().getValue();
        transaction();
    });
    ASSERT_TRUE(becomesReady(visiting.get_future()));
    const int liveBefore = liveObjects.load();
    victim = nullptr;
    EXPECT_EQ(liveObjects.load(), liveBefore) << "the visited client was deleted under the walk";
    dropped.set_value();
    ASSERT_TRUE(becomesReady(walk));
    walk.get();

    EXPECT_EQ(liveObjects.load(), liveBefore - 1);
    EXPECT_EQ(destroyedOn.load(), walker.load()) << "the walk did not release the client";
    EXPECT_EQ(seen.visits.load(), visits + 1) << "the deleted client was visited again";
    EXPECT_EQ(clients(), (std::vector<ZOLSharedObject*>{entity.get()}));
}

INSTANTIATE_TEST_SUITE_P(Victims, ZOLDestructionRaceKindTest, testing::Bool(), kindName);

struct RaceCase {
    const char* name;
    int droppers;
    int writers;
    bool extensions;  // victims are orphaned extensions rather than joined members
};

class ZOLDestructionRaceRepeatTest : public ZOLDestructionRaceTest,
                                     public testing::WithParamInterface<RaceCase> {};

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kIterations = 5000;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr int kIterations = 5000;
#else
constexpr int kIterations = 20000;
#endif
#else
constexpr int kIterations = 20000;
#endif

TEST_P(ZOLDestructionRaceRepeatTest, DropsRacingTransactionsNeverReachADyingClient) {
    const RaceCase& param = GetParam();
    std::atomic<bool> stop{false};
    std::atomic<long> transactions{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < param.writers; ++w) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                transaction();
                ++transactions;
                std::this_thread::yield();
            }
        });
    }
    std::vector<std::future<void>> droppers;
    for (int d = 0; d < param.droppers; ++d) {
        droppers.push_back(std::async(std::launch::async, [&, d] {
            for (int i = 0; i < kIterations; ++i) {
                ZOLSharedHandle<ZOLNotificationAgent> victim =
                    makeVictim(param.extensions || (i + d) % 3 == 0);
                if (i % 2 == 0) std::this_thread::yield();
                victim = nullptr;  // no lock held: races the writers' walks
            }
        }));
    }
    bool finished = true;
    for (auto& dropper : droppers) finished = becomesReady(dropper) && finished;
    stop = true;
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(finished);
    for (auto& dropper : droppers) dropper.get();

    EXPECT_GT(transactions.load(), 0);
    EXPECT_GT(seen.visits.load(), 0);
    if (!param.extensions) {
        EXPECT_GT(seen.deliveries.load(), 0);
    }
    EXPECT_EQ(clients(), (std::vector<ZOLSharedObject*>{entity.get()}));
}

const RaceCase kRaceCases[] = {
    {"OneDropperOneWriter", 1, 1, false},
    {"TwoDroppersTwoWriters", 2, 2, false},
    {"OrphanedExtensionsTwoDroppersOneWriter", 2, 1, true},
};

INSTANTIATE_TEST_SUITE_P(Threads, ZOLDestructionRaceRepeatTest, testing::ValuesIn(kRaceCases),
                         [](const testing::TestParamInfo<RaceCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
