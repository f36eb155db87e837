// SPDX-License-Identifier: Apache-2.0
// ZOLMultiLock.cpp

#include "ZOLMultiLock.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "ZOLException.h"
#include "ZOLLibrarySource.h"

ZOL_LIBRARY_SOURCE(ZOLMultiLock)

namespace {

using Handle = ZOLSharedHandle<ZOLSharedObject>;

bool mutexBefore(const Handle& a, const Handle& b) noexcept {
    return std::less<const ZOLSharedMutex*>()(a->getSharedMutex(), b->getSharedMutex());
}

}  // namespace

ZOLMultiLock::ZOLMultiLock(std::initializer_list<Handle> objects, LockMode mode) {
    lockAll(std::vector<Handle>(objects), mode);
}

ZOLMultiLock::ZOLMultiLock(const std::vector<Handle>& objects, LockMode mode) {
    lockAll(objects, mode);
}

ZOLMultiLock::ZOLMultiLock(ZOLMultiLock&& other) noexcept : held(std::move(other.held)) {
    other.held.clear();
}

ZOLMultiLock::~ZOLMultiLock() noexcept(false) {
    unlock();
}

void ZOLMultiLock::lockAll(std::vector<Handle> objects, LockMode mode) {
    if (mode != ZOLSharedBase::ReadLock && mode != ZOLSharedBase::WriteLock) {
        throw ZOLEInvalidArgument(u"A multi-lock takes read or write levels only", kSource,
                                  __LINE__);
    }
    std::erase_if(objects, [](const Handle& object) { return !object; });
    for (const Handle& object : objects) {
        if (object->getSharedMutex() == nullptr) {
            zol_detail::refuseObjectWithoutLock(kSource, __LINE__);
        }
    }
    // One handle per mutex, in the global order; the first object of a group stands for it.
    std::stable_sort(objects.begin(), objects.end(), mutexBefore);
    std::vector<Handle> distinct;
    distinct.reserve(objects.size());
    for (const Handle& object : objects) {
        if (distinct.empty() || distinct.back()->getSharedMutex() != object->getSharedMutex()) {
            distinct.push_back(object);
        }
    }

    held.reserve(distinct.size());
    try {
        for (const Handle& object : distinct) held.emplace_back(object, mode);
    } catch (...) {
        // The acquisition's own exception is the one that passes.
        releaseAll();
        throw;
    }
}

void ZOLMultiLock::unlock() noexcept(false) {
    if (std::exception_ptr first = releaseAll()) std::rethrow_exception(first);
}

// Gives back every level, last taken first, even when one of them throws;
// returns the first exception. A handle clears its level before it
// releases it, so the handles dropped here hold references only.
std::exception_ptr ZOLMultiLock::releaseAll() noexcept {
    std::exception_ptr first;
    while (!held.empty()) {
        Handle last = std::move(held.back());
        held.pop_back();
        try {
            last.unlock();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    return first;
}
