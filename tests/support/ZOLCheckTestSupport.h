// SPDX-License-Identifier: Apache-2.0
// ZOLCheckTestSupport.h
//
// ExpectedChecks: for tests that make a mistake of the checked build's
// table on purpose, to show what an ordinary build does with it. While one
// lives, a failed check is counted instead of aborting, and the call goes on
// as in an ordinary build; in other builds it counts nothing.

#pragma once

#include <atomic>

#include "ZOLCheckHandler.h"

namespace zol_test {

class ExpectedChecks {
  public:
    ExpectedChecks() noexcept : previous(ZOLSetCheckHandler(&count)) { reports().store(0); }
    ~ExpectedChecks() { ZOLSetCheckHandler(previous); }
    ExpectedChecks(const ExpectedChecks&) = delete;
    ExpectedChecks& operator=(const ExpectedChecks&) = delete;

    /// The checks failed since this object was made.
    int failed() const noexcept { return reports().load(); }

  private:
    static std::atomic<int>& reports() noexcept {
        static std::atomic<int> value{0};
        return value;
    }
    static void count(const char*) noexcept { reports().fetch_add(1); }

    ZOLCheckHandler previous;
};

}  // namespace zol_test
