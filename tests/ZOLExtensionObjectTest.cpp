// SPDX-License-Identifier: Apache-2.0
// ZOLExtensionObjectTest.cpp
//
// ZOLExtensionObject: an unbound extension, binding (registration under the
// extension's own class ID, the shared lock, bindMembers, refusals), the
// forwarding lookups bound and unbound, orphaning and the lifetime that the
// registry gives a bound extension, and an orphaned extension bound again.

#include "ZOLExtensionObject.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <initializer_list>
#include <ostream>
#include <thread>
#include <vector>

#include "ZOLExtendibleObject.h"
#include "ZOLExtensionTestSupport.h"
#include "ZOLSharedMutex.h"

namespace {

using ExtensionHandle = ZOLSharedHandle<ZOLExtensionObject>;
using EventMask = ZOLNotificationAgent::EventMask;

/// An extension that posts events: `postEvent` for the caller, and a
/// transaction hook of its own that runs `atTxnEnd` when a transaction ends.
class Publisher : public ExtensionProbe {
    ZOL_DECLARE_SHARED_CLASS(Publisher)

  public:
    using ZOLNotificationAgent::postEvent;
    // May be empty: onTxn tests it before the call, so a Publisher without an action only takes
    // part in transactions. A test whose action captures its locals has to clear it before those
    // locals go.
    std::function<void(Publisher&)> atTxnEnd;

  protected:
    // The base constructors have run by now, so this hook is added after any hook that they add.
    // ReboundExtensionDeliversAsANewOne relies on that order.
    Publisher() { addTransactionHook(ZOLMakeFunctor(TransactionHookNil, this, &Publisher::onTxn)); }
    Publisher(const Publisher& source, ZOLDynamicObject::CopyMode mode)
        : ExtensionProbe(source, mode) {
        // The functor is bound to one object's address, so the copy adds a hook that calls the
        // copy and not its source.
        addTransactionHook(ZOLMakeFunctor(TransactionHookNil, this, &Publisher::onTxn));
    }

  private:
    // Runs for each trigger of a transaction and passes on the end alone.
    void onTxn(TransactionTrigger trigger) {
        if (trigger == TxnEnd && atTxnEnd) atTxnEnd(*this);
    }
};
ZOL_IMPLEMENT_SHARED_CLASS(Publisher, ZOLExtensionObject, "5f1c0e00-7a31-4c2e-9d10-0000000000d4")

/// The callee of an event subscription, not a shared object: it records
/// every mask it is called with.
struct EventSink {
    // One entry for each call, in call order, so a comparison with a whole vector checks the
    // number of deliveries as well as their masks.
    std::vector<EventMask> received;
    void onEvents(const ZOLSharedConstPointer<ZOLNotificationAgent>&, const EventMask& mask) {
        received.push_back(mask);
    }
    ZOLNotificationAgent::EventHandler handler() {
        // The null pointer only tells ZOLMakeFunctor which functor type to build. The functor is
        // bound to this sink's address, so the sink must exist whenever a subscribed event is
        // delivered.
        return ZOLMakeFunctor(static_cast<ZOLNotificationAgent::EventHandler*>(nullptr), this,
                              &EventSink::onEvents);
    }
};

EventMask eventsOf(std::initializer_list<unsigned> numbers) {
    EventMask mask;
    // eventsOf({3, 5}) sets numbers 3 and 5 in one mask; a number given twice changes nothing.
    for (unsigned n : numbers) mask.set(n);
    return mask;
}

/// Entities x and y; unbound extensions a (Alpha), b (Beta), c (Gamma).
class ZOLExtensionObjectTest : public LiveObjectTest {
  protected:
    // The handles' destructors may throw; the fixture's may not.
    ~ZOLExtensionObjectTest() noexcept override {}

    // Nothing is bound here. Each test binds what it needs, so counts such as bindCalls start from
    // zero.
    void SetUp() override {
        LiveObjectTest::SetUp();
        x = create<Entity>();
        y = create<Entity>();
        a = create<Alpha>();
        b = create<Beta>();
        c = create<Gamma>();
    }

    void TearDown() override {
        // The entities go first, while the fixture may still hold the extensions. x may have been
        // destroyed already by a rebinding case; its handle has kept the object, so destroying it
        // again must work.
        destroyEntity(x);
        destroyEntity(y);
        a = nullptr;
        b = nullptr;
        c = nullptr;
        // Comes last, when the fixture has let go of both entities and all three extensions.
        LiveObjectTest::TearDown();
    }

    // Needs a handle of the base type, since destroy takes that by reference. The fixture's own
    // handle is cleared first, which leaves the converted one as the only handle the fixture has
    // on the entity.
    static void destroyEntity(ZOLSharedHandle<Entity>& entity) {
        ZOLSharedHandle<ZOLExtendibleObject> handle(entity);
        entity = nullptr;
        ZOLExtendibleObject::destroy(handle);
    }

    /// How often `object` is listed among the clients of the mutex of `mutexOwner`.
    static long clientEntries(const ZOLSharedObject* mutexOwner, const ZOLSharedObject* object) {
        // The owner must have a mutex, so an extension that was never bound cannot be passed as
        // the owner. The object is only compared by address and never dereferenced, so it may
        // already be deleted.
        const std::vector<ZOLSharedObject*> clients = mutexOwner->getSharedMutex()->getClients();
        return std::count(clients.begin(), clients.end(), object);
    }

    ZOLSharedHandle<Entity> x;
    ZOLSharedHandle<Entity> y;
    ZOLSharedHandle<Alpha> a;
    ZOLSharedHandle<Beta> b;
    ZOLSharedHandle<Gamma> c;
    // Outlives the teardown of x, whose transactions it may count.
    TxnCounter txns;
};

TEST_F(ZOLExtensionObjectTest, NewExtensionIsUnboundWithoutALock) {
    EXPECT_FALSE(a->getExtendible());
    EXPECT_FALSE(a->getBasicObject());
    EXPECT_EQ(a->getSharedMutex(), nullptr);
    EXPECT_FALSE(a->isLocked());
    EXPECT_FALSE(a->isOrphaned());
    EXPECT_EQ(a->bindCalls, 0);
    // The one reference is the fixture's handle; an unbound extension is in no registry.
    EXPECT_EQ(a->getReferenceCount(), 1u);
}

// ---- binding ----

TEST_F(ZOLExtensionObjectTest, BindingRegistersUnderItsOwnClassIdAndSharesTheLock) {
    a->bindExtension(x);

    EXPECT_EQ(a->getExtendible(), x);
    EXPECT_EQ(a->getBasicObject(), x);
    // The handle that names the owner holds no lock level, so asking for the owner leaves nothing
    // to release.
    EXPECT_FALSE(a->getExtendible().isAcquired());
    EXPECT_EQ(x->getExtension(Alpha::ClassID()), a);
    EXPECT_FALSE(x->hasExtension(K::ClassID())) << "registered under the class ID of its base";
    EXPECT_TRUE(a->sharesLockWith(x));
    EXPECT_TRUE(x->sharesLockWith(a));
    EXPECT_EQ(clientEntries(x.get(), a.get()), 1);
    EXPECT_EQ(a->bindCalls, 1);
    EXPECT_EQ(x->getNestingLevel(), 0);
    EXPECT_EQ(x->getReferenceCount(), 2u) << "this test and the extension";
    EXPECT_EQ(a->getReferenceCount(), 3u) << "this test, the map and the registration list";
}

TEST_F(ZOLExtensionObjectTest, BindingGivesOwnerAndLockBeforeTheWriteLevelIsReleased) {
    // x's TxnEnd hook runs while the binding's write level is still held:
    // what it sees is what any thread that takes the lock next sees.
    bool checked = false;
    txns.action = [&](ZOLSharedObject::TransactionTrigger trigger) {
        if (trigger != ZOLSharedObject::TxnEnd) return;
        checked = true;
        EXPECT_EQ(x->getExtension(Alpha::ClassID()), a);
        EXPECT_EQ(a->getExtendible(), x);
        EXPECT_EQ(a->getSharedMutex(), x->getSharedMutex());
        EXPECT_TRUE(a->isWriteLocked());
        EXPECT_EQ(a->bindCalls, 0) << "bindMembers ran before the write level was released";
    };
    x->countTransactions(txns);

    // Starts at a value other than the expected 0, so the check below also fails if bindMembers
    // never runs.
    int levelInBindMembers = 1;
    bool sharedInBindMembers = false;
    a->onBind = [&](ExtensionProbe& self) {
        levelInBindMembers = self.getNestingLevel();
        sharedInBindMembers = self.sharesLockWith(x) && self.getExtendible() == x;
    };
    a->bindExtension(x);

    EXPECT_TRUE(checked);
    EXPECT_EQ(txns.begins, 1);
    EXPECT_EQ(levelInBindMembers, 0) << "bindMembers runs with no lock held by the binding";
    EXPECT_TRUE(sharedInBindMembers);
    // The action refers to a local of this test, while x still has transactions to come in
    // TearDown. It must be cleared before the local goes.
    txns.action = nullptr;
}

TEST_F(ZOLExtensionObjectTest, BindMembersMayBindASibling) {
    x->countTransactions(txns);
    // Runs inside the bindMembers of a. The write level of a's binding is released by then, so c's
    // binding opens a transaction of its own: one for a and one for c make the two counted below.
    a->onBind = [this](ExtensionProbe&) { c->bindExtension(x); };
    a->bindExtension(x);

    EXPECT_EQ(x->getExtension(Alpha::ClassID()), a);
    EXPECT_EQ(x->getExtension(Gamma::ClassID()), c);
    EXPECT_EQ(c->getExtendible(), x);
    EXPECT_EQ(c->bindCalls, 1);
    EXPECT_EQ(txns.begins, 2) << "the sibling binds after the first binding's write level is gone";
    EXPECT_EQ(x->getNestingLevel(), 0);
    a->onBind = nullptr;
}

TEST_F(ZOLExtensionObjectTest, BindingInsideTheCallersWriteLevelOpensNoTransaction) {
    x->countTransactions(txns);
    // The expected level is -1, so 0 here would show that bindMembers did not run.
    int levelInBindMembers = 0;
    a->onBind = [&](ExtensionProbe& self) { levelInBindMembers = self.getNestingLevel(); };
    {
        // This handle opens the only transaction. The binding nests its write level inside it, and
        // the transaction ends when the block closes.
        const ZOLSharedHandle<Entity> writing(x, ZOLSharedBase::WriteLock);
        a->bindExtension(x);
        // A level of -1 is one write level. The binding has given back its own and left the
        // caller's.
        EXPECT_EQ(x->getNestingLevel(), -1);
    }
    EXPECT_EQ(levelInBindMembers, -1) << "only the caller's level is held in bindMembers";
    EXPECT_EQ(txns.begins, 1);
    EXPECT_EQ(txns.ends, 1);
}

TEST_F(ZOLExtensionObjectTest, BoundExtensionIsLockedTogetherWithItsEntity) {
    a->bindExtension(x);
    // Counting starts after the binding, so the binding's own transaction is not included.
    x->countTransactions(txns);
    {
        const ExtensionHandle writing(a, ZOLSharedBase::WriteLock);
        EXPECT_TRUE(x->isWriteLocked());
        EXPECT_EQ(txns.begins, 1) << "a write lock on the extension is a transaction on x";
    }
    EXPECT_EQ(txns.ends, 1);
    EXPECT_FALSE(x->isLocked());
}

TEST_F(ZOLExtensionObjectTest, SecondBindingOfABoundExtensionIsRefused) {
    a->bindExtension(x);
    // Tries the entity it is bound to and then another one: the refusal depends on the extension
    // being bound, not on the target.
    for (const ZOLSharedHandle<Entity>* target : {&x, &y}) {
        try {
            a->bindExtension(*target);
            // Unlike FAIL, this does not leave the test, so the second target is tried even if the
            // first is wrongly accepted.
            ADD_FAILURE() << "a bound extension was bound again";
        } catch (const ZOLEAlreadyRegistered& error) {
            EXPECT_EQ(error.getMessage(),
                      u"The extension object has already been registered with an entity");
            EXPECT_EQ(error.getSourceFile(), "ZOLSharedObjectMD.m/src/ZOLExtensionObject");
            EXPECT_GT(error.getLine(), 0);
        }
    }
    EXPECT_EQ(a->getExtendible(), x);
    EXPECT_TRUE(a->sharesLockWith(x));
    EXPECT_FALSE(y->hasExtension(Alpha::ClassID()));
    EXPECT_EQ(a->bindCalls, 1);
    EXPECT_EQ(x->getNestingLevel(), 0);
    EXPECT_EQ(y->getNestingLevel(), 0);
}

TEST_F(ZOLExtensionObjectTest, SecondExtensionOfAClassStaysUnbound) {
    a->bindExtension(x);
    ZOLSharedHandle<Alpha> second = create<Alpha>();
    try {
        // The extension is unbound, so it passes the check of the previous test. It is x that
        // refuses, because a already holds the place for this class ID.
        second->bindExtension(x);
        FAIL() << "a second extension of one class was registered";
    } catch (const ZOLEAlreadyRegistered& error) {
        EXPECT_EQ(error.getMessage(),
                  u"An extension object with the specified ClassID has already been registered "
                  u"with the entity");
        // The source differs from the one in SecondBindingOfABoundExtensionIsRefused: this refusal
        // is raised by the entity's side of the registration.
        EXPECT_EQ(error.getSourceFile(), "ZOLSharedObjectMD.m/src/ZOLExtendibleObject");
    }
    // The refusal must leave no trace: no owner, no lock, no call of bindMembers, no extra
    // reference and no entry in the client list of x's mutex.
    EXPECT_FALSE(second->getExtendible());
    EXPECT_EQ(second->getSharedMutex(), nullptr);
    EXPECT_EQ(second->bindCalls, 0);
    EXPECT_EQ(second->getReferenceCount(), 1u);
    EXPECT_EQ(clientEntries(x.get(), second.get()), 0);
    EXPECT_EQ(x->getExtension(Alpha::ClassID()), a);
    EXPECT_EQ(x->getNestingLevel(), 0);

    // Refused by x, it can still bind elsewhere.
    second->bindExtension(y);
    EXPECT_EQ(second->getExtendible(), y);
    EXPECT_EQ(second->bindCalls, 1);
}

TEST_F(ZOLExtensionObjectTest, BindMembersFailureLeavesTheBindingInPlace) {
    a->failBind = true;
    // bindMembers runs after the registration is complete, so its exception reaches the caller but
    // does not undo the binding. A caller that catches it still has a bound extension.
    EXPECT_THROW(a->bindExtension(x), InjectedFault);
    EXPECT_EQ(a->getExtendible(), x);
    EXPECT_EQ(x->getExtension(Alpha::ClassID()), a);
    EXPECT_TRUE(a->sharesLockWith(x));
    EXPECT_EQ(x->getNestingLevel(), 0);
}

TEST_F(ZOLExtensionObjectTest, BindingToNoEntityIsRefused) {
    // An empty handle is refused before anything about the extension changes.
    EXPECT_THROW(a->bindExtension(ZOLSharedHandle<ZOLExtendibleObject>()), ZOLEInvalidArgument);
    EXPECT_FALSE(a->getExtendible());
    EXPECT_EQ(a->getSharedMutex(), nullptr);
    EXPECT_EQ(a->bindCalls, 0);
    EXPECT_EQ(a->getReferenceCount(), 1u);
}

// ---- forwarding lookups ----

TEST_F(ZOLExtensionObjectTest, ForwardersAnswerForTheWholeRegistry) {
    a->bindExtension(x);
    c->bindExtension(x);
    b->bindExtension(x);
    x->countTransactions(txns);

    EXPECT_EQ(a->getExtension(Alpha::ClassID()), a) << "its own class ID finds itself";
    EXPECT_EQ(a->getExtension(Beta::ClassID()), b);
    EXPECT_FALSE(a->getExtension(K::ClassID()));
    EXPECT_TRUE(a->hasExtension(Gamma::ClassID()));
    EXPECT_FALSE(a->hasExtension(Entity::ClassID()));

    // The extensions were bound in the order a, c, b and are listed with the latest first, hence
    // b, c, a.
    const std::vector<const ZOLSharedObject*> expected{b.get(), c.get(), a.get()};
    ZOLSharedList<ZOLExtensionObject> list;
    a->getExtensions(list);
    EXPECT_EQ(referents(list), expected);
    ZOLSharedVector<ZOLExtensionObject> vector;
    // The vector starts with one entry to show that getExtensions replaces the contents. Appending
    // would give a, b, c, a.
    vector.push_back(ExtensionHandle(a));
    // Asked through c this time: each bound extension answers for the registry of x and gives the
    // same order.
    c->getExtensions(vector);
    EXPECT_EQ(referents(vector), expected);

    EXPECT_EQ(x->getNestingLevel(), 0);
    EXPECT_EQ(txns.begins, 0) << "the forwarders take the read level only";
}

TEST_F(ZOLExtensionObjectTest, ForwardersNestInsideTheCallersLock) {
    a->bindExtension(x);
    const ZOLSharedHandle<Entity> writing(x, ZOLSharedBase::WriteLock);
    EXPECT_TRUE(a->hasExtension(Alpha::ClassID()));
    EXPECT_EQ(a->getExtension(Alpha::ClassID()), a);
    // The lookups' read levels were nested in the write level and are gone again, which leaves the
    // caller's single level.
    EXPECT_EQ(x->getNestingLevel(), -1);
}

TEST_F(ZOLExtensionObjectTest, ForwardersWaitForAnotherThreadsLock) {
    Watchdog watchdog;
    a->bindExtension(x);
    c->bindExtension(x);
    // Declared outside the block on purpose. The destructor of a future from std::async waits for
    // its task; inside the block it would run before the lock is released, while the task waits
    // for that lock.
    std::future<bool> found;
    {
        const ZOLSharedHandle<Entity> writing(x, ZOLSharedBase::WriteLock);
        found =
            std::async(std::launch::async, [this] { return a->hasExtension(Gamma::ClassID()); });
        // A thread that is slow to start also gives a timeout, so a loaded machine cannot make
        // this check fail.
        EXPECT_EQ(found.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout)
            << "a forwarder read the registry while another thread held the lock";
    }
    // get() would wait without limit, so the test goes on to it only when the result is there.
    ASSERT_EQ(found.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(found.get());
}

// The two ways to have no owner: the first has no lock either, the second still uses the lock of
// its former entity.
enum class Unbound { NeverBound, Orphaned };

class ZOLExtensionObjectUnboundTest : public ZOLExtensionObjectTest,
                                      public testing::WithParamInterface<Unbound> {};

TEST_P(ZOLExtensionObjectUnboundTest, ForwardersAnswerAsForAnEmptyRegistry) {
    // Keeps the registry of x from being empty, so an orphaned extension that still looked there
    // would find b and fail the checks.
    b->bindExtension(x);
    if (GetParam() == Unbound::Orphaned) {
        a->bindExtension(x);
        a->orphanObject();
    }

    EXPECT_FALSE(a->getExtension(Alpha::ClassID()));
    EXPECT_FALSE(a->getExtension(Beta::ClassID()));
    EXPECT_FALSE(a->hasExtension(Beta::ClassID()));
    // Both containers start with entries, because a lookup without an owner must empty them and
    // not merely leave them alone.
    ZOLSharedList<ZOLExtensionObject> list{ExtensionHandle(b), ExtensionHandle(c)};
    a->getExtensions(list);
    EXPECT_TRUE(list.empty());
    ZOLSharedVector<ZOLExtensionObject> vector{ExtensionHandle(b)};
    a->getExtensions(vector);
    EXPECT_TRUE(vector.empty());
    EXPECT_EQ(x->getNestingLevel(), 0);
    // For the orphaned case this also shows that the registry of x has dropped both of its
    // references.
    EXPECT_EQ(a->getReferenceCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(States, ZOLExtensionObjectUnboundTest,
                         testing::Values(Unbound::NeverBound, Unbound::Orphaned),
                         [](const testing::TestParamInfo<Unbound>& info) {
                             return info.param == Unbound::NeverBound ? "NeverBound" : "Orphaned";
                         });

// ---- orphaning and lifetime ----

TEST_F(ZOLExtensionObjectTest, OrphaningUnbindsAndKeepsTheLock) {
    a->bindExtension(x);
    b->bindExtension(x);
    // Counting starts after both bindings, so the one transaction expected below belongs to the
    // orphaning.
    x->countTransactions(txns);

    a->orphanObject();

    EXPECT_TRUE(a->isOrphaned());
    EXPECT_FALSE(a->getExtendible());
    EXPECT_FALSE(x->hasExtension(Alpha::ClassID()));
    EXPECT_FALSE(x->getExtension(K::ClassInfo()) == a);
    ZOLSharedList<ZOLExtensionObject> left;
    x->getExtensions(left);
    EXPECT_EQ(referents(left), (std::vector<const ZOLSharedObject*>{b.get()}));
    EXPECT_TRUE(a->sharesLockWith(x)) << "an unbound extension keeps using the lock";
    EXPECT_EQ(clientEntries(x.get(), a.get()), 1);
    EXPECT_EQ(txns.begins, 1) << "the unbinding took the write level itself";
    EXPECT_EQ(a->getReferenceCount(), 1u);
    EXPECT_EQ(x->getReferenceCount(), 2u) << "this test and b";

    // A second call does nothing: the "orphan" step stays recorded once and no further transaction
    // is opened.
    a->orphanObject();
    EXPECT_EQ(steps.objects("orphan"), (std::vector<const void*>{a.get()}));
    EXPECT_EQ(txns.begins, 1);
}

TEST_F(ZOLExtensionObjectTest, OrphaningAnUnboundExtensionOnlyMarksIt) {
    a->orphanObject();
    EXPECT_TRUE(a->isOrphaned());
    EXPECT_FALSE(a->getExtendible());
    // With no owner there is nothing to unregister, and orphaning does not give the extension a
    // lock.
    EXPECT_EQ(a->getSharedMutex(), nullptr);
}

TEST_F(ZOLExtensionObjectTest, RegistryKeepsABoundExtensionAlive) {
    a->bindExtension(x);
    // Kept for comparison only, as the object is gone by the end of the test.
    const void* bound = a.get();
    // Read while the handle still exists, so an unchanged number afterwards means that the
    // registry's references alone keep the object.
    const int live = zol_ext_test::liveObjects.load();
    a = nullptr;
    EXPECT_EQ(zol_ext_test::liveObjects.load(), live);
    EXPECT_EQ(x->getExtension(Alpha::ClassID())._getReferent(), bound);
    EXPECT_TRUE(steps.objects("delete").empty());

    // Drops the last references, so the extension is deleted within this call.
    x->removeExtension(Alpha::ClassID());
    EXPECT_EQ(steps.objects("delete"), (std::vector<const void*>{bound}));
    EXPECT_EQ(zol_ext_test::liveObjects.load(), live - 1);
}

TEST_F(ZOLExtensionObjectTest, UnboundExtensionGoesWithItsLastHandle) {
    const ZOLSharedObject* never = a.get();
    a = nullptr;
    b->bindExtension(x);
    b->orphanObject();
    const ZOLSharedObject* orphaned = b.get();
    b = nullptr;
    // The steps are in order of deletion. The extension that was never bound goes first, and the
    // orphaned one goes as soon as b is cleared, since the registry of x no longer refers to it.
    EXPECT_EQ(steps.objects("delete"), (std::vector<const void*>{never, orphaned}));
    EXPECT_EQ(clientEntries(x.get(), orphaned), 0);
}

TEST_F(ZOLExtensionObjectTest, OrphanedExtensionMayBindAgain) {
    a->bindExtension(x);
    a->orphanObject();
    // Until here a still used the lock of x. Binding moves it to the lock of y, so it must leave
    // one client list and enter the other.
    a->bindExtension(y);

    EXPECT_EQ(a->getExtendible(), y);
    EXPECT_EQ(y->getExtension(Alpha::ClassID()), a);
    EXPECT_TRUE(a->sharesLockWith(y));
    EXPECT_EQ(clientEntries(y.get(), a.get()), 1);
    EXPECT_EQ(clientEntries(x.get(), a.get()), 0) << "the old lock's client list lets it go";
    EXPECT_EQ(a->bindCalls, 2);
}

// ---- binding an orphaned extension again ----

/// How an extension bound to x is orphaned before it is bound to y.
enum class Orphaning { RemovedById, OrphanedItself, Destroyed, WithItsEntity };

// One parameter of the rebinding tests; the name also becomes the suffix of the test's name.
struct OrphaningCase {
    Orphaning how;
    const char* name;
    // GoogleTest finds this by argument-dependent lookup and prints the name in messages instead
    // of the raw bytes.
    friend void PrintTo(const OrphaningCase& c, std::ostream* out) { *out << c.name; }
};

class ZOLExtensionObjectRebindTest : public ZOLExtensionObjectTest,
                                     public testing::WithParamInterface<OrphaningCase> {
  protected:
    ~ZOLExtensionObjectRebindTest() noexcept override {}

    // Each case leaves p orphaned but alive, held by the fixture's handle and ready to be bound to
    // y.
    void SetUp() override {
        ZOLExtensionObjectTest::SetUp();
        p = create<Publisher>();
        p->bindExtension(x);
        switch (GetParam().how) {
            case Orphaning::RemovedById:
                x->removeExtension(Publisher::ClassID());
                break;
            case Orphaning::OrphanedItself:
                p->orphanObject();
                break;
            case Orphaning::Destroyed: {
                // destroy gets a handle of its own. The fixture's p still refers to the object, so
                // it is orphaned but not deleted.
                ExtensionHandle other(p);
                ZOLExtensionObject::destroy(other);
                break;
            }
            case Orphaning::WithItsEntity: {
                // The entity goes the same way: x keeps the object, so its mutex can still be used
                // by the tests and by TearDown.
                ZOLSharedHandle<ZOLExtendibleObject> entity(x);
                ZOLExtendibleObject::destroy(entity);
                break;
            }
        }
        // A fatal failure in SetUp skips the test body, so no test runs from a state that is not
        // orphaned.
        ASSERT_TRUE(p->isOrphaned());
        ASSERT_FALSE(p->getExtendible());
    }
    void TearDown() override {
        // p goes before the entities. If it is still bound to y, the registry holds it until y is
        // destroyed.
        p = nullptr;
        ZOLExtensionObjectTest::TearDown();
    }

    /// One write transaction on y in which p posts event 3.
    void transactionPosting3() {
        // Subscribers are called when this handle releases the write level, so the sink is up to
        // date once the function returns.
        const ZOLSharedHandle<Entity> writing(y, ZOLSharedBase::WriteLock);
        p->postEvent(3);
    }

    ZOLSharedHandle<Publisher> p;
};

TEST_P(ZOLExtensionObjectRebindTest, RemovalOfAReboundExtensionUnbindsAndReleasesIt) {
    p->bindExtension(y);
    // Binding takes back the orphaned mark; otherwise the removal below could not orphan the
    // extension a second time.
    EXPECT_FALSE(p->isOrphaned());
    EXPECT_EQ(p->getExtendible(), y);
    EXPECT_TRUE(p->sharesLockWith(y));

    y->removeExtension(Publisher::ClassID());

    EXPECT_TRUE(p->isOrphaned());
    EXPECT_FALSE(p->getExtendible());
    EXPECT_FALSE(y->hasExtension(Publisher::ClassID()));
    EXPECT_EQ(y->getReferenceCount(), 1u) << "the extension let go of y";
    EXPECT_EQ(p->getReferenceCount(), 1u) << "y's registry let go of the extension";
    const void* rebound = p.get();
    p = nullptr;
    EXPECT_EQ(steps.objects("delete"), (std::vector<const void*>{rebound}));
}

TEST_P(ZOLExtensionObjectRebindTest, ReboundExtensionDeliversAsANewOne) {
    p->bindExtension(y);
    EventSink sink;
    {
        const ZOLSharedHandle<Entity> writing(y, ZOLSharedBase::WriteLock);
        // The extension now shares the lock of y, so holding y for writing covers the change to
        // its subscribers.
        p->addSubscriber(sink.handler(), eventsOf({3, 5}), -1);
    }
    // Its own hook posts 5 at the end of the transaction, before the agent's
    // hook delivers: the agent's hook is back in first place.
    p->atTxnEnd = [](Publisher& self) { self.postEvent(5); };
    transactionPosting3();
    // Event 3 comes from the transaction and 5 from the hook at its end. They arrive as one mask,
    // so a single entry is expected and not one for each event.
    EXPECT_EQ(sink.received, (std::vector<EventMask>{eventsOf({3, 5})}));

    y->removeExtension(Publisher::ClassID());
    p->bindExtension(y);
    {
        const ZOLSharedHandle<Entity> writing(y, ZOLSharedBase::WriteLock);
        // The first subscription must have gone with the removal. If it were still there, event 3
        // would reach the sink twice in the next transaction.
        p->addSubscriber(sink.handler(), eventsOf({3}), -1);
    }
    // With its own hook silent, the next transaction carries event 3 alone.
    p->atTxnEnd = nullptr;
    transactionPosting3();
    EXPECT_EQ(sink.received, (std::vector<EventMask>{eventsOf({3, 5}), eventsOf({3})}))
        << "bound a third time, it delivers once per transaction";
}

TEST_P(ZOLExtensionObjectRebindTest, DestroyEndsAReboundExtension) {
    p->bindExtension(y);
    // Taken before p is cleared, so that this is the only handle left outside the registry and
    // destroy can end in a deletion.
    ExtensionHandle last(p);
    const void* rebound = p.get();
    p = nullptr;

    ZOLExtensionObject::destroy(last);

    // destroy clears the handle it is given.
    EXPECT_FALSE(last);
    EXPECT_FALSE(y->hasExtension(Publisher::ClassID()));
    EXPECT_EQ(y->getReferenceCount(), 1u);
    EXPECT_EQ(steps.objects("delete"), (std::vector<const void*>{rebound}));
}

TEST_P(ZOLExtensionObjectRebindTest, RefusedRebindingLeavesItOrphaned) {
    ZOLSharedHandle<Publisher> taken = create<Publisher>();
    // Takes the place for the Publisher class ID in y, so that p is refused there.
    taken->bindExtension(y);

    EXPECT_THROW(p->bindExtension(y), ZOLEAlreadyRegistered);

    // The orphaned mark may go only when a binding succeeds; a refused one must leave p as it was.
    EXPECT_TRUE(p->isOrphaned());
    EXPECT_FALSE(p->getExtendible());
    EXPECT_EQ(y->getExtension(Publisher::ClassID()), taken);
    EXPECT_EQ(p->getReferenceCount(), 1u);
    EXPECT_EQ(y->getNestingLevel(), 0);
}

TEST_P(ZOLExtensionObjectRebindTest, BindingFromItsOwnHookIsRefusedAndLeavesItOrphaned) {
    // Still in x's lock group, its own hook runs in x's transactions.
    bool tried = false;
    bool refused = false;
    p->atTxnEnd = [&](Publisher& self) {
        // The hook runs at the end of each transaction on x, but the attempt is made only once.
        if (tried) return;
        tried = true;
        try {
            // The transaction on x is still ending here, with the lock of x held. Binding to y
            // would have to move p to another lock in the middle of that, so it is refused.
            self.bindExtension(y);
        } catch (const ZOLEInvalidState&) {
            // Caught inside the hook, so the exception does not pass through the end of the
            // transaction.
            refused = true;
        }
    };
    { const ZOLSharedHandle<Entity> writing(x, ZOLSharedBase::WriteLock); }

    // The empty block above opens and closes one write level on x. The hook runs as that level is
    // released, so the result is known here.
    EXPECT_TRUE(refused);
    EXPECT_TRUE(p->isOrphaned());
    EXPECT_FALSE(p->getExtendible());
    EXPECT_FALSE(y->hasExtension(Publisher::ClassID()));
    EXPECT_EQ(p->getReferenceCount(), 1u);
    EXPECT_EQ(x->getNestingLevel(), 0);
    EXPECT_EQ(y->getNestingLevel(), 0);
    // The action refers to locals of this test and must not outlast them.
    p->atTxnEnd = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Orphanings, ZOLExtensionObjectRebindTest,
                         testing::Values(OrphaningCase{Orphaning::RemovedById, "RemovedById"},
                                         OrphaningCase{Orphaning::OrphanedItself, "OrphanedItself"},
                                         OrphaningCase{Orphaning::Destroyed, "Destroyed"},
                                         OrphaningCase{Orphaning::WithItsEntity, "WithItsEntity"}),
                         [](const testing::TestParamInfo<OrphaningCase>& info) {
                             // GoogleTest allows only letters, digits and underscores in this
                             // suffix, and each name must be unique within the suite.
                             return info.param.name;
                         });

}  // namespace
