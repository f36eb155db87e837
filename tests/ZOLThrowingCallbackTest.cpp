// SPDX-License-Identifier: Apache-2.0
// ZOLThrowingCallbackTest.cpp
//
// Callbacks that throw: a transaction hook at TxnBegin and at TxnEnd, a
// notification hook, a notification handler, an event handler, bindMembers
// and an extension's duplicateObject override during cloning. Each case
// checks that the exception reaches the caller, that the mutex is left
// balanced (after a throw from a write transaction's walk the thread still
// holds the mutex at level -1 and one releaseLock() frees it), that handles
// gave their references back, the state the library documents for that
// position, and that nothing leaks.

#include <gtest/gtest.h>

#include <bitset>
#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "ZOLCheckTestSupport.h"
#include "ZOLClassRecord.h"
#include "ZOLCountedTestSupport.h"
#include "ZOLExtendibleObject.h"
#include "ZOLExtensionObject.h"
#include "ZOLFunctor.h"
#include "ZOLNotificationAgent.h"
#include "ZOLNotificationBase.h"
#include "ZOLSharedHandle.h"
#include "ZOLSharedObject.h"

namespace {

using Mask = std::bitset<64>;
using AgentRef = ZOLSharedConstPointer<ZOLNotificationAgent>;
using Trigger = ZOLSharedObject::TransactionTrigger;

/// The callback that throws, once, in a case.
enum class Position {
    None,
    TxnBeginHook,
    TxnEndHook,
    NotificationHook,
    NotificationHandler,
    EventHandler,
    BindMembers,
    DuplicateOverride,
};

Position armed = Position::None;
int throwsLeft = 0;

/// What the callbacks throw.
struct CallbackFailure : std::runtime_error {
    CallbackFailure() : std::runtime_error("callback failure") {}
};

void throwIfArmed(Position here) {
    if (armed == here && throwsLeft > 0) {
        --throwsLeft;
        throw CallbackFailure();
    }
}

using zol_test::LiveCount;
using zol_test::liveObjects;

/// An agent that is also the callee of every callback kind; the armed one
/// throws, the rest count their calls.
class ThrowAgent : public ZOLNotificationAgent {
    ZOL_DECLARE_CLASS(ThrowAgent)

  public:
    using ZOLNotificationAgent::addNotificationHook;
    using ZOLNotificationAgent::addTransactionHook;
    using ZOLNotificationAgent::NotificationHookNil;
    using ZOLNotificationAgent::postEvent;
    using ZOLNotificationAgent::postNotification;
    using ZOLNotificationAgent::testEvent;
    using ZOLNotificationAgent::testNotification;
    using ZOLNotificationAgent::TransactionHookNil;

    ThrowAgent() = default;

    void onTxn(Trigger trigger) {
        ++txnCalls;
        throwIfArmed(trigger == TxnBegin ? Position::TxnBeginHook : Position::TxnEndHook);
    }
    void onHook() {
        ++hookCalls;
        throwIfArmed(Position::NotificationHook);
    }
    void onEvents(const AgentRef&, const Mask&) {
        ++eventCalls;
        levelInCall = getNestingLevel();
        if (throwing) throwIfArmed(Position::EventHandler);
    }
    void onNote(const AgentRef&, const ZOLNotificationBase*) {
        ++noteCalls;
        levelInCall = getNestingLevel();
        if (throwing) throwIfArmed(Position::NotificationHandler);
    }

    EventHandler eventHandler() {
        return ZOLMakeFunctor(static_cast<EventHandler*>(nullptr), this, &ThrowAgent::onEvents);
    }
    NotificationHandler noteHandler() {
        return ZOLMakeFunctor(static_cast<NotificationHandler*>(nullptr), this,
                              &ThrowAgent::onNote);
    }

    int txnCalls = 0;
    int hookCalls = 0;
    int eventCalls = 0;
    int noteCalls = 0;
    int levelInCall = 0;
    bool throwing = false;  // whether its handlers throw when armed

  protected:
    ThrowAgent(const ThrowAgent& source, CopyMode mode) : ZOLNotificationAgent(source, mode) {}
    ~ThrowAgent() override = default;

  private:
    LiveCount count;
};

/// Its bindMembers throws when armed.
class BindingExtension : public ZOLExtensionObject {
    ZOL_DECLARE_SHARED_CLASS(BindingExtension)

  public:
    using ZOLExtensionObject::bindExtension;
    BindingExtension() = default;

  protected:
    BindingExtension(const BindingExtension& source, CopyMode mode)
        : ZOLExtensionObject(source, mode) {}
    ~BindingExtension() noexcept override = default;
    void bindMembers() override { throwIfArmed(Position::BindMembers); }

  private:
    LiveCount count;
};

/// Its duplication for cloning throws when armed.
class DuplicatingExtension : public ZOLExtensionObject {
    ZOL_DECLARE_SHARED_CLASS(DuplicatingExtension)

  public:
    using ZOLExtensionObject::bindExtension;
    DuplicatingExtension() = default;

  protected:
    DuplicatingExtension(const DuplicatingExtension& source, CopyMode mode)
        : ZOLExtensionObject(source, mode) {}
    ~DuplicatingExtension() noexcept override = default;
    using ZOLExtensionObject::duplicateObject;
    ZOLDynamicObject* duplicateObject(CopyMode mode,
                                      ZOLSharedHandle<ZOLNotificationAgent> target) const override {
        throwIfArmed(Position::DuplicateOverride);
        return ZOLExtensionObject::duplicateObject(mode, target);
    }

  private:
    LiveCount count;
};

ZOL_IMPLEMENT_CLASS(ThrowAgent, ZOLNotificationAgent)
// The binding extension has the smaller class ID and is registered first.
ZOL_IMPLEMENT_SHARED_CLASS(BindingExtension, ZOLExtensionObject,
                           "7c0de001-0000-4000-8000-000000000001")
ZOL_IMPLEMENT_SHARED_CLASS(DuplicatingExtension, ZOLExtensionObject,
                           "7c0de002-0000-4000-8000-000000000002")

using AgentHandle = ZOLSharedHandle<ThrowAgent>;
using ExtendibleHandle = ZOLSharedHandle<ZOLExtendibleObject>;
using ExtensionHandle = ZOLSharedHandle<ZOLExtensionObject>;
using ObjectHandle = ZOLSharedHandle<ZOLSharedObject>;

/// How a case reaches its throwing callback.
enum class Path {
    WriteHandle,        // a WriteLock handle: its constructor begins, its destruction ends
    LockCalls,          // acquireWriteLock / releaseLock on the object
    NotifySubscribers,  // a delivery pass outside any transaction
    Bind,               // bindExtension of a new extension onto the target
    CloneExtension,     // ZOLExtensionObject::clone of the source's extension onto the target
    CloneExtendible,    // ZOLExtendibleObject::clone of the source
};

/// The objects of one case. An agent with a transaction hook and a
/// notification hook of its own, and three subscribers in lock groups of
/// their own, each subscribed to the agent's event 1 and to CountedNote,
/// the first for one delivery, the others without limit. The middle one is
/// the one whose handlers throw. For the extension cases: a source
/// extendible object with both extension classes bound, and an empty target.
struct Scene {
    Scene()
        : agent(new ThrowAgent()),
          first(new ThrowAgent()),
          middle(new ThrowAgent()),
          last(new ThrowAgent()),
          source(new CountedExtendible()),
          target(new CountedExtendible()) {
        agent->addTransactionHook(
            ZOLMakeFunctor(ThrowAgent::TransactionHookNil, agent.get(), &ThrowAgent::onTxn));
        {
            const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
            agent->addNotificationHook(
                ZOLMakeFunctor(ThrowAgent::NotificationHookNil, agent.get(), &ThrowAgent::onHook));
            for (ThrowAgent* subscriber : subscribers()) {
                const int count = subscriber == first.get() ? 1 : -1;
                agent->addSubscriber(subscriber->eventHandler(), Mask().set(1), count);
                agent->addSubscriber(subscriber->noteHandler(), CountedNote::ClassInfo(), count);
            }
        }
        agent->txnCalls = 0;
        agent->hookCalls = 0;
        middle->throwing = true;
        ZOLSharedHandle<BindingExtension> binding(new BindingExtension());
        binding->bindExtension(source);
        ZOLSharedHandle<DuplicatingExtension> duplicating(new DuplicatingExtension());
        duplicating->bindExtension(source);
        baseline = liveObjects;
    }
    // The agent goes last and takes its subscriptions with it.
    ~Scene() noexcept(false) {
        ZOLExtendibleObject::destroy(target);
        ZOLExtendibleObject::destroy(source);
    }
    std::vector<ThrowAgent*> subscribers() const { return {first.get(), middle.get(), last.get()}; }

    void post() {
        agent->postEvent(1);
        agent->postNotification(CountedNote());
    }

    AgentHandle agent;
    AgentHandle first;
    AgentHandle middle;
    AgentHandle last;
    ExtendibleHandle source;
    ExtendibleHandle target;
    int baseline = 0;
};

struct ThrowCase {
    std::string name;
    Position position;
    Path path;
    /// The documented state, checked once every lock level is given back.
    void (*expectState)(Scene&);
};

void PrintTo(const ThrowCase& c, std::ostream* out) {
    *out << c.name;
}

/// The lock group whose levels a case's path takes.
ZOLSharedObject& lockedBy(Scene& scene, Path path) {
    switch (path) {
        case Path::Bind:
        case Path::CloneExtension:
            return *scene.target;
        case Path::CloneExtendible:
            return *scene.source;
        default:
            return *scene.agent;
    }
}

/// Whether the exception leaves a write transaction's walk, so that the thread
/// still holds the mutex at level -1.
bool leavesWriteLevel(const ThrowCase& c) {
    return c.path == Path::LockCalls ||
           (c.path == Path::WriteHandle && c.position == Position::TxnBeginHook);
}

void runPath(Scene& scene, const ThrowCase& c) {
    switch (c.path) {
        case Path::WriteHandle: {
            const AgentHandle writer(scene.agent, ZOLSharedBase::WriteLock);
            scene.post();
            break;
        }
        case Path::LockCalls:
            scene.agent->acquireWriteLock();
            scene.post();
            scene.agent->releaseLock();
            break;
        case Path::NotifySubscribers:
            scene.post();
            scene.agent->notifySubscribers();
            break;
        case Path::Bind: {
            ZOLSharedHandle<BindingExtension> extension(new BindingExtension());
            extension->bindExtension(scene.target);
            break;
        }
        case Path::CloneExtension: {
            const ZOLUUID& id = c.position == Position::BindMembers
                                    ? BindingExtension::ClassID()
                                    : DuplicatingExtension::ClassID();
            ZOLExtensionObject::clone(scene.source->getExtension(id), ZOLDynamicObject::CopyDefault,
                                      scene.target);
            break;
        }
        case Path::CloneExtendible: {
            ExtendibleHandle copy =
                ZOLExtendibleObject::clone(scene.source, ZOLDynamicObject::CopyDefault);
            ZOLExtendibleObject::destroy(copy);
            break;
        }
    }
}

/// True when another thread takes and gives back a write lock on `object`
/// within a bounded time: the mutex is really free.
bool freeForAnotherThread(ZOLSharedObject& object) {
    auto other = std::async(std::launch::async, [&object] {
        const ObjectHandle writer(&object, ZOLSharedBase::WriteLock);
        return writer.isAcquired();
    });
    if (other.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "another thread could not take the lock";
        std::abort();  // the blocked thread cannot be joined
    }
    return other.get();
}

class ZOLThrowingCallbackTest : public testing::TestWithParam<ThrowCase> {
  protected:
    void SetUp() override { liveAtStart = liveObjects; }
    void TearDown() override {
        armed = Position::None;
        throwsLeft = 0;
        EXPECT_EQ(liveObjects, liveAtStart) << "objects leaked";
    }

    int liveAtStart = 0;
    // The cases that deliver through notifySubscribers post outside a write
    // transaction, which a checked build reports; here it is counted.
    const zol_test::ExpectedChecks postsOutsideATransaction;
};

TEST_P(ZOLThrowingCallbackTest, ExceptionReachesCallerAndLeavesLocksBalanced) {
    const ThrowCase& c = GetParam();
    {
        Scene scene;
        ZOLSharedObject& locked = lockedBy(scene, c.path);
        const unsigned agentReferences = scene.agent->getReferenceCount();
        const unsigned lockedReferences = locked.getReferenceCount();
        armed = c.position;
        throwsLeft = 1;

        EXPECT_THROW(runPath(scene, c), CallbackFailure);
        EXPECT_EQ(throwsLeft, 0) << "the armed callback did not run";

        EXPECT_EQ(scene.agent->getReferenceCount(), agentReferences)
            << "a handle kept its reference";
        // A binding that stands holds a reference on the target.
        ZOLSharedList<ZOLExtensionObject> bound;
        scene.target->getExtensions(bound);
        const unsigned gained = &locked == scene.target.get() ? unsigned(bound.size()) : 0u;
        EXPECT_EQ(locked.getReferenceCount(), lockedReferences + gained)
            << "a handle kept its reference";
        for (ThrowAgent* subscriber : scene.subscribers()) {
            EXPECT_EQ(subscriber->getNestingLevel(), 0) << "a subscriber stayed locked";
        }
        if (leavesWriteLevel(c)) {
            EXPECT_EQ(locked.getNestingLevel(), -1);
            EXPECT_TRUE(locked.isWriteLocked());
            locked.releaseLock();
        } else if (c.path == Path::WriteHandle) {
            // The handle gave its level back; a pass delivers what stayed pending.
            EXPECT_EQ(locked.getNestingLevel(), 0);
            scene.agent->notifySubscribers();
        }
        EXPECT_EQ(locked.getNestingLevel(), 0);
        EXPECT_FALSE(locked.isLocked());
        c.expectState(scene);
        EXPECT_TRUE(freeForAnotherThread(locked));
    }
}

// ---- the documented state of each case ----

/// Nothing was delivered by the failed transaction; the release that freed
/// the mutex ran the transaction's end again (or, after a handle gave its
/// level back, a pass of its own) and delivered what stayed pending.
void pendingDeliveredByRelease(Scene& scene) {
    for (ThrowAgent* subscriber : scene.subscribers()) {
        EXPECT_EQ(subscriber->eventCalls, 1);
        EXPECT_EQ(subscriber->noteCalls, 1);
    }
}

/// A TxnBegin hook threw: the transaction began on the agent's own hook, not
/// on the hooks after it; nothing was posted; releaseLock ended the
/// transaction.
void txnBeginState(Scene& scene) {
    EXPECT_EQ(scene.agent->txnCalls, 2) << "TxnBegin (thrown) and the TxnEnd of releaseLock";
    EXPECT_EQ(scene.agent->hookCalls, 1) << "the TxnEnd pass ran the notification hook";
    for (ThrowAgent* subscriber : scene.subscribers()) EXPECT_EQ(subscriber->eventCalls, 0);
}

/// A TxnEnd hook threw before the agent's own hook (added first, so run last)
/// delivered anything; the posts stayed pending for the releasing call.
void txnEndState(Scene& scene) {
    EXPECT_EQ(scene.agent->txnCalls, 3) << "TxnBegin, TxnEnd (thrown), TxnEnd again";
    EXPECT_EQ(scene.agent->hookCalls, 1);
    pendingDeliveredByRelease(scene);
}

/// The same through a handle, which gave its level back: no second TxnEnd;
/// the test's own pass delivered what stayed pending.
void txnEndFreedState(Scene& scene) {
    EXPECT_EQ(scene.agent->txnCalls, 2) << "TxnBegin, TxnEnd (thrown)";
    EXPECT_EQ(scene.agent->hookCalls, 1);
    pendingDeliveredByRelease(scene);
}

/// A notification hook threw: the pass ended before any delivery; the posts
/// stayed pending and the release's pass delivered them.
void hookInTransactionState(Scene& scene) {
    EXPECT_EQ(scene.agent->hookCalls, 2);
    pendingDeliveredByRelease(scene);
}

void hookOutsideTransactionState(Scene& scene) {
    EXPECT_EQ(scene.agent->hookCalls, 1);
    EXPECT_TRUE(scene.agent->testEvent(1)) << "the events stay pending";
    EXPECT_TRUE(scene.agent->testNotification(CountedNote::ClassInfo()));
    for (ThrowAgent* subscriber : scene.subscribers()) {
        EXPECT_EQ(subscriber->eventCalls, 0);
        EXPECT_EQ(subscriber->noteCalls, 0);
    }
    scene.agent->notifySubscribers();
    pendingDeliveredByRelease(scene);
}

/// A notification handler threw: the subscriptions before it were served and
/// counted down, it keeps its countdown, the ones after it got nothing; the
/// queued notifications are gone and the events stay pending.
void noteHandlerCommon(Scene& scene) {
    EXPECT_EQ(scene.first->noteCalls, 1);
    EXPECT_EQ(scene.middle->noteCalls, 1);
    EXPECT_EQ(scene.last->noteCalls, 0);
    EXPECT_EQ(scene.first->levelInCall, -1)
        << "a handler runs under a write level on its subscriber";
    EXPECT_FALSE(scene.agent->hasSubscriber(scene.first->noteHandler(), CountedNote::ClassInfo()));
    EXPECT_TRUE(scene.agent->hasSubscriber(scene.middle->noteHandler(), CountedNote::ClassInfo()));
    EXPECT_TRUE(scene.agent->hasSubscriber(scene.last->noteHandler(), CountedNote::ClassInfo()));
    EXPECT_FALSE(scene.agent->testNotification(CountedNote::ClassInfo()));
}

void noteHandlerInTransactionState(Scene& scene) {
    noteHandlerCommon(scene);
    for (ThrowAgent* subscriber : scene.subscribers()) {
        EXPECT_EQ(subscriber->eventCalls, 1) << "the release delivered the pending events";
    }
}

void noteHandlerOutsideTransactionState(Scene& scene) {
    noteHandlerCommon(scene);
    EXPECT_TRUE(scene.agent->testEvent(1));
    for (ThrowAgent* subscriber : scene.subscribers()) EXPECT_EQ(subscriber->eventCalls, 0);
}

/// An event handler threw: the same for events; the notifications of the pass
/// had all been delivered, and the events of the pass are gone.
void eventHandlerState(Scene& scene) {
    for (ThrowAgent* subscriber : scene.subscribers()) EXPECT_EQ(subscriber->noteCalls, 1);
    EXPECT_EQ(scene.first->eventCalls, 1);
    EXPECT_EQ(scene.middle->eventCalls, 1);
    EXPECT_EQ(scene.last->eventCalls, 0);
    EXPECT_FALSE(scene.agent->hasSubscriber(scene.first->eventHandler()));
    EXPECT_TRUE(scene.agent->hasSubscriber(scene.middle->eventHandler()));
    EXPECT_TRUE(scene.agent->hasSubscriber(scene.last->eventHandler()));
    EXPECT_FALSE(scene.agent->testEvent(1));
}

void sourceIntact(Scene& scene) {
    ZOLSharedList<ZOLExtensionObject> extensions;
    scene.source->getExtensions(extensions);
    ASSERT_EQ(extensions.size(), 2u);
    for (const auto& extension : extensions) EXPECT_EQ(extension->getExtendible(), scene.source);
    EXPECT_EQ(scene.source->getNestingLevel(), 0);
}

/// bindMembers runs once the binding is complete: the extension stays bound.
void boundDespiteBindMembers(Scene& scene) {
    const ExtensionHandle bound = scene.target->getExtension(BindingExtension::ClassID());
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->getExtendible(), scene.target);
    EXPECT_TRUE(scene.target->sharesLockWith(ObjectHandle(bound.get())));
    sourceIntact(scene);
}

/// The clone left nothing behind: no copy lives, the target gained nothing.
void nothingCopied(Scene& scene) {
    EXPECT_EQ(liveObjects, scene.baseline);
    sourceIntact(scene);
    EXPECT_FALSE(scene.target->hasExtension(BindingExtension::ClassID()));
    EXPECT_FALSE(scene.target->hasExtension(DuplicatingExtension::ClassID()));
}

const ThrowCase kCases[] = {
    {"TxnBeginHookThroughHandle", Position::TxnBeginHook, Path::WriteHandle, txnBeginState},
    {"TxnBeginHookThroughLockCalls", Position::TxnBeginHook, Path::LockCalls, txnBeginState},
    {"TxnEndHookThroughHandle", Position::TxnEndHook, Path::WriteHandle, txnEndFreedState},
    {"TxnEndHookThroughLockCalls", Position::TxnEndHook, Path::LockCalls, txnEndState},
    {"NotificationHookAtTxnEnd", Position::NotificationHook, Path::WriteHandle,
     hookInTransactionState},
    {"NotificationHookInNotifySubscribers", Position::NotificationHook, Path::NotifySubscribers,
     hookOutsideTransactionState},
    {"NotificationHandlerAtTxnEnd", Position::NotificationHandler, Path::WriteHandle,
     noteHandlerInTransactionState},
    {"NotificationHandlerInNotifySubscribers", Position::NotificationHandler,
     Path::NotifySubscribers, noteHandlerOutsideTransactionState},
    {"EventHandlerAtTxnEnd", Position::EventHandler, Path::WriteHandle, eventHandlerState},
    {"EventHandlerInNotifySubscribers", Position::EventHandler, Path::NotifySubscribers,
     eventHandlerState},
    {"BindMembersInBindExtension", Position::BindMembers, Path::Bind, boundDespiteBindMembers},
    {"BindMembersInExtensionClone", Position::BindMembers, Path::CloneExtension,
     boundDespiteBindMembers},
    {"BindMembersInExtendibleClone", Position::BindMembers, Path::CloneExtendible, nothingCopied},
    {"DuplicateOverrideInExtensionClone", Position::DuplicateOverride, Path::CloneExtension,
     nothingCopied},
    {"DuplicateOverrideInExtendibleClone", Position::DuplicateOverride, Path::CloneExtendible,
     nothingCopied},
};

INSTANTIATE_TEST_SUITE_P(Positions, ZOLThrowingCallbackTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ThrowCase>& info) {
                             return info.param.name;
                         });

}  // namespace
