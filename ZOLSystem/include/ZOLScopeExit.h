// SPDX-License-Identifier: Apache-2.0
// ZOLScopeExit.h
//
// ZOLScopeExit: runs an action when a scope ends, on the way out of a return
// or of an exception alike. One helper for every clean-up that has no owner
// type of its own.

#pragma once

#include <type_traits>
#include <utility>

/// Runs `action` once when it goes out of scope, unless dismissed. Its
/// destructor throws what the action throws when the action is not noexcept:
/// such an action must not throw while an exception is already unwinding.
///
///   const ZOLScopeExit unlock([&]() noexcept { lock.release(); });
template <class Action>
class [[nodiscard]] ZOLScopeExit {
  public:
    explicit ZOLScopeExit(Action action_) noexcept(std::is_nothrow_move_constructible_v<Action>)
        : action(std::move(action_)) {}
    ~ZOLScopeExit() noexcept(std::is_nothrow_invocable_v<Action&>) {
        if (armed) action();
    }
    ZOLScopeExit(const ZOLScopeExit&) = delete;
    ZOLScopeExit& operator=(const ZOLScopeExit&) = delete;

    /// The action will not run.
    void dismiss() noexcept { armed = false; }

  private:
    Action action;
    bool armed = true;
};
