// SPDX-License-Identifier: Apache-2.0
// ZOLStress.cpp
//
// zol_stress: eight threads run random sessions over three lock groups, each
// an extendible object (the group's anchor) with extensions bound and removed
// as the run goes. Sessions take nested read and write levels, post events
// and notifications, subscribe and unsubscribe listeners (some remove
// themselves during delivery, some run out by countdown), bind, remove and
// clone extensions, clone and destroy whole extendible objects. A listener of
// a lower group that lives in a higher group posts on that group's anchor
// when it is called: a cascade, always upwards, so that the lock order holds.
//
// Afterwards the run checks that every subscription received exactly what the
// threads' logs say was posted in the transactions it observed, that no hook
// or handler reached an object being destroyed, that every mutex is free and
// every test object deleted. A watchdog names a thread that stops making
// progress and aborts the run.
//
// Environment: ZOL_STRESS_OPS (operations per thread; by default scaled to
// the cores, see defaultOperations), ZOL_STRESS_SEED,
// ZOL_STRESS_STALL_SECONDS (how long a thread may make no progress).

#include <algorithm>
#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ZOLCheckHandler.h"
#include "ZOLClassRecord.h"
#include "ZOLException.h"
#include "ZOLExtendibleObject.h"
#include "ZOLExtensionObject.h"
#include "ZOLFunctor.h"
#include "ZOLNotificationAgent.h"
#include "ZOLNotificationBase.h"
#include "ZOLSharedHandle.h"
#include "ZOLSharedMutex.h"
#include "ZOLUUID.h"

// Operations per thread when the processor has a core per thread; fewer
// cores run proportionally fewer, down to a quarter, so that the run's length
// does not grow as the machine shrinks.
#ifndef ZOL_STRESS_DEFAULT_OPS
#define ZOL_STRESS_DEFAULT_OPS 100000
#endif

namespace {

using Mask = std::bitset<64>;
using AgentRef = ZOLSharedConstPointer<ZOLNotificationAgent>;
using Trigger = ZOLSharedObject::TransactionTrigger;
using Seq = std::uint64_t;

// Changing the number of groups changes how sessions and cascades spread, since both choose their
// groups from it; the group index is also the lock order, lower before higher.
constexpr int kThreads = 8;
constexpr int kGroups = 3;
// Once a group has this many entries, a subscribe operation removes one instead, which bounds the
// work of a delivery and keeps subscriptions ending throughout the run.
constexpr std::size_t kSubscriptionsPerGroup = 8;
// The greatest number there is, so an open subscription passes the test "transaction before end"
// for any transaction, and std::min with a real number replaces it.
constexpr Seq kOpen = std::numeric_limits<Seq>::max();
constexpr ZOLSharedBase::LockMode kRead = ZOLSharedBase::ReadLock;
constexpr ZOLSharedBase::LockMode kWrite = ZOLSharedBase::WriteLock;

// ---- counters ----

std::atomic<long> liveObjects{0};
std::atomic<long> violations{0};  // hooks or handlers that reached a dying object
std::atomic<long> mismatches{0};  // handlers called with the wrong agent or notification

// As a member it counts the lifetime of the object around it. Copy construction counts as a new
// object, while assignment leaves the number alone because it creates none. The total must be back
// at 0 after the teardown.
struct LiveCount {
    LiveCount() noexcept { ++liveObjects; }
    LiveCount(const LiveCount&) noexcept { ++liveObjects; }
    LiveCount& operator=(const LiveCount&) noexcept = default;
    ~LiveCount() { --liveObjects; }
};

// Agents and notifications draw from the same counter. It starts at 1, which leaves 0 free as the
// id agentIdOf returns for an agent it does not know.
std::atomic<std::uint64_t> nextId{1};

// Figures for the closing report; none of the checks depends on them. They are atomic because
// threads working on different groups count at the same time.
struct Totals {
    std::atomic<long> transactions{0}, eventPosts{0}, notePosts{0}, cascadePosts{0};
    std::atomic<long> subscriptions{0}, selfRemovals{0}, unsubscriptions{0};
    std::atomic<long> bound{0}, refused{0}, removed{0}, entityClones{0}, extensionClones{0};
    std::atomic<long> cloneRefusals{0}, queries{0}, nestedLevels{0};
} totals;

// ---- what was posted, per thread ----

struct Post {
    int group;
    // The number of the group's transaction in which the post was made. Together with the group
    // and the agent it is the key under which the check gathers posts.
    Seq seq;
    std::uint64_t agent;
    int noteClass;        // -1: an event
    std::uint64_t value;  // event number or notification id
};

// Each thread writes its own log, so posting takes no lock beyond the group's and adds no ordering
// between threads that could hide a race. The logs are read after the threads have been joined.
struct ThreadLog {
    std::vector<Post> posts;
    std::mt19937_64 random;
};

// Must point to a log before a thread calls pick, chance or logPost, which use it without a test.
// Handlers call them as well, so a thread that merely releases a write level needs a log too.
thread_local ThreadLog* currentLog = nullptr;

// Gives 0 to bound - 1. The bound must be at least 1, so callers test for an empty container
// before they choose from it.
int pick(int bound) {
    return static_cast<int>(std::uniform_int_distribution<int>(0, bound - 1)(currentLog->random));
}
// For 85 the values 0 to 84 of the hundred count as a hit.
bool chance(int percent) {
    return pick(100) < percent;
}

// ---- notifications ----

class NoteA : public ZOLNotificationBase {
    ZOL_DECLARE_CLASS(NoteA)

  public:
    NoteA() = default;
    explicit NoteA(std::uint64_t id_) : id(id_) {}
    // The copy keeps the id. Delivered notifications are copies, and the id is what matches them
    // with the post in the log.
    NoteA(const NoteA& source, CopyMode mode) : ZOLNotificationBase(source, mode), id(source.id) {}
    std::uint64_t id = 0;

  private:
    LiveCount count;
};
ZOL_IMPLEMENT_CLASS(NoteA, ZOLNotificationBase)

class NoteB : public ZOLNotificationBase {
    ZOL_DECLARE_CLASS(NoteB)

  public:
    NoteB() = default;
    explicit NoteB(std::uint64_t id_) : id(id_) {}
    NoteB(const NoteB& source, CopyMode mode) : ZOLNotificationBase(source, mode), id(source.id) {}
    std::uint64_t id = 0;

  private:
    LiveCount count;
};
ZOL_IMPLEMENT_CLASS(NoteB, ZOLNotificationBase)

const ZOLClassInfo& noteClassInfo(int noteClass) {
    // Index 0 is NoteA and anything else NoteB, so the -1 that stands for events has to be sorted
    // out before this is called.
    return noteClass == 0 ? NoteA::ClassInfo() : NoteB::ClassInfo();
}

// The class index and id of a delivered notification, or -1.
std::pair<int, std::uint64_t> noteOf(const ZOLNotificationBase* note) {
    // A null note fails both casts and also ends as -1, which the handler then counts as a
    // mismatch instead of dereferencing it.
    if (const auto* a = dynamic_cast<const NoteA*>(note)) return {0, a->id};
    if (const auto* b = dynamic_cast<const NoteB*>(note)) return {1, b->id};
    return {-1, 0};
}

// ---- the objects ----

struct GroupState;

// Checks, in a hook, that the walk visits a live object: during a visit the
// walk holds a reference of its own.
void checkVisit(const ZOLCountedObject& object) {
    if (object.getReferenceCount() == 0) ++violations;
}

// Every agent of the run carries an id for the logs, and can post.
#define ZOL_STRESS_AGENT_MEMBERS                     \
  public:                                            \
    const std::uint64_t agentId = nextId++;          \
    void post(int noteClass, std::uint64_t value) {  \
        if (noteClass < 0) {                         \
            postEvent(static_cast<unsigned>(value)); \
        } else if (noteClass == 0) {                 \
            postNotification(NoteA(value));          \
        } else {                                     \
            postNotification(NoteB(value));          \
        }                                            \
    }                                                \
                                                     \
  private:                                           \
    LiveCount count;

// The anchor of a lock group. Its hook numbers the group's transactions.
class StressEntity : public ZOLExtendibleObject {
    ZOL_DECLARE_SHARED_CLASS(StressEntity)
    ZOL_STRESS_AGENT_MEMBERS

  public:
    StressEntity() = default;
    // The agent id and the group are not copied but take their default initialisers: a clone gets
    // an id of its own and a null group, so its transactions do not advance the numbers of the
    // original's group.
    StressEntity(const StressEntity& source, CopyMode mode) : ZOLExtendibleObject(source, mode) {}
    void anchor(GroupState* state);

  private:
    void onTxn(Trigger trigger);
    GroupState* group = nullptr;  // null for copies
};
ZOL_IMPLEMENT_SHARED_CLASS(StressEntity, ZOLExtendibleObject,
                           "57e55000-0000-4000-8000-000000000001")

class StressExtension : public ZOLExtensionObject {
    ZOL_STRESS_AGENT_MEMBERS

  public:
    void bindTo(const ZOLSharedHandle<ZOLExtendibleObject>& target) { bindExtension(target); }

  protected:
    // Both constructors install the hook, since it is bound to this object and a clone therefore
    // needs one of its own.
    StressExtension() { watch(); }
    StressExtension(const StressExtension& source, CopyMode mode)
        : ZOLExtensionObject(source, mode) {
        watch();
    }

  private:
    void watch() {
        addTransactionHook(ZOLMakeFunctor(TransactionHookNil, this, &StressExtension::onTxn));
    }
    void onTxn(Trigger) { checkVisit(*this); }
};

// An extendible object takes one extension of a class, so several classes are needed to have more
// than one bound. The registered base is ZOLExtensionObject because StressExtension declares no
// class of its own to the library.
#define ZOL_STRESS_EXTENSION(X, TEXT)                                        \
    class X : public StressExtension {                                       \
        ZOL_DECLARE_SHARED_CLASS(X)                                          \
                                                                             \
      public:                                                                \
        X() = default;                                                       \
        X(const X& source, CopyMode mode) : StressExtension(source, mode) {} \
    };                                                                       \
    ZOL_IMPLEMENT_SHARED_CLASS(X, ZOLExtensionObject, TEXT)

ZOL_STRESS_EXTENSION(Ext0, "57e55000-0000-4000-8000-0000000000e0")
ZOL_STRESS_EXTENSION(Ext1, "57e55000-0000-4000-8000-0000000000e1")
ZOL_STRESS_EXTENSION(Ext2, "57e55000-0000-4000-8000-0000000000e2")
ZOL_STRESS_EXTENSION(Ext3, "57e55000-0000-4000-8000-0000000000e3")

StressExtension* makeExtension(int kind) {
    // Kinds run from 0 to 3; the default branch serves 3 and gives the function a result on all
    // paths.
    switch (kind) {
        case 0:
            return new Ext0();
        case 1:
            return new Ext1();
        case 2:
            return new Ext2();
        default:
            return new Ext3();
    }
}

// Takes the most derived test class it finds, and returns 0, which no agent has, for null or a
// foreign agent. A handler given such an agent thus reports a mismatch.
std::uint64_t agentIdOf(const ZOLNotificationAgent* agent) {
    if (const auto* entity = dynamic_cast<const StressEntity*>(agent)) return entity->agentId;
    if (const auto* extension = dynamic_cast<const StressExtension*>(agent)) {
        return extension->agentId;
    }
    return 0;
}

// One subscription as the threads made it and as its listener saw it.
// Guarded by the mutex of the agent's group, like the agent itself.
struct Subscription {
    int group;            // the agent's group
    int listenerGroup;    // the listener's group; above `group` it cascades
    std::uint64_t agent;  // id of the agent
    int noteClass;        // -1: events
    Mask mask;
    int count;        // the countdown passed to addSubscriber
    int removeAfter;  // the listener removes itself at this call (0: never)
    // Inclusive, while end is exclusive: a subscription with begin 4 and end 6 observes
    // transactions 4 and 5.
    Seq begin;        // the transaction of the group in which it was added
    Seq end = kOpen;  // the first transaction it did not observe, when ended by a thread
    bool selfRemoved = false;
    struct Call {
        // Counted in the agent's group, even when the listener lives in another one, so that it
        // can be compared with the numbers in the logs.
        Seq seq;
        std::uint64_t value;  // event bits or notification id
    };
    std::vector<Call> calls;
};

struct GroupState {
    int index = 0;
    ZOLSharedHandle<StressEntity> anchor;
    // Guarded by the group's mutex:
    Seq seq = 0;  // transactions begun on the group
    // The handle keeps the listener alive for as long as the entry exists. The other two are plain
    // pointers: the record is owned by records and stays to the end, and the agent stays valid
    // because removeExtension drops the entries of an extension before it removes it.
    struct Active {
        ZOLSharedHandle<ZOLSharedObject> listener;
        Subscription* record;
        ZOLNotificationAgent* agent;
    };
    // May hold entries whose subscription has already ended by countdown or by self-removal;
    // unsubscribe finds that out and just drops them.
    std::vector<Active> active;
};

GroupState groups[kGroups];

void StressEntity::anchor(GroupState* state) {
    group = state;
    addTransactionHook(ZOLMakeFunctor(TransactionHookNil, this, &StressEntity::onTxn));
}

void StressEntity::onTxn(Trigger trigger) {
    checkVisit(*this);
    // Counting at the beginning gives all posts and deliveries of one transaction the same number,
    // starting from 1. The check depends on that: it compares the number seen when posting with
    // the one seen when called.
    if (group != nullptr && trigger == ZOLSharedObject::TxnBegin) {
        ++group->seq;
        ++totals.transactions;
    }
}

// Records what was posted in the current transaction of `group`.
void logPost(int group, std::uint64_t agent, int noteClass, std::uint64_t value) {
    // Must run while the group's level in which the post was made is still held. After its release
    // another thread may have begun a transaction, and the post would be filed under the wrong
    // number.
    currentLog->posts.push_back({group, groups[group].seq, agent, noteClass, value});
}

// The group mutexes do not protect the list of records, as threads holding different groups add to
// it at the same time.
std::mutex recordsLock;
// Held by pointer so that a record keeps its address when the vector grows; listeners and active
// entries refer to it. Nothing is erased during the run, so ended subscriptions are checked too.
std::vector<std::unique_ptr<Subscription>> records;

Subscription* newRecord() {
    std::lock_guard<std::mutex> guard(recordsLock);
    records.push_back(std::make_unique<Subscription>());
    return records.back().get();
}

// A subscriber with exactly one subscription. In a group above its agent's it
// posts on its own group's anchor when called, inside the transaction that
// the delivery's write level opens there.
class StressListener : public ZOLSharedObject {
    ZOL_DECLARE_SHARED_CLASS(StressListener)

  public:
    StressListener() : ZOLSharedObject(false) { watch(); }
    StressListener(const StressListener& source, CopyMode mode) : ZOLSharedObject(source, mode) {
        watch();
    }
    // Puts the listener on the lock of the owner's group, which decides where it lives and whether
    // its calls can cascade.
    void join(const ZOLSharedHandle<ZOLSharedObject>& owner) { assignLock(owner); }

    // Builds a new functor at each call, from the same object and method. Removal and lookup rely
    // on it being equal to the one that was added.
    ZOLNotificationAgent::EventHandler eventHandler() {
        return ZOLMakeFunctor(static_cast<ZOLNotificationAgent::EventHandler*>(nullptr), this,
                              &StressListener::onEvent);
    }
    ZOLNotificationAgent::NotificationHandler noteHandler() {
        return ZOLMakeFunctor(static_cast<ZOLNotificationAgent::NotificationHandler*>(nullptr),
                              this, &StressListener::onNote);
    }

    // Has to be set before the listener subscribes, because the handlers use it without testing
    // for null. It is not owned here.
    Subscription* record = nullptr;

  private:
    void watch() {
        addTransactionHook(ZOLMakeFunctor(TransactionHookNil, this, &StressListener::onTxn));
    }
    void onTxn(Trigger) { checkVisit(*this); }

    void onEvent(const AgentRef& agent, const Mask& events) {
        checkVisit(*this);
        Subscription& r = *record;
        // Beyond the right agent, no event outside the mask may arrive: with mask 0110, events
        // 0010 pass, while 1010 leaves 1000 and counts as a mismatch.
        if (agentIdOf(agent.get()) != r.agent || (events & ~r.mask).any()) ++mismatches;
        r.calls.push_back({groups[r.group].seq, events.to_ullong()});
        // Compared for equality after the call has been stored, so the removal happens once, in
        // the middle of a delivery, which is the case to be tested.
        if (r.removeAfter != 0 && r.calls.size() == static_cast<std::size_t>(r.removeAfter)) {
            const_cast<ZOLNotificationAgent*>(agent.get())->removeSubscriber(eventHandler());
            // The end is exclusive and this transaction was still observed: a removal during
            // transaction 7 gives 8.
            r.end = groups[r.group].seq + 1;
            r.selfRemoved = true;
            ++totals.selfRemovals;
        }
        cascade(events.count());
    }

    void onNote(const AgentRef& agent, const ZOLNotificationBase* note) {
        checkVisit(*this);
        Subscription& r = *record;
        const auto [noteClass, id] = noteOf(note);
        if (agentIdOf(agent.get()) != r.agent || noteClass != r.noteClass) ++mismatches;
        // One transaction may bring several calls here, one for each matching notification, all
        // with the same number.
        r.calls.push_back({groups[r.group].seq, id});
        // If this call is not the last match of the transaction, the remaining notifications must
        // no longer arrive. The expected list is therefore cut by number of calls and not by
        // transaction.
        if (r.removeAfter != 0 && r.calls.size() == static_cast<std::size_t>(r.removeAfter)) {
            const_cast<ZOLNotificationAgent*>(agent.get())
                ->removeSubscriber(noteHandler(), noteClassInfo(r.noteClass));
            r.end = groups[r.group].seq + 1;
            r.selfRemoved = true;
            ++totals.selfRemovals;
        }
        cascade(id);
    }

    // Posts on the anchor of this listener's group, now in a transaction of its own.
    void cascade(std::uint64_t salt) {
        const Subscription& r = *record;
        // A listener in its agent's own group never posts, and subscribe never places one in a
        // lower group, so cascades go upwards and end at the highest group at the latest.
        if (r.listenerGroup == r.group || !chance(35)) return;
        StressEntity* anchor = groups[r.listenerGroup].anchor.get();
        const int noteClass = pick(3) - 1;
        // The remainder keeps an event number within the 64 bits of a mask: a salt of 62 plus 5
        // gives 67 and so event 3. A notification gets a fresh id instead.
        const std::uint64_t value =
            noteClass < 0 ? (salt + static_cast<std::uint64_t>(pick(8))) % 64 : nextId++;
        anchor->post(noteClass, value);
        // Filed in the log of the thread that runs the delivery, under the listener's group,
        // because that is where the post was made.
        logPost(r.listenerGroup, anchor->agentId, noteClass, value);
        ++totals.cascadePosts;
    }

    LiveCount count;
};
ZOL_IMPLEMENT_SHARED_CLASS(StressListener, ZOLSharedObject, "57e55000-0000-4000-8000-0000000000f1")

// ---- progress and the watchdog ----

struct Progress {
    std::atomic<long> done{0};
    // Read by the watchdog at any moment, so it must point to text that lives as long as the
    // program, such as a literal.
    std::atomic<const char*> doing{"starting"};
    std::atomic<int> group{-1};  // the group the thread works on or waits for
    std::atomic<bool> finished{false};
};

Progress progress[kThreads];

class Watchdog {
  public:
    explicit Watchdog(std::chrono::seconds stall_) : stall(stall_), thread([this] { run(); }) {}
    ~Watchdog() {
        {
            // The flag changes under the mutex, so the change cannot fall between the watchdog's
            // test of it and its going to sleep, where the wake-up would be lost.
            std::lock_guard<std::mutex> guard(mutex);
            stopped = true;
        }
        wake.notify_one();
        thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

  private:
    void run() {
        long seen[kThreads] = {};
        auto since = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point last[kThreads];
        // All threads start with the full allowance, counted from the start of the watchdog.
        for (auto& t : last) t = since;
        std::unique_lock<std::mutex> lock(mutex);
        // A timeout returns false and runs one inspection, about five a second; being stopped
        // returns true and ends the loop without waiting for the interval.
        while (!wake.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopped; })) {
            const auto now = std::chrono::steady_clock::now();
            bool stuck = false;
            for (int t = 0; t < kThreads; ++t) {
                const long done = progress[t].done.load();
                // A finished thread makes no more progress, so its time is renewed as if it did;
                // otherwise it would look stuck while slower threads go on.
                if (done != seen[t] || progress[t].finished.load()) {
                    seen[t] = done;
                    last[t] = now;
                } else if (now - last[t] > stall) {
                    stuck = true;
                }
            }
            if (!stuck) continue;
            std::fprintf(stderr, "zol_stress: no progress for %lld s; the run is deadlocked\n",
                         static_cast<long long>(stall.count()));
            for (int t = 0; t < kThreads; ++t) {
                const bool idle = !progress[t].finished.load() && now - last[t] > stall;
                std::fprintf(
                    stderr, "zol_stress:   thread %d %s after %ld operations, in %s on group %d\n",
                    t,
                    progress[t].finished.load() ? "finished"
                    : idle                      ? "STUCK"
                                                : "running",
                    progress[t].done.load(), progress[t].doing.load(), progress[t].group.load());
            }
            // Flushed by hand because abort need not write out buffered streams. Aborting is the
            // way out since blocked threads could never be joined.
            std::fflush(stderr);
            std::abort();
        }
    }

    std::chrono::seconds stall;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopped = false;
    // Declared last, so that the mutex, the condition and the flag exist before the new thread
    // starts to use them.
    std::thread thread;
};

// ---- one worker ----

class Worker {
  public:
    Worker(int index_, long operations_) : index(index_), operations(operations_) {}

    void run() {
        // Set before the first session, as everything random in it draws from this log. The target
        // is tested between sessions, so a thread may run somewhat past it to finish the one it is
        // in.
        currentLog = &log;
        while (done < operations) session();
        progress[index].doing = "finished";
        progress[index].finished = true;
        currentLog = nullptr;
    }

    ThreadLog log;

  private:
    // Called at the start of an operation and before a group is locked, so a thread that blocks is
    // reported with the name of what it was trying to do. The count thus includes the operation in
    // hand.
    void step(const char* what) {
        progress[index].doing = what;
        progress[index].done = ++done;
    }

    // One session: a first group, perhaps a higher second one inside it, each
    // held in read or write mode, with actions on whichever is the highest held.
    void session() {
        const int first = pick(kGroups);
        // The second group is always above the first, which keeps the lock order. With three
        // groups, 0 leads to 1 or 2, 1 leads to 2, and 2 has none above it and gives -1.
        const int second =
            first + 1 < kGroups && chance(30) ? first + 1 + pick(kGroups - first - 1) : -1;
        // Set before the lock is asked for, so that a stall report names the group being waited
        // for.
        progress[index].group = first;
        step("lock");
        Held outer(first, chance(85));
        actions(outer, 1 + pick(4));
        if (second >= 0) {
            progress[index].group = second;
            step("lock");
            Held inner(second, chance(85));
            actions(inner, 1 + pick(4));
            // The inner group is let go first, so its transaction ends, with deliveries, while the
            // outer group is still held; the actions that follow then work on the outer one again.
            inner.release();
            progress[index].group = first;
        }
        actions(outer, pick(3));
        outer.release();
    }

    // The levels a session holds on one group: the outermost one and nested ones.
    struct Held {
        Held(int group_, bool write_) : group(group_), write(write_) {
            levels.emplace_back(groups[group].anchor.get(), write ? kWrite : kRead);
        }
        // Levels are given back from the newest to the oldest. The loop makes that order explicit,
        // as the vector itself does not promise one when it is cleared or destroyed.
        void release() {
            while (!levels.empty()) levels.pop_back();
        }
        int group;
        bool write;
        std::vector<ZOLSharedHandle<ZOLSharedObject>> levels;
    };

    // An agent of the group: its anchor half of the time, else any of them.
    static ZOLSharedHandle<ZOLNotificationAgent> someAgent(int group) {
        // The anchor can be drawn again in the second step, so with two extensions it gets 1/2 +
        // 1/6, two thirds of the choices. That favours the agent that outlives all subscriptions.
        if (chance(50)) return ZOLSharedHandle<ZOLNotificationAgent>(groups[group].anchor);
        const auto agents = agentsOf(group);
        return agents[static_cast<std::size_t>(pick(static_cast<int>(agents.size())))];
    }

    // The agents of a group: its anchor and its bound extensions, in class-ID order.
    static std::vector<ZOLSharedHandle<ZOLNotificationAgent>> agentsOf(int group) {
        ZOLSharedVector<ZOLExtensionObject> extensions;
        groups[group].anchor->getExtensions(extensions);
        std::vector<ZOLSharedHandle<ZOLNotificationAgent>> agents;
        // The anchor is always in the list, so it is never empty and callers may pass its size
        // straight to pick.
        agents.emplace_back(groups[group].anchor);
        for (const auto& extension : extensions) agents.emplace_back(extension);
        return agents;
    }

    void actions(Held& held, int count) {
        for (int i = 0; i < count; ++i) {
            const int roll = pick(100);
            // Under a read session the draw is limited to looking, nesting and cloning; posting,
            // subscribing and binding change the group and are left to write sessions.
            if (!held.write) {
                if (roll < 50) {
                    query(held);
                } else if (roll < 70) {
                    nest(held);
                } else if (roll < 85) {
                    cloneEntity(held);
                } else {
                    cloneExtension(held);
                }
                continue;
            }
            // The limits add up: 24 in 100 are events, 18 notifications, 12 subscriptions, 7
            // unsubscriptions, 10 bindings, 6 removals, 4 clones of either sort, 8 nested levels
            // and 7 queries.
            if (roll < 24) {
                postOne(held, -1);
            } else if (roll < 42) {
                postOne(held, pick(2));
            } else if (roll < 54) {
                subscribe(held);
            } else if (roll < 61) {
                unsubscribe(held);
            } else if (roll < 71) {
                bind(held);
            } else if (roll < 77) {
                removeExtension(held);
            } else if (roll < 81) {
                cloneEntity(held);
            } else if (roll < 85) {
                cloneExtension(held);
            } else if (roll < 93) {
                nest(held);
            } else {
                query(held);
            }
        }
    }

    void postOne(Held& held, int noteClass) {
        step(noteClass < 0 ? "postEvent" : "postNotification");
        const ZOLSharedHandle<ZOLNotificationAgent> chosen = someAgent(held.group);
        ZOLNotificationAgent* agent = chosen.get();
        // Events 0 to 11 match the twelve bits a subscription's mask can have. Cascades use
        // numbers up to 63, and those above 11 must reach nobody.
        const std::uint64_t value = noteClass < 0 ? static_cast<std::uint64_t>(pick(12)) : nextId++;
        if (auto* entity = dynamic_cast<StressEntity*>(agent)) {
            entity->post(noteClass, value);
        } else {
            // An agent of a group is its anchor or one of its extensions, all of them made here
            // from StressExtension, so what is not an entity can be cast without a test.
            static_cast<StressExtension*>(agent)->post(noteClass, value);
        }
        logPost(held.group, agentIdOf(agent), noteClass, value);
        ++(noteClass < 0 ? totals.eventPosts : totals.notePosts);
    }

    // Whether a nested level may be a write request: under a read level it
    // only deepens the read nesting, which a checked build reports.
    static bool writeNests(const Held& held) { return held.write || !zol_detail::kChecked; }

    // A nested level on some object of the group, in either mode; popped at once or kept
    // until the session lets go of the group.
    void nest(Held& held) {
        step("nest");
        const auto agents = agentsOf(held.group);
        const auto& object =
            agents[static_cast<std::size_t>(pick(static_cast<int>(agents.size())))];
        ++totals.nestedLevels;
        if (chance(50)) {
            held.levels.emplace_back(object.get(), writeNests(held) && chance(50) ? kWrite : kRead);
        } else if (chance(50)) {
            object->acquireReadLock();
            object->releaseLock();
        } else {
            const ZOLSharedHandle<ZOLSharedObject> level(object.get(),
                                                         writeNests(held) ? kWrite : kRead);
            query(held);
        }
    }

    void query(Held& held) {
        step("query");
        ++totals.queries;
        StressEntity* anchor = groups[held.group].anchor.get();
        ZOLSharedList<ZOLExtensionObject> all;
        anchor->getExtensions(all);
        for (const auto& extension : all) {
            // Three views of the same binding have to agree: the list, the lookup by class ID and
            // the extension's own link back to the anchor.
            if (!anchor->hasExtension(extension->getClassID()) ||
                !(anchor->getExtension(extension->getClassID()) == extension) ||
                !(extension->getExtendible() == anchor)) {
                ++mismatches;
            }
        }
        if (held.write) {
            // StressExtension has no ClassInfo of its own, so this is the one inherited from
            // ZOLExtensionObject, and the result must hold all bound extensions.
            const auto& cached = anchor->getExtensions(StressExtension::ClassInfo());
            if (cached.size() != all.size()) ++mismatches;
        }
    }

    void subscribe(Held& held) {
        step("subscribe");
        GroupState& state = groups[held.group];
        if (state.active.size() >= kSubscriptionsPerGroup) {
            unsubscribe(held);
            return;
        }
        const ZOLSharedHandle<ZOLNotificationAgent> chosen = someAgent(held.group);
        ZOLNotificationAgent* agent = chosen.get();
        Subscription* r = newRecord();
        r->group = held.group;
        // Half of the time the agent's own group, otherwise that group or one above it. For group
        // 0 this gives 1/2 + 1/6, two thirds, for its own group; for the highest group there is no
        // other choice.
        r->listenerGroup = held.group + (chance(50) ? 0 : pick(kGroups - held.group));
        r->agent = agentIdOf(agent);
        r->noteClass = pick(3) - 1;
        r->mask = Mask(currentLog->random()) & Mask(0xfff);
        // The random twelve bits are all zero once in 4096 times; one bit is then set, as such a
        // subscription could never receive anything.
        if (r->mask.none()) r->mask.set(static_cast<std::size_t>(pick(12)));
        r->removeAfter = chance(20) ? 1 + pick(4) : 0;
        // Self-removal and countdown are kept apart, so a subscription has at most one way of
        // ending by itself. A countdown of 0 to 3 is drawn for 30 in 100 of the rest.
        r->count = r->removeAfter != 0 || chance(70) ? -1 : pick(4);
        // The current transaction counts in full: delivery comes at its end, so the new listener
        // also receives what was posted in it before this line.
        r->begin = state.seq;

        ZOLSharedHandle<StressListener> listener(new StressListener());
        // The record and the lock are in place before the subscription is made, since the handlers
        // use the one and delivery takes the other.
        listener->record = r;
        listener->join(groups[r->listenerGroup].anchor);
        if (r->noteClass < 0) {
            agent->addSubscriber(listener->eventHandler(), r->mask, r->count);
        } else {
            agent->addSubscriber(listener->noteHandler(), noteClassInfo(r->noteClass), r->count);
        }
        state.active.push_back({listener, r, agent});
        ++totals.subscriptions;
    }

    // Ends a subscription, or forgets one the library has ended already.
    void unsubscribe(Held& held) {
        step("unsubscribe");
        GroupState& state = groups[held.group];
        if (state.active.empty()) return;
        const std::size_t at =
            static_cast<std::size_t>(pick(static_cast<int>(state.active.size())));
        // A copy, so that the listener outlives the erased entry until its handler has been
        // removed from the agent.
        GroupState::Active entry = state.active[at];
        state.active.erase(state.active.begin() + static_cast<std::ptrdiff_t>(at));
        auto* listener = static_cast<StressListener*>(entry.listener.get());
        Subscription& r = *entry.record;
        if (r.noteClass < 0) {
            if (entry.agent->hasSubscriber(listener->eventHandler())) {
                entry.agent->removeSubscriber(listener->eventHandler());
                // The current transaction is no longer observed: a subscription begun in 4 and
                // removed in 6 receives the posts of 4 and 5. Taking the minimum keeps an end that
                // was set earlier.
                r.end = std::min(r.end, state.seq);
                ++totals.unsubscriptions;
            }
        } else if (entry.agent->hasSubscriber(listener->noteHandler(),
                                              noteClassInfo(r.noteClass))) {
            entry.agent->removeSubscriber(listener->noteHandler(), noteClassInfo(r.noteClass));
            r.end = std::min(r.end, state.seq);
            ++totals.unsubscriptions;
        }
    }

    void bind(Held& held) {
        step("bind");
        // The handle owns the new extension from the start, so one that is refused is deleted when
        // this function returns.
        ZOLSharedHandle<StressExtension> extension(makeExtension(pick(4)));
        try {
            extension->bindTo(groups[held.group].anchor);
            ++totals.bound;
        } catch (const ZOLEAlreadyRegistered&) {
            ++totals.refused;  // that class is bound already; the new one goes unbound
        }
    }

    // Orphans an extension: the subscriptions on it end in this transaction.
    void removeExtension(Held& held) {
        step("removeExtension");
        GroupState& state = groups[held.group];
        ZOLSharedVector<ZOLExtensionObject> extensions;
        state.anchor->getExtensions(extensions);
        if (extensions.empty()) return;
        ZOLSharedHandle<ZOLExtensionObject> doomed =
            extensions[static_cast<std::size_t>(pick(static_cast<int>(extensions.size())))];
        // Gives up the vector's references, so that doomed is the one this function holds when the
        // extension is removed.
        extensions.clear();
        // Keeps the listeners alive until the function returns, after the extension and its
        // subscriptions have gone.
        std::vector<GroupState::Active> ending;
        for (auto entry = state.active.begin(); entry != state.active.end();) {
            if (entry->agent == doomed.get()) {
                entry->record->end = std::min(entry->record->end, state.seq);
                ending.push_back(*entry);
                entry = state.active.erase(entry);
            } else {
                ++entry;
            }
        }
        // Exercises both ways out of the group: through the anchor by class ID, and through the
        // extension itself.
        if (chance(50)) {
            state.anchor->removeExtension(doomed->getClassID());
        } else {
            ZOLExtensionObject::destroy(doomed);
        }
        ++totals.removed;
    }

    // A copy of the whole group on a lock of its own, checked and destroyed.
    void cloneEntity(Held& held) {
        step("cloneEntity");
        StressEntity* anchor = groups[held.group].anchor.get();
        ZOLSharedHandle<ZOLExtendibleObject> copy =
            ZOLExtendibleObject::clone(groups[held.group].anchor, ZOLDynamicObject::CopyDefault);
        ZOLSharedList<ZOLExtensionObject> mine, theirs;
        anchor->getExtensions(mine);
        {
            // The copy has a lock of its own, which the level held on the original does not cover,
            // so reading it takes a separate one.
            const ZOLSharedHandle<ZOLExtendibleObject> reading(copy, kRead);
            copy->getExtensions(theirs);
        }
        // The sizes are compared first; the loop below stops as soon as they differ and so never
        // runs the second iterator past its end.
        bool same =
            mine.size() == theirs.size() && !copy->sharesLockWith(groups[held.group].anchor);
        for (auto a = mine.begin(), b = theirs.begin(); same && a != mine.end(); ++a, ++b) {
            // Paired in list order, the extensions must have the same class but be different
            // objects, and the cloned ones must be on the copy's lock.
            same = (*a)->getClassID() == (*b)->getClassID() && !(*a == *b) &&
                   (*b)->sharesLockWith(copy);
        }
        if (!same) ++mismatches;
        // The references to the cloned extensions go before the copy is destroyed.
        theirs.clear();
        ZOLExtendibleObject::destroy(copy);
        ++totals.entityClones;
    }

    // A copy of one extension onto the anchor of a higher group.
    void cloneExtension(Held& held) {
        if (held.group + 1 >= kGroups) return;
        step("cloneExtension");
        ZOLSharedVector<ZOLExtensionObject> extensions;
        groups[held.group].anchor->getExtensions(extensions);
        if (extensions.empty()) return;
        // A group above the held one, because binding the clone takes that group's lock: from
        // group 0 it is 1 or 2, from group 1 it is 2.
        const int target = held.group + 1 + pick(kGroups - held.group - 1);
        try {
            ZOLExtensionObject::clone(
                extensions[static_cast<std::size_t>(pick(static_cast<int>(extensions.size())))],
                ZOLDynamicObject::CopyDefault, groups[target].anchor);
            ++totals.extensionClones;
        } catch (const ZOLEAlreadyRegistered&) {
            ++totals.cloneRefusals;
        }
    }

    int index;
    long operations;
    long done = 0;
};

// ---- the check ----

struct TxnPosts {
    // A set, because an event posted twice in one transaction is delivered once, whereas
    // notifications are kept one by one in their order.
    Mask events;
    std::vector<std::pair<int, std::uint64_t>> notes;  // class and id, in posting order
};

using PostIndex = std::map<std::pair<int, std::uint64_t>, std::map<Seq, TxnPosts>>;

PostIndex indexPosts(const std::vector<std::unique_ptr<Worker>>& workers, const ThreadLog& main) {
    PostIndex index;
    auto add = [&](const ThreadLog& log) {
        for (const Post& post : log.posts) {
            // Creates the entry at the first post. The posts of one transaction were made by the
            // one thread that held the group, so they stand in a single log and keep their order
            // when the logs are added in turn.
            TxnPosts& txn = index[{post.group, post.agent}][post.seq];
            if (post.noteClass < 0) {
                txn.events.set(static_cast<std::size_t>(post.value));
            } else {
                txn.notes.emplace_back(post.noteClass, post.value);
            }
        }
    };
    for (const auto& worker : workers) add(worker->log);
    add(main);
    return index;
}

// What one subscription should have received, from the posts alone.
std::vector<Subscription::Call> expectedCalls(const Subscription& r, const PostIndex& index) {
    std::vector<Subscription::Call> expected;
    auto found = index.find({r.group, r.agent});
    if (found == index.end()) return expected;
    // A countdown of 0 counts as 1, and a negative one as no limit: it stays at -1 and never
    // reaches the 0 that ends the loop.
    int remaining = r.count < 0 ? -1 : std::max(r.count, 1);
    for (auto txn = found->second.lower_bound(r.begin);
         txn != found->second.end() && txn->first < r.end && remaining != 0; ++txn) {
        if (r.noteClass < 0) {
            // All events of a transaction arrive in one call, reduced to the mask: events 1, 3 and
            // 3 with mask 1010 give the single value 10. A transaction without a match makes no
            // call and uses up nothing of the countdown.
            const Mask match = txn->second.events & r.mask;
            if (match.none()) continue;
            expected.push_back({txn->first, match.to_ullong()});
        } else {
            // For notifications the countdown falls with any transaction that had one, whatever
            // its class. With a count of 2 and transactions posting NoteB, NoteA and NoteA, a
            // NoteA subscription hears just the second.
            if (txn->second.notes.empty()) continue;
            for (const auto& [noteClass, id] : txn->second.notes) {
                if (noteClass == r.noteClass) expected.push_back({txn->first, id});
            }
        }
        if (remaining > 0) --remaining;
    }
    // A listener that removes itself may do so in the middle of a transaction, so the surplus of
    // that last transaction is cut off here.
    if (r.removeAfter != 0 && expected.size() > static_cast<std::size_t>(r.removeAfter)) {
        expected.resize(static_cast<std::size_t>(r.removeAfter));
    }
    return expected;
}

long checkDeliveries(const PostIndex& index, long& calls) {
    long failures = 0;
    for (const auto& record : records) {
        const Subscription& r = *record;
        const std::vector<Subscription::Call> expected = expectedCalls(r, index);
        calls += static_cast<long>(r.calls.size());
        bool same = expected.size() == r.calls.size();
        for (std::size_t i = 0; same && i < expected.size(); ++i) {
            same = expected[i].seq == r.calls[i].seq && expected[i].value == r.calls[i].value;
        }
        // Checks the self-removal against itself: exactly as many calls as were agreed, and an end
        // right after the transaction of the last one.
        if (r.selfRemoved && (r.calls.size() != static_cast<std::size_t>(r.removeAfter) ||
                              r.calls.back().seq + 1 != r.end)) {
            same = false;
        }
        if (same) continue;
        // All failures are counted but five are described, so that a general fault does not bury
        // the report.
        if (++failures <= 5) {
            std::fprintf(
                stderr,
                "zol_stress: subscription of group %d (listener in %d) to agent %llu, %s, "
                "count %d, removeAfter %d, from txn %llu to %llu: expected %zu calls, got %zu\n",
                r.group, r.listenerGroup, static_cast<unsigned long long>(r.agent),
                r.noteClass < 0 ? "events" : (r.noteClass == 0 ? "NoteA" : "NoteB"), r.count,
                r.removeAfter, static_cast<unsigned long long>(r.begin),
                static_cast<unsigned long long>(r.end), expected.size(), r.calls.size());
            const std::size_t shown =
                std::min<std::size_t>(8, std::max(expected.size(), r.calls.size()));
            for (std::size_t i = 0; i < shown; ++i) {
                // The composed strings are temporaries that live until the whole call has
                // returned, which keeps the pointers from c_str valid while they are printed.
                std::fprintf(stderr, "zol_stress:     %zu: expected %s, got %s\n", i,
                             i < expected.size() ? (std::to_string(expected[i].seq) + "/" +
                                                    std::to_string(expected[i].value))
                                                       .c_str()
                                                 : "-",
                             i < r.calls.size() ? (std::to_string(r.calls[i].seq) + "/" +
                                                   std::to_string(r.calls[i].value))
                                                      .c_str()
                                                : "-");
            }
        }
    }
    return failures;
}

long envNumber(const char* name, long fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // Text without a leading number, zero and negative values fall back like an unset variable;
    // 12x is read as 12.
    return end != text && value > 0 ? value : fallback;
}

long defaultOperations() {
    // The core count may be reported as 0 when it is unknown, which the lower limit turns into 2.
    // Two cores give 100000 * 2 / 8, or 25000 operations with the default setting, and eight or
    // more the full 100000.
    const long cores = std::clamp(static_cast<long>(std::thread::hardware_concurrency()), 2L,
                                  static_cast<long>(kThreads));
    return ZOL_STRESS_DEFAULT_OPS * cores / kThreads;
}

// Whether another thread can take and give back the write level of `group`.
bool lockIsFree(int group) {
    std::atomic<bool> taken{false};
    // It has to be another thread: a level left over on the calling thread would let that thread
    // nest in it and pass.
    std::thread probe([&] {
        ThreadLog log;
        currentLog = &log;
        const ZOLSharedHandle<StressEntity> locked(groups[group].anchor, kWrite);
        taken = true;
    });
    probe.join();
    return taken.load();
}

}  // namespace

int main() {
    const long operations = envNumber("ZOL_STRESS_OPS", defaultOperations());
    const unsigned long seed = static_cast<unsigned long>(envNumber("ZOL_STRESS_SEED", 20261222));
    const std::chrono::seconds stall(envNumber("ZOL_STRESS_STALL_SECONDS", 120));
    ThreadLog mainLog;
    mainLog.random.seed(seed);
    // The main thread needs a log as well, as it takes and releases write levels during the
    // teardown.
    currentLog = &mainLog;

    for (int g = 0; g < kGroups; ++g) {
        groups[g].index = g;
        groups[g].anchor = new StressEntity();
        // The numbering hook is installed before any worker starts, so no transaction of the run
        // goes uncounted.
        groups[g].anchor->anchor(&groups[g]);
    }

    std::vector<std::unique_ptr<Worker>> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.push_back(std::make_unique<Worker>(t, operations));
        // Each thread has its own sequence, repeated when the same seed is given. How the threads
        // interleave still differs from run to run.
        workers.back()->log.random.seed(seed * 7919 + static_cast<unsigned long>(t));
    }
    const auto start = std::chrono::steady_clock::now();
    {
        // Lives around the threads and ends after they have been joined, so it watches the whole
        // run and none of the checks that follow.
        Watchdog watchdog(stall);
        std::vector<std::thread> threads;
        for (auto& worker : workers) threads.emplace_back([&worker] { worker->run(); });
        for (std::thread& thread : threads) thread.join();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    long failures = 0;
    // Counts and goes on, so one run reports all the checks that fail.
    auto fail = [&](const char* what) {
        std::fprintf(stderr, "zol_stress: FAILED: %s\n", what);
        ++failures;
    };

    // Every mutex is free, and each group's clients are its anchor, its
    // extensions and the listeners that live in it.
    std::size_t listenersIn[kGroups] = {};
    for (const GroupState& state : groups) {
        // Counted by the group the listener lives in, not by the agent's, because it is the
        // listener's own lock that lists it as a client.
        for (const auto& entry : state.active) ++listenersIn[entry.record->listenerGroup];
    }
    for (int g = 0; g < kGroups; ++g) {
        if (groups[g].anchor->getNestingLevel() != 0 || !lockIsFree(g))
            fail("a mutex is still held");
        ZOLSharedVector<ZOLExtensionObject> extensions;
        groups[g].anchor->getExtensions(extensions);
        // With three extensions and five listeners the mutex must have nine clients. More would
        // mean that an object stayed behind, fewer that one was lost while still in use.
        if (groups[g].anchor->getSharedMutex()->getClients().size() !=
            1 + extensions.size() + listenersIn[g]) {
            fail("a group's client list does not match its members");
        }
    }

    long calls = 0;
    const PostIndex index = indexPosts(workers, mainLog);
    const long wrong = checkDeliveries(index, calls);
    if (wrong != 0) {
        std::fprintf(stderr,
                     "zol_stress: %ld of %zu subscriptions received other than was posted\n", wrong,
                     records.size());
        fail("deliveries differ from the posts");
    }
    if (violations.load() != 0) fail("a hook or handler reached an object being destroyed");
    if (mismatches.load() != 0) fail("a handler or query saw the wrong object");

    // Teardown: end every subscription, orphan every extension, destroy the anchors.
    for (int g = kGroups - 1; g >= 0; --g) {
        const ZOLSharedHandle<StressEntity> locked(groups[g].anchor, kWrite);
        // Clearing the entries releases the listeners while the group is locked, before its
        // extensions are removed.
        groups[g].active.clear();
        groups[g].anchor->removeExtensions();
    }
    for (GroupState& state : groups) {
        ZOLSharedHandle<ZOLExtendibleObject> anchor(state.anchor);
        // The group's handle goes first, so that the local one, of the type destroy takes, is the
        // last held here.
        state.anchor = nullptr;
        ZOLExtendibleObject::destroy(anchor);
    }
    // Covers notifications, anchors, extensions and listeners together, clones included, so a leak
    // anywhere in the run shows up here.
    if (liveObjects.load() != 0) {
        std::fprintf(stderr, "zol_stress: %ld test objects are still alive\n", liveObjects.load());
        fail("objects were not deleted");
    }

    long posts = 0;
    for (const auto& worker : workers) posts += static_cast<long>(worker->log.posts.size());
    std::printf(
        "zol_stress: %d threads x %ld operations (%ld in all), %d lock groups, seed %lu, "
        "%.2f s\n",
        kThreads, operations, kThreads * operations, kGroups, seed, seconds);
    std::printf(
        "zol_stress: %ld transactions; %ld events and %ld notifications posted, %ld by "
        "cascades; %ld deliveries checked\n",
        totals.transactions.load(), totals.eventPosts.load(), totals.notePosts.load(),
        totals.cascadePosts.load(), calls);
    std::printf(
        "zol_stress: %ld subscriptions (%ld removed by threads, %ld by themselves); "
        "%ld extensions bound (%ld refused), %ld removed; clones: %ld entities, %ld "
        "extensions (%ld refused); %ld nested levels, %ld queries\n",
        totals.subscriptions.load(), totals.unsubscriptions.load(), totals.selfRemovals.load(),
        totals.bound.load(), totals.refused.load(), totals.removed.load(),
        totals.entityClones.load(), totals.extensionClones.load(), totals.cloneRefusals.load(),
        totals.nestedLevels.load(), totals.queries.load());
    (void)posts;
    if (failures != 0) {
        std::printf("zol_stress: %ld checks failed\n", failures);
        return EXIT_FAILURE;
    }
    std::printf("zol_stress: all checks passed\n");
    return EXIT_SUCCESS;
}
