// SPDX-License-Identifier: Apache-2.0
// ZOLClassInfo.cpp

#include "ZOLClassInfo.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

namespace {

std::atomic<unsigned long> constructionSequence{0};

// Turns a type's implementation name into the plain, qualified class name,
// without the pointer declarator or a class-key.
std::string plainTypeName(const std::type_info& type) {
    std::string text = type.name();
#if defined(__GNUG__)
    int status = 0;
    char* demangled = abi::__cxa_demangle(text.c_str(), nullptr, nullptr, &status);
    if (status == 0 && demangled != nullptr) text = demangled;
    std::free(demangled);
#endif
    for (const char* key : {"class ", "struct "}) {
        const std::string prefix = key;
        if (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
    }
    // Only the outermost declarator goes: a template argument such as the one
    // in `Box<int*>` is part of the name.
    const auto trimRight = [&text] {
        while (!text.empty() && text.back() == ' ') text.pop_back();
    };
    if (text.ends_with(" __ptr64")) text.erase(text.size() - 8);
    trimRight();
    if (text.ends_with('*')) text.pop_back();
    trimRight();
    return text;
}

}  // namespace

unsigned long ZOLSysNextConstructionSequence() noexcept {
    return constructionSequence.fetch_add(1, std::memory_order_relaxed) + 1;
}

ZOLClassInfo::ZOLClassInfo(const std::type_info& type_, std::size_t instanceSize_, Factory factory_,
                           const ZOLClassInfo* parent_, const ZOLClassInfo* secondParent_)
    : type(&type_),
      instanceSize(instanceSize_),
      factory(factory_),
      parent(parent_),
      secondParent(secondParent_),
      name(plainTypeName(type_)),
      sequence(ZOLSysNextConstructionSequence()) {}

ZOLClassInfo::ZOLClassInfo(const ZOLClassInfo& other) = default;
ZOLClassInfo& ZOLClassInfo::operator=(const ZOLClassInfo& other) = default;
ZOLClassInfo::~ZOLClassInfo() = default;

bool ZOLClassInfo::isInstanceOf(const ZOLClassInfo& info) const noexcept {
    return *type == *info.type;
}

bool ZOLClassInfo::isDerivedFrom(const ZOLClassInfo& info) const noexcept {
    if (*type == *info.type) return true;
    return (parent != nullptr && parent->isDerivedFrom(info)) ||
           (secondParent != nullptr && secondParent->isDerivedFrom(info));
}

// By name, then by identity for distinct types of one name. std::type_info::before
// is no strict weak order on every runtime: mingw-w64's compares a type of
// internal linkage with another by address one way and by name the other.
bool ZOLClassInfo::operator<(const ZOLClassInfo& other) const noexcept {
    if (*type == *other.type) return false;
    const int byName = std::strcmp(type->name(), other.type->name());
    if (byName != 0) return byName < 0;
    return std::less<const std::type_info*>()(type, other.type);
}

ZOLDynamicObject* ZOLClassInfo::createObject() const {
    return factory != nullptr ? factory() : nullptr;
}
