// SPDX-License-Identifier: Apache-2.0
// ZOLExtensionTestSupport.h
//
// Test classes of the extension tests: Entity, an extendible object with the
// protected members made public; ExtensionProbe, the base of the test
// extensions, which logs binding, duplication, orphaning and deletion and can
// be told to fail; K with Alpha and Beta derived from it, and Gamma beside
// them. Every test object holds a LiveCount, so a fixture can check that a
// test leaves no object behind. Also Watchdog, which aborts a hung test.
//
// The classes live in an unnamed namespace: every test source that includes
// this header gets its own classes and class records.

#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ZOLClassRecord.h"
#include "ZOLException.h"
#include "ZOLExtendibleObject.h"
#include "ZOLExtensionObject.h"
#include "ZOLFunctor.h"
#include "ZOLLiveCount.h"
#include "ZOLSharedHandle.h"
#include "ZOLUUID.h"
#include "ZOLWatchdog.h"

namespace zol_ext_test {

/// Test objects alive in the process, counted by a LiveCount member.
using zol_test::LiveCount;
using zol_test::liveObjects;

/// The exception that the test classes throw when told to fail.
struct InjectedFault : std::runtime_error {
    InjectedFault() : std::runtime_error("injected fault") {}
};

/// One logged step: what happened to which object, and the nesting level of
/// the object's mutex at that moment (0 without a mutex).
struct Step {
    std::string what;
    const void* object;
    int level;
};

/// The steps of the running test, in order; thread-safe.
class StepLog {
  public:
    void add(std::string what, const void* object, int level) {
        std::lock_guard<std::mutex> guard(mutex);
        steps.push_back({std::move(what), object, level});
    }
    std::vector<Step> all() const {
        std::lock_guard<std::mutex> guard(mutex);
        return steps;
    }
    /// The objects of the steps named `what`, in order.
    std::vector<const void*> objects(const std::string& what) const {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<const void*> out;
        for (const Step& step : steps) {
            if (step.what == what) out.push_back(step.object);
        }
        return out;
    }
    std::size_t size() const {
        std::lock_guard<std::mutex> guard(mutex);
        return steps.size();
    }
    /// Forgets the steps logged after the first `count`.
    void truncate(std::size_t count) {
        std::lock_guard<std::mutex> guard(mutex);
        if (count < steps.size()) steps.resize(count);
    }
    void clear() {
        std::lock_guard<std::mutex> guard(mutex);
        steps.clear();
    }

  private:
    mutable std::mutex mutex;
    std::vector<Step> steps;
};

inline StepLog steps;

/// Counts the transaction hook calls of one object, then runs `action` if set.
struct TxnCounter {
    int begins = 0;
    int ends = 0;
    std::function<void(ZOLSharedObject::TransactionTrigger)> action;
    void onTxn(ZOLSharedObject::TransactionTrigger trigger) {
        ++(trigger == ZOLSharedObject::TxnBegin ? begins : ends);
        if (action) action(trigger);
    }
};

}  // namespace zol_ext_test

namespace {

using zol_ext_test::InjectedFault;
using zol_ext_test::LiveCount;
using zol_ext_test::steps;
using zol_ext_test::TxnCounter;

/// An extendible object of the tests.
class Entity : public ZOLExtendibleObject {
    ZOL_DECLARE_SHARED_CLASS(Entity)

  public:
    using ZOLExtendibleObject::addExtension;
    using ZOLExtendibleObject::cloneExtensions;
    using ZOLExtendibleObject::CloneObject;
    using ZOLExtendibleObject::DestroyObject;
    using ZOLExtendibleObject::orphanObject;
    using ZOLExtendibleObject::removeExtension;

    /// Counts the object's write transactions in `counter`.
    void countTransactions(TxnCounter& counter) {
        addTransactionHook(ZOLMakeFunctor(TransactionHookNil, &counter, &TxnCounter::onTxn));
    }
    void stopCounting(TxnCounter& counter) {
        removeTransactionHook(ZOLMakeFunctor(TransactionHookNil, &counter, &TxnCounter::onTxn));
    }

    /// The copy mode this object was duplicated with, and its source.
    ZOLDynamicObject::CopyMode copyMode = ZOLDynamicObject::CopyMode(-1);
    const Entity* copiedFrom = nullptr;

  protected:
    Entity() = default;
    Entity(const Entity& source, ZOLDynamicObject::CopyMode mode)
        : ZOLExtendibleObject(source, mode), copyMode(mode), copiedFrom(&source) {}

  private:
    LiveCount live;
};

/// The base of the test extensions: logs "bind" (bindMembers), "duplicate"
/// (the source of a clone), "orphan" and "delete", and fails on request.
class ExtensionProbe : public ZOLExtensionObject {
  public:
    using ZOLExtensionObject::bindExtension;
    using ZOLExtensionObject::CloneObject;
    using ZOLExtensionObject::DestroyObject;

    void orphanObject() override {
        if (!isOrphaned()) steps.add("orphan", this, getNestingLevel());
        ZOLExtensionObject::orphanObject();
    }

    int bindCalls = 0;
    /// Run by bindMembers after the count and the log.
    std::function<void(ExtensionProbe&)> onBind;
    /// The duplicateObject(mode, target) override throws before copying.
    bool failDuplicate = false;
    /// bindMembers throws; copies take the flag over.
    bool failBind = false;

    /// The copy mode this object was duplicated with, its source and the
    /// target that the duplication was given.
    ZOLDynamicObject::CopyMode copyMode = ZOLDynamicObject::CopyMode(-1);
    const ExtensionProbe* copiedFrom = nullptr;
    const ZOLNotificationAgent* duplicationTarget = nullptr;

  protected:
    ExtensionProbe() = default;
    ExtensionProbe(const ExtensionProbe& source, ZOLDynamicObject::CopyMode mode)
        : ZOLExtensionObject(source, mode),
          failBind(source.failBind),
          copyMode(mode),
          copiedFrom(&source) {}
    ~ExtensionProbe() noexcept override { steps.add("delete", this, getNestingLevel()); }

    void bindMembers() override {
        ++bindCalls;
        steps.add("bind", this, getNestingLevel());
        if (onBind) onBind(*this);
        if (failBind) throw InjectedFault();
    }

    ZOLDynamicObject* duplicateObject(ZOLDynamicObject::CopyMode mode,
                                      ZOLSharedHandle<ZOLNotificationAgent> target) const override {
        steps.add("duplicate", this, getNestingLevel());
        if (failDuplicate) throw InjectedFault();
        ZOLDynamicObject* copy = ZOLExtensionObject::duplicateObject(mode, target);
        if (auto* probe = dynamic_cast<ExtensionProbe*>(copy))
            probe->duplicationTarget = target.get();
        return copy;
    }

  private:
    LiveCount live;
};

/// The common base class of Alpha and Beta.
class K : public ExtensionProbe {
    ZOL_DECLARE_SHARED_CLASS(K)

  protected:
    K() = default;
    K(const K& source, ZOLDynamicObject::CopyMode mode) : ExtensionProbe(source, mode) {}
};

/// Derived from K, under the largest class ID of the test extensions.
class Alpha : public K {
    ZOL_DECLARE_SHARED_CLASS(Alpha)

  protected:
    Alpha() = default;
    Alpha(const Alpha& source, ZOLDynamicObject::CopyMode mode) : K(source, mode) {}
};

/// Derived from K, under a smaller class ID than Alpha's.
class Beta : public K {
    ZOL_DECLARE_SHARED_CLASS(Beta)

  protected:
    Beta() = default;
    Beta(const Beta& source, ZOLDynamicObject::CopyMode mode) : K(source, mode) {}
};

/// Not derived from K; its class ID lies between Beta's and Alpha's.
class Gamma : public ExtensionProbe {
    ZOL_DECLARE_SHARED_CLASS(Gamma)

  protected:
    Gamma() = default;
    Gamma(const Gamma& source, ZOLDynamicObject::CopyMode mode) : ExtensionProbe(source, mode) {}
};

ZOL_IMPLEMENT_SHARED_CLASS(Entity, ZOLExtendibleObject, "5f1c0e00-7a31-4c2e-9d10-000000000001")
ZOL_IMPLEMENT_SHARED_CLASS(K, ZOLExtensionObject, "5f1c0e00-7a31-4c2e-9d10-0000000000a0")
ZOL_IMPLEMENT_SHARED_CLASS(Alpha, K, "5f1c0e00-7a31-4c2e-9d10-0000000000f1")
ZOL_IMPLEMENT_SHARED_CLASS(Beta, K, "5f1c0e00-7a31-4c2e-9d10-0000000000b2")
ZOL_IMPLEMENT_SHARED_CLASS(Gamma, ZOLExtensionObject, "5f1c0e00-7a31-4c2e-9d10-0000000000c3")

/// A new default object of X through its class record, held at once.
template <class X>
ZOLSharedHandle<X> create() {
    ZOLSharedHandle<X> handle(dynamic_cast<X*>(X::ClassInfo().createObject()));
    EXPECT_TRUE(handle) << "creation of " << X::ClassName() << " failed";
    return handle;
}

/// The referents of a container of handles, in order.
template <class Container>
std::vector<const ZOLSharedObject*> referents(const Container& handles) {
    std::vector<const ZOLSharedObject*> out;
    for (const auto& handle : handles) out.push_back(handle._getReferent());
    return out;
}

/// Fixture base: clears the step log, and checks at the end that every test
/// object made by the test is gone.
class LiveObjectTest : public testing::Test {
  protected:
    void SetUp() override {
        steps.clear();
        liveAtStart = zol_ext_test::liveObjects.load();
    }
    void TearDown() override {
        EXPECT_EQ(zol_ext_test::liveObjects.load(), liveAtStart) << "a test object leaked";
    }

  private:
    int liveAtStart = 0;
};

using zol_test::Watchdog;

}  // namespace
