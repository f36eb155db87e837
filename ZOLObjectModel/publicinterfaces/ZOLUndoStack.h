// SPDX-License-Identifier: Apache-2.0
// ZOLUndoStack.h
//
// ZOLUndoStack: the journal of one lock group. While a write transaction of
// the group runs, application code records how to reverse and repeat each
// change it makes; every outermost transaction that recorded something
// becomes one entry that undo() and redo() replay as write transactions of
// their own.

#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "ZOLNotificationAgent.h"
#include "ZOLObjectModelExport.h"
#include "ZOLSharedHandle.h"

/// An undo/redo history for the objects of one lock group. The stack is a
/// notification agent that shares the group's lock and watches its write
/// transactions through a transaction hook of its own:
///
///   auto journal = ZOLUndoStack::create(document);   // joins document's group
///   {
///       ZOLWriteTransaction txn(document);
///       document->setPrice(120);                     // the setter records:
///       journal->record(undo, redo, PriceKey);       //   old and new value
///       journal->setLabel("Set price");
///       txn.commit();                                // one entry, "Set price"
///   }
///   journal->undo();                                 // one transaction of its own
///
/// Entries. Records made during one outermost write transaction of the group
/// form one entry, in the order they were made; nested levels add to it, and
/// a transaction that recorded nothing makes none. A new entry clears the
/// redo side. A transaction whose records all carry the same non-zero merge
/// key as the last record of the previous entry joins that entry instead
/// (so a run of edits of one field undoes to the value before the run), until
/// closeMerge(), undo(), redo() or clear(). The label set last during the
/// transaction names its entry (a merging transaction's label replaces it).
///
/// Replay. undo() runs the undo callables of the last entry last first, redo()
/// the redo callables of the next entry first first, each as one write
/// transaction of the group that the call takes itself; recording is
/// suspended meanwhile, and what the callables post is delivered to the
/// ordinary subscribers when that transaction ends.
///
/// A callable that throws during undo() or redo(): the callables of the entry
/// that had already run are reversed again (for undo(), their redo callables
/// in the order recorded; for redo(), their undo callables last first), the
/// transaction is abandoned (nothing is delivered), the entry stays where it
/// was and the exception passes. The objects are then as they were before the
/// call. If one of the reversing callables throws too, the objects are left
/// part way and no longer match the history: the stack is cleared (empty on
/// both sides, no merge open), the transaction ends normally (its posts are
/// delivered, and Changed), and the first exception passes; an exception from
/// that delivery is dropped. In every case the group is free when the call
/// returns or throws.
///
/// Abandonment. When a write transaction of the group is abandoned
/// (ZOLWriteTransaction), the stack undoes what was recorded in it, last
/// first, and makes no entry; the group's agents then drop what was posted,
/// also what the undo callables post. This runs as the transaction ends,
/// before the walk that runs the TxnEnd hooks and with the group's client
/// lock held, so the undo callables are bound by the rules of transaction
/// hooks. An undo
/// callable that throws there has nobody to report to (the abandonment often
/// runs while another exception unwinds): the rest are still run, the
/// exception is dropped, and the stack is cleared because the objects no
/// longer match it.
///
/// Events: the stack posts Changed (event 0) whenever what its queries answer
/// changes; subscribe to it like to any agent.
///
/// Locks: the stack's state is guarded by the group's lock. record() and
/// setLabel() need the calling thread inside a write transaction of the group.
/// undo(), redo(), clear(), setLimit() and closeMerge() take the write level
/// themselves, the queries a read level; undo() and redo() refuse a thread
/// that already holds the group. Callables run on the thread that replays
/// them, with the group's write level held.
///
/// Lifetime: entries own their callables. Callables that capture handles keep
/// those objects alive as long as their entry lives; an object that holds a
/// handle to the stack should not be captured by handle in its own records
/// (that is a cycle: capture the objects, hold the stack elsewhere, or clear()
/// it). Orphaning or destroying the stack destroys every entry.
///
/// Class record: the stack adds no record of its own (the library builds no
/// more statics at load); its class queries answer as ZOLNotificationAgent.
class ZOL_OBJECTMODEL_API ZOLUndoStack : public ZOLNotificationAgent {
  public:
    /// The stack's own event.
    enum Event : unsigned { Changed = 0 };
    using Action = std::function<void()>;

    /// A new stack that shares the lock of `member` and so joins its group.
    /// Throws ZOLEInvalidArgument for an empty handle, ZOLEInvalidState for an
    /// object without a lock, std::bad_alloc when memory runs out.
    static ZOLSharedHandle<ZOLUndoStack> create(const ZOLSharedHandle<ZOLSharedObject>& member);

    /// Appends a record to the entry being built: `undo` reverses the change
    /// just made, `redo` makes it again. Throws ZOLEInvalidState when the
    /// calling thread is not inside a write transaction of the group,
    /// ZOLEInvalidArgument for an empty callable. Ignored while the stack
    /// replays an entry or abandons a transaction.
    void record(Action undo, Action redo, std::uint64_t mergeKey = 0);
    /// Names the entry being built; the last label given wins. Throws as record().
    void setLabel(std::string label);
    /// The next transaction makes an entry of its own even with a merge key.
    void closeMerge();

    /// Undoes the last entry; does nothing when there is none. Throws
    /// ZOLEInvalidState when the calling thread holds the group's lock.
    void undo();
    /// Redoes the entry undone last; does nothing when there is none.
    void redo();

    bool canUndo() const;
    bool canRedo() const;
    /// The label of the entry undo() / redo() would replay; empty when none.
    std::string undoLabel() const;
    std::string redoLabel() const;
    /// Entries on both sides.
    std::size_t count() const;
    /// Drops every entry.
    void clear();
    /// Keeps at most `n` entries (0: no limit); the oldest go first, then
    /// those that would be redone last.
    void setLimit(std::size_t n);
    std::size_t getLimit() const;

  protected:
    ZOLUndoStack();
    ~ZOLUndoStack() override;

    /// Destroys every entry and removes the stack's hook; runs once.
    void orphanObject() override;

  private:
    struct Record {
        Action undo;
        Action redo;
        std::uint64_t mergeKey;
    };
    struct Entry {
        std::vector<Record> records;
        std::string label;
    };
    enum class Direction { Backward, Forward };
    // Undoes the records of an abandoned transaction.
    class Rollback final : public zol_detail::TransactionRollback {
      public:
        explicit Rollback(ZOLUndoStack& stack_) noexcept : stack(stack_) {}
        void rollBack() noexcept override { stack.abandonBuilding(); }

      private:
        ZOLUndoStack& stack;
    };

    void onStackTxn(TransactionTrigger t);
    void finishEntry();
    void abandonBuilding() noexcept;
    void replayAlone(Direction direction);
    std::exception_ptr replay(Direction direction, bool& restored);
    void trimToLimit();
    void dropAll() noexcept;
    void requireRecording(int line) const;
    void orphanMembers() noexcept;

    std::vector<Entry> undoSide;  // oldest first
    std::vector<Entry> redoSide;  // the entry redo() replays is the last
    std::vector<Record> building;
    std::string buildingLabel;
    std::size_t limit = 0;
    bool mergeOpen = false;
    bool replaying = false;
    Rollback rollbackPart;
};
