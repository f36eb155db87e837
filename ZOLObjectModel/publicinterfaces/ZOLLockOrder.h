// SPDX-License-Identifier: Apache-2.0
// ZOLLockOrder.h
//
// Lock-order checking for shared mutexes, built in with the CMake option
// ZOL_LOCK_ORDER_CHECKS (off by default). Every thread records the shared
// mutexes it holds; the first acquisition of a mutex while others are held
// adds an edge held -> acquired to one process-wide order graph, and an
// acquisition that closes a cycle in it is reported at once, before it can
// block, to a handler the application may replace.
// Types: ZOLLockOrderEdge, ZOLLockOrderReport, ZOLLockOrderHandler, ZOLLockOrderScope.

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ZOLObjectModelExport.h"

/// One recorded ordering: a thread held `heldMutex` when it took
/// `acquiredMutex` for the first time. A mutex is named after the class of
/// its first live client at the time it was first seen held.
struct ZOL_OBJECTMODEL_API ZOLLockOrderEdge {
    const void* heldMutex = nullptr;
    const void* acquiredMutex = nullptr;
    std::string heldClass;
    std::string acquiredClass;
    /// Order in which edges were recorded, from 1, process-wide.
    std::uint64_t sequence = 0;
    /// ZOLSysGetThreadId value of the recording thread.
    std::uint64_t thread = 0;
    /// The innermost ZOLLockOrderScope of the recording thread; empty without one.
    std::string site;

    /// "ZOLSharedMutex of <acquired class> at <address> after ZOLSharedMutex of
    /// <held class> at <address> (edge n, thread t, at <site>)".
    std::string describe() const;
};

/// An acquisition that closes a cycle: `closing` is the ordering it makes,
/// `cycle` the recorded edges that lead from the acquired mutex back to the
/// held one, in path order. For an A-after-B / B-after-A inversion `cycle`
/// has one edge.
struct ZOL_OBJECTMODEL_API ZOLLockOrderReport {
    ZOLLockOrderEdge closing;
    std::vector<ZOLLockOrderEdge> cycle;

    /// One line naming every edge of the cycle, the closing one first.
    std::string describe() const;
};

/// Receives each report on the thread that makes the closing acquisition,
/// before that acquisition blocks, with the thread's other locks still held.
/// It must not throw. Shared mutexes it takes are tracked but add no edges.
/// If it returns, the acquisition goes on; the closing edge stays recorded,
/// so the same ordering is not reported again.
using ZOLLockOrderHandler = void (*)(const ZOLLockOrderReport& report);

/// Installs `handler` (null: the default) and returns the one it replaces.
/// Safe from any thread; a report in progress may still reach the old one.
ZOL_OBJECTMODEL_API ZOLLockOrderHandler
ZOLSetLockOrderHandler(ZOLLockOrderHandler handler) noexcept;

/// The default handler: writes report.describe() as one line to standard
/// error, then aborts.
ZOL_OBJECTMODEL_API void ZOLDefaultLockOrderHandler(const ZOLLockOrderReport& report);

/// Whether the library was built with the checks.
ZOL_OBJECTMODEL_API bool ZOLLockOrderChecksEnabled() noexcept;

/// Forgets every recorded edge; what threads hold stays tracked. For tests
/// and for programs that change their locking scheme between phases.
ZOL_OBJECTMODEL_API void ZOLLockOrderReset() noexcept;

/// The number of recorded edges. A destroyed mutex takes its edges along.
ZOL_OBJECTMODEL_API std::size_t ZOLLockOrderEdgeCount() noexcept;

/// Labels the edges that the calling thread records while the scope lives,
/// innermost scope first, so a report can tell the code paths apart.
/// `site` must outlive the scope (a string literal does). Scopes nest and
/// must end in reverse order on the thread that made them. Without the
/// checks built in a scope does nothing.
class ZOL_OBJECTMODEL_API ZOLLockOrderScope {
  public:
    explicit ZOLLockOrderScope(const char* site) noexcept;
    ~ZOLLockOrderScope();
    ZOLLockOrderScope(const ZOLLockOrderScope&) = delete;
    ZOLLockOrderScope& operator=(const ZOLLockOrderScope&) = delete;

  private:
    const char* previous;
};
