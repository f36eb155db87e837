// SPDX-License-Identifier: Apache-2.0
// ZOLFunctorTest.cpp
//
// Member functors: equality and order of bodies, copy (cloning), assignment,
// move, invocation with arguments and virtual dispatch, the callee accessors,
// and what a failed body allocation does.

#include "ZOLFunctor.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "ZOLDynamicObject.h"
#include "ZOLSysAllocation.h"

namespace {

/// A plain callee: not a dynamic object.
class Recorder {
  public:
    virtual ~Recorder() = default;
    void onValue(int value) { values.push_back(value); }
    // Negates the value, so a call that lands here instead of in onValue shows in the sign: 3 is
    // stored as -3.
    void onOtherValue(int value) { values.push_back(-value); }
    void onPair(int value, const std::string& text) {
        values.push_back(value);
        texts.push_back(text);
    }
    void onPing() { ++pings; }
    // Keeps the address and not the text, so the caller's own string can be told from an equal
    // copy. The pointer is good for as long as that string lives.
    void onAddress(const std::string& text) { addresses.push_back(&text); }
    // The offset tells which override ran: 1 is stored as 1001 here and as 2001 in
    // DerivedRecorder.
    virtual void onVirtual(int value) { values.push_back(1000 + value); }

    std::vector<int> values;
    std::vector<std::string> texts;
    std::vector<const std::string*> addresses;
    int pings = 0;
};

class DerivedRecorder : public Recorder {
  public:
    void onVirtual(int value) override { values.push_back(2000 + value); }
};

/// A callee that is a dynamic object.
class DynamicRecorder : public ZOLDynamicObject {
  public:
    DynamicRecorder() noexcept = default;
    void onValue(int value) { last = value; }
    int last = 0;
};

/// A dynamic callee whose dynamic-object part does not start the object.
struct Payload {
    virtual ~Payload() = default;
    int data[4] = {};
};
// Payload comes first among the bases, so its data pushes the ZOLDynamicObject part away from the
// start of the object. Swapping the bases would take away the address difference that
// DynamicCalleeIsTheDynamicObjectPart asserts.
class MixedRecorder : public Payload, public ZOLDynamicObject {
  public:
    MixedRecorder() noexcept = default;
    void onValue(int value) { data[0] = value; }
};

using IntFunctor = ZOLFunctor1<int>;
using LongFunctor = ZOLFunctor1<long>;
using PairFunctor = ZOLFunctor2<int, const std::string&>;
// These null pointers carry a type and no object: the first argument of ZOLMakeFunctor selects the
// functor type to build, so one member such as Recorder::onValue can be bound as an IntFunctor or
// as a LongFunctor.
const IntFunctor* const IntHookNil = nullptr;
const LongFunctor* const LongHookNil = nullptr;
const PairFunctor* const PairHookNil = nullptr;
const ZOLFunctor0* const PingHookNil = nullptr;
const ZOLFunctor1<const std::string&>* const AddressHookNil = nullptr;

class ZOLFunctorTest : public ::testing::Test {
  protected:
    // The failure plan is set through a free function and outlives a test object, so it is cleared
    // on both sides. A plan left armed by one test would otherwise hit the first allocation of
    // another.
    void SetUp() override { ZOLSysFailAllocations(0, 0); }
    void TearDown() override { ZOLSysFailAllocations(0, 0); }

    // Two callees of one type: functors bound to them with the same member differ in the callee
    // address alone.
    Recorder recorder;
    Recorder otherRecorder;
};

TEST_F(ZOLFunctorTest, SameCalleeAndMemberAreEqual) {
    const IntFunctor a = ZOLMakeFunctor(IntHookNil, &recorder, &Recorder::onValue);
    const IntFunctor b = ZOLMakeFunctor(IntHookNil, &recorder, &Recorder::onValue);
    // Fatal on failure, because the lines below dereference both bodies.
    ASSERT_TRUE(a.hasBody());
    // Each ZOLMakeFunctor call allocates a body of its own, so equality has to come from callee
    // and member and not from the body's address.
    EXPECT_NE(a.getBody(), b.getBody());
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    EXPECT_TRUE(a.getBody()->isEqual(*b.getBody()));
}

TEST_F(ZOLFunctorTest, OtherCalleeOrMemberIsUnequal) {
    const IntFunctor base = ZOLMakeFunctor(IntHookNil, &recorder, &Recorder::onValue);
    const IntFunctor otherCallee = ZOLMakeFunctor(IntHookNil, &otherRecorder, &Recorder::onValue);
    const IntFunctor otherMember = ZOLMakeFunctor(IntHookNil, &recorder, &Recorder::onOtherValue);
    // onVirtual has the same signature as onValue, so this body has the same type as base's and
    // differs in the member pointer alone.
    const IntFunctor virtualMember = ZOLMakeFunctor(IntHookNil, &recorder, &Recorder::onVirtual);
    EXPECT_NE(base, otherCallee);
    EXPECT_NE(base, otherMember);
    EXPECT_NE(base, virtualMember);
    EXPECT_NE(otherCallee, otherMember);
}

TEST_F(ZOLFunctorTest, OtherBodyTypeIsUnequal) {
    // The Recorder part sits at the address of the whole object, as the getCallee() comparison
    // below confirms. That leaves the static type of the callee as the one difference between the
    // first two functors.
    DerivedRecorder derived;
    Recorder* asBase = &derived;
    // Same callee address and member, but the body is typed on another class...
    const IntFunctor byDerived = ZOLMakeFunctor(IntHookNil, &derived, &Recorder::onValue);
    const IntFunctor byBase = ZOLMakeFunctor(IntHookNil, asBase, &Recorder::onValue);
    EXPECT_EQ(byDerived.getCallee(), byBase.getCallee());
    EXPECT_NE(byDerived, byBase);
    // ... or on another argument type.
    const LongFunctor byLong = ZOLMakeFunctor(LongHookNil, asBase, &Recorder::onValue);
    // Both orders are tried, since isEqual is a virtual call on one of the two bodies and has to
    // cope with a foreign type on either side.
    EXPECT_FALSE(byBase == byLong);
    EXPECT_FALSE(byLong == byBase);
    EXPECT_FALSE(byBase.getBody()->isEqual(*byLong.getBody()));
}

TEST_F(ZOLFunctorTest, EmptyFunctorsAreEqualOnlyToEachOther) {
    const IntFunctor empty;
    const IntFunctor otherEmpty;
    const PairFunctor emptyPair;
    const IntFunctor full = ZOLMakeFunctor(IntHookNil, &recorder, &Recorder::onValue);
    EXPECT_FALSE(empty.hasBody());
    EXPECT_EQ(empty.getBody(), nullptr);
    EXPECT_TRUE(empty == otherEmpty);
    // The argument lists differ, yet both functors lack a body, and that is enough to make them
    // equal.
    EXPECT_TRUE(empty == emptyPair);
    // A missing body is tried on the left and then on the right, so neither side may be
    // dereferenced unchecked.
    EXPECT_FALSE(empty == full);
    EXPECT_FALSE(full == empty);
}

TEST_F(ZOLFunctorTest, CopyClonesTheBody) {
    const IntFunctor original = ZOLMakeFunctor(IntHookNil, &recorder, &Recorder::onValue);
    const IntFunctor copy(original);
    ASSERT_TRUE(copy.hasBody());
    EXPECT_NE(copy.getBody(), original.getBody());
    EXPECT_EQ(copy, original);
    EXPECT_EQ(copy.getCallee(), &recorder);
    // Clone and original refer to the same recorder, which is not copied along with the body. The
    // two calls therefore fill one vector, in call order: 7, then 8.
    copy(7);
    original(8);
    EXPECT_EQ(recorder.values, (std::vector<int>{7, 8}));

    const IntFunctor empty;
    const IntFunctor emptyCopy(empty);
    EXPECT_FALSE(emptyCopy.hasBody());
}

TEST_F(ZOLFunctorTest, AssignmentReplacesTheBodyWithAClone) {
    const IntFunctor source = ZOLMakeFunctor(IntHookNil, &otherRecorder, &Recorder::onValue);
    // The target starts with another callee and another member. If part of the old binding
    // survived the assignment, the call with 3 would leave a value in recorder, or -3 in place of
    // 3.
    IntFunctor target = ZOLMakeFunctor(IntHookNil, &recorder, &Recorder::onOtherValue);
    target = source;
    EXPECT_EQ(target, source);
    EXPECT_NE(target.getBody(), source.getBody());
    target(3);
    EXPECT_EQ(otherRecorder.values, std::vector<int>{3});
    EXPECT_TRUE(recorder.values.empty());

    // Assigning from an empty functor removes the body; the next lines go the other way and give a
    // body to a functor that had none.
    target = IntFunctor();
    EXPECT_FALSE(target.hasBody());
    IntFunctor fromEmpty;
    fromEmpty = source;
    EXPECT_EQ(fromEmpty, source);
}

TEST_F(ZOLFunctorTest, SelfAssignmentKeepsTheBody) {
    IntFunctor functor = ZOLMakeFunctor(IntHookNil, &recorder, &Recorder::onValue);
    // Remembered so that the test sees more than equality: a clone would compare equal but have
    // another address.
    const auto* body = functor.getBody();
    const IntFunctor& alias = functor;
    // Source and target are the same object here. Giving up the old body before looking at the
    // source would lose the binding, so the body has to stay in place.
    functor = alias;
    EXPECT_EQ(functor.getBody(), body);
    functor(5);
    EXPECT_EQ(recorder.values, std::vector<int>{5});

    IntFunctor& movingAlias = functor;
    // The same check for move assignment. A moved-from functor ends up empty, but here the source
    // is also the target and must keep its body.
    functor = std::move(movingAlias);
    EXPECT_EQ(functor.getBody(), body);
}

TEST_F(ZOLFunctorTest, MoveTransfersTheBody) {
    IntFunctor original = ZOLMakeFunctor(IntHookNil, &recorder, &Recorder::onValue);
    const auto* body = original.getBody();
    IntFunctor moved(std::move(original));
    // The same address as before the move: the body changed hands and no clone was made.
    EXPECT_EQ(moved.getBody(), body);
    EXPECT_FALSE(original.hasBody());  // a moved-from functor is empty

    // This target already has a body, bound to otherRecorder. The move has to replace it, and the
    // 9 arriving in recorder shows that the new binding is the one called.
    IntFunctor target = ZOLMakeFunctor(IntHookNil, &otherRecorder, &Recorder::onValue);
    target = std::move(moved);
    EXPECT_EQ(target.getBody(), body);
    EXPECT_FALSE(moved.hasBody());
    target(9);
    EXPECT_EQ(recorder.values, std::vector<int>{9});
}

TEST_F(ZOLFunctorTest, InvokesWithEveryArity) {
    const ZOLFunctor0 ping = ZOLMakeFunctor(PingHookNil, &recorder, &Recorder::onPing);
    ping();
    ping();
    EXPECT_EQ(recorder.pings, 2);

    const PairFunctor pair = ZOLMakeFunctor(PairHookNil, &recorder, &Recorder::onPair);
    // The literal becomes a temporary std::string that lives to the end of this statement. That is
    // long enough, as onPair stores its own copy of the text.
    pair(4, "four");
    EXPECT_EQ(recorder.values, std::vector<int>{4});
    EXPECT_EQ(recorder.texts, std::vector<std::string>{"four"});

    const ZOLFunctor0 pingCopy(ping);
    EXPECT_EQ(pingCopy, ping);
    // The copy is bound to the same recorder, so the count goes on from 2 to 3.
    pingCopy();
    EXPECT_EQ(recorder.pings, 3);
}

TEST_F(ZOLFunctorTest, ReferenceArgumentsArePassedThrough) {
    const auto functor = ZOLMakeFunctor(AddressHookNil, &recorder, &Recorder::onAddress);
    const std::string text = "by reference";
    functor(text);
    // Fatal on failure, because the next line indexes the vector.
    ASSERT_EQ(recorder.addresses.size(), 1u);
    // A copy made anywhere between the functor's operator() and the member would have another
    // address, even with equal text.
    EXPECT_EQ(recorder.addresses[0], &text);
}

TEST_F(ZOLFunctorTest, VirtualMembersDispatchOnTheCallee) {
    DerivedRecorder derived;
    Recorder* asBase = &derived;
    // The body knows its callee as a Recorder, but calling through a pointer to a virtual member
    // looks up the override at run time. So derived gets 2000 + 1 and the plain recorder gets 1000
    // + 1.
    const IntFunctor functor = ZOLMakeFunctor(IntHookNil, asBase, &Recorder::onVirtual);
    functor(1);
    const IntFunctor plain = ZOLMakeFunctor(IntHookNil, &recorder, &Recorder::onVirtual);
    plain(1);
    EXPECT_EQ(derived.values, std::vector<int>{2001});
    EXPECT_EQ(recorder.values, std::vector<int>{1001});
}

TEST_F(ZOLFunctorTest, CalleeOfAPlainObject) {
    const IntFunctor functor = ZOLMakeFunctor(IntHookNil, &recorder, &Recorder::onValue);
    EXPECT_EQ(functor.getCallee(), static_cast<void*>(&recorder));
    EXPECT_EQ(functor.getBody()->callee(), static_cast<void*>(&recorder));
    // Recorder does not derive from ZOLDynamicObject, so there is no such part to return, although
    // getCallee() still gives the address.
    EXPECT_EQ(functor.getDynamicCallee(), nullptr);
    EXPECT_NE(functor.getBody()->method(), nullptr);
}

TEST_F(ZOLFunctorTest, CalleeOfADynamicObject) {
    DynamicRecorder dynamic;
    const IntFunctor functor = ZOLMakeFunctor(IntHookNil, &dynamic, &DynamicRecorder::onValue);
    EXPECT_EQ(functor.getCallee(), static_cast<void*>(&dynamic));
    EXPECT_EQ(functor.getDynamicCallee(), static_cast<ZOLDynamicObject*>(&dynamic));
    functor(12);
    EXPECT_EQ(dynamic.last, 12);
    // The clone has to carry the dynamic callee over as well, not just the plain address.
    const IntFunctor copy(functor);
    EXPECT_EQ(copy.getDynamicCallee(), static_cast<ZOLDynamicObject*>(&dynamic));
}

TEST_F(ZOLFunctorTest, DynamicCalleeIsTheDynamicObjectPart) {
    MixedRecorder mixed;
    const IntFunctor functor = ZOLMakeFunctor(IntHookNil, &mixed, &MixedRecorder::onValue);
    ZOLDynamicObject* dynamicPart = &mixed;
    // A precondition of the test: with both parts at one address, a getDynamicCallee() that merely
    // cast the plain callee address would pass unnoticed.
    ASSERT_NE(static_cast<void*>(dynamicPart), static_cast<void*>(&mixed));
    EXPECT_EQ(functor.getCallee(), static_cast<void*>(&mixed));
    EXPECT_EQ(functor.getDynamicCallee(), dynamicPart);
    // The call still goes through the MixedRecorder address, so the 6 reaches data[0] in the
    // Payload part.
    functor(6);
    EXPECT_EQ(mixed.data[0], 6);
}

TEST_F(ZOLFunctorTest, EmptyFunctorHasNoCallee) {
    const IntFunctor empty;
    EXPECT_EQ(empty.getCallee(), nullptr);
    EXPECT_EQ(empty.getDynamicCallee(), nullptr);
}

// Two rules are checked over every pair. Equal bodies must have equal hashes, and unequal bodies
// of one dynamic type must have different ones. Unequal bodies of different types may share a
// hash, so that case goes unchecked.
TEST_F(ZOLFunctorTest, IdentityHashIsSharedByEqualBodiesAndTellsPairsApart) {
    DynamicRecorder dynamic;
    std::vector<IntFunctor> functors;
    functors.push_back(ZOLMakeFunctor(IntHookNil, &recorder, &Recorder::onValue));
    functors.push_back(ZOLMakeFunctor(IntHookNil, &recorder, &Recorder::onValue));
    functors.push_back(ZOLMakeFunctor(IntHookNil, &recorder, &Recorder::onOtherValue));
    functors.push_back(ZOLMakeFunctor(IntHookNil, &recorder, &Recorder::onVirtual));
    functors.push_back(ZOLMakeFunctor(IntHookNil, &otherRecorder, &Recorder::onValue));
    functors.push_back(ZOLMakeFunctor(IntHookNil, &otherRecorder, &Recorder::onVirtual));
    functors.push_back(ZOLMakeFunctor(IntHookNil, &dynamic, &DynamicRecorder::onValue));
    // push_back accepts a reference to an element of the same vector, even when the storage has to
    // grow for it.
    functors.push_back(functors[3]);  // a copy: a cloned body

    for (const IntFunctor& a : functors) {
        for (const IntFunctor& b : functors) {
            const _ZOLBaseFunctorBody& x = *a.getBody();
            const _ZOLBaseFunctorBody& y = *b.getBody();
            if (x.isEqual(y)) {
                EXPECT_EQ(x.identityHash(), y.identityHash());
            } else if (typeid(x) == typeid(y)) {
                EXPECT_NE(x.identityHash(), y.identityHash());
            }
        }
    }
}

TEST_F(ZOLFunctorTest, IsLessIsAStrictWeakOrderConsistentWithIsEqual) {
    DerivedRecorder derived;
    DynamicRecorder dynamic;
    std::vector<IntFunctor> functors;
    // The set mixes the cases an order can get wrong: an equal pair at positions 0 and 1, members
    // differing on one callee, callees differing for one member, and one address bound under two
    // class types.
    functors.push_back(ZOLMakeFunctor(IntHookNil, &recorder, &Recorder::onValue));
    functors.push_back(ZOLMakeFunctor(IntHookNil, &recorder, &Recorder::onValue));
    functors.push_back(ZOLMakeFunctor(IntHookNil, &recorder, &Recorder::onOtherValue));
    functors.push_back(ZOLMakeFunctor(IntHookNil, &recorder, &Recorder::onVirtual));
    functors.push_back(ZOLMakeFunctor(IntHookNil, &otherRecorder, &Recorder::onValue));
    functors.push_back(ZOLMakeFunctor(IntHookNil, &derived, &Recorder::onValue));
    functors.push_back(
        ZOLMakeFunctor(IntHookNil, static_cast<Recorder*>(&derived), &Recorder::onValue));
    functors.push_back(ZOLMakeFunctor(IntHookNil, &dynamic, &DynamicRecorder::onValue));
    const LongFunctor byLong = ZOLMakeFunctor(LongHookNil, &recorder, &Recorder::onValue);

    std::vector<const _ZOLBaseFunctorBody*> bodies;
    // Taken after the last push_back, since growth of the vector may move or copy the functors.
    // The pointers do not own the bodies, so functors and byLong must outlive them.
    for (const IntFunctor& functor : functors) bodies.push_back(functor.getBody());
    // A body for another argument type cannot go into the vector of IntFunctor, but it can be
    // compared through the common base, so the order has to hold across body types too.
    bodies.push_back(byLong.getBody());

    for (const _ZOLBaseFunctorBody* a : bodies) {
        // Irreflexive: no body is less than itself.
        EXPECT_FALSE(a->isLess(*a));
        for (const _ZOLBaseFunctorBody* b : bodies) {
            // Two bodies are equivalent when neither is less than the other. This has to agree
            // with isEqual, or a sorted container would merge different functors or keep equal
            // ones apart.
            const bool equivalent = !a->isLess(*b) && !b->isLess(*a);
            EXPECT_EQ(equivalent, a->isEqual(*b));
            EXPECT_FALSE(a->isLess(*b) && b->isLess(*a));
            for (const _ZOLBaseFunctorBody* c : bodies) {
                // Transitivity is tried on every triple of the nine bodies, 729 in all, at every
                // type boundary.
                if (a->isLess(*b) && b->isLess(*c)) {
                    EXPECT_TRUE(a->isLess(*c));
                }
            }
        }
    }
    // Makes sure that the set really holds an equal pair at two addresses; without one,
    // equivalence would be tested on each body against itself alone.
    EXPECT_TRUE(bodies[0]->isEqual(*bodies[1]));
}

TEST_F(ZOLFunctorTest, FailedBodyAllocationGivesAFunctorWithoutBody) {
    // Arms a single failure for the next allocation, which is the body's. ZOLMakeFunctor answers
    // it with an empty functor and not with an exception.
    ZOLSysFailAllocations(0, 1);
    const IntFunctor functor = ZOLMakeFunctor(IntHookNil, &recorder, &Recorder::onValue);
    EXPECT_EQ(ZOLSysFailedAllocations(), 1u);
    EXPECT_FALSE(functor.hasBody());
    EXPECT_EQ(functor.getBody(), nullptr);
    EXPECT_EQ(functor.getCallee(), nullptr);
    EXPECT_EQ(functor, IntFunctor());

    // The one failure is used up, so this allocation succeeds without clearing the plan.
    const IntFunctor next = ZOLMakeFunctor(IntHookNil, &recorder, &Recorder::onValue);
    EXPECT_TRUE(next.hasBody());
}

TEST_F(ZOLFunctorTest, CopyWhoseCloneFailsThrowsBadAlloc) {
    const IntFunctor original = ZOLMakeFunctor(IntHookNil, &recorder, &Recorder::onValue);
    // Armed after original is built, or the failure would strike there and leave nothing to clone.
    // Unlike ZOLMakeFunctor, the copy constructor reports the failure by throwing.
    ZOLSysFailAllocations(0, 1);
    EXPECT_THROW(IntFunctor copy(original), std::bad_alloc);
    EXPECT_EQ(ZOLSysFailedAllocations(), 1u);

    // Works although a failure was armed above, because the failed copy has consumed it. Each
    // further copy therefore needs the plan armed again.
    const PairFunctor pair = ZOLMakeFunctor(PairHookNil, &recorder, &Recorder::onPair);
    ZOLSysFailAllocations(0, 1);
    EXPECT_THROW(PairFunctor copy(pair), std::bad_alloc);

    const ZOLFunctor0 ping = ZOLMakeFunctor(PingHookNil, &recorder, &Recorder::onPing);
    ZOLSysFailAllocations(0, 1);
    EXPECT_THROW(ZOLFunctor0 copy(ping), std::bad_alloc);
}

TEST_F(ZOLFunctorTest, AssignmentWhoseCloneFailsKeepsTheTarget) {
    const IntFunctor source = ZOLMakeFunctor(IntHookNil, &otherRecorder, &Recorder::onValue);
    IntFunctor target = ZOLMakeFunctor(IntHookNil, &recorder, &Recorder::onValue);
    // A copy allocates too, so this reference value must be taken before the failure is armed.
    const IntFunctor before(target);
    const auto* body = target.getBody();
    ZOLSysFailAllocations(0, 1);
    EXPECT_THROW(target = source, std::bad_alloc);
    // An unchanged address means that the clone is made before the old body is given up. In the
    // other order, the exception would leave the target without a body.
    EXPECT_EQ(target.getBody(), body);
    EXPECT_EQ(target, before);
    target(2);
    EXPECT_EQ(recorder.values, std::vector<int>{2});
}

TEST_F(ZOLFunctorTest, CopyingAnEmptyFunctorAllocatesNothing) {
    const IntFunctor empty;
    // Serves as a trap: an attempt to allocate a body below would fail and raise the count, which
    // has to stay at 0.
    ZOLSysFailAllocations(0, 1);
    const IntFunctor copy(empty);
    IntFunctor assigned = IntFunctor();
    assigned = empty;
    EXPECT_EQ(ZOLSysFailedAllocations(), 0u);
    EXPECT_FALSE(copy.hasBody());
    EXPECT_FALSE(assigned.hasBody());
}

}  // namespace

// ---- direct calls ----

// A callee whose members live in a second base, so that a member pointer
// converted to the derived class carries an adjustment of the object.
struct SecondBase {
    virtual ~SecondBase() = default;
    void onPair(int value, const std::string& text) {
        values.push_back(value);
        texts.push_back(text);
    }
    virtual void onVirtualPair(int value, const std::string&) { values.push_back(100 + value); }
    std::vector<int> values;
    std::vector<std::string> texts;
};
struct TwoBases : Payload, SecondBase {
    // Adds 200 where SecondBase adds 100, so the stored value names the override that ran.
    void onVirtualPair(int value, const std::string&) override { values.push_back(200 + value); }
};

// A body of its own kind, without a direct call of its own.
class CountingPairBody final : public _ZOLBaseFunctor2Body<int, const std::string&> {
  public:
    // Keeps a pointer to the caller's counter without owning it; the counter must outlive this
    // body and its clones.
    explicit CountingPairBody(int* calls_) noexcept : calls(calls_) {}
    void* callee() const noexcept override { return calls; }
    const void* method() const noexcept override { return nullptr; }
    // Equality is by identity, so a clone is unequal to its original, unlike the clones of bodies
    // made by ZOLMakeFunctor.
    bool isEqual(const _ZOLBaseFunctorBody& other) const noexcept override {
        return &other == this;
    }
    bool isLess(const _ZOLBaseFunctorBody& other) const noexcept override {
        // std::less orders pointers to unrelated objects, for which the built-in < promises no
        // result. Neither body is less exactly when both are the same object, in step with
        // isEqual.
        return std::less<const void*>()(this, &other);
    }
    void invoke(int value, const std::string&) override { *calls += value; }
    // The clone gets the same counter, so calls through a copy add to the same total.
    _ZOLBaseFunctor2Body* clone() const override { return new CountingPairBody(calls); }

  private:
    int* calls;
};

// Calls `functor` through its body's direct call, from a copy of the call
// whose original is gone.
void callDirectly(const PairFunctor& functor, int value, const std::string& text) {
    // Held on the heap so that it can be destroyed before the call. A state pointer aimed into the
    // DirectCall object itself would then dangle; the body stays alive in functor, which must
    // outlast the call.
    auto original =
        std::make_unique<PairFunctor::Body::DirectCall>(functor.getBody()->directCall());
    const PairFunctor::Body::DirectCall call = *original;
    original.reset();
    // ASSERT_NE leaves the function with a plain return, so this helper has to return void. The
    // calling test goes on after such a failure.
    ASSERT_NE(call.function, nullptr);
    call.function(call.state, value, text);
}

TEST_F(ZOLFunctorTest, DirectCallDoesWhatTheFunctorDoes) {
    const PairFunctor pair = ZOLMakeFunctor(PairHookNil, &recorder, &Recorder::onPair);
    const std::string text = "direct";
    callDirectly(pair, 7, text);
    EXPECT_EQ(recorder.values, std::vector<int>{7});
    EXPECT_EQ(recorder.texts, std::vector<std::string>{"direct"});
}

TEST_F(ZOLFunctorTest, DirectCallOfAVirtualMemberDispatchesAtEachCall) {
    TwoBases object;
    SecondBase* asBase = &object;
    const PairFunctor functor = ZOLMakeFunctor(PairHookNil, asBase, &SecondBase::onVirtualPair);
    // Fetched once, through the SecondBase type. The override is still found when the call is
    // made: 200 + 1 gives 201, where SecondBase's own version would give 101.
    const PairFunctor::Body::DirectCall call = functor.getBody()->directCall();
    call.function(call.state, 1, "");
    EXPECT_EQ(object.values, std::vector<int>{201});
}

TEST_F(ZOLFunctorTest, DirectCallAdjustsTheObjectForAMemberOfASecondBase) {
    TwoBases object;
    // A marker in the Payload part, which comes before SecondBase. A call that passed the address
    // of the whole object unadjusted would work on this memory instead of on values and texts.
    object.data[0] = 42;
    // onPair is declared in SecondBase, so &TwoBases::onPair is a pointer to a member of
    // SecondBase. The typed variable converts it to a member of TwoBases, and that conversion adds
    // the offset.
    void (TwoBases::*member)(int, const std::string&) = &TwoBases::onPair;
    const PairFunctor functor = ZOLMakeFunctor(PairHookNil, &object, member);
    callDirectly(functor, 3, "second");
    EXPECT_EQ(object.values, std::vector<int>{3});
    EXPECT_EQ(object.texts, std::vector<std::string>{"second"});
    EXPECT_EQ(object.data[0], 42);
}

TEST_F(ZOLFunctorTest, DirectCallOfABodyWithoutOneInvokesIt) {
    int calls = 0;
    // Built straight from a body, without ZOLMakeFunctor, so the functor holds a type that does
    // not override directCall().
    const PairFunctor functor(new CountingPairBody(&calls));
    callDirectly(functor, 5, "");
    callDirectly(functor, 6, "");
    // The inherited direct call ends in invoke(), which adds its value to the counter: 0 + 5 + 6 =
    // 11.
    EXPECT_EQ(calls, 11);
}
