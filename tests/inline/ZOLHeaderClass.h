// SPDX-License-Identifier: Apache-2.0
// ZOLHeaderClass.h
//
// A shared class and a notification class defined wholly in a header with
// the inline forms of the implementing macros, included by two sources of
// the tests (ZOLClassRecordInlineTest.cpp and ZOLHeaderClassSecond.cpp).

#pragma once

#include "ZOLClassRecord.h"
#include "ZOLNotificationAgent.h"
#include "ZOLNotificationBase.h"
#include "ZOLSharedHandle.h"

namespace zol_inline_test {

class Sketch : public ZOLNotificationAgent {
    ZOL_DECLARE_SHARED_CLASS(Sketch)

  public:
    int strokes = 0;

  protected:
    Sketch() = default;
    Sketch(const Sketch& source, CopyMode mode)
        : ZOLNotificationAgent(source, mode), strokes(source.strokes) {}
};
ZOL_IMPLEMENT_SHARED_CLASS_INLINE(Sketch, ZOLNotificationAgent,
                                  "3c0d5e7a-1f2b-4c6d-8e9f-00000000c701")

class Stroke : public ZOLNotificationBase {
    ZOL_DECLARE_CLASS(Stroke)

  public:
    Stroke() = default;
    Stroke(const Stroke& source, CopyMode mode) : ZOLNotificationBase(source, mode) {}
};
ZOL_IMPLEMENT_CLASS_INLINE(Stroke, ZOLNotificationBase)

// Defined in ZOLHeaderClassSecond.cpp: what the second source sees.
const ZOLClassInfo& sketchRecordSeenBySecondSource();
const ZOLUUID& sketchIDSeenBySecondSource();
ZOLSharedHandle<Sketch> sketchMadeBySecondSource();
const ZOLClassInfo& strokeRecordSeenBySecondSource();

}  // namespace zol_inline_test
