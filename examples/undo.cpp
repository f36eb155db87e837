// SPDX-License-Identifier: Apache-2.0
// undo.cpp
//
// Edits a document, undoes and redoes the edits, and abandons one that
// fails halfway, checking what each step leaves behind. The regions between
// "[snippet:NAME]" and "[end]" are the snippets quoted in docs/guide-undo.md.

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "ZOLObjectModel.h"

namespace undo_example {

int failures = 0;

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "undo: %s\n", what);
        ++failures;
    }
}

// [snippet:document]
// A priced document. Its setter needs the write level of the document's
// group: it makes the change, posts it, and records in the group's journal
// how to reverse and repeat it. Price edits share one merge key, so a run of
// them is one entry that undoes to the price before the run.
class Document : public ZOLNotificationAgent {
  public:
    enum Event : unsigned { PriceChanged = 1 };
    static constexpr std::uint64_t PriceEdit = 1;

    void setPrice(ZOLUndoStack& journal, int cents) {
        const int old = price;
        apply(cents);
        const ZOLSharedHandle<Document> self(this);
        journal.record([self, old] { self->apply(old); }, [self, cents] { self->apply(cents); },
                       PriceEdit);
        journal.setLabel("Set price");
    }
    int getPrice() const { return price; }

  private:
    void apply(int cents) {
        price = cents;
        postEvent(PriceChanged);
    }

    int price = 0;
};
// [end]

// [snippet:menu]
// The Edit menu: it follows the journal's Changed event, delivered when the
// transaction that changed the journal ends.
class EditMenu : public ZOLSharedObject {
  public:
    void follow(const ZOLSharedHandle<ZOLUndoStack>& journal) {
        const ZOLSharedHandle<ZOLUndoStack> writer(journal, ZOLSharedBase::WriteLock);
        journal->addSubscriber(ZOLMakeFunctor(EventHandlerNil, this, &EditMenu::onChanged),
                               std::bitset<64>().set(ZOLUndoStack::Changed), -1);
    }
    std::string undoItem;

  private:
    void onChanged(const ZOLSharedConstPointer<ZOLNotificationAgent>& agent,
                   const std::bitset<64>&) {
        const auto* journal = dynamic_cast<const ZOLUndoStack*>(agent.get());
        undoItem = journal->canUndo() ? "Undo " + journal->undoLabel() : "Undo";
    }

    static constexpr ZOLNotificationAgent::EventHandler* EventHandlerNil = nullptr;
};
// [end]

void editAndUndo() {
    // [snippet:edit]
    const ZOLSharedHandle<Document> doc(new Document);
    const ZOLSharedHandle<ZOLUndoStack> journal = ZOLUndoStack::create(doc);
    const ZOLSharedHandle<EditMenu> menu(new EditMenu);
    menu->follow(journal);

    for (int cents : {1200, 1250, 1299}) {  // three transactions, one merged entry
        ZOLWriteTransaction txn(doc);
        doc->setPrice(*journal, cents);
        txn.commit();
    }
    journal->undo();  // one write transaction: the price is 0 again
    journal->redo();  // and 1299
    // [end]
    check(journal->count() == 1, "the three edits merged into one entry");
    check(doc->getPrice() == 1299, "redo restored the last price");
    check(menu->undoItem == "Undo Set price", "the menu followed the journal");
    std::printf("edit: price %d, %zu entry, menu \"%s\"\n", doc->getPrice(), journal->count(),
                menu->undoItem.c_str());

    // [snippet:abort]
    try {
        ZOLWriteTransaction txn(doc);
        doc->setPrice(*journal, -5);
        if (doc->getPrice() < 0) throw std::invalid_argument("a price cannot be negative");
        txn.commit();
    } catch (const std::invalid_argument& e) {
        // The transaction was abandoned: the journal undid -5 and made no
        // entry, and no subscriber heard of it.
        std::printf("abort: %s\n", e.what());
    }
    // [end]
    check(doc->getPrice() == 1299, "the abandoned edit was undone");
    check(journal->count() == 1, "the abandoned edit made no entry");

    // [snippet:close-merge]
    journal->closeMerge();  // the next price edit is an entry of its own
    {
        ZOLWriteTransaction txn(doc);
        doc->setPrice(*journal, 999);
        txn.commit();
    }
    journal->undo();  // back to 1299, not to 0
    // [end]
    check(doc->getPrice() == 1299, "a closed merge undoes one edit");
    check(journal->count() == 2 && journal->canRedo(), "two entries, one to redo");
    std::printf("close-merge: price %d, %zu entries\n", doc->getPrice(), journal->count());
}

}  // namespace undo_example

int main() {
    undo_example::editAndUndo();
    return undo_example::failures == 0 ? 0 : 1;
}
