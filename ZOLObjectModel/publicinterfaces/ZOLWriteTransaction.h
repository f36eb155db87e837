// SPDX-License-Identifier: Apache-2.0
// ZOLWriteTransaction.h
//
// ZOLWriteTransaction: a write level on a lock group that either commits (the
// transaction ends as usual and its posts are delivered) or is abandoned (its
// recorded changes are undone and nobody hears of it).

#pragma once

#include "ZOLObjectModelExport.h"
#include "ZOLSharedHandle.h"
#include "ZOLSharedObject.h"

/// Takes one write level on the group of an object, like a handle created
/// with WriteLock, and ends in one of two ways:
///
///   ZOLWriteTransaction txn(document);   // the write level; TxnBegin if outermost
///   document->setPrice(120);             // changes, posts, records
///   txn.commit();                        // releases it: delivery runs (may throw)
///
/// Leaving the scope without commit() (an exception, or abort()) abandons the
/// transaction. For the outermost level of the group: an undo stack of the
/// group (ZOLUndoStack) undoes what was recorded in the transaction, last
/// first, and makes no entry; every agent of the group drops what was posted
/// in it (pending events and queued notifications, whose clones are
/// destroyed) instead of delivering it; then the level is released. No
/// subscriber hears of the transaction, and the group's notification hooks do
/// not run for it. Without an undo stack the objects keep their changes:
/// only the notifications go.
///
/// Nested inside another write level of the same group on this thread,
/// abort() marks the outermost transaction for abandonment and releases its
/// own level: the outermost transaction is abandoned when its owner releases
/// it, whether that owner is a ZOLWriteTransaction that commits, a handle, or
/// a plain releaseLock(). commit() of a nested level releases that level only.
///
///   state      commit()                     abort() / destructor
///   outermost  release; delivery            abandon: undo records, drop posts, release
///   nested     release one level            mark the outermost, release one level
///   ending     release one level            abort() throws; destructor releases
///   ended      throws ZOLEInvalidState      nothing
///
/// Abandoning a transaction also drops what it posted before a nested
/// abort() and what is posted after it. A transaction that a nested level
/// abandoned delivers nothing even if its owner commits; isAbandoned() tells.
///
/// Once the walk that ends the outermost transaction has begun (its TxnEnd
/// hooks and delivery callbacks run), the transaction is committed: abort()
/// from there throws ZOLEInvalidState and changes nothing, and a nested
/// transaction left without commit() (by an exception, say) only gives its
/// level back and abandons nothing.
///
/// Threads: a transaction is a value owned by the thread that made it; its
/// level belongs to that thread. The constructor blocks while another thread
/// holds the group. Posts made on agents of other groups meanwhile are not
/// the transaction's: they are delivered when their own transactions end.
///
/// Exceptions: commit() and abort() let an exception from the end of the
/// transaction pass (a delivery callback, or another object's transaction
/// hook), with the transaction ended and its level given back, so the group
/// is free for other threads, as with a handle. The destructor is noexcept:
/// an exception while it abandons the transaction terminates. An abandoned
/// transaction runs no delivery callback, so only transaction hooks that
/// throw can cause that.
class ZOL_OBJECTMODEL_API ZOLWriteTransaction {
  public:
    /// Takes the write level on the group of `object`. Throws
    /// ZOLEInvalidArgument for an empty handle, ZOLEInvalidState for an object
    /// without a lock or a thread that holds the group at read level only.
    explicit ZOLWriteTransaction(const ZOLSharedHandle<ZOLSharedObject>& object);
    ZOLWriteTransaction(const ZOLWriteTransaction&) = delete;
    ZOLWriteTransaction& operator=(const ZOLWriteTransaction&) = delete;
    /// abort() when the transaction has not ended.
    ~ZOLWriteTransaction() noexcept;

    /// Ends the transaction as usual, releasing its level.
    void commit();
    /// Abandons the transaction (or, nested, marks the outermost one). Throws
    /// ZOLEInvalidState, changing nothing, once the outermost one is ending.
    void abort();

    /// Whether the transaction still holds its level.
    bool isOpen() const noexcept { return held.isAcquired(); }
    /// Whether this level is the group's outermost write level.
    bool isOutermost() const noexcept { return outermost; }
    /// Whether the group's current write transaction is marked for
    /// abandonment; false once this transaction has ended.
    bool isAbandoned() const noexcept;

  private:
    // Checks `object` and tells whether the calling thread is free of its group.
    static bool takesOutermost(const ZOLSharedHandle<ZOLSharedObject>& object);

    const bool outermost;
    ZOLSharedHandle<ZOLSharedObject> held;
};
