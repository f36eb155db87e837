// SPDX-License-Identifier: Apache-2.0
// ZOLSharedMutex.h
//
// ZOLSharedMutex: the reentrant mutex that a group of shared objects uses
// together. Its outermost write acquisition begins a write transaction on
// every registered client, and the release of that level ends it.

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "ZOLCheckHandler.h"
#include "ZOLCountedObject.h"
#include "ZOLListWalks.h"
#include "ZOLObjectModelExport.h"
#include "ZOLSysLocks.h"
#include "ZOLSysThreadId.h"
#include "ZOLThreadAnnotations.h"

class ZOLSharedObject;
class ZOLWriteTransaction;
namespace zol_detail {

/// How a write transaction ends. The mutex passes it down its closing walk
/// to every client, whose TxnEnd hooks can ask for it.
enum class TransactionOutcome : unsigned char { Committed, Abandoned };

/// Whether something watches the mutexes' first and last levels: an
/// instrumentation table is installed, or the library checks lock order. While
/// it is false, those levels may run inline in the caller's module; while it
/// is true, every one goes through the library.
extern ZOL_OBJECTMODEL_API std::atomic<bool> lockSitesWatched;
}  // namespace zol_detail

/// A reentrant mutex shared by a group of objects, held by one thread at a
/// time. A read lock is exactly as exclusive as a write lock; the modes differ
/// in bookkeeping and in one effect: the outermost write level is a write
/// transaction on every client. The nesting is one signed counter: n > 0 read
/// levels, n < 0 write levels, 0 free.
///
///   state          acquireRead by T   acquireWrite by T           release by T
///   free           read(T, 1)         write(T, 1), txn begins     nothing
///   read(T, n)     read(T, n+1)       read(T, n+1) (stays read)   read(T, n-1) / free
///   write(T, n)    write(T, n+1)      write(T, n+1)               n>1: write(T, n-1);
///                                                                 n=1: txn ends, free
///   held by U      T blocks until it gets the mutex, then as from free;
///                  release by T throws ZOLEInvalidState and changes nothing
///
/// The transaction protocol: the mutex tells its clients that a write
/// transaction began (TxnBegin hooks) and that it ended, with its outcome
/// (TxnEnd hooks; zol_detail::TransactionOutcome). The owner may abandon its
/// transaction (ZOLWriteTransaction) until the closing walk begins; from then
/// on the transaction is committed. The group's agents drop what an abandoned
/// transaction posted instead of delivering it.
///
/// A write request from a thread that holds read levels only deepens the read
/// nesting: a transaction begins only when a thread takes the free mutex for
/// writing. Every acquisition must be undone by one release on the same thread;
/// release on a free mutex does nothing. A nested acquisition that the counter
/// cannot hold (past 2^31 - 1 read levels or 2^31 write levels) throws
/// ZOLEInvalidState and leaves the level as it was.
///
/// Waiting: a freed mutex goes to whichever thread takes it first, so a
/// thread that re-locks at once usually keeps it; but a thread that has waited
/// about a millisecond is owed a hand-off, and the next release passes the
/// mutex straight to it (waiters owed one are served in the order they asked).
/// A waiter is therefore served after a bounded number of other holds.
///
/// Locks: `fastMutex` is held by the owner for its whole locked section, and
/// the owner's thread key and the level change only while it is held (the
/// first level stores them after taking it, the last clears them before
/// freeing it): taking and freeing it are a first level's and a last level's
/// only read-modify-writes, and nested levels and the queries touch no lock
/// (they are inline, down to one load of the owner's thread key). While no
/// instrumentation is installed (and outside the lock-order build), a first
/// level that finds the mutex free and a last level that has no transaction
/// hooks to run and no waiter to wake are inline as well. A release
/// by another thread finds a key that is not its own and is refused before
/// any hook runs. `ownerLock` remains a member, but no path of the mutex
/// takes it. `clientLock`
/// guards the client list and is held through each transaction walk, hooks
/// included. Changes that the walking thread itself makes to the list follow
/// zol_detail::ListWalks: a client registered during a walk is first visited
/// by the next one (one that joins while a transaction begins sees it end),
/// one unregistered is not visited again. A client whose destruction has
/// begun is not visited.
/// Whoever holds a level keeps some object of the group alive (handles do).
class ZOL_OBJECTMODEL_API ZOLSharedMutex : public ZOLCountedObject {
    ZOL_DECLARE_CLASS_QUERIES(ZOLSharedMutex)

  public:
    /// A free mutex with no clients, holding no reference yet.
    ZOLSharedMutex();
    ~ZOLSharedMutex() override;
    ZOLSharedMutex(const ZOLSharedMutex&) = delete;
    ZOLSharedMutex& operator=(const ZOLSharedMutex&) = delete;

    /// The same as acquireWrite.
    void acquire() { acquireWrite(); }
    /// One read level, or one more level of the caller's nesting. Blocks while
    /// another thread holds the mutex. Throws ZOLEInvalidState, changing
    /// nothing, when the counter cannot hold one more level.
    void acquireRead() { acquireLevel(1); }
    /// One write level; taking the free mutex begins a write transaction.
    /// Blocks while another thread holds the mutex; throws as acquireRead.
    void acquireWrite() { acquireLevel(-1); }
    /// Gives back one level; leaving write level 1 ends the transaction first.
    /// Does nothing on a free mutex; throws ZOLEInvalidState, before any hook
    /// runs and changing nothing, when another thread holds it. When the
    /// closing walk throws, the level is not stepped: the caller still holds
    /// write level 1 and may release again. (The library's own holders, the
    /// handles and scoped levels, step it and free the mutex before the
    /// exception passes.)
    void release() {
        if (!releaseInline()) releaseLast(false);
    }

    /// The holder's nesting level, whichever thread asks.
    int getNestingLevel() const { return nestingLevel.load(std::memory_order_relaxed); }
    /// Whether the calling thread holds the mutex (in any, read, write mode).
    bool isLocked() const { return heldByCaller(); }
    bool isReadLocked() const {
        return heldByCaller() && nestingLevel.load(std::memory_order_relaxed) > 0;
    }
    bool isWriteLocked() const {
        return heldByCaller() && nestingLevel.load(std::memory_order_relaxed) < 0;
    }

    /// Appends a client (no reference taken; duplicates allowed).
    void registerClient(ZOLSharedObject* object);
    /// Removes the first entry equal to `object`; absent objects are ignored.
    void unregisterClient(ZOLSharedObject* object);
    /// A copy of the client list in registration order, for diagnostics.
    std::vector<ZOLSharedObject*> getClients() const;

  protected:
    /// Marks the mutex orphaned; it holds nothing of other objects.
    void orphanObject() override;

  private:
    friend class ZOLWriteTransaction;

    // Only the owner finds its own key in ownerThread, and only the owner
    // changes the level while it holds the mutex: a nested level is one load
    // of each and one store of the level, no lock and no read-modify-write.
    bool heldByCaller() const noexcept {
        return ownerThread.load(std::memory_order_relaxed) == ZOLSysCurrentThreadKey();
    }
    void acquireLevel(std::int32_t mode) {
        if (!heldByCaller()) return acquireFree(mode);
        // A nested level deepens the nesting in its own mode.
        const std::int32_t level = nestingLevel.load(std::memory_order_relaxed);
        zol_detail::checkWriteRequest(this, level, mode);
        if (level == std::numeric_limits<std::int32_t>::min() ||
            level == std::numeric_limits<std::int32_t>::max()) {
            refuseLevel();  // the counter has no deeper level in this direction
        }
        nestingLevel.store(level < 0 ? level - 1 : level + 1, std::memory_order_relaxed);
    }
    // A first level taken inline while nothing watches: fastMutex free at
    // once, and for writing a group without hooks, so that there is nothing
    // to begin. Anything else goes through the library.
    void acquireFree(std::int32_t mode) ZOL_NO_THREAD_SAFETY_ANALYSIS {
        if (zol_detail::lockSitesWatched.load(std::memory_order_relaxed)) {
            return acquireFirst(mode);
        }
        if (!fastMutex.tryAcquire()) return acquireHeld(mode);
        if (mode < 0 && hookedClients.load(std::memory_order_relaxed) != 0) {
            return beginTaken(mode);
        }
        ownerThread.store(ZOLSysCurrentThreadKey(), std::memory_order_relaxed);
        nestingLevel.store(mode, std::memory_order_relaxed);
    }
    // Steps a nested level, or frees the mutex from a last level that has
    // nothing to end and nobody to wake while nothing watches; false when the
    // library must release (or refuse: the caller holds no level).
    bool releaseInline() noexcept ZOL_NO_THREAD_SAFETY_ANALYSIS {
        if (!heldByCaller()) return false;
        const std::int32_t level = nestingLevel.load(std::memory_order_relaxed);
        if (level > 1 || level < -1) {
            nestingLevel.store(level > 0 ? level - 1 : level + 1, std::memory_order_relaxed);
            return true;
        }
        if (zol_detail::lockSitesWatched.load(std::memory_order_relaxed) || txnStart != 0 ||
            (level < 0 && hookedClients.load(std::memory_order_relaxed) != 0) ||
            fastMutex.hasParkedWaiters()) {
            return false;
        }
        nestingLevel.store(0, std::memory_order_relaxed);
        ownerThread.store(0, std::memory_order_relaxed);
        txnState = 0;
        fastMutex.release();
        return true;
    }
    // The release of a level that the library's own holders took: when the
    // closing walk throws, the level is stepped and the mutex freed first.
    void releaseTaken() {
        if (!releaseInline()) releaseLast(true);
    }
    void acquireFirst(std::int32_t mode);
    // A first level whose try found fastMutex held: waits for it.
    void acquireHeld(std::int32_t mode);
    // The rest of a first level once fastMutex is taken: the owner, the
    // report and, for writing, the transaction's beginning.
    void beginTaken(std::int32_t mode, std::uint64_t waitStart = 0);
    void releaseLast(bool stepOnThrow);
    void endTransaction(std::optional<ZOLScopedRetain>& self);
    void stepLast(std::int32_t leaving) noexcept;
    // The owner's write transaction. Abandoning throws ZOLEInvalidState once
    // its closing walk has begun.
    void abandonTransaction() const;
    bool transactionAbandoned() const noexcept {
        return isWriteLocked() && (txnState & kTxnAbandoned) != 0;
    }
    bool transactionEnding() const noexcept {
        return isWriteLocked() && (txnState & kTxnEnding) != 0;
    }
    [[noreturn]] static void refuseLevel();
    friend class ZOLSharedObject;
    class ClientListAccess;

    // `self` retains this mutex once a walk reaches a hooked client.
    void beginWriteTxn(std::optional<ZOLScopedRetain>& self);
    // Returns the number of clients walked.
    std::size_t endWriteTxn(std::optional<ZOLScopedRetain>& self,
                            zol_detail::TransactionOutcome outcome);
    // `beginning`: the walk begins a transaction and passes quiet clients by.
    template <class Visit>
    void walkClients(std::optional<ZOLScopedRetain>& self, bool beginning, Visit visit);
    // A client's hooks came or went: its flag changes with the count under clientLock.
    void clientHooksChanged(ZOLSharedObject* object, bool hooked) noexcept;
    void countHooked(std::ptrdiff_t change) noexcept;
    bool isWalkingThread() const noexcept;
    bool listChangedSince(std::uint64_t generation) const noexcept;
    ZOLSpinLock& getOwnerLock() const ZOL_RETURN_CAPABILITY(ownerLock) { return ownerLock; }
    ZOLSpinLock& getClientLock() const ZOL_RETURN_CAPABILITY(clientLock) { return clientLock; }
    void orphanMembers() {}

    ZOLSysFastMutexLock fastMutex;
    // Taken by no path of the mutex: fastMutex orders the owner's key and level.
    mutable ZOLSpinLock ownerLock;
    // The owner's ZOLSysCurrentThreadKey (0: none); stored by the owner while
    // it holds fastMutex.
    std::atomic<std::uintptr_t> ownerThread{0};
    // Stored by the owner alone, while it holds fastMutex; other threads only
    // load it.
    std::atomic<std::int32_t> nestingLevel{0};
    mutable ZOLSpinLock clientLock;
    std::vector<ZOLSharedObject*> clients ZOL_GUARDED_BY(clientLock);
    // The thread running a walk (0: none), which holds clientLock meanwhile;
    // loaded by any thread to tell whether it must take clientLock itself.
    std::atomic<std::uintptr_t> walkingThread{0};
    // The walks of `clients` and the entries vacated during them.
    zol_detail::ListWalks clientWalks ZOL_GUARDED_BY(clientLock);
    // The owner's write transaction, read and written by the owner alone:
    // its state (reset when the mutex is freed) and its start for the
    // instrumentation (0: not timed; set when each transaction begins).
    static constexpr std::uint8_t kTxnAbandoned = 1;  // by ZOLWriteTransaction
    static constexpr std::uint8_t kTxnEnding = 2;     // its closing walk has begun
    mutable std::uint8_t txnState = 0;
    std::uint64_t txnStart = 0;
    // Entries of `clients` whose client has hooks, stored under clientLock and
    // loaded without it: with none, a write transaction walks nothing. Exact
    // while every client's lock is this mutex (each reports its hook changes
    // here); kUncounted for good once any other object has been listed.
    static constexpr std::size_t kUncounted = ~std::size_t{0};
    std::atomic<std::size_t> hookedClients{0};
    // Changes with every change of the list or of a client's hooks, so that a
    // walk stops early only over a list it has seen whole.
    std::uint64_t listGeneration ZOL_GUARDED_BY(clientLock) = 0;
};
