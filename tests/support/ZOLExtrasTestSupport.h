// SPDX-License-Identifier: Apache-2.0
// ZOLExtrasTestSupport.h
//
// Helpers for the tests of the scoped subscription, the multi-lock and the
// lock-order checker: Live, a live-instance counter; PostingAgent and
// PostingOwner, agents whose posting members are public; Listener, a shared
// object whose handlers count calls and run the test's action; Watchdog,
// which aborts a test that hangs; Signal, a flag waited for with a limit.

#pragma once

#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "ZOLClassRecord.h"
#include "ZOLExtendibleObject.h"
#include "ZOLFunctor.h"
#include "ZOLLiveCount.h"
#include "ZOLNotificationAgent.h"
#include "ZOLNotificationBase.h"
#include "ZOLSharedHandle.h"
#include "ZOLSharedObject.h"
#include "ZOLTestBarrier.h"
#include "ZOLWatchdog.h"

namespace zol_extras_test {

using AgentRef = ZOLSharedConstPointer<ZOLNotificationAgent>;
using Mask = std::bitset<64>;
using EventHandler = ZOLNotificationAgent::EventHandler;
using NotificationHandler = ZOLNotificationAgent::NotificationHandler;

inline constexpr EventHandler* EventHandlerNil = nullptr;
inline constexpr NotificationHandler* NotificationHandlerNil = nullptr;

using zol_test::Live;

/// Posting members made public, on any agent class.
template <class Base>
class Posting : public Base {
  public:
    Posting() = default;
    using Base::assignLock;
    using Base::orphanObject;
    using Base::postEvent;
    using Base::postNotification;

    /// One write transaction that posts `event`, then delivers it.
    void publish(unsigned event = 1) {
        const ZOLSharedHandle<Posting> writer(this, ZOLSharedBase::WriteLock);
        postEvent(event);
    }

  protected:
    ~Posting() override = default;

  private:
    Live<ZOLNotificationAgent> live;
};

using PostingAgent = Posting<ZOLNotificationAgent>;
using PostingOwner = Posting<ZOLExtendibleObject>;

/// A subscriber object: each handler counts its calls and then runs the
/// test's action, if any.
class Listener : public ZOLSharedObject {
  public:
    explicit Listener(bool privateLock = true) : ZOLSharedObject(privateLock) {}

    void onEvents(const AgentRef& agent, const Mask& mask) {
        ++eventCalls;
        lastEvents = mask;
        writeLockedSeen = isWriteLocked();
        if (eventAction) eventAction(agent);
    }
    void onNote(const AgentRef& agent, const ZOLNotificationBase*) {
        ++noteCalls;
        writeLockedSeen = isWriteLocked();
        if (noteAction) noteAction(agent);
    }

    EventHandler eventHandler() {
        return ZOLMakeFunctor(EventHandlerNil, this, &Listener::onEvents);
    }
    NotificationHandler noteHandler() {
        return ZOLMakeFunctor(NotificationHandlerNil, this, &Listener::onNote);
    }

    using ZOLSharedObject::assignLock;

    std::atomic<int> eventCalls{0};
    std::atomic<int> noteCalls{0};
    Mask lastEvents;
    bool writeLockedSeen = false;
    std::function<void(const AgentRef&)> eventAction;
    std::function<void(const AgentRef&)> noteAction;

  protected:
    ~Listener() override = default;

  private:
    Live<Listener> live;
};

using zol_test::Watchdog;

using zol_test::Signal;

inline constexpr std::chrono::seconds kReachTimeout{30};

/// The tasks handed over to a queued subscription, run when the test drains them.
class ManualExecutor {
  public:
    auto executor() {
        return [this](std::function<void()> task) { tasks.push_back(std::move(task)); };
    }
    std::size_t size() const { return tasks.size(); }
    void drain() {
        while (!tasks.empty()) {
            std::function<void()> task = std::move(tasks.front());
            tasks.pop_front();
            task();
        }
    }
    void discard() { tasks.clear(); }

  private:
    std::deque<std::function<void()>> tasks;
};

}  // namespace zol_extras_test

namespace {

/// A notification class of the tests with nothing but its class record. It
/// lives in an unnamed namespace: every test source that includes this header
/// gets its own class and class record.
class PlainNote : public ZOLNotificationBase {
    ZOL_DECLARE_CLASS(PlainNote)

  public:
    PlainNote() = default;
    PlainNote(const PlainNote& source, CopyMode mode) : ZOLNotificationBase(source, mode) {}
};

ZOL_IMPLEMENT_CLASS(PlainNote, ZOLNotificationBase)

}  // namespace
