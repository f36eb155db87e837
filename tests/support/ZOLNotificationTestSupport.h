// SPDX-License-Identifier: Apache-2.0
// ZOLNotificationTestSupport.h
//
// Helpers for the tests of the notification agent: TestAgent, an agent whose
// protected members are public; Subscriber, a shared object whose handlers
// record each delivery in a Log; Hook, the callee of one notification hook;
// LabelledNote, the base of the tests' notification classes, and NoteA and
// NoteB derived from it; TxnCounter, which counts transaction hook calls;
// ZOLNotificationDispatchTest, the fixture of the delivery-pass tests; Live,
// the live-instance counters; Signal and Watchdog for the threaded tests.
//
// NoteA and NoteB live in an unnamed namespace: every test source that
// includes this header gets its own classes and class records.

#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ZOLCheckTestSupport.h"
#include "ZOLClassRecord.h"
#include "ZOLFunctor.h"
#include "ZOLLiveCount.h"
#include "ZOLNotificationAgent.h"
#include "ZOLNotificationBase.h"
#include "ZOLSharedHandle.h"
#include "ZOLSharedObject.h"
#include "ZOLTestBarrier.h"
#include "ZOLWatchdog.h"

namespace zol_notification_test {

using Agent = ZOLNotificationAgent;
using AgentRef = ZOLSharedConstPointer<ZOLNotificationAgent>;
using Mask = std::bitset<64>;
using EventHandler = ZOLNotificationAgent::EventHandler;
using NotificationHandler = ZOLNotificationAgent::NotificationHandler;

inline constexpr EventHandler* EventHandlerNil = nullptr;
inline constexpr NotificationHandler* NotificationHandlerNil = nullptr;

using zol_test::Live;

/// A mask with the given event numbers set.
inline Mask events(std::initializer_list<unsigned> numbers) {
    Mask mask;
    for (unsigned n : numbers) mask.set(n);
    return mask;
}

/// "{3,9}" for a mask with bits 3 and 9.
inline std::string describe(const Mask& mask) {
    std::string text = "{";
    for (unsigned n = 0; n < 64; ++n) {
        if (!mask.test(n)) continue;
        if (text.size() > 1) text += ",";
        text += std::to_string(n);
    }
    return text + "}";
}

/// The deliveries of one test, in call order, from any thread.
class Log {
  public:
    void add(std::string entry) {
        std::lock_guard<std::mutex> guard(mutex);
        entries.push_back(std::move(entry));
    }
    std::vector<std::string> all() const {
        std::lock_guard<std::mutex> guard(mutex);
        return entries;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(mutex);
        entries.clear();
    }

  private:
    mutable std::mutex mutex;
    std::vector<std::string> entries;
};

/// Base of the tests' notifications: a label that subscribers log. Each test
/// notification class derives from it with a class record of its own.
class LabelledNote : public ZOLNotificationBase {
  public:
    std::string label;

  protected:
    LabelledNote() = default;
    explicit LabelledNote(std::string label_) : label(std::move(label_)) {}
    LabelledNote(const LabelledNote& source, CopyMode mode)
        : ZOLNotificationBase(source, mode), label(source.label) {}

  private:
    Live<LabelledNote> live;
};

/// The label of a test notification, "null" for none, "?" for a foreign one.
inline std::string labelOf(const ZOLNotificationBase* note) {
    if (note == nullptr) return "null";
    const auto* labelled = dynamic_cast<const LabelledNote*>(note);
    return labelled != nullptr ? labelled->label : "?";
}

/// An agent with its protected members public.
class TestAgent : public ZOLNotificationAgent {
  public:
    explicit TestAgent(bool privateLock = true) : ZOLNotificationAgent(privateLock) {}

    using ZOLNotificationAgent::addNotificationHook;
    using ZOLNotificationAgent::cancelEvent;
    using ZOLNotificationAgent::cancelEvents;
    using ZOLNotificationAgent::cancelNotification;
    using ZOLNotificationAgent::cancelNotifications;
    using ZOLNotificationAgent::dispatchEvents;
    using ZOLNotificationAgent::dispatchNotifications;
    using ZOLNotificationAgent::getEvents;
    using ZOLNotificationAgent::NotificationHookNil;
    using ZOLNotificationAgent::orphanObject;
    using ZOLNotificationAgent::postEvent;
    using ZOLNotificationAgent::postNotification;
    using ZOLNotificationAgent::removeNotificationHook;
    using ZOLNotificationAgent::testEvent;
    using ZOLNotificationAgent::testNotification;
    using ZOLSharedObject::addTransactionHook;
    using ZOLSharedObject::assignLock;
    using ZOLSharedObject::TransactionHookNil;

  protected:
    ~TestAgent() override = default;

  private:
    Live<TestAgent> live;
};

using AgentHandle = ZOLSharedHandle<TestAgent>;

/// A subscriber object. Its handlers log "name:{events}" and "name:label",
/// remember what they saw, then run the test's action, if any. Two handlers
/// of each kind let one object hold two distinct subscriptions.
class Subscriber : public ZOLSharedObject {
  public:
    Subscriber(Log& log_, std::string name_, bool privateLock = true)
        : ZOLSharedObject(privateLock), log(log_), name(std::move(name_)) {}

    void onEvents(const AgentRef& agent, const Mask& mask) {
        record(name + ":" + describe(mask));
        ++eventCalls;
        lastEvents = mask;
        if (eventAction) eventAction(agent, mask);
    }
    void onOtherEvents(const AgentRef& agent, const Mask& mask) {
        record(name + "/2:" + describe(mask));
        if (eventAction) eventAction(agent, mask);
    }
    void onNote(const AgentRef& agent, const ZOLNotificationBase* note) {
        record(name + ":" + labelOf(note));
        ++noteCalls;
        if (noteAction) noteAction(agent, note);
    }
    void onOtherNote(const AgentRef& agent, const ZOLNotificationBase* note) {
        record(name + "/2:" + labelOf(note));
        if (noteAction) noteAction(agent, note);
    }

    EventHandler eventHandler() {
        return ZOLMakeFunctor(EventHandlerNil, this, &Subscriber::onEvents);
    }
    EventHandler otherEventHandler() {
        return ZOLMakeFunctor(EventHandlerNil, this, &Subscriber::onOtherEvents);
    }
    NotificationHandler noteHandler() {
        return ZOLMakeFunctor(NotificationHandlerNil, this, &Subscriber::onNote);
    }
    NotificationHandler otherNoteHandler() {
        return ZOLMakeFunctor(NotificationHandlerNil, this, &Subscriber::onOtherNote);
    }

    using ZOLSharedObject::assignLock;

    Log& log;
    std::string name;
    int eventCalls = 0;
    int noteCalls = 0;
    Mask lastEvents;
    /// The nesting level and write state of this object's lock, and the
    /// thread, as the last handler call saw them.
    int levelSeen = 0;
    bool writeLockedSeen = false;
    std::thread::id threadSeen;
    std::function<void(const AgentRef&, const Mask&)> eventAction;
    std::function<void(const AgentRef&, const ZOLNotificationBase*)> noteAction;

  protected:
    ~Subscriber() override = default;

  private:
    void record(std::string entry) {
        levelSeen = getNestingLevel();
        writeLockedSeen = isWriteLocked();
        threadSeen = std::this_thread::get_id();
        log.add(std::move(entry));
    }

    Live<Subscriber> live;
};

using SubscriberHandle = ZOLSharedHandle<Subscriber>;

/// The callee of one notification hook: logs "name" and runs the action.
class Hook {
  public:
    Hook(Log& log_, std::string name_) : log(log_), name(std::move(name_)) {}

    void run() {
        log.add(name);
        if (action) action();
    }
    ZOLFunctor0 functor() {
        return ZOLMakeFunctor(TestAgent::NotificationHookNil, this, &Hook::run);
    }

    Log& log;
    std::string name;
    std::function<void()> action;
};

/// A plain callee that is not a shared object, for handlers without subscriber.
class PlainListener {
  public:
    void onEvents(const AgentRef& agent, const Mask& mask) {
        ++calls;
        lastEvents = mask;
        agentLevel = agent->getNestingLevel();
    }
    EventHandler eventHandler() {
        return ZOLMakeFunctor(EventHandlerNil, this, &PlainListener::onEvents);
    }

    int calls = 0;
    Mask lastEvents;
    int agentLevel = 0;
};

/// What the tests' handlers throw.
struct HandlerFailure : std::runtime_error {
    HandlerFailure() : std::runtime_error("handler failure") {}
};

/// Fixture base: every agent, subscriber and notification that a test made is
/// gone at its end, and fault injection is off.
class NotificationTest : public testing::Test {
  protected:
    void TearDown() override {
        EXPECT_EQ(Live<TestAgent>::instances.load(), 0) << "an agent leaked";
        EXPECT_EQ(Live<Subscriber>::instances.load(), 0) << "a subscriber leaked";
        EXPECT_EQ(Live<LabelledNote>::instances.load(), 0) << "a notification leaked";
    }

    /// Many of these tests subscribe and post outside the agent's write
    /// level; a checked build reports each such call, and here counts it.
    const zol_test::ExpectedChecks unlockedAgentCalls;

    /// One write transaction on `agent` running `body`; its end runs the pass.
    template <class Body>
    static void transaction(const AgentHandle& agent, Body body) {
        const AgentHandle writer(agent, ZOLSharedBase::WriteLock);
        body(*agent);
    }
    static void postInTransaction(const AgentHandle& agent, unsigned event) {
        transaction(agent, [event](TestAgent& a) { a.postEvent(event); });
    }

    static AgentHandle makeAgent(bool privateLock = true) {
        return AgentHandle(new TestAgent(privateLock));
    }
    SubscriberHandle makeSubscriber(const std::string& name, bool privateLock = true) {
        return SubscriberHandle(new Subscriber(log, name, privateLock));
    }

    Log log;
};

/// The fixture of the delivery-pass tests, shared by their source files so
/// that their tests form one suite.
class ZOLNotificationDispatchTest : public NotificationTest {};

using Entries = std::vector<std::string>;

/// The source file that the agent's exceptions name.
inline constexpr char kAgentSource[] = "ZOLSharedObjectMD.m/src/ZOLNotificationAgent";

/// The names in log entries "name:detail", in order.
inline Entries namesOf(const Entries& entries) {
    Entries names;
    for (const std::string& entry : entries) names.push_back(entry.substr(0, entry.find(':')));
    return names;
}

/// Counts the transaction hook calls of one object.
struct TxnCounter {
    void onTxn(ZOLSharedObject::TransactionTrigger trigger) {
        ++(trigger == ZOLSharedObject::TxnBegin ? begins : ends);
    }
    ZOLFunctor1<ZOLSharedObject::TransactionTrigger> functor() {
        return ZOLMakeFunctor(TestAgent::TransactionHookNil, this, &TxnCounter::onTxn);
    }
    int begins = 0;
    int ends = 0;
};

using zol_test::Signal;

/// How long a thread waits for another to get where it must.
inline constexpr std::chrono::seconds kReachTimeout{20};

using zol_test::Watchdog;

}  // namespace zol_notification_test

namespace {

/// A notification class of the tests, and one derived from it.
class NoteA : public zol_notification_test::LabelledNote {
    ZOL_DECLARE_CLASS(NoteA)

  public:
    explicit NoteA(std::string label_) : LabelledNote(std::move(label_)) {}

  protected:
    NoteA() = default;
    NoteA(const NoteA& source, CopyMode mode) : LabelledNote(source, mode) {}
};

class NoteB : public NoteA {
    ZOL_DECLARE_CLASS(NoteB)

  public:
    explicit NoteB(std::string label_) : NoteA(std::move(label_)) {}

  protected:
    NoteB() = default;
    NoteB(const NoteB& source, CopyMode mode) : NoteA(source, mode) {}
};

ZOL_IMPLEMENT_CLASS(NoteA, ZOLNotificationBase)
ZOL_IMPLEMENT_CLASS(NoteB, NoteA)

}  // namespace
