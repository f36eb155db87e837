// SPDX-License-Identifier: Apache-2.0
// ZOLCallbackRulesTest.cpp
//
// Callbacks that change what is being walked, on the walking thread itself:
// a delivery handler that binds an extension to the delivering extendible
// object or clones one onto it, a hook that drops the last reference to
// another client of its mutex, a handler that orphans or destroys the agent
// that delivers to it, hooks that remove or add hooks of their own object.
// Each works as the walks promise (a client registered during a walk is first
// visited by the next walk, one unregistered is not visited again, a hook
// removed is not called again) or fails with an exception; a watchdog turns
// a hang into a failure. Other threads that register a client wait for the
// walk to end.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <chrono>
#include <functional>
#include <future>
#include <list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ZOLCheckTestSupport.h"
#include "ZOLClassRecord.h"
#include "ZOLException.h"
#include "ZOLExtendibleObject.h"
#include "ZOLExtensionObject.h"
#include "ZOLFunctor.h"
#include "ZOLLiveCount.h"
#include "ZOLNotificationAgent.h"
#include "ZOLNotificationBase.h"
#include "ZOLSharedHandle.h"
#include "ZOLSharedMutex.h"
#include "ZOLSharedTestSupport.h"

namespace {

using zol_shared_test::Watchdog;
using Trigger = ZOLSharedObject::TransactionTrigger;
using TxnHook = ZOLFunctor1<Trigger>;
using AgentRef = ZOLSharedConstPointer<ZOLNotificationAgent>;
using Mask = std::bitset<64>;
using Names = std::vector<std::string>;

// Every helper below opens its transaction with this mode; giving the level back is what runs the
// end hooks and delivers what was posted.
constexpr ZOLSharedBase::LockMode kWrite = ZOLSharedBase::WriteLock;
const ZOLDynamicObject::CopyMode kCopy = ZOLDynamicObject::CopyDefault;

// Test objects alive in the process; every test leaves it where it found it.
using zol_test::LiveCount;
using zol_test::liveObjects;

// Carries no data: the tests subscribe by class and count calls, so the class record is the part
// that matters.
class Note : public ZOLNotificationBase {
    ZOL_DECLARE_CLASS(Note)

  public:
    Note() = default;
    Note(const Note& source, CopyMode mode) : ZOLNotificationBase(source, mode) {}
};
ZOL_IMPLEMENT_CLASS(Note, ZOLNotificationBase)

// One transaction hook that logs "name+" at TxnBegin and "name-" at TxnEnd,
// then runs its action.
struct Hook {
    // Prefix of the log entries. The expected walks in the case tables are written with it, so a
    // name has to tell the hooks of one test apart.
    std::string name;
    // Refers to the fixture's log, so a hook must not be called after the fixture is gone.
    // Emptying the log exchanges its contents and leaves the vector in place, which keeps this
    // reference valid.
    Names& log;
    // Read at each call, so a test may set, replace or clear it after the hook was registered.
    // Empty means log only.
    std::function<void(Trigger)> action;

    void onTxn(Trigger trigger) {
        // The entry is written before the action runs, so a hook that removes itself, or throws,
        // still shows that it was called. Any trigger other than TxnBegin is logged as "-".
        log.push_back(name + (trigger == ZOLSharedObject::TxnBegin ? "+" : "-"));
        if (action) action(trigger);
    }
    // The functor refers to this Hook by address, so the Hook must stay where it is while
    // registered. The null pointer only tells ZOLMakeFunctor which functor type to build. A fresh
    // functor from a second call serves to remove the hook that the first one added.
    TxnHook functor() { return ZOLMakeFunctor(static_cast<TxnHook*>(nullptr), this, &Hook::onTxn); }
};

// The protected members the tests call, made public, for every test class.
#define ZOL_TEST_AGENT_MEMBERS                    \
  public:                                         \
    using ZOLSharedObject::addTransactionHook;    \
    using ZOLSharedObject::removeTransactionHook; \
    using ZOLNotificationAgent::postEvent;        \
    using ZOLNotificationAgent::postNotification; \
    void watch(Hook& hook) {                      \
        addTransactionHook(hook.functor());       \
    }

// Plays the delivering agent, the owner of extensions and the object whose lock group the other
// test objects join.
class Entity : public ZOLExtendibleObject {
    ZOL_DECLARE_SHARED_CLASS(Entity)
    ZOL_TEST_AGENT_MEMBERS

  public:
    Entity() = default;
    Entity(const Entity& source, CopyMode mode) : ZOLExtendibleObject(source, mode) {}
    using ZOLExtendibleObject::orphanObject;

  private:
    // Counts this object in liveObjects while it exists. The copy constructor leaves it to default
    // initialisation, so a copy is counted as one more object.
    LiveCount count;
};
ZOL_IMPLEMENT_SHARED_CLASS(Entity, ZOLExtendibleObject, "c0b1a000-7e57-4c0d-8000-000000000001")

// Base of the test extensions.
class TestExtension : public ZOLExtensionObject {
    ZOL_TEST_AGENT_MEMBERS

  public:
    // Makes the binding step callable from tests. After it the extension shares the target's lock
    // and is visited as a client of its mutex.
    void bindTo(const ZOLSharedHandle<ZOLExtendibleObject>& target) { bindExtension(target); }
    using ZOLExtensionObject::orphanObject;

  protected:
    // Protected, so that only the derived extension classes, each with a class record, can be
    // created.
    TestExtension() = default;
    TestExtension(const TestExtension& source, CopyMode mode) : ZOLExtensionObject(source, mode) {}

  private:
    // Held in the base, so an extension of any derived class counts exactly once.
    LiveCount count;
};

class ExtA : public TestExtension {
    ZOL_DECLARE_SHARED_CLASS(ExtA)

  public:
    ExtA() = default;
    ExtA(const ExtA& source, CopyMode mode) : TestExtension(source, mode) {}
};
// The record names ZOLExtensionObject as the base, not TestExtension, because TestExtension
// declares no class record.
ZOL_IMPLEMENT_SHARED_CLASS(ExtA, ZOLExtensionObject, "c0b1a000-7e57-4c0d-8000-0000000000a1")

class ExtB : public TestExtension {
    ZOL_DECLARE_SHARED_CLASS(ExtB)

  public:
    ExtB() = default;
    ExtB(const ExtB& source, CopyMode mode) : TestExtension(source, mode) {}
};
ZOL_IMPLEMENT_SHARED_CLASS(ExtB, ZOLExtensionObject, "c0b1a000-7e57-4c0d-8000-0000000000b1")

// An extension whose copies for cloning are of class ExtB.
class ExtMorph : public TestExtension {
    ZOL_DECLARE_SHARED_CLASS(ExtMorph)

  public:
    ExtMorph() = default;
    ExtMorph(const ExtMorph& source, CopyMode mode) : TestExtension(source, mode) {}

  protected:
    // Ignores both arguments and makes an empty ExtB. The clone is then found under ExtB's class
    // ID, so it can sit on the same entity as its ExtMorph source without a clash between the two.
    ZOLDynamicObject* duplicateObject(CopyMode,
                                      ZOLSharedHandle<ZOLNotificationAgent>) const override {
        auto* copy = new ExtB();
        // The copy is handed back with one counted reference already on it.
        if (copy != nullptr) copy->addReference();
        return copy;
    }
};
ZOL_IMPLEMENT_SHARED_CLASS(ExtMorph, ZOLExtensionObject, "c0b1a000-7e57-4c0d-8000-0000000000c1")

// A plain agent that joins another object's lock group.
class Member : public ZOLNotificationAgent {
    ZOL_DECLARE_SHARED_CLASS(Member)
    ZOL_TEST_AGENT_MEMBERS

  public:
    Member() : ZOLNotificationAgent(false) {}
    Member(const Member& source, CopyMode mode) : ZOLNotificationAgent(source, mode) {}
    // Moves this object into the owner's lock group. From then on it is a client of the owner's
    // mutex, and its hooks run in transactions opened through any object of the group.
    void join(const ZOLSharedHandle<ZOLSharedObject>& owner) { assignLock(owner); }

  private:
    LiveCount count;
};
ZOL_IMPLEMENT_SHARED_CLASS(Member, ZOLNotificationAgent, "c0b1a000-7e57-4c0d-8000-0000000000d1")

#undef ZOL_TEST_AGENT_MEMBERS

// A subscriber: records what it receives, then runs its action.
class Listener : public ZOLSharedObject {
    ZOL_DECLARE_SHARED_CLASS(Listener)

  public:
    Listener() = default;
    Listener(const Listener& source, CopyMode mode) : ZOLSharedObject(source, mode) {}
    // Puts the subscriber in the group of the agent it listens to, so that a delivery reaches an
    // object under the very lock being released.
    void join(const ZOLSharedHandle<ZOLSharedObject>& owner) { assignLock(owner); }

    // The mask is recorded before the action runs, so the call counts even if the action throws or
    // ends the agent.
    void onEvent(const AgentRef& agent, const Mask& events) {
        events_.push_back(events);
        if (eventAction) eventAction(agent);
    }
    // The notification itself is not looked at; the counter is raised first for the same reason as
    // in onEvent.
    void onNote(const AgentRef& agent, const ZOLNotificationBase*) {
        ++notes;
        if (noteAction) noteAction(agent);
    }
    // Binds to this listener by plain address. The null pointer argument selects the handler type,
    // as in Hook::functor.
    ZOLNotificationAgent::EventHandler eventHandler() {
        return ZOLMakeFunctor(static_cast<ZOLNotificationAgent::EventHandler*>(nullptr), this,
                              &Listener::onEvent);
    }
    ZOLNotificationAgent::NotificationHandler noteHandler() {
        return ZOLMakeFunctor(static_cast<ZOLNotificationAgent::NotificationHandler*>(nullptr),
                              this, &Listener::onNote);
    }

    // One mask per call, so the size is the number of event deliveries; callsOf relies on that.
    std::vector<Mask> events_;
    int notes = 0;
    // Runs inside the delivery, on the thread that is releasing the lock. Clearing it leaves the
    // listener counting only.
    std::function<void(const AgentRef&)> eventAction;
    std::function<void(const AgentRef&)> noteAction;

  private:
    LiveCount count;
};
ZOL_IMPLEMENT_SHARED_CLASS(Listener, ZOLSharedObject, "c0b1a000-7e57-4c0d-8000-0000000000e1")

enum class Delivery { Event, Notification };

// Subscribes `listener` to the events of `agent` or to its notifications of
// class Note, under a write lock on the agent.
void subscribe(ZOLNotificationAgent* agent, Listener* listener, Delivery kind) {
    // Subscribing changes the agent, which needs the write level of its group. Giving the level
    // back ends a transaction of its own, so hooks already registered in the group log their names
    // here too.
    const ZOLSharedHandle<ZOLNotificationAgent> locked(agent, kWrite);
    if (kind == Delivery::Event) {
        // Bit 3 is the event number that post() sends; the two must stay the same or no event
        // reaches a listener.
        agent->addSubscriber(listener->eventHandler(), Mask().set(3), -1);
    } else {
        agent->addSubscriber(listener->noteHandler(), Note::ClassInfo(), -1);
    }
}

// Both branches name a member of the same type, so the conditional yields the member itself and
// the assignment goes into it. Passing nullptr makes the action empty.
void setAction(Listener* listener, Delivery kind, std::function<void(const AgentRef&)> action) {
    (kind == Delivery::Event ? listener->eventAction : listener->noteAction) = std::move(action);
}

// Lets one test body serve both kinds of delivery: events are counted by recorded masks,
// notifications by a plain counter.
int callsOf(const Listener* listener, Delivery kind) {
    return kind == Delivery::Event ? static_cast<int>(listener->events_.size()) : listener->notes;
}

// A template because the posting members are public only in the test classes, through their using
// declarations. A call through a ZOLNotificationAgent pointer would not compile.
template <class Agent>
void post(Agent* agent, Delivery kind) {
    if (kind == Delivery::Event) {
        agent->postEvent(3);
    } else {
        agent->postNotification(Note());
    }
}

// One write transaction on `object` in which `agent` posts one event or notification.
template <class Agent>
void postInTransaction(ZOLSharedObject* object, Agent* agent, Delivery kind) {
    // The object locked and the agent that posts may differ, as long as they share a lock group.
    // Delivery happens when this handle is destroyed, after the post, so an exception from a
    // handler leaves the function at its closing brace.
    const ZOLSharedHandle<ZOLSharedObject> locked(object, kWrite);
    post(agent, kind);
}

// Nothing is posted, so what a test sees afterwards comes from the begin and end hooks alone.
void emptyTransaction(ZOLSharedObject* object) {
    const ZOLSharedHandle<ZOLSharedObject> locked(object, kWrite);
}

// Orphans an entity with its extensions and lets go of the caller's handle.
void destroyEntity(ZOLSharedHandle<Entity>& entity) {
    // A second handle of the base type keeps the entity alive while the caller's handle is
    // cleared; it is then the one passed to destroy.
    ZOLSharedHandle<ZOLExtendibleObject> handle(entity);
    entity = nullptr;
    ZOLExtendibleObject::destroy(handle);
}

// Plain pointers in the order of registration, with the object that owned the group first. They
// hold no reference, so a caller may compare them but should use them only while its own handles
// keep the objects alive.
std::vector<ZOLSharedObject*> clientsOf(const ZOLSharedObject* object) {
    return object->getSharedMutex()->getClients();
}

class ZOLCallbackRulesTest : public testing::Test {
  protected:
    // The comparison is with the count at the start, not with zero. Handles that are locals of a
    // test body are gone before TearDown runs, so an object still counted there is held by
    // something else.
    void SetUp() override { liveAtStart = liveObjects.load(); }
    void TearDown() override {
        EXPECT_EQ(liveObjects.load(), liveAtStart) << "a test object leaked or was lost";
    }

    // Returns a reference into the list, which stays valid when later hooks are added, even from
    // within a running hook. The hook is only stored here; it takes effect when an object watches
    // it.
    Hook& hook(const std::string& name) { return hooks.emplace_back(Hook{name, log, {}}); }

    // Names logged since the last call.
    Names takeLog() { return std::exchange(log, Names()); }

    // Declared first, so it is constructed before the other members and destroyed after them, and
    // its time covers the whole test.
    Watchdog watchdog{std::chrono::seconds(60)};
    // Shared by all hooks of a test and not guarded by a lock. The test with threads reads it only
    // after the futures of its tasks are ready.
    Names log;
    // A list and not a vector: registered functors and the tests hold addresses of these hooks,
    // and a vector would move them as it grows.
    std::list<Hook> hooks;

  private:
    int liveAtStart = 0;
};

// ---- binding from a delivery handler ----

struct BindCase {
    const char* name;
    Delivery kind;
    // If true, the listener is itself a client of the mutex whose walk delivers to it, next to the
    // entity.
    bool subscriberSharesTheLock;
};

class ZOLCallbackRulesBindTest : public ZOLCallbackRulesTest,
                                 public testing::WithParamInterface<BindCase> {};

// The entity posts to a listener whose handler creates an extension and binds it to the entity
// while the release is still delivering. The first half checks that the binding is complete but
// that the running walk passed the newcomer over; the second half checks that the next transaction
// treats it like any other client.
TEST_P(ZOLCallbackRulesBindTest, ExtensionBoundDuringDeliveryIsVisitedFromTheNextTransaction) {
    const BindCase& param = GetParam();
    ZOLSharedHandle<Entity> entity(new Entity());
    ZOLSharedHandle<Listener> listener(new Listener());
    if (param.subscriberSharesTheLock) listener->join(entity);
    subscribe(entity.get(), listener.get(), param.kind);

    // Declared outside the handler so that the extension outlives the delivery that creates it.
    ZOLSharedHandle<ExtA> bound;
    setAction(listener.get(), param.kind, [&](const AgentRef&) {
        bound = new ExtA();
        // The hook is added before the binding, so if the running walk did visit the extension, an
        // "X-" would appear in the log.
        bound->watch(hook("X"));
        bound->bindTo(entity);
    });
    // The handler runs while the handle inside this call is being released, so the binding is done
    // when it returns.
    postInTransaction(entity.get(), entity.get(), param.kind);

    ASSERT_TRUE(bound);
    EXPECT_EQ(callsOf(listener.get(), param.kind), 1);
    EXPECT_TRUE(bound->getExtendible() == entity.get());
    EXPECT_TRUE(entity->hasExtension(ExtA::ClassID()));
    EXPECT_TRUE(bound->sharesLockWith(entity));
    EXPECT_TRUE(takeLog().empty()) << "the walk that delivered visited the new client";
    const std::vector<ZOLSharedObject*> clients = clientsOf(entity.get());
    // Counted rather than just found, so that a client registered twice fails the test as well.
    EXPECT_EQ(std::count(clients.begin(), clients.end(), bound.get()), 1);
    EXPECT_EQ(entity->getNestingLevel(), 0);

    // The next transaction visits the extension, and what it posts is delivered.
    setAction(listener.get(), param.kind, nullptr);
    // A listener on the extension itself, to show that the new client's own posts are delivered
    // and not just its hooks called.
    ZOLSharedHandle<Listener> second(new Listener());
    subscribe(bound.get(), second.get(), param.kind);
    // Discards "X+" and "X-" from the write transaction that subscribe just ran on the extension.
    takeLog();
    // The level is taken on the entity and the post is made on the extension: sharing the lock is
    // what makes this allowed.
    postInTransaction(entity.get(), bound.get(), param.kind);
    EXPECT_EQ(takeLog(), (Names{"X+", "X-"}));
    EXPECT_EQ(callsOf(second.get(), param.kind), 1);

    destroyEntity(entity);
}

// Both kinds of delivery, each with the listener outside the group and inside it.
const BindCase kBindCases[] = {
    {"EventHandlerInAnotherGroup", Delivery::Event, false},
    {"EventHandlerSharingTheLock", Delivery::Event, true},
    {"NotificationHandlerInAnotherGroup", Delivery::Notification, false},
    {"NotificationHandlerSharingTheLock", Delivery::Notification, true},
};

INSTANTIATE_TEST_SUITE_P(Handlers, ZOLCallbackRulesBindTest, testing::ValuesIn(kBindCases),
                         [](const testing::TestParamInfo<BindCase>& info) {
                             // Names each case after its table entry; without this function the
                             // cases would carry only their index.
                             return std::string(info.param.name);
                         });

// ---- dropping the last reference to another client from a hook ----

struct DropCase {
    const char* name;
    Trigger trigger;  // when the hook of member 1 drops the victim
    int victim;       // 0: visited before the dropping hook; 2: after it
    Names walk;       // the hooks called by the transaction that drops
    Names next;       // the hooks called by the next transaction
};

class ZOLCallbackRulesDropTest : public ZOLCallbackRulesTest,
                                 public testing::WithParamInterface<DropCase> {};

// Three members join the entity's group and the hook of the middle one clears the test's handle to
// another. That handle is the last reference, so the victim is deleted in the middle of the walk.
// The order of calls shows that the walk neither returns to it nor loses its place among the
// clients left.
TEST_P(ZOLCallbackRulesDropTest, ClientDroppedByAHookIsNotVisitedAgain) {
    const DropCase& param = GetParam();
    ZOLSharedHandle<Entity> entity(new Entity());
    std::vector<ZOLSharedHandle<Member>> members;
    for (int i = 0; i < 3; ++i) {
        members.emplace_back(new Member());
        // Joining in this order makes the client list entity, M0, M1, M2, and both walks follow
        // it.
        members.back()->join(entity);
        members.back()->watch(hook("M" + std::to_string(i)));
    }
    const int liveBefore = liveObjects.load();
    // The second hook in the list is M1. The functor is already registered, but the action is
    // looked up at call time, so setting it now is enough.
    std::next(hooks.begin())->action = [&](Trigger trigger) {
        if (trigger == param.trigger) members[param.victim] = nullptr;
    };

    emptyTransaction(entity.get());
    EXPECT_EQ(takeLog(), param.walk);
    EXPECT_EQ(liveObjects.load(), liveBefore - 1) << "the victim was not deleted";
    // Survivors are expected in their old order: removal closes the gap and does not reorder the
    // rest. With victim 0 the list is entity, M1, M2.
    std::vector<ZOLSharedObject*> expected{entity.get()};
    for (const auto& member : members) {
        if (member) expected.push_back(member.get());
    }
    EXPECT_EQ(clientsOf(entity.get()), expected);

    // The action refers to locals of this test; without it the next transaction shows the plain
    // walk over the remaining clients.
    std::next(hooks.begin())->action = nullptr;
    emptyTransaction(entity.get());
    EXPECT_EQ(takeLog(), param.next);
    EXPECT_EQ(entity->getNestingLevel(), 0);
}

// With M0 dropped by M1 at begin, "M0+" is already logged but no "M0-" follows: M0+ M1+ M2+ M1-
// M2-. With M2 dropped at begin, it is never reached and leaves no entry at all. Dropping M0 at
// end comes after "M0-", so that walk looks complete and only the next one is shorter. Clients are
// visited in the same order at begin and at end.
const DropCase kDropCases[] = {
    {"LaterClientAtBegin",
     ZOLSharedObject::TxnBegin,
     2,
     {"M0+", "M1+", "M0-", "M1-"},
     {"M0+", "M1+", "M0-", "M1-"}},
    {"EarlierClientAtBegin",
     ZOLSharedObject::TxnBegin,
     0,
     {"M0+", "M1+", "M2+", "M1-", "M2-"},
     {"M1+", "M2+", "M1-", "M2-"}},
    {"LaterClientAtEnd",
     ZOLSharedObject::TxnEnd,
     2,
     {"M0+", "M1+", "M2+", "M0-", "M1-"},
     {"M0+", "M1+", "M0-", "M1-"}},
    {"EarlierClientAtEnd",
     ZOLSharedObject::TxnEnd,
     0,
     {"M0+", "M1+", "M2+", "M0-", "M1-", "M2-"},
     {"M1+", "M2+", "M1-", "M2-"}},
};

INSTANTIATE_TEST_SUITE_P(Victims, ZOLCallbackRulesDropTest, testing::ValuesIn(kDropCases),
                         [](const testing::TestParamInfo<DropCase>& info) {
                             return std::string(info.param.name);
                         });

// The hook of M makes a new member, joins it and lets it go again, once at begin and once at end.
// Each newcomer has left the client list before the hook returns, so neither the running walk nor
// the end walk that follows the begin one may call "P".
TEST_F(ZOLCallbackRulesTest, ClientJoinedAndDroppedDuringOneWalkIsNeverVisited) {
    ZOLSharedHandle<Entity> entity(new Entity());
    ZOLSharedHandle<Member> member(new Member());
    member->join(entity);
    hook("M").action = [&](Trigger) {
        // This local handle is the only one the test keeps, so the member leaves the group again
        // at the end of the lambda.
        ZOLSharedHandle<Member> passing(new Member());
        passing->watch(hook("P"));
        passing->join(entity);
    };
    // The last hook in the list is still "M" here, because the "P" hooks are added only once the
    // transaction runs.
    member->watch(hooks.back());

    emptyTransaction(entity.get());
    EXPECT_EQ(takeLog(), (Names{"M+", "M-"}));
    EXPECT_EQ(clientsOf(entity.get()), (std::vector<ZOLSharedObject*>{entity.get(), member.get()}));
}

// ---- cloning onto the delivering group from a handler ----

enum class Source { NewClassBoundElsewhere, MorphingExtensionOfTheGroup };

struct CloneCase {
    const char* name;
    Source source;
    Delivery kind;
};

class ZOLCallbackRulesCloneTest : public ZOLCallbackRulesTest,
                                  public testing::WithParamInterface<CloneCase> {};

// A handler clones an extension onto the entity that is delivering. The source is either an ExtB
// in another entity's group or an ExtMorph on the entity itself, and in both cases the copy must
// be an ExtB that belongs to the delivering group while the source stays where it was.
TEST_P(ZOLCallbackRulesCloneTest, CloneOfANewClassBindsToTheDeliveringEntity) {
    const CloneCase& param = GetParam();
    ZOLSharedHandle<Entity> entity(new Entity());
    ZOLSharedHandle<Entity> elsewhere(new Entity());
    // Gives the entity an extension of another class beforehand, so that the clone is added next
    // to an existing one.
    ZOLSharedHandle<TestExtension> own(new ExtA());
    own->bindTo(entity);
    ZOLSharedHandle<TestExtension> source;
    if (param.source == Source::NewClassBoundElsewhere) {
        // Here the source lives under a different lock than the one being released, so the clone
        // has to end up with the lock of its target and not of its source.
        source = new ExtB();
        source->bindTo(elsewhere);
    } else {
        source = new ExtMorph();
        source->bindTo(entity);
    }
    ZOLSharedHandle<Listener> listener(new Listener());
    subscribe(entity.get(), listener.get(), param.kind);

    ZOLSharedHandle<ZOLExtensionObject> copy;
    setAction(listener.get(), param.kind, [&](const AgentRef&) {
        // The third argument names the object to bind to; the same call serves both sources.
        copy =
            ZOLExtensionObject::clone(ZOLSharedHandle<ZOLExtensionObject>(source), kCopy, entity);
    });
    postInTransaction(entity.get(), entity.get(), param.kind);

    ASSERT_TRUE(copy);
    // In one case this is the source's own class, in the other it comes from ExtMorph's override.
    EXPECT_TRUE(copy->isInstanceOf(ExtB::ClassInfo()));
    EXPECT_TRUE(copy->getExtendible() == entity.get());
    EXPECT_TRUE(entity->getExtension(ExtB::ClassID()) == copy);
    EXPECT_TRUE(copy->sharesLockWith(entity));
    EXPECT_FALSE(copy->sharesLockWith(elsewhere));
    EXPECT_TRUE(source->getExtendible() ==
                (param.source == Source::NewClassBoundElsewhere ? elsewhere.get() : entity.get()));
    EXPECT_EQ(entity->getNestingLevel(), 0);
    EXPECT_EQ(elsewhere->getNestingLevel(), 0);

    // The copy is an ordinary member of the group from the next transaction on.
    setAction(listener.get(), param.kind, nullptr);
    // The clone comes back as a ZOLExtensionObject handle. The cast is valid because the assertion
    // above found an ExtB, which derives from TestExtension, where watch is public.
    static_cast<TestExtension*>(copy.get())->watch(hook("copy"));
    emptyTransaction(entity.get());
    EXPECT_EQ(takeLog(), (Names{"copy+", "copy-"}));

    destroyEntity(entity);
    destroyEntity(elsewhere);
}

const CloneCase kCloneCases[] = {
    {"SourceBoundElsewhereFromEventHandler", Source::NewClassBoundElsewhere, Delivery::Event},
    {"SourceBoundElsewhereFromNotificationHandler", Source::NewClassBoundElsewhere,
     Delivery::Notification},
    {"MorphingSourceOfTheGroupFromEventHandler", Source::MorphingExtensionOfTheGroup,
     Delivery::Event},
    {"MorphingSourceOfTheGroupFromNotificationHandler", Source::MorphingExtensionOfTheGroup,
     Delivery::Notification},
};

INSTANTIATE_TEST_SUITE_P(Sources, ZOLCallbackRulesCloneTest, testing::ValuesIn(kCloneCases),
                         [](const testing::TestParamInfo<CloneCase>& info) {
                             return std::string(info.param.name);
                         });

// An entity holds at most one extension of a class, so cloning its own ExtA back onto it is
// refused. The exception starts in the handler, passes through the release of the write handle and
// reaches the test; the checks after it show that no level, lock or half-made copy stays behind.
TEST_F(ZOLCallbackRulesTest, CloneOfAClassTheEntityHasFailsOutOfTheReleaseAndFreesTheGroup) {
    ZOLSharedHandle<Entity> entity(new Entity());
    ZOLSharedHandle<TestExtension> own(new ExtA());
    own->bindTo(entity);
    ZOLSharedHandle<Listener> listener(new Listener());
    subscribe(entity.get(), listener.get(), Delivery::Event);
    listener->eventAction = [&](const AgentRef&) {
        ZOLExtensionObject::clone(ZOLSharedHandle<ZOLExtensionObject>(own), kCopy, entity);
    };
    // Taken after the last object of the test was made, so that an extra object left by the
    // refused clone shows up as a difference.
    const int liveBefore = liveObjects.load();

    EXPECT_THROW(postInTransaction(entity.get(), entity.get(), Delivery::Event),
                 ZOLEAlreadyRegistered);
    EXPECT_EQ(liveObjects.load(), liveBefore) << "the refused copy was left behind";
    EXPECT_EQ(entity->getNestingLevel(), 0) << "the handle gave its level back";
    EXPECT_FALSE(entity->isWriteLocked());
    EXPECT_EQ(listener->getNestingLevel(), 0);
    listener->eventAction = nullptr;
    EXPECT_TRUE(entity->getExtension(ExtA::ClassID()) == own);

    destroyEntity(entity);
}

// ---- orphaning or destroying the delivering agent from its own handler ----

enum class Target { Entity, Extension };
// Destroy goes through the static destroy of the class and a handle. Orphan ends the object's role
// but leaves it alive for those who still hold it; for the extension it is done by removing it
// from its entity.
enum class Action { Destroy, Orphan };
// The delivery pass can run from a handle's destructor, from an explicit releaseLock or from a
// direct call of notifySubscribers. An agent may vanish under each of them.
enum class Pass { HandleRelease, RawRelease, NotifySubscribers };

// One way for an agent to end during its own delivery. If deleted is 0 the objects survive and the
// test goes on to use them, so those cases must leave dropsLastReference false.
struct DestroyCase {
    const char* name;
    Target target;
    Action action;
    Delivery kind;
    Pass pass;
    bool anchored;            // a member outside the entity keeps the group's mutex alive
    bool dropsLastReference;  // the handler lets go of the test's own handles too
    // Example: destroying the entity while extensionRef is kept gives 1, because the extension is
    // still held. Letting go of both handles as well gives 2, the entity and its extension.
    int deleted;              // test objects gone when the pass returns
};

class ZOLCallbackRulesDestroyTest : public ZOLCallbackRulesTest,
                                    public testing::WithParamInterface<DestroyCase> {};

/// What the case's handler does to the delivering agent: destroys or orphans
/// the entity or the extension, then maybe drops the test's own handles.
void endAgent(const DestroyCase& param, Entity* entity,
              ZOLSharedHandle<ZOLExtendibleObject>& entityRef,
              ZOLSharedHandle<ZOLExtensionObject>& extensionRef) {
    // The pointer entity may dangle once this branch has destroyed the entity, so nothing after it
    // uses that pointer.
    if (param.target == Target::Entity) {
        if (param.action == Action::Destroy) {
            ZOLExtendibleObject::destroy(entityRef);
        } else {
            entity->orphanObject();
        }
    } else if (param.action == Action::Destroy) {
        ZOLExtensionObject::destroy(extensionRef);
    } else {
        entity->removeExtension(ExtA::ClassID());
    }
    // Comes last, since removeExtension above still needs the entity that these handles keep
    // alive. Afterwards the test holds no reference to the agent whose pass is still running.
    if (param.dropsLastReference) {
        entityRef = nullptr;
        extensionRef = nullptr;
    }
}

/// Posts through `post` and runs the pass the way `pass` says.
void runPass(Pass pass, ZOLSharedObject* lockObject, ZOLNotificationAgent* agent,
             const std::function<void()>& post) {
    switch (pass) {
        case Pass::HandleRelease: {
            // The level is given back when this block is left, after the post, so the pass runs
            // from the handle's destructor.
            const ZOLSharedHandle<ZOLSharedObject> locked(lockObject, kWrite);
            post();
            break;
        }
        case Pass::RawRelease:
            lockObject->acquireWriteLock();
            post();
            // The pass runs inside this call and may delete lockObject, so the object is not
            // touched afterwards.
            lockObject->releaseLock();
            break;
        case Pass::NotifySubscribers:
            post();
            // Delivers at once, with no lock level taken by this function. The agent may be gone
            // when the call returns and is not used again.
            agent->notifySubscribers();
            break;
    }
}

// Two listeners subscribe to one agent, and the first to be called ends it. The second must then
// get nothing, although its delivery was still due in the same pass. Afterwards either the deleted
// objects are counted or the survivors are shown to be silent.
TEST_P(ZOLCallbackRulesDestroyTest, AgentEndedByItsOwnHandlerDeliversNothingMore) {
    // A write request under a read level, which the checked build reports.
    const zol_test::ExpectedChecks writeUnderRead;
    const DestroyCase& param = GetParam();
    // Plain pointers are kept next to the handles because the handler may clear the handles. They
    // are valid only as long as the objects are.
    auto* entity = new Entity();
    ZOLSharedHandle<ZOLExtendibleObject> entityRef(entity);
    auto* extension = new ExtA();
    ZOLSharedHandle<ZOLExtensionObject> extensionRef(extension);
    extension->bindTo(entityRef);
    ZOLSharedHandle<Member> anchor;
    if (param.anchored) {
        anchor = new Member();
        anchor->join(entityRef);
    }
    // Both classes derive from ZOLNotificationAgent, so one pointer can stand for either target in
    // the subscriptions and checks.
    ZOLNotificationAgent* agent = param.target == Target::Entity
                                      ? static_cast<ZOLNotificationAgent*>(entity)
                                      : static_cast<ZOLNotificationAgent*>(extension);
    ZOLSharedHandle<Listener> first(new Listener());
    ZOLSharedHandle<Listener> second(new Listener());
    // The order matters: the first listener has to be served before the second for the ended
    // subscription to be observable.
    subscribe(agent, first.get(), param.kind);
    subscribe(agent, second.get(), param.kind);
    setAction(first.get(), param.kind, [&](const AgentRef& delivering) {
        EXPECT_TRUE(delivering == agent);
        endAgent(param, entity, entityRef, extensionRef);
    });
    // Posts through the concrete type, since the posting members are not public on the common
    // base.
    auto postOnTarget = [&] {
        if (param.target == Target::Entity) {
            post(entity, param.kind);
        } else {
            post(extension, param.kind);
        }
    };
    // With an anchor, the lock is taken through an object that outlives the pass. Without one it
    // is taken through the entity, so the group can lose its last client while its own mutex is
    // being released.
    ZOLSharedObject* lockObject =
        param.anchored ? static_cast<ZOLSharedObject*>(anchor.get()) : entity;
    const int liveBefore = liveObjects.load();

    runPass(param.pass, lockObject, agent, postOnTarget);

    EXPECT_EQ(callsOf(first.get(), param.kind), 1);
    EXPECT_EQ(callsOf(second.get(), param.kind), 0)
        << "a subscription ended during the pass was still served";
    EXPECT_EQ(liveObjects.load(), liveBefore - param.deleted);
    if (param.anchored) {
        EXPECT_EQ(anchor->getNestingLevel(), 0);
    }
    // Past this point the plain pointers are used again, which is allowed only when nothing was
    // deleted.
    if (param.deleted != 0) return;

    // What survives is orphaned and delivers nothing in later transactions.
    EXPECT_TRUE(agent->isOrphaned());
    EXPECT_TRUE(extension->isOrphaned());
    EXPECT_FALSE(extension->getExtendible());
    EXPECT_FALSE(entity->hasExtension(ExtA::ClassID()));
    // The next transactions must not run endAgent a second time.
    setAction(first.get(), param.kind, nullptr);
    postInTransaction(lockObject, extension, param.kind);
    // When only the extension was removed, the entity is still able to deliver, but neither
    // listener ever subscribed to it, so the counts stay the same.
    postInTransaction(lockObject, entity, param.kind);
    EXPECT_EQ(callsOf(first.get(), param.kind), 1);
    EXPECT_EQ(callsOf(second.get(), param.kind), 0);
    EXPECT_EQ(entity->getNestingLevel(), 0);
    ZOLExtendibleObject::destroy(entityRef);
}

// The last three values are anchored, dropsLastReference and deleted. Every entry with deleted 0
// has an anchor and keeps the test's handles, as the second half of the test requires.
const DestroyCase kDestroyCases[] = {
    {"EntityDestroyedByEventHandler", Target::Entity, Action::Destroy, Delivery::Event,
     Pass::HandleRelease, true, false, 1},
    {"EntityOrphanedByNotificationHandler", Target::Entity, Action::Orphan, Delivery::Notification,
     Pass::HandleRelease, true, false, 0},
    {"ExtensionDestroyedByNotificationHandler", Target::Extension, Action::Destroy,
     Delivery::Notification, Pass::HandleRelease, true, true, 2},
    {"ExtensionOrphanedThroughItsEntityByEventHandler", Target::Extension, Action::Orphan,
     Delivery::Event, Pass::HandleRelease, true, false, 0},
    {"LoneEntityDestroyedAtAHandleRelease", Target::Entity, Action::Destroy, Delivery::Notification,
     Pass::HandleRelease, false, true, 2},
    {"LoneEntityDestroyedAtARawRelease", Target::Entity, Action::Destroy, Delivery::Event,
     Pass::RawRelease, false, true, 2},
    {"LoneEntityDestroyedByNotificationHandlerAtARawRelease", Target::Entity, Action::Destroy,
     Delivery::Notification, Pass::RawRelease, false, true, 2},
    {"ExtensionDestroyedDuringNotifySubscribers", Target::Extension, Action::Destroy,
     Delivery::Notification, Pass::NotifySubscribers, true, true, 2},
    {"LoneEntityDestroyedDuringNotifySubscribers", Target::Entity, Action::Destroy,
     Delivery::Notification, Pass::NotifySubscribers, false, true, 2},
    {"EntityOrphanedByEventHandlerDuringNotifySubscribers", Target::Entity, Action::Orphan,
     Delivery::Event, Pass::NotifySubscribers, true, false, 0},
};

INSTANTIATE_TEST_SUITE_P(Agents, ZOLCallbackRulesDestroyTest, testing::ValuesIn(kDestroyCases),
                         [](const testing::TestParamInfo<DestroyCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- hooks that change the hooks of their own object ----

struct HookEdit {
    int editor;       // index of the hook that edits (P, Q, R = 0, 1, 2)
    Trigger trigger;  // when it edits
    int removed;      // index of the hook it removes, or -1
    bool adds;        // whether it adds hook S
};

struct HookCase {
    const char* name;
    HookEdit edit;
    Names walk;  // the transaction during which the edit happens
    Names next;  // the transaction after it
};

class ZOLCallbackRulesHookTest : public ZOLCallbackRulesTest,
                                 public testing::WithParamInterface<HookCase> {};

// One object gets hooks P, Q and R, and one of them changes the list while it is being walked. Two
// transactions follow: the first shows what the running walk makes of the change, the second what
// the list looks like afterwards.
TEST_P(ZOLCallbackRulesHookTest, HooksRemovedOrAddedDuringAWalkFollowTheRunningWalk) {
    const HookCase& param = GetParam();
    ZOLSharedHandle<Entity> member(new Entity());
    member->watch(hook("P"));
    member->watch(hook("Q"));
    member->watch(hook("R"));
    // S is created but not watched, so it stays silent until an edit adds it.
    Hook& added = hook("S");
    std::vector<Hook*> order;
    for (Hook& h : hooks) order.push_back(&h);
    // Limits the edit to a single time; otherwise the second transaction would remove or add again
    // and its walk would not show the settled list.
    bool done = false;
    order[param.edit.editor]->action = [&](Trigger trigger) {
        if (done || trigger != param.edit.trigger) return;
        done = true;
        if (param.edit.removed >= 0) {
            // Removal goes by a newly built functor, which has to match the registered one by
            // object and method.
            member->removeTransactionHook(order[param.edit.removed]->functor());
        }
        if (param.edit.adds) member->watch(added);
    };

    emptyTransaction(member.get());
    EXPECT_EQ(takeLog(), param.walk);
    emptyTransaction(member.get());
    EXPECT_EQ(takeLog(), param.next);
}

// Hooks of one object are called in order of registration at begin and in reverse at end: P+ Q+ R+
// R- Q- P-. If Q adds S at begin, the begin walk passes S over, but the end walk starts after that
// and calls S first, giving S- R- Q- P-. If R removes P at end, P was still due and is left out:
// R- Q-.
const HookCase kHookCases[] = {
    {"RemovesItselfAtBegin",
     {1, ZOLSharedObject::TxnBegin, 1, false},
     {"P+", "Q+", "R+", "R-", "P-"},
     {"P+", "R+", "R-", "P-"}},
    {"RemovesItselfAtEnd",
     {1, ZOLSharedObject::TxnEnd, 1, false},
     {"P+", "Q+", "R+", "R-", "Q-", "P-"},
     {"P+", "R+", "R-", "P-"}},
    {"FirstHookRemovesItselfAtEnd",
     {0, ZOLSharedObject::TxnEnd, 0, false},
     {"P+", "Q+", "R+", "R-", "Q-", "P-"},
     {"Q+", "R+", "R-", "Q-"}},
    {"RemovesAHookNotYetCalledAtBegin",
     {0, ZOLSharedObject::TxnBegin, 2, false},
     {"P+", "Q+", "Q-", "P-"},
     {"P+", "Q+", "Q-", "P-"}},
    {"RemovesAHookNotYetCalledAtEnd",
     {2, ZOLSharedObject::TxnEnd, 0, false},
     {"P+", "Q+", "R+", "R-", "Q-"},
     {"Q+", "R+", "R-", "Q-"}},
    {"AddsAHookAtBegin",
     {1, ZOLSharedObject::TxnBegin, -1, true},
     {"P+", "Q+", "R+", "S-", "R-", "Q-", "P-"},
     {"P+", "Q+", "R+", "S+", "S-", "R-", "Q-", "P-"}},
    {"AddsAHookAtEnd",
     {0, ZOLSharedObject::TxnEnd, -1, true},
     {"P+", "Q+", "R+", "R-", "Q-", "P-"},
     {"P+", "Q+", "R+", "S+", "S-", "R-", "Q-", "P-"}},
    {"RemovesItselfAndAddsAHookAtEnd",
     {2, ZOLSharedObject::TxnEnd, 2, true},
     {"P+", "Q+", "R+", "R-", "Q-", "P-"},
     {"P+", "Q+", "S+", "S-", "Q-", "P-"}},
};

INSTANTIATE_TEST_SUITE_P(Edits, ZOLCallbackRulesHookTest, testing::ValuesIn(kHookCases),
                         [](const testing::TestParamInfo<HookCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- other threads ----

TEST_F(ZOLCallbackRulesTest, AnotherThreadJoiningDuringAWalkWaitsForItsEnd) {
    ZOLSharedHandle<Entity> entity(new Entity());
    ZOLSharedHandle<Member> member(new Member());
    member->join(entity);
    // Set from the hook, so the test knows that the walk is in progress before it starts the
    // joining thread. A promise can be set only once, which is why the action is cleared before
    // the second transaction.
    std::promise<void> walking;
    std::promise<void> finish;
    std::shared_future<void> finished = finish.get_future().share();
    hook("M").action = [&](Trigger trigger) {
        if (trigger != ZOLSharedObject::TxnEnd) return;
        walking.set_value();
        // The wait has a limit. If an assertion returns early, the future from std::async blocks
        // in its destructor until this hook ends, and nobody would set the promise.
        finished.wait_for(zol_shared_test::kReachTimeout);
    };
    member->watch(hooks.back());

    ZOLSharedHandle<Member> joiner(new Member());
    joiner->watch(hook("J"));
    // The async policy guarantees a thread of its own; a deferred task would not start until
    // somebody waited for it.
    std::future<void> transaction =
        std::async(std::launch::async, [&] { emptyTransaction(entity.get()); });
    ASSERT_TRUE(zol_shared_test::becomesReady(walking.get_future()));
    std::future<void> joined = std::async(std::launch::async, [&] { joiner->join(entity); });
    EXPECT_TRUE(zol_shared_test::staysPending(joined)) << "a client joined during the walk";
    finish.set_value();
    ASSERT_TRUE(zol_shared_test::becomesReady(transaction));
    ASSERT_TRUE(zol_shared_test::becomesReady(joined));
    // Rethrows an exception from the task, which being ready alone would hide.
    transaction.get();
    joined.get();
    EXPECT_EQ(takeLog(), (Names{"M+", "M-"}));

    // The first hook is M's. Its promise is already used, and setting it again would throw.
    hooks.front().action = nullptr;
    emptyTransaction(entity.get());
    EXPECT_EQ(takeLog(), (Names{"M+", "J+", "M-", "J-"}));
    EXPECT_EQ(clientsOf(entity.get()),
              (std::vector<ZOLSharedObject*>{entity.get(), member.get(), joiner.get()}));
}

}  // namespace
