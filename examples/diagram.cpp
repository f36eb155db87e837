// SPDX-License-Identifier: Apache-2.0
// diagram.cpp
//
// The model of a small diagram editor, the program docs/tutorial.md builds
// step by step: a document whose shapes share its lock, a label extension on
// every shape, a canvas redrawn on a UI thread from coalesced queued
// deliveries, undo with one entry per drag, a validation that abandons a
// transaction, a worker thread dragging a shape, and a trace of it all.
// `zol_diagram [trace.json]` checks what it shows and exits 1 when something
// differs. The regions between "[snippet:NAME]" and "[end]" are the
// tutorial's snippets.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZOLObjectModel.h"

namespace diagram {

int failures = 0;

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "diagram: %s\n", what);
        ++failures;
    }
}

// [snippet:label]
// A shape's label: an extension, registered on its shape under Label's class
// ID. Bound, it shares the shape's lock, so it is guarded like the shape.
class Label : public ZOLExtensionObject {
    ZOL_DECLARE_SHARED_CLASS(Label)

  public:
    using ZOLExtensionObject::bindExtension;
    std::string text;

  protected:
    Label() = default;
    Label(const Label& source, CopyMode mode)
        : ZOLExtensionObject(source, mode), text(source.text) {}
};
ZOL_IMPLEMENT_SHARED_CLASS(Label, ZOLExtensionObject, "8d3c6a52-1f0e-4b7a-9c21-5e4d3b2a1f01")
// [end]

// [snippet:shape]
// A shape on the page. It carries its label as an extension; its position is
// guarded by its lock, which is the document's once the shape is added.
class Shape : public ZOLExtendibleObject {
    ZOL_DECLARE_SHARED_CLASS(Shape)

  public:
    using ZOLExtendibleObject::assignLock;
    // Callers hold at least the read level.
    std::string label() const {
        const ZOLSharedHandle<ZOLExtensionObject> found = getExtension(Label::ClassID());
        return found ? static_cast<const Label*>(found.get())->text : std::string();
    }
    int x = 0;
    int y = 0;

  protected:
    Shape() = default;
    Shape(const Shape& source, CopyMode mode)
        : ZOLExtendibleObject(source, mode), x(source.x), y(source.y) {}
};
ZOL_IMPLEMENT_SHARED_CLASS(Shape, ZOLExtendibleObject, "8d3c6a52-1f0e-4b7a-9c21-5e4d3b2a1f02")
// [end]

// [snippet:document]
// The document: the agent the views watch and the lock of its group. Every
// shape joins that group, so one write level covers the document and all its
// shapes, and everything one transaction changed reaches the views at once.
class Document : public ZOLNotificationAgent {
  public:
    enum Event : unsigned { ShapesChanged = 1, ShapeMoved = 2 };
    static constexpr int PageSize = 1000;
    // Changes made outside the class (moveShape below) post through it.
    using ZOLNotificationAgent::postEvent;

    // Takes the write level itself: the shape joins the group before it is
    // added, while nobody holds a level of it.
    ZOLSharedHandle<Shape> addShape(const std::string& text, int x, int y) {
        const ZOLSharedHandle<Shape> shape = ZOLCreate<Shape>();
        shape->assignLock(ZOLSharedHandle<ZOLSharedObject>(this));
        const ZOLSharedHandle<Label> label = ZOLCreate<Label>();
        label->text = text;
        label->bindExtension(shape);
        const ZOLSharedHandle<Document> writer(this, ZOLSharedBase::WriteLock);
        shape->x = x;
        shape->y = y;
        shapes.push_back(shape);
        postEvent(ShapesChanged);
        return shape;
    }

    // The shapes, for a caller that holds at least the read level.
    const std::vector<ZOLSharedHandle<Shape>>& getShapes() const { return shapes; }

    // Takes the write level: destroys every shape (each lets go of its label).
    void close();

  private:
    std::vector<ZOLSharedHandle<Shape>> shapes;
};
// [end]

void Document::close() {
    std::vector<ZOLSharedHandle<Shape>> gone;
    {
        const ZOLSharedHandle<Document> writer(this, ZOLSharedBase::WriteLock);
        gone.swap(shapes);
        postEvent(ShapesChanged);
    }
    for (ZOLSharedHandle<Shape>& shape : gone) {
        ZOLSharedHandle<ZOLExtendibleObject> doomed(shape);
        shape = nullptr;
        ZOLExtendibleObject::destroy(doomed);
    }
}

// [snippet:move]
// A move, made by a caller inside a write transaction of the document. It
// records how to reverse and repeat itself; every move of one drag carries
// the drag's number as merge key, so a drag is one entry of the journal and
// undoes to where the shape was before it.
void moveShape(Document& document, ZOLUndoStack& journal, const ZOLSharedHandle<Shape>& shape,
               int x, int y, std::uint64_t drag) {
    struct Place {
        int x, y;
    };
    const Place from{shape->x, shape->y};
    const Place to{x, y};
    const ZOLSharedHandle<Document> doc(&document);
    const auto moveTo = [doc, shape](Place p) {
        shape->x = p.x;
        shape->y = p.y;
        doc->postEvent(Document::ShapeMoved);
    };
    moveTo(to);
    journal.record([moveTo, from] { moveTo(from); }, [moveTo, to] { moveTo(to); }, drag);
    journal.setLabel("Move " + shape->label());
}
// [end]

// [snippet:ui-queue]
// The UI thread's task queue: any thread posts, the UI thread runs the tasks.
class UiQueue {
  public:
    void post(std::function<void()> task) {
        {
            const std::lock_guard<std::mutex> guard(mutex);
            tasks.push_back(std::move(task));
        }
        changed.notify_one();
    }
    // Runs tasks on the calling thread until `done()` holds after one of them.
    template <class Done>
    void runUntil(Done done) {
        while (!done()) {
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
};
// [end]

// [snippet:canvas]
// The canvas: what the UI drew last, written by its redraws alone, under its
// own lock (a group of its own).
class Canvas : public ZOLSharedObject {
  public:
    void redraw(const Document& document) {
        std::vector<std::string> scene;
        {  // the document's read level only while reading it, not while drawing
            const ZOLSharedConstPointer<Document> reader(&document, ZOLSharedBase::ReadLock);
            for (const ZOLSharedHandle<Shape>& shape : document.getShapes()) {
                scene.push_back(shape->label() + "@" + std::to_string(shape->x) + "," +
                                std::to_string(shape->y));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // drawing takes its time
        drawn = std::move(scene);
        ++redraws;
    }
    std::vector<std::string> drawn;
    int redraws = 0;
};
// [end]

// What the canvas shows and how often it drew, read on any thread under its lock.
std::vector<std::string> shown(const ZOLSharedHandle<Canvas>& canvas) {
    const ZOLSharedHandle<Canvas> reader(canvas, ZOLSharedBase::ReadLock);
    return canvas->drawn;
}
int redrawCount(const ZOLSharedHandle<Canvas>& canvas) {
    const ZOLSharedHandle<Canvas> reader(canvas, ZOLSharedBase::ReadLock);
    return canvas->redraws;
}

int run(const char* tracePath) {
    // [snippet:build]
    const ZOLSharedHandle<Document> document(new Document);
    const ZOLSharedHandle<ZOLUndoStack> journal = ZOLUndoStack::create(document);
    const ZOLSharedHandle<Shape> box = document->addShape("box", 100, 100);
    const ZOLSharedHandle<Shape> circle = document->addShape("circle", 400, 300);
    // [end]
    check(box->sharesLockWith(document) && circle->sharesLockWith(document),
          "the shapes share the document's lock");
    check(journal->count() == 0, "adding shapes recorded nothing");

    // [snippet:subscribe]
    UiQueue ui;
    const ZOLSharedHandle<Canvas> canvas(new Canvas);
    // Each delivery pass hands the UI queue one task; with Merge, the events
    // of every pass until that task starts join it, so the canvas redraws
    // once for many changes, on the UI thread, under its own write level.
    ZOLScopedSubscription redraws = ZOLScopedSubscription::subscribeQueued(
        document, canvas, [&ui](std::function<void()> task) { ui.post(std::move(task)); },
        [&document, c = canvas.get()](const std::bitset<64>&) { c->redraw(*document); },
        ZOLEvents(Document::ShapesChanged, Document::ShapeMoved), -1, ZOLCoalesce::Merge);
    // [end]

    // [snippet:trace]
    ZOLTraceRecorder recorder;
    recorder.install();
    // [end]

    // [snippet:drag]
    // A worker thread drags the box 100 steps to the right, one transaction
    // per step, a step every 200 us as a mouse would move it: the canvas
    // redraws as often as the UI thread keeps up, and always shows the last.
    constexpr int steps = 100;
    constexpr std::uint64_t firstDrag = 1;
    std::thread worker([doc = ZOLSharedRef<Document>(document),
                        stack = ZOLSharedRef<ZOLUndoStack>(journal),
                        shape = ZOLSharedRef<Shape>(box)] {
        for (int step = 1; step <= steps; ++step) {
            ZOLWriteTransaction txn(doc);
            moveShape(*doc, *stack, shape, 100 + step, 100, firstDrag);
            txn.commit();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // The main thread is the UI thread meanwhile: it runs the redraws.
    ui.runUntil([&] {
        return shown(canvas) == std::vector<std::string>{"box@200,100", "circle@400,300"};
    });
    worker.join();
    // [end]
    recorder.uninstall();
    check(journal->count() == 1, "the drag is one entry");
    check(journal->undoLabel() == "Move box", "the entry is named after the drag");
    const int dragRedraws = redrawCount(canvas);
    check(dragRedraws >= 1 && dragRedraws <= steps + 2, "the canvas redrew at its own pace");

    // [snippet:second-drag]
    // A second drag, of the circle, on this thread: a new drag number, so a
    // new entry. Undo takes back the whole drag, then the first one too.
    for (int step = 1; step <= 10; ++step) {
        ZOLWriteTransaction txn(document);
        moveShape(*document, *journal, circle, 400, 300 + step * 10, firstDrag + 1);
        txn.commit();
    }
    journal->undo();  // the circle is back at 400,300
    journal->undo();  // and the box at 100,100
    journal->redo();  // the box at 200,100 again
    // [end]
    {
        const ZOLSharedHandle<Document> reader(document, ZOLSharedBase::ReadLock);
        check(box->x == 200 && circle->y == 300, "undo and redo took back whole drags");
    }
    check(journal->count() == 2 && journal->canRedo(), "two entries, the circle's to redo");

    // [snippet:validate]
    // Align every shape 700 units to the right, then validate: a shape that
    // left the page abandons the transaction. The journal puts each shape
    // back, makes no entry, and the canvas hears nothing of it.
    {
        ZOLWriteTransaction txn(document);
        for (const ZOLSharedHandle<Shape>& shape : document->getShapes()) {
            moveShape(*document, *journal, shape, shape->x + 700, shape->y, firstDrag + 2);
        }
        bool onPage = true;
        for (const ZOLSharedHandle<Shape>& shape : document->getShapes()) {
            onPage = onPage && shape->x <= Document::PageSize && shape->y <= Document::PageSize;
        }
        if (onPage) {
            txn.commit();
        } else {
            txn.abort();  // the circle would be at 1100
        }
    }
    // [end]
    {
        const ZOLSharedHandle<Document> reader(document, ZOLSharedBase::ReadLock);
        check(box->x == 200 && circle->x == 400, "the abandoned alignment was undone");
    }
    check(journal->count() == 2 && journal->canRedo(), "the abandoned alignment made no entry");

    // The second drag, the undo and the redo reach the canvas too: it ends
    // showing both shapes where they are.
    ui.runUntil([&] {
        return redrawCount(canvas) > dragRedraws &&
               shown(canvas) == std::vector<std::string>{"box@200,100", "circle@400,300"};
    });

    // [snippet:write-trace]
    if (!recorder.writeJson(tracePath)) {
        std::fprintf(stderr, "cannot write %s\n", tracePath);
        return 1;
    }
    // [end]

    const std::size_t entries = journal->count();
    // [snippet:close]
    redraws.reset();   // no more redraws
    journal->clear();  // the entries hold the shapes
    document->close();
    // [end]

    std::printf(
        "diagram: a drag of %d steps drawn %d times; %zu entries; %llu trace records in %s\n",
        steps, dragRedraws, entries, static_cast<unsigned long long>(recorder.recorded()),
        tracePath);
    return failures == 0 ? 0 : 1;
}

}  // namespace diagram

int main(int argc, char** argv) {
    return diagram::run(argc > 1 ? argv[1] : "zol_diagram.json");
}
