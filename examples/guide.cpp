// SPDX-License-Identifier: Apache-2.0
// guide.cpp
//
// The snippets of docs/guide.md, compiled and run. Each region between
// "[snippet:NAME]" and "[end]" appears verbatim in the guide.

#include <cstdio>
#include <new>
#include <stdexcept>
#include <thread>

#include "ZOLObjectModel.h"

namespace guide {

// [snippet:notification-class]
// A notification message: a record of its own and a duplication constructor,
// through which the agent clones what is posted.
class StockChanged : public ZOLNotificationBase {
    ZOL_DECLARE_CLASS(StockChanged)

  public:
    StockChanged() = default;
    explicit StockChanged(int quantity_) : quantity(quantity_) {}
    StockChanged(const StockChanged& source, CopyMode mode)
        : ZOLNotificationBase(source, mode), quantity(source.quantity) {}
    int quantity = 0;
};
ZOL_IMPLEMENT_CLASS(StockChanged, ZOLNotificationBase)
// [end]

// [snippet:domain-class]
// A domain object: an extendible object with a class ID of its own.
class Product : public ZOLExtendibleObject {
    ZOL_DECLARE_SHARED_CLASS(Product)

  public:
    enum Event : unsigned { QuantityEvent = 0, PriceEvent = 1 };

    // Callers hold the write level: posts belong inside a write transaction.
    void setQuantity(int quantity_) {
        quantity = quantity_;
        postNotification(StockChanged(quantity_));
        postEvent(QuantityEvent);
    }
    int getQuantity() const { return quantity; }

  protected:
    Product() = default;
    Product(const Product& source, CopyMode mode)
        : ZOLExtendibleObject(source, mode), quantity(source.quantity) {}

  private:
    int quantity = 0;
};
ZOL_IMPLEMENT_SHARED_CLASS(Product, ZOLExtendibleObject, "3f6d2e1c-0a4b-4c5d-8e9f-000000000001")
// [end]

// [snippet:extension-class]
// An extension: it shares its product's lock once bound.
class Pricing : public ZOLExtensionObject {
    ZOL_DECLARE_SHARED_CLASS(Pricing)

  public:
    using ZOLExtensionObject::bindExtension;
    int cents = 0;

  protected:
    Pricing() = default;
    Pricing(const Pricing& source, CopyMode mode)
        : ZOLExtensionObject(source, mode), cents(source.cents) {}
    void bindMembers() override { cents = 100; }  // runs after every binding
};
ZOL_IMPLEMENT_SHARED_CLASS(Pricing, ZOLExtensionObject, "3f6d2e1c-0a4b-4c5d-8e9f-000000000002")
// [end]

// [snippet:subscriber-class]
// A subscriber in a lock group of its own: each call runs under its write level.
class Warehouse : public ZOLNotificationAgent {
    ZOL_DECLARE_SHARED_CLASS(Warehouse)

  public:
    int notifications = 0;
    int eventCalls = 0;
    void onStock(const StockChanged& n) {  // receives exactly its class, no cast
        notifications += n.quantity;
        postEvent(7);  // delivered to the warehouse's own subscribers, nested
    }
    void onEvents(const ZOLSharedConstPointer<ZOLNotificationAgent>&, const std::bitset<64>&) {
        ++eventCalls;
    }

  protected:
    Warehouse() = default;
    Warehouse(const Warehouse& source, CopyMode mode) : ZOLNotificationAgent(source, mode) {}
};
ZOL_IMPLEMENT_SHARED_CLASS(Warehouse, ZOLNotificationAgent, "3f6d2e1c-0a4b-4c5d-8e9f-000000000003")
// [end]

// [snippet:hooks]
// A shared object with a transaction hook: TxnBegin when the outermost write
// level is taken, TxnEnd before it is released.
class Journal : public ZOLSharedObject {
    ZOL_DECLARE_SHARED_CLASS(Journal)

  public:
    int begun = 0;
    int ended = 0;

  protected:
    Journal() { addTransactionHook(ZOLMakeFunctor(TransactionHookNil, this, &Journal::onTxn)); }
    Journal(const Journal& source, CopyMode mode) : ZOLSharedObject(source, mode) {
        addTransactionHook(ZOLMakeFunctor(TransactionHookNil, this, &Journal::onTxn));
    }

  private:
    void onTxn(TransactionTrigger t) { (t == TxnBegin ? begun : ended) += 1; }
};
ZOL_IMPLEMENT_SHARED_CLASS(Journal, ZOLSharedObject, "3f6d2e1c-0a4b-4c5d-8e9f-000000000004")
// [end]

// [snippet:join-group]
// A page in the lock group of its book. It joins the group in createIn and
// copyIn, once a handle holds it; never in a constructor, where a handle on
// it (even a temporary passed to assignLock) would delete it when it goes.
class Page : public ZOLSharedObject {
    ZOL_DECLARE_SHARED_CLASS(Page)

  public:
    // A new page in the group of `book`.
    static ZOLSharedHandle<Page> createIn(const ZOLSharedHandle<ZOLSharedObject>& book) {
        ZOLSharedHandle<Page> page(dynamic_cast<Page*>(ClassInfo().createObject()));
        if (!page) throw std::bad_alloc();
        page->assignLock(book);
        return page;
    }
    // A copy of `source` in the group of `book`. duplicateObject hands the
    // copy over with one reference, which the handle takes on.
    static ZOLSharedHandle<Page> copyIn(const ZOLSharedHandle<Page>& source,
                                        const ZOLSharedHandle<ZOLSharedObject>& book) {
        ZOLSharedHandle<Page> copy(dynamic_cast<Page*>(source->duplicateObject(CopyDefault)));
        if (!copy) throw std::bad_alloc();
        copy->removeReference();
        copy->assignLock(book);
        return copy;
    }
    int words = 0;

  protected:
    Page() : ZOLSharedObject(false) {}  // no lock of its own: it joins one
    Page(const Page& source, CopyMode mode) : ZOLSharedObject(source, mode), words(source.words) {}
};
ZOL_IMPLEMENT_SHARED_CLASS(Page, ZOLSharedObject, "3f6d2e1c-0a4b-4c5d-8e9f-000000000005")
// [end]

// [snippet:check]
// The snippets check what they claim with this helper.
void check(bool condition, const char* what) {
    if (!condition) throw std::runtime_error(what);
}
// [end]

void handlesAndLocks() {
    // [snippet:handles]
    // Create through the record straight into a handle, which keeps one reference.
    ZOLSharedHandle<Journal> journal = ZOLCreate<Journal>();
    {
        ZOLSharedHandle<Journal> reading(journal, ZOLSharedBase::ReadLock);  // one read level
        ZOLSharedHandle<Journal> nested(journal, ZOLSharedBase::ReadLock);   // nests: level 2
        check(journal->getNestingLevel() == 2, "two read levels");
    }  // levels are given back before the references go
    {
        ZOLSharedHandle<Journal> writing(journal, ZOLSharedBase::WriteLock);  // TxnBegin runs here
        ZOLSharedHandle<Journal> copy = writing;                              // copies take no lock
        check(!copy.isAcquired() && writing.isAcquired(), "copies hold no lock");
    }  // TxnEnd runs here, on this thread, before the mutex is freed
    check(journal->begun == 1 && journal->ended == 1, "one transaction");
    // [end]

    // [snippet:join-group-use]
    ZOLSharedHandle<Page> page = Page::createIn(journal);
    page->words = 250;
    ZOLSharedHandle<Page> copy = Page::copyIn(page, journal);
    check(copy->words == 250 && copy->sharesLockWith(journal), "the copy is in the book's group");
    {
        ZOLSharedHandle<Page> writing(copy, ZOLSharedBase::WriteLock);  // locks the whole group
        check(journal->isWriteLocked() && journal->begun == 2, "one transaction for the group");
    }
    // [end]
}

void deliveryAndExtensions() {
    // [snippet:subscribe]
    ZOLSharedHandle<Product> product = ZOLCreate<Product>();
    ZOLSharedHandle<Warehouse> warehouse = ZOLCreate<Warehouse>();
    // Notifications of exactly this class, without limit (count -1, the default).
    product->subscribe<StockChanged>(warehouse, &Warehouse::onStock);
    // Events 0 and 1, for two deliveries.
    product->subscribe(warehouse, &Warehouse::onEvents,
                       ZOLEvents(Product::QuantityEvent, Product::PriceEvent), 2);
    {
        ZOLSharedHandle<Product> w(product, ZOLSharedBase::WriteLock);
        product->setQuantity(5);
        product->setQuantity(7);  // two notifications, one event
    }  // delivered here: notifications first, in posting order, then events
    check(warehouse->notifications == 12 && warehouse->eventCalls == 1, "delivered");
    // [end]

    // [snippet:extensions]
    ZOLSharedHandle<Pricing> pricing = ZOLCreate<Pricing>();
    pricing->bindExtension(product);  // registered under Pricing's class ID
    check(pricing->sharesLockWith(product), "one lock for the object and its extensions");
    {
        ZOLSharedHandle<Product> r(product, ZOLSharedBase::ReadLock);
        ZOLSharedHandle<ZOLExtensionObject> byId = product->getExtension(Pricing::ClassID());
        ZOLSharedHandle<ZOLExtensionObject> byClass =
            product->getExtension(ZOLExtensionObject::ClassInfo());  // derived classes match
        check(byId == pricing && byClass == pricing, "found");
    }
    // A clone copies every extension onto a new lock of its own.
    ZOLSharedHandle<ZOLExtendibleObject> copy =
        ZOLExtendibleObject::clone(product, ZOLDynamicObject::CopyDefault);
    check(copy->hasExtension(Pricing::ClassID()) && !copy->sharesLockWith(product), "cloned");
    // destroy orphans under the write lock: the extensions let go of their owner.
    ZOLExtendibleObject::destroy(copy);
    check(!copy, "destroy empties the handle");
    // [end]

    ZOLSharedHandle<ZOLExtendibleObject> owner(product);
    product = nullptr;
    ZOLExtendibleObject::destroy(owner);
    check(!pricing->getExtendible(), "unbound");
}

void threads() {
    // [snippet:threads]
    ZOLSharedHandle<Product> product = ZOLCreate<Product>();
    // A ZOLSharedRef holds a reference and never a lock; its destructor is
    // noexcept, so it can be captured where a handle cannot.
    std::thread worker([ref = ZOLSharedRef<Product>(product)] {
        ZOLSharedHandle<Product> w(ref, ZOLSharedBase::WriteLock);  // this thread's lock
        w->setQuantity(3);
    });  // the transaction and its deliveries run on the worker
    worker.join();
    check(product->getQuantity() == 3, "changed on the worker");
    // [end]
}

void errors() {
    // [snippet:errors]
    ZOLSharedHandle<Product> product = ZOLCreate<Product>();
    ZOLSharedHandle<Pricing> first = ZOLCreate<Pricing>();
    ZOLSharedHandle<Pricing> second = ZOLCreate<Pricing>();
    first->bindExtension(product);
    try {
        second->bindExtension(product);  // the class ID is taken
    } catch (const ZOLEAlreadyRegistered& e) {
        // "An extension object with the specified ClassID has already been registered with the
        // entity"
        std::printf("%s (%s:%d)\n", e.what(), e.getSourceFile().c_str(), e.getLine());
    }
    try {
        const ZOLSharedHandle<ZOLExtensionObject> extension = first;
        ZOLSharedHandle<Warehouse> wrong = extension;  // a Pricing is no Warehouse
    } catch (const ZOLEInvalidCast& e) {
        // "The source and target handles have incompatible referent types"
        std::printf("%s\n", e.what());
    }
    // [end]
    ZOLSharedHandle<ZOLExtendibleObject> owner(product);
    product = nullptr;
    ZOLExtendibleObject::destroy(owner);
}

}  // namespace guide

int main() {
    try {
        guide::handlesAndLocks();
        guide::deliveryAndExtensions();
        guide::threads();
        guide::errors();
    } catch (const std::exception& e) {
        std::printf("guide example failed: %s\n", e.what());
        return 1;
    }
    std::printf("guide examples passed\n");
    return 0;
}
