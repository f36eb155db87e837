// SPDX-License-Identifier: Apache-2.0
// ZOLSystem.h
//
// Umbrella header of the ZOLSystem base runtime.

#pragma once

#include "ZOLClassInfo.h"
#include "ZOLClassRecord.h"
#include "ZOLCountedObject.h"
#include "ZOLDynamicObject.h"
#include "ZOLException.h"
#include "ZOLFunctor.h"
#include "ZOLSysAllocation.h"
#include "ZOLSysLocks.h"
#include "ZOLSysThreadId.h"
#include "ZOLTraceLog.h"
#include "ZOLUUID.h"
#include "ZOLVersion.h"
