// SPDX-License-Identifier: Apache-2.0
// ZOLMultiLockTest.cpp
//
// The multi-lock: one level per distinct mutex in ascending address order,
// transaction ends and deliveries in reverse order, read levels, early
// unlock, moves, rejected arguments, failures while locking and unlocking,
// and two threads locking the same groups in opposite argument orders.

#include "ZOLMultiLock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ZOLException.h"
#include "ZOLExtrasTestSupport.h"

namespace {

using namespace zol_extras_test;

using Log = std::vector<std::string>;

/// A shared object whose transaction hook logs "name+" at the begin and
/// "name-" at the end, and throws when told to.
class Member : public ZOLSharedObject {
  public:
    // With privateLock false the member has no lock until assignLock() puts it into another
    // object's group.
    Member(std::string name_, Log* log_, bool privateLock = true)
        : ZOLSharedObject(privateLock), name(std::move(name_)), log(log_) {
        // The hook runs when a transaction on the member's mutex begins or ends, even if another
        // client of the group was the one locked.
        addTransactionHook(ZOLMakeFunctor(TransactionHookNil, this, &Member::onTxn));
    }

    void onTxn(TransactionTrigger trigger) {
        // Logged before the throws below, so a failed begin or end still leaves its entry.
        if (log != nullptr) log->push_back(name + (trigger == TxnBegin ? "+" : "-"));
        if (trigger == TxnBegin && failBegin) throw std::runtime_error("begin failed");
        if (trigger == TxnEnd && failEnd) throw std::runtime_error("end failed");
    }

    using ZOLSharedObject::assignLock;

    std::string name;
    // Not owned; null turns logging off.
    Log* log;
    bool failBegin = false;
    bool failEnd = false;
    // A plain int on purpose: if two threads ever held the lock together, lost increments could
    // show in the final sum.
    int guarded = 0;  // changed only under the object's lock

  protected:
    // Protected, so a member can be neither a local variable nor deleted directly; it goes when
    // its last handle does.
    ~Member() override = default;

  private:
    Live<Member> live;
};

using MemberHandle = ZOLSharedHandle<Member>;
using Handles = std::vector<ZOLSharedHandle<ZOLSharedObject>>;

class ZOLMultiLockTest : public testing::Test {
  protected:
    void TearDown() override {
        EXPECT_EQ(Live<Member>::instances.load(), 0) << "a member leaked";
        EXPECT_EQ(Live<ZOLNotificationAgent>::instances.load(), 0) << "an agent leaked";
        EXPECT_EQ(Live<Listener>::instances.load(), 0) << "a listener leaked";
    }

    MemberHandle make(const std::string& name) { return MemberHandle(new Member(name, &log)); }
    /// A member that joins the lock group of `group`.
    MemberHandle join(const std::string& name, const MemberHandle& group) {
        MemberHandle member(new Member(name, &log, false));
        member->assignLock(group);
        return member;
    }

    // Members keep a raw pointer to this log. As a fixture member it outlives the handles in a
    // test body, whose final releases may still write to it.
    Log log;
};

// ---- order and duplicates ----

struct OrderCase {
    std::string name;
    std::vector<std::string> objects;  // a1 and a2 share a lock; b and c have their own
    std::size_t expectedLocks;
};

void PrintTo(const OrderCase& c, std::ostream* out) {
    *out << c.name;
}

class ZOLMultiLockOrderTest : public ZOLMultiLockTest,
                              public testing::WithParamInterface<OrderCase> {};

TEST_P(ZOLMultiLockOrderTest, LocksEachGroupOnceInAscendingMutexOrder) {
    const MemberHandle a1 = make("a1");
    const MemberHandle a2 = join("a2", a1);
    const MemberHandle b = make("b");
    const MemberHandle c = make("c");
    const std::map<std::string, MemberHandle> byName{{"a1", a1}, {"a2", a2}, {"b", b}, {"c", c}};

    Handles objects;
    std::vector<MemberHandle> groups;  // one representative per group, as named
    for (const std::string& name : GetParam().objects) {
        const MemberHandle& object = byName.at(name);
        objects.push_back(object);
        // Groups are compared by mutex, not by object, so a1 and a2 count as one.
        const bool known = std::any_of(groups.begin(), groups.end(), [&](const MemberHandle& g) {
            return g->getSharedMutex() == object->getSharedMutex();
        });
        // a2 is replaced by a1 so that clients() below recognises the shared group whichever of
        // the two was named.
        if (!known) groups.push_back(object == a2 ? a1 : object);
    }
    std::sort(groups.begin(), groups.end(), [](const MemberHandle& x, const MemberHandle& y) {
        // std::less gives a total order for pointers to unrelated objects, which the built-in <
        // does not promise.
        return std::less<const ZOLSharedMutex*>()(x->getSharedMutex(), y->getSharedMutex());
    });
    // A group's clients run their hooks in registration order at both ends.
    auto clients = [&](const MemberHandle& g) -> std::vector<std::string> {
        if (g == a1) return {"a1", "a2"};
        return {g->name};
    };
    Log expected;
    // For {"b", "a1"} with a's mutex at the lower address, the log is a1+ a2+ b+ b- a1- a2-. The
    // hook of a2 runs although a2 was not listed, because it shares the mutex.
    for (const MemberHandle& g : groups) {
        for (const std::string& n : clients(g)) expected.push_back(n + "+");
    }
    for (auto g = groups.rbegin(); g != groups.rend(); ++g) {
        for (const std::string& n : clients(*g)) expected.push_back(n + "-");
    }

    {
        const ZOLMultiLock lock(objects);
        EXPECT_EQ(lock.getLockCount(), GetParam().expectedLocks);
        for (const auto& object : objects) {
            EXPECT_TRUE(object->isWriteLocked());
            // Write levels count downwards: -1 is one level, and a group locked twice would show
            // -2.
            EXPECT_EQ(object->getNestingLevel(), -1) << "a group was locked twice";
        }
    }
    EXPECT_EQ(log, expected);
    for (const auto& object : objects) EXPECT_FALSE(object->isLocked());
}

INSTANTIATE_TEST_SUITE_P(Cases, ZOLMultiLockOrderTest,
                         testing::ValuesIn(std::vector<OrderCase>{
                             {"OneObject", {"b"}, 1},
                             {"TwoGroups", {"a1", "b"}, 2},
                             {"TwoGroupsReversed", {"b", "a1"}, 2},
                             {"ThreeGroups", {"a1", "b", "c"}, 3},
                             {"ThreeGroupsReversed", {"c", "b", "a1"}, 3},
                             {"SharedGroupListedTwice", {"a1", "a2"}, 1},
                             {"SameObjectTwice", {"b", "b"}, 1},
                             {"MixedWithDuplicates", {"b", "a2", "c", "a1", "b"}, 3},
                         }),
                         [](const testing::TestParamInfo<OrderCase>& info) {
                             return info.param.name;
                         });

// ---- modes, early unlock, moves ----

TEST_F(ZOLMultiLockTest, ReadModeTakesReadLevelsAndBeginsNoTransaction) {
    const MemberHandle a = make("a");
    const MemberHandle b = make("b");
    {
        const ZOLMultiLock lock({a, b}, ZOLSharedBase::ReadLock);
        // Read levels count upwards from zero, so 1 is a single read level.
        EXPECT_EQ(a->getNestingLevel(), 1);
        EXPECT_EQ(b->getNestingLevel(), 1);
        EXPECT_TRUE(a->isReadLocked());
    }
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(a->isLocked());
}

TEST_F(ZOLMultiLockTest, NestsInsideLevelsTheThreadHolds) {
    const MemberHandle a = make("a");
    const MemberHandle b = make("b");
    const MemberHandle outer(a, ZOLSharedBase::WriteLock);
    {
        const ZOLMultiLock lock({a, b});
        EXPECT_EQ(a->getNestingLevel(), -2);
        EXPECT_EQ(b->getNestingLevel(), -1);
    }
    EXPECT_EQ(a->getNestingLevel(), -1);
    // The outer handle began a's transaction and still holds it, so "a+" comes from that handle
    // and there is no "a-" yet. Only b begins and ends within the multi-lock.
    EXPECT_EQ(log, (Log{"a+", "b+", "b-"}));
}

TEST_F(ZOLMultiLockTest, UnlockGivesEverythingBackOnce) {
    const MemberHandle a = make("a");
    const MemberHandle b = make("b");
    ZOLMultiLock lock({a, b});
    lock.unlock();
    EXPECT_FALSE(lock.isLocked());
    EXPECT_EQ(lock.getLockCount(), 0u);
    EXPECT_FALSE(a->isLocked());
    EXPECT_FALSE(b->isLocked());
    lock.unlock();
    // Two begins and two ends; a second release would have added to them.
    EXPECT_EQ(log.size(), 4u);
}

TEST_F(ZOLMultiLockTest, MoveTakesTheLevelsAlong) {
    const MemberHandle a = make("a");
    const MemberHandle b = make("b");
    ZOLMultiLock first({a, b});
    {
        const ZOLMultiLock second(std::move(first));
        // Reading the moved-from lock is intended: a move must leave it empty, so that its
        // unlock() and destructor give nothing back a second time.
        EXPECT_FALSE(first.isLocked());
        EXPECT_EQ(second.getLockCount(), 2u);
        first.unlock();  // holds nothing
        EXPECT_TRUE(a->isWriteLocked());
    }
    EXPECT_FALSE(a->isLocked());
    EXPECT_FALSE(b->isLocked());
}

TEST_F(ZOLMultiLockTest, ReferencesKeepTheObjectsAliveWhileLocked) {
    MemberHandle a = make("a");
    Member* const raw = a.get();
    ZOLMultiLock lock({a});
    // Drops the test's only reference. The one inside the multi-lock now keeps the member alive,
    // and `raw` is valid only until unlock().
    a = nullptr;
    EXPECT_EQ(Live<Member>::instances.load(), 1);
    EXPECT_TRUE(raw->isWriteLocked());
    lock.unlock();
    EXPECT_EQ(Live<Member>::instances.load(), 0);
}

// ---- arguments ----

TEST_F(ZOLMultiLockTest, EmptyHandlesAreSkipped) {
    const MemberHandle a = make("a");
    const ZOLMultiLock lock({ZOLSharedHandle<ZOLSharedObject>(), a, nullptr});
    EXPECT_EQ(lock.getLockCount(), 1u);
    const ZOLMultiLock none(Handles{});
    EXPECT_FALSE(none.isLocked());
}

TEST_F(ZOLMultiLockTest, RejectsNoLockMode) {
    const MemberHandle a = make("a");
    EXPECT_THROW(ZOLMultiLock({a}, ZOLSharedBase::NoLock), ZOLEInvalidArgument);
    EXPECT_FALSE(a->isLocked());
}

TEST_F(ZOLMultiLockTest, RejectsAnObjectWithoutLockBeforeLockingAnything) {
    const MemberHandle a = make("a");
    // Has no private lock and joins no group, so there is no mutex to sort or lock.
    const MemberHandle loose(new Member("loose", &log, false));
    EXPECT_THROW(ZOLMultiLock({a, loose}), ZOLEInvalidState);
    EXPECT_FALSE(a->isLocked());
    // An empty log shows that the check comes before the first acquisition: a was listed first,
    // and locking it would have logged "a+".
    EXPECT_TRUE(log.empty());
}

// ---- failures ----

/// Two members on their own locks, lower mutex first.
std::pair<MemberHandle, MemberHandle> ordered(MemberHandle x, MemberHandle y) {
    // Swaps the handles if needed so that a test can choose which member is locked first, whatever
    // addresses the allocator returned.
    if (std::less<const ZOLSharedMutex*>()(y->getSharedMutex(), x->getSharedMutex())) {
        std::swap(x, y);
    }
    return {x, y};
}

TEST_F(ZOLMultiLockTest, FailedAcquisitionGivesBackTheLevelsTaken) {
    const auto [low, high] = ordered(make("x"), make("y"));
    high->failBegin = true;
    // Listed high first, yet low is locked first. The begin hook of high then throws, and the
    // constructor must give low back itself, because no destructor runs for an object whose
    // constructor threw.
    EXPECT_THROW(ZOLMultiLock({high, low}), std::runtime_error);
    EXPECT_FALSE(low->isLocked());
    // As with a handle, the failing mutex stays held at write level 1.
    EXPECT_EQ(high->getNestingLevel(), -1);
    high->failBegin = false;
    // The level left on high has no owner once the constructor has failed, so the test releases it
    // by hand; this also adds the last "-" entry checked below.
    high->releaseLock();
    EXPECT_EQ(log, (Log{low->name + "+", high->name + "+", low->name + "-", high->name + "-"}));
}

TEST_F(ZOLMultiLockTest, FailedReleaseStillReleasesTheRest) {
    const auto [low, high] = ordered(make("x"), make("y"));
    ZOLMultiLock lock({low, high});
    high->failEnd = true;
    // Release runs in reverse order, so high fails first. The exception must not reach the caller
    // until low has been released too.
    EXPECT_THROW(lock.unlock(), std::runtime_error);
    EXPECT_FALSE(lock.isLocked());
    EXPECT_FALSE(low->isLocked());
    EXPECT_FALSE(high->isLocked()) << "the failing level is given back too";
    EXPECT_EQ(high->getNestingLevel(), 0);
}

// ---- deliveries ----

TEST_F(ZOLMultiLockTest, DeliveriesRunInReverseOrderOfAcquisition) {
    ZOLSharedHandle<PostingAgent> first(new PostingAgent);
    ZOLSharedHandle<PostingAgent> second(new PostingAgent);
    // Makes `first` the agent with the lower mutex, so it is locked first and delivers last.
    if (std::less<const ZOLSharedMutex*>()(second->getSharedMutex(), first->getSharedMutex())) {
        std::swap(first, second);
    }
    const ZOLSharedHandle<Listener> listener(new Listener);
    Log order;
    listener->eventAction = [&](const AgentRef& agent) {
        order.push_back(agent.get() == first.get() ? "first" : "second");
        // The group locked before the delivering one is still held.
        if (agent.get() == second.get()) {
            // Levels are given back one at a time: when the second agent delivers, the multi-lock
            // has not yet reached the first.
            EXPECT_TRUE(first->isWriteLocked());
        }
    };
    for (const auto& agent : {first, second}) {
        const ZOLSharedHandle<PostingAgent> writer(agent, ZOLSharedBase::WriteLock);
        agent->addSubscriber(listener->eventHandler(), Mask().set(1), -1);
    }
    {
        const ZOLMultiLock lock({first, second});
        // Posted first but delivered last, since an event waits for the end of its own agent's
        // transaction.
        first->postEvent(1);
        second->postEvent(1);
    }
    EXPECT_EQ(order, (Log{"second", "first"}));
    // The action captures locals by reference, and `order` is destroyed before the listener, so
    // the action is cleared while they still exist.
    listener->eventAction = nullptr;
}

// ---- threads ----

TEST_F(ZOLMultiLockTest, OppositeArgumentOrdersOnTwoThreadsNeverDeadlock) {
    const Watchdog watchdog;
    const MemberHandle a = make("a");
    // Gives the backward thread a duplicate: it names a's mutex twice, through a2 and a, and must
    // still take one level on it.
    const MemberHandle a2 = join("a2", a);
    const MemberHandle b = make("b");
    // With logging on, each round would add six entries, 36000 in all, that no check reads.
    a->log = nullptr;
    a2->log = nullptr;
    b->log = nullptr;
    constexpr int kRounds = 3000;
    auto run = [&](Handles objects) {
        for (int i = 0; i < kRounds; ++i) {
            // Both threads lock the lower mutex first whatever their lists say, so neither can
            // hold one group while waiting for a thread that holds the other.
            const ZOLMultiLock lock(objects);
            ++a->guarded;
            ++b->guarded;
        }
    };
    std::thread forward(run, Handles{a, b});
    std::thread backward(run, Handles{b, a2, a});
    forward.join();
    backward.join();
    // Two threads with 3000 rounds each must give exactly 6000; less would mean that increments
    // overlapped.
    EXPECT_EQ(a->guarded, 2 * kRounds);
    EXPECT_EQ(b->guarded, 2 * kRounds);
}

}  // namespace
