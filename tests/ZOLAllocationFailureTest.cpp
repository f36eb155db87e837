// SPDX-License-Identifier: Apache-2.0
// ZOLAllocationFailureTest.cpp
//
// Allocation failure, swept: every operation that allocates through the
// runtime's allocation primitive is run with its k-th allocation failing, for
// k = 0, 1, ... until it succeeds. Each failure must end in a null result or
// std::bad_alloc, leave the objects as they were (a retry then succeeds) and
// leak nothing (every test class counts its live instances). The number of
// allocation points of each operation is recorded as the test property
// "allocation_points" and printed.

#include <gtest/gtest.h>

#include <bitset>
#include <cstdio>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ZOLClassRecord.h"
#include "ZOLCountedTestSupport.h"
#include "ZOLException.h"
#include "ZOLExtendibleObject.h"
#include "ZOLExtensionObject.h"
#include "ZOLFunctor.h"
#include "ZOLNotificationAgent.h"
#include "ZOLNotificationBase.h"
#include "ZOLSharedHandle.h"
#include "ZOLSharedObject.h"
#include "ZOLSysAllocation.h"
#include "ZOLUUID.h"

namespace {

using Mask = std::bitset<64>;
using AgentRef = ZOLSharedConstPointer<ZOLNotificationAgent>;
using Trigger = ZOLSharedObject::TransactionTrigger;

/// Live instances of every test class below.
using zol_test::LiveCount;
using zol_test::liveObjects;

/// An agent whose protected members are open to the tests, and a callee of
/// every kind of callback, counting its calls.
class SweepAgent : public ZOLNotificationAgent {
    // The declaration pairs with ZOL_IMPLEMENT_CLASS below and gives the class its ClassInfo()
    // record, through which MakeAgent creates agents by factory.
    ZOL_DECLARE_CLASS(SweepAgent)

  public:
    using ZOLNotificationAgent::addNotificationHook;
    using ZOLNotificationAgent::addTransactionHook;
    using ZOLNotificationAgent::NotificationHookNil;
    using ZOLNotificationAgent::postEvent;
    using ZOLNotificationAgent::postNotification;
    using ZOLNotificationAgent::testNotification;
    using ZOLNotificationAgent::TransactionHookNil;

    SweepAgent() = default;

    // The callbacks only count, so a test learns from the counters how often a delivery reached
    // this object. They must not throw or allocate, or they would disturb the operation being
    // swept.
    void onEvents(const AgentRef&, const Mask&) { ++eventCalls; }
    void onNote(const AgentRef&, const ZOLNotificationBase*) { ++noteCalls; }
    void onHook() { ++hookCalls; }
    void onTxn(Trigger) { ++txnCalls; }
    // This gives CopyFunctor a second member of the same signature as onTxn, so that two functors
    // on one callee still differ.
    void onOtherTxn(Trigger) {}

    // The null pointer is never read; its type alone selects the functor type to build. Each call
    // makes a new functor on the same callee and member, and the tests rely on such functors
    // comparing equal: MakeAgent unsubscribes with a different functor object from the one it
    // subscribed.
    EventHandler eventHandler() {
        return ZOLMakeFunctor(static_cast<EventHandler*>(nullptr), this, &SweepAgent::onEvents);
    }
    NotificationHandler noteHandler() {
        return ZOLMakeFunctor(static_cast<NotificationHandler*>(nullptr), this,
                              &SweepAgent::onNote);
    }

    int eventCalls = 0;
    int noteCalls = 0;
    int hookCalls = 0;
    int txnCalls = 0;

  protected:
    // Only the base part is copied. The call counters start again at 0 through their initialisers,
    // and count is default-constructed, so a duplicate registers as a live instance of its own.
    SweepAgent(const SweepAgent& source, CopyMode mode) : ZOLNotificationAgent(source, mode) {}
    // The protected destructor keeps tests from deleting an agent directly or placing one on the
    // stack, so its life is governed by the references that handles hold.
    ~SweepAgent() override = default;

  private:
    // As a member it is constructed after the base and destroyed with the object. If the base
    // constructor throws, this member never came to life, and the live count stays balanced.
    LiveCount count;
};

// This class and SweepExtensionB have the same shape but separate class IDs, so one extendible
// object can hold both at once and a clone has more than one extension to carry over.
class SweepExtensionA : public ZOLExtensionObject {
    ZOL_DECLARE_SHARED_CLASS(SweepExtensionA)

  public:
    using ZOLExtensionObject::bindExtension;
    SweepExtensionA() = default;

  protected:
    SweepExtensionA(const SweepExtensionA& source, CopyMode mode)
        : ZOLExtensionObject(source, mode) {}
    ~SweepExtensionA() noexcept override = default;

  private:
    LiveCount count;
};

class SweepExtensionB : public ZOLExtensionObject {
    ZOL_DECLARE_SHARED_CLASS(SweepExtensionB)

  public:
    using ZOLExtensionObject::bindExtension;
    SweepExtensionB() = default;

  protected:
    SweepExtensionB(const SweepExtensionB& source, CopyMode mode)
        : ZOLExtensionObject(source, mode) {}
    ~SweepExtensionB() noexcept override = default;

  private:
    LiveCount count;
};

// The two extension classes need distinct IDs because hasExtension() and getExtension() tell them
// apart by ClassID(). The agent is given none and is reached through its record.
ZOL_IMPLEMENT_CLASS(SweepAgent, ZOLNotificationAgent)
ZOL_IMPLEMENT_SHARED_CLASS(SweepExtensionA, ZOLExtensionObject,
                           "5e1f0a01-0000-4000-8000-00000000000a")
ZOL_IMPLEMENT_SHARED_CLASS(SweepExtensionB, ZOLExtensionObject,
                           "5e1f0a02-0000-4000-8000-00000000000b")

using AgentHandle = ZOLSharedHandle<SweepAgent>;
using ExtendibleHandle = ZOLSharedHandle<ZOLExtendibleObject>;
using ExtensionHandle = ZOLSharedHandle<ZOLExtensionObject>;
using ObjectHandle = ZOLSharedHandle<ZOLSharedObject>;

/// Takes the reference that a counted duplicate comes with into a handle.
template <class T>
ZOLSharedHandle<T> adopt(ZOLDynamicObject* object) {
    // The handle takes its own reference before the duplicate's is dropped: the count goes from 1
    // to 2 and back to 1, which MakeAgent checks. Dropping first would take it to 0 while the
    // pointer is still needed. A null object gives an empty handle, which the caller reports as
    // Outcome::Null.
    ZOLSharedHandle<T> handle(dynamic_cast<T*>(object));
    if (handle) handle->removeReference();
    return handle;
}

AgentHandle makeAgent() {
    return AgentHandle(new SweepAgent());
}

ExtendibleHandle makeExtendible() {
    return ExtendibleHandle(new CountedExtendible());
}

template <class E>
ExtensionHandle bindNew(const ExtendibleHandle& target) {
    // A local handle owns the extension while it is being bound, so an exception from
    // bindExtension() releases it. Callers may ignore the returned handle: once bound, the
    // extension is kept alive by its extendible object.
    ZOLSharedHandle<E> extension(new E());
    extension->bindExtension(target);
    return ExtensionHandle(extension.get());
}

/// A write transaction on `agent` that posts event 3 and one CountedNote; its
/// end delivers both.
void postAndDeliver(const AgentHandle& agent) {
    // The lock must be held while posting, and delivery happens when this handle is destroyed on
    // return. Callers can therefore check a subscriber's counters directly after the call.
    const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
    agent->postEvent(3);
    agent->postNotification(CountedNote());
}

/// Checks that `agent` has its transaction hook: a subscriber sees a delivery.
void expectDelivers(const AgentHandle& agent) {
    const AgentHandle listener = makeAgent();
    {
        // The inner scope ends the subscribing transaction before postAndDeliver() opens its own.
        // Bit 3 of the mask matches the event 3 posted there.
        const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
        agent->addSubscriber(listener->eventHandler(), Mask().set(3), 1);
    }
    postAndDeliver(agent);
    EXPECT_EQ(listener->eventCalls, 1) << "the agent delivered nothing";
}

/// The extension classes registered on `object`, in class-ID order.
std::vector<std::string> extensionClasses(const ExtendibleHandle& object) {
    // Comparing class names rather than handles lets a clone be compared with its source, whose
    // extensions are different objects. An object without extensions gives an empty vector.
    ZOLSharedList<ZOLExtensionObject> extensions;
    object->getExtensions(extensions);
    std::vector<std::string> names;
    for (const auto& extension : extensions) names.push_back(extension.getClassName());
    return names;
}

// ---- the sweep ----

enum class Outcome { Done, Null, BadAlloc };

/// One operation on objects of its own. attempt() runs it once; the other two
/// check the objects before it has succeeded and after.
class Scenario {
  public:
    // Handles may run delivery callbacks as they go, so they may throw.
    virtual ~Scenario() noexcept(false) = default;
    // A round with a failure calls this twice on the same scenario, so it must be repeatable. It
    // returns Done only on success, and reports a failed allocation either as Null or by letting
    // std::bad_alloc escape to run().
    virtual Outcome attempt() = 0;
    // Called after a failed attempt, with failures switched off again, so the checks themselves
    // may allocate.
    virtual void expectBefore() = 0;
    virtual void expectAfter() = 0;
};

// The case holds a factory rather than a scenario because each value of k needs fresh objects that
// no earlier failure has touched.
struct SweepCase {
    std::string name;
    std::function<std::unique_ptr<Scenario>()> make;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const SweepCase& sweep, std::ostream* out) {
    *out << sweep.name;
}

// Only std::bad_alloc counts as an expected failure. Another exception type passes through and
// fails the test.
Outcome run(Scenario& scenario) {
    try {
        return scenario.attempt();
    } catch (const std::bad_alloc&) {
        return Outcome::BadAlloc;
    }
}

// Bounds the sweep so that an operation that keeps failing cannot loop forever. With k running
// from 0 to 63, an operation may have at most 63 allocation points and still be seen to succeed.
constexpr unsigned kMostPoints = 64;

class ZOLAllocationFailureTest : public testing::TestWithParam<SweepCase> {
  protected:
    // Failures are disarmed before the live count is read. The starting count need not be 0, since
    // later checks compare against it and not against an absolute number.
    void SetUp() override {
        ZOLSysFailAllocations(0, 0);
        liveAtStart = liveObjects;
    }
    // Disarming here too covers a test body that was left early between arming and disarming, so
    // that the next test does not inherit a pending failure.
    void TearDown() override { ZOLSysFailAllocations(0, 0); }

    int liveAtStart = 0;
};

// For an operation with two allocation points, k = 0 and k = 1 each make one allocation fail and
// then retry, k = 2 finds nothing left to fail, and the loop ends with points = 2.
TEST_P(ZOLAllocationFailureTest, EveryAllocationPointFailsCleanly) {
    const SweepCase& sweep = GetParam();
    unsigned points = 0;
    bool succeeded = false;
    for (unsigned k = 0; k < kMostPoints && !succeeded; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " failing");
        {
            // The scenario is built before failures are armed, so its setup is not part of the
            // sweep. The enclosing braces destroy it before the live count is compared below.
            const std::unique_ptr<Scenario> scenario = sweep.make();
            // Lets k allocations through and fails just the next one, so cleanup code that
            // allocates afterwards is not hit as well.
            ZOLSysFailAllocations(k, 1);
            const Outcome outcome = run(*scenario);
            // The number of failures is read before the disarming call, so it belongs to this
            // attempt alone. Disarming in turn comes before the checks and the retry, which may
            // allocate.
            const bool failed = ZOLSysFailedAllocations() != 0;
            ZOLSysFailAllocations(0, 0);
            if (failed) {
                // Null and BadAlloc are both accepted here. Done would mean that the operation
                // lost an allocation and still claimed success.
                EXPECT_NE(outcome, Outcome::Done) << "the failed allocation went unreported";
                scenario->expectBefore();
                // The retry runs on the very objects that saw the failure, so damage that
                // expectBefore() does not look for can still show up here.
                EXPECT_EQ(run(*scenario), Outcome::Done) << "a retry without failure";
                scenario->expectAfter();
            } else {
                EXPECT_EQ(outcome, Outcome::Done);
                scenario->expectAfter();
                // No allocation failed although the k-th was armed, while the round before did
                // fail at k - 1. The operation therefore makes exactly k allocations, numbered 0
                // to k - 1.
                points = k;
                succeeded = true;
            }
        }
        EXPECT_EQ(liveObjects, liveAtStart) << "objects leaked";
        // A failed ASSERT inside expectAfter() returns only from that function. This check stops
        // the sweep, which would otherwise repeat the same failure for further values of k.
        if (HasFatalFailure()) return;
    }
    ASSERT_TRUE(succeeded) << "the operation never succeeded";
    RecordProperty("allocation_points", static_cast<int>(points));
    std::printf("[  SWEPT   ] %s: %u allocation point(s)\n", sweep.name.c_str(), points);
}

// ---- creation and duplication ----

/// Creation through a class record's factory.
class CreateFromRecord : public Scenario {
  public:
    // The record is held by reference because expectAfter() compares its address. The case table
    // passes it through std::cref, so that the stored argument is not a copy.
    explicit CreateFromRecord(const ZOLClassInfo& record_, bool hasLock_)
        : record(record_), hasLock(hasLock_) {}
    Outcome attempt() override {
        ZOLDynamicObject* object = record.createObject();
        // Null is tested before the cast, so only a failed creation reports Null. An object of an
        // unexpected type would leave made empty with Done and be caught by the ASSERT in
        // expectAfter().
        if (object == nullptr) return Outcome::Null;
        made = dynamic_cast<ZOLSharedObject*>(object);
        return Outcome::Done;
    }
    void expectBefore() override { EXPECT_FALSE(made); }
    void expectAfter() override {
        ASSERT_TRUE(made);
        EXPECT_EQ(&made.getClassInfo(), &record);
        EXPECT_EQ(made->getReferenceCount(), 1u);
        // hasLock is false for a plain extension object, which has no mutex until it is bound to
        // an extendible object.
        EXPECT_EQ(made->getSharedMutex() != nullptr, hasLock);
        if (hasLock) {
            const ObjectHandle writer(made, ZOLSharedBase::WriteLock);
            EXPECT_TRUE(made->isWriteLocked());
        }
    }

  private:
    const ZOLClassInfo& record;
    bool hasLock;
    ObjectHandle made;
};

/// A test agent from its record, replicated, built directly or duplicated;
/// the result must deliver, so its transaction hook is in place.
class MakeAgent : public Scenario {
  public:
    enum Way { FromRecord, Replicate, Construct, Duplicate };
    explicit MakeAgent(Way way_) : way(way_) {
        if (way == Replicate || way == Duplicate) {
            // The source subscribes to itself, so it has a subscription that a copy must not take
            // over. The baseline is read after this and so includes the source.
            source = makeAgent();
            const AgentHandle writer(source, ZOLSharedBase::WriteLock);
            source->addSubscriber(source->eventHandler(), Mask().set(3), -1);
        }
        baseline = liveObjects;
    }
    // A subscription holds a reference to its subscriber, so the self-subscription makes the
    // source keep itself alive. Without this removal the source would outlive the scenario and the
    // fixture's live count would not match. The write lock may deliver on release, which is why
    // the base destructor's permission to throw matters here.
    ~MakeAgent() override {
        if (source) {
            const AgentHandle writer(source, ZOLSharedBase::WriteLock);
            source->removeSubscriber(source->eventHandler());
        }
    }
    Outcome attempt() override {
        switch (way) {
            case FromRecord:
                made = dynamic_cast<SweepAgent*>(SweepAgent::ClassInfo().createObject());
                break;
            case Replicate:
                made = dynamic_cast<SweepAgent*>(source->replicateObject());
                break;
            case Construct:
                made = new SweepAgent();
                break;
            case Duplicate:
                // Only the duplicate arrives with a reference already counted, so only it goes
                // through adopt(). The other ways yield objects whose first reference is the one
                // taken by made, and all of them must end with a count of 1.
                made = adopt<SweepAgent>(source->duplicateObject(ZOLDynamicObject::CopyDefault));
                break;
        }
        return made ? Outcome::Done : Outcome::Null;
    }
    void expectBefore() override {
        EXPECT_FALSE(made);
        EXPECT_EQ(liveObjects, baseline);
    }
    void expectAfter() override {
        ASSERT_TRUE(made);
        EXPECT_EQ(made->getReferenceCount(), 1u);
        EXPECT_FALSE(made->hasSubscriber(made->eventHandler())) << "a subscription was copied";
        if (source) {
            // A copy must have a lock of its own; sharing the source's would tie the transactions
            // of the two agents together.
            EXPECT_FALSE(made->sharesLockWith(ObjectHandle(source.get())));
        }
        expectDelivers(made);
    }

  private:
    Way way;
    AgentHandle source;
    AgentHandle made;
    int baseline = 0;
};

/// A notification replicated, duplicated or cloned.
class CopyNote : public Scenario {
  public:
    enum Way { Replicate, Duplicate, Clone };
    explicit CopyNote(Way way_) : way(way_), baseline(liveObjects) {}
    // The copy is held by a plain pointer and deleted here, not released through a handle.
    // Deleting null is harmless when no attempt succeeded.
    ~CopyNote() override { delete made; }
    Outcome attempt() override {
        ZOLDynamicObject* copy = nullptr;
        switch (way) {
            case Replicate:
                copy = source.replicateObject();
                break;
            case Duplicate:
                copy = source.duplicateObject(ZOLDynamicObject::CopyDefault);
                break;
            case Clone:
                copy = source.clone();
                break;
        }
        made = dynamic_cast<CountedNote*>(copy);
        return made != nullptr ? Outcome::Done : Outcome::Null;
    }
    void expectBefore() override {
        EXPECT_EQ(made, nullptr);
        EXPECT_EQ(liveObjects, baseline);
    }
    void expectAfter() override {
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(&made->getClassInfo(), &CountedNote::ClassInfo());
        EXPECT_EQ(liveObjects, baseline + 1);
    }

  private:
    Way way;
    CountedNote source;
    // Members are initialised in declaration order, so source already exists when the constructor
    // reads liveObjects into baseline. Moving this field above source would leave the source
    // uncounted and break the baseline + 1 check.
    int baseline;
    CountedNote* made = nullptr;
};

// ---- cloning ----

/// ZOLExtendibleObject::clone of an object with two extensions.
class CloneExtendible : public Scenario {
  public:
    CloneExtendible() : source(makeExtendible()) {
        bindNew<SweepExtensionA>(source);
        bindNew<SweepExtensionB>(source);
        baseline = liveObjects;
    }
    ~CloneExtendible() override {
        ZOLExtendibleObject::destroy(copy);
        ZOLExtendibleObject::destroy(source);
    }
    Outcome attempt() override {
        // Removes a copy left by an earlier attempt before the handle is overwritten. On the first
        // attempt the handle is still empty and there is nothing to destroy.
        ZOLExtendibleObject::destroy(copy);
        copy = ZOLExtendibleObject::clone(source, ZOLDynamicObject::CopyDefault);
        return copy ? Outcome::Done : Outcome::Null;
    }
    void expectBefore() override {
        EXPECT_FALSE(copy);
        EXPECT_EQ(liveObjects, baseline);
        expectSourceIntact();
    }
    void expectAfter() override {
        ASSERT_TRUE(copy);
        // The three new objects are the extendible copy and its two extension copies.
        EXPECT_EQ(liveObjects, baseline + 3);
        expectSourceIntact();
        EXPECT_EQ(extensionClasses(copy), extensionClasses(source));
        EXPECT_FALSE(copy->sharesLockWith(ObjectHandle(source.get())));
        ZOLSharedVector<ZOLExtensionObject> copies;
        copy->getExtensions(copies);
        for (const auto& extension : copies) {
            EXPECT_EQ(extension->getExtendible(), copy);
            // Together with the check above that copy and source have separate locks, this shows
            // that the cloned extensions moved to the new object's lock and did not stay on the
            // source's.
            EXPECT_TRUE(copy->sharesLockWith(ObjectHandle(extension.get())));
        }
    }

  private:
    void expectSourceIntact() {
        // A nesting level of 0 shows that a lock taken on the source during cloning was released
        // again, on the failing path too.
        EXPECT_EQ(source->getNestingLevel(), 0);
        // The ASSERT guards the next two lines, which dereference the looked-up extensions. It
        // leaves only this helper, so the caller goes on with its remaining checks.
        ASSERT_EQ(extensionClasses(source).size(), 2u);
        EXPECT_EQ(source->getExtension(SweepExtensionA::ClassID())->getExtendible(), source);
        EXPECT_EQ(source->getExtension(SweepExtensionB::ClassID())->getExtendible(), source);
    }

    ExtendibleHandle source;
    ExtendibleHandle copy;
    int baseline = 0;
};

/// ZOLExtensionObject::clone onto another extendible object.
class CloneExtension : public Scenario {
  public:
    CloneExtension() : owner(makeExtendible()), target(makeExtendible()) {
        source = bindNew<SweepExtensionA>(owner);
        baseline = liveObjects;
    }
    ~CloneExtension() override {
        ZOLExtendibleObject::destroy(target);
        ZOLExtendibleObject::destroy(owner);
    }
    Outcome attempt() override {
        copy = ZOLExtensionObject::clone(source, ZOLDynamicObject::CopyDefault, target);
        return copy ? Outcome::Done : Outcome::Null;
    }
    void expectBefore() override {
        EXPECT_FALSE(copy);
        EXPECT_EQ(liveObjects, baseline);
        // A failed clone must not leave an entry behind on the target, or the retry would meet an
        // extension of the same class already registered.
        EXPECT_FALSE(target->hasExtension(SweepExtensionA::ClassID()));
        EXPECT_EQ(source->getExtendible(), owner);
        EXPECT_EQ(owner->getNestingLevel(), 0);
        EXPECT_EQ(target->getNestingLevel(), 0);
    }
    void expectAfter() override {
        ASSERT_TRUE(copy);
        EXPECT_EQ(liveObjects, baseline + 1);
        // The target must hold the same object that clone() returned, not a second copy of it.
        EXPECT_EQ(target->getExtension(SweepExtensionA::ClassID()), copy);
        EXPECT_EQ(copy->getExtendible(), target);
        EXPECT_EQ(source->getExtendible(), owner);
    }

  private:
    ExtendibleHandle owner;
    ExtendibleHandle target;
    ExtensionHandle source;
    ExtensionHandle copy;
    int baseline = 0;
};

// ---- subscriptions and hooks ----

/// An agent and a separate subscriber object.
class AgentPair : public Scenario {
  protected:
    // The baseline covers just the two agents. Members of a derived class are constructed later,
    // so a scenario that adds counted objects of its own must read the baseline again, as
    // PostNotification does.
    AgentPair() : agent(makeAgent()), subscriber(makeAgent()) { baseline = liveObjects; }
    void expectNoLeak() {
        EXPECT_EQ(liveObjects, baseline);
        // attempt() holds its write lock in a local handle, so an exception must unwind it and
        // bring the nesting level back to 0.
        EXPECT_EQ(agent->getNestingLevel(), 0);
    }

    AgentHandle agent;
    AgentHandle subscriber;
    int baseline = 0;
};

class AddEventSubscriber : public AgentPair {
  public:
    AddEventSubscriber() : handler(subscriber->eventHandler()) {}
    ~AddEventSubscriber() override {
        const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
        agent->removeSubscriber(handler);
    }
    Outcome attempt() override {
        const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
        agent->addSubscriber(handler, Mask().set(3), -1);
        return Outcome::Done;
    }
    void expectBefore() override {
        expectNoLeak();
        EXPECT_FALSE(agent->hasSubscriber(handler));
        // The functor in handler holds no reference, so the count is 1 for the subscriber handle
        // alone. A completed subscription raises it to 2.
        EXPECT_EQ(subscriber->getReferenceCount(), 1u) << "a reference was left behind";
        // A real delivery is run because a half-made registration could escape hasSubscriber() and
        // still call the subscriber.
        postAndDeliver(agent);
        EXPECT_EQ(subscriber->eventCalls, 0);
    }
    void expectAfter() override {
        EXPECT_TRUE(agent->hasSubscriber(handler));
        EXPECT_EQ(subscriber->getReferenceCount(), 2u);
        postAndDeliver(agent);
        // One posted event must give exactly one call. If the failed attempt had left a
        // registration next to the retry's, the count would be 2.
        EXPECT_EQ(subscriber->eventCalls, 1);
    }

  private:
    SweepAgent::EventHandler handler;
};

class AddNotificationSubscriber : public AgentPair {
  public:
    AddNotificationSubscriber() : handler(subscriber->noteHandler()) {}
    ~AddNotificationSubscriber() override {
        const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
        agent->removeSubscriber(handler, CountedNote::ClassInfo());
    }
    Outcome attempt() override {
        const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
        // This subscription is selected by notification class instead of an event mask. It matches
        // the CountedNote that postAndDeliver() posts, and removal needs the same handler and
        // record.
        agent->addSubscriber(handler, CountedNote::ClassInfo(), -1);
        return Outcome::Done;
    }
    void expectBefore() override {
        expectNoLeak();
        EXPECT_FALSE(agent->hasSubscriber(handler, CountedNote::ClassInfo()));
        EXPECT_EQ(subscriber->getReferenceCount(), 1u) << "a reference was left behind";
        postAndDeliver(agent);
        EXPECT_EQ(subscriber->noteCalls, 0);
    }
    void expectAfter() override {
        EXPECT_TRUE(agent->hasSubscriber(handler, CountedNote::ClassInfo()));
        EXPECT_EQ(subscriber->getReferenceCount(), 2u);
        postAndDeliver(agent);
        EXPECT_EQ(subscriber->noteCalls, 1);
    }

  private:
    SweepAgent::NotificationHandler handler;
};

class AddNotificationHook : public AgentPair {
  public:
    AddNotificationHook()
        : hook(ZOLMakeFunctor(SweepAgent::NotificationHookNil, subscriber.get(),
                              &SweepAgent::onHook)) {}
    Outcome attempt() override {
        const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
        agent->addNotificationHook(hook);
        return Outcome::Done;
    }
    void expectBefore() override {
        expectNoLeak();
        agent->notifySubscribers();
        EXPECT_EQ(subscriber->hookCalls, 0);
    }
    void expectAfter() override {
        // The count is compared with its value just before the notification, so the check does not
        // depend on earlier calls to the hook.
        const int before = subscriber->hookCalls;
        agent->notifySubscribers();
        EXPECT_EQ(subscriber->hookCalls, before + 1);
        const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
        // Registering an equal hook again must be refused, which confirms that the retry
        // registered it and that no failed attempt was mistaken for a registration.
        EXPECT_THROW(agent->addNotificationHook(hook), ZOLEAlreadyRegistered);
    }

  private:
    ZOLFunctor0 hook;
};

class AddTransactionHook : public AgentPair {
  public:
    AddTransactionHook()
        : hook(ZOLMakeFunctor(SweepAgent::TransactionHookNil, subscriber.get(),
                              &SweepAgent::onTxn)) {}
    Outcome attempt() override {
        // No write lock is taken here, unlike in the other subscription scenarios. The transaction
        // in expectAfter() is then the only one the hook can see, which makes its count exactly 2.
        agent->addTransactionHook(hook);
        return Outcome::Done;
    }
    // The braced handle opens a write transaction and ends it at once. With no hook registered,
    // neither step may reach the subscriber.
    void expectBefore() override {
        expectNoLeak();
        { const AgentHandle writer(agent, ZOLSharedBase::WriteLock); }
        EXPECT_EQ(subscriber->txnCalls, 0);
    }
    void expectAfter() override {
        { const AgentHandle writer(agent, ZOLSharedBase::WriteLock); }
        EXPECT_EQ(subscriber->txnCalls, 2) << "the hook saw TxnBegin and TxnEnd";
    }

  private:
    ZOLFunctor1<Trigger> hook;
};

class PostNotification : public AgentPair {
  public:
    PostNotification() {
        const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
        agent->addSubscriber(subscriber->noteHandler(), CountedNote::ClassInfo(), -1);
        // The base constructor ran before note was constructed, so the baseline is read again to
        // include it.
        baseline = liveObjects;
    }
    ~PostNotification() override {
        const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
        agent->removeSubscriber(subscriber->noteHandler(), CountedNote::ClassInfo());
    }
    Outcome attempt() override {
        const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
        try {
            agent->postNotification(note);
        } catch (const std::bad_alloc&) {
            // The queue must be examined here, while the transaction is still open. Rethrowing
            // destroys writer, which ends the transaction, and after that nothing would show
            // whether the failed post had queued the notification. The rethrow keeps the exception
            // visible to run().
            queuedOnFailure = agent->testNotification(CountedNote::ClassInfo());
            throw;
        }
        return Outcome::Done;
    }
    void expectBefore() override {
        EXPECT_FALSE(queuedOnFailure) << "a failed post queued something";
        EXPECT_EQ(subscriber->noteCalls, 0);
        expectNoLeak();
    }
    void expectAfter() override {
        EXPECT_EQ(subscriber->noteCalls, 1);
        // By now the transaction has ended and the note was delivered, so an object made for the
        // queue must be gone and the count back at the baseline.
        expectNoLeak();
    }

  private:
    CountedNote note;
    bool queuedOnFailure = false;
};

// ---- extensions ----

class BindExtension : public Scenario {
  public:
    BindExtension() : target(makeExtendible()), extension(new SweepExtensionA()) {
        baseline = liveObjects;
    }
    ~BindExtension() override { ZOLExtendibleObject::destroy(target); }
    Outcome attempt() override {
        extension->bindExtension(target);
        return Outcome::Done;
    }
    void expectBefore() override {
        EXPECT_FALSE(extension->getExtendible());
        EXPECT_FALSE(target->hasExtension(SweepExtensionA::ClassID()));
        // An unbound extension has no mutex. A failed bind must restore that state, while a
        // successful one makes the extension share the target's lock.
        EXPECT_EQ(extension->getSharedMutex(), nullptr);
        EXPECT_EQ(liveObjects, baseline);
    }
    void expectAfter() override {
        EXPECT_EQ(extension->getExtendible(), target);
        EXPECT_EQ(target->getExtension(SweepExtensionA::ClassID()).get(), extension.get());
        EXPECT_TRUE(target->sharesLockWith(ObjectHandle(extension.get())));
    }

  private:
    ExtendibleHandle target;
    ZOLSharedHandle<SweepExtensionA> extension;
    int baseline = 0;
};

class GetExtensionsByRecord : public Scenario {
  public:
    GetExtensionsByRecord() : owner(makeExtendible()) {
        bindNew<SweepExtensionA>(owner);
        bindNew<SweepExtensionB>(owner);
    }
    ~GetExtensionsByRecord() override { ZOLExtendibleObject::destroy(owner); }
    Outcome attempt() override {
        const ExtendibleHandle writer(owner, ZOLSharedBase::WriteLock);
        // found is assigned only after the call returns, so it stays null when the call throws. It
        // points to a list belonging to owner, and its address is what the later check compares.
        found = &owner->getExtensions(ZOLExtensionObject::ClassInfo());
        return Outcome::Done;
    }
    void expectBefore() override { EXPECT_EQ(found, nullptr); }
    void expectAfter() override {
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->size(), 2u);
        const ExtendibleHandle writer(owner, ZOLSharedBase::WriteLock);
        EXPECT_EQ(&owner->getExtensions(ZOLExtensionObject::ClassInfo()), found)
            << "the cached list was not kept";
    }

  private:
    ExtendibleHandle owner;
    ZOLSharedList<ZOLExtensionObject>* found = nullptr;
};

// ---- functors ----

/// ZOLMakeFunctor of each arity: a failed body allocation gives no body.
template <class F, class Member>
class MakeFunctor : public Scenario {
  public:
    explicit MakeFunctor(Member member_) : callee(makeAgent()), member(member_) {}
    Outcome attempt() override {
        // The null pointer serves only to pick the functor type F. A failed allocation shows as a
        // functor without a body, not as an exception, hence the Null outcome.
        made = ZOLMakeFunctor(static_cast<F*>(nullptr), callee.get(), member);
        return made.hasBody() ? Outcome::Done : Outcome::Null;
    }
    void expectBefore() override { EXPECT_FALSE(made.hasBody()); }
    void expectAfter() override {
        ASSERT_TRUE(made.hasBody());
        EXPECT_EQ(made.getCallee(), callee.get());
        // The two functors were made separately, so equality here depends on callee and member and
        // not on sharing one body.
        EXPECT_EQ(made, ZOLMakeFunctor(static_cast<F*>(nullptr), callee.get(), member));
    }

  private:
    AgentHandle callee;
    Member member;
    F made;
};

/// Copying a functor clones its body; assignment leaves its target as it was
/// when the clone fails.
class CopyFunctor : public Scenario {
  public:
    // Declaration order matters: callee must exist before source and previous are bound to it, and
    // previous before target is copied from it. These allocations take place before failures are
    // armed.
    explicit CopyFunctor(bool assign_)
        : assign(assign_),
          callee(makeAgent()),
          source(ZOLMakeFunctor(SweepAgent::TransactionHookNil, callee.get(), &SweepAgent::onTxn)),
          previous(ZOLMakeFunctor(SweepAgent::TransactionHookNil, callee.get(),
                                  &SweepAgent::onOtherTxn)),
          target(previous) {}
    Outcome attempt() override {
        if (assign) {
            target = source;
        } else {
            // If copying the source throws, the assignment never happens and copy remains null, as
            // expectBefore() requires.
            copy = std::make_unique<ZOLFunctor1<Trigger>>(source);
        }
        return Outcome::Done;
    }
    void expectBefore() override {
        EXPECT_EQ(copy, nullptr);
        // previous is bound to onOtherTxn and source to onTxn, so a target that had been partly or
        // fully assigned would no longer compare equal.
        EXPECT_EQ(target, previous) << "a failed assignment changed its target";
    }
    void expectAfter() override {
        if (assign) {
            EXPECT_EQ(target, source);
            // Equal functors with different bodies show that the assignment cloned the body and
            // did not share it.
            EXPECT_NE(target.getBody(), source.getBody());
        } else {
            ASSERT_NE(copy, nullptr);
            EXPECT_EQ(*copy, source);
            (*copy)(ZOLSharedObject::TxnBegin);
            EXPECT_EQ(callee->txnCalls, 1);
        }
    }

  private:
    bool assign;
    AgentHandle callee;
    ZOLFunctor1<Trigger> source;
    ZOLFunctor1<Trigger> previous;
    ZOLFunctor1<Trigger> target;
    std::unique_ptr<ZOLFunctor1<Trigger>> copy;
};

// The arguments are captured by value, so the case can build a new scenario for each round long
// after this call has returned. An argument that must stay a reference has to be wrapped in
// std::cref.
template <class S, class... Args>
SweepCase sweepOf(std::string name, Args... args) {
    return {std::move(name), [=] { return std::unique_ptr<Scenario>(new S(args...)); }};
}

// The last argument of the CreateFromRecord rows tells whether the new object is expected to have
// a mutex. To sweep another operation, write a scenario for it and add a row with its own name.
const SweepCase kSweeps[] = {
    sweepOf<CreateFromRecord>("CreateSharedObject", std::cref(ZOLSharedObject::ClassInfo()), true),
    sweepOf<CreateFromRecord>("CreateNotificationAgent",
                              std::cref(ZOLNotificationAgent::ClassInfo()), true),
    sweepOf<CreateFromRecord>("CreateExtendibleObject", std::cref(ZOLExtendibleObject::ClassInfo()),
                              true),
    sweepOf<CreateFromRecord>("CreateExtensionObject", std::cref(ZOLExtensionObject::ClassInfo()),
                              false),
    sweepOf<MakeAgent>("CreateAgentFromRecord", MakeAgent::FromRecord),
    sweepOf<MakeAgent>("ReplicateAgent", MakeAgent::Replicate),
    sweepOf<MakeAgent>("ConstructAgent", MakeAgent::Construct),
    sweepOf<MakeAgent>("DuplicateAgent", MakeAgent::Duplicate),
    sweepOf<CopyNote>("ReplicateNotification", CopyNote::Replicate),
    sweepOf<CopyNote>("DuplicateNotification", CopyNote::Duplicate),
    sweepOf<CopyNote>("CloneNotification", CopyNote::Clone),
    sweepOf<CloneExtendible>("CloneExtendibleWithTwoExtensions"),
    sweepOf<CloneExtension>("CloneExtension"),
    sweepOf<AddEventSubscriber>("AddEventSubscriber"),
    sweepOf<AddNotificationSubscriber>("AddNotificationSubscriber"),
    sweepOf<AddNotificationHook>("AddNotificationHook"),
    sweepOf<AddTransactionHook>("AddTransactionHook"),
    sweepOf<PostNotification>("PostNotification"),
    sweepOf<BindExtension>("BindExtension"),
    sweepOf<GetExtensionsByRecord>("GetExtensionsByRecord"),
    sweepOf<MakeFunctor<ZOLFunctor0, void (SweepAgent::*)()>>("MakeFunctor0", &SweepAgent::onHook),
    sweepOf<MakeFunctor<ZOLFunctor1<Trigger>, void (SweepAgent::*)(Trigger)>>("MakeFunctor1",
                                                                              &SweepAgent::onTxn),
    sweepOf<
        MakeFunctor<SweepAgent::EventHandler, void (SweepAgent::*)(const AgentRef&, const Mask&)>>(
        "MakeFunctor2", &SweepAgent::onEvents),
    sweepOf<CopyFunctor>("CopyFunctor", false),
    sweepOf<CopyFunctor>("AssignFunctor", true),
};

INSTANTIATE_TEST_SUITE_P(Operations, ZOLAllocationFailureTest, testing::ValuesIn(kSweeps),
                         [](const testing::TestParamInfo<SweepCase>& info) {
                             // The case name becomes part of the test name, so GoogleTest requires
                             // it to be unique within the table and made of letters, digits and
                             // underscores.
                             return info.param.name;
                         });

}  // namespace
