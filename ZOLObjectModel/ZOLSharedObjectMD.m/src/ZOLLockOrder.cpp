// SPDX-License-Identifier: Apache-2.0
// ZOLLockOrder.cpp
//
// The lock-order graph. Nodes are shared mutexes by address, edges the
// orderings seen so far. Each thread keeps the mutexes it holds in a
// thread-local stack; only acquisitions made while another mutex is held
// touch the graph, under one process-wide lock that is never held while a
// mutex is locked, a client is read or a handler runs.

#include "ZOLLockOrder.h"
#include "ZOLLockOrderHooks.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "ZOLSharedMutex.h"
#include "ZOLSharedObject.h"
#include "ZOLSysLocks.h"
#include "ZOLSysThreadId.h"
#include "ZOLThreadAnnotations.h"

namespace {

// One mutex held by the calling thread; the entry goes when the mutex is
// freed. Nested levels are not reported: they order nothing.
struct HeldMutex {
    const ZOLSharedMutex* mutex;
};

// The mutexes a thread holds, in the order taken. Trivially destructible, so
// that a thread ends without running a destructor for it: with mingw-w64 such
// destructors in a DLL crashed at thread exit. The first kInline entries live
// in the thread storage itself; a thread that holds more at once moves them
// all to a heap block, which doubles as needed and is freed as soon as the
// thread holds none again, so only a thread that ends while still holding
// mutexes (a bug of its own) leaves it behind.
struct ThreadState {
    static constexpr std::size_t kInline = 64;
    HeldMutex inlineHeld[kInline];
    HeldMutex* heapHeld;  // null while the entries fit inline
    std::size_t heapCapacity;
    std::size_t count;
    const char* site;
    bool reporting;  // inside a handler: track, record nothing

    HeldMutex* data() noexcept { return heapHeld != nullptr ? heapHeld : inlineHeld; }
    std::size_t capacity() const noexcept { return heapHeld != nullptr ? heapCapacity : kInline; }
    HeldMutex* begin() noexcept { return data(); }
    HeldMutex* end() noexcept { return data() + count; }
    void push(const ZOLSharedMutex* mutex) noexcept {
        if (count == capacity()) grow();
        data()[count++] = HeldMutex{mutex};
    }
    void erase(const ZOLSharedMutex* mutex) noexcept {
        HeldMutex* held = data();
        for (std::size_t i = count; i-- > 0;) {
            if (held[i].mutex != mutex) continue;
            std::copy(held + i + 1, held + count, held + i);
            if (--count == 0 && heapHeld != nullptr) {
                std::free(heapHeld);
                heapHeld = nullptr;
                heapCapacity = 0;
            }
            return;
        }
    }

  private:
    // The checker must not lose track silently: with no memory left for the
    // list it says so and stops the program, as a report would.
    void grow() noexcept {
        const std::size_t larger = capacity() * 2;
        auto* block = static_cast<HeldMutex*>(std::malloc(larger * sizeof(HeldMutex)));
        if (block == nullptr) {
            std::fprintf(stderr, "ZOLLockOrder: no memory to track %lu held mutexes\n",
                         static_cast<unsigned long>(larger));
            std::fflush(stderr);
            std::abort();
        }
        std::copy(data(), data() + count, block);
        std::free(heapHeld);
        heapHeld = block;
        heapCapacity = larger;
    }
};

static_assert(std::is_trivially_destructible_v<ThreadState>);
static_assert(std::is_trivially_copyable_v<HeldMutex>);

thread_local ThreadState threadStateValue{};

ThreadState& threadState() noexcept {
    return threadStateValue;
}

// std::mutex with the annotations the thread-safety analysis needs.
class ZOL_LOCKABLE GraphLock {
  public:
    void acquire() ZOL_ACQUIRE() { mutex.lock(); }
    void release() ZOL_RELEASE() { mutex.unlock(); }

  private:
    std::mutex mutex;
};

struct EdgeRecord {
    std::uint64_t sequence;
    std::uint64_t thread;
    std::string site;
};

struct Node {
    std::string name;                         // class of the first live client, once known
    std::map<const void*, EdgeRecord> after;  // mutexes taken while this one was held
    std::set<const void*> before;             // mutexes held when this one was taken
};

struct Graph {
    GraphLock lock;
    std::unordered_map<const void*, Node> nodes ZOL_GUARDED_BY(lock);
    std::uint64_t nextSequence ZOL_GUARDED_BY(lock) = 1;
    std::size_t edges ZOL_GUARDED_BY(lock) = 0;
};

// Built on first use and never destroyed: mutexes destroyed during static
// destruction still report to it.
Graph& graph() {
    static Graph* const instance = new Graph;
    return *instance;
}

std::atomic<ZOLLockOrderHandler> currentHandler{nullptr};

// The class name of the first client of `mutex` that can be kept alive while
// it is read. The caller holds `mutex`, so its client list is stable against
// its own walks; a client that another thread is destroying is skipped, and
// the reference taken here may be the last one, so this runs outside the
// graph lock.
std::string firstClientClass(const ZOLSharedMutex* mutex) {
    for (ZOLSharedObject* client : mutex->getClients()) {
        const ZOLScopedRetain keep(client);
        if (keep.holds()) return client->getClassName();
    }
    return std::string();
}

ZOLLockOrderEdge makeEdge(const Graph& g, const void* held, const void* acquired,
                          const EdgeRecord& record) ZOL_REQUIRES(g.lock) {
    ZOLLockOrderEdge edge;
    edge.heldMutex = held;
    edge.acquiredMutex = acquired;
    edge.heldClass = g.nodes.at(held).name;
    edge.acquiredClass = g.nodes.at(acquired).name;
    edge.sequence = record.sequence;
    edge.thread = record.thread;
    edge.site = record.site;
    return edge;
}

// The recorded path from `from` to `to` as a list of nodes, both ends
// included; empty when `to` cannot be reached. Breadth first, so the
// shortest cycle is the one reported.
std::vector<const void*> findPath(const Graph& g, const void* from, const void* to)
    ZOL_REQUIRES(g.lock) {
    std::unordered_map<const void*, const void*> cameFrom{{from, nullptr}};
    std::deque<const void*> frontier{from};
    while (!frontier.empty()) {
        const void* at = frontier.front();
        frontier.pop_front();
        if (at == to) {
            std::vector<const void*> path;
            for (const void* step = to; step != nullptr; step = cameFrom.at(step)) {
                path.push_back(step);
            }
            std::reverse(path.begin(), path.end());
            return path;
        }
        const auto node = g.nodes.find(at);
        if (node == g.nodes.end()) continue;
        for (const auto& next : node->second.after) {
            if (cameFrom.emplace(next.first, at).second) frontier.push_back(next.first);
        }
    }
    return {};
}

// "ZOLSharedMutex of <class> at <address>"; the address tells apart the
// groups of one class.
std::string mutexText(const std::string& className, const void* mutex) {
    char address[32];
    std::snprintf(address, sizeof address, "%p", mutex);
    if (className.empty()) return std::string("ZOLSharedMutex at ") + address;
    return "ZOLSharedMutex of " + className + " at " + address;
}

}  // namespace

// ---- reports ----

std::string ZOLLockOrderEdge::describe() const {
    std::string text = mutexText(acquiredClass, acquiredMutex) + " after " +
                       mutexText(heldClass, heldMutex) + " (edge " + std::to_string(sequence) +
                       ", thread " + std::to_string(thread);
    if (!site.empty()) text += ", at " + site;
    return text + ")";
}

std::string ZOLLockOrderReport::describe() const {
    std::string text = "lock order inversion: " + closing.describe() + " closes a cycle with ";
    for (std::size_t i = 0; i < cycle.size(); ++i) {
        if (i != 0) text += ", then ";
        text += cycle[i].describe();
    }
    return text;
}

void ZOLDefaultLockOrderHandler(const ZOLLockOrderReport& report) {
    std::fprintf(stderr, "ZOLLockOrder: %s\n", report.describe().c_str());
    std::fflush(stderr);
    std::abort();
}

ZOLLockOrderHandler ZOLSetLockOrderHandler(ZOLLockOrderHandler handler) noexcept {
    ZOLLockOrderHandler previous = currentHandler.exchange(handler, std::memory_order_acq_rel);
    return previous != nullptr ? previous : &ZOLDefaultLockOrderHandler;
}

bool ZOLLockOrderChecksEnabled() noexcept {
    return zol_detail::kLockOrderChecks;
}

void ZOLLockOrderReset() noexcept {
    Graph& g = graph();
    ZOLSysLockGuard<GraphLock> guard(g.lock);
    g.nodes.clear();
    g.edges = 0;
}

std::size_t ZOLLockOrderEdgeCount() noexcept {
    Graph& g = graph();
    ZOLSysLockGuard<GraphLock> guard(g.lock);
    return g.edges;
}

ZOLLockOrderScope::ZOLLockOrderScope(const char* site) noexcept
    : previous(std::exchange(threadState().site, site)) {}

ZOLLockOrderScope::~ZOLLockOrderScope() {
    threadState().site = previous;
}

// ---- the shared mutex's calls ----

void zol_detail::recordAcquiring(const ZOLSharedMutex* mutex) noexcept {
    ThreadState& state = threadState();
    for (const HeldMutex& held : state) {
        if (held.mutex == mutex) return;  // already tracked: orders nothing new
    }
    if (state.count == 0 || state.reporting) {
        state.push(mutex);
        return;
    }

    Graph& g = graph();
    // The held mutexes without an edge to this one yet, and those among them
    // still unnamed.
    std::vector<const ZOLSharedMutex*> fresh;
    std::vector<const ZOLSharedMutex*> unnamed;
    {
        ZOLSysLockGuard<GraphLock> guard(g.lock);
        for (const HeldMutex& held : state) {
            const auto node = g.nodes.find(held.mutex);
            if (node != g.nodes.end() && node->second.after.count(mutex) != 0) continue;
            fresh.push_back(held.mutex);
            if (node == g.nodes.end() || node->second.name.empty()) unnamed.push_back(held.mutex);
        }
    }
    if (fresh.empty()) {
        state.push(mutex);
        return;
    }
    std::vector<std::string> names;
    names.reserve(unnamed.size());
    for (const ZOLSharedMutex* held : unnamed) names.push_back(firstClientClass(held));

    std::vector<ZOLLockOrderReport> reports;
    {
        ZOLSysLockGuard<GraphLock> guard(g.lock);
        for (std::size_t i = 0; i < unnamed.size(); ++i) {
            Node& node = g.nodes[unnamed[i]];
            if (node.name.empty()) node.name = names[i];
        }
        g.nodes[mutex];
        const std::uint64_t thread = ZOLSysGetThreadId().getValue();
        for (const ZOLSharedMutex* held : fresh) {
            Node& from = g.nodes[held];
            if (from.after.count(mutex) != 0) continue;  // another thread recorded it meanwhile
            EdgeRecord record{g.nextSequence++, thread,
                              state.site != nullptr ? state.site : std::string()};
            const std::vector<const void*> path = findPath(g, mutex, held);
            from.after.emplace(mutex, record);
            g.nodes[mutex].before.insert(held);
            ++g.edges;
            if (path.empty()) continue;
            ZOLLockOrderReport report;
            report.closing = makeEdge(g, held, mutex, record);
            for (std::size_t step = 0; step + 1 < path.size(); ++step) {
                report.cycle.push_back(makeEdge(g, path[step], path[step + 1],
                                                g.nodes.at(path[step]).after.at(path[step + 1])));
            }
            reports.push_back(std::move(report));
        }
    }
    state.push(mutex);

    if (reports.empty()) return;
    state.reporting = true;
    const ZOLLockOrderHandler handler = currentHandler.load(std::memory_order_acquire);
    for (const ZOLLockOrderReport& report : reports) {
        (handler != nullptr ? handler : &ZOLDefaultLockOrderHandler)(report);
    }
    state.reporting = false;
}

void zol_detail::recordReleased(const ZOLSharedMutex* mutex) noexcept {
    threadState().erase(mutex);
}

void zol_detail::recordDestroyed(const ZOLSharedMutex* mutex) noexcept {
    recordReleased(mutex);
    Graph& g = graph();
    ZOLSysLockGuard<GraphLock> guard(g.lock);
    const auto node = g.nodes.find(mutex);
    if (node == g.nodes.end()) return;
    for (const auto& next : node->second.after) {
        const auto target = g.nodes.find(next.first);
        if (target != g.nodes.end()) target->second.before.erase(mutex);
    }
    for (const void* previous : node->second.before) {
        const auto source = g.nodes.find(previous);
        if (source != g.nodes.end() && source->second.after.erase(mutex) != 0) --g.edges;
    }
    g.edges -= node->second.after.size();
    g.nodes.erase(node);
}
