// SPDX-License-Identifier: Apache-2.0
// ZOLUndoTestSupport.h
//
// Helpers for the tests of the undo stack and the write transaction:
// Document, an agent with a price and a quantity whose setters post an event
// and a PriceNote and record into a journal; Observer, a subscriber that logs
// what it hears. The classes live in an unnamed namespace: each test file
// has its own records of them.

#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ZOLExtrasTestSupport.h"
#include "ZOLNotificationAgent.h"
#include "ZOLNotificationBase.h"
#include "ZOLSharedHandle.h"
#include "ZOLUndoStack.h"

namespace zol_undo_test {

using zol_extras_test::AgentRef;
using zol_extras_test::EventHandlerNil;
using zol_extras_test::kReachTimeout;
using zol_extras_test::Live;
using zol_extras_test::Mask;
using zol_extras_test::NotificationHandlerNil;
using zol_extras_test::PostingAgent;
using zol_extras_test::Signal;
using zol_extras_test::Watchdog;

inline constexpr std::uint64_t PriceKey = 1;
inline constexpr std::uint64_t QuantityKey = 2;

namespace {

/// The notification of a price change, with the new price.
class PriceNote : public ZOLNotificationBase {
    ZOL_DECLARE_CLASS(PriceNote)

  public:
    PriceNote() = default;
    explicit PriceNote(int cents_) : cents(cents_) {}
    PriceNote(const PriceNote& source, CopyMode mode)
        : ZOLNotificationBase(source, mode), cents(source.cents) {}

    int cents = 0;

  private:
    Live<PriceNote> live;
};

ZOL_IMPLEMENT_CLASS(PriceNote, ZOLNotificationBase)

/// A document: its setters need the write level, post what changed and,
/// given a journal, record the old and the new value.
class Document : public ZOLNotificationAgent {
  public:
    enum Event : unsigned { PriceChanged = 1, QuantityChanged = 2 };

    Document() = default;

    void setPrice(int cents, ZOLUndoStack* journal = nullptr, std::uint64_t key = PriceKey) {
        const int old = price;
        price = cents;
        postEvent(PriceChanged);
        postNotification(PriceNote(cents));
        if (journal == nullptr) return;
        const ZOLSharedHandle<Document> self(this);
        journal->record([self, old, journal] { self->setPrice(old, journal); },
                        [self, cents, journal] { self->setPrice(cents, journal); }, key);
    }
    void setQuantity(int count, ZOLUndoStack* journal = nullptr) {
        const int old = quantity;
        quantity = count;
        postEvent(QuantityChanged);
        if (journal == nullptr) return;
        const ZOLSharedHandle<Document> self(this);
        journal->record([self, old] { self->setQuantity(old); },
                        [self, count] { self->setQuantity(count); }, QuantityKey);
    }

    using ZOLNotificationAgent::postEvent;
    using ZOLSharedObject::assignLock;

    int price = 0;
    int quantity = 0;

  protected:
    ~Document() override = default;

  private:
    Live<Document> live;
};

/// A subscriber that logs "e:<events as a number>" and "n:<cents>".
class Observer : public ZOLSharedObject {
  public:
    void onEvents(const AgentRef&, const Mask& mask) {
        add("e:" + std::to_string(mask.to_ullong()));
    }
    void onNote(const AgentRef&, const ZOLNotificationBase* note) {
        const auto* price = dynamic_cast<const PriceNote*>(note);
        add("n:" + std::to_string(price != nullptr ? price->cents : -1));
    }

    /// Subscribes to every event and to the PriceNotes of `agent`.
    void watch(const ZOLSharedHandle<ZOLNotificationAgent>& agent) {
        const ZOLSharedHandle<ZOLNotificationAgent> writer(agent, ZOLSharedBase::WriteLock);
        agent->addSubscriber(ZOLMakeFunctor(EventHandlerNil, this, &Observer::onEvents),
                             Mask().set(), -1);
        agent->addSubscriber(ZOLMakeFunctor(NotificationHandlerNil, this, &Observer::onNote),
                             PriceNote::ClassInfo(), -1);
    }

    std::vector<std::string> heard() const {
        std::lock_guard<std::mutex> guard(mutex);
        return log;
    }
    void forget() {
        std::lock_guard<std::mutex> guard(mutex);
        log.clear();
    }

  protected:
    ~Observer() override = default;

  private:
    void add(std::string entry) {
        std::lock_guard<std::mutex> guard(mutex);
        log.push_back(std::move(entry));
    }

    mutable std::mutex mutex;
    std::vector<std::string> log;
    Live<Observer> live;
};

}  // namespace

}  // namespace zol_undo_test
