// SPDX-License-Identifier: Apache-2.0
// ZOLTraceRecorderTest.cpp

#include "ZOLTraceRecorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ZOLJsonReader.h"
#include "ZOLNotificationTestSupport.h"

using namespace zol_notification_test;
using zol_test::JsonReader;
using zol_test::JsonValue;

namespace {

// A trace time in microseconds with three decimals, back in nanoseconds.
std::uint64_t nanos(const JsonValue& micros) {
    // The number's source text is used rather than its parsed value, so a large time loses no
    // digits to floating point.
    const std::string& text = micros.text;
    const std::size_t dot = text.find('.');
    // With no dot, substr takes the whole text. "1.050" gives 1 * 1000 here and 50 below, so 1050
    // ns.
    std::uint64_t ns = std::stoull(text.substr(0, dot)) * 1000;
    // The padding makes a short fraction count as thousandths: ".5" becomes "5000", is cut to
    // "500" and adds 500 ns.
    if (dot != std::string::npos) ns += std::stoull((text.substr(dot + 1) + "000").substr(0, 3));
    return ns;
}

// A half-open interval in nanoseconds, with end computed as ts plus dur.
struct Span {
    std::uint64_t start, end;
    std::string name;
};

// The complete events of each row; fails the test on a malformed event.
std::map<int, std::vector<Span>> spansByThread(const JsonValue& trace) {
    std::map<int, std::vector<Span>> rows;
    const JsonValue* events = trace.find("traceEvents");
    // The ASSERT macros need a void function, so this is an EXPECT with a return of its own for
    // the null case.
    EXPECT_TRUE(events != nullptr && events->type == JsonValue::Array);
    if (events == nullptr) return rows;
    for (const JsonValue& e : events->items) {
        const JsonValue* ph = e.find("ph");
        EXPECT_TRUE(ph != nullptr && e.find("pid") != nullptr && e.find("tid") != nullptr &&
                    e.find("name") != nullptr);
        // Thread names and instant events stop here, after the check of the four common keys; only
        // "X" events go on to have their ts and dur read.
        if (ph == nullptr || ph->text != "X") continue;
        EXPECT_TRUE(e.find("ts") != nullptr && e.find("dur") != nullptr);
        const std::uint64_t start = nanos(*e.find("ts"));
        // Spans keep the order of the JSON, which the index checks in the test below rely on.
        rows[static_cast<int>(e.find("tid")->number)].push_back(
            {start, start + nanos(*e.find("dur")), e.find("name")->text});
    }
    return rows;
}

// Any two spans of one row are disjoint or one contains the other.
void expectProperNesting(const std::vector<Span>& spans) {
    for (const Span& a : spans) {
        for (const Span& b : spans) {
            // Touching ends count as disjoint: a call ending at 1300 and one starting at 1300 do
            // not overlap.
            const bool disjoint = a.end <= b.start || b.end <= a.start;
            const bool nested =
                (a.start <= b.start && b.end <= a.end) || (b.start <= a.start && a.end <= b.end);
            EXPECT_TRUE(disjoint || nested) << a.name << " and " << b.name << " overlap";
        }
    }
}

class ZOLTraceRecorderTest : public NotificationTest {};

// Ten records go into four slots: n = 0 to 5 are overwritten and 6 to 9 stay, with times 106 to
// 109. The hooks are called directly with made-up times, so the result does not depend on a clock.
TEST_F(ZOLTraceRecorderTest, TheRingDropsTheOldestAndCountsThem) {
    ZOLTraceRecorder recorder(4);
    const AgentHandle agent = makeAgent();
    for (unsigned n = 0; n < 10; ++n)
        recorder.table().eventPosted(recorder.table().context, agent.get(), n, 100 + n);
    const std::vector<ZOLTraceRecord> records = recorder.records();
    ASSERT_EQ(records.size(), 4u);
    // records() returns the oldest kept record first, so index i holds n = 6 + i.
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_EQ(records[i].kind, ZOLTraceRecord::EventPosted);
        EXPECT_EQ(records[i].value, 6 + i);
        EXPECT_EQ(records[i].time, 106u + i);
        EXPECT_EQ(records[i].object, agent.get());
    }
    EXPECT_EQ(recorder.recorded(), 10u);
    EXPECT_EQ(recorder.dropped(), 6u);
    // Clearing resets the drop count along with the records.
    recorder.clear();
    EXPECT_TRUE(recorder.records().empty());
    EXPECT_EQ(recorder.dropped(), 0u);
}

TEST_F(ZOLTraceRecorderTest, JsonParsesWithOneRowPerThreadAndNestedSpans) {
    ZOLTraceRecorder recorder;
    const ZOLInstrumentation& t = recorder.table();
    const AgentHandle agent = makeAgent();
    const SubscriberHandle sub = makeSubscriber("sub");
    const ZOLSharedMutex* mutex = agent->getSharedMutex();
    // One transaction with a pass of a hook and two handlers, one of which
    // cascades into a transaction of its own; then a contended acquisition on
    // a second thread.
    t.lockAcquired(t.context, mutex, ZOLSharedBase::WriteLock, -1, 0, 1000);
    t.transactionBegan(t.context, mutex, 1000);
    t.eventPosted(t.context, agent.get(), 3, 1100);
    t.passBegan(t.context, agent.get(), 1200);
    // A hook has no subscriber, so null is passed and the span's name carries no class.
    t.handlerCalled(t.context, agent.get(), nullptr, ZOLDeliveryKind::NotificationHook, 50, 1300);
    t.transactionBegan(t.context, sub->getSharedMutex(), 1320);
    t.transactionEnded(t.context, sub->getSharedMutex(), 1, 60, 1380);
    // Covers 1300 to 1400 and so encloses the cascade at 1320 to 1380, though the cascade was
    // reported first.
    t.handlerCalled(t.context, agent.get(), sub.get(), ZOLDeliveryKind::Event, 100, 1400);
    t.handlerCalled(t.context, agent.get(), sub.get(), ZOLDeliveryKind::Event, 90, 1500);
    t.passEnded(t.context, agent.get(), 310, 1510);
    t.transactionEnded(t.context, mutex, 1, 600, 1600);
    t.lockReleased(t.context, mutex, -1, 1600);
    // The row comes from the calling thread, so the wait must be reported from a second one. It
    // covers 1050 to 1601, 551 ns. The join ends the recording before the JSON is written.
    std::thread([&] {
        t.lockWaitBegan(t.context, mutex, ZOLSharedBase::WriteLock, 1050);
        t.lockAcquired(t.context, mutex, ZOLSharedBase::WriteLock, -1, 551, 1601);
    }).join();

    std::ostringstream out;
    recorder.writeJson(out);
    const std::optional<JsonValue> trace = JsonReader::parse(out.str());
    ASSERT_TRUE(trace.has_value()) << out.str();
    const std::map<int, std::vector<Span>> rows = spansByThread(*trace);
    ASSERT_EQ(rows.size(), 2u);
    // The map is ordered by tid; the test takes the lowest as the main thread, which recorded
    // first.
    const std::vector<Span>& main = rows.begin()->second;
    const std::vector<Span>& other = rows.rbegin()->second;
    ASSERT_EQ(main.size(), 6u);  // two transactions, the pass, three calls
    expectProperNesting(main);
    // The expected order is by start time, not by reporting: 1000 transaction, 1200 pass, 1250
    // hook, 1300 handler, 1320 cascade, 1410 second handler.
    EXPECT_EQ(main[0].name, "write transaction");
    EXPECT_EQ(main[0].end - main[0].start, 600u);
    EXPECT_EQ(main[1].name, "pass ZOLNotificationAgent");
    EXPECT_EQ(main[2].name, "notification hook");
    EXPECT_EQ(main[3].name, "event handler ZOLSharedObject");
    EXPECT_EQ(main[4].name, "write transaction");  // the cascade, inside the handler
    EXPECT_LE(main[3].start, main[4].start);
    EXPECT_LE(main[4].end, main[3].end);
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].name, "wait for write lock");
    EXPECT_EQ(other[0].end - other[0].start, 551u);

    // A row name for each thread, the posting as an instant event.
    int threadNames = 0, instants = 0;
    for (const JsonValue& e : trace->find("traceEvents")->items) {
        if (e.find("name")->text == "thread_name") ++threadNames;
        if (e.find("ph")->text == "i") {
            ++instants;
            EXPECT_EQ(e.find("name")->text, "post event 3");
        }
    }
    EXPECT_EQ(threadNames, 2);
    EXPECT_EQ(instants, 1);
}

TEST_F(ZOLTraceRecorderTest, ThreadsRecordWhileTheRingIsRead) {
    const Watchdog watchdog;
    ZOLTraceRecorder recorder(256);
    const AgentHandle agent = makeAgent();
    // 20000 records pass through 256 slots, so writers keep overwriting slots while the reader
    // copies them.
    constexpr unsigned kThreads = 4, kEach = 5000;
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (unsigned k = 0; k < kThreads; ++k) {
        threads.emplace_back([&] {
            // Time is tied to value as n + 1, so a record mixing two different writes shows up as
            // a mismatch in the reader.
            for (unsigned n = 0; n < kEach; ++n)
                recorder.table().eventPosted(recorder.table().context, agent.get(), n, n + 1);
        });
    }
    std::thread reader([&] {
        while (!done.load()) {
            for (const ZOLTraceRecord& r : recorder.records())
                EXPECT_EQ(r.time, static_cast<std::uint64_t>(r.value) + 1) << "a torn record";
        }
    });
    // The flag is set only after the writers are joined, so reading goes on for as long as they
    // write; the reader loops until it is set and can be joined only afterwards.
    for (auto& thread : threads) thread.join();
    done = true;
    reader.join();
    EXPECT_EQ(recorder.recorded(), kThreads * kEach);
    const std::vector<ZOLTraceRecord> records = recorder.records();
    // An upper bound, not an equality, because a writer that finds its slot busy leaves its record
    // out. The drops are therefore at least 20000 - 256 = 19744.
    EXPECT_LE(records.size(), 256u);
    EXPECT_GE(recorder.dropped(), kThreads * kEach - 256u);
    // Each thread's records keep their order.
    std::map<std::uint32_t, std::int64_t> last;
    for (const ZOLTraceRecord& r : records) {
        // Values repeat across threads, since each counts from 0, so order is checked per thread.
        // Within one thread n only grows, hence the strict comparison.
        auto seen = last.find(r.thread);
        if (seen != last.end()) {
            EXPECT_LT(seen->second, r.value);
        }
        last[r.thread] = r.value;
    }
}

// Writers that find their slot busy give their record up: with one slot and
// several threads many do. Each lost record is counted once.
TEST_F(ZOLTraceRecorderTest, KeptAndDroppedAddUpToRecorded) {
    const Watchdog watchdog;
    const AgentHandle agent = makeAgent();
    // One slot gives the most contention, 7 is a capacity that is not a power of two, and 64 is
    // one that is.
    for (const std::size_t capacity : {std::size_t{1}, std::size_t{7}, std::size_t{64}}) {
        ZOLTraceRecorder recorder(capacity);
        constexpr int kThreads = 4, kEach = 20000;
        std::vector<std::thread> writers;
        for (int w = 0; w < kThreads; ++w) {
            writers.emplace_back([&] {
                for (int n = 0; n < kEach; ++n) {
                    // The records are all alike, as only the counts matter here.
                    recorder.table().eventPosted(recorder.table().context, agent.get(), 1, 1);
                }
            });
        }
        // The sum below holds for a settled ring, so every writer has to finish before the counts
        // are read.
        for (auto& writer : writers) writer.join();
        const std::uint64_t kept = recorder.records().size();
        // recorded() counts attempts, 4 * 20000 = 80000, including those that were given up.
        EXPECT_EQ(recorder.recorded(), static_cast<std::uint64_t>(kThreads * kEach));
        EXPECT_EQ(kept + recorder.dropped(), recorder.recorded()) << "capacity " << capacity;
        EXPECT_LE(kept, capacity);
    }
}

}  // namespace
