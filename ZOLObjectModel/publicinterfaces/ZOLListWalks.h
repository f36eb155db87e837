// SPDX-License-Identifier: Apache-2.0
// ZOLListWalks.h
//
// zol_detail::ListWalks: the bookkeeping of a list that callbacks may change
// while it is being walked (walk depth, vacated marks, the sweep at the end of
// the outermost walk). Not for applications: the library's classes hold it
// beside the vectors they walk, which is why it is in a public header.
// Helper type: ListWalks::Walk, one running walk.

#pragma once

#include <utility>
#include <vector>

namespace zol_detail {

/// The walks running over a list (or over several lists walked together),
/// and the rule for changes made while they run:
///
/// - A walk visits the entries present when it starts, by position, up to
///   the size it took then.
/// - An entry removed during a walk is not called again: its slot is
///   vacated (left in place, emptied) so that every running walk keeps its
///   positions, and skipped by the walks.
/// - An entry added during a walk goes at the end, past the bound of every
///   running walk: it is first served by the next walk.
/// - When the outermost walk ends, the sweep given to it runs once if
///   anything asked for it: it erases the vacated slots and does whatever
///   other work was left for the end of the walks.
///
/// Walks may nest (a callback that starts another walk over the same list);
/// only the outermost end sweeps. The sweep may destroy the object that holds
/// this, so nothing of it is touched once the sweep has begun.
///
/// Not thread-safe: guarded by whatever guards the list it goes with.
class ListWalks {
  public:
    /// One walk, from construction to destruction.
    template <class Sweep>
    class Walk {
      public:
        Walk(ListWalks& walks_, Sweep sweep_) noexcept : walks(walks_), sweep(std::move(sweep_)) {
            ++walks.depth;
        }
        ~Walk() {
            if (--walks.depth == 0 && std::exchange(walks.sweepDue, false)) sweep();
        }
        Walk(const Walk&) = delete;
        Walk& operator=(const Walk&) = delete;

      private:
        ListWalks& walks;
        Sweep sweep;
    };

    /// Starts a walk; `sweep` runs when the outermost walk ends, if due.
    template <class Sweep>
    [[nodiscard]] Walk<Sweep> enter(Sweep sweep) noexcept {
        return Walk<Sweep>(*this, std::move(sweep));
    }

    /// Whether a walk is running.
    bool running() const noexcept { return depth != 0; }

    /// Asks for the sweep at the end of the outermost walk: a running walk
    /// saw a slot vacated, or left other work for its end.
    void sweepAtEnd() noexcept { sweepDue = true; }

    /// Removes `*at` from `list`: at once when no walk runs, otherwise by
    /// emptying the slot (an empty T is a vacated slot) and asking for the
    /// sweep. True when the entry was erased at once.
    template <class T>
    bool remove(std::vector<T>& list, typename std::vector<T>::iterator at) {
        if (running()) {
            *at = T();
            sweepDue = true;
            return false;
        }
        list.erase(at);
        return true;
    }

  private:
    int depth = 0;
    bool sweepDue = false;
};

}  // namespace zol_detail
