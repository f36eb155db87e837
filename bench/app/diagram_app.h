// SPDX-License-Identifier: Apache-2.0
// diagram_app.h
//
// The workload of a diagram editor, written twice: once on the object model
// (diagram_zol.cpp) and once as an application would write it by hand with
// std::shared_ptr, std::recursive_mutex, Boost.Signals2 and its own undo
// stack and queue (diagram_std.cpp). Both run the same scenario and check
// their own results; main.cpp times them side by side.
// Helper types: Scenario, Outcome, UiQueue, Motion.

#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace diagram {

// What one run does. A worker thread makes `drags` moves; each move is a
// transaction of its own that moves one shape and records how to undo it.
// `gesture` consecutive moves drag the same shape and merge into one undo
// entry (0: the whole run is one gesture). A UI thread receives the
// coalesced notifications of the moves and redraws.
struct Scenario {
    std::size_t shapes = 8;
    std::size_t drags = 10000;
    std::size_t gesture = 0;

    std::size_t movesPerGesture() const { return gesture == 0 ? drags : gesture; }
    std::size_t gestures() const {
        return drags == 0 ? 0 : (drags + movesPerGesture() - 1) / movesPerGesture();
    }
};

// What a run measured and whether its checks held.
struct Outcome {
    double dragSeconds = 0;  // the worker's moves until the UI has drawn the last
    double undoSeconds = 0;  // undoing every entry and redoing it, each drawn
    std::uint64_t redraws = 0;
    std::vector<std::string> failures;
};

Outcome runObjectModel(const Scenario& scenario);
Outcome runHandWritten(const Scenario& scenario);

// The position of a shape.
struct Point {
    std::int64_t x = 0;
    std::int64_t y = 0;
    bool operator==(const Point&) const = default;
};

// The scenario's moves, the same on both sides: which shape the i-th move
// drags and by how much, and where every shape starts.
struct Motion {
    static std::size_t shapeOf(const Scenario& s, std::size_t move) {
        return (move / s.movesPerGesture()) % s.shapes;
    }
    static Point delta(std::size_t move) {
        return Point{static_cast<std::int64_t>(move % 7) - 3,
                     static_cast<std::int64_t>(move % 5) - 2};
    }
    static Point start(std::size_t shape) {
        return Point{static_cast<std::int64_t>(shape) * 100, static_cast<std::int64_t>(shape) * 40};
    }
    // The merge key of a move: one per gesture, never 0.
    static std::uint64_t gestureKey(const Scenario& s, std::size_t move) {
        return move / s.movesPerGesture() + 1;
    }
    // Where every shape ends after all moves.
    static std::vector<Point> finalPositions(const Scenario& s) {
        std::vector<Point> at;
        for (std::size_t i = 0; i < s.shapes; ++i) at.push_back(start(i));
        for (std::size_t m = 0; m < s.drags; ++m) {
            Point& p = at[shapeOf(s, m)];
            const Point d = delta(m);
            p.x += d.x;
            p.y += d.y;
        }
        return at;
    }
    static std::vector<Point> startPositions(const Scenario& s) {
        std::vector<Point> at;
        for (std::size_t i = 0; i < s.shapes; ++i) at.push_back(start(i));
        return at;
    }
};

// The UI thread's queue: any thread posts a task, the UI thread runs them in
// order until it runs the task that stops it.
class UiQueue {
  public:
    void post(std::function<void()> task) {
        {
            const std::lock_guard<std::mutex> guard(mutex);
            tasks.push_back(std::move(task));
        }
        changed.notify_one();
    }
    void stop() {
        post([this] { stopping = true; });
    }
    // On the UI thread: runs tasks until stop()'s task has run.
    void run() {
        stopping = false;
        while (!stopping) {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [this] { return !tasks.empty(); });
            std::function<void()> task = std::move(tasks.front());
            tasks.pop_front();
            lock.unlock();
            task();
        }
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;  // UI thread only
};

// A frame as the view draws it: every shape's position and the length of its
// label, folded into a checksum that the checks compare.
struct Frame {
    std::vector<Point> positions;
    std::size_t labelChars = 0;
};

}  // namespace diagram
