// SPDX-License-Identifier: Apache-2.0
// ZOLCountedObjectTest.cpp
//
// Counted objects and the counted pointer: deletion at the last reference,
// copy, assignment and detach of ZOLCountedBase, tryRetain on uncounted, live
// and dying objects, reference traffic from many threads at once, and
// ZOLScopedRetain.

#include "ZOLCountedObject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ZOLTestBarrier.h"
#include "ZOLWatchdog.h"

namespace {

using zol_test::Watchdog;

// Atomic because the destructor runs on whichever thread drops the last reference. SetUp does not
// reset this counter, so an object leaked by one test also fails the TearDown of the tests after
// it in the same process.
std::atomic<int> liveCounted{0};
std::atomic<int> deletions{0};

/// Counted test object: counts instances and deletions and can run a probe
/// while its destructor is under way.
class Tracked : public ZOLCountedObject {
  public:
    Tracked() noexcept : ZOLCountedObject(0) { ++liveCounted; }

    // Runs on the releasing thread, inside the destructor. Whatever a probe captures by reference
    // must therefore outlive the last reference to the object.
    std::function<void(const Tracked&)> onDestroy;

  protected:
    // Protected, so a test cannot delete a Tracked or place it on the stack; it goes through
    // removeReference. The probe runs before the counters change and before the base class is
    // destroyed, so it can still call the counting methods on the object.
    ~Tracked() override {
        if (onDestroy) onDestroy(*this);
        --liveCounted;
        ++deletions;
    }
};

class ZOLCountedObjectTest : public ::testing::Test {
  protected:
    void SetUp() override { deletions = 0; }
    // Runs after the locals of the test body are gone, so holders declared there have already
    // released their objects.
    void TearDown() override { EXPECT_EQ(liveCounted.load(), 0); }

    // The object comes back with no reference and no owner. Each test has to take a reference and
    // drop it again, or liveCounted stays above zero at TearDown.
    static Tracked* make() {
        auto* object = new Tracked;
        EXPECT_NE(object, nullptr);
        return object;
    }
};

TEST_F(ZOLCountedObjectTest, StartsWithNoReference) {
    Tracked* object = make();
    EXPECT_EQ(object->getReferenceCount(), 0u);
    object->addReference();
    EXPECT_EQ(object->getReferenceCount(), 1u);
    // The count goes 0, 1, 0. Deletion comes with the drop to zero, not with being at zero, and
    // from here on the pointer dangles.
    object->removeReference();
    EXPECT_EQ(deletions.load(), 1);
}

TEST_F(ZOLCountedObjectTest, DeletedExactlyAtTheLastReference) {
    Tracked* object = make();
    for (int i = 0; i < 3; ++i) object->addReference();
    object->removeReference();
    object->removeReference();
    EXPECT_EQ(object->getReferenceCount(), 1u);
    EXPECT_EQ(liveCounted.load(), 1);
    // Three references less two leave one, so this call deletes. Only the static counters may be
    // read afterwards.
    object->removeReference();
    EXPECT_EQ(liveCounted.load(), 0);
    EXPECT_EQ(deletions.load(), 1);
}

TEST_F(ZOLCountedObjectTest, CountedBaseHoldsOneReferenceWhileSet) {
    Tracked* object = make();
    {
        ZOLCountedBase first(object);
        EXPECT_EQ(first.get(), object);
        EXPECT_TRUE(first);
        EXPECT_EQ(object->getReferenceCount(), 1u);
        {
            ZOLCountedBase second(first);
            EXPECT_EQ(second.get(), object);
            EXPECT_EQ(object->getReferenceCount(), 2u);
        }
        EXPECT_EQ(object->getReferenceCount(), 1u);
        EXPECT_EQ(deletions.load(), 0);
    }
    EXPECT_EQ(deletions.load(), 1);
}

TEST_F(ZOLCountedObjectTest, EmptyCountedBase) {
    ZOLCountedBase empty;
    EXPECT_EQ(empty.get(), nullptr);
    EXPECT_FALSE(empty);
    empty.detach();
    ZOLCountedBase copy(empty);
    EXPECT_FALSE(copy);
    copy = empty;
    EXPECT_FALSE(copy);
}

TEST_F(ZOLCountedObjectTest, AssignmentReferencesTheNewAndReleasesTheOld) {
    Tracked* first = make();
    Tracked* second = make();
    ZOLCountedBase a(first);
    ZOLCountedBase b(second);

    // The count of `second` goes from 1 to 2, while that of `first` goes from 1 to 0.
    a = b;
    EXPECT_EQ(a.get(), second);
    EXPECT_EQ(second->getReferenceCount(), 2u);
    EXPECT_EQ(deletions.load(), 1);  // `first` went with its only reference

    a = nullptr;
    EXPECT_FALSE(a);
    EXPECT_EQ(second->getReferenceCount(), 1u);

    Tracked* third = make();
    // Since `a` was cleared, `b` holds the only reference to `second`, so replacing it deletes
    // that object and brings deletions to 2.
    b = third;
    EXPECT_EQ(deletions.load(), 2);
    EXPECT_EQ(third->getReferenceCount(), 1u);
}

TEST_F(ZOLCountedObjectTest, AssigningTheHeldObjectKeepsIt) {
    Tracked* object = make();
    ZOLCountedBase holder(object);
    ZOLCountedBase& alias = holder;
    // A self-assignment with the count at 1. If the old reference were released before the new one
    // was taken, the object would be deleted here; assigning the raw pointer below has the same
    // hazard.
    holder = alias;
    EXPECT_EQ(object->getReferenceCount(), 1u);
    holder = object;
    EXPECT_EQ(object->getReferenceCount(), 1u);
    EXPECT_EQ(deletions.load(), 0);
    EXPECT_EQ(holder.get(), object);
}

TEST_F(ZOLCountedObjectTest, DetachReleasesAndEmpties) {
    Tracked* object = make();
    ZOLCountedBase a(object);
    ZOLCountedBase b(a);
    a.detach();
    EXPECT_FALSE(a);
    EXPECT_EQ(object->getReferenceCount(), 1u);
    a.detach();  // a second detach is harmless
    EXPECT_EQ(object->getReferenceCount(), 1u);
    b.detach();
    EXPECT_EQ(deletions.load(), 1);
}

TEST_F(ZOLCountedObjectTest, TryRetainLeavesAnUncountedObjectAlone) {
    Tracked* object = make();
    // This result adds no reference, so no removeReference is due for it.
    EXPECT_EQ(object->tryRetain(), ZOLCountedObject::RetainResult::Uncounted);
    EXPECT_EQ(object->getReferenceCount(), 0u);
    ZOLCountedBase holder(object);  // disposes of it
}

TEST_F(ZOLCountedObjectTest, TryRetainAddsAReferenceToALiveObject) {
    Tracked* object = make();
    ZOLCountedBase holder(object);
    // Retained obliges the caller to call removeReference. The count goes to 2, the detach leaves
    // 1, and the explicit release deletes the object.
    EXPECT_EQ(object->tryRetain(), ZOLCountedObject::RetainResult::Retained);
    EXPECT_EQ(object->getReferenceCount(), 2u);
    holder.detach();
    EXPECT_EQ(deletions.load(), 0);
    object->removeReference();
    EXPECT_EQ(deletions.load(), 1);
}

TEST_F(ZOLCountedObjectTest, TryRetainNeverRevivesADyingObject) {
    Tracked* object = make();
    // Both start values differ from the expected ones, so the test also fails if the probe never
    // runs.
    ZOLCountedObject::RetainResult seen = ZOLCountedObject::RetainResult::Retained;
    unsigned countSeen = 99;
    // The probe finds a count of 0, just as on a new object, yet expects Dying and not Uncounted:
    // tryRetain has to tell a count that has fallen to zero from one that never rose.
    object->onDestroy = [&](const Tracked& self) {
        seen = self.tryRetain();
        countSeen = self.getReferenceCount();
    };
    ZOLCountedBase holder(object);
    holder.detach();
    EXPECT_EQ(seen, ZOLCountedObject::RetainResult::Dying);
    EXPECT_EQ(countSeen, 0u);
    EXPECT_EQ(deletions.load(), 1);
}

// However the count ran down to none (from one reference, from many taken
// and dropped, from a first reference that a walker's retain joined), the
// destructor sees a dying object, never an uncounted one.
class ZOLCountedObjectRunDownTest : public ZOLCountedObjectTest,
                                    public testing::WithParamInterface<int> {};

TEST_P(ZOLCountedObjectRunDownTest, ALastReleaseLeavesTheDyingMark) {
    const int extra = GetParam();
    Tracked* object = make();
    ZOLCountedObject::RetainResult seen = ZOLCountedObject::RetainResult::Retained;
    object->onDestroy = [&](const Tracked& self) { seen = self.tryRetain(); };
    ZOLCountedBase holder(object);
    for (int i = 0; i < extra; ++i) {
        ASSERT_EQ(object->tryRetain(), ZOLCountedObject::RetainResult::Retained);
        object->addReference();
    }
    EXPECT_EQ(object->getReferenceCount(), 1u + 2u * static_cast<unsigned>(extra));
    for (int i = 0; i < 2 * extra; ++i) object->removeReference();
    EXPECT_EQ(object->getReferenceCount(), 1u);
    EXPECT_EQ(deletions.load(), 0);
    holder.detach();
    EXPECT_EQ(seen, ZOLCountedObject::RetainResult::Dying);
    EXPECT_EQ(deletions.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(References, ZOLCountedObjectRunDownTest, testing::Values(0, 1, 1000));

TEST_F(ZOLCountedObjectTest, RecordIsTheCountedRoot) {
    Tracked* object = make();
    ZOLCountedBase holder(object);
    // Tracked declares no record of its own, so it reports that of its base. Comparing addresses
    // checks that it is the same record, not an equal one.
    EXPECT_EQ(&object->getClassInfo(), &ZOLCountedObject::ClassInfo());
    EXPECT_EQ(object->getClassName(), "ZOLCountedObject");
    EXPECT_TRUE(object->isDerivedFrom(ZOLDynamicObject::ClassInfo()));
    // The counted root builds no copies of its own.
    EXPECT_EQ(object->duplicateObject(ZOLDynamicObject::CopyDefault), nullptr);
    EXPECT_EQ(object->replicateObject(), nullptr);
}

// The barriers are sized from this number. A barrier expecting more threads than arrive would
// block them.
constexpr int kThreads = 8;

TEST_F(ZOLCountedObjectTest, ConcurrentAddAndRemoveEndInOneDeletion) {
    Watchdog watchdog(std::chrono::seconds(60));
    Tracked* object = make();
    // This reference keeps the count at 1 or more while the threads run, so none of their releases
    // can be the last.
    ZOLCountedBase holder(object);
    ZOLTestBarrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < 20000; ++i) {
                // Neighbouring threads take opposite branches at the same step: at i = 0 even
                // threads use the raw calls and odd ones the counted pointers. Each thread makes
                // 10000 passes through either branch.
                if ((i + t) % 2 == 0) {
                    object->addReference();
                    object->removeReference();
                } else {
                    // Reading `holder` without a lock works because no thread changes it before
                    // the join. Each pass takes two references and drops both at the closing
                    // brace.
                    ZOLCountedBase local(holder.get());
                    ZOLCountedBase copy(local);
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(object->getReferenceCount(), 1u);
    EXPECT_EQ(deletions.load(), 0);
    holder.detach();
    EXPECT_EQ(deletions.load(), 1);
}

TEST_F(ZOLCountedObjectTest, SimultaneousLastReleasesDeleteOnce) {
    Watchdog watchdog(std::chrono::seconds(60));
    constexpr int kRounds = 200;
    std::vector<Tracked*> objects;
    for (int r = 0; r < kRounds; ++r) {
        Tracked* object = make();
        // One reference for each thread, all taken before any thread starts. With eight threads
        // the count begins at 8, and whichever release comes last deletes the object.
        for (int t = 0; t < kThreads; ++t) object->addReference();
        objects.push_back(object);
    }
    ZOLTestBarrier round(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (Tracked* object : objects) {
                // The threads meet again for each object, so their releases fall close together;
                // without this they would drift apart and seldom compete for the last one. After
                // its own release a thread must not touch the object.
                round.arrive_and_wait();
                object->removeReference();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(deletions.load(), kRounds);
}

TEST_F(ZOLCountedObjectTest, WalkersRetainingFromARegistryNeverReviveTheDying) {
    Watchdog watchdog(std::chrono::seconds(60));
    constexpr int kRounds = 100;
    std::atomic<int> retained{0};
    std::atomic<int> dying{0};
    for (int r = 0; r < kRounds; ++r) {
        // A registry that the object leaves in its destructor, as a lock group
        // or a subscription list would: walkers find it there unreferenced.
        std::mutex registryLock;
        Tracked* registered = make();
        // The destructor has to take the lock before it can finish. A walker that holds the lock
        // and sees a non-null pointer can thus call tryRetain on it even when the count is already
        // zero, because the memory cannot go until the lock is released.
        registered->onDestroy = [&](const Tracked& self) {
            std::lock_guard<std::mutex> lock(registryLock);
            EXPECT_EQ(registered, &self);
            registered = nullptr;
        };
        // Held on the heap so that the reference can be dropped at a chosen moment while the
        // walkers run.
        auto* owner = new ZOLCountedBase(registered);
        // One place more than there are walkers, for the test thread that drops the owner's
        // reference.
        ZOLTestBarrier start(kThreads + 1);
        std::vector<std::thread> walkers;
        for (int t = 0; t < kThreads; ++t) {
            walkers.emplace_back([&] {
                start.arrive_and_wait();
                for (int i = 0; i < 50; ++i) {
                    const ZOLCountedObject* found = nullptr;
                    {
                        std::lock_guard<std::mutex> lock(registryLock);
                        if (registered == nullptr) return;
                        switch (registered->tryRetain()) {
                            case ZOLCountedObject::RetainResult::Retained:
                                found = registered;
                                ++retained;
                                break;
                            case ZOLCountedObject::RetainResult::Dying:
                                ++dying;
                                break;
                            // The owner took its reference before any walker started, so the count
                            // has already left its initial state.
                            case ZOLCountedObject::RetainResult::Uncounted:
                                ADD_FAILURE() << "a referenced object reported uncounted";
                                break;
                        }
                    }
                    // Must stay outside the locked block. This may be the last reference, and the
                    // destructor's probe then locks registryLock on this same thread, which
                    // std::mutex does not allow while the thread already holds it.
                    if (found != nullptr) found->removeReference();
                }
            });
        }
        start.arrive_and_wait();
        delete owner;  // the owner's reference goes while walkers retain and release
        for (std::thread& walker : walkers) walker.join();
        // Read without the lock, since the walkers are joined. Each retained reference has been
        // released by now, so the destructor has run on this thread or on a walker.
        EXPECT_EQ(registered, nullptr);
    }
    EXPECT_EQ(deletions.load(), kRounds);
    EXPECT_EQ(liveCounted.load(), 0);
    // How often the race was actually met; informative, not asserted.
    RecordProperty("retained", retained.load());
    RecordProperty("dying", dying.load());
}

}  // namespace

namespace {

class ZOLScopedRetainTest : public ZOLCountedObjectTest {};

// The scope's reference outlives every other one: the object goes at its end.
TEST_F(ZOLScopedRetainTest, HoldsALiveObjectUntilTheScopeEnds) {
    Tracked* object = make();
    ZOLCountedBase holder(object);
    {
        const ZOLScopedRetain keep(object);
        EXPECT_EQ(keep.result(), ZOLCountedObject::RetainResult::Retained);
        EXPECT_TRUE(keep.holds());
        EXPECT_EQ(object->getReferenceCount(), 2u);
        // The count falls from 2 to 1, leaving the reference of `keep` as the last one, which the
        // closing brace drops.
        holder.detach();
        EXPECT_EQ(deletions.load(), 0);
    }
    EXPECT_EQ(deletions.load(), 1);
}

TEST_F(ZOLScopedRetainTest, LeavesUncountedDyingAndNullObjectsAlone) {
    Tracked* object = make();
    {
        const ZOLScopedRetain keep(object);
        EXPECT_EQ(keep.result(), ZOLCountedObject::RetainResult::Uncounted);
        EXPECT_FALSE(keep.holds());
    }
    // A scope that retained nothing must release nothing, so the count is still 0 after it.
    EXPECT_EQ(object->getReferenceCount(), 0u);
    ZOLCountedObject::RetainResult seen = ZOLCountedObject::RetainResult::Retained;
    bool heldWhileDying = true;
    object->onDestroy = [&](const Tracked& self) {
        // This scope ends inside the destructor. A release at that point would drop a reference
        // that was never taken.
        const ZOLScopedRetain keep(&self);
        seen = keep.result();
        heldWhileDying = keep.holds();
    };
    // The temporary raises the count from 0 to 1 and detach drops it again, which runs the probe
    // before the next line.
    ZOLCountedBase(object).detach();
    EXPECT_EQ(seen, ZOLCountedObject::RetainResult::Dying);
    EXPECT_FALSE(heldWhileDying);
    EXPECT_EQ(deletions.load(), 1);
    const ZOLScopedRetain none(nullptr);
    EXPECT_FALSE(none.holds());
}

// An adopted reference is dropped at the end of the scope, also on unwinding.
TEST_F(ZOLScopedRetainTest, AdoptedReferenceIsDroppedWhenTheScopeUnwinds) {
    Tracked* object = make();
    // The reference that `drop` takes over. Adopting adds none, so the count stays 1 inside the
    // scope and unwinding brings it to 0.
    object->addReference();
    EXPECT_THROW(
        {
            const ZOLScopedRetain drop(object, ZOLScopedRetain::adopt);
            EXPECT_EQ(object->getReferenceCount(), 1u);
            throw std::runtime_error("unwind");
        },
        std::runtime_error);
    EXPECT_EQ(deletions.load(), 1);
}

}  // namespace
