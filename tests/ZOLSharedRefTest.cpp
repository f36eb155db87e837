// SPDX-License-Identifier: Apache-2.0
// ZOLSharedRefTest.cpp
//
// The reference-only handles: noexcept destruction and moves, references
// counted through copies, moves and resets, conversion to locking handles,
// and use across std::thread, std::jthread and std::async, in a growing
// std::vector and in std::optional.

#include "ZOLSharedRef.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "ZOLExtrasTestSupport.h"
#include "ZOLSharedHandle.h"

namespace {

using zol_extras_test::Live;
using zol_extras_test::Watchdog;

// The counted object that the Ref tests share. It is created with new, handed to refs and handles,
// and destroyed when the last of them lets go; Live tracks how many exist, so a test can see both
// a leak and a release that comes too early. Threads change it only through a handle that holds
// the write level.
class Counter : public ZOLSharedObject {
  public:
    // The caller holds the write level.
    void add(int n) { value += n; }
    // A plain int, guarded by the write level. The thread test reads it without a lock, but only
    // once the worker has finished.
    int value = 0;

  protected:
    // Protected, so a test can neither put a counter on the stack nor delete one past its
    // reference count.
    ~Counter() override = default;

  private:
    Live<Counter> live;
};

using Ref = ZOLSharedRef<Counter>;

// Containers and thread closures rely on these: std::vector, for example, moves copyable elements
// while growing only if their move cannot throw, and copies them otherwise.
static_assert(std::is_nothrow_destructible_v<Ref> && std::is_nothrow_move_constructible_v<Ref> &&
              std::is_nothrow_move_assignable_v<Ref> && std::is_nothrow_copy_constructible_v<Ref>);
static_assert(std::is_nothrow_destructible_v<ZOLSharedConstRef<Counter>>);
// An implicit conversion would let a call with a bare pointer build a temporary ref, whose end
// could drop the count from 1 to 0 and delete the object under the caller.
static_assert(!std::is_convertible_v<Counter*, Ref>, "built from a pointer only explicitly");
static_assert(!std::is_nothrow_destructible_v<ZOLSharedHandle<Counter>>,
              "the handle this replaces for threads");

class ZOLSharedRefTest : public testing::Test {
  protected:
    // Runs after the test body, when its local refs are gone, so a counter still alive here has a
    // reference that was never given back.
    void TearDown() override {
        EXPECT_EQ(Live<Counter>::instances.load(), 0) << "a counter leaked";
    }
};

TEST_F(ZOLSharedRefTest, CountsOneReferencePerRefAndNeverLocks) {
    Ref a(new Counter);
    EXPECT_EQ(a->getReferenceCount(), 1u);
    Ref b = a;
    EXPECT_EQ(a->getReferenceCount(), 2u);
    Ref c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(a->getReferenceCount(), 2u);
    {
        // This block adds two references and one write level. Leaving it undoes both, so the count
        // is back at 2, for a and c, when c is reset.
        const ZOLSharedHandle<Counter> locked(a, ZOLSharedBase::WriteLock);
        const Ref fromLocked = locked;  // the lock stays with the handle
        EXPECT_TRUE(locked.isAcquired());
        EXPECT_EQ(a->getNestingLevel(), -1);
    }
    EXPECT_FALSE(a->isLocked());
    c.reset();
    EXPECT_EQ(a->getReferenceCount(), 1u);
    a = nullptr;
    EXPECT_EQ(Live<Counter>::instances.load(), 0);
}

TEST_F(ZOLSharedRefTest, ConvertsToHandlesWhereverOneIsExpected) {
    const Ref ref(new Counter);
    const ZOLSharedHandle<ZOLSharedObject> base = ref;
    EXPECT_EQ(base.get(), ref.get());
    EXPECT_FALSE(base.isAcquired());
    EXPECT_TRUE(ref->sharesLockWith(ref));  // takes a ZOLSharedHandle<ZOLSharedObject>
    const ZOLSharedConstRef<Counter> constRef = ref;
    const ZOLSharedConstPointer<Counter> reader(constRef, ZOLSharedBase::ReadLock);
    EXPECT_TRUE(reader.isAcquired());
    // Four holders: ref, base, constRef and reader. The temporary handle made for sharesLockWith
    // has already given its reference back.
    EXPECT_EQ(ref->getReferenceCount(), 4u);
}

// Each case passes a ref to another thread in one way, which locks and
// changes the object there and drops the ref.
struct ThreadCase {
    // Becomes part of the generated test name, so it must be unique and a valid name for
    // GoogleTest.
    const char* name;
    // Takes the ref by value, so the case owns it and must have finished with the object in the
    // other thread before it returns.
    void (*run)(Ref ref);
};

void addOnce(const Ref& ref) {
    const ZOLSharedHandle<Counter> writer(ref, ZOLSharedBase::WriteLock);
    writer->add(1);
}

class ZOLSharedRefThreadTest : public ZOLSharedRefTest,
                               public testing::WithParamInterface<ThreadCase> {};

TEST_P(ZOLSharedRefThreadTest, TravelsIntoALambdaOfAnotherThread) {
    const Watchdog watchdog;
    Ref ref(new Counter);
    Counter* const raw = ref.get();
    // Keeps the object alive after the case has dropped its refs, which makes the reads through
    // raw valid and leaves an expected count of exactly 1.
    const ZOLSharedHandle<Counter> kept = ref;
    GetParam().run(std::move(ref));
    EXPECT_EQ(raw->value, 1);
    EXPECT_EQ(raw->getReferenceCount(), 1u) << "the thread's references are gone";
    EXPECT_FALSE(raw->isLocked());
}

INSTANTIATE_TEST_SUITE_P(
    ZOLSharedRef, ZOLSharedRefThreadTest,
    testing::Values(ThreadCase{"Thread",
                               [](Ref ref) {
                                   std::thread([ref = std::move(ref)] { addOnce(ref); }).join();
                               }},
                    ThreadCase{"JThread",
                               [](Ref ref) {
                                   // Captures a copy, so the caller's reset may run before, during
                                   // or after addOnce. The worker's destructor joins at the end of
                                   // the lambda.
                                   std::jthread worker([ref] { addOnce(ref); });
                                   ref.reset();
                               }},
                    ThreadCase{"Async",
                               [](Ref ref) {
                                   // get() waits for the task and rethrows what it threw; in the
                                   // two cases above, an escaping exception would end the program.
                                   std::async(std::launch::async, [ref = std::move(ref)] {
                                       addOnce(ref);
                                   }).get();
                               }}),
    [](const testing::TestParamInfo<ThreadCase>& info) { return info.param.name; });

TEST_F(ZOLSharedRefTest, AGrowingVectorMovesItsRefs) {
    std::vector<ZOLSharedHandle<Counter>> owners;
    std::vector<Ref> refs;
    for (int i = 0; i < 100; ++i) {
        owners.emplace_back(new Counter);
        refs.emplace_back(owners.back());
        // Checked after every insertion, so a reallocation that loses or doubles a reference shows
        // at once: each object has one owner and one ref.
        for (const Ref& ref : refs) ASSERT_EQ(ref->getReferenceCount(), 2u);
    }
    std::unordered_set<Ref> set(refs.begin(), refs.end());
    // Hashing and equality must tell the objects apart, so 100 different referents give 100
    // entries.
    EXPECT_EQ(set.size(), 100u);
    set.clear();
    refs.clear();
    for (const auto& owner : owners) EXPECT_EQ(owner->getReferenceCount(), 1u);
}

TEST_F(ZOLSharedRefTest, SitsInAnOptional) {
    std::optional<Ref> slot(std::in_place, new Counter);
    EXPECT_EQ((*slot)->getReferenceCount(), 1u);
    std::optional<Ref> copy(slot);
    EXPECT_EQ((*slot)->getReferenceCount(), 2u);
    copy.reset();
    // Taken before the move, since slot stays engaged afterwards but holds an empty ref.
    Counter* const raw = slot->get();
    std::optional<Ref> other(std::move(slot));
    EXPECT_EQ(raw->getReferenceCount(), 1u) << "moved, not copied";
    other.reset();
    EXPECT_EQ(Live<Counter>::instances.load(), 0);
}

// ---- assignment takes the source before it lets go of the old referent ----

/// A node of a singly linked list that holds the next node through `Holder`,
/// ZOLSharedRef or ZOLSharedHandle (whose base, ZOLSharedBase, keeps the same order).
template <template <class> class Holder>
class ListNode : public ZOLSharedObject {
  public:
    explicit ListNode(int value_) : value(value_) {}

    Holder<ListNode> next;
    const int value;

  protected:
    // With a ZOLSharedHandle as next, the implicit destructor would be allowed to throw, so
    // noexcept is spelled out. Destroying a node releases next, which frees the rest of the chain
    // if nothing else holds it.
    ~ListNode() noexcept override {}

  private:
    Live<ListNode> live;
};

template <template <class> class Holder>
struct HolderOf {
    using Node = ListNode<Holder>;
    using Link = Holder<Node>;

    // 1 -> 2 -> ... -> n, held by the returned link alone.
    static Link makeList(int n) {
        Link head;
        // Builds from the tail, putting each node in front: for n = 3 the head is 3, then 2 -> 3,
        // then 1 -> 2 -> 3. With n = 0 the link stays empty.
        for (int value = n; value > 0; --value) {
            Link node(new Node(value));
            node->next = std::move(head);
            head = std::move(node);
        }
        return head;
    }
    static std::vector<int> values(const Link& head) {
        std::vector<int> seen;
        // Walks by raw pointer and takes no references, so counts stay unchanged; head must keep
        // the list alive meanwhile.
        for (const Node* node = head.get(); node != nullptr; node = node->next.get()) {
            seen.push_back(node->value);
        }
        return seen;
    }
};

template <class H>
class ZOLSharedRefAssignmentTest : public testing::Test {
  protected:
    using Node = typename H::Node;
    void TearDown() override { EXPECT_EQ(Live<Node>::instances.load(), 0) << "a node leaked"; }
};

using Holders = testing::Types<HolderOf<ZOLSharedRef>, HolderOf<ZOLSharedHandle>>;
TYPED_TEST_SUITE(ZOLSharedRefAssignmentTest, Holders);

TYPED_TEST(ZOLSharedRefAssignmentTest, MoveFromAMemberOfTheReferent) {
    using Node = typename TypeParam::Node;
    auto head = TypeParam::makeList(3);
    // The source lies inside node 1, which only head keeps alive. Releasing node 1 first would
    // destroy the source and nodes 2 and 3 with it; taking node 2 first leaves node 1 with an
    // empty next, and only node 1 dies.
    head = std::move(head->next);
    ASSERT_EQ(TypeParam::values(head), (std::vector<int>{2, 3}));
    EXPECT_EQ(Live<Node>::instances.load(), 2);
    EXPECT_EQ(head->getReferenceCount(), 1u);
    while (head) head = std::move(head->next);
    EXPECT_EQ(Live<Node>::instances.load(), 0);
}

TYPED_TEST(ZOLSharedRefAssignmentTest, CopyFromAMemberOfTheReferent) {
    using Node = typename TypeParam::Node;
    auto head = TypeParam::makeList(3);
    // Node 2 is briefly counted twice, by head and by node 1's next; destroying node 1 brings it
    // back to 1.
    head = head->next;
    ASSERT_EQ(TypeParam::values(head), (std::vector<int>{2, 3}));
    EXPECT_EQ(Live<Node>::instances.load(), 2);
    EXPECT_EQ(head->getReferenceCount(), 1u);
    while (head) head = head->next;
    EXPECT_EQ(Live<Node>::instances.load(), 0);
}

TYPED_TEST(ZOLSharedRefAssignmentTest, SelfAssignmentKeepsTheReference) {
    auto head = TypeParam::makeList(2);
    auto& alias = head;  // through a reference, as generic code meets it
    // The only reference is both source and target, so releasing it first would take the count to
    // 0 and free the list.
    head = alias;
    EXPECT_EQ(TypeParam::values(head), (std::vector<int>{1, 2}));
    EXPECT_EQ(head->getReferenceCount(), 1u);
    head = std::move(alias);
    EXPECT_EQ(TypeParam::values(head), (std::vector<int>{1, 2}));
    EXPECT_EQ(head->getReferenceCount(), 1u);
    head->next = std::move(head->next);
    EXPECT_EQ(TypeParam::values(head), (std::vector<int>{1, 2}));
}

TYPED_TEST(ZOLSharedRefAssignmentTest, MoveFromAnotherHolderOfTheSameObjectDropsOneReference) {
    auto head = TypeParam::makeList(1);
    auto second = head;
    ASSERT_EQ(head->getReferenceCount(), 2u);
    // Both sides already point to the same object, yet the source must still be emptied and the
    // count fall from 2 to 1.
    head = std::move(second);
    EXPECT_FALSE(second);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->getReferenceCount(), 1u);
}

// The old referent's lock goes back before its reference, and after the new
// referent is taken over.
TEST(ZOLSharedHandleAssignmentTest, MoveFromAMemberOfALockedReferentReleasesItsLock) {
    using Node = ListNode<ZOLSharedHandle>;
    ZOLSharedHandle<Node> list = HolderOf<ZOLSharedHandle>::makeList(2);
    ZOLSharedHandle<Node> head(list, ZOLSharedBase::WriteLock);
    // Leaves head as the sole holder of node 1, so the assignment below must unlock and then
    // destroy it.
    list = nullptr;
    Node* const second = head->next.get();
    head = std::move(head->next);
    ASSERT_EQ(head.get(), second);
    // The write level belonged to node 1 and does not carry over to node 2, which next held
    // unlocked.
    EXPECT_FALSE(head.isAcquired());
    EXPECT_EQ(Live<Node>::instances.load(), 1);
    head = nullptr;
    EXPECT_EQ(Live<Node>::instances.load(), 0);
}

}  // namespace
