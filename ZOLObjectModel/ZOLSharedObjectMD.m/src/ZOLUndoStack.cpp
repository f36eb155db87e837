// SPDX-License-Identifier: Apache-2.0
// ZOLUndoStack.cpp
//
// The stack follows its group's write transactions through a hook added after
// the agent's own: at TxnEnd it runs before the stack's delivery pass, so the
// Changed event it posts there goes out with the same transaction.

#include "ZOLUndoStack.h"

#include <algorithm>
#include <exception>
#include <new>
#include <utility>

#include "ZOLException.h"
#include "ZOLLibrarySource.h"
#include "ZOLScopeExit.h"
#include "ZOLWriteTransaction.h"

ZOL_LIBRARY_SOURCE(ZOLUndoStack)

namespace {

using StackTxnMember = void (ZOLUndoStack::*)(ZOLSharedObject::TransactionTrigger);

}  // namespace

ZOLUndoStack::ZOLUndoStack() : ZOLNotificationAgent(false), rollbackPart(*this) {
    setTransactionRollback(&rollbackPart);
    auto hook = ZOLMakeFunctor(TransactionHookNil, this, &ZOLUndoStack::onStackTxn);
    if (!hook.hasBody()) throw std::bad_alloc();
    addTransactionHook(hook);
}

ZOLUndoStack::~ZOLUndoStack() {
    if (!isOrphaned()) {
        orphanMembers();
        ZOLNotificationAgent::orphanObject();
    }
}

void ZOLUndoStack::orphanObject() {
    if (isOrphaned()) return;
    orphanMembers();
    ZOLNotificationAgent::orphanObject();
}

void ZOLUndoStack::orphanMembers() noexcept {
    const _ZOLMemberFunctor1Body<TransactionTrigger, ZOLUndoStack, StackTxnMember> ownHook(
        this, &ZOLUndoStack::onStackTxn);
    removeTransactionHook(ownHook);
    setTransactionRollback(nullptr);
    building.clear();
    dropAll();
}

ZOLSharedHandle<ZOLUndoStack> ZOLUndoStack::create(const ZOLSharedHandle<ZOLSharedObject>& member) {
    if (!member) {
        throw ZOLEInvalidArgument(u"An undo stack needs an object of the group it joins", kSource,
                                  __LINE__);
    }
    if (member->getSharedMutex() == nullptr) {
        zol_detail::refuseObjectWithoutLock(kSource, __LINE__);
    }
    auto* made = new ZOLUndoStack();
    if (made == nullptr) throw std::bad_alloc();
    ZOLSharedHandle<ZOLUndoStack> stack(made);
    stack->assignLock(member);
    return stack;
}

// ---- recording ----

void ZOLUndoStack::requireRecording(int line) const {
    if (!isWriteLocked()) {
        throw ZOLEInvalidState(
            u"The undo stack records only inside a write transaction of its lock group", kSource,
            line);
    }
}

void ZOLUndoStack::record(Action undo, Action redo, std::uint64_t mergeKey) {
    requireRecording(__LINE__);
    if (replaying) return;
    if (!undo || !redo) {
        throw ZOLEInvalidArgument(u"A record needs an undo and a redo callable", kSource, __LINE__);
    }
    building.push_back(Record{std::move(undo), std::move(redo), mergeKey});
}

void ZOLUndoStack::setLabel(std::string label) {
    requireRecording(__LINE__);
    if (replaying) return;
    buildingLabel = std::move(label);
}

void ZOLUndoStack::closeMerge() {
    const ZOLSharedHandle<ZOLUndoStack> level(this, ZOLSharedBase::WriteLock);
    mergeOpen = false;
}

void ZOLUndoStack::onStackTxn(TransactionTrigger t) {
    if (t == TxnBegin) {
        building.clear();
        buildingLabel.clear();
        return;
    }
    if (t != TxnEnd) return;
    // An abandoned transaction was rolled back before its closing walk.
    if (hookWalkEndsAbandoned()) {
        building.clear();
        buildingLabel.clear();
        return;
    }
    if (!building.empty()) finishEntry();
}

// Makes the records of the transaction that ends one entry, or adds them to
// the last entry when they continue its merge.
void ZOLUndoStack::finishEntry() {
    const std::uint64_t key = building.front().mergeKey;
    const bool merges = mergeOpen && key != 0 && !undoSide.empty() &&
                        undoSide.back().records.back().mergeKey == key &&
                        std::all_of(building.begin(), building.end(),
                                    [key](const Record& r) { return r.mergeKey == key; });
    // A merge that leaves the label and an empty redo side as they were
    // changes no answer of the queries, so it posts no Changed.
    bool changed = !merges || !redoSide.empty();
    if (merges) {
        // Appended one by one: the entry's storage grows geometrically, so a
        // long run of merges costs amortised constant time per record.
        Entry& last = undoSide.back();
        for (Record& r : building) last.records.push_back(std::move(r));
        if (!buildingLabel.empty() && buildingLabel != last.label) {
            last.label = std::move(buildingLabel);
            changed = true;
        }
    } else {
        undoSide.push_back(Entry{std::move(building), std::move(buildingLabel)});
    }
    building.clear();
    buildingLabel.clear();
    mergeOpen = true;
    std::vector<Entry> undone = std::move(redoSide);
    redoSide.clear();
    trimToLimit();
    if (changed) postEvent(Changed);
}

// The transaction is abandoned: its records are undone, last first, before
// its closing walk, in which the group's agents drop what it posted. Nothing here
// can be reported to anyone, so a throwing callable is passed over and the
// history, which no longer matches the objects, is dropped.
void ZOLUndoStack::abandonBuilding() noexcept {
    buildingLabel.clear();
    if (building.empty()) return;
    std::vector<Record> doomed = std::move(building);
    building.clear();
    bool failed = false;
    {
        replaying = true;
        const ZOLScopeExit resumed([this]() noexcept { replaying = false; });
        for (std::size_t i = doomed.size(); i-- > 0;) {
            try {
                doomed[i].undo();
            } catch (...) {
                failed = true;
            }
        }
    }
    if (failed) dropAll();
}

// ---- replay ----

// undo() and redo() run as a write transaction of their own. A replay that
// fails is abandoned when it put the objects back, so nobody hears of it;
// otherwise it commits (the stack was cleared, and says so). Either way the
// callable's exception is the one that passes: a second one from the end of
// the transaction is dropped, the group being free by then.
void ZOLUndoStack::replayAlone(Direction direction) {
    if (isLocked()) {
        throw ZOLEInvalidState(
            u"undo() and redo() run as a write transaction of their own: the calling thread "
            u"already holds the lock group",
            kSource, __LINE__);
    }
    ZOLWriteTransaction txn(ZOLSharedHandle<ZOLSharedObject>(this));
    if ((direction == Direction::Backward ? undoSide : redoSide).empty()) return txn.commit();
    bool restored = false;
    const std::exception_ptr failure = replay(direction, restored);
    if (!failure) return txn.commit();
    try {
        if (restored) {
            txn.abort();
        } else {
            txn.commit();
        }
    } catch (...) {
    }
    std::rethrow_exception(failure);
}

void ZOLUndoStack::undo() {
    replayAlone(Direction::Backward);
}

void ZOLUndoStack::redo() {
    replayAlone(Direction::Forward);
}

// Runs the last entry of one side and moves it to the other. The entry is
// taken off its side while it runs, so a callable that clears the stack
// leaves it intact. Returns what a callable threw, with `restored` telling
// whether the callables that had run were reversed.
std::exception_ptr ZOLUndoStack::replay(Direction direction, bool& restored) {
    const bool backward = direction == Direction::Backward;
    std::vector<Entry>& from = backward ? undoSide : redoSide;
    std::vector<Entry>& to = backward ? redoSide : undoSide;
    to.reserve(to.size() + 1);
    Entry entry = std::move(from.back());
    from.pop_back();
    mergeOpen = false;

    replaying = true;
    const ZOLScopeExit resumed([this]() noexcept { replaying = false; });
    std::vector<Record>& records = entry.records;
    const std::size_t n = records.size();
    std::size_t done = 0;
    try {
        if (backward) {
            for (std::size_t i = n; i-- > 0; ++done) records[i].undo();
        } else {
            for (std::size_t i = 0; i < n; ++i, ++done) records[i].redo();
        }
    } catch (...) {
        const std::exception_ptr first = std::current_exception();
        restored = true;
        try {
            if (backward) {
                for (std::size_t i = n - done; i < n; ++i) records[i].redo();
            } else {
                for (std::size_t i = done; i-- > 0;) records[i].undo();
            }
        } catch (...) {
            restored = false;
        }
        if (restored) {
            // The objects are as before the call: the entry goes back.
            from.push_back(std::move(entry));
        } else {
            dropAll();
            postEvent(Changed);
        }
        return first;
    }
    to.push_back(std::move(entry));
    postEvent(Changed);
    return nullptr;
}

// ---- queries and housekeeping ----

bool ZOLUndoStack::canUndo() const {
    const ZOLSharedConstPointer<ZOLUndoStack> level(this, ZOLSharedBase::ReadLock);
    return !undoSide.empty();
}

bool ZOLUndoStack::canRedo() const {
    const ZOLSharedConstPointer<ZOLUndoStack> level(this, ZOLSharedBase::ReadLock);
    return !redoSide.empty();
}

std::string ZOLUndoStack::undoLabel() const {
    const ZOLSharedConstPointer<ZOLUndoStack> level(this, ZOLSharedBase::ReadLock);
    return undoSide.empty() ? std::string() : undoSide.back().label;
}

std::string ZOLUndoStack::redoLabel() const {
    const ZOLSharedConstPointer<ZOLUndoStack> level(this, ZOLSharedBase::ReadLock);
    return redoSide.empty() ? std::string() : redoSide.back().label;
}

std::size_t ZOLUndoStack::count() const {
    const ZOLSharedConstPointer<ZOLUndoStack> level(this, ZOLSharedBase::ReadLock);
    return undoSide.size() + redoSide.size();
}

std::size_t ZOLUndoStack::getLimit() const {
    const ZOLSharedConstPointer<ZOLUndoStack> level(this, ZOLSharedBase::ReadLock);
    return limit;
}

void ZOLUndoStack::clear() {
    const ZOLSharedHandle<ZOLUndoStack> level(this, ZOLSharedBase::WriteLock);
    mergeOpen = false;
    if (undoSide.empty() && redoSide.empty()) return;
    dropAll();
    postEvent(Changed);
}

void ZOLUndoStack::setLimit(std::size_t n) {
    const ZOLSharedHandle<ZOLUndoStack> level(this, ZOLSharedBase::WriteLock);
    limit = n;
    const std::size_t before = undoSide.size() + redoSide.size();
    trimToLimit();
    if (undoSide.size() + redoSide.size() != before) postEvent(Changed);
}

// The oldest entries go first, then those that redo() would reach last.
void ZOLUndoStack::trimToLimit() {
    if (limit == 0) return;
    while (undoSide.size() + redoSide.size() > limit) {
        std::vector<Entry>& side = undoSide.empty() ? redoSide : undoSide;
        Entry dead = std::move(side.front());
        side.erase(side.begin());
    }
}

// Entries are moved out first and destroyed afterwards: a callable's captured
// handles may release objects that use the stack again.
void ZOLUndoStack::dropAll() noexcept {
    std::vector<Entry> undone = std::move(undoSide);
    std::vector<Entry> redone = std::move(redoSide);
    undoSide.clear();
    redoSide.clear();
    mergeOpen = false;
}
