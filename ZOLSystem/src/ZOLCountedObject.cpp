// ZOLCountedObject.cpp

#include "ZOLCountedObject.h"

ZOL_IMPLEMENT_CLASS_QUERIES(ZOLCountedObject)
ZOL_DEFINE_CLASS_INFO(ZOLCountedObject, ZOLDynamicObject, nullptr);

// The copy has no holders yet, so its count starts at zero whatever the source's count is.
ZOLCountedObject::ZOLCountedObject(const ZOLCountedObject& source, CopyMode) noexcept
    : ZOLDynamicObject(source), referenceCount(0) {}

ZOLCountedObject::~ZOLCountedObject() = default;

ZOLDynamicObject* ZOLCountedObject::duplicateObject(CopyMode mode) const {
    ZOLDynamicObject* copy = ZOLDynamicObject::duplicateObject(mode);
    // The caller receives the copy with one reference already counted. A null copy fails the cast
    // and is returned as null.
    if (auto* counted = dynamic_cast<ZOLCountedObject*>(copy)) counted->addReference();
    return copy;
}
