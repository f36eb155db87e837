// ZOLSharedMutex.h
//
// ZOLSharedMutex: the reentrant mutex that a group of shared objects uses
// together. Its outermost write acquisition begins a write transaction on
// every registered client, and the release of that level ends it.

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ZOLCountedObject.h"
#include "ZOLObjectModelExport.h"
#include "ZOLSysLocks.h"
#include "ZOLSysThreadId.h"
#include "ZOLThreadAnnotations.h"

class ZOLSharedObject;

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
/// Locks: `fastMutex` is held by the owner for its whole locked section.
/// `ownerLock` guards the owner and the level and is a leaf lock. `clientLock`
/// guards the client list and is held through each transaction walk, hooks
/// included. Clients that the walking thread itself registers during a walk
/// are first visited by the next walk (one that joins while a transaction
/// begins sees it end); clients it unregisters are not visited again. A
/// client whose destruction has begun is not visited.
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
    void acquireRead();
    /// One write level; taking the free mutex begins a write transaction.
    /// Blocks while another thread holds the mutex; throws as acquireRead.
    void acquireWrite();
    /// Gives back one level; leaving write level 1 ends the transaction first.
    /// Does nothing on a free mutex; throws ZOLEInvalidState, before any hook
    /// runs and changing nothing, when another thread holds it.
    void release();

    /// The holder's nesting level, whichever thread asks.
    int getNestingLevel() const;
    /// Whether the calling thread holds the mutex (in any, read, write mode).
    bool isLocked() const;
    bool isReadLocked() const;
    bool isWriteLocked() const;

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
    void acquireLevel(std::int32_t mode);
    void beginWriteTxn();
    void endWriteTxn();
    template <class Visit>
    void walkClients(Visit visit);
    bool isWalkingThread() const noexcept;
    ZOLSpinLock& getOwnerLock() const ZOL_RETURN_CAPABILITY(ownerLock) { return ownerLock; }
    ZOLSpinLock& getClientLock() const ZOL_RETURN_CAPABILITY(clientLock) { return clientLock; }
    void orphanMembers() {}

    ZOLSysFastMutexLock fastMutex;
    mutable ZOLSpinLock ownerLock;
    // The owner's ZOLSysCurrentThreadKey (0: none). Changed under ownerLock;
    // release reads it without, to tell the owner (who alone can find its own
    // identity there) from any other caller.
    std::atomic<std::uintptr_t> ownerThread ZOL_GUARDED_BY(ownerLock){0};
    std::int32_t nestingLevel ZOL_GUARDED_BY(ownerLock);
    mutable ZOLSpinLock clientLock;
    std::vector<ZOLSharedObject*> clients ZOL_GUARDED_BY(clientLock);
    // The thread running a walk (0: none) and the entries it vacated meanwhile.
    std::atomic<std::uintptr_t> walkingThread{0};
    std::size_t vacatedClients ZOL_GUARDED_BY(clientLock) = 0;
};
