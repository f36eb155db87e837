// SPDX-License-Identifier: Apache-2.0
// ZOLTraceRecorder.cpp

#include "ZOLTraceRecorder.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <ostream>

#include "ZOLNotificationAgent.h"

// One record of the ring. `sequence` is 0 while empty, 2i+1 while record i is
// written and 2i+2 once it is complete; readers take a record only when it
// reads the same complete value before and after its fields.
struct ZOLTraceRecorder::Slot {
    std::atomic<std::uint64_t> sequence{0};
    // The kind sits in the upper 32 bits and the thread number in the lower 32, so both travel in
    // one atomic store.
    std::atomic<std::uint64_t> kindAndThread{0};
    std::atomic<std::uint64_t> time{0};
    // Kept as an identity and never followed: the export prints only the address, so the object
    // may be gone by then.
    std::atomic<const void*> object{nullptr};
    // This one is followed: writeJson() asks it for the class name, so the class record must still
    // exist at export.
    std::atomic<const ZOLClassInfo*> record{nullptr};
    std::atomic<const ZOLSharedObject*> subscriber{nullptr};
    // What it means depends on the kind: a lock mode, a nesting level, a number of clients walked,
    // an event number or a delivery kind.
    std::atomic<std::int64_t> value{0};
    // In nanoseconds, and counted back from `time`, which marks the end of the span.
    std::atomic<std::uint64_t> duration{0};
};

namespace {

// Shared by every recorder in the process, so a thread keeps the same number in all of them.
std::atomic<std::uint32_t> threadsSeen{0};
// 0 means not numbered yet; the first thread to record gets 1.
thread_local std::uint32_t threadNumber = 0;

// Numbers a thread at its first record. Relaxed order is enough, since the number only has to be
// unique and orders no other data.
std::uint32_t currentThreadNumber() noexcept {
    if (threadNumber == 0) threadNumber = threadsSeen.fetch_add(1, std::memory_order_relaxed) + 1;
    return threadNumber;
}

// Stamps the calling thread's number, so it has to run on the thread where the event happened, as
// the callbacks below do.
ZOLTraceRecord make(ZOLTraceRecord::Kind kind, std::uint64_t t, const void* object) noexcept {
    ZOLTraceRecord record;
    record.kind = kind;
    record.thread = currentThreadNumber();
    record.time = t;
    record.object = object;
    return record;
}

// Asks the object for its class while the event is being reported, because the object may not
// exist any more when the records are read.
const ZOLClassInfo* classOf(const ZOLDynamicObject* object) noexcept {
    return object == nullptr ? nullptr : &object->getClassInfo();
}

}  // namespace

// A capacity of 0 becomes 1, since add() takes the index modulo `size`. `slots` is allocated from
// `size`, so `size` has to be initialised first.
ZOLTraceRecorder::ZOLTraceRecorder(std::size_t capacity)
    : size(std::max<std::size_t>(capacity, 1)), slots(new Slot[size]) {
    // The callbacks capture nothing and find their recorder through this pointer, so the recorder
    // must stay at this address while its table is installed.
    table_.context = this;
    table_.lockWaitBegan = [](void* context, const ZOLSharedMutex* m, ZOLSharedBase::LockMode mode,
                              std::uint64_t t) noexcept {
        if (auto* r = static_cast<ZOLTraceRecorder*>(context)) {
            ZOLTraceRecord record = make(ZOLTraceRecord::LockWaitBegan, t, m);
            record.value = mode;
            r->add(record);
        }
    };
    table_.lockAcquired = [](void* context, const ZOLSharedMutex* m, ZOLSharedBase::LockMode mode,
                             int, std::uint64_t waited, std::uint64_t t) noexcept {
        if (auto* r = static_cast<ZOLTraceRecorder*>(context)) {
            ZOLTraceRecord record = make(ZOLTraceRecord::LockAcquired, t, m);
            record.value = mode;
            // The wait that ended at `t`; 0 stands for a lock taken without waiting, which the
            // export leaves out.
            record.duration = waited;
            r->add(record);
        }
    };
    table_.lockReleased = [](void* context, const ZOLSharedMutex* m, int level,
                             std::uint64_t t) noexcept {
        if (auto* r = static_cast<ZOLTraceRecorder*>(context)) {
            ZOLTraceRecord record = make(ZOLTraceRecord::LockReleased, t, m);
            record.value = level;
            r->add(record);
        }
    };
    table_.transactionBegan = [](void* context, const ZOLSharedMutex* m, std::uint64_t t) noexcept {
        if (auto* r = static_cast<ZOLTraceRecorder*>(context))
            r->add(make(ZOLTraceRecord::TransactionBegan, t, m));
    };
    table_.transactionEnded = [](void* context, const ZOLSharedMutex* m, std::size_t walked,
                                 std::uint64_t duration, std::uint64_t t) noexcept {
        if (auto* r = static_cast<ZOLTraceRecorder*>(context)) {
            ZOLTraceRecord record = make(ZOLTraceRecord::TransactionEnded, t, m);
            // The number of clients walked, exported as "clients".
            record.value = static_cast<std::int64_t>(walked);
            record.duration = duration;
            r->add(record);
        }
    };
    table_.eventPosted = [](void* context, const ZOLNotificationAgent* a, unsigned event,
                            std::uint64_t t) noexcept {
        if (auto* r = static_cast<ZOLTraceRecorder*>(context)) {
            ZOLTraceRecord record = make(ZOLTraceRecord::EventPosted, t, a);
            record.record = classOf(a);
            record.value = event;
            r->add(record);
        }
    };
    table_.notificationQueued = [](void* context, const ZOLNotificationAgent* a,
                                   const ZOLClassInfo* c, std::uint64_t t) noexcept {
        if (auto* r = static_cast<ZOLTraceRecorder*>(context)) {
            ZOLTraceRecord record = make(ZOLTraceRecord::NotificationQueued, t, a);
            // The class passed in, not the agent's own as in the event and pass records, so that
            // the export can name what was queued.
            record.record = c;
            r->add(record);
        }
    };
    table_.passBegan = [](void* context, const ZOLNotificationAgent* a, std::uint64_t t) noexcept {
        if (auto* r = static_cast<ZOLTraceRecorder*>(context)) {
            ZOLTraceRecord record = make(ZOLTraceRecord::PassBegan, t, a);
            record.record = classOf(a);
            r->add(record);
        }
    };
    table_.passEnded = [](void* context, const ZOLNotificationAgent* a, std::uint64_t duration,
                          std::uint64_t t) noexcept {
        if (auto* r = static_cast<ZOLTraceRecorder*>(context)) {
            ZOLTraceRecord record = make(ZOLTraceRecord::PassEnded, t, a);
            record.record = classOf(a);
            record.duration = duration;
            r->add(record);
        }
    };
    table_.handlerCalled = [](void* context, const ZOLNotificationAgent* a,
                              const ZOLSharedObject* subscriber, ZOLDeliveryKind kind,
                              std::uint64_t duration, std::uint64_t t) noexcept {
        if (auto* r = static_cast<ZOLTraceRecorder*>(context)) {
            ZOLTraceRecord record = make(ZOLTraceRecord::HandlerCalled, t, a);
            // The subscriber's class, not the agent's, goes into the span's name. A null
            // subscriber gives a null class, and the name then ends after the delivery kind.
            record.record = classOf(subscriber);
            record.subscriber = subscriber;
            record.value = static_cast<std::int64_t>(kind);
            record.duration = duration;
            r->add(record);
        }
    };
}

// Uninstalling waits for the callbacks still running on other threads.
ZOLTraceRecorder::~ZOLTraceRecorder() {
    uninstall();
}

void ZOLTraceRecorder::install() {
    // The address is installed, not a copy: uninstall() recognises the table by it, and the table
    // must outlive its installation.
    ZOLSetInstrumentation(&table_);
}

void ZOLTraceRecorder::uninstall() {
    // Clears the instrumentation only while this recorder's table is the current one, so
    // destroying a replaced recorder does not switch off its successor.
    if (ZOLGetInstrumentation() == &table_) ZOLSetInstrumentation(nullptr);
}

// A writer that finds its slot still being written, or already holding a
// newer record (it was lapped), gives its record up.
void ZOLTraceRecorder::add(const ZOLTraceRecord& record) noexcept {
    // Each call uses up an index, even one that then gives its record up. With 4 slots, index 9
    // goes to slot 1, where index 5 left the sequence at 12; it becomes 19 during the write and 20
    // after it.
    const std::uint64_t index = next.fetch_add(1, std::memory_order_relaxed);
    Slot& slot = slots[index % size];
    std::uint64_t seen = slot.sequence.load(std::memory_order_relaxed);
    // If index 5 arrives only after index 9 has completed, it sees 20 > 10 and gives up. Equality
    // must pass: in a ring of one slot the previous record leaves exactly 2 * index. The exchange
    // fails when another writer claims the slot after the load.
    if ((seen & 1) != 0 || seen > 2 * index ||
        !slot.sequence.compare_exchange_strong(seen, 2 * index + 1, std::memory_order_acquire)) {
        return;  // counted in dropped(): its index never completes
    }
    const auto relaxed = std::memory_order_relaxed;
    // Kind 2 on thread 3 is stored as 0x200000003.
    slot.kindAndThread.store(static_cast<std::uint64_t>(record.kind) << 32 | record.thread,
                             relaxed);
    slot.time.store(record.time, relaxed);
    slot.object.store(record.object, relaxed);
    slot.record.store(record.record, relaxed);
    slot.subscriber.store(record.subscriber, relaxed);
    slot.value.store(record.value, relaxed);
    slot.duration.store(record.duration, relaxed);
    // The release pairs with the acquire loads in records() and kept(): a reader that sees this
    // value also sees the fields stored above.
    slot.sequence.store(2 * index + 2, std::memory_order_release);
}

// Counts the calls to add() since construction or the last clear(), so it can exceed the ring's
// size.
std::uint64_t ZOLTraceRecorder::recorded() const noexcept {
    return next.load(std::memory_order_relaxed);
}

// Every record that is not kept is dropped, whether it was overwritten or
// gave its slot up, so each is counted once.
std::uint64_t ZOLTraceRecorder::dropped() const noexcept {
    const std::uint64_t end = next.load(std::memory_order_acquire);
    // With 4 slots and 10 complete records, indexes 6 to 9 are kept and 6 records count as
    // dropped. A record still being written counts as dropped until it completes.
    return end - kept(end);
}

// The records below `end` that the ring holds complete.
std::uint64_t ZOLTraceRecorder::kept(std::uint64_t end) const noexcept {
    // The test keeps the unsigned subtraction from wrapping while the ring is not yet full.
    const std::uint64_t begin = end > size ? end - size : 0;
    std::uint64_t count = 0;
    for (std::uint64_t index = begin; index < end; ++index) {
        // Only the exact value for this index counts: an odd one is unfinished, and a higher one
        // belongs to a later record in the same slot.
        if (slots[index % size].sequence.load(std::memory_order_acquire) == 2 * index + 2) ++count;
    }
    return count;
}

// Copies the complete records in the order their indexes were claimed, which across threads need
// not be the order of their times. Writers may go on meanwhile; a slot they are changing is passed
// over.
std::vector<ZOLTraceRecord> ZOLTraceRecorder::records() const {
    const std::uint64_t end = next.load(std::memory_order_acquire);
    const std::uint64_t begin = end > size ? end - size : 0;
    std::vector<ZOLTraceRecord> out;
    out.reserve(static_cast<std::size_t>(end - begin));
    const auto relaxed = std::memory_order_relaxed;
    for (std::uint64_t index = begin; index < end; ++index) {
        const Slot& slot = slots[index % size];
        const std::uint64_t before = slot.sequence.load(std::memory_order_acquire);
        if (before != 2 * index + 2) continue;
        ZOLTraceRecord record;
        const std::uint64_t kindAndThread = slot.kindAndThread.load(relaxed);
        record.kind = static_cast<ZOLTraceRecord::Kind>(kindAndThread >> 32);
        // The cast keeps the lower 32 bits, the thread number.
        record.thread = static_cast<std::uint32_t>(kindAndThread);
        record.time = slot.time.load(relaxed);
        record.object = slot.object.load(relaxed);
        record.record = slot.record.load(relaxed);
        record.subscriber = slot.subscriber.load(relaxed);
        record.value = slot.value.load(relaxed);
        record.duration = slot.duration.load(relaxed);
        // Keeps the field loads above ahead of the second look at the sequence. If that has
        // changed, a writer took the slot meanwhile and the copy may mix two records, so it is
        // discarded.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (slot.sequence.load(relaxed) != before) continue;
        out.push_back(record);
    }
    return out;
}

// The sequences must go back to 0 along with `next`: a leftover 20 in slot 1 would make the new
// index 1 give up, as 20 > 2. The old fields can stay, because no complete record has sequence 0.
// No add() may be running, or it could leave such an old sequence behind.
void ZOLTraceRecorder::clear() noexcept {
    for (std::size_t i = 0; i < size; ++i) slots[i].sequence.store(0, std::memory_order_relaxed);
    next.store(0, std::memory_order_relaxed);
}

namespace {

// Builds a JSON string literal. Bytes from 0x20 up pass unchanged, apart from the quote and the
// backslash, so UTF-8 text survives.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            // Without the cast, a platform with signed char would take the bytes of a UTF-8
            // sequence for control characters.
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Returned with its quotes, since JSON has no pointer or hexadecimal numbers.
std::string address(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "\"%p\"", p);
    return text;
}

std::string className(const ZOLClassInfo* record) {
    return record == nullptr ? std::string() : record->getClassName();
}

// Microseconds, the trace format's unit, with the nanoseconds kept exactly.
std::string micros(std::uint64_t ns) {
    // 1234567 ns gives 1234.567, and 5 ns gives 0.005: the padding to three digits keeps the
    // fraction right.
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIu64 ".%03u", ns / 1000,
                  static_cast<unsigned>(ns % 1000));
    return text;
}

// `start` and `duration` are in nanoseconds. Only `name` is escaped on output; `category` and
// `args` are written as they are and must already be valid inside JSON.
struct TraceEvent {
    std::uint32_t thread;
    std::uint64_t start;
    std::uint64_t duration;
    bool instant;
    std::string name;
    std::string category;
    std::string args;
};

const char* deliveryName(std::int64_t kind) {
    switch (static_cast<ZOLDeliveryKind>(kind)) {
        case ZOLDeliveryKind::NotificationHook:
            return "notification hook";
        case ZOLDeliveryKind::Notification:
            return "notification handler";
        case ZOLDeliveryKind::Event:
            return "event handler";
    }
    // Reached by a stored value that matches none of the kinds above.
    return "handler";
}

}  // namespace

void ZOLTraceRecorder::writeJson(std::ostream& out) const {
    std::vector<TraceEvent> events;
    std::vector<std::uint32_t> threads;
    // Works on one snapshot of the ring. A span is built from its closing record alone, which
    // carries the duration, so it survives even if its opening record was overwritten.
    for (const ZOLTraceRecord& r : records()) {
        if (std::find(threads.begin(), threads.end(), r.thread) == threads.end())
            threads.push_back(r.thread);
        // Time 1000 with duration 250 starts at 750; a duration longer than the time gives 0
        // instead of wrapping.
        const std::uint64_t start = r.time - std::min(r.time, r.duration);
        switch (r.kind) {
            case ZOLTraceRecord::LockAcquired:
                if (r.duration == 0) break;
                events.push_back({r.thread, start, r.duration, false,
                                  r.value == ZOLSharedBase::ReadLock ? "wait for read lock"
                                                                     : "wait for write lock",
                                  "lock", "\"mutex\":" + address(r.object)});
                break;
            case ZOLTraceRecord::TransactionEnded:
                events.push_back(
                    {r.thread, start, r.duration, false, "write transaction", "transaction",
                     "\"mutex\":" + address(r.object) + ",\"clients\":" + std::to_string(r.value)});
                break;
            case ZOLTraceRecord::PassEnded:
                events.push_back({r.thread, start, r.duration, false, "pass " + className(r.record),
                                  "delivery", "\"agent\":" + address(r.object)});
                break;
            case ZOLTraceRecord::HandlerCalled: {
                std::string name = deliveryName(r.value);
                if (r.record != nullptr) name += " " + className(r.record);
                events.push_back({r.thread, start, r.duration, false, name, "delivery",
                                  "\"agent\":" + address(r.object) +
                                      ",\"subscriber\":" + address(r.subscriber)});
                break;
            }
            case ZOLTraceRecord::EventPosted:
                events.push_back({r.thread, r.time, 0, true,
                                  "post event " + std::to_string(r.value), "posting",
                                  "\"agent\":" + address(r.object)});
                break;
            case ZOLTraceRecord::NotificationQueued:
                events.push_back({r.thread, r.time, 0, true, "queue " + className(r.record),
                                  "posting", "\"agent\":" + address(r.object)});
                break;
            // Wait, transaction and pass beginnings and lock releases draw nothing, yet their
            // threads are still listed.
            default:
                break;
        }
    }
    // Outer spans first, so that a viewer sees each parent before its children.
    std::stable_sort(events.begin(), events.end(), [](const TraceEvent& a, const TraceEvent& b) {
        // Spans of 400 and 100 ns that start together on one thread come out with the longer
        // first; full ties keep the order of the records.
        if (a.thread != b.thread) return a.thread < b.thread;
        if (a.start != b.start) return a.start < b.start;
        return a.duration > b.duration;
    });
    std::sort(threads.begin(), threads.end());
    // The earliest start becomes time zero, so the subtraction for "ts" cannot wrap.
    std::uint64_t origin = UINT64_MAX;
    for (const TraceEvent& e : events) origin = std::min(origin, e.start);
    if (events.empty()) origin = 0;

    // Both counts are read after the snapshot, so with writers still running they can be ahead of
    // the events listed.
    out << "{\"displayTimeUnit\":\"ns\",\"otherData\":{\"recorded\":" << recorded()
        << ",\"dropped\":" << dropped() << "},\"traceEvents\":[\n";
    // Always the first element, which is why each later one can begin with its comma.
    out << "{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":1,\"tid\":0,\"args\":{\"name\":"
           "\"ZOLObjectModel\"}}";
    for (const std::uint32_t thread : threads) {
        out << ",\n{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":1,\"tid\":" << thread
            << ",\"args\":{\"name\":\"thread " << thread << "\"}}";
    }
    for (const TraceEvent& e : events) {
        // "X" is a complete span and carries "dur"; "i" is an instant, and its scope "t" confines
        // it to its thread.
        out << ",\n{\"name\":" << quoted(e.name) << ",\"cat\":\"" << e.category << "\",\"ph\":\""
            << (e.instant ? "i" : "X") << "\",\"pid\":1,\"tid\":" << e.thread
            << ",\"ts\":" << micros(e.start - origin);
        if (e.instant) {
            out << ",\"s\":\"t\"";
        } else {
            out << ",\"dur\":" << micros(e.duration);
        }
        out << ",\"args\":{" << e.args << "}}";
    }
    out << "\n]}\n";
}

bool ZOLTraceRecorder::writeJson(const std::string& path) const {
    // Replaces an existing file; binary mode keeps the line ends the same on every platform.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    writeJson(file);
    // Closing flushes what is still buffered, so a late write error, such as a full disk, shows in
    // the result. The incomplete file is left in place.
    file.close();
    return !file.fail();
}
