// SPDX-License-Identifier: Apache-2.0
// ZOLSubscribeTest.cpp
//
// The agent's subscribe and unsubscribe members and the handler makers:
// every accepted member shape for events and notifications, the subscriber as
// a pointer or a handle, lookups and removal by the handler the makers give
// (the plain functor for the plain shapes), the duplicate check, countdowns,
// delivery order and the write level taken or nested.

#include "ZOLSubscribe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZOLEvents.h"
#include "ZOLException.h"
#include "ZOLExtrasTestSupport.h"

namespace {

using namespace zol_extras_test;

// A notification that carries a number, so that a test can tell which posting reached a handler.
// The constructor with a CopyMode passes the number on, so a handler handed a copy would still
// read the value that was posted.
class Note : public ZOLNotificationBase {
    ZOL_DECLARE_CLASS(Note)

  public:
    Note() = default;
    explicit Note(int value_) : value(value_) {}
    Note(const Note& source, CopyMode mode)
        : ZOLNotificationBase(source, mode), value(source.value) {}
    int value = 0;
};
ZOL_IMPLEMENT_CLASS(Note, ZOLNotificationBase)

using OtherNote = PlainNote;

// A subscriber with a member of every accepted shape; each records its call.
class Viewer : public ZOLSharedObject {
  public:
    void onFull(const AgentRef& agent, const Mask& mask) { record("full", mask, agent); }
    // The empty agent handle makes record() set agentSeen to false. That is how the tests tell a
    // shape that is not given the agent from one that is.
    void onMask(const Mask& mask) { record("mask", mask, {}); }
    void onNothing() { record("nothing", Mask(), {}); }
    void onMaskConst(const Mask& mask) const { record("const", mask, {}); }
    void onNoteFull(const AgentRef& agent, const Note& note) { recordNote(note.value, agent); }
    void onNoteOnly(const Note& note) { recordNote(note.value, {}); }
    // The cast is unchecked. It holds because the tests subscribe this member for Note;
    // subscribing it for another class and posting that class would make the read of value
    // undefined.
    void onNotePlain(const AgentRef& agent, const ZOLNotificationBase* note) {
        recordNote(static_cast<const Note*>(note)->value, agent);
    }

    // These records are mutable because onMaskConst is a const member and still has to write them.
    // calls and values grow with each delivery, while lastMask and the two flags keep just the
    // latest one.
    mutable std::vector<std::string> calls;
    mutable Mask lastMask;
    mutable std::vector<int> values;
    mutable bool lockedSeen = false;
    mutable bool agentSeen = false;

  protected:
    ~Viewer() override = default;

  private:
    // Samples the lock from inside the handler, since the state during delivery can't be seen from
    // the test body afterwards. The test then reads lockedSeen once publish() has returned.
    void record(const char* what, const Mask& mask, const AgentRef& agent) const {
        calls.emplace_back(what);
        lastMask = mask;
        lockedSeen = isWriteLocked();
        agentSeen = static_cast<bool>(agent);
    }
    void recordNote(int value, const AgentRef& agent) const {
        values.push_back(value);
        lockedSeen = isWriteLocked();
        agentSeen = static_cast<bool>(agent);
    }

    // Ties the object to Live<Viewer>::instances, the count that TearDown expects back at 0 and
    // that the reference test reads while a viewer is still subscribed.
    Live<Viewer> live;
};

using Agent = ZOLSharedHandle<PostingAgent>;
using ViewerHandle = ZOLSharedHandle<Viewer>;

class ZOLSubscribeTest : public testing::Test {
  protected:
    // Handles have noexcept(false) destructors; a fixture's must not.
    ~ZOLSubscribeTest() noexcept override = default;

    // Both handles must be cleared before the counts are read. As fixture members they would
    // otherwise live until the destructor, which runs after TearDown, and each test would report a
    // leak.
    void TearDown() override {
        agent = nullptr;
        viewer = nullptr;
        EXPECT_EQ(Live<ZOLNotificationAgent>::instances.load(), 0) << "an agent leaked";
        EXPECT_EQ(Live<Viewer>::instances.load(), 0) << "a viewer leaked";
    }

    // Posts under a write level that ends with writer at the closing brace. Delivery waits for
    // that level to go, so callers may check the viewer as soon as this returns, provided they
    // hold no level of their own.
    void post(const ZOLNotificationBase& note) {
        const Agent writer(agent, ZOLSharedBase::WriteLock);
        agent->postNotification(note);
    }

    Agent agent = Agent(new PostingAgent);
    ViewerHandle viewer = ViewerHandle(new Viewer);
};

// One row of the event suite. Members of different signatures have different pointer types, so
// each row reaches its member through plain function pointers, and one parameter type fits all
// shapes.
struct EventShape {
    const char* name;
    const char* call;  // what the member records
    bool getsMask;     // whether the member sees the events
    bool getsAgent;    // whether the member sees the agent
    void (*subscribe)(PostingAgent&, const ViewerHandle&, const Mask&, int);
    void (*unsubscribe)(PostingAgent&, const ViewerHandle&);
    EventHandler (*handler)(const ViewerHandle&);
};

// The member is a template argument rather than a function argument, so the lambdas capture
// nothing and can convert to the function pointers in EventShape. A captured member pointer would
// not compile here. Subscribing goes through the handle and unsubscribing through the raw pointer,
// so each row also checks that the two forms match.
template <auto Member>
EventShape shape(const char* name, const char* call, bool getsMask, bool getsAgent) {
    return {name,
            call,
            getsMask,
            getsAgent,
            [](PostingAgent& a, const ViewerHandle& v, const Mask& m, int count) {
                a.subscribe(v, Member, m, count);
            },
            [](PostingAgent& a, const ViewerHandle& v) { a.unsubscribe(v.get(), Member); },
            [](const ViewerHandle& v) { return ZOLMakeEventHandler(v, Member); }};
}

class ZOLSubscribeEventTest : public ZOLSubscribeTest,
                              public testing::WithParamInterface<EventShape> {};

TEST_P(ZOLSubscribeEventTest, DeliversUnderTheSubscriberLockUntilUnsubscribed) {
    const EventShape& s = GetParam();
    // The two arguments are separate events, not a range: event 1 is delivered below, while event
    // 2 adds no call. The count of -1 sets no limit.
    s.subscribe(*agent, viewer, ZOLEvents(1, 3), -1);
    EXPECT_FALSE(agent->isLocked()) << "the write level taken for subscribing is given back";
    agent->publish(1);
    ASSERT_EQ(viewer->calls, std::vector<std::string>{s.call});
    EXPECT_TRUE(viewer->lockedSeen);
    EXPECT_EQ(viewer->agentSeen, s.getsAgent);
    if (s.getsMask) {
        EXPECT_EQ(viewer->lastMask, ZOLEvents(1));
    }
    agent->publish(2);  // outside the mask
    EXPECT_EQ(viewer->calls.size(), 1u);

    s.unsubscribe(*agent, viewer);
    agent->publish(1);
    EXPECT_EQ(viewer->calls.size(), 1u);
}

// The handler alone identifies a subscription. Adding it again with the mask ZOLEvents(2) throws
// although the existing one has ZOLEvents(1), and that holds both for addSubscriber and for the
// subscribe member.
TEST_P(ZOLSubscribeEventTest, IsAnOrdinarySubscriptionOfTheMadeHandler) {
    const EventShape& s = GetParam();
    s.subscribe(*agent, viewer, ZOLEvents(1), -1);
    const Agent writer(agent, ZOLSharedBase::WriteLock);
    const EventHandler handler = s.handler(viewer);
    EXPECT_TRUE(agent->hasSubscriber(handler));
    Mask mask;
    agent->getEventMask(handler, mask);
    EXPECT_EQ(mask, ZOLEvents(1));
    EXPECT_THROW(agent->addSubscriber(handler, ZOLEvents(2), -1), ZOLEAlreadyRegistered);
    EXPECT_THROW(s.subscribe(*agent, viewer, ZOLEvents(2), -1), ZOLEAlreadyRegistered);
    // The level of -1 is the single write level held by writer. subscribe() nests its own inside
    // it, and if the exception skipped giving that back, the number would differ.
    EXPECT_EQ(agent->getNestingLevel(), -1) << "a failed subscribe gives its level back";
    agent->removeSubscriber(handler);
    EXPECT_FALSE(agent->hasSubscriber(handler));
}

INSTANTIATE_TEST_SUITE_P(
    ZOLNotificationAgent, ZOLSubscribeEventTest,
    testing::Values(shape<&Viewer::onFull>("AgentAndMask", "full", true, true),
                    shape<&Viewer::onMask>("MaskOnly", "mask", true, false),
                    shape<&Viewer::onNothing>("Nothing", "nothing", false, false),
                    shape<&Viewer::onMaskConst>("ConstMember", "const", true, false)),
    [](const testing::TestParamInfo<EventShape>& info) { return info.param.name; });

// Checks both directions for the plain shape: the hand-made functor finds what subscribe() added,
// and once it has removed that, the handler from ZOLMakeEventHandler finds nothing either. Code
// that builds its functors by hand can thus be mixed with the subscribe members for this shape.
TEST_F(ZOLSubscribeTest, ThePlainShapeIsFoundByTheHandMadeFunctor) {
    agent->subscribe(viewer.get(), &Viewer::onFull, ZOLEvents(4));
    const EventHandler plain = ZOLMakeFunctor(EventHandlerNil, viewer.get(), &Viewer::onFull);
    const Agent writer(agent, ZOLSharedBase::WriteLock);
    EXPECT_TRUE(agent->hasSubscriber(plain));
    EXPECT_THROW(agent->addSubscriber(plain, ZOLEvents(4), -1), ZOLEAlreadyRegistered);
    agent->removeSubscriber(plain);
    EXPECT_FALSE(agent->hasSubscriber(ZOLMakeEventHandler(viewer, &Viewer::onFull)));
}

TEST_F(ZOLSubscribeTest, ThePointerAndTheHandleNameTheSameSubscriber) {
    agent->subscribe(viewer, &Viewer::onMask, ZOLEvents(1));
    EXPECT_THROW(agent->subscribe(viewer.get(), &Viewer::onMask, ZOLEvents(1)),
                 ZOLEAlreadyRegistered);
    agent->unsubscribe(viewer, &Viewer::onMask);
    agent->publish(1);
    EXPECT_TRUE(viewer->calls.empty());
}

// The count works as follows. With 2, onNothing is served for the first two events; with 0, onFull
// is still served once and then dropped; onMask has the default and stays. The three events
// therefore give "nothing, mask, full", then "nothing, mask", then "mask". Within each event the
// order is that of subscribing, not of the remaining counts.
TEST_F(ZOLSubscribeTest, CountsDownAndServesInTheOrderAdded) {
    agent->subscribe(viewer, &Viewer::onNothing, ZOLEvents(1), 2);
    agent->subscribe(viewer, &Viewer::onMask, ZOLEvents(1));
    agent->subscribe(viewer, &Viewer::onFull, ZOLEvents(1), 0);
    for (int i = 0; i < 3; ++i) agent->publish(1);
    EXPECT_EQ(viewer->calls,
              (std::vector<std::string>{"nothing", "mask", "full", "nothing", "mask", "mask"}));
}

// With a level already held, subscribe and unsubscribe must leave it at -1 rather than release it.
// The last check runs while writer is still alive, so it covers just the time before delivery is
// allowed.
TEST_F(ZOLSubscribeTest, NestsInAWriteLevelTheCallerHolds) {
    const Agent writer(agent, ZOLSharedBase::WriteLock);
    agent->subscribe(viewer, &Viewer::onMask, ZOLEvents(1));
    EXPECT_EQ(agent->getNestingLevel(), -1);
    agent->postEvent(1);
    agent->unsubscribe(viewer, &Viewer::onMask);
    agent->subscribe(viewer, &Viewer::onMask, ZOLEvents(1));
    EXPECT_EQ(agent->getNestingLevel(), -1);
    EXPECT_TRUE(viewer->calls.empty()) << "nothing is delivered before the caller's level goes";
}

TEST_F(ZOLSubscribeTest, HoldsItsReferenceOnTheSubscriber) {
    agent->subscribe(viewer, &Viewer::onNothing, ZOLEvents(1));
    // The raw pointer stays valid after the handle is cleared because the subscription keeps the
    // viewer alive. It dangles once unsubscribe() returns, so nothing may read through it after
    // that.
    Viewer* const raw = viewer.get();
    viewer = nullptr;
    EXPECT_EQ(Live<Viewer>::instances.load(), 1);
    agent->publish(1);
    EXPECT_EQ(raw->calls.size(), 1u);
    agent->unsubscribe(raw, &Viewer::onNothing);
    EXPECT_EQ(Live<Viewer>::instances.load(), 0);
}

struct NoteShape {
    const char* name;
    bool getsAgent;
    void (*subscribe)(PostingAgent&, const ViewerHandle&, int);
    void (*unsubscribe)(PostingAgent&, const ViewerHandle&);
    NotificationHandler (*handler)(const ViewerHandle&);
};

// Note is named explicitly in each call because it can't be deduced from a member such as
// onNotePlain, which takes a pointer to the base class.
template <auto Member>
NoteShape noteShape(const char* name, bool getsAgent) {
    return {name, getsAgent,
            [](PostingAgent& a, const ViewerHandle& v, int count) {
                a.subscribe<Note>(v, Member, count);
            },
            [](PostingAgent& a, const ViewerHandle& v) { a.unsubscribe<Note>(v.get(), Member); },
            [](const ViewerHandle& v) { return ZOLMakeNotificationHandler<Note>(v, Member); }};
}

class ZOLSubscribeNotificationTest : public ZOLSubscribeTest,
                                     public testing::WithParamInterface<NoteShape> {};

TEST_P(ZOLSubscribeNotificationTest, ReceivesTheNotificationsOfItsClassAsThatClass) {
    const NoteShape& s = GetParam();
    s.subscribe(*agent, viewer, -1);
    post(Note(42));
    // A notification of another class must not arrive: values stays {42}. onNotePlain relies on
    // this, as it casts without checking.
    post(OtherNote());
    EXPECT_EQ(viewer->values, std::vector<int>{42});
    EXPECT_TRUE(viewer->lockedSeen);
    EXPECT_EQ(viewer->agentSeen, s.getsAgent);
    {
        // The inner scope gives this level back before the next post(). If it were still held,
        // delivery would be put off and the check that Note(43) does not arrive would pass without
        // proving anything.
        const Agent writer(agent, ZOLSharedBase::WriteLock);
        EXPECT_TRUE(agent->hasSubscriber(s.handler(viewer), Note::ClassInfo()));
        EXPECT_FALSE(agent->hasSubscriber(s.handler(viewer), OtherNote::ClassInfo()));
        EXPECT_THROW(agent->addSubscriber(s.handler(viewer), Note::ClassInfo(), -1),
                     ZOLEAlreadyRegistered);
    }
    s.unsubscribe(*agent, viewer);
    post(Note(43));
    EXPECT_EQ(viewer->values, std::vector<int>{42});
}

// A count of 1 allows a single delivery: Note(1) is recorded and uses it up, so Note(2) finds no
// subscription.
TEST_P(ZOLSubscribeNotificationTest, CountsDownAsAddSubscriberDoes) {
    GetParam().subscribe(*agent, viewer, 1);
    post(Note(1));
    post(Note(2));
    EXPECT_EQ(viewer->values, std::vector<int>{1});
}

INSTANTIATE_TEST_SUITE_P(ZOLNotificationAgent, ZOLSubscribeNotificationTest,
                         testing::Values(noteShape<&Viewer::onNoteFull>("AgentAndNote", true),
                                         noteShape<&Viewer::onNoteOnly>("NoteOnly", false),
                                         noteShape<&Viewer::onNotePlain>("PlainBasePointer", true)),
                         [](const testing::TestParamInfo<NoteShape>& info) {
                             return info.param.name;
                         });

// The notification counterpart of the plain event shape. Lookup and removal take the class info as
// well as the functor, so both must match those used in subscribe<Note>.
TEST_F(ZOLSubscribeTest, ThePlainNotificationShapeIsFoundByTheHandMadeFunctor) {
    agent->subscribe<Note>(viewer, &Viewer::onNotePlain);
    const NotificationHandler plain =
        ZOLMakeFunctor(NotificationHandlerNil, viewer.get(), &Viewer::onNotePlain);
    const Agent writer(agent, ZOLSharedBase::WriteLock);
    EXPECT_TRUE(agent->hasSubscriber(plain, Note::ClassInfo()));
    agent->removeSubscriber(plain, Note::ClassInfo());
    EXPECT_FALSE(agent->hasSubscriber(plain, Note::ClassInfo()));
}

// Both members get Note(5), which gives {5, 5}. Removing one that was not subscribed changes
// nothing, and after onNoteFull is removed, Note(6) is recorded once, by onNoteOnly.
TEST_F(ZOLSubscribeTest, TheSameMemberMaySubscribeToSeveralClasses) {
    agent->subscribe<Note>(viewer, &Viewer::onNoteFull);
    agent->subscribe<Note>(viewer, &Viewer::onNoteOnly);  // another member: another handler
    post(Note(5));
    EXPECT_EQ(viewer->values, (std::vector<int>{5, 5}));
    agent->unsubscribe<OtherNote>(viewer, &Viewer::onNotePlain);  // never added: ignored
    agent->unsubscribe<Note>(viewer, &Viewer::onNoteFull);
    post(Note(6));
    EXPECT_EQ(viewer->values, (std::vector<int>{5, 5, 6}));
}

// A view whose base subscribes a virtual member while the view is being
// built, in the agent's lock group or in a lock of its own.
class BaseView : public ZOLSharedObject {
  public:
    // The lock is settled before the first subscribe, so both subscriptions are made with the lock
    // the view will keep. With shareLock the base is told false and the agent's lock is assigned
    // instead.
    BaseView(PostingAgent& agent, bool shareLock) : ZOLSharedObject(!shareLock) {
        if (shareLock) assignLock(ZOLSharedHandle<ZOLSharedObject>(&agent));
        agent.subscribe(this, &BaseView::onEvents, ZOLEvents(1));
        // The count of 2 lets the test also see a virtual member being dropped after its second
        // call.
        agent.subscribe(this, &BaseView::onFullEvents, ZOLEvents(1), 2);
    }
    virtual void onEvents(const Mask&) { calls.emplace_back("base"); }
    virtual void onFullEvents(const AgentRef&, const Mask&) { calls.emplace_back("base full"); }
    std::vector<std::string> calls;

  protected:
    ~BaseView() override = default;
};

// Inherits the constructor, so the subscriptions are made in the BaseView part, before this
// class's overrides take effect. Nothing here subscribes again.
class DerivedView : public BaseView {
  public:
    using BaseView::BaseView;
    void onEvents(const Mask&) override { calls.emplace_back("derived"); }
    void onFullEvents(const AgentRef&, const Mask&) override { calls.emplace_back("derived full"); }

  protected:
    ~DerivedView() override = default;
};

class ZOLSubscribeVirtualTest : public ZOLSubscribeTest,
                                public testing::WithParamInterface<bool> {};

// The member is looked up on each call, not when it was subscribed, when the
// object was still a BaseView.
TEST_P(ZOLSubscribeVirtualTest, AVirtualMemberSubscribedByABaseConstructorCallsTheOverride) {
    const ZOLSharedHandle<DerivedView> view(new DerivedView(*agent, GetParam()));
    agent->publish(1);
    agent->publish(1);
    agent->publish(1);
    // The third event adds just "derived", because onFullEvents used up its count of 2 on the
    // first two. A "base" entry would mean that the member had been fixed at subscription time.
    EXPECT_EQ(view->calls, (std::vector<std::string>{"derived", "derived full", "derived",
                                                     "derived full", "derived"}));
}

INSTANTIATE_TEST_SUITE_P(ZOLNotificationAgent, ZOLSubscribeVirtualTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "SharingTheAgentsLock" : "InALockOfItsOwn";
                         });

}  // namespace
