// SPDX-License-Identifier: Apache-2.0
// ZOLCountedObject.cpp

#include "ZOLCountedObject.h"

#include <thread>

ZOL_IMPLEMENT_CLASS_QUERIES(ZOLCountedObject)
ZOL_DEFINE_CLASS_INFO(ZOLCountedObject, ZOLDynamicObject, nullptr);

// The copy has no holders yet, so its count starts at zero whatever the source's count is.
ZOLCountedObject::ZOLCountedObject(const ZOLCountedObject& source, CopyMode) noexcept
    : ZOLDynamicObject(source), referenceCount(0) {}

ZOLCountedObject::~ZOLCountedObject() {
    if (ZOLWeakBlock* block = weakBlock.load(std::memory_order_acquire)) block->objectGone();
}

ZOLWeakBlock* ZOLCountedObject::makeWeakBlock() const {
    auto* fresh = new ZOLWeakBlock(this);
    ZOLWeakBlock* expected = nullptr;
    if (weakBlock.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
        return fresh;
    }
    delete fresh;  // another thread made the block first
    return expected;
}

void ZOLWeakBlock::objectGone() noexcept {
    object.store(nullptr, std::memory_order_seq_cst);
    // The slot is looked at before the count: a reader that came before the
    // store above is in one of them until it leaves.
    while (soleReader.load(std::memory_order_seq_cst) ||
           readers.load(std::memory_order_seq_cst) != 0) {
        std::this_thread::yield();
    }
    releaseWeak();
}

void ZOLWeakBlock::destroy() noexcept {
    delete this;
}

ZOLDynamicObject* ZOLCountedObject::duplicateObject(CopyMode mode) const {
    ZOLDynamicObject* copy = ZOLDynamicObject::duplicateObject(mode);
    // The caller receives the copy with one reference already counted. A null copy fails the cast
    // and is returned as null.
    if (auto* counted = dynamic_cast<ZOLCountedObject*>(copy)) counted->addReference();
    return copy;
}
