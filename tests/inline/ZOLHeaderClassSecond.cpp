// SPDX-License-Identifier: Apache-2.0
// ZOLHeaderClassSecond.cpp
//
// The second source that includes ZOLHeaderClass.h: with the inline macros
// the program links, and both sources share one record and one class ID.

#include "ZOLHeaderClass.h"

#include "ZOLCreate.h"

namespace zol_inline_test {

const ZOLClassInfo& sketchRecordSeenBySecondSource() {
    return Sketch::ClassInfo();
}
const ZOLUUID& sketchIDSeenBySecondSource() {
    return Sketch::ClassID();
}
ZOLSharedHandle<Sketch> sketchMadeBySecondSource() {
    return ZOLCreate<Sketch>();
}
const ZOLClassInfo& strokeRecordSeenBySecondSource() {
    return Stroke::ClassInfo();
}

}  // namespace zol_inline_test
