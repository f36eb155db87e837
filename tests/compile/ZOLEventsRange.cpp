// SPDX-License-Identifier: Apache-2.0
// ZOLEventsRange.cpp
//
// Compiled with -DZOL_EVENT=N by the tests events_in_range (63, must compile)
// and events_out_of_range (64, must not).

#include "ZOLEvents.h"

int main() {
    return ZOLEvents(1, ZOL_EVENT).count() == 2 ? 0 : 1;
}
