// ZOLDynamicObject.cpp

#include "ZOLDynamicObject.h"

#include "ZOLSysAllocation.h"

// The root record has no parent and no factory: the root class is abstract in use.
const ZOLClassInfo ZOLDynamicObject::ClassInfo_(typeid(ZOLDynamicObject*), sizeof(ZOLDynamicObject),
                                                nullptr, nullptr, nullptr);

ZOLDynamicObject::ZOLDynamicObject() noexcept = default;

// A copy starts unorphaned, whatever the source's state.
ZOLDynamicObject::ZOLDynamicObject(const ZOLDynamicObject&) noexcept {}

ZOLDynamicObject::~ZOLDynamicObject() = default;

// The queries below answer from the root record alone. Since that record has no parents,
// isDerivedFrom is true here only for the root class itself.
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

// A class that supplies no copy of its own yields null, so callers of replicateObject and
// duplicateObject must test the result.
ZOLDynamicObject* ZOLDynamicObject::_replicateObject() const {
    return nullptr;
}
ZOLDynamicObject* ZOLDynamicObject::_duplicateObject(CopyMode) const {
    return nullptr;
}
ZOLDynamicObject* ZOLDynamicObject::replicateObject() const {
    return _replicateObject();
}
// Forwards to the _duplicateObject hook; ZOLCountedObject::duplicateObject calls this and then
// adds its reference.
ZOLDynamicObject* ZOLDynamicObject::duplicateObject(CopyMode mode) const {
    return _duplicateObject(mode);
}

// Being noexcept, this may return null when memory runs out. The new expression then skips the
// constructor and yields null instead of throwing std::bad_alloc, so callers must check the
// pointer.
void* ZOLDynamicObject::operator new(std::size_t size) noexcept {
    return ZOLSysAllocate(size);
}
void* ZOLDynamicObject::operator new[](std::size_t size) noexcept {
    return ZOLSysAllocate(size);
}
// Must stay paired with operator new above, as both go through the ZOLSysAllocate and ZOLSysFree
// pair.
void ZOLDynamicObject::operator delete(void* block, std::size_t size) noexcept {
    ZOLSysFree(block, size);
}
void ZOLDynamicObject::operator delete[](void* block, std::size_t size) noexcept {
    ZOLSysFree(block, size);
}
