// SPDX-License-Identifier: Apache-2.0
// diagram_zol.cpp
//
// The diagram editor on the object model: a document agent and its shapes
// (extendible objects, each with a label extension) in one lock group, with
// the group's undo stack. A worker thread drags shapes, each move a write
// transaction that records its undo; the moves of one gesture merge into
// one entry. The view lives in a lock group of its own and hears of the
// moves through a queued subscription that keeps the latest, handed to the
// UI thread's queue, where it redraws from the model under a read level.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

#include "ZOLObjectModel.h"
#include "diagram_app.h"

namespace diagram {
namespace {

// A shape moved; posted on the document in the move's transaction.
class MovedNote : public ZOLNotificationBase {
    ZOL_DECLARE_CLASS(MovedNote)

  public:
    MovedNote() noexcept = default;
    MovedNote(std::size_t shape_, Point at_) noexcept : shape(shape_), at(at_) {}
    MovedNote(const MovedNote& source, CopyMode mode) noexcept
        : ZOLNotificationBase(source, mode), shape(source.shape), at(source.at) {}

    std::size_t shape = 0;
    Point at;
};
ZOL_IMPLEMENT_CLASS(MovedNote, ZOLNotificationBase)

class Shape;

// The document: the agent of the group that the view listens to. Its shapes
// are fixed once the editor runs. Guarded by the group's lock.
class Document : public ZOLNotificationAgent {
  public:
    Document() : ZOLNotificationAgent(true) {}
    void shapeMoved(std::size_t shape, Point at) { postNotification(MovedNote(shape, at)); }

    std::vector<ZOLSharedHandle<Shape>> shapes;
};

// A shape's label, an extension that shares the shape's (the document's) lock.
class Label : public ZOLExtensionObject {
  public:
    explicit Label(std::string text_) : text(std::move(text_)) {}
    static const ZOLUUID& id() {
        static const ZOLUUID labelId("6f1c2a9e-3b7d-4c1e-9a55-0d2b8e4f7a10");
        return labelId;
    }
    const ZOLUUID& getClassID() const noexcept override { return id(); }
    void attach(const ZOLSharedHandle<ZOLExtendibleObject>& shape) { bindExtension(shape); }

    std::string text;
};

// A shape of the document's group. It points back to its document without a
// reference: the document holds the shapes and outlives every move.
class Shape : public ZOLExtendibleObject {
  public:
    Shape(Document* document_, std::size_t index_, Point at_)
        : document(document_), index(index_), at(at_) {}
    void join(const ZOLSharedHandle<ZOLSharedObject>& group) { assignLock(group); }

    // Inside a write transaction of the group: moves, posts and records.
    void moveBy(ZOLUndoStack& journal, Point d, std::uint64_t gestureKey) {
        const Point old = at;
        const Point now{old.x + d.x, old.y + d.y};
        place(now);
        const ZOLSharedHandle<Shape> self(this);
        journal.record([self, old] { self->place(old); }, [self, now] { self->place(now); },
                       gestureKey);
    }
    Point position() const { return at; }

  private:
    void place(Point p) {
        at = p;
        document->shapeMoved(index, p);
    }

    Document* const document;
    const std::size_t index;
    Point at;
};

// The view, in a lock group of its own; its redraws run on the UI thread.
class View : public ZOLSharedObject {
  public:
    View() : ZOLSharedObject(true) {}

    void redraw(const ZOLSharedHandle<Document>& document) {
        const ZOLSharedHandle<Document> reading(document, ZOLSharedBase::ReadLock);
        frame.positions.clear();
        frame.labelChars = 0;
        for (const auto& shape : document->shapes) {
            frame.positions.push_back(shape->position());
            const ZOLSharedHandle<ZOLExtensionObject> label = shape->getExtension(Label::id());
            frame.labelChars += static_cast<const Label*>(label.get())->text.size();
        }
        ++redraws;
    }

    Frame frame;
    std::uint64_t redraws = 0;
};

class Editor {
  public:
    Editor(const Scenario& scenario_, Outcome& outcome_)
        : scenario(scenario_), outcome(outcome_), document(new Document()), view(new View()) {
        const ZOLSharedHandle<ZOLSharedObject> group(document.get());
        for (std::size_t i = 0; i < scenario.shapes; ++i) {
            ZOLSharedHandle<Shape> shape(new Shape(document.get(), i, Motion::start(i)));
            shape->join(group);
            const ZOLSharedHandle<Label> label(new Label("Shape " + std::to_string(i)));
            label->attach(shape);
            labelChars += label->text.size();
            document->shapes.push_back(shape);
        }
        journal = ZOLUndoStack::create(group);
        redrawOnUi = ZOLScopedSubscription::subscribeQueued<MovedNote>(
            document, view, [this](std::function<void()> task) { ui.post(std::move(task)); },
            [this](const MovedNote&) { view->redraw(document); }, -1, ZOLCoalesce::Latest);
    }
    ~Editor() {
        redrawOnUi.reset();
        journal->clear();
        journal = nullptr;
        const ZOLSharedHandle<Document> writing(document, ZOLSharedBase::WriteLock);
        for (auto& shape : document->shapes) {
            ZOLSharedHandle<ZOLExtendibleObject> doomed(shape);
            ZOLExtendibleObject::destroy(doomed);
        }
        document->shapes.clear();
    }

    // The worker's moves, timed until the UI has drawn after the last one.
    void drag() {
        std::thread uiThread([this] { ui.run(); });
        const auto started = std::chrono::steady_clock::now();
        std::thread worker([this] {
            for (std::size_t m = 0; m < scenario.drags; ++m) {
                ZOLWriteTransaction txn(document);
                document->shapes[Motion::shapeOf(scenario, m)]->moveBy(
                    *journal, Motion::delta(m), Motion::gestureKey(scenario, m));
                txn.commit();
            }
        });
        worker.join();
        ui.stop();
        uiThread.join();
        outcome.dragSeconds = secondsSince(started);
        check(Motion::finalPositions(scenario), "after the drags");
        if (journal->count() != scenario.gestures()) fail("one undo entry per gesture");
        if (!scenario.redrawsFit(view->redraws, outcome.dragSeconds))
            fail("redraws coalesced, one a frame");
        outcome.redraws = view->redraws;
    }

    // Every entry undone, then redone, each side drawn by the UI.
    void undoAndRedo() {
        double seconds = 0;
        seconds += replay([this] { journal->undo(); });
        check(Motion::startPositions(scenario), "after undoing every entry");
        if (journal->canUndo()) fail("nothing left to undo");
        seconds += replay([this] { journal->redo(); });
        check(Motion::finalPositions(scenario), "after redoing every entry");
        if (journal->canRedo()) fail("nothing left to redo");
        outcome.undoSeconds = seconds;
    }

  private:
    template <class Step>
    double replay(Step step) {
        std::thread uiThread([this] { ui.run(); });
        const auto started = std::chrono::steady_clock::now();
        for (std::size_t g = 0; g < scenario.gestures(); ++g) step();
        ui.stop();
        uiThread.join();
        return secondsSince(started);
    }

    static double secondsSince(std::chrono::steady_clock::time_point started) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }

    void fail(const std::string& what) { outcome.failures.push_back("zol: " + what); }

    // The model and the last frame drawn both show `expected`.
    void check(const std::vector<Point>& expected, const char* when) {
        std::vector<Point> model;
        {
            const ZOLSharedHandle<Document> reading(document, ZOLSharedBase::ReadLock);
            for (const auto& shape : document->shapes) model.push_back(shape->position());
        }
        if (model != expected) fail(std::string("the model's positions ") + when);
        const ZOLSharedHandle<View> drawn(view, ZOLSharedBase::ReadLock);
        if (view->frame.positions != expected) fail(std::string("the drawn positions ") + when);
        if (view->frame.labelChars != labelChars) fail(std::string("the drawn labels ") + when);
    }

    const Scenario& scenario;
    Outcome& outcome;
    UiQueue ui{scenario.frame};
    ZOLSharedHandle<Document> document;
    ZOLSharedHandle<View> view;
    ZOLSharedHandle<ZOLUndoStack> journal;
    ZOLScopedSubscription redrawOnUi;
    std::size_t labelChars = 0;
};

}  // namespace

Outcome runObjectModel(const Scenario& scenario) {
    Outcome outcome;
    Editor editor(scenario, outcome);
    editor.drag();
    editor.undoAndRedo();
    return outcome;
}

}  // namespace diagram
