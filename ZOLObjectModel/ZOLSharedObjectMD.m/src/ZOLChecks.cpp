// SPDX-License-Identifier: Apache-2.0
// ZOLChecks.cpp
//
// The checks of the checked build and the check handler. Every check here is
// reached only when ZOL_CHECKED is 1; the functions exist in every build so
// that the library's exports do not depend on the option.

#include "ZOLChecks.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <typeinfo>
#include <unordered_map>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

#include "ZOLClassInfo.h"
#include "ZOLDynamicObject.h"
#include "ZOLSharedMutex.h"
#include "ZOLSharedObject.h"
#include "ZOLUUID.h"

namespace {

// Detects misuse of shared objects and their locks at run time and turns a finding into one line
// of text for a replaceable handler, which by default prints it and aborts. The checks judge from
// thread-local state (creations in progress, scopes in which the library excuses itself) and from
// two process-wide tables behind mutexes (class IDs, waiting queued tasks). ZOLCheckCreationBegan
// and ZOLCheckCreationEnded must bracket a creation on one thread, with noteConstructionNow
// between them, so that ZOLCheckHandleTarget can recognise an unfinished object. Messages are
// built inside try blocks with a fixed text as fallback, since the checks are noexcept and strings
// may throw.
const char kPrefix[] = "ZOLObjectModel check failed: ";

// Flushes before aborting, because abort need not flush open streams and the line could be lost.
void defaultCheckHandler(const char* message) noexcept {
    std::fputs(message, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}

// Null stands for defaultCheckHandler. The constant initializer makes the pointer usable by checks
// that run while other statics are still being constructed.
std::atomic<ZOLCheckHandler> checkHandler{nullptr};

// The objects that ZOLCreate calls on this thread are creating, innermost
// last; each is null until its construction begins. Deeper creations than
// the array holds go unwatched.
struct Creations {
    static constexpr int kDepth = 32;
    const ZOLSharedObject* objects[kDepth] = {};
    // Counts all open creations, also those past kDepth, so it can exceed the array's size; code
    // that indexes objects must test against kDepth as well.
    int depth = 0;
};
thread_local Creations creations;

// Scopes in which the library itself requests a write level under a read
// level, and in which it changes an object it orphans.
thread_local int writeUnderReadAllowed = 0;
thread_local int unlockedChangesAllowed = 0;

// The plain name of a dynamic type, as a class record spells it.
std::string plainName(const std::type_info& type) {
    // With GCC and Clang name() is mangled, for instance 3Foo, which demangles to Foo. MSVC gives
    // "class Foo", from which the loop below cuts the keyword.
    std::string text = type.name();
#if defined(__GNUG__)
    int status = 0;
    char* demangled = abi::__cxa_demangle(text.c_str(), nullptr, nullptr, &status);
    if (status == 0 && demangled != nullptr) text = demangled;
    // The demangler allocates its result with malloc, so free releases it; on failure the pointer
    // is null, which free accepts.
    std::free(demangled);
#endif
    for (const char* key : {"class ", "struct "}) {
        const std::string prefix = key;
        if (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
    }
    return text;
}

std::string classOf(const ZOLSharedObject* object) {
    return object != nullptr ? object->getClassName() : std::string("(none)");
}

// The class IDs registered so far and their records. Never destroyed: a
// record's ID may register while other statics are being destroyed.
struct ClassIDs {
    std::mutex mutex;
    // Holds addresses, not copies, so a registered record must outlive later registrations of the
    // same ID.
    std::map<ZOLUUID, const ZOLClassInfo*> records;
};
ClassIDs& classIDs() {
    static ClassIDs* const ids = new ClassIDs;
    return *ids;
}

// Tasks of each queued subscription waiting for its executor.
struct QueuedTasks {
    struct Channel {
        unsigned long waiting = 0;
        // Set at the first report and never cleared, so that a lasting backlog is reported once
        // and not again with every further task.
        bool reported = false;
    };
    std::mutex mutex;
    std::unordered_map<const void*, Channel> channels;
};
QueuedTasks& queuedTasks() {
    static QueuedTasks* const tasks = new QueuedTasks;
    return *tasks;
}

}  // namespace

ZOLCheckHandler ZOLSetCheckHandler(ZOLCheckHandler handler) noexcept {
    // Passing null brings the default handler back. The caller never gets null in return: the
    // default's address stands in for it, so the result can be passed back later to restore the
    // earlier handler.
    ZOLCheckHandler previous = checkHandler.exchange(handler, std::memory_order_acq_rel);
    return previous != nullptr ? previous : &defaultCheckHandler;
}

namespace zol_detail {

// Joins prefix, call, class and advice: a failed bindExtension on class Foo starts with
// "ZOLObjectModel check failed: bindExtension on Foo: ". When an installed handler returns, so
// does this function, and the checked operation carries on.
void checkFailed(const char* call, const char* className, const char* fix) noexcept {
    const ZOLCheckHandler installed = checkHandler.load(std::memory_order_acquire);
    const ZOLCheckHandler handler = installed != nullptr ? installed : &defaultCheckHandler;
    try {
        std::string line = kPrefix;
        line += call;
        line += " on ";
        line += className;
        line += ": ";
        line += fix;
        handler(line.c_str());
    } catch (...) {
        // No memory for the line: the call alone.
        handler(call);
    }
}

// Compares the run-time type's name with the name its class record gives. If B derives from A
// without a record of its own, typeid yields B and getClassName yields A, and the mismatch is
// reported under B. The object must be fully constructed, or typeid names the class whose
// constructor is running.
void checkOwnRecordNow(const ZOLDynamicObject* object, const char* call) noexcept {
    if (object == nullptr) return;
    try {
        const std::string actual = plainName(typeid(*object));
        const std::string recorded = object->getClassName();
        if (actual == recorded) return;
        const std::string fix = actual + " declares no class record of its own and answers with " +
                                recorded + "'s record and class ID; add ZOL_DECLARE_SHARED_CLASS(" +
                                actual + ") to the class and ZOL_IMPLEMENT_SHARED_CLASS(" + actual +
                                ", parent, \"its own uuid\") to its source";
        checkFailed(call, actual.c_str(), fix.c_str());
    } catch (...) {
        checkFailed(call, "an object", "declare a class record of its own");
    }
}

// Fills the innermost open slot, and only while it is still null. The first shared object
// constructed inside a creation claims the slot, and shared members constructed after it leave it
// alone. Outside a creation, or deeper than kDepth, nothing is recorded.
void noteConstructionNow(const ZOLSharedObject* object) noexcept {
    Creations& open = creations;
    if (open.depth > 0 && open.depth <= Creations::kDepth &&
        open.objects[open.depth - 1] == nullptr) {
        open.objects[open.depth - 1] = object;
    }
}

void checkUnreferencedNow(const ZOLSharedObject* object) noexcept {
    const unsigned references = object->getReferenceCount();
    if (references == 0) return;
    // Each destructor of the object's classes asks; one report is enough.
    thread_local const ZOLSharedObject* lastReported = nullptr;
    if (lastReported == object) return;
    lastReported = object;
    // The most derived class has been destroyed already; its record was
    // noted when the first handle was made.
    const ZOLClassInfo* noted = nullptr;
    // Passes no record for the block, since getClassInfo, called during destruction, would answer
    // for a base class. If none was noted earlier, the message falls back to the name
    // ZOLSharedObject.
    ZOLSysFindDynamicBlock(dynamic_cast<const void*>(object), nullptr, &noted);
    try {
        const std::string name =
            noted != nullptr ? noted->getClassName() : std::string("ZOLSharedObject");
        const std::string fix = std::to_string(references) +
                                " counted references (handles, subscriptions, registries) remain "
                                "and would reach a deleted object; never delete a shared object: "
                                "drop its handles (the last one deletes it), and break cycles "
                                "with destroy()";
        checkFailed("delete", name.c_str(), fix.c_str());
    } catch (...) {
        checkFailed("delete", "a shared object", "drop its handles instead");
    }
}

void queuedTaskWaitingNow(const void* channel, const ZOLSharedObject* subscriber) noexcept {
    QueuedTasks& tasks = queuedTasks();
    bool report = false;
    {
        // The lock covers the counting alone. Reporting under it could deadlock, because a handler
        // may run code that queues or finishes another task, and std::mutex is not recursive.
        const std::lock_guard<std::mutex> guard(tasks.mutex);
        try {
            QueuedTasks::Channel& entry = tasks.channels[channel];
            // A backlog of exactly ZOLQueuedTasksBound passes; the next waiting task brings the
            // report.
            if (++entry.waiting > ZOLQueuedTasksBound && !entry.reported) {
                entry.reported = true;
                report = true;
            }
        } catch (...) {
            return;  // no memory to count: unwatched
        }
    }
    if (!report) return;
    try {
        const std::string name = classOf(subscriber);
        const std::string fix = "more than " + std::to_string(ZOLQueuedTasksBound) +
                                " tasks of this queued subscription wait for its executor, "
                                "which runs none of them or falls behind; run the executor's "
                                "tasks, or subscribe with ZOLCoalesce::Merge or "
                                "ZOLCoalesce::Latest so that waiting deliveries merge";
        checkFailed("ZOLQueuedSubscription hand-over", name.c_str(), fix.c_str());
    } catch (...) {
        checkFailed("ZOLQueuedSubscription hand-over", "a subscriber", "run the executor's tasks");
    }
}

void queuedTaskDoneNow(const void* channel) noexcept {
    QueuedTasks& tasks = queuedTasks();
    const std::lock_guard<std::mutex> guard(tasks.mutex);
    const auto found = tasks.channels.find(channel);
    if (found == tasks.channels.end()) return;
    // Keeps the unsigned counter from wrapping below 0 when a hand-over went uncounted.
    if (found->second.waiting > 0) --found->second.waiting;
    // An idle channel is dropped so that the table does not grow with finished subscriptions. A
    // reported one keeps its entry at zero, as erasing it would forget the flag and allow a second
    // report.
    if (found->second.waiting == 0 && !found->second.reported) tasks.channels.erase(found);
}

void allowWriteUnderRead(int change) noexcept {
    // Adds instead of setting, so that scopes can nest: two open scopes give 2, and the exemption
    // ends only when both have added their -1.
    writeUnderReadAllowed += change;
}

void allowUnlockedChanges(int change) noexcept {
    unlockedChangesAllowed += change;
}

}  // namespace zol_detail

// Puts two questions to the target of a new handle: is it still under construction on this thread,
// and did its memory come from the library's allocation? The first failure is reported and ends
// the check, so one handle gives at most one report.
void ZOLCheckHandleTarget(const ZOLSharedObject* object) noexcept {
    if (object == nullptr) return;
    const Creations& open = creations;
    // Outer creations are searched too, since a constructor may create further objects while its
    // own is unfinished.
    for (int i = 0; i < open.depth && i < Creations::kDepth; ++i) {
        if (open.objects[i] != object) continue;
        try {
            const std::string name = classOf(object);
            zol_detail::checkFailed(
                "a handle or reference made", name.c_str(),
                "the object's construction has not finished (a handle on `this` in a "
                "constructor, or `me = this`): when that handle goes, the count falls back to "
                "0 and deletes the object under construction; take handles on the object "
                "after ZOLCreate has returned, for instance in a creation function");
        } catch (...) {
            zol_detail::checkFailed("a handle or reference made", "an object under construction",
                                    "take handles after ZOLCreate has returned");
        }
        return;
    }
    const ZOLClassInfo* noted = nullptr;
    // The cast gives the address of the complete object, even where the ZOLSharedObject base lies
    // at an offset inside it. The class record goes along so that checkUnreferencedNow can still
    // name the class once its derived part is gone.
    if (ZOLSysFindDynamicBlock(dynamic_cast<const void*>(object), &object->getClassInfo(),
                               &noted)) {
        return;
    }
    try {
        const std::string name = classOf(object);
        const std::string fix =
            "the object was not made by the library's allocation (it lives on the stack, as "
            "a member or as a static): the last handle or subscription to let it go would "
            "delete it; create it with ZOLCreate<" +
            name + ">() and hold it by handles";
        zol_detail::checkFailed("a handle or subscription made", name.c_str(), fix.c_str());
    } catch (...) {
        zol_detail::checkFailed("a handle or subscription made", "an object",
                                "create shared objects with ZOLCreate");
    }
}

void ZOLCheckWriteLevel(const ZOLSharedObject* object, const char* call) noexcept {
    const ZOLSharedMutex* mutex = object != nullptr ? object->getSharedMutex() : nullptr;
    if (mutex == nullptr || mutex->isWriteLocked() || unlockedChangesAllowed > 0) return;
    // An object that nobody references yet, or any longer (it is being built
    // or destroyed), is reached by no other thread.
    if (object->getReferenceCount() == 0) return;
    // The library's exemption replaces the write level, not the lock: the mutex must still be
    // locked.
    if (writeUnderReadAllowed > 0 && mutex->isLocked()) return;
    try {
        const std::string name = classOf(object);
        zol_detail::checkFailed(
            call, name.c_str(),
            "the calling thread does not hold the object's group at a write level; "
            "make the call inside a write transaction (a handle made with "
            "ZOLSharedBase::WriteLock, or ZOLWriteTransaction), or use subscribe(), "
            "which takes the level itself");
    } catch (...) {
        zol_detail::checkFailed(call, "a shared object",
                                "hold the object's group at a write level");
    }
}

// Reports without looking at the mutex's state, so the caller must already have found the read
// level and must pass a non-null mutex. A mutex has no class record to name, so the first client's
// class stands for the group.
void ZOLCheckWriteUnderRead(const ZOLSharedMutex* mutex) noexcept {
    if (writeUnderReadAllowed > 0) return;
    try {
        const std::vector<ZOLSharedObject*> clients = mutex->getClients();
        const std::string name =
            clients.empty() ? std::string("ZOLSharedMutex") : clients.front()->getClassName();
        zol_detail::checkFailed(
            "a write lock requested (acquireWriteLock, or a handle with WriteLock)", name.c_str(),
            "the calling thread holds this group at a read level, where a write request only "
            "deepens the read nesting: no transaction begins and what is posted is never "
            "delivered; take the write level as the outermost level, or release the read "
            "level first");
    } catch (...) {
        zol_detail::checkFailed("a write lock requested", "a group held for reading",
                                "take the write level first");
    }
}

void ZOLCheckClassID(const ZOLUUID& id, const ZOLClassInfo& record) noexcept {
    ClassIDs& ids = classIDs();
    const ZOLClassInfo* first = nullptr;
    {
        const std::lock_guard<std::mutex> guard(ids.mutex);
        try {
            const auto placed = ids.records.emplace(id, &record);
            // emplace leaves an existing entry alone, so the first class keeps the ID and a later
            // one is reported against it. Registering the same record again is silent.
            if (placed.second || placed.first->second == &record) return;
            first = placed.first->second;
            // One class of a header's unnamed namespace, once per source
            // that includes it: the same name, the same text of its ID.
            if (first->getClassName() == record.getClassName()) return;
        } catch (...) {
            return;  // no memory to keep it: unwatched
        }
    }
    // The table's lock has gone by now, so a handler that registers a class itself does not
    // deadlock.
    try {
        const std::string name = record.getClassName();
        const std::string fix = "the class ID " + id.toString() + " is already " +
                                first->getClassName() + "'s; give " + name +
                                " a class ID of its own (a new UUID)";
        zol_detail::checkFailed("ZOL_IMPLEMENT_SHARED_CLASS", name.c_str(), fix.c_str());
    } catch (...) {
        zol_detail::checkFailed("ZOL_IMPLEMENT_SHARED_CLASS", "a class",
                                "give every class a class ID of its own");
    }
}

void ZOLCheckCreationBegan() noexcept {
    Creations& open = creations;
    // Past kDepth only the counter moves. The 33rd nested creation raises depth to 33 and stores
    // nothing; its end brings depth back to 32, with slot 31 still holding the 32nd object.
    if (open.depth < Creations::kDepth) open.objects[open.depth] = nullptr;
    ++open.depth;
}

// Has to run for a creation that failed as well. Otherwise the abandoned slot keeps its address,
// and a later object placed there would be reported as unfinished.
void ZOLCheckCreationEnded() noexcept {
    Creations& open = creations;
    if (open.depth > 0) --open.depth;
}
