// SPDX-License-Identifier: Apache-2.0
// diagram_std.cpp
//
// The diagram editor as an application writes it without the object model:
// shapes held by std::shared_ptr, one std::recursive_mutex for the document,
// a Boost.Signals2 signal for the moves, a hand-written undo stack that
// merges the moves of a gesture, and a hand-written coalescing hand-off to
// the UI thread's queue. Same scenario and checks as diagram_zol.cpp.

#include <boost/signals2.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "diagram_app.h"

namespace diagram {
namespace {

struct Label {
    std::string text;
};

struct Shape {
    std::size_t index = 0;
    Point at;
    std::shared_ptr<Label> label;
};

// The document: its mutex guards the shapes' positions and the undo stack.
struct Document {
    std::recursive_mutex mutex;
    std::vector<std::shared_ptr<Shape>> shapes;
    boost::signals2::signal<void(std::size_t, Point)> moved;

    // The caller holds `mutex`.
    void place(Shape& shape, Point p) {
        shape.at = p;
        moved(shape.index, p);
    }
};

// Undo entries, each a list of records; a record whose merge key equals the
// last one's joins its entry. The caller holds the document's mutex.
class UndoStack {
  public:
    using Action = std::function<void()>;

    void record(Action undo, Action redo, std::uint64_t key) {
        redoSide.clear();
        if (key != 0 && !undoSide.empty() && undoSide.back().key == key) {
            undoSide.back().records.push_back(Record{std::move(undo), std::move(redo)});
            return;
        }
        undoSide.push_back(Entry{{Record{std::move(undo), std::move(redo)}}, key});
    }
    // Replays the last entry of one side and moves it to the other.
    bool undo() { return replay(undoSide, redoSide, true); }
    bool redo() { return replay(redoSide, undoSide, false); }
    std::size_t count() const { return undoSide.size() + redoSide.size(); }
    bool canUndo() const { return !undoSide.empty(); }
    bool canRedo() const { return !redoSide.empty(); }

  private:
    struct Record {
        Action undo;
        Action redo;
    };
    struct Entry {
        std::vector<Record> records;
        std::uint64_t key;
    };
    static bool replay(std::vector<Entry>& from, std::vector<Entry>& to, bool backward) {
        if (from.empty()) return false;
        Entry entry = std::move(from.back());
        from.pop_back();
        if (backward) {
            for (auto r = entry.records.rbegin(); r != entry.records.rend(); ++r) r->undo();
        } else {
            for (auto& r : entry.records) r.redo();
        }
        entry.key = 0;  // a replayed entry takes no more merges
        to.push_back(std::move(entry));
        return true;
    }

    std::vector<Entry> undoSide;
    std::vector<Entry> redoSide;
};

// The view: drawn on the UI thread only.
struct View {
    void redraw(Document& document) {
        const std::lock_guard<std::recursive_mutex> reading(document.mutex);
        frame.positions.clear();
        frame.labelChars = 0;
        for (const auto& shape : document.shapes) {
            frame.positions.push_back(shape->at);
            frame.labelChars += shape->label->text.size();
        }
        ++redraws;
    }

    Frame frame;
    std::uint64_t redraws = 0;
};

// Hands the UI one redraw task at a time: moves that come while a task waits
// only update what it will draw.
class LatestToUi {
  public:
    LatestToUi(UiQueue& ui_, View& view_, Document& document_)
        : ui(ui_), view(view_), document(document_) {}

    void deliver(std::size_t shape, Point at) {
        {
            const std::lock_guard<std::mutex> guard(mutex);
            latest = {shape, at};
            if (waiting) return;
            waiting = true;
        }
        ui.post([this] {
            {
                const std::lock_guard<std::mutex> guard(mutex);
                waiting = false;
            }
            view.redraw(document);
        });
    }

  private:
    UiQueue& ui;
    View& view;
    Document& document;
    std::mutex mutex;
    std::pair<std::size_t, Point> latest;
    bool waiting = false;
};

class Editor {
  public:
    Editor(const Scenario& scenario_, Outcome& outcome_)
        : scenario(scenario_), outcome(outcome_), toUi(ui, view, document) {
        for (std::size_t i = 0; i < scenario.shapes; ++i) {
            auto shape = std::make_shared<Shape>();
            shape->index = i;
            shape->at = Motion::start(i);
            shape->label = std::make_shared<Label>(Label{"Shape " + std::to_string(i)});
            labelChars += shape->label->text.size();
            document.shapes.push_back(std::move(shape));
        }
        connection = document.moved.connect(
            [this](std::size_t shape, Point at) { toUi.deliver(shape, at); });
    }
    ~Editor() { connection.disconnect(); }

    void drag() {
        std::thread uiThread([this] { ui.run(); });
        const auto started = std::chrono::steady_clock::now();
        std::thread worker([this] {
            for (std::size_t m = 0; m < scenario.drags; ++m) {
                const std::lock_guard<std::recursive_mutex> writing(document.mutex);
                moveBy(*document.shapes[Motion::shapeOf(scenario, m)], Motion::delta(m),
                       Motion::gestureKey(scenario, m));
            }
        });
        worker.join();
        ui.stop();
        uiThread.join();
        outcome.dragSeconds = secondsSince(started);
        check(Motion::finalPositions(scenario), "after the drags");
        if (journal.count() != scenario.gestures()) fail("one undo entry per gesture");
        if (!scenario.redrawsFit(view.redraws, outcome.dragSeconds))
            fail("redraws coalesced, one a frame");
        outcome.redraws = view.redraws;
    }

    void undoAndRedo() {
        double seconds = 0;
        seconds += replay([this] { journal.undo(); });
        check(Motion::startPositions(scenario), "after undoing every entry");
        if (journal.canUndo()) fail("nothing left to undo");
        seconds += replay([this] { journal.redo(); });
        check(Motion::finalPositions(scenario), "after redoing every entry");
        if (journal.canRedo()) fail("nothing left to redo");
        outcome.undoSeconds = seconds;
    }

  private:
    // The caller holds the document's mutex.
    void moveBy(Shape& shape, Point d, std::uint64_t gestureKey) {
        const Point old = shape.at;
        const Point now{old.x + d.x, old.y + d.y};
        document.place(shape, now);
        std::shared_ptr<Shape> self(document.shapes[shape.index]);
        Document* doc = &document;
        journal.record([doc, self, old] { doc->place(*self, old); },
                       [doc, self, now] { doc->place(*self, now); }, gestureKey);
    }

    template <class Step>
    double replay(Step step) {
        std::thread uiThread([this] { ui.run(); });
        const auto started = std::chrono::steady_clock::now();
        for (std::size_t g = 0; g < scenario.gestures(); ++g) {
            const std::lock_guard<std::recursive_mutex> writing(document.mutex);
            step();
        }
        ui.stop();
        uiThread.join();
        return secondsSince(started);
    }

    static double secondsSince(std::chrono::steady_clock::time_point started) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }

    void fail(const std::string& what) { outcome.failures.push_back("std: " + what); }

    void check(const std::vector<Point>& expected, const char* when) {
        std::vector<Point> model;
        {
            const std::lock_guard<std::recursive_mutex> reading(document.mutex);
            for (const auto& shape : document.shapes) model.push_back(shape->at);
        }
        if (model != expected) fail(std::string("the model's positions ") + when);
        if (view.frame.positions != expected) fail(std::string("the drawn positions ") + when);
        if (view.frame.labelChars != labelChars) fail(std::string("the drawn labels ") + when);
    }

    const Scenario& scenario;
    Outcome& outcome;
    UiQueue ui{scenario.frame};
    Document document;
    View view;
    UndoStack journal;
    LatestToUi toUi;
    boost::signals2::connection connection;
    std::size_t labelChars = 0;
};

}  // namespace

Outcome runHandWritten(const Scenario& scenario) {
    Outcome outcome;
    Editor editor(scenario, outcome);
    editor.drag();
    editor.undoAndRedo();
    return outcome;
}

}  // namespace diagram
