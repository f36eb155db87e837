// SPDX-License-Identifier: Apache-2.0
// ZOLWriteTransactionTest.cpp
//
// The write transaction: commit delivers; abandoning by exception or by
// abort() undoes what the journal recorded and drops every post of the
// group, with and without a journal; a nested abort abandons the outermost
// transaction whoever owns it; misuse; and a transaction of another thread
// after an abandoned one.

#include "ZOLWriteTransaction.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ZOLException.h"
#include "ZOLUndoTestSupport.h"

namespace {

using namespace zol_undo_test;

using DocHandle = ZOLSharedHandle<Document>;
using StackHandle = ZOLSharedHandle<ZOLUndoStack>;
using ObserverHandle = ZOLSharedHandle<Observer>;
using Strings = std::vector<std::string>;

// A type of its own, so that the catch blocks below take only the exception a test throws on
// purpose. Anything else the library throws still escapes and fails the test.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Every test starts with two agents behind one lock and one observer on both, so what the observer
// heard shows the deliveries of the whole group in order. Expected strings are "n:" with a price
// and "e:" with an event mask.
class ZOLWriteTransactionTest : public testing::Test {
  protected:
    ~ZOLWriteTransactionTest() noexcept override = default;

    void SetUp() override {
        // Sharing the lock makes both objects one group: a transaction opened on either covers
        // changes and posts on both, which the tests use by opening on one and editing the other.
        other->assignLock(doc);
        observer->watch(doc);
        observer->watch(other);
    }
    void TearDown() override {
        // The fixture's members would otherwise live until after TearDown, so the handles must be
        // dropped here before the instance counts can be expected to reach 0.
        doc = nullptr;
        other = nullptr;
        journal = nullptr;
        observer = nullptr;
        EXPECT_EQ(Live<Document>::instances.load(), 0) << "a document leaked";
        EXPECT_EQ(Live<PriceNote>::instances.load(), 0) << "a notification clone leaked";
        EXPECT_EQ(Live<Observer>::instances.load(), 0) << "an observer leaked";
        EXPECT_EQ(Live<ZOLNotificationAgent>::instances.load(), 0) << "an agent leaked";
    }

    // Changes both objects of the group and posts on both.
    void change(int cents, int count) {
        // In tests that create no journal the pointer passed is null, and the setters then change
        // the object without anything being recorded for a rollback.
        doc->setPrice(cents, journal.get());
        doc->setQuantity(count, journal.get());
        // Event 5 arrives as mask 1 << 5 = 32, hence "e:32". The document's own events arrive
        // merged as "e:6", bits 1 and 2, so one call of change(10, 2) is heard as n:10, e:6, e:32.
        other->postEvent(5);
    }

    DocHandle doc{new Document};
    ZOLSharedHandle<PostingAgent> other{new PostingAgent};  // another agent of the group
    // Null until a test creates it; that state is itself the "without a journal" case.
    StackHandle journal;
    ObserverHandle observer{new Observer};
};

TEST_F(ZOLWriteTransactionTest, CommitEndsTheTransactionAsUsual) {
    ZOLWriteTransaction txn(doc);
    EXPECT_TRUE(txn.isOpen());
    EXPECT_TRUE(txn.isOutermost());
    change(10, 2);
    // Posts stay queued while the transaction is open; the observer hears them only once the
    // outermost level ends.
    EXPECT_EQ(observer->heard(), Strings{});
    txn.commit();
    EXPECT_FALSE(txn.isOpen());
    EXPECT_FALSE(doc->isLocked());
    EXPECT_EQ(observer->heard(), (Strings{"n:10", "e:6", "e:32"}));
    // A second commit is misuse and throws, whereas abort on an ended transaction does nothing and
    // leaves the committed price of 10 in place.
    EXPECT_THROW(txn.commit(), ZOLEInvalidState);
    txn.abort();  // an ended transaction: nothing happens
    EXPECT_EQ(doc->price, 10);
}

// ---- abandoning ----

enum class Ending { Exception, Abort };

// Crosses the two ways of abandoning with and without a journal, as dropping the posts must work
// in all four while restoring the objects depends on the journal.
struct AbandonCase {
    const char* name;
    bool journal;
    Ending ending;
};

class ZOLWriteTransactionAbandonTest : public ZOLWriteTransactionTest,
                                       public testing::WithParamInterface<AbandonCase> {
  protected:
    ~ZOLWriteTransactionAbandonTest() noexcept override = default;
};

const AbandonCase kAbandonCases[] = {
    {"ExceptionWithJournal", true, Ending::Exception},
    {"AbortWithJournal", true, Ending::Abort},
    {"ExceptionWithoutJournal", false, Ending::Exception},
    {"AbortWithoutJournal", false, Ending::Abort},
};

TEST_P(ZOLWriteTransactionAbandonTest, NobodyHearsOfItAndTheJournalPutsTheObjectsBack) {
    const AbandonCase& c = GetParam();
    if (c.journal) journal = ZOLUndoStack::create(doc);
    {
        ZOLWriteTransaction txn(doc);
        // The committed baseline: price 10, quantity 2 and, with a journal, one entry labelled
        // "First". A correct rollback must return to exactly this state rather than to the initial
        // zeros.
        change(10, 2);
        if (journal) journal->setLabel("First");
        txn.commit();
    }
    // Clears the baseline's deliveries, so that an empty list later means the abandoned
    // transaction delivered nothing.
    observer->forget();
    ObserverHandle menu(new Observer);
    // The journal has an observer of its own because recording and rolling back must not be
    // announced there either. Without a journal the menu watches nothing and its check holds
    // trivially.
    if (journal) menu->watch(journal);

    try {
        // Opened on the other agent although the edits touch mainly the document, which shows that
        // abandoning reaches the whole lock group.
        ZOLWriteTransaction txn(other);
        change(20, 3);
        change(30, 4);
        if (c.ending == Ending::Abort) {
            txn.abort();
            EXPECT_FALSE(txn.isOpen());
        } else {
            // Leaves the block with no commit, so the transaction's destructor abandons it during
            // unwinding, before the catch block is entered.
            throw Failure("edit failed");
        }
    } catch (const Failure&) {
    }

    EXPECT_FALSE(doc->isLocked());
    EXPECT_EQ(observer->heard(), Strings{});
    EXPECT_EQ(menu->heard(), Strings{});
    EXPECT_EQ(Live<PriceNote>::instances.load(), 0) << "every queued clone is destroyed";
    if (c.journal) {
        // Two edits are undone in reverse: the price goes 30, 20, 10 and the quantity 4, 3, 2. The
        // count stays 1, so the abandoned edits left no entry behind.
        EXPECT_EQ(doc->price, 10);
        EXPECT_EQ(doc->quantity, 2);
        EXPECT_EQ(journal->count(), 1u);
        EXPECT_EQ(journal->undoLabel(), "First");
    } else {
        EXPECT_EQ(doc->price, 30) << "without a journal the objects keep their changes";
        EXPECT_EQ(doc->quantity, 4);
    }

    // The next transaction is an ordinary one.
    ZOLWriteTransaction next(doc);
    change(40, 5);
    next.commit();
    // Exactly one set of deliveries, with price 40 only: no post or abandoned mark carried over
    // from the previous transaction.
    EXPECT_EQ(observer->heard(), (Strings{"n:40", "e:6", "e:32"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ZOLWriteTransactionAbandonTest, testing::ValuesIn(kAbandonCases),
                         [](const testing::TestParamInfo<AbandonCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- nesting ----

TEST_F(ZOLWriteTransactionTest, NestedAbortAbandonsTheOutermostWhenItsOwnerCommits) {
    journal = ZOLUndoStack::create(doc);
    ZOLWriteTransaction outer(doc);
    change(10, 1);
    {
        ZOLWriteTransaction inner(other);
        EXPECT_FALSE(inner.isOutermost());
        change(20, 2);
        // A nested abort gives up its own level and marks the outermost transaction; the objects
        // are put back only when that one ends, as the lock is still held here.
        inner.abort();
        EXPECT_TRUE(doc->isWriteLocked()) << "only the nested level went";
    }
    EXPECT_TRUE(outer.isAbandoned());
    change(30, 3);  // after the mark: abandoned too
    // On a marked transaction commit does not throw; it ends it as abandoned. All three changes
    // go, taking the price 30, 20, 10, 0.
    outer.commit();
    EXPECT_EQ(observer->heard(), Strings{});
    EXPECT_EQ(Live<PriceNote>::instances.load(), 0);
    EXPECT_EQ(doc->price, 0);
    EXPECT_EQ(doc->quantity, 0);
    EXPECT_EQ(journal->count(), 0u);
}

TEST_F(ZOLWriteTransactionTest, NestedAbortAbandonsTheOutermostHeldByAPlainHandle) {
    journal = ZOLUndoStack::create(doc);
    // The journal's pass runs after the document's: the rollback's own posts
    // on the document must still go.
    {
        // Here the outermost level belongs to a handle, which has no commit or abort. The rollback
        // must therefore happen when the handle releases its lock at the end of the block, and it
        // includes the change made after the abort.
        const DocHandle writer(doc, ZOLSharedBase::WriteLock);
        change(10, 1);
        ZOLWriteTransaction inner(doc);
        inner.abort();
        change(20, 2);
    }
    EXPECT_EQ(observer->heard(), Strings{});
    EXPECT_EQ(Live<PriceNote>::instances.load(), 0);
    EXPECT_EQ(doc->price, 0);
    EXPECT_EQ(journal->count(), 0u);
}

TEST_F(ZOLWriteTransactionTest, NestedCommitReleasesOneLevel) {
    ZOLWriteTransaction outer(doc);
    {
        ZOLWriteTransaction inner(doc);
        change(10, 1);
        // Gives back the nested level only. Nothing is delivered and the group stays write-locked
        // until the outer commit.
        inner.commit();
    }
    EXPECT_TRUE(doc->isWriteLocked());
    EXPECT_FALSE(outer.isAbandoned());
    EXPECT_EQ(observer->heard(), Strings{});
    outer.commit();
    EXPECT_EQ(observer->heard(), (Strings{"n:10", "e:6", "e:32"}));
}

// ---- misuse and the journal's failures ----

TEST_F(ZOLWriteTransactionTest, RefusesAnEmptyHandleAndAReadLock) {
    EXPECT_THROW(ZOLWriteTransaction{ZOLSharedHandle<ZOLSharedObject>()}, ZOLEInvalidArgument);
    const DocHandle reader(doc, ZOLSharedBase::ReadLock);
    EXPECT_THROW(ZOLWriteTransaction{doc}, ZOLEInvalidState);
    // The refused constructor must not keep a lock level: only the reader's own level is left,
    // otherwise the lock would outlive the reader.
    EXPECT_EQ(doc->getNestingLevel(), 1);
}

TEST_F(ZOLWriteTransactionTest, AnUndoThatThrowsWhileAbandoningIsPassedOverAndClearsTheJournal) {
    journal = ZOLUndoStack::create(doc);
    {
        ZOLWriteTransaction txn(doc);
        change(10, 1);
        txn.commit();
    }
    ASSERT_EQ(journal->count(), 1u);
    observer->forget();
    {
        ZOLWriteTransaction txn(doc);
        doc->setPrice(20, journal.get());
        // The first function is the undo, the second the redo. Placed between two real edits, the
        // throwing undo has a record on either side: the rollback first takes the quantity from 3
        // to 1, passes over the failure, then takes the price from 20 to 10.
        journal->record([] { throw Failure("undo failed"); }, [] {});
        doc->setQuantity(3, journal.get());
        txn.abort();
    }
    EXPECT_EQ(doc->price, 10) << "the records before the failing one were still undone";
    EXPECT_EQ(doc->quantity, 1);
    // The entry committed earlier goes as well, so the count drops from 1 to 0 rather than staying
    // at 1.
    EXPECT_EQ(journal->count(), 0u) << "the history no longer matches the objects";
    EXPECT_EQ(observer->heard(), Strings{});
    EXPECT_EQ(Live<PriceNote>::instances.load(), 0);
}

/// A notification that holds a reference to an object of the group.
class HoldingNote : public ZOLNotificationBase {
    ZOL_DECLARE_CLASS(HoldingNote)

  public:
    HoldingNote() = default;
    explicit HoldingNote(ZOLSharedHandle<ZOLSharedObject> held_) : held(std::move(held_)) {}
    // The clone copies the handle and so holds a reference of its own, which keeps the object
    // alive after the posted note is gone.
    HoldingNote(const HoldingNote& source, CopyMode mode)
        : ZOLNotificationBase(source, mode), held(source.held) {}
    // Dropping the reference releases no lock: the handle holds none.
    ~HoldingNote() noexcept override = default;

    ZOLSharedHandle<ZOLSharedObject> held;
};

ZOL_IMPLEMENT_CLASS(HoldingNote, ZOLNotificationBase)

TEST_F(ZOLWriteTransactionTest, AbandoningWhileADroppedCloneHoldsTheLastReferenceToALaterClient) {
    journal = ZOLUndoStack::create(doc);
    ZOLSharedHandle<PostingAgent> poster(new PostingAgent);
    poster->assignLock(doc);
    ZOLSharedHandle<PostingAgent> later(new PostingAgent);
    later->assignLock(doc);
    {
        ZOLWriteTransaction txn(doc);
        doc->setPrice(20, journal.get());
        // The note passed in is a temporary that dies with this statement, so from the next line
        // on only the queued clone keeps the later agent alive.
        poster->postNotification(HoldingNote(ZOLSharedHandle<ZOLSharedObject>(later)));
        later = nullptr;  // the queued clone holds the last reference
        // Dropping the clone destroys an agent of the very group being abandoned, so the walk over
        // the group must cope with a client that disappears on the way. TearDown checks that the
        // agent was freed.
        txn.abort();
    }
    EXPECT_EQ(doc->price, 0);
    EXPECT_EQ(journal->count(), 0u);
    EXPECT_EQ(observer->heard(), Strings{});
    EXPECT_FALSE(doc->isLocked());
    poster = nullptr;
}

// The group's transaction is committed once its closing walk has begun: a
// handler of that walk can no longer abandon it.
enum class LateEnding { Abort, Exception };

class ZOLWriteTransactionLateTest : public ZOLWriteTransactionTest,
                                    public testing::WithParamInterface<LateEnding> {
  protected:
    ~ZOLWriteTransactionLateTest() noexcept override = default;
};

TEST_P(ZOLWriteTransactionLateTest, ATransactionThatIsEndingIsCommitted) {
    journal = ZOLUndoStack::create(doc);
    ZOLSharedHandle<zol_extras_test::Listener> late(new zol_extras_test::Listener);
    {
        // The write lock is confined to this block, so that the transaction opened further down is
        // the outermost one.
        const ZOLSharedHandle<PostingAgent> writer(other, ZOLSharedBase::WriteLock);
        other->addSubscriber(late->eventHandler(), Mask().set(5), -1);
    }
    bool refused = false;
    // Runs while the outermost commit is delivering, so a transaction opened here is nested in one
    // that is already ending.
    late->eventAction = [&](const AgentRef&) {
        if (GetParam() == LateEnding::Abort) {
            ZOLWriteTransaction nested(doc);
            EXPECT_FALSE(nested.isOutermost());
            try {
                // Refused by throwing, with the nested level still open. Its destructor then
                // releases that level without a commit, and this must not abandon the group
                // either.
                nested.abort();
            } catch (const ZOLEInvalidState& e) {
                refused = true;
                EXPECT_EQ(e.getMessage(),
                          u"The write transaction is already ending: it is committed and can no "
                          u"longer be abandoned");
            }
            EXPECT_TRUE(nested.isOpen()) << "the refused abort changed nothing";
        } else {
            try {
                ZOLWriteTransaction nested(doc);
                throw Failure("edit failed");
            } catch (const Failure&) {
                // Nothing is refused by exception in this case; the flag only records that the
                // failure passed through the nested transaction's destructor and was caught.
                refused = true;
            }
        }
    };
    observer->forget();
    {
        ZOLWriteTransaction txn(doc);
        change(20, 3);
        txn.commit();
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(late->eventCalls.load(), 1);
    EXPECT_EQ(observer->heard(), (Strings{"n:20", "e:6", "e:32"})) << "every agent delivered";
    EXPECT_EQ(doc->price, 20);
    EXPECT_EQ(journal->count(), 1u) << "the stack kept the entry";
    EXPECT_FALSE(doc->isLocked());
    // Undoing the kept entry takes the price from 20 back to 0, which shows that the entry is
    // complete and usable, not merely counted.
    journal->undo();
    EXPECT_EQ(doc->price, 0);
}

INSTANTIATE_TEST_SUITE_P(Endings, ZOLWriteTransactionLateTest,
                         testing::Values(LateEnding::Abort, LateEnding::Exception),
                         [](const testing::TestParamInfo<LateEnding>& info) {
                             return info.param == LateEnding::Abort ? "Abort" : "Exception";
                         });

// ---- threads ----

TEST_F(ZOLWriteTransactionTest, ATransactionOfAnotherThreadAfterAnAbandonedOneDelivers) {
    const Watchdog watchdog;
    journal = ZOLUndoStack::create(doc);
    Signal started;
    std::thread second;
    {
        ZOLWriteTransaction txn(doc);
        change(10, 1);
        second = std::thread([&] {
            // Set before the lock is requested, so it proves only that the thread is running.
            // Whether it is already waiting when the abort comes makes no difference, since the
            // lock is held until then.
            started.set();
            ZOLWriteTransaction theirs(doc);  // waits for the abandoned one to end
            change(20, 2);
            theirs.commit();
        });
        ASSERT_TRUE(started.waitFor(kReachTimeout));
        txn.abort();
    }
    second.join();
    // Only the second thread's posts are heard: the abandoned price of 10 never appears, and the
    // abandoned mark did not pass to the next owner of the lock.
    EXPECT_EQ(observer->heard(), (Strings{"n:20", "e:6", "e:32"}));
    EXPECT_EQ(doc->price, 20);
    EXPECT_EQ(journal->count(), 1u);
    // The undo leads to 0, not 10, so the second thread recorded its old value after the rollback
    // had finished.
    journal->undo();
    EXPECT_EQ(doc->price, 0);
}

}  // namespace
