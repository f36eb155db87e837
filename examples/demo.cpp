// SPDX-License-Identifier: Apache-2.0
// demo.cpp
//
// Walks one write transaction from a caller's lock to the delivery of its
// notifications: an extendible domain object with two extensions, subscribers
// in another lock group, a second thread that waits for the lock, a clone and
// a teardown that leaves no live object behind.

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "ZOLObjectModel.h"

namespace demo {

// Walks one change of price through the object model and prints numbered steps 1 to 5, so the
// order of delivery can be read from the output. The main function builds an invoice with two
// extensions, subscribes a ledger to it and a report to the ledger, then changes the price under a
// write lock while a worker thread waits to read. Releasing that lock sends the change to the
// ledger, whose own event goes on to the report. A clone and a teardown follow, and the counter
// below, raised by constructors and lowered by destructors, decides the exit status. It can be a
// plain int because the worker creates and destroys none of the counted objects.
int liveObjects = 0;  // counted by the demo's own classes

// A notification that carries the new price of an invoice.
class PriceChanged : public ZOLNotificationBase {
    ZOL_DECLARE_CLASS(PriceChanged)

  public:
    PriceChanged() = default;
    explicit PriceChanged(int cents_) : cents(cents_) {}
    // The payload has to be copied here: setPrice posts a temporary that is gone by the end of its
    // statement, while delivery waits for the write lock to be released.
    PriceChanged(const PriceChanged& source, CopyMode mode)
        : ZOLNotificationBase(source, mode), cents(source.cents) {}
    int cents = 0;
};
ZOL_IMPLEMENT_CLASS(PriceChanged, ZOLNotificationBase)

// The application's domain object.
class Invoice : public ZOLExtendibleObject {
    ZOL_DECLARE_SHARED_CLASS(Invoice)

  public:
    // The values are bit positions in the 64-bit event mask, so they must stay below 64;
    // PriceEvent sets bit 1.
    enum Event : unsigned { PriceEvent = 1, StatusEvent = 2 };

    // Changes the price; the caller holds the write level.
    void setPrice(int cents) {
        price = cents;
        postNotification(PriceChanged(cents));
        postEvent(PriceEvent);
    }
    int getPrice() const { return price; }

  protected:
    Invoice() { ++liveObjects; }
    // Copies must count themselves too, because the destructor lowers the counter however the
    // object was made. One uncounted clone would leave the final figure at -1.
    Invoice(const Invoice& source, CopyMode mode)
        : ZOLExtendibleObject(source, mode), price(source.price) {
        ++liveObjects;
    }
    ~Invoice() override { --liveObjects; }

  private:
    int price = 0;
};
ZOL_IMPLEMENT_SHARED_CLASS(Invoice, ZOLExtendibleObject, "5e0c1a10-7d2b-4c1e-9a55-3f1d2c4b5a01")

// Two extensions that share the invoice's lock.
class AuditTrail : public ZOLExtensionObject {
    ZOL_DECLARE_SHARED_CLASS(AuditTrail)

  public:
    using ZOLExtensionObject::bindExtension;

  protected:
    AuditTrail() { ++liveObjects; }
    AuditTrail(const AuditTrail& source, CopyMode mode) : ZOLExtensionObject(source, mode) {
        ++liveObjects;
    }
    ~AuditTrail() noexcept override { --liveObjects; }
    void bindMembers() override { std::printf("  AuditTrail bound, sharing the invoice's lock\n"); }
};
ZOL_IMPLEMENT_SHARED_CLASS(AuditTrail, ZOLExtensionObject, "5e0c1a10-7d2b-4c1e-9a55-3f1d2c4b5a02")

class TaxRule : public ZOLExtensionObject {
    ZOL_DECLARE_SHARED_CLASS(TaxRule)

  public:
    using ZOLExtensionObject::bindExtension;

  protected:
    TaxRule() { ++liveObjects; }
    TaxRule(const TaxRule& source, CopyMode mode) : ZOLExtensionObject(source, mode) {
        ++liveObjects;
    }
    ~TaxRule() noexcept override { --liveObjects; }
};
ZOL_IMPLEMENT_SHARED_CLASS(TaxRule, ZOLExtensionObject, "5e0c1a10-7d2b-4c1e-9a55-3f1d2c4b5a03")

// A subscriber in a lock group of its own; it posts in its own group, so its
// subscribers are served, nested, before the invoice's pass goes on.
class Ledger : public ZOLNotificationAgent {
    ZOL_DECLARE_SHARED_CLASS(Ledger)

  public:
    // The cast is unchecked and relies on main subscribing this handler with PriceChanged's class
    // record. Subscribing it for another notification class would make the cast invalid.
    void onPrice(const ZOLSharedConstPointer<ZOLNotificationAgent>&, const ZOLNotificationBase* n) {
        const auto* change = static_cast<const PriceChanged*>(n);
        std::printf("  2. Ledger: notification PriceChanged(%d), ledger write-locked: %s\n",
                    change->cents, isWriteLocked() ? "yes" : "no");
        postEvent(0);  // delivered when this write level, the ledger's own transaction, ends
    }
    void onEvents(const ZOLSharedConstPointer<ZOLNotificationAgent>&,
                  const std::bitset<64>& events) {
        // The string has 64 characters with the highest bit first, so position 61 leaves bits 2, 1
        // and 0. A lone PriceEvent prints as 010.
        std::printf("  4. Ledger: invoice events %s\n", events.to_string().substr(61).c_str());
    }

  protected:
    Ledger() { ++liveObjects; }
    Ledger(const Ledger& source, CopyMode mode) : ZOLNotificationAgent(source, mode) {
        ++liveObjects;
    }
    ~Ledger() override { --liveObjects; }
};
ZOL_IMPLEMENT_SHARED_CLASS(Ledger, ZOLNotificationAgent, "5e0c1a10-7d2b-4c1e-9a55-3f1d2c4b5a04")

class Report : public ZOLSharedObject {
    ZOL_DECLARE_SHARED_CLASS(Report)

  public:
    // Both arguments can be ignored, since main subscribes this handler to the ledger's event 0
    // alone.
    void onLedger(const ZOLSharedConstPointer<ZOLNotificationAgent>&, const std::bitset<64>&) {
        std::printf("  3. Report: the ledger changed (cascade into a third lock group)\n");
    }

  protected:
    Report() { ++liveObjects; }
    Report(const Report& source, CopyMode mode) : ZOLSharedObject(source, mode) { ++liveObjects; }
    ~Report() override { --liveObjects; }
};
ZOL_IMPLEMENT_SHARED_CLASS(Report, ZOLSharedObject, "5e0c1a10-7d2b-4c1e-9a55-3f1d2c4b5a05")

// Creates an object of class X through its record and holds it at once.
template <class X>
ZOLSharedHandle<X> create() {
    // The constructors of the demo's shared classes are protected, so outside code creates them
    // through the class record. The cast gives null if the object made is not an X.
    return ZOLSharedHandle<X>(dynamic_cast<X*>(X::ClassInfo().createObject()));
}

void printRecord(const ZOLClassInfo& info) {
    const ZOLClassInfo* parent = info.getParent();
    std::printf("  %-22s parent %-22s factory %s\n", info.getClassName().c_str(),
                parent != nullptr ? parent->getClassName().c_str() : "-",
                info.getFactory() != nullptr ? "yes" : "no");
}

}  // namespace demo

using namespace demo;

int main() {
    std::printf("ZOLObjectModel marker: %d\n\nClass records:\n",
                MORAVEK_KESTA_INTERNAL_ZOLObjectModel());
    for (const ZOLClassInfo* info :
         {&ZOLSharedMutex::ClassInfo(), &ZOLSharedObject::ClassInfo(),
          &ZOLNotificationBase::ClassInfo(), &ZOLNotificationAgent::ClassInfo(),
          &ZOLExtendibleObject::ClassInfo(), &ZOLExtensionObject::ClassInfo(),
          &Invoice::ClassInfo()}) {
        printRecord(*info);
    }

    {
        std::printf("\nBuilding an invoice with two extensions:\n");
        ZOLSharedHandle<Invoice> invoice = create<Invoice>();
        // The temporary handle ends with the statement; afterwards the extension is reached
        // through the invoice, as the getExtension call below does.
        create<AuditTrail>()->bindExtension(invoice);
        create<TaxRule>()->bindExtension(invoice);
        ZOLSharedHandle<Ledger> ledger = create<Ledger>();
        ZOLSharedHandle<Report> report = create<Report>();
        {
            // The handle is never used by name: it holds the write level until the block ends. The
            // ledger has a separate lock, so its own subscription is made under a second handle.
            const ZOLSharedHandle<Invoice> w(invoice, ZOLSharedBase::WriteLock);
            // The null pointer only tells ZOLMakeFunctor which handler type to build, here one for
            // notifications and in the next call one for events.
            invoice->addSubscriber(
                ZOLMakeFunctor(static_cast<ZOLNotificationAgent::NotificationHandler*>(nullptr),
                               ledger.get(), &Ledger::onPrice),
                PriceChanged::ClassInfo(), -1);
            invoice->addSubscriber(
                ZOLMakeFunctor(static_cast<ZOLNotificationAgent::EventHandler*>(nullptr),
                               ledger.get(), &Ledger::onEvents),
                std::bitset<64>().set(Invoice::PriceEvent), -1);
        }
        {
            const ZOLSharedHandle<Ledger> w(ledger, ZOLSharedBase::WriteLock);
            ledger->addSubscriber(
                ZOLMakeFunctor(static_cast<ZOLNotificationAgent::EventHandler*>(nullptr),
                               report.get(), &Report::onLedger),
                std::bitset<64>().set(0), -1);
        }
        std::printf(
            "  invoice and its extensions share one lock: %s\n",
            invoice->getExtension(AuditTrail::ClassID())->sharesLockWith(invoice) ? "yes" : "no");

        std::printf("\nA write transaction while a second thread waits:\n");
        std::mutex gate;
        std::condition_variable asked;
        bool workerAsked = false;
        // Declared outside the block below so that it can be joined after the write lock is gone.
        // Joining inside would deadlock, with main waiting for a thread that waits for main's
        // lock.
        std::thread worker;
        {
            ZOLSharedHandle<Invoice> w(invoice, ZOLSharedBase::WriteLock);
            std::printf("  1. main: write lock taken, level %d\n", invoice->getNestingLevel());
            worker = std::thread([&] {
                {
                    // The gate must be free again before the read lock is requested. Main needs it
                    // to wake from its wait while still holding the write lock, so keeping it here
                    // would block both threads.
                    std::lock_guard<std::mutex> lock(gate);
                    workerAsked = true;
                }
                asked.notify_one();
                // Blocks until main's write level ends, so the price read is 1999 even if the
                // worker reaches this line late.
                const ZOLSharedHandle<Invoice> r(invoice, ZOLSharedBase::ReadLock);
                std::printf("  5. worker: read lock taken after the transaction, price %d\n",
                            invoice->getPrice());
            });
            std::unique_lock<std::mutex> lock(gate);
            // The predicate covers a notification sent before main starts waiting, as well as
            // spurious wakeups. It proves that the worker is about to ask for the lock, not that
            // it is already blocked.
            asked.wait(lock, [&] { return workerAsked; });
            invoice->setPrice(1999);
            // Releasing the outermost write level ends the transaction and delivers.
        }
        worker.join();

        std::printf("\nCloning the invoice:\n");
        ZOLSharedHandle<ZOLExtendibleObject> copy =
            ZOLExtendibleObject::clone(invoice, ZOLDynamicObject::CopyDefault);
        ZOLSharedVector<ZOLExtensionObject> extensions;
        copy->getExtensions(extensions);
        std::printf("  clone of class %s with %zu extensions, own lock: %s\n",
                    copy.getClassName().c_str(), extensions.size(),
                    copy->sharesLockWith(invoice) ? "no" : "yes");
        // Emptied before the teardown, so that this vector holds none of the copy's extensions
        // when the copy is destroyed.
        extensions.clear();

        std::printf("\nTearing down (live objects now %d):\n", liveObjects);
        ZOLExtendibleObject::destroy(copy);
        ZOLSharedHandle<ZOLExtendibleObject> original(invoice);
        // The locking handles ended with their blocks and the worker's with its thread, so
        // original is now main's one remaining handle to the invoice.
        invoice = nullptr;
        ZOLExtendibleObject::destroy(original);
    }
    // Read after the block closes, because the ledger and the report are held by handles that last
    // until then.
    std::printf("  live objects after destroy: %d\n", liveObjects);
    return liveObjects == 0 ? 0 : 1;
}
