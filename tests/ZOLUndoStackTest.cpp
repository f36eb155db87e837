// SPDX-License-Identifier: Apache-2.0
// ZOLUndoStackTest.cpp
//
// The undo stack: which transactions make entries, the order and the
// deliveries of undo and redo, labels, the limit, merging, callables that
// throw, recording outside a transaction, the stack's own event, and two
// threads editing one group while a third undoes.

#include "ZOLUndoStack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ZOLException.h"
#include "ZOLGroupReach.h"
#include "ZOLUndoTestSupport.h"

namespace {

using namespace zol_undo_test;

using DocHandle = ZOLSharedHandle<Document>;
using StackHandle = ZOLSharedHandle<ZOLUndoStack>;
using ObserverHandle = ZOLSharedHandle<Observer>;
using Strings = std::vector<std::string>;

// Holds one document, an undo stack created for it and an observer that a test attaches when it
// wants to hear deliveries. Writes go through edit(), because the stack accepts records only
// inside a write transaction of the document's group.
class ZOLUndoStackTest : public testing::Test {
  protected:
    ~ZOLUndoStackTest() noexcept override = default;

    void TearDown() override {
        // The fixture's own handles must go first: while they hold the objects, the instance
        // counts below cannot reach zero.
        doc = nullptr;
        journal = nullptr;
        observer = nullptr;
        EXPECT_EQ(Live<Document>::instances.load(), 0) << "a document leaked";
        EXPECT_EQ(Live<PriceNote>::instances.load(), 0) << "a notification clone leaked";
        EXPECT_EQ(Live<Observer>::instances.load(), 0) << "an observer leaked";
        EXPECT_EQ(Live<ZOLNotificationAgent>::instances.load(), 0) << "an agent leaked";
    }

    // One write transaction of the document's group around `body`.
    void edit(const std::function<void()>& body) {
        // The lock lasts as long as this handle, so the transaction ends when the function
        // returns, also when `body` throws.
        const DocHandle writer(doc, ZOLSharedBase::WriteLock);
        body();
    }
    // With the default key, consecutive calls merge into one entry. Tests that need an entry per
    // call pass 0: setPrice(10, 0) and setPrice(20, 0) make two.
    void setPrice(int cents, std::uint64_t key = PriceKey) {
        edit([&] { doc->setPrice(cents, journal.get(), key); });
    }
    // A record that logs its own replay.
    void recordLogged(const std::string& tag) {
        // The tag is captured by value because the callables run long after this call returns.
        // Recording itself logs nothing; only a replay does.
        journal->record([this, tag] { replayed.push_back("u:" + tag); },
                        [this, tag] { replayed.push_back("r:" + tag); });
    }

    // Members are initialized in declaration order, so the document has to stay above the stack
    // that is created from it.
    DocHandle doc{new Document};
    StackHandle journal{ZOLUndoStack::create(doc)};
    ObserverHandle observer{new Observer};
    Strings replayed;
};

// ---- which transactions make entries ----

struct EntryCase {
    const char* name;
    // Runs one script on the document, the journal and a second agent of the group.
    std::function<void(Document&, ZOLUndoStack&, PostingAgent&, Strings&)> script;
    // Checked twice, after the script and after undoing everything, since an undone entry still
    // counts while it waits on the redo side.
    std::size_t entries;
    Strings undoneAll;  // the replay log after undoing every entry
};

class ZOLUndoStackEntryTest : public ZOLUndoStackTest,
                              public testing::WithParamInterface<EntryCase> {
  protected:
    ~ZOLUndoStackEntryTest() noexcept override = default;
};

// Does for the table's scripts what recordLogged() does for the fixture. The log is captured by
// reference, so it must outlive each replay.
void logged(ZOLUndoStack& journal, Strings& log, const std::string& tag) {
    journal.record([&log, tag] { log.push_back("u:" + tag); },
                   [&log, tag] { log.push_back("r:" + tag); });
}

// The scripts lock and release by hand instead of through a handle, so that the nesting levels are
// visible and can be interleaved with records.
const EntryCase kEntryCases[] = {
    {"OneRecord",
     [](Document& d, ZOLUndoStack& j, PostingAgent&, Strings& log) {
         d.acquireWriteLock();
         logged(j, log, "a");
         d.releaseLock();
     },
     1,
     {"u:a"}},
    {"NestedLevelsAddToOneEntry",
     [](Document& d, ZOLUndoStack& j, PostingAgent&, Strings& log) {
         d.acquireWriteLock();
         logged(j, log, "a");
         d.acquireWriteLock();
         logged(j, log, "b");
         // A read level inside a write transaction still accepts records, because the outermost
         // lock is a write lock.
         d.acquireReadLock();
         logged(j, log, "c");
         d.releaseLock();
         d.releaseLock();
         // The two inner releases have not closed the entry. It closes with the last release, so
         // "d" joins "a", "b" and "c" and is undone first.
         logged(j, log, "d");
         d.releaseLock();
     },
     1,
     {"u:d", "u:c", "u:b", "u:a"}},
    {"EmptyTransactionMakesNone",
     [](Document& d, ZOLUndoStack& j, PostingAgent&, Strings&) {
         d.acquireWriteLock();
         // A label alone does not make an entry; at least one record is needed.
         j.setLabel("nothing");
         d.releaseLock();
     },
     0,
     {}},
    {"EachTransactionItsOwn",
     [](Document& d, ZOLUndoStack& j, PostingAgent&, Strings& log) {
         for (const char* tag : {"a", "b", "c"}) {
             d.acquireWriteLock();
             logged(j, log, tag);
             d.releaseLock();
         }
     },
     3,
     {"u:c", "u:b", "u:a"}},
    {"SeveralObjectsOfTheGroup",
     [](Document&, ZOLUndoStack& j, PostingAgent& other, Strings& log) {
         other.acquireWriteLock();  // the same group, locked through another object
         logged(j, log, "a");
         logged(j, log, "b");
         other.releaseLock();
     },
     1,
     {"u:b", "u:a"}},
};

TEST_P(ZOLUndoStackEntryTest, MakesOneEntryPerOutermostTransactionThatRecorded) {
    const ZOLSharedHandle<PostingAgent> other(new PostingAgent);
    // Joins the second agent to the document's lock group, so a write lock taken through it opens
    // a transaction the stack accepts.
    other->assignLock(doc);
    Strings log;
    GetParam().script(*doc, *journal, *other, log);
    EXPECT_EQ(journal->count(), GetParam().entries);
    while (journal->canUndo()) journal->undo();
    EXPECT_EQ(log, GetParam().undoneAll);
    EXPECT_EQ(journal->count(), GetParam().entries);  // all on the redo side now
}

INSTANTIATE_TEST_SUITE_P(Cases, ZOLUndoStackEntryTest, testing::ValuesIn(kEntryCases),
                         [](const testing::TestParamInfo<EntryCase>& info) {
                             // GoogleTest builds the test name from this, so names must be unique
                             // and hold only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

// ---- replay ----

TEST_F(ZOLUndoStackTest, UndoRunsLastFirstRedoFirstFirstEachDeliveredAsOneTransaction) {
    edit([&] {
        doc->setPrice(10, journal.get(), 0);
        doc->setPrice(20, journal.get(), 0);
        doc->setPrice(30, journal.get(), 0);
    });
    // Watching starts after the edit, so the observer hears only what the replays deliver.
    observer->watch(doc);
    ASSERT_EQ(journal->count(), 1u);

    // The three records set 0 to 10, 10 to 20 and 20 to 30. Run last first, they restore 20, 10
    // and 0, which is the order of the notifications below.
    journal->undo();
    EXPECT_EQ(doc->price, 0);
    // Posting order of the notifications, then the collapsed event.
    EXPECT_EQ(observer->heard(), (Strings{"n:20", "n:10", "n:0", "e:2"}));
    EXPECT_FALSE(journal->canUndo());
    EXPECT_TRUE(journal->canRedo());
    EXPECT_EQ(journal->count(), 1u) << "replaying records nothing";

    observer->forget();
    journal->redo();
    EXPECT_EQ(doc->price, 30);
    EXPECT_EQ(observer->heard(), (Strings{"n:10", "n:20", "n:30", "e:2"}));
    EXPECT_TRUE(journal->canUndo());
    EXPECT_FALSE(journal->canRedo());
}

TEST_F(ZOLUndoStackTest, NewEntryClearsTheRedoSide) {
    setPrice(10, 0);
    setPrice(20, 0);
    journal->undo();
    ASSERT_TRUE(journal->canRedo());
    // One entry is left to undo and one to redo. The new edit drops the redo entry and adds its
    // own, so the count is 2 and not 3, and two undos go from 30 over 10 to 0.
    setPrice(30, 0);
    EXPECT_FALSE(journal->canRedo());
    EXPECT_EQ(journal->count(), 2u);
    journal->undo();
    journal->undo();
    EXPECT_EQ(doc->price, 0);
}

TEST_F(ZOLUndoStackTest, UndoAndRedoWithNothingToReplayDoNothing) {
    journal->undo();
    journal->redo();
    EXPECT_EQ(journal->count(), 0u);
    EXPECT_EQ(journal->undoLabel(), "");
}

// ---- labels ----

TEST_F(ZOLUndoStackTest, TheLastLabelGivenNamesTheEntry) {
    edit([&] {
        journal->setLabel("Edit");
        recordLogged("a");
        journal->setLabel("Set price");
    });
    // This entry gets no label, and it does not inherit the one from the transaction before.
    edit([&] { recordLogged("b"); });
    // undoLabel() speaks for the entry undo() would replay next, here the unlabelled "b";
    // redoLabel() does the same for the redo side.
    EXPECT_EQ(journal->undoLabel(), "");
    journal->undo();
    EXPECT_EQ(journal->undoLabel(), "Set price");
    EXPECT_EQ(journal->redoLabel(), "");
    journal->undo();
    EXPECT_EQ(journal->undoLabel(), "");
    EXPECT_EQ(journal->redoLabel(), "Set price");
}

// ---- limit ----

TEST_F(ZOLUndoStackTest, LimitDropsTheOldestEntriesFirst) {
    journal->setLimit(2);
    // The entries are 0 to 10, 10 to 20 and 20 to 30. The third pushes out the first, so undoing
    // the two that remain ends at 10 instead of 0.
    for (int cents : {10, 20, 30}) setPrice(cents, 0);
    EXPECT_EQ(journal->count(), 2u);
    journal->undo();
    journal->undo();
    EXPECT_FALSE(journal->canUndo());
    EXPECT_EQ(doc->price, 10) << "the first entry went";

    // Lowering the limit keeps the entry redo() replays next.
    journal->setLimit(1);
    // Both entries were on the redo side. The one farthest from being replayed, 20 to 30, was
    // dropped, so redo() reaches 20 and then has nothing left.
    EXPECT_EQ(journal->count(), 1u);
    journal->redo();
    EXPECT_EQ(doc->price, 20);
    EXPECT_FALSE(journal->canRedo());

    // A limit of 0 means no limit: the entry still held plus five new ones make 6.
    journal->setLimit(0);
    for (int cents = 0; cents < 5; ++cents) setPrice(cents, 0);
    EXPECT_EQ(journal->count(), 6u);
    EXPECT_EQ(journal->getLimit(), 0u);
}

// ---- merging ----

TEST_F(ZOLUndoStackTest, RecordsWithTheSameKeyMergeIntoOneEntryUntilClosed) {
    // Each call is a transaction of its own, yet the shared key folds them all into one entry,
    // which goes from 0 to 100.
    for (int cents = 1; cents <= 100; ++cents) setPrice(cents);
    EXPECT_EQ(journal->count(), 1u);
    journal->undo();
    EXPECT_EQ(doc->price, 0) << "the merged entry restores the first old value";
    journal->redo();
    EXPECT_EQ(doc->price, 100);

    // Redo closed the merge: the next edit is an entry of its own.
    setPrice(200);
    EXPECT_EQ(journal->count(), 2u);
    setPrice(201);
    EXPECT_EQ(journal->count(), 2u);
    // Ends the merge without a replay. Otherwise 300 would join the entry that already took 200
    // and 201.
    journal->closeMerge();
    setPrice(300);
    EXPECT_EQ(journal->count(), 3u);
    // Another key, or a transaction that records something else, does not merge.
    setPrice(301, QuantityKey);
    EXPECT_EQ(journal->count(), 4u);
    // The key equals that of the entry before, but the second record has none, so the transaction
    // as a whole stays separate.
    edit([&] {
        doc->setPrice(302, journal.get(), QuantityKey);
        recordLogged("other");
    });
    EXPECT_EQ(journal->count(), 5u);

    while (journal->canUndo()) journal->undo();
    // The five entries lead back over 301, 300, 201 and 100 to 0.
    EXPECT_EQ(doc->price, 0);
}

// ---- callables that throw ----

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

TEST_F(ZOLUndoStackTest, ThrowingUndoPutsTheObjectsBackKeepsTheEntryAndDeliversNothing) {
    // Captured by reference, so the same entry can fail first and succeed later.
    bool failing = true;
    edit([&] {
        doc->setPrice(10, journal.get(), 0);
        journal->record(
            [&] {
                if (failing) throw Failure("undo failed");
            },
            [] {});
        doc->setPrice(30, journal.get(), 0);
    });
    observer->watch(doc);
    ZOLSharedHandle<Observer> menu(new Observer);
    menu->watch(journal);

    // Undo takes the last record back from 30 to 10, then the middle one throws. The last record
    // is redone, giving 30 again, and the first is not reached.
    EXPECT_THROW(journal->undo(), Failure);
    EXPECT_EQ(doc->price, 30) << "the records undone before the failure were redone";
    EXPECT_TRUE(journal->canUndo());
    EXPECT_FALSE(journal->canRedo());
    EXPECT_EQ(observer->heard(), Strings{}) << "the failed undo was abandoned";
    EXPECT_EQ(menu->heard(), Strings{});
    // The notifications posted before the failure were discarded with the abandoned transaction,
    // not kept for a later delivery.
    EXPECT_EQ(Live<PriceNote>::instances.load(), 0);

    failing = false;
    journal->undo();
    EXPECT_EQ(doc->price, 0);
    EXPECT_EQ(menu->heard(), Strings{"e:1"});
}

TEST_F(ZOLUndoStackTest, ThrowingRedoPutsTheObjectsBack) {
    bool failing = true;
    edit([&] {
        doc->setPrice(10, journal.get(), 0);
        journal->record([] {},
                        [&] {
                            if (failing) throw Failure("redo failed");
                        });
        doc->setPrice(30, journal.get(), 0);
    });
    journal->undo();
    ASSERT_EQ(doc->price, 0);
    observer->watch(doc);

    // The mirror case: the first record is redone to 10, the second throws, and the first is
    // undone again, giving 0. The entry stays on the redo side.
    EXPECT_THROW(journal->redo(), Failure);
    EXPECT_EQ(doc->price, 0);
    EXPECT_TRUE(journal->canRedo());
    EXPECT_EQ(observer->heard(), Strings{});
    failing = false;
    journal->redo();
    EXPECT_EQ(doc->price, 30);
}

TEST_F(ZOLUndoStackTest, WhenPuttingBackFailsTheObjectsStayPartWay) {
    edit([&] {
        doc->setPrice(10, journal.get(), 0);
        journal->record([] { throw Failure("undo failed"); }, [] {});
        // This record is undone first and sets 20 without recording, as no stack is passed. Its
        // redo throws, so when the middle record fails, the last one cannot be put back.
        journal->record([&] { doc->setPrice(20); }, [] { throw Failure("redo failed"); });
    });
    observer->watch(doc);
    ZOLSharedHandle<Observer> menu(new Observer);
    menu->watch(journal);

    try {
        journal->undo();
        ADD_FAILURE() << "undo did not throw";
    } catch (const Failure& e) {
        EXPECT_STREQ(e.what(), "undo failed") << "the first exception passes";
    }
    EXPECT_EQ(doc->price, 20) << "the last record was undone and could not be redone";
    // The objects now match neither end of the entry, so the stack gives up its whole history
    // instead of replaying from a wrong state.
    EXPECT_EQ(journal->count(), 0u);
    // Unlike a failure that was put right, this one is delivered, since the price really did
    // change from 10 to 20.
    EXPECT_EQ(observer->heard(), (Strings{"n:20", "e:2"}));
    EXPECT_EQ(menu->heard(), Strings{"e:1"});
}

TEST_F(ZOLUndoStackTest, WhenPuttingBackFailsAndAChangedSubscriberThrowsTheFirstExceptionPasses) {
    edit([&] {
        doc->setPrice(10, journal.get(), 0);
        journal->record([] { throw Failure("undo failed"); }, [] {});
        journal->record([&] { doc->setPrice(20); }, [] { throw Failure("redo failed"); });
    });
    ZOLSharedHandle<zol_extras_test::Listener> menu(new zol_extras_test::Listener);
    {
        const StackHandle writer(journal, ZOLSharedBase::WriteLock);
        journal->addSubscriber(menu->eventHandler(), Mask().set(ZOLUndoStack::Changed), -1);
    }
    // Adds a third exception, thrown during the delivery that follows the failed undo. It must not
    // replace the first one.
    menu->eventAction = [](const AgentRef&) { throw std::runtime_error("menu failed"); };

    try {
        journal->undo();
        ADD_FAILURE() << "undo did not throw";
    } catch (const Failure& e) {
        EXPECT_STREQ(e.what(), "undo failed") << "the first exception passes";
    }
    EXPECT_EQ(menu->eventCalls.load(), 1) << "Changed was delivered";
    EXPECT_EQ(doc->price, 20);
    EXPECT_EQ(journal->count(), 0u) << "the stack was cleared";
    EXPECT_FALSE(journal->canUndo());
    EXPECT_FALSE(journal->canRedo());
    EXPECT_FALSE(doc->isLocked());
    // Asked from another thread because locks nest within one thread, so a lock left behind would
    // not stop this one.
    EXPECT_TRUE(zol_test::anotherThreadGetsTheGroup(*doc));

    // The stack works on.
    menu->eventAction = nullptr;
    // Starts from the 20 left by the failure, so undoing this edit returns to 20 and not to 0.
    setPrice(30);
    journal->undo();
    EXPECT_EQ(doc->price, 20);
}

TEST_F(ZOLUndoStackTest, MergedRecordsUndoTogetherAfterALongRun) {
    constexpr int kRun = 5000;
    for (int cents = 1; cents <= kRun; ++cents) setPrice(cents);
    EXPECT_EQ(journal->count(), 1u);
    journal->undo();
    EXPECT_EQ(doc->price, 0);
    journal->redo();
    EXPECT_EQ(doc->price, kRun);
}

// ---- misuse ----

TEST_F(ZOLUndoStackTest, RecordingOutsideAWriteTransactionOfTheGroupThrows) {
    EXPECT_THROW(journal->record([] {}, [] {}), ZOLEInvalidState);
    EXPECT_THROW(journal->setLabel("x"), ZOLEInvalidState);
    {
        // A read lock on the right group is not enough to record.
        const DocHandle reader(doc, ZOLSharedBase::ReadLock);
        EXPECT_THROW(journal->record([] {}, [] {}), ZOLEInvalidState);
    }
    {
        const ZOLSharedHandle<PostingAgent> stranger(new PostingAgent);
        // A write lock is held here, but on a group the stack does not belong to.
        const ZOLSharedHandle<PostingAgent> writer(stranger, ZOLSharedBase::WriteLock);
        EXPECT_THROW(journal->record([] {}, [] {}), ZOLEInvalidState) << "another group";
    }
    // Runs inside a write transaction so that the null callable is the only reason left to throw.
    // The refused record makes no entry, as the count below shows.
    edit([&] { EXPECT_THROW(journal->record(nullptr, [] {}), ZOLEInvalidArgument); });
    EXPECT_EQ(journal->count(), 0u);
    EXPECT_THROW(ZOLUndoStack::create(ZOLSharedHandle<ZOLSharedObject>()), ZOLEInvalidArgument);
}

TEST_F(ZOLUndoStackTest, UndoAndRedoInsideATransactionOfTheGroupThrow) {
    setPrice(10, 0);
    // undo() and redo() deliver their replay as a transaction of their own, so they refuse to run
    // inside one that is already open, even one that only reads.
    edit([&] {
        EXPECT_THROW(journal->undo(), ZOLEInvalidState);
        EXPECT_THROW(journal->redo(), ZOLEInvalidState);
    });
    {
        const DocHandle reader(doc, ZOLSharedBase::ReadLock);
        EXPECT_THROW(journal->undo(), ZOLEInvalidState);
    }
    EXPECT_EQ(doc->price, 10);
    EXPECT_TRUE(journal->canUndo());
}

// ---- the stack's own event ----

TEST_F(ZOLUndoStackTest, ChangedIsPostedWhenTheStackChanges) {
    observer->watch(journal);
    edit([] {});
    EXPECT_EQ(observer->heard(), Strings{});
    setPrice(10, 0);
    journal->undo();
    journal->redo();
    journal->setLimit(5);  // trims nothing
    journal->clear();
    journal->clear();  // already empty
    // The four events come from the edit, the undo, the redo and the first clear(). The empty
    // transaction, the limit that trims nothing and the second clear() post none.
    EXPECT_EQ(observer->heard(), (Strings{"e:1", "e:1", "e:1", "e:1"}));
    EXPECT_EQ(journal->count(), 0u);
}

TEST_F(ZOLUndoStackTest, AMergeThatChangesNoAnswerPostsNoChanged) {
    observer->watch(journal);
    setPrice(10);  // a new entry
    setPrice(11);  // merges: same count, label and empty redo side
    setPrice(12);
    EXPECT_EQ(observer->heard(), Strings{"e:1"});
    edit([&] {
        doc->setPrice(13, journal.get());
        // The entry's label goes from empty to "Set price", so undoLabel() answers differently and
        // Changed is posted, although the count stays 1.
        journal->setLabel("Set price");  // a merge that renames its entry
    });
    edit([&] {
        doc->setPrice(14, journal.get());
        journal->setLabel("Set price");  // the same name again
    });
    EXPECT_EQ(observer->heard(), (Strings{"e:1", "e:1"}));
    EXPECT_EQ(journal->count(), 1u);
    EXPECT_EQ(journal->undoLabel(), "Set price");
    // All five edits merged into one entry, so a single undo goes from 14 back to 0.
    journal->undo();
    EXPECT_EQ(doc->price, 0);
}

// ---- threads ----

TEST_F(ZOLUndoStackTest, TwoThreadsEditWhileAThirdUndoes) {
    const Watchdog watchdog;
    constexpr int kEdits = 300;
    observer->watch(doc);
    std::atomic<int> editorsDone{0};
    auto editor = [&](bool price) {
        for (int i = 1; i <= kEdits; ++i) {
            // The lock is taken anew on each pass, which lets the other editor and the undoer in
            // between two edits.
            const DocHandle writer(doc, ZOLSharedBase::WriteLock);
            if (price) {
                // Key 0 keeps the price edits from merging, so the undoer finds many separate
                // entries.
                doc->setPrice(i, journal.get(), 0);
            } else {
                doc->setQuantity(i, journal.get());
            }
        }
        ++editorsDone;
    };
    std::thread prices(editor, true);
    std::thread quantities(editor, false);
    std::thread undoer([&] {
        while (editorsDone.load() < 2) {
            journal->undo();
            // An edit may clear the redo side between these calls. That does no harm, because
            // redo() with nothing to replay does nothing.
            if (journal->canRedo() && journal->count() % 3 == 0) journal->redo();
        }
    });
    // The undoer stops only after both editors have counted themselves done, so it is joined last.
    prices.join();
    quantities.join();
    undoer.join();

    // The history is linear: undoing all of it restores the start.
    while (journal->canUndo()) journal->undo();
    // Each edit noted its old value under the write lock and dropped what had been undone, so the
    // remaining entries form one chain back to the initial values, however the threads
    // interleaved.
    EXPECT_EQ(doc->price, 0);
    EXPECT_EQ(doc->quantity, 0);
    while (journal->canRedo()) journal->redo();
    // The exact deliveries depend on thread timing, so only their presence is checked.
    EXPECT_FALSE(observer->heard().empty());
}

}  // namespace
