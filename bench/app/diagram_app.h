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

#include <chrono>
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
    // The UI's frame period: it redraws at most once a frame, so both sides
    // draw at the same rate whatever their locks' hand-off (0: whenever a
    // redraw task waits, as often as the document's lock lets the UI in).
    std::chrono::microseconds frame{1000};

    std::size_t movesPerGesture() const { return gesture == 0 ? drags : gesture; }
    std::size_t gestures() const {
        return drags == 0 ? 0 : (drags + movesPerGesture() - 1) / movesPerGesture();
    }
    // Whether `redraws` in `seconds` drew at least once, coalesced the moves
    // and kept to one redraw a frame (the last one drawn when the UI stops).
    bool redrawsFit(std::uint64_t redraws, double seconds) const {
        if (redraws == 0 || redraws > drags) return false;
        if (frame.count() == 0) return true;
        const double frames = seconds / std::chrono::duration<double>(frame).count();
        return static_cast<double>(redraws) <= frames + 2;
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

// The UI thread's queue: any thread posts a task; the UI thread runs what
// has been posted, batch by batch, until it is stopped and nothing is left.
// With a frame period it runs at most one batch per frame, as an editor
// repaints at its display's rate: it waits for the next frame after each
// batch (stop() ends that wait, so the last frame is drawn at once).
class UiQueue {
  public:
    explicit UiQueue(std::chrono::microseconds frame_) : frame(frame_) {}

    void post(std::function<void()> task) {
        {
            const std::lock_guard<std::mutex> guard(mutex);
            tasks.push_back(std::move(task));
        }
        changed.notify_one();
    }
    // The UI thread returns once it has run every task posted before.
    void stop() {
        {
            const std::lock_guard<std::mutex> guard(mutex);
            stopping = true;
        }
        changed.notify_one();
    }
    // On the UI thread: runs tasks until stop(); ready for another run after.
    void run() {
        auto nextFrame = std::chrono::steady_clock::now() + frame;
        std::deque<std::function<void()>> batch;
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return stopping || !tasks.empty(); });
            if (tasks.empty()) break;  // stopping, and nothing left to run
            batch.swap(tasks);
            lock.unlock();
            for (auto& task : batch) task();
            batch.clear();
            lock.lock();
            if (frame.count() > 0) {
                changed.wait_until(lock, nextFrame, [this] { return stopping; });
                const auto now = std::chrono::steady_clock::now();
                while (nextFrame <= now) nextFrame += frame;
            }
        }
        stopping = false;
    }

  private:
    const std::chrono::microseconds frame;  // 0: a batch as soon as tasks wait
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
};

// A frame as the view draws it: every shape's position and the length of its
// label, folded into a checksum that the checks compare.
struct Frame {
    std::vector<Point> positions;
    std::size_t labelChars = 0;
};

}  // namespace diagram
