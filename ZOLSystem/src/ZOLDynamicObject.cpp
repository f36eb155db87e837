// SPDX-License-Identifier: Apache-2.0
// ZOLDynamicObject.cpp

#include "ZOLDynamicObject.h"

#include <atomic>
#include <mutex>
#include <new>
#include <unordered_map>

#include "ZOLSysAllocation.h"
#include "ZOLVersion.h"

namespace {

// The live blocks of the class-level operator new and the record noted for
// each; kept only in a checked build. Never destroyed: objects may be freed
// during unload, after the statics of this source.
struct DynamicBlocks {
    // Guards the map. The flag below is cleared and read under it too, so relaxed access to the
    // flag is enough.
    std::mutex mutex;
    // Keyed by block address; a null value means that no record has been noted for the block yet.
    std::unordered_map<const void*, const ZOLClassInfo*> live;
    // Turns false for good once a block could not be entered; from then on a missing entry proves
    // nothing.
    std::atomic<bool> complete{true};
};

// Built on first use, so blocks allocated while other sources' statics are being constructed find
// the table ready.
DynamicBlocks& dynamicBlocks() {
    static DynamicBlocks* const blocks = new DynamicBlocks;
    return *blocks;
}

void noteBlock(const void* block) noexcept {
    if constexpr (ZOL_CHECKED != 0) {
        if (block == nullptr) return;
        DynamicBlocks& blocks = dynamicBlocks();
        const std::lock_guard<std::mutex> guard(blocks.mutex);
        try {
            blocks.live.emplace(block, nullptr);
        } catch (const std::bad_alloc&) {
            // The block itself stays valid and only its entry is lost. Letting the exception out
            // of this noexcept function would end the process.
            blocks.complete.store(false, std::memory_order_relaxed);
        }
    }
}

void forgetBlock(const void* block) noexcept {
    if constexpr (ZOL_CHECKED != 0) {
        if (block == nullptr) return;
        DynamicBlocks& blocks = dynamicBlocks();
        const std::lock_guard<std::mutex> guard(blocks.mutex);
        blocks.live.erase(block);
    }
}

}  // namespace

// Answers whether the block may be a live one from the class-level operator new. The first
// non-null note sticks: a call with A and then one with B both hand back A through `noted`. An
// unchecked build keeps no table, so it answers true with a null record.
bool ZOLSysFindDynamicBlock(const void* block, const ZOLClassInfo* note,
                            const ZOLClassInfo** noted) noexcept {
    if constexpr (ZOL_CHECKED == 0) {
        if (noted != nullptr) *noted = nullptr;
        return true;
    }
    DynamicBlocks& blocks = dynamicBlocks();
    const std::lock_guard<std::mutex> guard(blocks.mutex);
    const auto found = blocks.live.find(block);
    if (found == blocks.live.end()) {
        if (noted != nullptr) *noted = nullptr;
        // A miss means "not live" only while the table is complete; after a failed entry it has to
        // count as possibly live.
        return !blocks.complete.load(std::memory_order_relaxed);
    }
    if (found->second == nullptr) found->second = note;
    if (noted != nullptr) *noted = found->second;
    return true;
}

// The root record has no parent and no factory: the root class is abstract in use.
const ZOLClassInfo ZOLDynamicObject::ClassInfo_(typeid(ZOLDynamicObject*), sizeof(ZOLDynamicObject),
                                                nullptr, nullptr, nullptr);

ZOLDynamicObject::ZOLDynamicObject() noexcept = default;

// A copy starts unorphaned, whatever the source's state.
ZOLDynamicObject::ZOLDynamicObject(const ZOLDynamicObject&) noexcept {}

ZOLDynamicObject::~ZOLDynamicObject() = default;

const ZOLClassInfo& ZOLDynamicObject::ClassInfo() noexcept {
    return ClassInfo_;
}
std::string ZOLDynamicObject::ClassName() {
    return ClassInfo_.getClassName();
}
std::string ZOLDynamicObject::getClassName() const {
    return ClassInfo_.getClassName();
}
const ZOLClassInfo& ZOLDynamicObject::getClassInfo() const noexcept {
    return ClassInfo_;
}
bool ZOLDynamicObject::isInstanceOf(const ZOLClassInfo& info) const noexcept {
    return ClassInfo_.isInstanceOf(info);
}
bool ZOLDynamicObject::isDerivedFrom(const ZOLClassInfo& info) const noexcept {
    return ClassInfo_.isDerivedFrom(info);
}

void ZOLDynamicObject::orphanObject() {
    orphaned = true;
}

ZOLDynamicObject* ZOLDynamicObject::_replicateObject() const {
    return nullptr;
}
ZOLDynamicObject* ZOLDynamicObject::_duplicateObject(CopyMode) const {
    return nullptr;
}
ZOLDynamicObject* ZOLDynamicObject::replicateObject() const {
    return _replicateObject();
}
// ZOLCountedObject::duplicateObject calls this and adds a reference to a counted copy; a null
// result passes through its dynamic_cast unharmed.
ZOLDynamicObject* ZOLDynamicObject::duplicateObject(CopyMode mode) const {
    return _duplicateObject(mode);
}

// Returns null on exhaustion. Because it is noexcept, a new-expression then skips the constructor
// and yields null, so callers must test the result.
void* ZOLDynamicObject::operator new(std::size_t size) noexcept {
    void* const block = ZOLSysAllocate(size);
    noteBlock(block);
    return block;
}
// Array blocks are not entered in the table, so the array delete has nothing to forget.
void* ZOLDynamicObject::operator new[](std::size_t size) noexcept {
    return ZOLSysAllocate(size);
}
void ZOLDynamicObject::operator delete(void* block, std::size_t size) noexcept {
    // Must come before the free: once freed, the address can be handed to another thread, whose
    // new entry would then be erased here.
    forgetBlock(block);
    ZOLSysFree(block, size);
}
void ZOLDynamicObject::operator delete[](void* block, std::size_t size) noexcept {
    ZOLSysFree(block, size);
}
