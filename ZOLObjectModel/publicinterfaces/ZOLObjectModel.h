// SPDX-License-Identifier: Apache-2.0
// ZOLObjectModel.h
//
// Umbrella header of the ZOLObjectModel library.

#pragma once

#include "ZOLCreate.h"
#include "ZOLEvents.h"
#include "ZOLExtendibleObject.h"
#include "ZOLExtensionObject.h"
#include "ZOLInstrumentation.h"
#include "ZOLLockOrder.h"
#include "ZOLLockStats.h"
#include "ZOLMultiLock.h"
#include "ZOLNotificationAgent.h"
#include "ZOLNotificationBase.h"
#include "ZOLObjectModelModule.h"
#include "ZOLScopedSubscription.h"
#include "ZOLSharedBase.h"
#include "ZOLSharedHandle.h"
#include "ZOLSharedMutex.h"
#include "ZOLSharedObject.h"
#include "ZOLSharedRef.h"
#include "ZOLSubscribe.h"
#include "ZOLSystem.h"
#include "ZOLTraceRecorder.h"
#include "ZOLUndoStack.h"
#include "ZOLWeakHandle.h"
#include "ZOLWriteTransaction.h"
