// SPDX-License-Identifier: Apache-2.0
// ZOLNotificationDispatchChangesTest.cpp
//
// The notification agent's delivery pass while its lists change: hooks and
// subscriptions added or removed by a handler or a hook during a pass (a
// removed one is not called again, an added one is first called by the next
// pass), masks changed during a pass, and handlers or hooks that orphan or
// release the delivering agent.

#include "ZOLNotificationAgent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ZOLNotificationTestSupport.h"

namespace {

using namespace zol_notification_test;

// ---- hook changes during a pass ----

enum class HookChange { RemoveSelf, RemoveNext, RemovePrevious, AddNew, RemoveAndAddSelf };

// One row of the hook table: the change that h2 makes, the hooks called in the pass in which it
// makes it, and the hooks called in the pass after that. Both lists are in calling order, so a
// hook that moves shows up as well as one that is lost.
struct HookChangeCase {
    const char* name;
    HookChange change;
    Entries firstPass;
    Entries secondPass;
};

class ZOLNotificationDispatchHookChangeTest : public ZOLNotificationDispatchTest,
                                              public testing::WithParamInterface<HookChangeCase> {};

// Hooks h1, h2 and h3; h2 changes the hook list during the first pass.
TEST_P(ZOLNotificationDispatchHookChangeTest, ChangeCountsFromTheNextPass) {
    // The same body serves each row; only the branch taken in h2's action and the two expected
    // lists differ.
    const HookChangeCase& c = GetParam();
    Hook h1(log, "h1");
    Hook h2(log, "h2");
    Hook h3(log, "h3");
    Hook h4(log, "h4");
    AgentHandle agent = makeAgent();
    // h2 stays registered in most rows and runs again in the second pass. Without this flag AddNew
    // would register h4 a second time then, and RemoveNext would try to remove h3 again.
    bool changed = false;
    h2.action = [&] {
        if (std::exchange(changed, true)) return;
        switch (c.change) {
            case HookChange::RemoveSelf:
                // h2 is removed while its own call is still running. The functor is built anew
                // here, so the removal depends on its matching the one that was added.
                agent->removeNotificationHook(h2.functor());
                break;
            case HookChange::RemoveNext:
                agent->removeNotificationHook(h3.functor());
                break;
            case HookChange::RemovePrevious:
                agent->removeNotificationHook(h1.functor());
                break;
            case HookChange::AddNew:
                // h4 is appended while the pass is still walking the hooks, yet the first pass
                // must end after h3.
                agent->addNotificationHook(h4.functor());
                break;
            case HookChange::RemoveAndAddSelf:
                // Leaving and joining again costs h2 its place: it goes from the middle to the
                // end, which gives h1, h3, h2 in the second pass. The new registration must not
                // bring a second h2 call in the first pass.
                agent->removeNotificationHook(h2.functor());
                agent->addNotificationHook(h2.functor());
                break;
        }
    };
    // Hooks are called in the order they were added, so h1 has already run when h2 makes its
    // change and h3 is still to come.
    for (Hook* hook : {&h1, &h2, &h3}) agent->addNotificationHook(hook->functor());
    // Nothing has been posted. Hooks run in a pass even when there is nothing to deliver, so two
    // bare calls are enough to compare two passes.
    agent->notifySubscribers();
    EXPECT_EQ(log.all(), c.firstPass);
    log.clear();
    agent->notifySubscribers();
    EXPECT_EQ(log.all(), c.secondPass);
}

// Removal acts at once, which shows only for a hook not yet reached: RemoveNext already lacks h3
// in its first list. In RemovePrevious h1 had been called before it was removed, so its absence
// shows in the second list alone.
INSTANTIATE_TEST_SUITE_P(
    Changes, ZOLNotificationDispatchHookChangeTest,
    testing::ValuesIn(std::vector<HookChangeCase>{
        {"RemoveSelf", HookChange::RemoveSelf, {"h1", "h2", "h3"}, {"h1", "h3"}},
        {"RemoveNext", HookChange::RemoveNext, {"h1", "h2"}, {"h1", "h2"}},
        {"RemovePrevious", HookChange::RemovePrevious, {"h1", "h2", "h3"}, {"h2", "h3"}},
        {"AddNew", HookChange::AddNew, {"h1", "h2", "h3"}, {"h1", "h2", "h3", "h4"}},
        {"RemoveAndAddSelf", HookChange::RemoveAndAddSelf, {"h1", "h2", "h3"}, {"h1", "h3", "h2"}},
    }),
    [](const testing::TestParamInfo<HookChangeCase>& info) {
        // GoogleTest requires these suffixes to be unique in the suite and made of letters and
        // digits, so a new row needs a name of that form.
        return std::string(info.param.name);
    });

// ---- subscription changes during a pass ----

enum class Kind { Events, Notifications };
enum class SubChange { RemoveSelf, RemoveNext, RemovePrevious, AddNew, RemoveAndAddSelf };

// The subscription counterpart of the hook table. The lists hold bare subscriber names, without
// what was delivered, so that one row fits events and notifications alike.
struct SubChangeCase {
    const char* name;
    SubChange change;
    Entries firstPass;
    Entries secondPass;
};

// Runs each change for both kinds of subscription, and with the subscribers inside and outside the
// agent's lock group. The helpers read the parameters themselves, so the test body has no branch
// on kind or group.
class ZOLNotificationDispatchSubscriptionChangeTest
    : public ZOLNotificationDispatchTest,
      public testing::WithParamInterface<std::tuple<Kind, SubChangeCase, bool>> {
  protected:
    // A subscriber in the agent's lock group (third parameter) or in its own.
    SubscriberHandle makeMember(const AgentHandle& agent, const std::string& name) {
        SubscriberHandle sub = makeSubscriber(name);
        if (std::get<2>(GetParam())) sub->assignLock(ZOLSharedHandle<ZOLSharedObject>(agent.get()));
        return sub;
    }
    // The count of -1 sets no limit on deliveries, so a subscription ends in these tests only when
    // a handler removes it, not because it ran out between the two passes.
    void subscribe(TestAgent& agent, Subscriber& sub) {
        if (kind() == Kind::Events) {
            agent.addSubscriber(sub.eventHandler(), events({1}), -1);
        } else {
            agent.addSubscriber(sub.noteHandler(), NoteA::ClassInfo(), -1);
        }
    }
    // Has to mirror subscribe: an event subscription is found by its handler alone, a notification
    // subscription by its handler and the notification class.
    void unsubscribe(TestAgent& agent, Subscriber& sub) {
        if (kind() == Kind::Events) {
            agent.removeSubscriber(sub.eventHandler());
        } else {
            agent.removeSubscriber(sub.noteHandler(), NoteA::ClassInfo());
        }
    }
    // The post is made inside the transaction because events posted before one begins are thrown
    // away at its start. Delivery happens when the transaction ends, so the log is complete when
    // this returns.
    void pass(const AgentHandle& agent) {
        transaction(agent, [](TestAgent& a) {
            if (kind() == Kind::Events) {
                a.postEvent(1);
            } else {
                a.postNotification(NoteA("n"));
            }
        });
    }
    // Static, so that the lambda in pass can call it without capturing this.
    static Kind kind() { return std::get<0>(GetParam()); }
};

// Subscriptions p, q and r; q's handler changes the list during the first pass.
TEST_P(ZOLNotificationDispatchSubscriptionChangeTest, ChangeCountsFromTheNextPass) {
    const SubChangeCase& c = std::get<1>(GetParam());
    AgentHandle agent = makeAgent();
    SubscriberHandle p = makeMember(agent, "p");
    SubscriberHandle q = makeMember(agent, "q");
    SubscriberHandle r = makeMember(agent, "r");
    // s belongs to the same group as the others but is left unsubscribed at first; only the AddNew
    // row subscribes it. In the other rows it must never appear in the log.
    SubscriberHandle s = makeMember(agent, "s");
    bool changed = false;
    // Both of q's handlers lead here, but q is subscribed for one kind at a time, so only one of
    // them is called in a given run. The flag keeps the second pass from repeating the change.
    auto change = [&] {
        if (std::exchange(changed, true)) return;
        switch (c.change) {
            case SubChange::RemoveSelf:
                // Ends the subscription whose handler is on the stack at this moment; the pass
                // must still find its way on to r.
                unsubscribe(*agent, *q);
                break;
            case SubChange::RemoveNext:
                unsubscribe(*agent, *r);
                break;
            case SubChange::RemovePrevious:
                unsubscribe(*agent, *p);
                break;
            case SubChange::AddNew:
                subscribe(*agent, *s);
                break;
            case SubChange::RemoveAndAddSelf:
                // As with the hooks, the new subscription goes to the end of the list: the second
                // pass calls p, r, q, while the first must not call q twice.
                unsubscribe(*agent, *q);
                subscribe(*agent, *q);
                break;
        }
    };
    q->eventAction = [&](const AgentRef&, const Mask&) { change(); };
    q->noteAction = [&](const AgentRef&, const ZOLNotificationBase*) { change(); };
    // The order of subscribing is the order of delivery, so p has been served when q makes its
    // change and r has not.
    for (Subscriber* sub : {p.get(), q.get(), r.get()}) subscribe(*agent, *sub);

    pass(agent);
    // namesOf reduces the entries to subscriber names, so "p:{1}" in the event runs and "p:n" in
    // the notification runs both compare as "p".
    EXPECT_EQ(namesOf(log.all()), c.firstPass);
    log.clear();
    pass(agent);
    EXPECT_EQ(namesOf(log.all()), c.secondPass);

    // A subscriber is referenced by its client's handle and, while it is
    // subscribed, by its subscription.
    for (Subscriber* sub : {p.get(), q.get(), r.get(), s.get()}) {
        // Whoever is called in the second pass is still subscribed. After RemoveNext that is p and
        // q, with two references each, while r and s are down to their client's handle. Sharing
        // the agent's lock group must add no reference, since the same counts are expected there.
        const bool subscribed =
            std::find(c.secondPass.begin(), c.secondPass.end(), sub->name) != c.secondPass.end();
        EXPECT_EQ(sub->getReferenceCount(), subscribed ? 2u : 1u) << sub->name;
    }
}

// Two kinds, five changes and two choices of lock group make 20 tests.
INSTANTIATE_TEST_SUITE_P(
    Changes, ZOLNotificationDispatchSubscriptionChangeTest,
    testing::Combine(
        testing::Values(Kind::Events, Kind::Notifications),
        testing::ValuesIn(std::vector<SubChangeCase>{
            {"RemoveSelf", SubChange::RemoveSelf, {"p", "q", "r"}, {"p", "r"}},
            {"RemoveNext", SubChange::RemoveNext, {"p", "q"}, {"p", "q"}},
            {"RemovePrevious", SubChange::RemovePrevious, {"p", "q", "r"}, {"q", "r"}},
            {"AddNew", SubChange::AddNew, {"p", "q", "r"}, {"p", "q", "r", "s"}},
            {"RemoveAndAddSelf", SubChange::RemoveAndAddSelf, {"p", "q", "r"}, {"p", "r", "q"}},
        }),
        testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<Kind, SubChangeCase, bool>>& info) {
        // Builds names such as "EventsRemoveSelfInTheAgentsGroup" and "NotificationsAddNew". The
        // group must be part of the name, or the two runs of a row would collide.
        return std::string(std::get<0>(info.param) == Kind::Events ? "Events" : "Notifications") +
               std::get<1>(info.param).name + (std::get<2>(info.param) ? "InTheAgentsGroup" : "");
    });

// Unlike a removal, a new mask leaves the running pass alone. The masks of q and r both change
// from event 1 to event 2 before their turn comes, one by p's handler and one by the hook, and
// both still receive event 1.
TEST_F(ZOLNotificationDispatchTest, MaskChangedDuringAPassCountsFromTheNextPass) {
    Hook hook(log, "hook");
    AgentHandle agent = makeAgent();
    SubscriberHandle p = makeSubscriber("p");
    SubscriberHandle q = makeSubscriber("q");
    SubscriberHandle r = makeSubscriber("r");
    Mask seenByP;
    bool done = false;
    p->eventAction = [&](const AgentRef&, const Mask&) {
        if (std::exchange(done, true)) return;
        agent->setEventMask(q->eventHandler(), events({2}));
        agent->getEventMask(q->eventHandler(), seenByP);
    };
    // Runs before the first subscriber is served, so even a mask changed that early does not count
    // for the pass. Setting the same mask again in the second pass changes nothing.
    hook.action = [&] { agent->setEventMask(r->eventHandler(), events({2})); };
    agent->addSubscriber(p->eventHandler(), events({1}), -1);
    agent->addSubscriber(q->eventHandler(), events({1}), -1);
    agent->addSubscriber(r->eventHandler(), events({1}), -1);
    agent->addNotificationHook(hook.functor());
    postInTransaction(agent, 1);
    EXPECT_EQ(log.all(), (Entries{"hook", "p:{1}", "q:{1}", "r:{1}"}));
    EXPECT_EQ(seenByP, events({2}));  // the mask as set, though it waits for the next pass
    log.clear();
    postInTransaction(agent, 1);
    // The new masks now apply: event 1 matches only p, since q and r wait for event 2.
    EXPECT_EQ(log.all(), (Entries{"hook", "p:{1}"}));
    Mask mask;
    agent->getEventMask(q->eventHandler(), mask);
    EXPECT_EQ(mask, events({2}));
}

TEST_F(ZOLNotificationDispatchTest, SubscriberRemovingItselfGetsNoFurtherNotificationOfThePass) {
    AgentHandle agent = makeAgent();
    SubscriberHandle quitter = makeSubscriber("quitter");
    SubscriberHandle stayer = makeSubscriber("stayer");
    // Called for n1 while n2 and event 1 are still due to this subscriber. Ending both
    // subscriptions here must cancel both of them, not only what the next pass would bring.
    quitter->noteAction = [&](const AgentRef&, const ZOLNotificationBase*) {
        agent->removeSubscriber(quitter->noteHandler(), NoteA::ClassInfo());
        agent->removeSubscriber(quitter->eventHandler());
    };
    transaction(agent, [&](TestAgent& a) {
        a.addSubscriber(quitter->noteHandler(), NoteA::ClassInfo(), -1);
        a.addSubscriber(quitter->eventHandler(), events({1}), -1);
        a.addSubscriber(stayer->noteHandler(), NoteA::ClassInfo(), -1);
        a.postNotification(NoteA("n1"));
        a.postNotification(NoteA("n2"));
        a.postEvent(1);
    });
    // A subscriber gets its notifications in a row before the next one has its turn, so n2 would
    // have followed n1 directly for quitter. stayer still gets both.
    EXPECT_EQ(log.all(), (Entries{"quitter:n1", "stayer:n1", "stayer:n2"}));
    EXPECT_EQ(quitter->getReferenceCount(), 1u);
}

TEST_F(ZOLNotificationDispatchTest, ManySubscriptionsAddedByAHandlerWaitForTheNextPass) {
    AgentHandle agent = makeAgent();
    SubscriberHandle adder = makeSubscriber("adder");
    SubscriberHandle after = makeSubscriber("after");
    std::vector<SubscriberHandle> added;
    for (int i = 0; i < 40; ++i) added.push_back(makeSubscriber("added"));
    bool done = false;
    // Runs from a notification handler, before the pass has come to the events. The event
    // subscriptions added here must wait for the next pass all the same, though their part of the
    // pass has not begun.
    auto addAll = [&] {
        if (std::exchange(done, true)) return;
        for (const SubscriberHandle& s : added) {
            agent->addSubscriber(s->eventHandler(), events({1}), -1);
            agent->addSubscriber(s->noteHandler(), NoteA::ClassInfo(), -1);
        }
    };
    adder->noteAction = [&](const AgentRef&, const ZOLNotificationBase*) { addAll(); };
    transaction(agent, [&](TestAgent& a) {
        a.addSubscriber(adder->noteHandler(), NoteA::ClassInfo(), -1);
        a.addSubscriber(after->noteHandler(), NoteA::ClassInfo(), -1);
        a.addSubscriber(adder->eventHandler(), events({1}), -1);
        a.postNotification(NoteA("n"));
        a.postEvent(1);
    });
    // The additions grew both lists while the pass walked them.
    EXPECT_EQ(log.all(), (Entries{"adder:n", "after:n", "adder:{1}"}));
    log.clear();
    transaction(agent, [](TestAgent& a) {
        a.postNotification(NoteA("m"));
        a.postEvent(1);
    });
    // With 40 added subscribers this is 2 * 42 - 1 = 83 entries: 42 for the notification (adder,
    // after and the 40) and 41 for the event, for which after is not subscribed.
    EXPECT_EQ(log.all().size(), 2u * (2 + added.size()) - 1);
    for (const SubscriberHandle& s : added) {
        EXPECT_EQ(s->noteCalls, 1);
        EXPECT_EQ(s->eventCalls, 1);
    }
}

TEST_F(ZOLNotificationDispatchTest, SubscriptionsChangedByAHookCountFromTheNextPass) {
    Hook hook(log, "hook");
    AgentHandle agent = makeAgent();
    SubscriberHandle gone = makeSubscriber("gone");
    SubscriberHandle stays = makeSubscriber("stays");
    SubscriberHandle late = makeSubscriber("late");
    bool done = false;
    // Hooks run ahead of the deliveries. The removed subscriber therefore gets nothing at all in
    // this pass, while the added one is passed over although no subscriber has been served yet.
    hook.action = [&] {
        if (std::exchange(done, true)) return;
        agent->removeSubscriber(gone->eventHandler());
        agent->removeSubscriber(gone->noteHandler(), NoteA::ClassInfo());
        agent->addSubscriber(late->eventHandler(), events({1}), -1);
        agent->addSubscriber(late->noteHandler(), NoteA::ClassInfo(), -1);
    };
    agent->addNotificationHook(hook.functor());
    for (Subscriber* s : {gone.get(), stays.get()}) {
        agent->addSubscriber(s->eventHandler(), events({1}), -1);
        agent->addSubscriber(s->noteHandler(), NoteA::ClassInfo(), -1);
    }
    auto pass = [&] {
        transaction(agent, [](TestAgent& a) {
            a.postEvent(1);
            a.postNotification(NoteA("n"));
        });
    };
    pass();
    EXPECT_EQ(log.all(), (Entries{"hook", "stays:n", "stays:{1}"}));
    EXPECT_EQ(gone->getReferenceCount(), 1u);
    log.clear();
    pass();
    // late comes after stays within each kind, having subscribed last. Notifications precede
    // events although pass posts the event first.
    EXPECT_EQ(log.all(), (Entries{"hook", "stays:n", "late:n", "stays:{1}", "late:{1}"}));
}

TEST_F(ZOLNotificationDispatchTest, ManyHooksAddedByAHookWaitForTheNextPass) {
    std::vector<Hook> hooks;
    // Room for the adder and the 40 others, so that filling the vector does not move hooks already
    // built.
    hooks.reserve(41);
    hooks.emplace_back(log, "adder");
    for (int i = 0; i < 40; ++i) hooks.emplace_back(log, "added");
    AgentHandle agent = makeAgent();
    bool done = false;
    hooks[0].action = [&] {
        if (std::exchange(done, true)) return;
        // Starts at 1 to leave out the adder, which is registered already.
        for (std::size_t i = 1; i < hooks.size(); ++i) {
            agent->addNotificationHook(hooks[i].functor());
        }
    };
    agent->addNotificationHook(hooks[0].functor());
    agent->notifySubscribers();
    EXPECT_EQ(log.all(), (Entries{"adder"}));
    log.clear();
    agent->notifySubscribers();
    // The adder and the 40 hooks it added are called once each, 41 entries in all.
    EXPECT_EQ(log.all().size(), hooks.size());
}

TEST_F(ZOLNotificationDispatchTest, NotificationHandlerRemovingAnEventSubscriptionStopsItThisPass) {
    AgentHandle agent = makeAgent();
    SubscriberHandle remover = makeSubscriber("remover");
    SubscriberHandle victim = makeSubscriber("victim");
    remover->noteAction = [&](const AgentRef&, const ZOLNotificationBase*) {
        agent->removeSubscriber(victim->eventHandler());
    };
    transaction(agent, [&](TestAgent& a) {
        a.addSubscriber(remover->noteHandler(), NoteA::ClassInfo(), -1);
        a.addSubscriber(victim->eventHandler(), events({1}), -1);
        // The event is posted first, but notifications are delivered first, so remover runs while
        // the victim's event is still outstanding and can stop it.
        a.postEvent(1);
        a.postNotification(NoteA("n"));
    });
    EXPECT_EQ(log.all(), (Entries{"remover:n"}));
    EXPECT_EQ(victim->getReferenceCount(), 1u);
}

// ---- a handler that orphans or releases the delivering agent ----

TEST_F(ZOLNotificationDispatchTest, HandlerOrphaningTheAgentInATransactionEndsItsDeliveries) {
    AgentHandle agent = makeAgent();
    SubscriberHandle p = makeSubscriber("p");
    SubscriberHandle q = makeSubscriber("q");
    SubscriberHandle r = makeSubscriber("r");
    q->noteAction = [&](const AgentRef&, const ZOLNotificationBase*) { agent->orphanObject(); };
    transaction(agent, [&](TestAgent& a) {
        for (Subscriber* s : {p.get(), q.get(), r.get()}) {
            a.addSubscriber(s->noteHandler(), NoteA::ClassInfo(), -1);
            a.addSubscriber(s->eventHandler(), events({1}), -1);
        }
        a.postNotification(NoteA("n1"));
        a.postNotification(NoteA("n2"));
        a.postEvent(1);
    });
    // p has had both notifications when q orphans the agent on n1. That cancels n2 for q,
    // everything for r and the event for all three.
    EXPECT_EQ(log.all(), (Entries{"p:n1", "p:n2", "q:n1"}));
    EXPECT_TRUE(agent->isOrphaned());
    EXPECT_FALSE(agent->isLocked());
    for (Subscriber* s : {p.get(), q.get(), r.get()}) EXPECT_EQ(s->getReferenceCount(), 1u);
    // A later transaction on the orphaned agent must still run through, but it finds no
    // subscription to serve and the log keeps its three entries.
    postInTransaction(agent, 1);
    EXPECT_EQ(log.all().size(), 3u);
}

TEST_F(ZOLNotificationDispatchTest, EventHandlerOrphaningTheAgentOutsideATransactionEndsThePass) {
    Hook hook(log, "hook");
    AgentHandle agent = makeAgent();
    SubscriberHandle p = makeSubscriber("p");
    SubscriberHandle q = makeSubscriber("q");
    // The pass was started directly and no transaction is open, so the orphaning takes effect
    // without a lock held by the caller. q is next in line and must be skipped.
    p->eventAction = [&](const AgentRef&, const Mask&) { agent->orphanObject(); };
    agent->addNotificationHook(hook.functor());
    agent->addSubscriber(p->eventHandler(), events({1}), -1);
    agent->addSubscriber(q->eventHandler(), events({1}), -1);
    agent->postEvent(1);
    agent->notifySubscribers();
    EXPECT_EQ(log.all(), (Entries{"hook", "p:{1}"}));
    EXPECT_EQ(q->getReferenceCount(), 1u);
    agent->notifySubscribers();  // the hooks stay
    EXPECT_EQ(log.all(), (Entries{"hook", "p:{1}", "hook"}));
}

TEST_F(ZOLNotificationDispatchTest, HookOrphaningTheAgentLeavesNothingToDeliver) {
    Hook hook(log, "hook");
    AgentHandle agent = makeAgent();
    SubscriberHandle sub = makeSubscriber("s");
    // Orphaning before the first delivery takes away the subscriptions, so neither the event nor
    // the notification posted in this transaction reaches the subscriber.
    hook.action = [&] { agent->orphanObject(); };
    agent->addNotificationHook(hook.functor());
    agent->addSubscriber(sub->eventHandler(), events({1}), -1);
    agent->addSubscriber(sub->noteHandler(), NoteA::ClassInfo(), -1);
    transaction(agent, [](TestAgent& a) {
        a.postEvent(1);
        a.postNotification(NoteA("n"));
    });
    EXPECT_EQ(log.all(), (Entries{"hook"}));
    EXPECT_EQ(sub->getReferenceCount(), 1u);
}

TEST_F(ZOLNotificationDispatchTest, HandlerMayDropTheLastOtherReferenceToTheAgent) {
    AgentHandle agent = makeAgent();
    // The handler clears the only handle in the middle of the pass, so the test goes on through
    // this plain pointer, which adds no reference.
    TestAgent* const raw = agent.get();
    SubscriberHandle noted = makeSubscriber("noted");
    SubscriberHandle evented = makeSubscriber("evented");
    noted->noteAction = [&](const AgentRef& self, const ZOLNotificationBase*) {
        agent = nullptr;
        EXPECT_EQ(Live<TestAgent>::instances.load(), 1);  // the pass holds it
        EXPECT_EQ(self.get(), raw);
    };
    raw->addSubscriber(noted->noteHandler(), NoteA::ClassInfo(), -1);
    raw->addSubscriber(evented->eventHandler(), events({1}), -1);
    raw->postNotification(NoteA("n"));
    raw->postEvent(1);
    // The agent is destroyed before this returns. From here on raw dangles, and only the log, the
    // instance counter and the subscribers may be looked at.
    raw->notifySubscribers();
    EXPECT_EQ(log.all(), (Entries{"noted:n", "evented:{1}"}));
    EXPECT_EQ(Live<TestAgent>::instances.load(), 0);
    EXPECT_EQ(noted->getReferenceCount(), 1u);
    EXPECT_EQ(evented->getReferenceCount(), 1u);
}

// The pass at the end of a transaction relies on the reference that the
// mutex's walk holds on the agent: that one keeps it alive to the pass's end.
TEST_F(ZOLNotificationDispatchTest, HandlerMayDropTheLastHandleToTheAgentInATransaction) {
    AgentHandle agent = makeAgent();
    TestAgent* const raw = agent.get();
    SubscriberHandle noted = makeSubscriber("noted");
    SubscriberHandle first = makeSubscriber("first");
    SubscriberHandle second = makeSubscriber("second");
    noted->noteAction = [&](const AgentRef& self, const ZOLNotificationBase*) {
        EXPECT_EQ(self.get(), raw);
        EXPECT_TRUE(self.isAcquired());
    };
    // Drops the handle with one event subscriber still to come. second must be served with the
    // agent alive and its lock still held.
    first->eventAction = [&](const AgentRef&, const Mask&) { agent = nullptr; };
    second->eventAction = [&](const AgentRef& self, const Mask&) {
        EXPECT_EQ(Live<TestAgent>::instances.load(), 1);
        EXPECT_EQ(self.get(), raw);
        EXPECT_TRUE(self.isAcquired());
    };
    raw->addSubscriber(noted->noteHandler(), NoteA::ClassInfo(), -1);
    raw->addSubscriber(first->eventHandler(), events({1}), -1);
    raw->addSubscriber(second->eventHandler(), events({1}), -1);
    // The lock is taken and given back through the plain pointer, because a writer handle would
    // hold a reference of its own and keep the agent alive past the pass.
    raw->acquireWriteLock();
    raw->postNotification(NoteA("n"));
    raw->postEvent(1);
    // Delivers, then lets the agent go: this call outlives the object it was made on, and raw must
    // not be used after it.
    raw->releaseLock();
    EXPECT_EQ(log.all(), (Entries{"noted:n", "first:{1}", "second:{1}"}));
    EXPECT_EQ(Live<TestAgent>::instances.load(), 0);
    EXPECT_EQ(first->getReferenceCount(), 1u);
    EXPECT_EQ(second->getReferenceCount(), 1u);
    EXPECT_FALSE(second->isLocked());
}

TEST_F(ZOLNotificationDispatchTest, HookMayDropTheLastOtherReferenceToTheAgent) {
    Hook hook(log, "hook");
    AgentHandle agent = makeAgent();
    TestAgent* const raw = agent.get();
    SubscriberHandle sub = makeSubscriber("s");
    // The handle is gone before any subscriber is served, yet the pass has to go on and deliver
    // the event that was posted.
    hook.action = [&] { agent = nullptr; };
    raw->addNotificationHook(hook.functor());
    raw->addSubscriber(sub->eventHandler(), events({1}), -1);
    raw->postEvent(1);
    raw->notifySubscribers();
    EXPECT_EQ(log.all(), (Entries{"hook", "s:{1}"}));
    EXPECT_EQ(Live<TestAgent>::instances.load(), 0);
}

TEST_F(ZOLNotificationDispatchTest, OrphaningDuringATransactionMayDestroySubscribersOfTheGroup) {
    Hook hook(log, "hook");
    AgentHandle agent = makeAgent();
    SubscriberHandle byHook = makeSubscriber("byHook", false);
    SubscriberHandle byHandler = makeSubscriber("byHandler", false);
    byHook->assignLock(agent);
    byHandler->assignLock(agent);
    SubscriberHandle orphaner = makeSubscriber("orphaner");
    orphaner->eventAction = [&](const AgentRef&, const Mask&) { agent->orphanObject(); };
    agent->addSubscriber(byHandler->eventHandler(), events({1}), -1);
    agent->addSubscriber(orphaner->eventHandler(), events({1}), -1);
    // Orphaning the agent will now destroy this subscriber during the pass, while it is a member
    // of the lock group being released. It has already been served by then, being subscribed ahead
    // of orphaner.
    byHandler = nullptr;  // only the subscription holds it now
    postInTransaction(agent, 1);
    // Its subscription ended inside the mutex's walk over the group's clients.
    EXPECT_EQ(log.all(), (Entries{"byHandler:{1}", "orphaner:{1}"}));
    // byHook and orphaner are left; byHandler went with its subscription.
    EXPECT_EQ(Live<Subscriber>::instances.load(), 2);

    const AgentHandle other = makeAgent();
    hook.action = [&] { other->orphanObject(); };
    // other joins the lock that byHook shares with the first agent, so the subscriber destroyed
    // next is again a member of the group whose lock is being released.
    other->assignLock(byHook);
    other->addNotificationHook(hook.functor());
    other->addSubscriber(byHook->eventHandler(), events({2}), -1);
    byHook = nullptr;
    transaction(other, [](TestAgent& a) { a.postEvent(2); });
    // Here the hook ends the subscription before delivery starts, so byHook is destroyed without
    // receiving event 2 and orphaner is the one subscriber left.
    EXPECT_EQ(log.all(), (Entries{"byHandler:{1}", "orphaner:{1}", "hook"}));
    EXPECT_EQ(Live<Subscriber>::instances.load(), 1);
    EXPECT_FALSE(other->isLocked());
}

/// An agent that no handle ever held, its pass started by notifySubscribers
/// (true) or by the end of a transaction taken through the agent (false).
class ZOLNotificationDispatchUncountedTest : public ZOLNotificationDispatchTest,
                                             public testing::WithParamInterface<bool> {};

TEST_P(ZOLNotificationDispatchUncountedTest, AgentNoHandleHeldGoesOnlyAfterItsPass) {
    // Stays a plain pointer with a count of zero. Putting it into a handle, even for a moment,
    // would count it and destroy it when that handle went.
    auto* const raw = new TestAgent;
    SubscriberHandle sub = makeSubscriber("s");
    raw->addSubscriber(sub->noteHandler(), NoteA::ClassInfo(), -1);
    raw->addSubscriber(sub->eventHandler(), events({1}), -1);
    const auto pass = [&](auto post) {
        if (GetParam()) {
            post();
            raw->notifySubscribers();
        } else {
            // post has to run after the lock is taken, since the transaction starts here and
            // discards events posted earlier.
            raw->acquireWriteLock();
            post();
            raw->releaseLock();
        }
    };

    // Nothing to deliver: the pass takes no reference and the agent stays uncounted.
    pass([] {});
    EXPECT_EQ(Live<TestAgent>::instances.load(), 1);
    EXPECT_EQ(raw->getReferenceCount(), 0u);

    // The pass's handles count it; their reference is the last, dropped at the very end.
    pass([&] {
        raw->postNotification(NoteA("n1"));
        raw->postNotification(NoteA("n2"));
        raw->postEvent(1);
    });
    EXPECT_EQ(log.all(), (Entries{"s:n1", "s:n2", "s:{1}"}));
    // No delete is needed, and one would be wrong: the pass's last handle has destroyed the agent,
    // so raw is dangling now.
    EXPECT_EQ(Live<TestAgent>::instances.load(), 0);
    EXPECT_EQ(sub->getReferenceCount(), 1u);
    EXPECT_FALSE(sub->isLocked());
}

INSTANTIATE_TEST_SUITE_P(StartedBy, ZOLNotificationDispatchUncountedTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "NotifySubscribers"
                                                           : "EndOfTransaction");
                         });

}  // namespace
