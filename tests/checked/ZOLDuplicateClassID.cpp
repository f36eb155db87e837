// SPDX-License-Identifier: Apache-2.0
// ZOLDuplicateClassID.cpp
//
// Two classes whose sources gave them one class ID (a copied UUID): a
// checked build reports it while the program loads, when the second class
// registers, naming both (the test duplicate_class_id, tests/CMakeLists.txt).
// A handler installed before the two classes register keeps the line, which
// main prints.

#include <cstdio>

#include "ZOLCheckHandler.h"
#include "ZOLClassRecord.h"
#include "ZOLNotificationAgent.h"

namespace {

char reported[512];

void keepLine(const char* message) noexcept {
    std::snprintf(reported, sizeof reported, "%s", message);
}

// Statics of one source are built in order: this one before the classes'.
const ZOLCheckHandler defaultHandler = ZOLSetCheckHandler(&keepLine);

class Circle : public ZOLNotificationAgent {
    ZOL_DECLARE_SHARED_CLASS(Circle)

  protected:
    Circle() = default;
    Circle(const Circle& source, CopyMode mode) : ZOLNotificationAgent(source, mode) {}
};
ZOL_IMPLEMENT_SHARED_CLASS(Circle, ZOLNotificationAgent, "3c0d5e7a-1f2b-4c6d-8e9f-00000000c801")

class Square : public ZOLNotificationAgent {
    ZOL_DECLARE_SHARED_CLASS(Square)

  protected:
    Square() = default;
    Square(const Square& source, CopyMode mode) : ZOLNotificationAgent(source, mode) {}
};
ZOL_IMPLEMENT_SHARED_CLASS(Square, ZOLNotificationAgent, "3c0d5e7a-1f2b-4c6d-8e9f-00000000c801")

}  // namespace

int main() {
    std::puts(reported);
    ZOLSetCheckHandler(defaultHandler);
    return reported[0] != 0 ? 0 : 1;
}
