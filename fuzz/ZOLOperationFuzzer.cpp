// SPDX-License-Identifier: Apache-2.0
// ZOLOperationFuzzer.cpp
//
// libFuzzer harness. The input is read as a sequence of operations on a few
// agents, extendible objects and extensions in a few lock groups: creation,
// nested read and write levels, posting and cancelling events and
// notifications, subscriptions with countdowns, notification and transaction
// hooks, binding, removing, cloning and destroying extensions, delivery
// passes and their follow-up passes; scoped subscriptions whose callables
// subscribe, unsubscribe, re-post and throw from inside their call, queued
// subscriptions on a manual executor, and blocking; and, on a document with
// an undo stack of its own, write transactions (committed, abandoned,
// nested, refused from a handler) and undo and redo with merging. Everything
// runs on one thread (libFuzzer is unreliable with persistent threads).
// After every operation the library is compared with a small reference
// model: every callback made and its order and lock levels, the registries
// in class-ID order, the pending state, the nesting levels, each lock
// group's clients, the reference counts and the live objects. A mismatch
// aborts with a message.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ZOLObjectModel.h"
#include "ZOLScopeExit.h"

namespace {

using Mask = std::bitset<64>;
using AgentRef = ZOLSharedConstPointer<ZOLNotificationAgent>;
using Trigger = ZOLSharedObject::TransactionTrigger;
using ObjectHandle = ZOLSharedHandle<ZOLSharedObject>;

// Aborts rather than throws, so that no handler in the harness or the library can swallow a
// mismatch; libFuzzer reports the abort as a crash and keeps the input that led to it. Because it
// does not return, code after a failed check may rely on what was checked.
[[noreturn]] void mismatch(const std::string& what) {
    std::fprintf(stderr, "model mismatch: %s\n", what.c_str());
    std::abort();
}

// The message is an ordinary argument, so it is built even when the check passes. An expression in
// it must therefore be valid in both cases; see how adopt() guards its iterator inside the
// message.
void check(bool ok, const std::string& what) {
    if (!ok) mismatch(what);
}

// ---- what the callbacks record ----

/// One callback as it happened: an event handler ('e'), a notification
/// handler ('n'), a notification hook ('h'), a transaction hook ('t') or
/// bindMembers ('b'), with the levels of the callee's and the agent's groups.
struct Call {
    // Two more letters occur: 'l' for the callable of a scoped subscription and 'q' for a queued
    // subscription's task that the manual executor ran.
    char kind;
    int object;
    // The id of the notifying agent, or -1 where the callback has none to name: hooks, bindMembers
    // and queued tasks. The last field, agentLevel, is then 0.
    int agent;
    // Its meaning depends on the kind: the handler's or hook's index (0 or 1), the trigger's value
    // for 't', the token id for 'l' and 'q', and 0 for 'b'.
    int which;
    // The matched events as a mask for 'e', 'l' and 'q', the serial of the notification for 'n',
    // and 0 for the other kinds.
    std::uint64_t payload;
    // Signed as in MGroup: -2 is a write level with one more level nested in it, 2 the same for a
    // read level, and 0 means not locked.
    int level;
    int agentLevel;
    // Compares the fields one by one, so comparing two vectors of calls checks the order, the
    // payloads and the lock levels in one go.
    bool operator==(const Call&) const = default;
};

// The text fits its buffer: five ints of up to 11 characters, 16 hex digits, the kind and 36 fixed
// characters make 108, plus the terminator. A new field in Call needs this sum done again, as
// snprintf cuts off what does not fit.
std::string describe(const Call& c) {
    char text[128];
    std::snprintf(text, sizeof text, "%c obj=%d agent=%d which=%d payload=%llx level=%d/%d", c.kind,
                  c.object, c.agent, c.which, static_cast<unsigned long long>(c.payload), c.level,
                  c.agentLevel);
    return text;
}

// The real callbacks append here while the model fills Model::expected; Harness::compare() checks
// one against the other and then empties both, so a difference is reported after the operation
// that caused it.
std::vector<Call> calls;
// Keyed by the address of the ZOLSharedObject part. The entry goes when the object does, so a
// later object at the same address is not mistaken for the earlier one.
std::map<const ZOLSharedObject*, int> idOf;
// Must run in step with the indexes of Model::objects: the model has to create its objects in the
// order in which the library constructs the real ones, or the two sides name different objects by
// one id.
int nextId = 0;
// This counter and liveNotes are not reset between inputs. Teardown insists that both are back at
// 0, and the next input starts from that.
int liveObjects = 0;
int liveNotes = 0;

/// Gives its object the next id and counts it while it lives.
class Token {
  public:
    // Runs from a member initializer while the owner is still being constructed, so it stores the
    // address and calls nothing on the object.
    explicit Token(const ZOLSharedObject* self_) : id(nextId++), self(self_) {
        idOf[self] = id;
        ++liveObjects;
    }
    ~Token() {
        idOf.erase(self);
        --liveObjects;
    }
    // A copied token would enter one address twice and count one object twice. The copy
    // constructors of the harness classes do not name their token, so its default initializer runs
    // and a clone gets an id of its own.
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;

    const int id;

  private:
    const ZOLSharedObject* self;
};

// Turns the agent passed to a callback into its id. The check comes before the dereference, and
// mismatch() does not return, so the end iterator is not read.
int agentId(const AgentRef& agent) {
    auto found = idOf.find(agent.get());
    check(found != idOf.end(), "a callback got an unknown agent");
    return found->second;
}

// Its constructors and destructor count the instances. Harness::compare() expects one live
// instance for each pending notification in the model, so a leaked copy shows up there, as does
// one freed too early.
class FNoteA : public ZOLNotificationBase {
    ZOL_DECLARE_CLASS(FNoteA)

  public:
    explicit FNoteA(std::uint64_t serial_) : serial(serial_) { ++liveNotes; }
    ~FNoteA() override { --liveNotes; }
    std::uint64_t serial = 0;

  protected:
    FNoteA() { ++liveNotes; }
    // The serial goes along with the copy, so a handler that is given a copy of the posted
    // temporary still reports which post it was.
    FNoteA(const FNoteA& source, CopyMode mode)
        : ZOLNotificationBase(source, mode), serial(source.serial) {
        ++liveNotes;
    }
};

// Counted through its base, so it needs no counter of its own. In the model a notification meets
// subscriptions by its exact record: one made for FNoteA does not hear an FNoteB, although FNoteB
// derives from it.
class FNoteB : public FNoteA {
    ZOL_DECLARE_CLASS(FNoteB)

  public:
    explicit FNoteB(std::uint64_t serial_) : FNoteA(serial_) {}

  protected:
    FNoteB() = default;
    FNoteB(const FNoteB& source, CopyMode mode) : FNoteA(source, mode) {}
};

// One cast serves both notification classes, since FNoteB derives from FNoteA. A bare base
// notification would fail here; the harness posts none.
std::uint64_t serialOf(const ZOLNotificationBase* note) {
    const auto* typed = dynamic_cast<const FNoteA*>(note);
    check(typed != nullptr, "a handler got a notification of an unknown class");
    return typed->serial;
}

// The callbacks and the protected members that the harness drives, the same
// in every class below.
#define FUZZ_MEMBERS(X)                                                                            \
  public:                                                                                          \
    using ZOLNotificationAgent::addNotificationHook;                                               \
    using ZOLNotificationAgent::addTransactionHook;                                                \
    using ZOLNotificationAgent::cancelEvent;                                                       \
    using ZOLNotificationAgent::cancelEvents;                                                      \
    using ZOLNotificationAgent::cancelNotification;                                                \
    using ZOLNotificationAgent::cancelNotifications;                                               \
    using ZOLNotificationAgent::getEvents;                                                         \
    using ZOLNotificationAgent::postEvent;                                                         \
    using ZOLNotificationAgent::postNotification;                                                  \
    using ZOLNotificationAgent::removeNotificationHook;                                            \
    using ZOLNotificationAgent::removeTransactionHook;                                             \
    using ZOLNotificationAgent::testNotification;                                                  \
    void orphan() {                                                                                \
        orphanObject();                                                                            \
    }                                                                                              \
    int fuzzId() const {                                                                           \
        return token.id;                                                                           \
    }                                                                                              \
    void onEvent0(const AgentRef& a, const Mask& m) {                                              \
        onEvents(0, a, m);                                                                         \
    }                                                                                              \
    void onEvent1(const AgentRef& a, const Mask& m) {                                              \
        onEvents(1, a, m);                                                                         \
    }                                                                                              \
    void onNote0(const AgentRef& a, const ZOLNotificationBase* n) {                                \
        onNote(0, a, n);                                                                           \
    }                                                                                              \
    void onNote1(const AgentRef& a, const ZOLNotificationBase* n) {                                \
        onNote(1, a, n);                                                                           \
    }                                                                                              \
    void onHook0() {                                                                               \
        calls.push_back({'h', token.id, -1, 0, 0, getNestingLevel(), 0});                          \
    }                                                                                              \
    void onHook1() {                                                                               \
        calls.push_back({'h', token.id, -1, 1, 0, getNestingLevel(), 0});                          \
    }                                                                                              \
    void onTxn(Trigger t) {                                                                        \
        calls.push_back({'t', token.id, -1, static_cast<int>(t), 0, getNestingLevel(), 0});        \
    }                                                                                              \
    EventHandler eventHandler(int k) {                                                             \
        return ZOLMakeFunctor(static_cast<EventHandler*>(nullptr), this,                           \
                              k == 0 ? &X::onEvent0 : &X::onEvent1);                               \
    }                                                                                              \
    NotificationHandler noteHandler(int k) {                                                       \
        return ZOLMakeFunctor(static_cast<NotificationHandler*>(nullptr), this,                    \
                              k == 0 ? &X::onNote0 : &X::onNote1);                                 \
    }                                                                                              \
    ZOLFunctor0 notificationHook(int k) {                                                          \
        return ZOLMakeFunctor(NotificationHookNil, this, k == 0 ? &X::onHook0 : &X::onHook1);      \
    }                                                                                              \
    ZOLFunctor1<Trigger> txnHook() {                                                               \
        return ZOLMakeFunctor(TransactionHookNil, this, &X::onTxn);                                \
    }                                                                                              \
                                                                                                   \
  private:                                                                                         \
    void onEvents(int k, const AgentRef& a, const Mask& m) {                                       \
        calls.push_back({'e', token.id, agentId(a), k, m.to_ullong(), getNestingLevel(),           \
                         a->getNestingLevel()});                                                   \
    }                                                                                              \
    void onNote(int k, const AgentRef& a, const ZOLNotificationBase* n) {                          \
        calls.push_back(                                                                           \
            {'n', token.id, agentId(a), k, serialOf(n), getNestingLevel(), a->getNestingLevel()}); \
    }                                                                                              \
    Token token{this};

class FAgent : public ZOLNotificationAgent {
    ZOL_DECLARE_CLASS(FAgent)
    FUZZ_MEMBERS(FAgent)

  public:
    // With false the agent starts without a mutex, which the model writes as group -1. It can
    // still be posted to, but cannot be locked or deliver until join() puts it in a group.
    explicit FAgent(bool privateLock = true) : ZOLNotificationAgent(privateLock) {}
    // Opens the protected assignLock to the harness. Harness::join() calls it only when no lock
    // entry was taken through this agent, because unlock() finds the group to release by the
    // object's current group.
    void join(ObjectHandle other) { assignLock(other); }

  protected:
    // Leaves the token to its default initializer, so a copy takes the next id instead of the
    // source's.
    FAgent(const FAgent& source, CopyMode mode) : ZOLNotificationAgent(source, mode) {}
    ~FAgent() override = default;
};

// Constructed with a lock group of its own, unlike the extensions, which take over the group of
// the extendible object they are bound to.
class FExtendible : public ZOLExtendibleObject {
    ZOL_DECLARE_CLASS(FExtendible)
    FUZZ_MEMBERS(FExtendible)

  public:
    FExtendible() = default;

  protected:
    FExtendible(const FExtendible& source, CopyMode mode) : ZOLExtendibleObject(source, mode) {}
    ~FExtendible() override = default;
};

// Starts without a mutex: the model creates extensions with group -1, and binding moves them into
// the extendible object's group.
class FExtA : public ZOLExtensionObject {
    ZOL_DECLARE_SHARED_CLASS(FExtA)
    FUZZ_MEMBERS(FExtA)

  public:
    using ZOLExtensionObject::bindExtension;
    FExtA() = default;

  protected:
    FExtA(const FExtA& source, CopyMode mode) : ZOLExtensionObject(source, mode) {}
    ~FExtA() noexcept override = default;
    // Model::bind() expects this call after the binding has released its own write level. The
    // level recorded is thus 0, unless the harness holds the group through a lock of its own at
    // that moment.
    void bindMembers() override {
        calls.push_back({'b', token.id, -1, 0, 0, getNestingLevel(), 0});
    }
};

class FExtB : public ZOLExtensionObject {
    ZOL_DECLARE_SHARED_CLASS(FExtB)
    FUZZ_MEMBERS(FExtB)

  public:
    using ZOLExtensionObject::bindExtension;
    FExtB() = default;

  protected:
    FExtB(const FExtB& source, CopyMode mode) : ZOLExtensionObject(source, mode) {}
    ~FExtB() noexcept override = default;
    void bindMembers() override {
        calls.push_back({'b', token.id, -1, 0, 0, getNestingLevel(), 0});
    }
};

/// Derived from FExtA in its record too, so lookups by FExtA's record find it.
class FExtC : public FExtA {
    ZOL_DECLARE_SHARED_CLASS(FExtC)

  public:
    // FUZZ_MEMBERS is not repeated in this class: a second Token would give one object two ids and
    // count it twice. It uses the members of its FExtA part, which is why Harness::with() treats
    // ExtC like ExtA.
    FExtC() = default;

  protected:
    FExtC(const FExtC& source, CopyMode mode) : FExtA(source, mode) {}
    ~FExtC() noexcept override = default;
};

ZOL_IMPLEMENT_CLASS(FNoteA, ZOLNotificationBase)
ZOL_IMPLEMENT_CLASS(FNoteB, FNoteA)
ZOL_IMPLEMENT_CLASS(FAgent, ZOLNotificationAgent)
ZOL_IMPLEMENT_CLASS(FExtendible, ZOLExtendibleObject)
// Class-ID order: C, A, B.
ZOL_IMPLEMENT_SHARED_CLASS(FExtA, ZOLExtensionObject, "11111111-0000-4000-8000-00000000000a")
ZOL_IMPLEMENT_SHARED_CLASS(FExtB, ZOLExtensionObject, "22222222-0000-4000-8000-00000000000b")
ZOL_IMPLEMENT_SHARED_CLASS(FExtC, FExtA, "00000000-0000-4000-8000-00000000000c")

// ---- the reference model ----

enum Kind { Agent, Extendible, ExtA, ExtB, ExtC };

// Tells the kinds that can be bound to an extendible object from the rest. In the model these are
// also the kinds that start without a group.
bool isExtension(Kind k) {
    return k == ExtA || k == ExtB || k == ExtC;
}
/// Position of an extension class in class-ID order.
int idRank(Kind k) {
    // Follows from the first digits of the class IDs given above, 0 for C, 1 for A and 2 for B.
    // Changing an ID there means changing this rank and classIdOfRank() as well, or the registries
    // compare in the wrong order.
    return k == ExtC ? 0 : k == ExtA ? 1 : 2;
}
// The inverse of idRank(), used to ask the library for the class that the model looks up by rank.
const ZOLUUID& classIdOfRank(int rank) {
    return rank == 0 ? FExtC::ClassID() : rank == 1 ? FExtA::ClassID() : FExtB::ClassID();
}

/// The extension records that lookups by record use: 0 every extension,
/// 1 FExtA (and FExtC), 2 FExtB, 3 FExtC.
const ZOLClassInfo& extensionRecord(int r) {
    switch (r) {
        case 1:
            return FExtA::ClassInfo();
        case 2:
            return FExtB::ClassInfo();
        case 3:
            return FExtC::ClassInfo();
        default:
            return ZOLExtensionObject::ClassInfo();
    }
}
// The model's side of extensionRecord(), and the two must agree for each number. Record 1 takes
// ExtC as well as ExtA because FExtC derives from FExtA in its record; record 3 takes ExtC alone.
bool matchesRecord(Kind k, int r) {
    switch (r) {
        case 1:
            return k == ExtA || k == ExtC;
        case 2:
            return k == ExtB;
        case 3:
            return k == ExtC;
        default:
            return true;
    }
}

/// Notification records: 0 FNoteA, 1 FNoteB, 2 the base (never posted).
const ZOLClassInfo& noteRecord(int r) {
    // The base record is there for the misses: subscribing to it, cancelling it or testing for it
    // must not touch pending FNoteA or FNoteB notifications.
    return r == 0   ? FNoteA::ClassInfo()
           : r == 1 ? FNoteB::ClassInfo()
                    : ZOLNotificationBase::ClassInfo();
}

// One event subscription in an agent's list. The position in that list is the order of delivery,
// so entries are appended and are removed without reordering the rest.
struct EventSub {
    int subscriber;
    int handler;  // -1 for a scoped subscription
    std::uint64_t mask;
    // Negative means unlimited. Otherwise it counts the passes that still serve this subscription,
    // with 0 treated like 1: both end after the first one. See countDown().
    int remaining;
    // Settled when the subscription is made and left alone afterwards, even when join() or a
    // binding later moves one of the two objects to another group. It decides whether a pass takes
    // the subscriber's lock.
    bool sharesLock;
    int token = -1;        // the scoped subscription's token
    int action = 0;        // what its callable does (ScopedAction)
    bool queued = false;   // served by the manual executor
    bool blocked = false;  // its token is blocked
    bool removed = false;  // ended during the pass that is being modelled
};

/// What a scoped subscription's callable does from inside its call, besides
/// recording it: the changes only inside a write transaction of its agent.
enum ScopedAction { Record, SubscribeAnother, ResetAnother, ResetItself, Repost, Throw, Actions };

/// A scoped subscription's token, as the model sees it.
struct MToken {
    int agent;
    int subscriber;
    bool queued;
    // Blocks nest: after two blocks and one unblock the count is 1 and the subscription stays
    // quiet.
    int blocks = 0;
    bool held = true;         // the harness holds the token
    bool cancelled = false;   // its tasks do nothing
    bool orphanSeen = false;  // a task found the subscriber orphaned
};

/// A task handed to the manual executor.
struct MTask {
    int token;
    // A task waiting in the queue keeps its subscriber referenced, and references() counts it,
    // even when the subscription that produced it has already ended.
    int subscriber;
    std::uint64_t events;
};

// Limits the tokens held at one time. Callables add subscriptions from inside passes, so without a
// cap an input could make the passes grow without end.
constexpr std::size_t kMostTokens = 12;
// The highest event that fits a 64-bit mask. A Repost callable posts it unless its own match
// contains it, so a follow-up pass that serves just this event posts nothing more and the chain of
// passes ends.
constexpr unsigned kRepostEvent = 63;

// Has no sharesLock field: a notification pass takes the subscriber's write level for each
// matching notification, also when subscriber and agent are in the same group.
struct NoteSub {
    int subscriber;
    int handler;
    int record;
    int remaining;
};

// The record decides who hears it; the serial, unique within an input, tells apart two pending
// notifications of one class.
struct PendingNote {
    int record;
    std::uint64_t serial;
};

struct MObject {
    Kind kind;
    // Turns false for a cloned extension whose binding was refused, which the library destroys
    // again. An object that was orphaned stays alive, since the harness keeps its handle and goes
    // on testing it.
    bool alive = true;
    bool held = true;  // the harness holds a handle on it
    // An index into Model::groups, or -1 while the object has no mutex.
    int group = -1;
    bool orphaned = false;
    std::uint64_t pendingEvents = 0;
    std::vector<PendingNote> pendingNotes;
    std::vector<EventSub> eventSubs;
    std::vector<NoteSub> noteSubs;
    std::vector<int> notificationHooks;
    bool txnHook = false;
    std::vector<int> registration;          // extendible: extensions in registration order
    // A lookup by record keeps its result, and the handles in it count as references to the
    // extensions. A change of the registration must clear it, or the reference counts and later
    // lookups would be wrong.
    std::map<int, std::vector<int>> cache;  // extendible: cached lookups by record
    int extendible = -1;                    // extension: its extendible object
};

// Objects that share one mutex. Clients are listed in the order they joined, which is the order in
// which hooks run and deliveries are made when a write transaction ends.
struct MGroup {
    std::vector<int> clients;
    // Negative while write-locked, positive while read-locked; its size is the nesting depth over
    // all objects of the group together.
    int level = 0;
};

// The entry at index i belongs to the handle at index i of Harness::lockHandles. Adding to or
// erasing from one without the other would release the wrong lock.
struct LockEntry {
    int object;
    bool write;
};

// Predicts what the library does, one function for each library operation. Ids are indexes into
// objects, from which nothing is erased, so an id stays valid for the whole input. Callbacks are
// not called here but written to expected.
class Model {
  public:
    std::vector<MObject> objects;
    std::vector<MGroup> groups;
    std::vector<LockEntry> locks;
    std::vector<Call> expected;
    std::uint64_t nextSerial = 1;
    // Entries stay after the harness has dropped a token, with held set to false: tasks still in
    // the queue look up here whether they were cancelled.
    std::map<int, MToken> tokens;  // every token the harness holds
    std::deque<MTask> tasks;
    // Kept equal to Harness::nextToken, since token ids appear in the recorded calls.
    int nextToken = 0;
    // While this is above 0, an ended subscription is marked but left in its list, because
    // dispatchEvents() walks that list by index.
    int walking = 0;  // event passes being modelled

    // The returned id equals the one the real object's Token takes, provided this runs in the
    // order of the real constructions. A private lock makes the object the first client of a new
    // group.
    int create(Kind kind, bool privateLock) {
        MObject object;
        object.kind = kind;
        objects.push_back(object);
        const int id = static_cast<int>(objects.size()) - 1;
        if (privateLock) {
            groups.push_back(MGroup{{id}, 0});
            objects[id].group = static_cast<int>(groups.size()) - 1;
        }
        return id;
    }

    int level(int id) const {
        const int g = objects[id].group;
        return g < 0 ? 0 : groups[g].level;
    }

    // ---- locks and transactions ----

    void acquire(int g, bool write) {
        // Takes one level. The outermost request decides the kind and nested ones only deepen it:
        // a read inside a write goes from -1 to -2, and a write inside a read from 1 to 2, which
        // begins no transaction.
        MGroup& group = groups[g];
        if (group.level == 0) {
            group.level = write ? -1 : 1;
            // Comes after the level is set, so the hooks that run at the beginning of a
            // transaction see level -1.
            if (write) txnBegin(g);
        } else {
            group.level += group.level < 0 ? -1 : 1;
        }
    }

    void release(int g) {
        // The transaction ends while its write level is still held, so the hooks and the
        // deliveries run at -1 or deeper. Lowering the level first would make them record the
        // wrong levels. The group must be held: from level 0 the next line would go up to 1.
        if (groups[g].level == -1) txnEnd(g);
        groups[g].level += groups[g].level > 0 ? -1 : 1;
    }

    void txnBegin(int g) {
        const std::vector<int> clients = groups[g].clients;
        for (int c : clients) {
            MObject& object = objects[c];
            if (!object.orphaned) {
                // A new transaction starts clean: what was posted to a client outside a write
                // transaction, and not delivered since, is dropped here. An orphaned client is
                // passed over and keeps what was posted to it after it was orphaned.
                object.pendingEvents = 0;
                object.pendingNotes.clear();
            }
            // The hook belongs to orphaned clients too. The 0 in the fourth field stands for the
            // beginning of a transaction; txnEnd() writes 1.
            if (object.txnHook) expected.push_back({'t', c, -1, 0, 0, groups[g].level, 0});
        }
    }

    void txnEnd(int g) {
        const std::vector<int> clients = groups[g].clients;
        // Works client by client: the first client's hook and deliveries come before the second
        // client's hook. Running the hooks of the whole group first would give another order of
        // calls.
        for (int c : clients) {
            if (objects[c].txnHook) expected.push_back({'t', c, -1, 1, 0, groups[g].level, 0});
            if (!objects[c].orphaned) passes(c);
        }
    }

    // ---- delivery ----

    bool pending(int a) const {
        return objects[a].pendingEvents != 0 || !objects[a].pendingNotes.empty();
    }

    /// A pass and the follow-up passes for what its callbacks posted; false
    /// when one needs the agent's lock and the agent has none.
    bool passes(int a) {
        // The first pass is made even when nothing is pending, so the notification hooks run at
        // the end of each write transaction. The passes after it need something posted meanwhile.
        if (!pass(a)) return false;
        while (pending(a) && !objects[a].orphaned) {
            if (!pass(a)) return false;
        }
        return true;
    }

    /// A pass; false when it needs the agent's lock and the agent has none.
    bool pass(int a) {
        // The order within a pass is fixed: the hooks, then the notifications, then the events. A
        // pass that fails for want of a lock has run its hooks by then, so they are expected
        // before false is returned.
        for (int hook : objects[a].notificationHooks)
            expected.push_back({'h', a, -1, hook, 0, level(a), 0});
        if (!objects[a].pendingNotes.empty()) {
            if (objects[a].group < 0) return false;
            dispatchNotes(a);
        }
        if (objects[a].pendingEvents != 0) {
            if (objects[a].group < 0) return false;
            dispatchEvents(a);
        }
        return true;
    }

    template <class Sub>
    static bool countDown(Sub& sub) {
        // Called after a subscription has been served; true means it ends now. From 3 it returns
        // false, false and true, so three passes are heard. From 0 nothing is subtracted and the
        // answer is true at once, as it is from 1.
        if (sub.remaining < 0) return false;
        if (sub.remaining > 0) --sub.remaining;
        return sub.remaining == 0;
    }

    void dispatchNotes(int a) {
        // Serves the subscriptions one after another, and each hears its notifications in posting
        // order. With notes 7 and 8 pending and two subscribers, the calls are first:7, first:8,
        // second:7, second:8.
        const int g = objects[a].group;
        acquire(g, false);
        // Taken out before the first handler is called, so that anything posted during the pass
        // waits for a follow-up pass.
        const std::vector<PendingNote> taken = objects[a].pendingNotes;
        objects[a].pendingNotes.clear();
        std::vector<bool> ended(objects[a].noteSubs.size(), false);
        for (std::size_t i = 0; i < objects[a].noteSubs.size(); ++i) {
            const NoteSub sub = objects[a].noteSubs[i];
            bool orphaned = false;
            for (const PendingNote& note : taken) {
                if (note.record != sub.record) continue;
                const int sg = objects[sub.subscriber].group;
                // Taken anew for each notification. If the subscriber is in a group that is not
                // held, each call is a whole transaction there, with that group's hooks and
                // deliveries; within the agent's own group it only nests one level deeper.
                acquire(sg, true);
                // An orphaned subscriber is skipped and its subscription retired.
                orphaned = objects[sub.subscriber].orphaned;
                if (!orphaned) {
                    expected.push_back({'n', sub.subscriber, a, sub.handler, note.serial,
                                        groups[sg].level, level(a)});
                }
                release(sg);
                if (orphaned) break;
            }
            // The countdown moves once for each notification pass, whether or not one of the
            // notifications matched. Event subscriptions differ: they count down only when their
            // mask matched.
            ended[i] = orphaned || countDown(objects[a].noteSubs[i]);
        }
        eraseEnded(objects[a].noteSubs, ended);
        release(g);
    }

    // Serves the events taken at the start to the subscriptions present at the start. Callables
    // may add, end or block subscriptions meanwhile, so the loop works with indexes and marks and
    // tidies the list at its end.
    void dispatchEvents(int a) {
        const int g = objects[a].group;
        acquire(g, false);
        // Read and cleared before the first call, so an event posted by a callable is left for the
        // follow-up pass and is not lost.
        const std::uint64_t events = objects[a].pendingEvents;
        objects[a].pendingEvents = 0;
        // Subscriptions added by the callables go past the bound.
        const std::size_t bound = objects[a].eventSubs.size();
        ++walking;
        // A scope guard, because the throw further down leaves this function too; the count would
        // otherwise stay up and resetScoped() would stop erasing.
        const ZOLScopeExit walked([this]() noexcept { --walking; });
        for (std::size_t i = 0; i < bound; ++i) {
            // A copy, since a callable may append to the list and move its elements, leaving a
            // reference dangling.
            const EventSub sub = objects[a].eventSubs[i];
            // A callable served earlier in this pass may have ended or blocked this one. A blocked
            // subscription is skipped before its countdown, so being blocked uses up none of its
            // passes.
            if (sub.removed || sub.blocked) continue;
            const std::uint64_t match = events & sub.mask;
            if (match == 0) continue;
            if (sub.queued) {
                serveQueued(a, i, match);
                continue;
            }
            const int sg = objects[sub.subscriber].group;
            // Taking the write level may begin a transaction in the subscriber's group, and the
            // release below then ends it. With a shared lock the agent's level already covers the
            // subscriber, and the recorded level is one less deep.
            if (!sub.sharesLock) acquire(sg, true);
            bool threw = false;
            // Tested once the lock is held. The subscriber's orphaning does not search the agents
            // it listens to, so its subscriptions are retired here, when one of them is next due.
            if (objects[sub.subscriber].orphaned) {
                objects[a].eventSubs[i].removed = true;  // skipped and retired
            } else {
                // A negative token marks an ordinary handler, reported by its index; a scoped
                // callable is reported by its token id instead.
                const char kind = sub.token < 0 ? 'e' : 'l';
                const int which = sub.token < 0 ? sub.handler : sub.token;
                expected.push_back(
                    {kind, sub.subscriber, a, which, match, level(sub.subscriber), level(a)});
                if (sub.token >= 0) threw = scopedCall(a, sub, match);
            }
            // Released before the exception goes on, so the subscriber's transaction ends in the
            // usual way, with its hooks and deliveries.
            if (!sub.sharesLock) release(sg);
            if (threw) {
                // The pass ends: what ended in it goes, its own countdown stays.
                eraseRemoved(a);
                release(g);
                throw CallableThrew{};
            }
            // Looked up again by index, because the callable may have made the list grow. If it
            // reset its own token, the entry is marked by now and needs no countdown.
            EventSub& after = objects[a].eventSubs[i];
            if (!after.removed && countDown(after)) after.removed = true;
        }
        eraseRemoved(a);
        release(g);
    }

    // Keeps the order of what remains. Run at the end of a pass, or by resetScoped() when no pass
    // is being walked.
    void eraseRemoved(int a) {
        std::vector<EventSub> kept;
        for (const EventSub& sub : objects[a].eventSubs) {
            if (!sub.removed) kept.push_back(sub);
        }
        objects[a].eventSubs = kept;
    }

    // ---- scoped and queued subscriptions ----

    /// What a throwing callable's exception is in the model.
    struct CallableThrew {};

    // The counterpart of the size of Harness::tokens. Both sides compare it with kMostTokens
    // before a callable subscribes another, so the two must stay equal.
    int heldTokens() const {
        int n = 0;
        for (const auto& [id, token] : tokens) n += token.held ? 1 : 0;
        return n;
    }

    /// The live subscription of token `t`, or null.
    EventSub* liveSub(int t) {
        // A subscription that is marked as removed but still in the list counts as gone. The
        // pointer is good until the agent's list next changes.
        for (EventSub& sub : objects[tokens[t].agent].eventSubs) {
            if (sub.token == t && !sub.removed) return &sub;
        }
        return nullptr;
    }

    /// A new token's subscription; the caller holds the agent's write level.
    int addScoped(int a, int s, std::uint64_t mask, int action, int count, bool queued) {
        const int t = nextToken++;
        tokens[t] = MToken{a, s, queued};
        // A queued subscription does not share its lock even inside one group, because its task
        // runs later and takes the subscriber's lock for itself.
        const bool shares = !queued && objects[a].group == objects[s].group;
        objects[a].eventSubs.push_back({s, -1, mask, count, shares, t, action, queued});
        return t;
    }

    /// The token goes: its subscription ends under the agent's write level
    /// while it is live, and its tasks do nothing.
    void resetScoped(int t) {
        // The flags are set whether or not the subscription is still live: one that ran out may
        // have tasks waiting, and these must do nothing once the token is gone.
        tokens[t].held = false;
        tokens[t].cancelled = true;
        // Nothing is left to remove, so no lock is taken and no transaction hook is expected from
        // this reset.
        if (liveSub(t) == nullptr) return;
        const int a = tokens[t].agent;
        const int g = objects[a].group;
        acquire(g, true);
        if (EventSub* sub = liveSub(t)) sub->removed = true;
        // Inside a pass the mark has to do, since erasing would shift the entries under the
        // indexes of dispatchEvents().
        if (walking == 0) eraseRemoved(a);
        // If the level was 0 before, this ends a write transaction, so a reset from outside brings
        // the hooks of the group's clients with it.
        release(g);
    }

    /// The block count reached or left 0: the live subscription follows it.
    void markBlocked(int t, bool blocked) {
        // With the subscription gone the count still changes in the token, but no lock is taken.
        // Otherwise the flag is set under the agent's write level, with the transaction hooks that
        // brings.
        if (liveSub(t) == nullptr) return;
        const int g = objects[tokens[t].agent].group;
        acquire(g, true);
        if (EventSub* sub = liveSub(t)) sub->blocked = blocked;
        release(g);
    }
    void block(int t) {
        // Only the step from 0 to 1 reaches the subscription. A second block raises the count and
        // takes no lock.
        if (tokens[t].blocks++ == 0) markBlocked(t, true);
    }
    void unblock(int t) {
        // An unblock without a block is ignored, so the count does not go below 0.
        if (tokens[t].blocks == 0) return;
        if (--tokens[t].blocks == 0) markBlocked(t, false);
    }

    /// The first token the harness holds on `a` other than `self`, or -1.
    int firstTokenOn(int a, int self) const {
        // The map is walked in ascending ids, as Harness::onScoped() walks tokenAgent, so both
        // sides choose the same token.
        for (const auto& [id, token] : tokens) {
            if (token.held && token.agent == a && id != self) return id;
        }
        return -1;
    }

    /// The callable's own work after its call was recorded; true when it throws.
    bool scopedCall(int a, const EventSub& sub, std::uint64_t match) {
        // Has to follow Harness::onScoped() step by step: the same tests in the same order, or the
        // two sides make different changes from inside one pass.
        if (sub.action == Throw) return true;
        if (sub.action == Repost) {
            // The shift binds before the &, so this tests bit 63 of the match. The event is posted
            // when the bit is clear, and the follow-up passes then deliver it.
            if ((match >> kRepostEvent & 1) == 0) objects[a].pendingEvents |= 1ULL << kRepostEvent;
            return false;
        }
        // A pass under a read level, such as one that notifySubscribers() runs outside a
        // transaction, leaves the subscriptions alone: their changes need the write level, which
        // cannot be reached from a read level.
        if (level(a) >= 0 || objects[a].orphaned) return false;  // changes only in a transaction
        const int g = objects[a].group;
        switch (sub.action) {
            case SubscribeAnother:
                if (heldTokens() < static_cast<int>(kMostTokens)) {
                    acquire(g, true);
                    // Appended past the bound of the running pass, so the new subscription first
                    // hears a later one. Its action is Record, so it starts no further
                    // subscriptions itself.
                    addScoped(a, sub.subscriber, sub.mask, Record, -1, false);
                    release(g);
                }
                break;
            case ResetAnother: {
                const int other = firstTokenOn(a, sub.token);
                if (other >= 0) resetScoped(other);
                break;
            }
            case ResetItself:
                if (tokens[sub.token].held) resetScoped(sub.token);
                break;
            default:
                break;
        }
        return false;
    }

    /// A queued subscription's turn in a pass, with no lock: a task, or its
    /// retirement once a task found its subscriber orphaned.
    void serveQueued(int a, std::size_t i, std::uint64_t match) {
        EventSub& sub = objects[a].eventSubs[i];
        MToken& token = tokens[sub.token];
        // The orphaned subscriber was noticed by a task, not by the pass, which takes no lock of
        // the subscriber. The subscription thus outlives the discovery until its events match once
        // more.
        if (token.orphanSeen) {
            sub.removed = true;
            token.cancelled = true;
            return;
        }
        // Handing over the task is what counts against the countdown. Whether the task later runs
        // or is dropped makes no difference to it.
        tasks.push_back({sub.token, sub.subscriber, match});
        if (countDown(sub)) sub.removed = true;  // run out: the tasks handed over still run
    }

    /// The manual executor runs every task, those handed over meanwhile too.
    void drainTasks() {
        // Loops until the queue is empty, because releasing a subscriber's lock can end a
        // transaction whose deliveries hand over further tasks.
        while (!tasks.empty()) {
            const MTask task = tasks.front();
            tasks.pop_front();
            // A cancelled task is dropped before a lock is taken, so it leaves no trace in the
            // calls. A blocked one or one with an orphaned subscriber does take the lock, and the
            // group's hooks show it.
            if (tokens[task.token].cancelled) continue;
            const int sg = objects[task.subscriber].group;
            acquire(sg, true);
            const bool orphaned = objects[task.subscriber].orphaned;
            if (orphaned) tokens[task.token].orphanSeen = true;
            // Blocking is tested when the task runs, not when it was handed over: a task queued
            // before the block is dropped, and one whose token was unblocked in time is heard.
            if (!tokens[task.token].cancelled && !orphaned && tokens[task.token].blocks == 0) {
                expected.push_back(
                    {'q', task.subscriber, -1, task.token, task.events, level(task.subscriber), 0});
            }
            release(sg);
        }
    }

    template <class List>
    static void eraseEnded(List& list, const std::vector<bool>& ended) {
        // Entries beyond the end of the flags were added after the flags were sized, and are kept.
        List kept;
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i >= ended.size() || !ended[i]) kept.push_back(list[i]);
        }
        list = kept;
    }

    // ---- groups ----

    void assignLock(int id, int g) {
        // Joins the new group before leaving the old one. When both are the same group, the first
        // occurrence is erased and the object moves to the end: with clients 3 and 5, assigning 3
        // again gives 5 and 3.
        const int old = objects[id].group;
        groups[g].clients.push_back(id);
        if (old >= 0) {
            auto& clients = groups[old].clients;
            for (auto it = clients.begin(); it != clients.end(); ++it) {
                if (*it == id) {
                    clients.erase(it);
                    break;
                }
            }
        }
        objects[id].group = g;
    }

    bool lockedThrough(int id) const {
        // Operations that move an object to another group ask this first. unlock() releases the
        // object's current group, so moving it while locked would release a level that was not
        // taken.
        for (const LockEntry& entry : locks) {
            if (entry.object == id) return true;
        }
        return false;
    }

    // ---- extensions ----

    std::vector<int> registry(int x) const {
        // Rebuilds class-ID order from registration order: extensions registered as B then C come
        // out as C then B. Both orders are needed, since cloning follows the registration and
        // lookups follow the IDs.
        std::vector<int> sorted = objects[x].registration;
        std::vector<int> out;
        for (int rank = 0; rank < 3; ++rank) {
            for (int e : sorted) {
                if (idRank(objects[e].kind) == rank) out.push_back(e);
            }
        }
        return out;
    }

    int registeredUnder(int x, int rank) const {
        // At most one extension can match, because bind() refuses a second one of the same class.
        for (int e : objects[x].registration) {
            if (idRank(objects[e].kind) == rank) return e;
        }
        return -1;
    }

    /// bindExtension; false when it throws ZOLEAlreadyRegistered.
    bool bind(int e, int x) {
        // An extension that is bound already is refused before a lock is taken. The refusal below
        // comes with the write level held, so it can bring transaction hooks with it.
        if (objects[e].extendible >= 0) return false;
        const int g = objects[x].group;
        acquire(g, true);
        if (registeredUnder(x, idRank(objects[e].kind)) >= 0) {
            release(g);
            return false;
        }
        objects[x].registration.push_back(e);
        objects[x].cache.clear();
        objects[e].extendible = x;
        // The extension becomes a client while the group is write-locked. If the release below
        // ends the outermost transaction, the extension takes part in that ending: its hooks run,
        // and events posted to it while it had no lock are delivered.
        assignLock(e, g);
        objects[e].orphaned = false;  // an orphaned extension bound again is live again
        release(g);
        // bindMembers runs after the release, so its level is what the harness itself still holds
        // on the group, often 0.
        expected.push_back({'b', e, -1, 0, 0, level(e), 0});
        return true;
    }

    void orphanAgent(int a) {
        MObject& object = objects[a];
        // Orphaning happens once; a second call changes nothing, not even posts made in between.
        if (object.orphaned) return;
        object.orphaned = true;
        for (const EventSub& sub : object.eventSubs) {
            // Tasks already handed over belong to a subscription that ends here, so they must do
            // nothing when the executor reaches them. The tokens themselves stay with the harness.
            if (sub.queued) tokens[sub.token].cancelled = true;
        }
        object.eventSubs.clear();
        object.noteSubs.clear();
        object.pendingEvents = 0;
        object.pendingNotes.clear();
    }

    /// An extension's orphanObject.
    void orphanExtension(int e) {
        // An orphaned extension that was bound again is live again and gets through this test. One
        // still marked as orphaned is not taken out of a registry.
        if (objects[e].orphaned) return;
        const int x = objects[e].extendible;
        if (x >= 0) {
            const int g = objects[x].group;
            // The entry leaves the registry under the write level of the extendible object, and
            // the handle back to that object goes with it. The extension stays a client of the
            // group and keeps its lock.
            acquire(g, true);
            auto& order = objects[x].registration;
            for (auto it = order.begin(); it != order.end(); ++it) {
                if (*it == e) {
                    order.erase(it);
                    break;
                }
            }
            objects[x].cache.clear();
            objects[e].extendible = -1;
            release(g);
        }
        orphanAgent(e);
    }

    /// The extendible object's removal of one extension: under its write level.
    void removeOne(int e) {
        // Holds the extension's group around the whole removal, so the inner write level only
        // nests and the hooks run once, when this level goes.
        const int g = objects[e].group;
        if (g >= 0) acquire(g, true);
        orphanExtension(e);
        if (g >= 0) release(g);
    }

    /// An extension that does not take itself out (an orphaned one bound
    /// again) is taken out by the loop, and keeps its extendible handle.
    void removeAll(int x) {
        while (!objects[x].registration.empty()) {
            // Picks the next victim in class-ID order and not in registration order, which fixes
            // the order of the hooks and deliveries that the removals cause.
            const int e = registry(x).front();
            removeOne(e);
            auto& order = objects[x].registration;
            for (auto it = order.begin(); it != order.end(); ++it) {
                if (*it == e) {
                    order.erase(it);
                    objects[x].cache.clear();
                    break;
                }
            }
        }
    }

    void orphanExtendible(int x) {
        // The extensions go before the object itself is marked, each through its own removal, so
        // they are orphaned and can be observed while the extendible object is still live.
        if (objects[x].orphaned) return;
        removeAll(x);
        orphanAgent(x);
    }

    // ---- references ----

    unsigned references(int id) const {
        // Adds up the places that hold a handle. An extension held by the harness, registered with
        // an extendible object and subscribed once to another agent has 1 + 2 + 1 = 4 references.
        unsigned count = objects[id].held ? 1 : 0;
        for (const LockEntry& entry : locks) count += entry.object == id ? 1 : 0;
        for (const MObject& other : objects) {
            if (!other.alive) continue;
            for (int e : other.registration) count += e == id ? 2 : 0;  // the map and the list
            // The way back counts as well: a bound extension holds a handle on its extendible
            // object.
            if (isExtension(other.kind) && other.extendible == id) ++count;
            for (const auto& cached : other.cache) {
                for (int e : cached.second) count += e == id ? 1 : 0;
            }
            for (const EventSub& sub : other.eventSubs) count += sub.subscriber == id ? 1 : 0;
        }
        for (const MTask& task : tasks) count += task.subscriber == id ? 1 : 0;
        for (const MObject& other : objects) {
            if (!other.alive) continue;
            for (const NoteSub& sub : other.noteSubs) count += sub.subscriber == id ? 1 : 0;
        }
        return count;
    }
};

// ---- the harness ----

constexpr std::size_t kMostObjects = 14;
// Limits the locks held across operations; the nesting inside one operation comes on top of it.
constexpr std::size_t kMostLocks = 8;

// Turns the fuzzer's bytes into choices. The same bytes give the same operations, which is what
// makes a failing input repeatable. The bytes are not copied, so they must outlive this object.
class Input {
  public:
    Input(const std::uint8_t* data_, std::size_t size_) : data(data_), size(size_) {}
    bool done() const { return size == 0; }
    int peek() const { return size == 0 ? -1 : *data; }
    std::uint8_t byte() {
        // Past the end the answer is 0 instead of an error, so an operation that began with the
        // last byte is still carried out in full.
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    // One byte is used for each choice, so n should not exceed 256. With n at 0 or below, the
    // result is 0 and no byte is used.
    int below(int n) { return n <= 0 ? 0 : byte() % n; }
    /// Mostly events 0 to 7, so that posts and masks meet often.
    unsigned event() {
        // One time in eight the event may be any from 0 to 63; otherwise it is below 8.
        return below(8) == 0 ? static_cast<unsigned>(below(64)) : static_cast<unsigned>(below(8));
    }
    std::uint64_t mask() {
        // Both forms set at least one bit, so a mask is not empty. This one may reach beyond the
        // low eight events; the one below stays within them.
        if (below(8) == 0) return std::uint64_t(1) << below(64) | byte();
        return byte() | 1u << below(8);
    }

  private:
    const std::uint8_t* data;
    std::size_t size;
};

/// What an operation is expected to throw.
enum class Expect { Nothing, AlreadyRegistered, NotFound, InvalidState, OutOfRange };

const char* name(Expect e) {
    switch (e) {
        case Expect::AlreadyRegistered:
            return "ZOLEAlreadyRegistered";
        case Expect::NotFound:
            return "ZOLENotFound";
        case Expect::InvalidState:
            return "ZOLEInvalidState";
        case Expect::OutOfRange:
            return "std::out_of_range";
        default:
            return "nothing";
    }
}

// ---- write transactions and the undo stack, against a model of their own ----

/// A document of two fields: each change posts the field's event (1 or 2)
/// and is recorded in the journal, merging under the field's key or none.
class JDoc : public ZOLNotificationAgent {
  public:
    // The old value has to be read before apply() overwrites it. Both closures call apply() and
    // not set(), so undoing and redoing post events but record nothing new.
    void set(int field, int to, ZOLUndoStack& journal, bool merging) {
        const int from = values[field];
        apply(field, to);
        // The closures hold a plain pointer to the document, so they must not run once it is gone;
        // the harness lets go of the journal first. Field 0 merges under key 1 and field 1 under
        // key 2, which leaves 0 to mean no merging.
        journal.record([this, field, from] { apply(field, from); },
                       [this, field, to] { apply(field, to); },
                       merging ? static_cast<std::uint64_t>(field + 1) : 0);
    }
    void apply(int field, int to) {
        values[field] = to;
        // Field 0 posts event 1 and field 1 posts event 2. In the mask these are the bits worth 2
        // and 4, so a change of both fields is heard as "d6".
        postEvent(static_cast<unsigned>(field + 1));
    }

    int values[2] = {0, 0};

  protected:
    ~JDoc() override = default;
};

/// Hears the document's events ("d<mask>") and the journal's Changed ("c");
/// `action` runs inside the document's event handler.
class JObserver : public ZOLSharedObject {
  public:
    // Notes the event before running the action, so the list shows that the handler was reached
    // even if the action fails.
    void onDoc(const AgentRef&, const Mask& mask) {
        heard.push_back("d" + std::to_string(mask.to_ullong()));
        if (action) action();
    }
    void onJournal(const AgentRef&, const Mask&) { heard.push_back("c"); }

    std::vector<std::string> heard;
    std::function<void()> action;

  protected:
    ~JObserver() override = default;
};

// One recorded change in the model. An entry of the journal is a vector of these in the order they
// were made; key 0 means that the change does not merge.
struct JRecord {
    int field;
    int from;
    int to;
    std::uint64_t key;
};

/// One document with its journal and an observer in a group of its own,
/// driven through ZOLWriteTransaction (commit, abort, exception, nested, and
/// abort refused from a handler of an ending transaction), undo, redo and
/// merging, and compared with a model of the values, the entries and what
/// the observer hears.
class JournalHarness {
  public:
    JournalHarness()
        : doc(new JDoc()),
          journal(ZOLUndoStack::create(ObjectHandle(doc))),
          observer(new JObserver()) {
        const ZOLSharedHandle<JDoc> writer(doc, ZOLSharedBase::WriteLock);
        // Subscribes to all 64 events without a limit, so an event the document should not have
        // posted would show in the mask that is heard.
        doc->addSubscriber(ZOLMakeFunctor(static_cast<ZOLNotificationAgent::EventHandler*>(nullptr),
                                          observer.get(), &JObserver::onDoc),
                           Mask().set(), -1);
        journal->addSubscriber(
            ZOLMakeFunctor(static_cast<ZOLNotificationAgent::EventHandler*>(nullptr),
                           observer.get(), &JObserver::onJournal),
            Mask().set(ZOLUndoStack::Changed), -1);
    }
    // The action goes first and the journal before the document, because the closures in the
    // journal point into the document. The destructor may let an exception out, since releasing a
    // handle can throw.
    ~JournalHarness() noexcept(false) {
        observer->action = nullptr;
        journal = nullptr;
        doc = nullptr;
    }

    void step(Input& in) {
        // Two of the six values choose a transaction, as the undo and redo steps need entries to
        // work on.
        switch (in.below(6)) {
            case 0:
            case 1:
                transaction(in);
                break;
            case 2:
                replay(true);
                break;
            case 3:
                replay(false);
                break;
            case 4:
                journal->closeMerge();
                // From here the next entry stands alone, even if its key equals that of the last
                // one.
                mergeOpen = false;
                break;
            default:
                replayRefusedInside();
                break;
        }
        compare();
    }

  private:
    enum class End { Commit, Abort, Exception };
    struct Failure {};

    void transaction(Input& in) {
        // What the values must return to if the transaction is abandoned. They are saved before
        // the first edit, because nested scopes do not roll back on their own.
        const int saved[2] = {values[0], values[1]};
        std::vector<JRecord> building;
        std::uint64_t posted = 0;
        bool abandoned = false;
        bool armed = false;
        int refusals = 0;
        const int actions = 1 + in.below(4);
        const End end = static_cast<End>(in.below(3));
        try {
            // Lives inside the try block, so for the exception ending it is destroyed while
            // Failure passes through, and for the other endings before the expectations below are
            // worked out.
            ZOLWriteTransaction txn{ObjectHandle(doc)};
            for (int i = 0; i < actions; ++i) {
                const int what = in.below(5);
                if (what <= 1) {
                    edit(in, building, posted);
                } else if (what == 2 || what == 3) {
                    ZOLWriteTransaction nested{ObjectHandle(doc)};
                    check(!nested.isOutermost(), "a nested transaction is outermost");
                    edit(in, building, posted);
                    if (what == 2) {
                        nested.commit();
                    } else {
                        nested.abort();
                        // Aborting a nested scope dooms the whole transaction, but the loop goes
                        // on editing. The edits made after the abort must be undone together with
                        // the earlier ones.
                        abandoned = true;
                        check(txn.isAbandoned(), "a nested abort left the outermost unmarked");
                    }
                } else {
                    armed = true;
                    const bool byException = in.below(2) == 0;
                    // Runs in the observer's handler while the document's transaction is ending,
                    // when it is too late to abandon it. Arming twice replaces the action, so one
                    // transaction gives at most one refusal.
                    observer->action = [this, byException, &refusals] {
                        if (byException) {
                            try {
                                ZOLWriteTransaction nested{ObjectHandle(doc)};
                                throw Failure();
                            } catch (const Failure&) {
                                // Counts that the handler got this far. The exception leaves the
                                // nested scope and is caught here, and it must not undo the
                                // transaction that is ending; the comparison of values shows
                                // whether it did.
                                ++refusals;
                            }
                            return;
                        }
                        ZOLWriteTransaction nested{ObjectHandle(doc)};
                        try {
                            // Must throw: the changes are already being announced. The nested
                            // scope is then committed, so that it closes in the regular way.
                            nested.abort();
                        } catch (const ZOLEInvalidState&) {
                            ++refusals;
                        }
                        nested.commit();
                    };
                }
            }
            if (end == End::Commit) {
                txn.commit();
            } else if (end == End::Abort) {
                txn.abort();
            } else {
                throw Failure();
            }
        } catch (const Failure&) {
        }
        // The action holds a reference to the local refusals, so it must be cleared before this
        // function returns.
        observer->action = nullptr;
        // An abandoned transaction leaves nothing behind: the old values, no entry, and nothing
        // added to heard, so neither the document's event nor the journal's is expected.
        if (abandoned || end != End::Commit) {
            values[0] = saved[0];
            values[1] = saved[1];
            check(refusals == 0, "a handler ran for an abandoned transaction");
            return;
        }
        // The events of the whole transaction arrive as one call. Two edits of field 0 and one of
        // field 1 give a single "d6", and the journal's "c" comes after it.
        if (posted != 0) heard.push_back("d" + std::to_string(posted));
        // The handler runs only if something was posted, so arming it in a transaction without
        // edits gives no refusal.
        check(refusals == (armed && posted != 0 ? 1 : 0),
              "a handler's abort inside an ending transaction was not refused");
        finishEntry(building);
    }

    void edit(Input& in, std::vector<JRecord>& building, std::uint64_t& posted) {
        const int field = in.below(2);
        const int to = in.below(100);
        // Three edits in four carry their field's key, so that runs of mergeable edits are common.
        const bool merging = in.below(4) != 0;
        // The old value is read from the model before the next line overwrites it, just as
        // JDoc::set() does with the real one.
        building.push_back({field, values[field], to, merging ? std::uint64_t(field + 1) : 0});
        values[field] = to;
        posted |= std::uint64_t(1) << (field + 1);
        doc->set(field, to, *journal, merging);
    }

    void finishEntry(std::vector<JRecord>& building) {
        // A transaction without edits makes no entry and leaves both the redo side and the merge
        // state as they were.
        if (building.empty()) return;
        const std::uint64_t key = building.front().key;
        // The whole transaction merges or none of it. It needs an open merge, a key other than 0
        // shared by all its records, and the same key on the last record of the newest entry. Two
        // transactions on field 0 then become one entry.
        bool merges =
            mergeOpen && key != 0 && !undoSide.empty() && undoSide.back().back().key == key;
        for (const JRecord& r : building) merges = merges && r.key == key;
        // A merge with nothing to redo changes no answer of the journal: no Changed.
        const bool changed = !merges || !redoSide.empty();
        if (merges) {
            undoSide.back().insert(undoSide.back().end(), building.begin(), building.end());
        } else {
            undoSide.push_back(building);
        }
        // A new edit makes the undone entries unreachable, so they are dropped.
        redoSide.clear();
        mergeOpen = true;
        if (changed) heard.push_back("c");
    }

    void replay(bool backward) {
        if (backward) {
            journal->undo();
        } else {
            journal->redo();
        }
        // Undo and redo are one move in opposite directions: the entry goes from the end of one
        // side to the end of the other. With nothing to move, the real call must have had no
        // effect and nothing is expected to be heard.
        auto& from = backward ? undoSide : redoSide;
        auto& to = backward ? redoSide : undoSide;
        if (from.empty()) return;
        std::vector<JRecord> entry = from.back();
        from.pop_back();
        std::uint64_t posted = 0;
        if (backward) {
            // Backwards through the records, so that the oldest value wins: with 10 to 20 and then
            // 20 to 30 on one field, the result is 10. Going forward would stop at 20.
            for (auto r = entry.rbegin(); r != entry.rend(); ++r) values[r->field] = r->from;
        } else {
            for (const JRecord& r : entry) values[r.field] = r.to;
        }
        for (const JRecord& r : entry) posted |= std::uint64_t(1) << (r.field + 1);
        to.push_back(entry);
        // An undo or redo closes the merge, so the next edit starts an entry even under the same
        // key.
        mergeOpen = false;
        // The replay is one transaction: the document's events arrive together, then the journal's
        // change.
        heard.push_back("d" + std::to_string(posted));
        heard.push_back("c");
    }

    void replayRefusedInside() {
        // The group is held by this transaction, so undo() must refuse. The commit after it has
        // nothing to announce, and compare() then confirms that no value, entry or event changed.
        ZOLWriteTransaction txn{ObjectHandle(doc)};
        bool refused = false;
        try {
            journal->undo();
        } catch (const ZOLEInvalidState&) {
            refused = true;
        }
        check(refused, "undo inside a transaction of the group was not refused");
        txn.commit();
    }

    void compare() {
        check(doc->values[0] == values[0] && doc->values[1] == values[1],
              "journal: values " + std::to_string(doc->values[0]) + "," +
                  std::to_string(doc->values[1]) + " vs " + std::to_string(values[0]) + "," +
                  std::to_string(values[1]));
        check(journal->count() == undoSide.size() + redoSide.size(),
              "journal: " + std::to_string(journal->count()) + " entries vs " +
                  std::to_string(undoSide.size() + redoSide.size()));
        check(journal->canUndo() == !undoSide.empty(), "journal: canUndo");
        check(journal->canRedo() == !redoSide.empty(), "journal: canRedo");
        // No lock may outlast a step, whichever way its transaction ended.
        check(!doc->isLocked(), "journal: the group is still held");
        if (observer->heard != heard) {
            std::string text = "journal: heard";
            for (const auto& h : observer->heard) text += " " + h;
            text += " vs";
            for (const auto& h : heard) text += " " + h;
            mismatch(text);
        }
        // Both lists are emptied after a match, so the next step is judged by what it causes
        // alone.
        observer->heard.clear();
        heard.clear();
    }

    ZOLSharedHandle<JDoc> doc;
    ZOLSharedHandle<ZOLUndoStack> journal;
    ZOLSharedHandle<JObserver> observer;
    int values[2] = {0, 0};
    // The entry to undo next is at the back; on the redo side the back is the entry to redo next.
    // Entries are not empty, which finishEntry() relies on when it looks at the last record.
    std::vector<std::vector<JRecord>> undoSide;
    std::vector<std::vector<JRecord>> redoSide;
    bool mergeOpen = false;
    std::vector<std::string> heard;
};

// Carries out the operations. Each one draws its choices from the input, applies them to the model
// and to the real objects, and ends in compare(). The model mostly goes first, because it tells
// what the real call is expected to throw.
class Harness {
  public:
    Model model;
    JournalHarness journal;
    std::vector<ObjectHandle> handles;  // by id; empty once the object is gone
    // A list, not a vector: a handle's destructor may throw, so a vector would
    // copy its elements when it grows, and a copy of a handle holds no lock.
    std::list<ObjectHandle> lockHandles;
    // The real tokens, erased when dropped. The model keeps its entry and clears held, so this
    // size is compared with heldTokens() and not with the size of the model's map.
    std::map<int, ZOLScopedSubscription> tokens;  // by token id
    std::map<int, int> tokenAgent;                // the agent of each token held
    // The real counterpart of Model::tasks. Nothing runs until scopedChange() drains it, so tasks
    // may outlive their subscription and meet blocked tokens or orphaned subscribers.
    std::deque<std::function<void()>> executorTasks;
    int nextToken = 0;
    int operation = 0;
    // ZOL_FUZZ_TRACE=1 prints each operation, to follow a failing input.
    const bool tracing = std::getenv("ZOL_FUZZ_TRACE") != nullptr;

    ~Harness() noexcept(false) { teardown(); }

    template <class F>
    void with(int id, F f) {
        // Calls f with the object as its concrete class, which gives access to the members that
        // FUZZ_MEMBERS makes public. The casts are unchecked and rest on the kind in the model;
        // the handle must not be empty.
        ZOLSharedObject* object = handles[id].get();
        switch (model.objects[id].kind) {
            case Agent:
                f(*static_cast<FAgent*>(object));
                break;
            case Extendible:
                f(*static_cast<FExtendible*>(object));
                break;
            case ExtA:
            case ExtC:
                f(*static_cast<FExtA*>(object));
                break;
            case ExtB:
                f(*static_cast<FExtB*>(object));
                break;
        }
    }

    /// Runs `body`, which must throw exactly what `expect` says.
    template <class F>
    void run(const char* what, Expect expect, F body) {
        // Throwing nothing where an exception was expected is as much a mismatch as the wrong
        // type. Exceptions of other types are not caught here and leave the harness.
        Expect got = Expect::Nothing;
        try {
            body();
        } catch (const ZOLEAlreadyRegistered&) {
            got = Expect::AlreadyRegistered;
        } catch (const ZOLENotFound&) {
            got = Expect::NotFound;
        } catch (const ZOLEInvalidState&) {
            got = Expect::InvalidState;
        } catch (const std::out_of_range&) {
            got = Expect::OutOfRange;
        }
        if (got != expect) {
            mismatch(std::string(what) + ": threw " + name(got) + ", expected " + name(expect));
        }
    }

    std::vector<int> alive(bool (*keep)(Kind)) const {
        std::vector<int> out;
        for (std::size_t id = 0; id < model.objects.size(); ++id) {
            const MObject& object = model.objects[id];
            // A clone that was refused has an id but no object behind it, so it must not be
            // offered to an operation.
            if (object.alive && object.held && keep(object.kind))
                out.push_back(static_cast<int>(id));
        }
        return out;
    }
    int pick(Input& in, bool (*keep)(Kind)) {
        // Returns -1 when nothing fits, without using up a byte; the callers then skip their
        // operation.
        const std::vector<int> ids = alive(keep);
        return ids.empty() ? -1 : ids[in.below(static_cast<int>(ids.size()))];
    }
    // Every kind is an agent.
    static bool any(Kind) { return true; }
    static bool plainAgent(Kind k) { return k == Agent; }
    static bool extendible(Kind k) { return k == Extendible; }
    static bool extension(Kind k) { return isExtension(k); }

    std::size_t liveCount() const {
        // Orphaned objects count too, since they are still held. Once kMostObjects is reached, the
        // creating operations do nothing for the rest of the input.
        std::size_t n = 0;
        for (const MObject& object : model.objects) n += object.alive ? 1 : 0;
        return n;
    }

    void adopt(ZOLSharedObject* object, int id) {
        check(object != nullptr, "creation yielded nothing");
        auto found = idOf.find(object);
        // Proves that the library constructed its objects in the order the model assumed. The
        // message is built even on success, hence the second look at the iterator before it is
        // read.
        check(found != idOf.end() && found->second == id,
              "object got id " + std::to_string(found == idOf.end() ? -1 : found->second) +
                  ", expected " + std::to_string(id));
        // May leave empty slots for ids whose object is already gone, such as a refused clone.
        if (handles.size() <= static_cast<std::size_t>(id)) handles.resize(id + 1);
        handles[id] = object;
    }

    void step(Input& in) {
        ++operation;
        // Frequent operations own several codes. Codes 34 and 35 have no case of their own and
        // reach the default, a whole transaction. Adding an operation changes the modulus and with
        // it the meaning of stored inputs.
        const int code = in.below(38);
        if (tracing)
            std::fprintf(stderr, "operation %d: code %d (next byte %d)\n", operation, code,
                         in.peek());
        switch (code) {
            case 0:
                createAgent(in);
                break;
            case 1:
                createExtendible(in);
                break;
            case 2:
                createExtension(in);
                break;
            case 3:
            case 4:
                lock(in, false);
                break;
            case 5:
            case 6:
                lock(in, true);
                break;
            case 7:
            case 8:
                unlock(in);
                break;
            case 9:
            case 10:
                postEvent(in);
                break;
            case 11:
                cancelEvents(in);
                break;
            case 12:
            case 13:
                postNote(in);
                break;
            case 14:
                cancelNotes(in);
                break;
            case 15:
            case 16:
                subscribeEvents(in);
                break;
            case 17:
                subscribeNotes(in);
                break;
            case 18:
                unsubscribe(in);
                break;
            case 19:
                notify(in);
                break;
            case 20:
                hooks(in);
                break;
            case 21:
            case 22:
                bind(in);
                break;
            case 23:
                removeExtensions(in);
                break;
            case 24:
                cloneExtendible(in);
                break;
            case 25:
                cloneExtension(in);
                break;
            case 26:
                destroy(in);
                break;
            case 27:
                join(in);
                break;
            case 28:
                lookups(in);
                break;
            case 29:
                setMask(in);
                break;
            case 30:
            case 31:
                scopedSubscribe(in);
                break;
            case 32:
                scopedChange(in);
                break;
            case 33:
                throwingPass(in);
                break;
            case 36:
            case 37:
                journal.step(in);
                break;
            default:
                transaction(in);
                break;
        }
        compare();
    }

    // ---- creation ----

    void createAgent(Input& in) {
        if (liveCount() >= kMostObjects) return;
        const int way = in.below(3);  // 0 from the record, 1 built with a lock, 2 without
        // The model's object comes before the real one, in each creating operation, so that the id
        // exists when adopt() compares it with the Token's.
        const int id = model.create(Agent, way != 2);
        if (way == 0) {
            adopt(dynamic_cast<FAgent*>(FAgent::ClassInfo().createObject()), id);
        } else {
            adopt(new FAgent(way == 1), id);
        }
    }

    void createExtendible(Input& in) {
        if (liveCount() >= kMostObjects) return;
        const int id = model.create(Extendible, true);
        if (in.below(2) == 0) {
            adopt(dynamic_cast<FExtendible*>(FExtendible::ClassInfo().createObject()), id);
        } else {
            adopt(new FExtendible(), id);
        }
    }

    void createExtension(Input& in) {
        if (liveCount() >= kMostObjects) return;
        // Relies on the three extension kinds standing together at the end of Kind, with ExtA
        // first.
        const Kind kind = static_cast<Kind>(ExtA + in.below(3));
        const int id = model.create(kind, false);
        const ZOLClassInfo& record = kind == ExtA   ? FExtA::ClassInfo()
                                     : kind == ExtB ? FExtB::ClassInfo()
                                                    : FExtC::ClassInfo();
        adopt(dynamic_cast<ZOLSharedObject*>(record.createObject()), id);
    }

    // ---- locks ----

    void lock(Input& in, bool write) {
        const int id = pick(in, any);
        if (id < 0 || model.locks.size() >= kMostLocks) return;
        const int g = model.objects[id].group;
        // Without a mutex the request must throw and leave nothing behind, so no entry is made on
        // either side.
        if (g < 0) {
            run("lock without a mutex", Expect::InvalidState, [&] {
                ObjectHandle h(handles[id],
                               write ? ZOLSharedBase::WriteLock : ZOLSharedBase::ReadLock);
            });
            return;
        }
        // The request may be nested or of the other kind than the level already held: acquire()
        // then deepens what is there. A write entry made under a read level is still listed, but
        // it began no transaction.
        model.acquire(g, write);
        model.locks.push_back({id, write});
        lockHandles.emplace_back(handles[id],
                                 write ? ZOLSharedBase::WriteLock : ZOLSharedBase::ReadLock);
    }

    void unlock(Input& in) {
        if (model.locks.empty()) return;
        // Takes any entry and not just the latest. Since a group only counts its levels, releasing
        // the outer write first goes from -2 to -1 and the group stays write-locked until the last
        // entry goes.
        const int i = in.below(static_cast<int>(model.locks.size()));
        model.release(model.objects[model.locks[i].object].group);
        model.locks.erase(model.locks.begin() + i);
        auto entry = std::next(lockHandles.begin(), i);
        // Moved out of the list before it is released, because the release may end a transaction
        // and run callbacks; the list then already matches the model's.
        ObjectHandle dropped = std::move(*entry);
        lockHandles.erase(entry);
        dropped.detach();
    }

    // ---- posting ----

    void postEvent(Input& in) {
        const int id = pick(in, any);
        if (id < 0) return;
        // One time in sixteen the event is 64 or 65, just past the mask. The call must throw and
        // leave the pending events as they are.
        const unsigned n = in.below(16) == 0 ? 64 + static_cast<unsigned>(in.below(2)) : in.event();
        if (n >= 64) {
            run("postEvent(64+)", Expect::OutOfRange,
                [&] { with(id, [&](auto& a) { a.postEvent(n); }); });
            return;
        }
        // No lock is required to post. Outside a write transaction the event waits for notify(),
        // or is dropped when the group's next transaction begins.
        model.objects[id].pendingEvents |= std::uint64_t(1) << n;
        with(id, [&](auto& a) { a.postEvent(n); });
    }

    /// A whole write transaction on an agent: posts, then the delivery.
    void transaction(Input& in) {
        const int id = pick(in, any);
        if (id < 0) return;
        const int g = model.objects[id].group;
        if (g < 0) return;
        const unsigned n = in.event();
        const int record = in.below(2);
        const std::uint64_t serial = model.nextSerial++;
        // The posts come after acquire(), because an outermost write level clears what was
        // pending. If the harness holds a read level already, this nests inside it and nothing is
        // delivered at the release.
        model.acquire(g, true);
        model.objects[id].pendingEvents |= std::uint64_t(1) << n;
        model.objects[id].pendingNotes.push_back({record, serial});
        model.release(g);
        // Released when the function returns, so the real delivery has taken place before step()
        // calls compare().
        const ObjectHandle writer(handles[id], ZOLSharedBase::WriteLock);
        with(id, [&](auto& a) {
            a.postEvent(n);
            if (record == 0) {
                a.postNotification(FNoteA(serial));
            } else {
                a.postNotification(FNoteB(serial));
            }
        });
    }

    void cancelEvents(Input& in) {
        const int id = pick(in, any);
        if (id < 0) return;
        if (in.below(2) == 0) {
            model.objects[id].pendingEvents = 0;
            with(id, [&](auto& a) { a.cancelEvents(); });
        } else {
            const unsigned n = in.event();
            model.objects[id].pendingEvents &= ~(std::uint64_t(1) << n);
            with(id, [&](auto& a) { a.cancelEvent(n); });
        }
    }

    void postNote(Input& in) {
        const int id = pick(in, any);
        if (id < 0) return;
        const int record = in.below(2);
        // A fresh number for each post, drawn also when nobody will hear it, so two notifications
        // are not confused.
        const std::uint64_t serial = model.nextSerial++;
        model.objects[id].pendingNotes.push_back({record, serial});
        with(id, [&](auto& a) {
            if (record == 0) {
                a.postNotification(FNoteA(serial));
            } else {
                a.postNotification(FNoteB(serial));
            }
        });
    }

    void cancelNotes(Input& in) {
        const int id = pick(in, any);
        if (id < 0) return;
        auto& pending = model.objects[id].pendingNotes;
        if (in.below(2) == 0) {
            pending.clear();
            with(id, [&](auto& a) { a.cancelNotifications(); });
        } else {
            // With 2 the base record is cancelled. Pending notifications are matched by their
            // exact record, so FNoteA and FNoteB both stay.
            const int record = in.below(3);
            std::vector<PendingNote> kept;
            for (const PendingNote& note : pending) {
                if (note.record != record) kept.push_back(note);
            }
            pending = kept;
            with(id, [&](auto& a) { a.cancelNotification(noteRecord(record)); });
        }
    }

    // ---- subscriptions ----

    static int count(Input& in) { return in.below(5) - 1; }  // -1 (unlimited), 0, 1, 2, 3

    // Scoped subscriptions carry handler -1 and are not found here. They do not clash with an
    // ordinary subscription of the same subscriber.
    EventSub* findEventSub(int a, int s, int k) {
        for (EventSub& sub : model.objects[a].eventSubs) {
            if (sub.subscriber == s && sub.handler == k) return &sub;
        }
        return nullptr;
    }

    void subscribeEvents(Input& in) {
        const int a = pick(in, any);
        const int s = pick(in, any);
        // A subscriber without a mutex is left out, since delivery has to take its lock. The agent
        // may lack one, and agent and subscriber may be the same object.
        if (a < 0 || s < 0 || model.objects[s].group < 0) return;
        const int k = in.below(2);
        const std::uint64_t mask = in.mask();
        const int n = count(in);
        ZOLNotificationAgent::EventHandler handler;
        with(s, [&](auto& subscriber) { handler = subscriber.eventHandler(k); });
        auto* agent = static_cast<ZOLNotificationAgent*>(handles[a].get());
        // Tested before the duplicate, because orphaning cleared the agent's list: the error is
        // about the agent, whatever was subscribed earlier.
        if (model.objects[a].orphaned) {
            run("event subscription to an orphaned agent", Expect::InvalidState,
                [&] { agent->addSubscriber(handler, Mask(mask), n); });
            return;
        }
        // Subscriber and handler identify an event subscription. Another mask or count does not
        // make it a different one.
        if (findEventSub(a, s, k) != nullptr) {
            run("second event subscription", Expect::AlreadyRegistered,
                [&] { agent->addSubscriber(handler, Mask(mask), n); });
            return;
        }
        const bool shares = model.objects[a].group == model.objects[s].group;
        model.objects[a].eventSubs.push_back({s, k, mask, n, shares});
        agent->addSubscriber(handler, Mask(mask), n);
        check(agent->hasSubscriber(handler), "the new event subscription is missing");
    }

    void subscribeNotes(Input& in) {
        const int a = pick(in, any);
        const int s = pick(in, any);
        if (a < 0 || s < 0 || model.objects[s].group < 0) return;
        const int k = in.below(2);
        const int record = in.below(3);
        const int n = count(in);
        ZOLNotificationAgent::NotificationHandler handler;
        with(s, [&](auto& subscriber) { handler = subscriber.noteHandler(k); });
        auto* agent = static_cast<ZOLNotificationAgent*>(handles[a].get());
        if (model.objects[a].orphaned) {
            run("notification subscription to an orphaned agent", Expect::InvalidState,
                [&] { agent->addSubscriber(handler, noteRecord(record), n); });
            return;
        }
        for (const NoteSub& sub : model.objects[a].noteSubs) {
            // Here the record is part of the identity, so one handler may be subscribed to FNoteA
            // and to FNoteB at the same agent.
            if (sub.subscriber == s && sub.handler == k && sub.record == record) {
                run("second notification subscription", Expect::AlreadyRegistered,
                    [&] { agent->addSubscriber(handler, noteRecord(record), n); });
                return;
            }
        }
        model.objects[a].noteSubs.push_back({s, k, record, n});
        agent->addSubscriber(handler, noteRecord(record), n);
    }

    void unsubscribe(Input& in) {
        const int a = pick(in, any);
        const int s = pick(in, any);
        if (a < 0 || s < 0) return;
        const int k = in.below(2);
        auto* agent = static_cast<ZOLNotificationAgent*>(handles[a].get());
        // Removing a subscription that is not there is not an error on either side. The model
        // takes no lock for it, so the removal must not set off transaction hooks.
        if (in.below(2) == 0) {
            ZOLNotificationAgent::EventHandler handler;
            with(s, [&](auto& subscriber) { handler = subscriber.eventHandler(k); });
            auto& subs = model.objects[a].eventSubs;
            for (auto it = subs.begin(); it != subs.end(); ++it) {
                if (it->subscriber == s && it->handler == k) {
                    subs.erase(it);
                    break;
                }
            }
            agent->removeSubscriber(handler);
            check(!agent->hasSubscriber(handler), "a removed event subscription is still there");
        } else {
            const int record = in.below(3);
            ZOLNotificationAgent::NotificationHandler handler;
            with(s, [&](auto& subscriber) { handler = subscriber.noteHandler(k); });
            auto& subs = model.objects[a].noteSubs;
            for (auto it = subs.begin(); it != subs.end(); ++it) {
                if (it->subscriber == s && it->handler == k && it->record == record) {
                    subs.erase(it);
                    break;
                }
            }
            agent->removeSubscriber(handler, noteRecord(record));
            check(!agent->hasSubscriber(handler, noteRecord(record)),
                  "a removed notification subscription is still there");
        }
    }

    void setMask(Input& in) {
        const int a = pick(in, any);
        const int s = pick(in, any);
        if (a < 0 || s < 0) return;
        const int k = in.below(2);
        ZOLNotificationAgent::EventHandler handler;
        with(s, [&](auto& subscriber) { handler = subscriber.eventHandler(k); });
        auto* agent = static_cast<ZOLNotificationAgent*>(handles[a].get());
        EventSub* sub = findEventSub(a, s, k);
        // Filled beforehand with a recognisable pattern: for an unknown handler getEventMask()
        // must leave it as it was.
        Mask seen(0x5a5a5a5aULL);
        agent->getEventMask(handler, seen);
        check(seen == Mask(sub != nullptr ? sub->mask : 0x5a5a5a5aULL), "getEventMask");
        const std::uint64_t mask = in.mask();
        // Without a subscription the real call below must change nothing, which the next
        // deliveries would reveal.
        if (sub != nullptr) sub->mask = mask;
        agent->setEventMask(handler, Mask(mask));
    }

    void notify(Input& in) {
        const int a = pick(in, any);
        if (a < 0) return;
        // False means that something was pending on an agent without a lock. The notification
        // hooks have run by then in both worlds, although the call throws.
        const bool delivers = model.passes(a);
        run("notifySubscribers", delivers ? Expect::Nothing : Expect::InvalidState,
            [&] { static_cast<ZOLNotificationAgent*>(handles[a].get())->notifySubscribers(); });
    }

    void hooks(Input& in) {
        const int a = pick(in, any);
        if (a < 0) return;
        MObject& object = model.objects[a];
        const int k = in.below(2);
        // The two kinds of hook differ in how strict they are: adding a notification hook twice or
        // removing a missing one throws, while removing a missing transaction hook passes quietly.
        switch (in.below(4)) {
            case 0: {
                bool present = false;
                for (int hook : object.notificationHooks) present = present || hook == k;
                if (!present) object.notificationHooks.push_back(k);
                run("addNotificationHook", present ? Expect::AlreadyRegistered : Expect::Nothing,
                    [&] {
                        with(a, [&](auto& agent) {
                            agent.addNotificationHook(agent.notificationHook(k));
                        });
                    });
                break;
            }
            case 1: {
                auto& list = object.notificationHooks;
                bool present = false;
                for (auto it = list.begin(); it != list.end(); ++it) {
                    if (*it == k) {
                        list.erase(it);
                        present = true;
                        break;
                    }
                }
                run("removeNotificationHook", present ? Expect::Nothing : Expect::NotFound, [&] {
                    with(a, [&](auto& agent) {
                        agent.removeNotificationHook(agent.notificationHook(k));
                    });
                });
                break;
            }
            case 2:
                // The model has one flag for the single transaction hook, so a second one is not
                // added.
                if (object.txnHook) return;
                object.txnHook = true;
                with(a, [&](auto& agent) { agent.addTransactionHook(agent.txnHook()); });
                break;
            default:
                object.txnHook = false;
                with(a, [&](auto& agent) { agent.removeTransactionHook(agent.txnHook()); });
                break;
        }
    }

    // ---- scoped and queued subscriptions ----

    /// A scoped subscription's callable: records its call, then does what
    /// the model's scopedCall does.
    void onScoped(int t, int a, int s, std::uint64_t mask, int action, const AgentRef& agent,
                  const Mask& events) {
        // The order matters: the call is recorded first, then the throw, then the repost, then the
        // test for a write transaction. Model::scopedCall() goes through the same steps.
        ZOLSharedObject* const subscriber = handles[s].get();
        calls.push_back({'l', s, agentId(agent), t, events.to_ullong(),
                         subscriber->getNestingLevel(), agent->getNestingLevel()});
        if (action == Throw) throw std::runtime_error("callable");
        if (action == Repost) {
            // The callable posts directly into the pass that is serving it; the agent keeps the
            // event for the follow-up pass.
            if (!events.test(kRepostEvent)) with(a, [](auto& x) { x.postEvent(kRepostEvent); });
            return;
        }
        if (!agent->isWriteLocked() || agent->isOrphaned()) return;
        switch (action) {
            case SubscribeAnother:
                // Passes the same limit as the model. The id is drawn from nextToken here, since
                // the new subscription is made inside a running operation.
                if (tokens.size() < kMostTokens)
                    subscribeScoped(nextToken++, a, s, mask, Record, -1);
                break;
            case ResetAnother:
                for (const auto& [id, on] : tokenAgent) {
                    if (on == a && id != t) {
                        // Erases the element that the loop stands on, so the loop has to stop at
                        // once. The id is passed by value and survives the erasure.
                        dropToken(id);
                        break;
                    }
                }
                break;
            case ResetItself:
                if (tokens.count(t) != 0) dropToken(t);
                break;
            default:
                break;
        }
    }

    void dropToken(int t) {
        // Both maps forget the token before it is reset, because the reset takes the agent's write
        // level and may run callbacks that read these maps.
        tokenAgent.erase(t);
        auto found = tokens.find(t);
        ZOLScopedSubscription token = std::move(found->second);
        tokens.erase(found);
        token.reset();
    }

    void subscribeScoped(int t, int a, int s, std::uint64_t mask, int action, int count) {
        const ZOLSharedHandle<ZOLNotificationAgent> agent(
            static_cast<ZOLNotificationAgent*>(handles[a].get()));
        // The callable holds ids and the harness pointer, no handles, so it adds nothing to the
        // reference counts. The subscription's own handle on the subscriber is the one that
        // references() expects.
        ZOLSharedObject* const subscriber = handles[s].get();
        ZOLScopedSubscription token = ZOLScopedSubscription::subscribe(
            agent, subscriber,
            [this, t, a, s, mask, action](const AgentRef& from, const Mask& events) {
                onScoped(t, a, s, mask, action, from, events);
            },
            Mask(mask), count);
        // Stored after the subscription was made: if the agent is orphaned and the factory throws,
        // the maps stay as they were.
        tokens.emplace(t, std::move(token));
        tokenAgent[t] = a;
    }

    void subscribeQueued(int t, int a, int s, std::uint64_t mask, int count) {
        const ZOLSharedHandle<ZOLNotificationAgent> agent(
            static_cast<ZOLNotificationAgent*>(handles[a].get()));
        ZOLSharedObject* const subscriber = handles[s].get();
        // The executor only stores the task. The level that the callable records later is
        // therefore the one taken for the task itself and has nothing to do with the pass that
        // produced it.
        ZOLScopedSubscription token = ZOLScopedSubscription::subscribeQueued(
            agent, subscriber,
            [this](std::function<void()> task) { executorTasks.push_back(std::move(task)); },
            [t, s, subscriber](const Mask& events) {
                calls.push_back(
                    {'q', s, -1, t, events.to_ullong(), subscriber->getNestingLevel(), 0});
            },
            Mask(mask), count);
        tokens.emplace(t, std::move(token));
        tokenAgent[t] = a;
    }

    void scopedSubscribe(Input& in) {
        const int a = pick(in, any);
        const int s = pick(in, any);
        if (a < 0 || s < 0 || model.objects[a].group < 0 || model.objects[s].group < 0) return;
        if (tokens.size() >= kMostTokens) return;
        const bool queued = in.below(4) == 0;
        // The modulus leaves out Throw, which is the last action. A throwing callable is confined
        // to throwingPass(), where the exception is caught; elsewhere it would escape from a lock
        // release.
        const int action = queued ? Record : in.below(Throw);
        // Half of the scoped subscriptions also listen for the reposted event, so that follow-up
        // passes find someone to serve.
        const std::uint64_t mask =
            in.mask() | (in.below(2) == 0 ? std::uint64_t(1) << kRepostEvent : 0);
        const int n = count(in);
        const int g = model.objects[a].group;
        if (model.objects[a].orphaned) {
            // Refused under the agent's write level, which the factory takes.
            model.acquire(g, true);
            model.release(g);
            run("scoped subscription to an orphaned agent", Expect::InvalidState, [&] {
                if (queued) {
                    subscribeQueued(nextToken, a, s, mask, n);
                } else {
                    subscribeScoped(nextToken, a, s, mask, action, n);
                }
            });
            return;
        }
        model.acquire(g, true);
        const int t = model.addScoped(a, s, mask, action, n, queued);
        model.release(g);
        check(t == nextToken, "token ids of the model and the harness differ");
        // Moved on before the real subscription is made, so that tokens created by callables
        // continue from t + 1 as in the model.
        nextToken = t + 1;
        if (queued) {
            subscribeQueued(t, a, s, mask, n);
        } else {
            subscribeScoped(t, a, s, mask, action, n);
        }
    }

    /// Resets, blocks or unblocks a token, or runs the executor's tasks.
    void scopedChange(Input& in) {
        const int what = in.below(4);
        if (what == 3) {
            // The model drains its whole queue before the real tasks run. The order of the calls
            // is still comparable, because both queues are first in, first out.
            model.drainTasks();
            while (!executorTasks.empty()) {
                // Taken out of the queue before it runs, since a task may cause others to be
                // appended.
                std::function<void()> task = std::move(executorTasks.front());
                executorTasks.pop_front();
                task();
            }
            return;
        }
        if (tokens.empty()) return;
        const int t = std::next(tokens.begin(), in.below(static_cast<int>(tokens.size())))->first;
        switch (what) {
            case 0:
                model.resetScoped(t);
                dropToken(t);
                break;
            case 1:
                model.block(t);
                tokens.at(t).block();
                break;
            default:
                model.unblock(t);
                tokens.at(t).unblock();
                break;
        }
        // After a reset the token is in neither map and there is nothing to ask. Otherwise it
        // reports blocked for as long as the model's count is above 0.
        check(tokens.count(t) == 0 || tokens.at(t).isBlocked() == (model.tokens[t].blocks > 0),
              "isBlocked of token " + std::to_string(t));
    }

    /// A callable that throws in a pass that notifySubscribers runs: the
    /// exception reaches the caller, the subscriptions after it hear nothing.
    void throwingPass(Input& in) {
        const int a = pick(in, any);
        const int s = pick(in, any);
        if (a < 0 || s < 0 || model.objects[a].group < 0 || model.objects[s].group < 0) return;
        // The group must be free, so that the pass comes from the explicit call below and its
        // exception arrives there, and so that adding the callable is a transaction that has ended
        // by then.
        if (model.objects[a].orphaned || model.level(a) != 0 || tokens.size() >= kMostTokens)
            return;
        const int g = model.objects[a].group;
        const unsigned n = in.event();
        model.acquire(g, true);
        const int t = model.addScoped(a, s, ~std::uint64_t(0), Throw, -1, false);
        model.release(g);
        nextToken = t + 1;
        subscribeScoped(t, a, s, ~std::uint64_t(0), Throw, -1);
        // Posted after the subscription was added: that transaction would have cleared an event
        // posted earlier.
        model.objects[a].pendingEvents |= std::uint64_t(1) << n;
        with(a, [&](auto& agent) { agent.postEvent(n); });
        // Stays false when the subscriber is orphaned, because the callable is then retired
        // without being called. The real call must not throw in that case either.
        bool modelThrew = false;
        try {
            model.passes(a);
        } catch (const Model::CallableThrew&) {
            modelThrew = true;
        }
        bool threw = false;
        try {
            static_cast<ZOLNotificationAgent*>(handles[a].get())->notifySubscribers();
        } catch (const std::runtime_error& error) {
            threw = std::string(error.what()) == "callable";
        }
        check(threw == modelThrew, "a throwing callable's exception");
        // Checked once before the clean-up, because the reset opens a transaction of its own and
        // would blur the state that the exception left.
        compare();
        // The subscription survived its own exception, so it has to go before another operation
        // delivers to it.
        model.resetScoped(t);
        dropToken(t);
    }

    // ---- extensions ----

    void bind(Input& in) {
        const int e = pick(in, extension);
        const int x = pick(in, extendible);
        // A bound extension moves to another group, which must not happen while a lock was taken
        // through it.
        if (e < 0 || x < 0 || model.lockedThrough(e)) return;
        const bool bound = model.bind(e, x);
        run("bindExtension", bound ? Expect::Nothing : Expect::AlreadyRegistered, [&] {
            with(e, [&](auto& ext) {
                // with() compiles this lambda for each of its classes, including those without a
                // public bindExtension. The test keeps those from failing to compile; at run time
                // an extension is what arrives here.
                if constexpr (requires {
                                  ext.bindExtension(ZOLSharedHandle<ZOLExtendibleObject>());
                              }) {
                    ext.bindExtension(ZOLSharedHandle<ZOLExtendibleObject>(
                        static_cast<ZOLExtendibleObject*>(handles[x].get())));
                }
            });
        });
    }

    ZOLExtendibleObject& extendibleAt(int x) {
        return *static_cast<ZOLExtendibleObject*>(handles[x].get());
    }

    void removeExtensions(Input& in) {
        const int x = pick(in, extendible);
        if (x < 0) return;
        switch (in.below(3)) {
            case 0: {
                const int rank = in.below(3);
                const int e = model.registeredUnder(x, rank);
                // When no extension of that class is registered, the real call must do nothing.
                if (e >= 0) model.removeOne(e);
                extendibleAt(x).removeExtension(classIdOfRank(rank));
                break;
            }
            case 1: {
                const int r = in.below(4);
                // Removes just the first match in class-ID order. For the record that matches each
                // extension, with C and B registered, C goes and B stays. registry() returns a
                // copy, so the removal does not disturb the loop.
                for (int e : model.registry(x)) {
                    if (matchesRecord(model.objects[e].kind, r)) {
                        model.removeOne(e);
                        break;
                    }
                }
                extendibleAt(x).removeExtension(extensionRecord(r));
                break;
            }
            default:
                model.removeAll(x);
                extendibleAt(x).removeExtensions();
                break;
        }
    }

    void cloneExtendible(Input& in) {
        const int x = pick(in, extendible);
        // Room is needed for the copy and for a copy of each registered extension, so the limit is
        // checked for the sum.
        if (x < 0 || liveCount() + 1 + model.objects[x].registration.size() > kMostObjects) return;
        const int g = model.objects[x].group;
        model.acquire(g, false);
        // The copy of the extendible object takes the first new id, and the copied extensions
        // follow in registration order. This is the order in which the real clone has to construct
        // them.
        const int copy = model.create(Extendible, true);
        std::vector<int> copies;
        const std::vector<int> order = model.objects[x].registration;
        for (int e : order) {
            model.acquire(model.objects[e].group, false);
            const int c = model.create(model.objects[e].kind, false);
            model.bind(c, copy);
            copies.push_back(c);
            model.release(model.objects[e].group);
        }
        model.release(g);
        ZOLSharedHandle<ZOLExtendibleObject> made = ZOLExtendibleObject::clone(
            ZOLSharedHandle<ZOLExtendibleObject>(&extendibleAt(x)), ZOLDynamicObject::CopyDefault);
        adopt(made.get(), copy);
        ZOLSharedList<ZOLExtensionObject> list;
        made->getExtensions(list);
        // The extensions arrive in class-ID order, but their ids follow the order of construction,
        // so the ids come from idOf. Whether the right one sits in each place is seen by the
        // registry check in compare().
        for (const auto& extension : list) adopt(extension.get(), idOf.at(extension.get()));
        check(list.size() == copies.size(), "the clone has another number of extensions");
    }

    void cloneExtension(Input& in) {
        const int e = pick(in, extension);
        const int x = pick(in, extendible);
        if (e < 0 || x < 0 || liveCount() >= kMostObjects) return;
        const int g = model.objects[e].group;
        ZOLSharedHandle<ZOLExtensionObject> source(
            static_cast<ZOLExtensionObject*>(handles[e].get()));
        ZOLSharedHandle<ZOLExtendibleObject> target(&extendibleAt(x));
        if (g < 0) {
            run("clone of a never-bound extension", Expect::InvalidState,
                [&] { ZOLExtensionObject::clone(source, ZOLDynamicObject::CopyDefault, target); });
            return;
        }
        model.acquire(g, false);
        // The copy uses up an id even if its binding is refused, as the library constructs it
        // before it binds it. Skipping it here would shift the ids of later objects.
        const int copy = model.create(model.objects[e].kind, false);
        const bool bound = model.bind(copy, x);
        model.release(g);
        // The refused copy is destroyed inside the failing call, so it is neither alive nor held,
        // while its id stays taken.
        if (!bound) model.objects[copy].alive = false;
        ZOLSharedHandle<ZOLExtensionObject> made;
        run("ZOLExtensionObject::clone", bound ? Expect::Nothing : Expect::AlreadyRegistered, [&] {
            made = ZOLExtensionObject::clone(source, ZOLDynamicObject::CopyDefault, target);
        });
        if (bound) {
            adopt(made.get(), copy);
        } else {
            model.objects[copy].held = false;
        }
    }

    void destroy(Input& in) {
        const int id = pick(in, any);
        if (id < 0) return;
        const Kind kind = model.objects[id].kind;
        const int g = model.objects[id].group;
        // destroy() empties the handle it is given. The harness works with a copy and keeps its
        // own, so the orphaned object remains for later operations to try.
        ObjectHandle copy = handles[id];
        if (kind == Extendible) {
            model.acquire(g, true);
            model.orphanExtendible(id);
            model.release(g);
            ZOLSharedHandle<ZOLExtendibleObject> doomed(
                static_cast<ZOLExtendibleObject*>(copy.get()));
            ZOLExtendibleObject::destroy(doomed);
            check(!doomed, "destroy left its handle bound");
        } else if (isExtension(kind)) {
            ZOLSharedHandle<ZOLExtensionObject> doomed(
                static_cast<ZOLExtensionObject*>(copy.get()));
            // An extension that was not bound before has no lock to orphan it under, so the call
            // must throw and leave it live.
            if (g < 0) {
                run("destroy of a never-bound extension", Expect::InvalidState,
                    [&] { ZOLExtensionObject::destroy(doomed); });
                return;
            }
            // Held around the orphaning, which takes the extendible object's write level again if
            // the extension is bound; there it only nests.
            model.acquire(g, true);
            model.orphanExtension(id);
            model.release(g);
            ZOLExtensionObject::destroy(doomed);
        } else {
            // A plain agent: orphaned under its write level, as destroy does.
            if (g >= 0) model.acquire(g, true);
            model.orphanAgent(id);
            if (g >= 0) model.release(g);
            if (g >= 0) {
                const ObjectHandle writer(copy, ZOLSharedBase::WriteLock);
                static_cast<FAgent*>(copy.get())->orphan();
            } else {
                static_cast<FAgent*>(copy.get())->orphan();
            }
        }
    }

    void join(Input& in) {
        const int a = pick(in, plainAgent);
        const int other = pick(in, any);
        if (a < 0 || other < 0 || a == other || model.lockedThrough(a)) return;
        const int g = model.objects[other].group;
        if (g < 0) return;
        // Changes the group without taking a lock on either side. Subscriptions made before keep
        // their sharesLock, and the order of clients changes as assignLock() describes.
        model.assignLock(a, g);
        static_cast<FAgent*>(handles[a].get())->join(handles[other]);
    }

    void lookups(Input& in) {
        const int id = pick(in, any);
        if (id < 0) return;
        const MObject& object = model.objects[id];
        if (object.kind == Extendible) {
            ZOLExtendibleObject& x = extendibleAt(id);
            const int r = in.below(4);
            std::vector<int> matching;
            for (int e : model.registry(id)) {
                if (matchesRecord(model.objects[e].kind, r)) matching.push_back(e);
            }
            // Looking up a single extension leaves the cache alone. The list lookup below does
            // fill it, which the reference counts show.
            const ZOLSharedHandle<ZOLExtensionObject> first = x.getExtension(extensionRecord(r));
            check(idOrNone(first) == (matching.empty() ? -1 : matching.front()),
                  "getExtension(record)");
            check(x.hasExtension(extensionRecord(r)) == !matching.empty(), "hasExtension(record)");
            auto& cached = model.objects[id].cache;
            // Filled at the first lookup and then reused, as long as the registration does not
            // change. A stale entry in the library would differ from this one.
            if (cached.find(r) == cached.end()) cached[r] = matching;
            check(ids(x.getExtensions(extensionRecord(r))) == cached[r], "getExtensions(record)");
        } else if (isExtension(object.kind)) {
            const int rank = in.below(3);
            // An extension passes lookups on to its extendible object, where it can find itself as
            // well as its siblings. Unbound, it has to find nothing.
            const int x = object.extendible;
            auto* e = static_cast<ZOLExtensionObject*>(handles[id].get());
            const int expectedId = x < 0 ? -1 : model.registeredUnder(x, rank);
            check(idOrNone(e->getExtension(classIdOfRank(rank))) == expectedId,
                  "forwarded getExtension");
            check(e->hasExtension(classIdOfRank(rank)) == (expectedId >= 0),
                  "forwarded hasExtension");
            ZOLSharedVector<ZOLExtensionObject> siblings;
            e->getExtensions(siblings);
            check(ids(siblings) == (x < 0 ? std::vector<int>() : model.registry(x)),
                  "forwarded getExtensions");
        }
    }

    int idOrNone(const ZOLSharedHandle<ZOLExtensionObject>& h) {
        // -1 stands for an empty handle and -2 for an object without a known id, so an unknown
        // object is not taken for a missing one.
        if (!h) return -1;
        auto found = idOf.find(h.get());
        return found == idOf.end() ? -2 : found->second;
    }
    template <class List>
    std::vector<int> ids(const List& list) {
        std::vector<int> out;
        for (const auto& h : list) out.push_back(idOrNone(h));
        return out;
    }

    // ---- the comparison ----

    void compare() {
        // The calls come first, as a wrong callback often explains the differences in state that
        // would follow from it.
        if (calls != model.expected) {
            std::string text =
                "callbacks after operation " + std::to_string(operation) + "\n  got:\n";
            for (const Call& c : calls) text += "    " + describe(c) + "\n";
            text += "  expected:\n";
            for (const Call& c : model.expected) text += "    " + describe(c) + "\n";
            mismatch(text);
        }
        if (tracing) {
            for (const Call& c : calls) std::fprintf(stderr, "    %s\n", describe(c).c_str());
        }
        calls.clear();
        model.expected.clear();

        // Orphaned objects are included, because the harness holds them. A difference means that
        // the library freed an object too early or kept one it should have dropped.
        check(static_cast<std::size_t>(liveObjects) == liveCount(),
              "live objects: " + std::to_string(liveObjects));
        std::size_t queued = 0;
        for (const MObject& object : model.objects)
            queued += object.alive ? object.pendingNotes.size() : 0;
        // One instance for each pending notification: the temporaries used for posting are gone by
        // now, and delivered or cancelled ones must have been freed.
        check(static_cast<std::size_t>(liveNotes) == queued,
              "live notifications: " + std::to_string(liveNotes));

        for (std::size_t i = 0; i < model.objects.size(); ++i) {
            const MObject& object = model.objects[i];
            if (!object.alive || !object.held) continue;
            const int id = static_cast<int>(i);
            const std::string at = " of object " + std::to_string(id);
            // A plain reference, since a handle would add 1 to the very count that is checked
            // below.
            ZOLSharedObject& real = *handles[id];
            check(real.getNestingLevel() == model.level(id),
                  "nesting level" + at + ": " + std::to_string(real.getNestingLevel()) + " vs " +
                      std::to_string(model.level(id)));
            // Follows from the sign of the level alone, also for an object without a mutex, which
            // must report neither lock.
            check(real.isWriteLocked() == (model.level(id) < 0), "isWriteLocked" + at);
            check(real.isReadLocked() == (model.level(id) > 0), "isReadLocked" + at);
            check(real.isOrphaned() == object.orphaned, "orphaned flag" + at);
            check(real.getReferenceCount() == model.references(id),
                  "references" + at + ": " + std::to_string(real.getReferenceCount()) + " vs " +
                      std::to_string(model.references(id)));
            with(id, [&](auto& agent) {
                check(agent.getEvents() == Mask(object.pendingEvents), "pending events" + at);
                for (int r = 0; r < 3; ++r) {
                    bool queuedHere = false;
                    for (const PendingNote& note : object.pendingNotes)
                        queuedHere = queuedHere || note.record == r;
                    check(agent.testNotification(noteRecord(r)) == queuedHere,
                          "testNotification" + at);
                }
            });
            if (object.group >= 0) {
                std::vector<int> clients;
                // The order is compared along with the members, because hooks and deliveries
                // follow it.
                for (const ZOLSharedObject* client : real.getSharedMutex()->getClients()) {
                    auto found = idOf.find(client);
                    clients.push_back(found == idOf.end() ? -2 : found->second);
                }
                check(clients == model.groups[object.group].clients, "clients of the group" + at);
            } else {
                check(real.getSharedMutex() == nullptr, "a mutex" + at);
            }
            if (object.kind == Extendible) {
                // The handles in this list raise the counts of the extensions, so it is confined
                // to this block and gone before the next object is checked.
                ZOLSharedList<ZOLExtensionObject> list;
                extendibleAt(id).getExtensions(list);
                check(ids(list) == model.registry(id), "registry" + at);
            } else if (isExtension(object.kind)) {
                const auto owner = static_cast<ZOLExtensionObject&>(real).getExtendible();
                check((owner ? idOf.at(owner.get()) : -1) == object.extendible, "extendible" + at);
            }
        }
    }

    void teardown() {
        // From here on the model is no longer advanced, only read. Calls made during the teardown
        // are recorded as usual and thrown away at its end.
        tokenAgent.clear();
        tokens.clear();
        // The tasks are dropped without being run. They have to go, because a queued task keeps
        // its subscriber alive.
        executorTasks.clear();
        while (!lockHandles.empty()) {
            // The locks go from the newest to the oldest, before the objects are orphaned.
            lockHandles.back().detach();
            lockHandles.pop_back();
        }
        model.locks.clear();
        // A subscription whose subscriber is its own agent would keep it alive.
        for (std::size_t id = 0; id < handles.size(); ++id) {
            if (!handles[id]) continue;
            auto* agent = static_cast<ZOLNotificationAgent*>(handles[id].get());
            // Goes through the subscriptions the model knows of while all handles are still there,
            // as with() needs the subscriber to build the matching handler.
            for (const EventSub& sub : model.objects[id].eventSubs) {
                with(sub.subscriber,
                     [&](auto& s) { agent->removeSubscriber(s.eventHandler(sub.handler)); });
            }
            for (const NoteSub& sub : model.objects[id].noteSubs) {
                with(sub.subscriber, [&](auto& s) {
                    agent->removeSubscriber(s.noteHandler(sub.handler), noteRecord(sub.record));
                });
            }
        }
        // Orphaning breaks the remaining cycles, such as extension and extendible object holding
        // each other; dropping the handles alone would leave those alive.
        for (std::size_t id = 0; id < handles.size(); ++id) {
            if (!handles[id]) continue;
            const Kind kind = model.objects[id].kind;
            if (kind == Extendible) {
                ZOLSharedHandle<ZOLExtendibleObject> doomed(
                    static_cast<ZOLExtendibleObject*>(handles[id].get()));
                // An orphaned extension bound again to an orphaned object is
                // not released by destroy, which orphans nothing twice.
                doomed->removeExtensions();
                ZOLExtendibleObject::destroy(doomed);
            } else if (isExtension(kind)) {
                with(static_cast<int>(id), [](auto& object) { object.orphan(); });
            } else {
                static_cast<FAgent*>(handles[id].get())->orphan();
            }
        }
        // These should be the last references. What is still counted afterwards is kept alive by a
        // handle that the library did not let go.
        handles.clear();
        calls.clear();
        // The ids in the message come from idOf, where an object stays for as long as it lives, so
        // they name exactly what was left.
        if (liveObjects != 0 || liveNotes != 0) {
            std::string left;
            for (const auto& entry : idOf) left += " " + std::to_string(entry.second);
            mismatch("leaked " + std::to_string(liveObjects) + " objects (ids" + left + ") and " +
                     std::to_string(liveNotes) + " notifications");
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Starts the ids from 0 again, so an input names its objects the same way whether it is run
    // alone or after others.
    nextId = 0;
    idOf.clear();
    calls.clear();
    Input in(data, size);
    {
        // In a block of its own, so that the destructor with its leak check has finished before
        // the function returns. Each step reads at least one byte for its code, so the loop ends.
        Harness harness;
        while (!in.done()) harness.step(in);
    }
    // The value libFuzzer expects from a normal run; mismatches are reported by aborting and not
    // through this result.
    return 0;
}
