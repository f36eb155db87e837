// SPDX-License-Identifier: Apache-2.0
// ZOLWeakHandleTest.cpp
//
// Weak handles: they keep nothing alive, lock while the object lives and not
// after, share one side block per object that only weak references make,
// compare and hash by identity after the object died, and lock safely while
// another thread drops the last strong reference.

#include "ZOLWeakHandle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ZOLExtrasTestSupport.h"
#include "ZOLUndoStack.h"

namespace {

using zol_extras_test::Live;
using zol_extras_test::Watchdog;

class Shape : public ZOLSharedObject {
  public:
    Shape() = default;
    using ZOLSharedObject::orphanObject;
    int value = 0;
    // Set when the destructor begins; a lock that succeeded must never see it.
    std::atomic<bool> dying{false};

  protected:
    ~Shape() override { dying.store(true); }

  private:
    Live<Shape> live;
};

class Label : public Shape {
  public:
    Label() = default;

  protected:
    ~Label() override = default;
};

using Weak = ZOLWeakHandle<Shape>;
using WeakConst = ZOLWeakConstHandle<Shape>;

static_assert(std::is_nothrow_copy_constructible_v<Weak> &&
              std::is_nothrow_move_constructible_v<Weak> &&
              std::is_nothrow_copy_assignable_v<Weak> && std::is_nothrow_move_assignable_v<Weak> &&
              std::is_nothrow_destructible_v<Weak>);
static_assert(std::is_nothrow_copy_constructible_v<WeakConst> &&
              std::is_nothrow_move_constructible_v<WeakConst> &&
              std::is_nothrow_destructible_v<WeakConst>);
static_assert(
    noexcept(std::declval<Weak&>().lock()) && noexcept(std::declval<Weak&>().expired()) && noexcept(
        std::declval<Weak&>().reset()) && noexcept(std::declval<WeakConst&>().lock()));
static_assert(std::is_same_v<decltype(std::declval<Weak&>().lock()), ZOLSharedRef<Shape>>);
static_assert(
    std::is_same_v<decltype(std::declval<WeakConst&>().lock()), ZOLSharedConstRef<Shape>>);
static_assert(!std::is_convertible_v<Shape*, Weak>, "built from a pointer only explicitly");
static_assert(std::is_convertible_v<ZOLWeakHandle<Label>, Weak>);
static_assert(!std::is_convertible_v<Weak, ZOLWeakHandle<Label>>);
static_assert(!std::is_constructible_v<Weak, ZOLSharedConstPointer<Shape>>,
              "a const handle gives only a const weak handle");

class ZOLWeakHandleTest : public testing::Test {
  protected:
    void TearDown() override { EXPECT_EQ(Live<Shape>::instances.load(), 0) << "a shape leaked"; }
};

TEST_F(ZOLWeakHandleTest, KeepsNothingAliveAndLocksOnlyWhileTheObjectLives) {
    ZOLSharedHandle<Shape> strong(new Shape);
    const Weak weak(strong);
    EXPECT_EQ(strong->getReferenceCount(), 1u);
    EXPECT_FALSE(weak.expired());
    {
        const ZOLSharedRef<Shape> live = weak.lock();
        ASSERT_TRUE(live);
        EXPECT_EQ(live.get(), strong.get());
        EXPECT_EQ(strong->getReferenceCount(), 2u);
    }
    EXPECT_EQ(strong->getReferenceCount(), 1u);
    strong = nullptr;
    EXPECT_EQ(Live<Shape>::instances.load(), 0) << "the weak handle kept the shape alive";
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(weak.lock());
    EXPECT_TRUE(weak.isBound());
}

// Every source a weak handle is made from refers to the same object and
// shares its one side block.
TEST_F(ZOLWeakHandleTest, IsMadeFromEveryKindOfStrongReference) {
    const ZOLSharedHandle<Label> handle(new Label);
    const ZOLSharedConstPointer<Shape> constPointer(handle.get());
    const ZOLSharedRef<Label> ref(handle);
    const ZOLSharedConstRef<Shape> constRef(handle);
    const Weak fromHandle(handle);
    const std::vector<Weak> weaks{fromHandle, Weak(ref), Weak(handle.get()),
                                  ZOLWeakHandle<Label>(handle)};
    const std::vector<WeakConst> consts{WeakConst(constPointer),
                                        WeakConst(constRef),
                                        WeakConst(handle),
                                        WeakConst(ref),
                                        WeakConst(static_cast<const Shape*>(handle.get())),
                                        WeakConst(fromHandle)};
    for (const Weak& weak : weaks) {
        EXPECT_EQ(weak, fromHandle);
        EXPECT_EQ(weak.lock().get(), handle.get());
    }
    for (const WeakConst& weak : consts) {
        EXPECT_EQ(weak, consts.front());
        EXPECT_EQ(weak.identity(), fromHandle.identity());
        EXPECT_EQ(weak.lock().get(), handle.get());
    }
    EXPECT_EQ(handle->getReferenceCount(), 4u) << "only the four strong holders count";
}

TEST_F(ZOLWeakHandleTest, MakesTheSideBlockOnlyWhenFirstWeaklyReferenced) {
    const ZOLSharedHandle<Shape> strong(new Shape);
    const ZOLSharedHandle<Shape> copy(strong);
    EXPECT_FALSE(strong->hasWeakBlock()) << "strong references alone make no side block";
    Weak first(strong);
    EXPECT_TRUE(strong->hasWeakBlock());
    const Weak second(copy);
    EXPECT_EQ(first.identity(), second.identity());
    first.reset();
    EXPECT_FALSE(first.isBound());
    EXPECT_TRUE(first.expired());
    EXPECT_TRUE(second.lock()) << "resetting one weak handle leaves the others";
}

TEST_F(ZOLWeakHandleTest, CopiesMovesAndResetsLikeAValue) {
    const ZOLSharedHandle<Shape> a(new Shape);
    const ZOLSharedHandle<Shape> b(new Shape);
    Weak weakA(a);
    Weak weakB(b);
    Weak copy = weakA;
    EXPECT_EQ(copy, weakA);
    copy = weakB;
    EXPECT_EQ(copy, weakB);
    const Weak& alias = copy;
    copy = alias;  // self-assignment keeps the referent
    EXPECT_EQ(copy.lock().get(), b.get());
    Weak moved = std::move(copy);
    EXPECT_FALSE(copy.isBound());
    EXPECT_EQ(moved.lock().get(), b.get());
    moved = std::move(weakA);
    EXPECT_EQ(moved.lock().get(), a.get());
    moved.swap(weakB);
    EXPECT_EQ(moved.lock().get(), b.get());
    EXPECT_EQ(weakB.lock().get(), a.get());
    moved = nullptr;
    EXPECT_FALSE(moved.lock());
    EXPECT_EQ(moved, Weak());
}

TEST_F(ZOLWeakHandleTest, AnEmptyWeakHandleIsExpiredAndEqualToEveryEmptyOne) {
    const Weak empty;
    const Weak fromNull(static_cast<Shape*>(nullptr));
    const ZOLSharedHandle<Shape> none;
    EXPECT_TRUE(empty.expired());
    EXPECT_FALSE(empty.lock());
    EXPECT_EQ(empty, fromNull);
    EXPECT_EQ(empty, Weak(none));
    EXPECT_EQ(std::hash<Weak>()(empty), std::hash<Weak>()(fromNull));
    EXPECT_FALSE(WeakConst().lock());
}

// A weak handle keys a map by the object's identity, also after the object
// has gone, and a later object is never taken for the dead one.
TEST_F(ZOLWeakHandleTest, KeysAnUnorderedMapByIdentityAfterTheObjectDied) {
    std::unordered_map<Weak, int> positions;
    std::unordered_set<WeakConst> seen;
    ZOLSharedHandle<Shape> first(new Shape);
    const ZOLSharedHandle<Shape> second(new Shape);
    positions[Weak(first)] = 1;
    positions[Weak(second)] = 2;
    seen.insert(WeakConst(first));
    const Weak deadKey(first);
    first = nullptr;
    EXPECT_TRUE(deadKey.expired());
    EXPECT_EQ(positions.at(deadKey), 1);
    EXPECT_EQ(positions.at(Weak(second)), 2);
    EXPECT_EQ(seen.count(WeakConst(deadKey)), 1u);

    const ZOLSharedHandle<Shape> later(new Shape);  // may reuse the dead one's address
    EXPECT_NE(Weak(later), deadKey);
    EXPECT_EQ(positions.count(Weak(later)), 0u);
    EXPECT_EQ(positions.size(), 2u);
}

// An object that no strong reference holds yet (inside its own constructor)
// locks as empty; once held, it locks.
TEST_F(ZOLWeakHandleTest, AnObjectNotYetReferencedLocksAsEmpty) {
    class SelfWatching : public Shape {
      public:
        SelfWatching() : self(this) { lockedInConstructor = static_cast<bool>(self.lock()); }
        Weak self;
        bool lockedInConstructor = true;

      protected:
        ~SelfWatching() override = default;
    };
    const ZOLSharedHandle<SelfWatching> strong(new SelfWatching);
    EXPECT_FALSE(strong->lockedInConstructor);
    EXPECT_EQ(strong->self.lock().get(), strong.get());
}

// Inside the object's own destructor, its weak handles lock as empty.
TEST_F(ZOLWeakHandleTest, LocksAsEmptyOnceTheDestructorHasBegun) {
    class Watched : public Shape {
      public:
        explicit Watched(bool* lockedInDestructor_) : lockedInDestructor(lockedInDestructor_) {}
        Weak self;

      protected:
        ~Watched() override { *lockedInDestructor = static_cast<bool>(self.lock()); }

      private:
        bool* lockedInDestructor;
    };
    bool lockedInDestructor = true;
    ZOLSharedHandle<Watched> strong(new Watched(&lockedInDestructor));
    strong->self = Weak(strong);
    const Weak outside = strong->self;
    strong = nullptr;
    EXPECT_FALSE(lockedInDestructor);
    EXPECT_TRUE(outside.expired());
}

TEST_F(ZOLWeakHandleTest, LocksAnOrphanedObjectThatStillLives) {
    const ZOLSharedHandle<Shape> strong(new Shape);
    const Weak weak(strong);
    {
        const ZOLSharedHandle<Shape> writer(strong, ZOLSharedBase::WriteLock);
        strong->orphanObject();
    }
    EXPECT_TRUE(weak.lock()) << "orphaning is the owner's business, not the weak handle's";
}

// The last strong reference dropped on one thread while another locks: the
// locker gets a live object or nothing, the object is destroyed exactly once,
// and never while a locked reference holds it.
TEST_F(ZOLWeakHandleTest, LockRacesTheLastStrongReleaseSafely) {
    const Watchdog watchdog;
    constexpr int kRounds = 20000;
    ZOLTestBarrier start(2);
    std::vector<ZOLSharedRef<Shape>> strongs;
    std::vector<Weak> weaks;
    strongs.reserve(kRounds);
    weaks.reserve(kRounds);
    for (int i = 0; i < kRounds; ++i) {
        strongs.emplace_back(new Shape);
        weaks.emplace_back(strongs.back());
    }
    std::atomic<int> sawDying{0};
    int locked = 0;
    std::thread releaser([&] {
        for (int i = 0; i < kRounds; ++i) {
            if (i % 64 == 0) start.arrive_and_wait();
            strongs[i].reset();
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        if (i % 64 == 0) start.arrive_and_wait();
        if (const ZOLSharedRef<Shape> live = weaks[i].lock()) {
            ++locked;
            if (live->dying.load()) ++sawDying;
            live->value = i;  // the object is ours to use
        }
    }
    releaser.join();
    EXPECT_EQ(sawDying.load(), 0);
    EXPECT_EQ(Live<Shape>::instances.load(), 0);
    for (const Weak& weak : weaks) EXPECT_TRUE(weak.expired());
    RecordProperty("locked", locked);
}

// Several threads make the first weak handles of one object at once, copy
// them and lock them while the last strong reference goes: one side block,
// one destruction.
TEST_F(ZOLWeakHandleTest, ThreadsShareOneSideBlockMadeConcurrently) {
    const Watchdog watchdog;
    constexpr int kThreads = 4;
#if defined(_WIN32)
    constexpr int kRounds = 100;  // a barrier's wake-up is slow under wine
#else
    constexpr int kRounds = 500;
#endif
    // The threads live for all rounds; each round starts and ends at a barrier.
    ZOLTestBarrier start(kThreads + 1);
    ZOLTestBarrier done(kThreads + 1);
    std::vector<ZOLSharedRef<Shape>> perThread(kThreads);
    std::vector<const void*> identities(kThreads);
    std::atomic<int> sawDying{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                start.arrive_and_wait();
                {
                    const Weak weak(perThread[t]);
                    identities[t] = weak.identity();
                    perThread[t].reset();
                    const Weak copy = weak;
                    if (const ZOLSharedRef<Shape> live = copy.lock()) {
                        if (live->dying.load()) ++sawDying;
                    }
                }
                done.arrive_and_wait();
            }
        });
    }
    for (int round = 0; round < kRounds; ++round) {
        ZOLSharedRef<Shape> strong(new Shape);
        for (auto& ref : perThread) ref = strong;
        start.arrive_and_wait();
        strong.reset();
        done.arrive_and_wait();
        for (const void* identity : identities) EXPECT_EQ(identity, identities.front());
        EXPECT_EQ(Live<Shape>::instances.load(), 0);
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(sawDying.load(), 0);
}

// ---- weak handles captured by undo records and queued tasks ----

// A priced document whose records capture a weak handle to it, so that the
// journal does not keep it alive.
class Priced : public ZOLNotificationAgent {
  public:
    Priced() = default;
    void setPrice(ZOLUndoStack& journal, int cents) {
        const int old = price;
        price = cents;
        const ZOLWeakHandle<Priced> self(this);
        journal.record(
            [self, old] {
                if (const ZOLSharedRef<Priced> live = self.lock()) live->price = old;
            },
            [self, cents] {
                if (const ZOLSharedRef<Priced> live = self.lock()) live->price = cents;
            });
    }
    int price = 0;

  protected:
    ~Priced() override = default;

  private:
    Live<Priced> live;
};

TEST(ZOLWeakHandleUseTest, UndoRecordsCapturingAWeakHandleKeepNothingAlive) {
    ZOLSharedHandle<Priced> doc(new Priced);
    const ZOLSharedHandle<ZOLUndoStack> journal = ZOLUndoStack::create(doc);
    for (int cents : {100, 200}) {
        const ZOLSharedHandle<Priced> writer(doc, ZOLSharedBase::WriteLock);
        doc->setPrice(*journal, cents);
    }
    journal->undo();
    EXPECT_EQ(doc->price, 100) << "a live document is undone as with a handle";
    journal->redo();
    EXPECT_EQ(doc->price, 200);

    doc = nullptr;
    EXPECT_EQ(Live<Priced>::instances.load(), 0) << "the journal kept the document alive";
    EXPECT_TRUE(journal->canUndo());
    journal->undo();  // the records find nothing to change
    journal->undo();
    EXPECT_FALSE(journal->canUndo());
}

// Tasks handed to another thread that capture weak handles: they act on a
// live object and do nothing once it has gone.
TEST(ZOLWeakHandleUseTest, QueuedTasksCapturingAWeakHandleDoNothingOnceTheObjectWent) {
    const Watchdog watchdog;
    ZOLSharedHandle<Shape> kept(new Shape);
    ZOLSharedHandle<Shape> dropped(new Shape);
    std::vector<std::function<void()>> tasks;
    std::atomic<int> ran{0};
    for (const ZOLSharedHandle<Shape>* target : {&kept, &dropped}) {
        tasks.push_back([weak = Weak(*target), &ran] {
            if (const ZOLSharedRef<Shape> live = weak.lock()) {
                const ZOLSharedHandle<Shape> writer(live, ZOLSharedBase::WriteLock);
                ++live->value;
                ++ran;
            }
        });
    }
    dropped = nullptr;
    EXPECT_EQ(Live<Shape>::instances.load(), 1) << "a task kept its object alive";
    std::thread worker([&tasks] {
        for (auto& task : tasks) task();
    });
    worker.join();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(kept->value, 1);
    kept = nullptr;
    EXPECT_EQ(Live<Shape>::instances.load(), 0);
}

}  // namespace
