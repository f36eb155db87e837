// SPDX-License-Identifier: Apache-2.0
// ZOLMultiLock.h
//
// ZOLMultiLock: one scoped lock over the mutexes of several shared objects,
// taken in a single global order so that threads locking overlapping groups
// in any order of arguments never deadlock against each other.

#pragma once

#include <cstddef>
#include <exception>
#include <initializer_list>
#include <vector>

#include "ZOLObjectModelExport.h"
#include "ZOLSharedBase.h"
#include "ZOLSharedHandle.h"
#include "ZOLSharedObject.h"

/// Takes one read or one write level on the mutex of each given object, in
/// ascending order of mutex address (ZOLSharedObject::getSharedMutex), each
/// mutex once however many of the objects share it, and gives them back in
/// reverse order. Every thread that locks several groups through multi-locks
/// therefore takes any two of their mutexes in the same order: two threads
/// locking {A, B} and {B, A} cannot deadlock.
///
///   objects {a1, b, a2}, a1 and a2 sharing mutex MA, b on MB, MA < MB:
///   construction   MA (transaction begins on a1, a2), then MB (on b)
///   destruction    MB (transaction ends, b's deliveries), then MA (a1's, a2's)
///
/// Transaction ends, and the delivery passes they run, happen in reverse
/// order of acquisition, each while the groups locked before it are still
/// held: a callback of the last group runs with every other group locked.
///
/// The order covers only what the multi-lock takes. A thread that already
/// holds a shared mutex ordered above one of the group's (or any other lock
/// that another thread takes after these) can still deadlock; lock such
/// groups together in one multi-lock instead. The objects' mutexes must not
/// change (assignLock) while the multi-lock holds them.
///
/// A multi-lock is a value owned by the thread that made it; its levels
/// belong to that thread. Like a handle, giving a level back may end a
/// transaction whose callbacks throw: unlock() and the destructor then still
/// give back every other level, the failing one too (ZOLSharedBase), and
/// let the first exception pass.
class ZOL_OBJECTMODEL_API ZOLMultiLock {
  public:
    using LockMode = ZOLSharedBase::LockMode;

    /// Locks the mutexes of `objects` with `mode` (ReadLock or WriteLock).
    /// Empty handles are skipped. Throws ZOLEInvalidArgument for NoLock and
    /// ZOLEInvalidState, before locking anything, for an object without a
    /// mutex. If an acquisition throws, the levels already taken are given
    /// back in reverse order and the exception passes.
    ZOLMultiLock(std::initializer_list<ZOLSharedHandle<ZOLSharedObject>> objects,
                 LockMode mode = ZOLSharedBase::WriteLock);
    explicit ZOLMultiLock(const std::vector<ZOLSharedHandle<ZOLSharedObject>>& objects,
                          LockMode mode = ZOLSharedBase::WriteLock);
    /// Takes over the levels of `other`, which then holds none.
    ZOLMultiLock(ZOLMultiLock&& other) noexcept;
    ZOLMultiLock(const ZOLMultiLock&) = delete;
    ZOLMultiLock& operator=(const ZOLMultiLock&) = delete;
    ZOLMultiLock& operator=(ZOLMultiLock&&) = delete;
    /// unlock().
    ~ZOLMultiLock() noexcept(false);

    /// Gives back every level still held, last taken first; a second call
    /// does nothing.
    void unlock() noexcept(false);

    /// The number of distinct mutexes held.
    std::size_t getLockCount() const noexcept { return held.size(); }
    bool isLocked() const noexcept { return !held.empty(); }

  private:
    void lockAll(std::vector<ZOLSharedHandle<ZOLSharedObject>> objects, LockMode mode);
    std::exception_ptr releaseAll() noexcept;

    // One handle per distinct mutex, in acquisition order, each holding its level.
    std::vector<ZOLSharedHandle<ZOLSharedObject>> held;
};
