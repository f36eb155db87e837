// SPDX-License-Identifier: Apache-2.0
// ZOLCountedTestSupport.h
//
// Test classes counted by zol_test::LiveCount: CountedNote, a notification,
// and CountedExtendible, an extendible object, each with a class record of
// its own. The tests of allocation failures and of throwing callbacks check
// with them that a failed call leaves no object behind.
//
// The classes live in an unnamed namespace: every test source that includes
// this header gets its own classes and class records.

#pragma once

#include "ZOLClassRecord.h"
#include "ZOLExtendibleObject.h"
#include "ZOLLiveCount.h"
#include "ZOLNotificationBase.h"

namespace {

class CountedNote : public ZOLNotificationBase {
    ZOL_DECLARE_CLASS(CountedNote)

  public:
    CountedNote() noexcept = default;

  protected:
    CountedNote(const CountedNote& source, CopyMode mode) noexcept
        : ZOLNotificationBase(source, mode) {}

  private:
    zol_test::LiveCount count;
};

class CountedExtendible : public ZOLExtendibleObject {
    ZOL_DECLARE_CLASS(CountedExtendible)

  public:
    CountedExtendible() = default;

  protected:
    CountedExtendible(const CountedExtendible& source, CopyMode mode)
        : ZOLExtendibleObject(source, mode) {}
    ~CountedExtendible() override = default;

  private:
    zol_test::LiveCount count;
};

ZOL_IMPLEMENT_CLASS(CountedNote, ZOLNotificationBase)
ZOL_IMPLEMENT_CLASS(CountedExtendible, ZOLExtendibleObject)

}  // namespace
