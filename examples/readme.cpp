// SPDX-License-Identifier: Apache-2.0
// readme.cpp
//
// The README's first example, compiled and run; the region between
// "[snippet:readme]" and "[end]" appears verbatim in README.md.

// [snippet:readme]
#include <cstdio>

#include "ZOLObjectModel.h"

class Invoice : public ZOLExtendibleObject {  // an application's domain object
    ZOL_DECLARE_SHARED_CLASS(Invoice)         // record, name, class ID, creation

  public:
    enum Event : unsigned { PriceChanged = 1 };
    void setPrice(int cents) {  // callers hold the write level
        price = cents;
        postEvent(PriceChanged);
    }
    // postEvent, postNotification, assignLock and bindExtension are protected;
    // a using-declaration makes one public in an application class:
    using ZOLExtendibleObject::postEvent;
    int getPrice() const { return price; }

  protected:
    Invoice() = default;
    Invoice(const Invoice& s, CopyMode m) : ZOLExtendibleObject(s, m), price(s.price) {}

  private:
    int price = 0;
};
ZOL_IMPLEMENT_SHARED_CLASS(Invoice, ZOLExtendibleObject, "5e0c1a10-7d2b-4c1e-9a55-3f1d2c4b5a01")

class Ledger : public ZOLSharedObject {  // an observer, in a lock group of its own
  public:
    void onPrice(const ZOLSharedConstPointer<ZOLNotificationAgent>& agent, const std::bitset<64>&) {
        total += ZOLSharedConstPointer<Invoice>(agent)->getPrice();
    }
    int total = 0;
};

int main() {
    ZOLSharedHandle<Invoice> invoice = ZOLCreate<Invoice>();  // the first reference
    ZOLSharedHandle<Ledger> ledger(new Ledger);
    invoice->subscribe(ledger, &Ledger::onPrice, ZOLEvents(Invoice::PriceChanged));
    {
        ZOLSharedHandle<Invoice> w(invoice, ZOLSharedBase::WriteLock);  // a write transaction
        invoice->setPrice(1999);
        invoice->setPrice(2499);  // events batch: the ledger hears once, at the end
    }  // the transaction ends: ledger->onPrice runs now, on this thread, under its lock
    std::printf("ledger total %d\n", ledger->total);
    return ledger->total == 2499 ? 0 : 1;
}
// [end]
