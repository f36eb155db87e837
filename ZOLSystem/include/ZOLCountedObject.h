// SPDX-License-Identifier: Apache-2.0
// ZOLCountedObject.h
//
// A dynamic object with an intrusive, atomic reference count; ZOLCountedBase,
// the counted pointer that holds one reference on it; ZOLScopedRetain, which
// holds one for a scope; and ZOLWeakBlock, the side block that weak
// references to one object share.
//
// A counted object starts with no reference; whoever takes the first one owns
// it from then on, and the object deletes itself when the last goes:
//
//   Foo* p = new Foo;           // count 0: nobody holds it yet
//   ZOLCountedBase a(p);        // count 1
//   ZOLCountedBase b(a);        // count 2: the copy takes its own reference
//   a = nullptr;                // count 1
//   b.detach();                 // count 0: p is deleted here
//
// Increments are relaxed, decrements acquire-release (one read-modify-write each),
// so every write made through any holder happens before the destructor runs.
// The count never goes below zero (asserted).

#pragma once

#include <atomic>
#include <cassert>

#include "ZOLClassRecord.h"
#include "ZOLDynamicObject.h"
#include "ZOLSysExport.h"

class ZOLCountedObject;

/// The side block of a weakly referenced object: it outlives the object and
/// tells a weak reference whether the object still lives. The object makes it
/// the first time it is weakly referenced and keeps one count on it; every
/// weak reference keeps another, and the last count frees it.
///
/// retainObject races the last strong release safely: the object's count is
/// frozen at its dying mark before the destructors run, so a retain either
/// wins before that (and the object lives on) or fails. The memory stays
/// valid meanwhile because the object's destructor, before it returns, clears
/// `object` and waits until no retain that read it is still in progress.
/// Nothing here takes a lock; the wait is for a handful of instructions.
class ZOL_SYSTEM_API ZOLWeakBlock {
  public:
    /// Adds one weak count.
    void retainWeak() noexcept { weakCount.fetch_add(1, std::memory_order_relaxed); }
    /// Drops one weak count; the last one frees the block.
    void releaseWeak() noexcept {
        if (weakCount.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy();
    }

    /// Adds a strong reference on the object if it is counted and alive;
    /// false for an object that is gone, dying or not yet referenced.
    bool retainObject() const noexcept;
    /// True when retainObject would fail now; once the object is gone, for good.
    bool expired() const noexcept;

  private:
    friend class ZOLCountedObject;
    explicit ZOLWeakBlock(const ZOLCountedObject* object_) noexcept : object(object_) {}
    ~ZOLWeakBlock() = default;
    /// Called by the object's destructor: forgets the object, waits for the
    /// retains in progress, drops the object's weak count.
    void objectGone() noexcept;
    void destroy() noexcept;

    class Reading;

    // Retains in progress: the one in the slot and the others counted; the
    // destructor waits for both to be clear after clearing `object`.
    mutable std::atomic<bool> soleReader{false};
    mutable std::atomic<unsigned> readers{0};
    std::atomic<const ZOLCountedObject*> object;
    // The weak references plus one for the object while it lives.
    std::atomic<unsigned> weakCount{1};
};

/// Reference-counted dynamic object. The count needs no lock: every operation
/// on it is atomic, and taking or dropping a reference is one read-modify-write.
/// Once the last reference has gone the count rests at a dying mark that
/// tryRetain recognises, so a walker that finds the object in a list can tell
/// a live object from a dying one. An object that is weakly referenced
/// also carries a pointer to its ZOLWeakBlock, made on first use; others
/// carry the null pointer and nothing more.
class ZOL_SYSTEM_API ZOLCountedObject : public ZOLDynamicObject {
    ZOL_DECLARE_CLASS_QUERIES(ZOLCountedObject)

  public:
    /// Outcome of tryRetain.
    enum class RetainResult { Retained, Uncounted, Dying };

    /// Adds one reference. The first one also marks the object counted, for
    /// good: its holder is the only thread that can let it go meanwhile.
    void addReference() const noexcept {
        const unsigned previous = referenceCount.fetch_add(1, std::memory_order_relaxed);
        assert(((previous & kHeld) != 0 || previous == 0) &&
               "reference taken on an object being destroyed");
        if (previous == 0) [[unlikely]]
            referenceCount.fetch_or(kCounted, std::memory_order_relaxed);
    }

    /// Drops one reference; the last one deletes the object through its
    /// virtual destructor. The count left behind is the dying mark, never 0.
    void removeReference() const noexcept {
        // Acquire as well, for the last one's delete (the thread sanitizer
        // does not see fences, so no fence is used).
        const unsigned previous = referenceCount.fetch_sub(1, std::memory_order_acq_rel);
        assert((previous & kHeld) != 0 && "reference count below zero");
        if (previous == (kCounted | 1)) {
            // A reference taken and dropped during the destruction does not
            // bring the count back to a last one.
            referenceCount.store(kDying, std::memory_order_relaxed);
            delete this;
        }
    }

    /// Drops one reference unless it is the last one, which stays with the
    /// caller (false then); never deletes the object.
    bool removeReferenceUnlessLast() const noexcept {
        unsigned count = referenceCount.load(std::memory_order_relaxed);
        for (;;) {
            assert((count & kHeld) != 0 && "reference count below zero");
            if ((count & kHeld) == 1) return false;
            if (referenceCount.compare_exchange_weak(count, count - 1, std::memory_order_release,
                                                     std::memory_order_relaxed)) {
                return true;
            }
        }
    }

    /// Adds a reference if the object is counted and alive. An object that
    /// nobody has referenced yet is left alone (Uncounted); one whose last
    /// reference has gone is never revived (Dying).
    RetainResult tryRetain() const noexcept {
        unsigned count = referenceCount.load(std::memory_order_relaxed);
        for (;;) {
            if ((count & kHeld) == 0) {
                return count == 0 ? RetainResult::Uncounted : RetainResult::Dying;
            }
            if (referenceCount.compare_exchange_weak(count, count + 1, std::memory_order_relaxed,
                                                     std::memory_order_relaxed)) {
                return RetainResult::Retained;
            }
        }
    }

    /// The current count, for tests and diagnostics; 0 while being destroyed.
    unsigned getReferenceCount() const noexcept {
        return referenceCount.load(std::memory_order_relaxed) & kHeld;
    }

    /// The copy under `mode`, holding one reference that belongs to the caller.
    ZOLDynamicObject* duplicateObject(CopyMode mode) const override;

    /// The side block of weak references to this object, with one weak count
    /// for the caller; made on the first call (may throw std::bad_alloc then).
    /// Call it only while the caller holds a reference or the object is
    /// otherwise known to live.
    ZOLWeakBlock* retainWeakBlock() const {
        ZOLWeakBlock* block = weakBlock.load(std::memory_order_acquire);
        if (block == nullptr) block = makeWeakBlock();
        block->retainWeak();
        return block;
    }
    /// Whether the object has ever been weakly referenced, for tests.
    bool hasWeakBlock() const noexcept {
        return weakBlock.load(std::memory_order_acquire) != nullptr;
    }

  protected:
    /// The count to start with; the library always gives 0.
    explicit ZOLCountedObject(unsigned count) noexcept
        : referenceCount(count == 0 ? 0 : count | kCounted) {}
    /// A duplicate starts with no reference.
    ZOLCountedObject(const ZOLCountedObject& source, CopyMode mode) noexcept;
    ~ZOLCountedObject() override;

  private:
    friend class ZOLWeakBlock;
    ZOLWeakBlock* makeWeakBlock() const;

    // The count is the references held (kHeld bits) and, from the first
    // reference on, kCounted: so a count that has run down to none differs
    // from an object nobody has referenced yet (0). The last release leaves
    // kDying, which no later reference brings back to a last one.
    static constexpr unsigned kCounted = 0x80000000u;
    static constexpr unsigned kDying = 0xC0000000u;
    static constexpr unsigned kHeld = 0x3FFFFFFFu;
    mutable std::atomic<unsigned> referenceCount;
    // Null until the object is first weakly referenced; then set once.
    mutable std::atomic<ZOLWeakBlock*> weakBlock{nullptr};
};

// Marks one retain in progress for its scope: the first reader takes the
// block's single slot (released with a plain store), any concurrent one counts
// itself in `readers`.
class ZOLWeakBlock::Reading {
  public:
    explicit Reading(const ZOLWeakBlock& block_) noexcept : block(block_) {
        bool expected = false;
        sole = block.soleReader.compare_exchange_strong(expected, true, std::memory_order_seq_cst,
                                                        std::memory_order_relaxed);
        if (!sole) block.readers.fetch_add(1, std::memory_order_seq_cst);
    }
    ~Reading() {
        if (sole) {
            block.soleReader.store(false, std::memory_order_release);
        } else {
            block.readers.fetch_sub(1, std::memory_order_release);
        }
    }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;

    /// The object, or null once its destructor has cleared it.
    const ZOLCountedObject* object() const noexcept {
        return block.object.load(std::memory_order_seq_cst);
    }

  private:
    const ZOLWeakBlock& block;
    bool sole;
};

inline bool ZOLWeakBlock::retainObject() const noexcept {
    const Reading reading(*this);
    const ZOLCountedObject* const current = reading.object();
    return current != nullptr && current->tryRetain() == ZOLCountedObject::RetainResult::Retained;
}

inline bool ZOLWeakBlock::expired() const noexcept {
    const Reading reading(*this);
    const ZOLCountedObject* const current = reading.object();
    return current == nullptr || current->getReferenceCount() == 0;
}

/// Keeps one reference on a counted object for a scope. Given an object, it
/// asks tryRetain: a live counted object is held until the scope ends, an
/// uncounted or dying one is left alone (result() tells which). Given
/// `adopt`, it takes over a reference that the caller already holds. A null
/// object holds nothing.
///
///   const ZOLScopedRetain keep(client);   // count n -> n + 1
///   if (keep.holds()) visit(client);      // the object lives until here
///                                         // count back to n, or deleted
class ZOLScopedRetain {
  public:
    using RetainResult = ZOLCountedObject::RetainResult;
    struct Adopt {};
    static constexpr Adopt adopt{};

    explicit ZOLScopedRetain(const ZOLCountedObject* object) noexcept
        : outcome(object != nullptr ? object->tryRetain() : RetainResult::Uncounted),
          held(outcome == RetainResult::Retained ? object : nullptr) {}
    ZOLScopedRetain(const ZOLCountedObject* object, Adopt) noexcept
        : outcome(object != nullptr ? RetainResult::Retained : RetainResult::Uncounted),
          held(object) {}
    ~ZOLScopedRetain() {
        if (held != nullptr) held->removeReference();
    }
    ZOLScopedRetain(const ZOLScopedRetain&) = delete;
    ZOLScopedRetain& operator=(const ZOLScopedRetain&) = delete;

    /// What tryRetain answered (Retained for an adopted reference).
    RetainResult result() const noexcept { return outcome; }
    /// Whether a reference is held.
    bool holds() const noexcept { return held != nullptr; }

  private:
    RetainResult outcome;
    const ZOLCountedObject* held;
};

/// Counted pointer: holds one reference on its object while set.
/// A value type, owned by one thread at a time.
class ZOL_SYSTEM_API ZOLCountedBase {
  public:
    ZOLCountedBase(ZOLCountedObject* object = nullptr) noexcept : held(object) {
        if (held != nullptr) held->addReference();
    }
    ZOLCountedBase(const ZOLCountedBase& other) noexcept : ZOLCountedBase(other.held) {}
    ~ZOLCountedBase() { detach(); }

    /// References the new object, then releases the old one.
    ZOLCountedBase& operator=(ZOLCountedObject* object) noexcept {
        if (object != nullptr) object->addReference();
        ZOLCountedObject* old = held;
        held = object;
        if (old != nullptr) old->removeReference();
        return *this;
    }
    ZOLCountedBase& operator=(const ZOLCountedBase& other) noexcept { return *this = other.held; }

    /// Releases the reference and empties the pointer.
    void detach() noexcept {
        ZOLCountedObject* old = held;
        held = nullptr;
        if (old != nullptr) old->removeReference();
    }

    ZOLCountedObject* get() const noexcept { return held; }
    explicit operator bool() const noexcept { return held != nullptr; }

  private:
    ZOLCountedObject* held;
};
