// SPDX-License-Identifier: Apache-2.0
// ZOLObjectModelStatics.cpp
//
// The library's load-time statics, all in this one source so that they are
// built in this order at load and destroyed in reverse at unload: the trace
// log, then the class records and class IDs, derived classes before their
// parents (a record keeps its parent's address without reading it).

#include "ZOLExtendibleObject.h"
#include "ZOLExtensionObject.h"
#include "ZOLNotificationAgent.h"
#include "ZOLNotificationBase.h"
#include "ZOLObjectModelModule.h"
#include "ZOLSharedMutex.h"
#include "ZOLSharedObject.h"

ZOLTraceLog ZOLObjectTrace("ZOLObjectTrace", ZOLTraceInfo, "DefaultFormat");

ZOL_DEFINE_CLASS_INFO(ZOLExtendibleObject, ZOLNotificationAgent,
                      &ZOLExtendibleObject::_CreateObject);
ZOL_DEFINE_CLASS_ID(ZOLExtendibleObject, "8b77a44c-5b1d-11d2-9942-00207814a88a");
ZOL_DEFINE_CLASS_INFO(ZOLExtensionObject, ZOLNotificationAgent, &ZOLExtensionObject::_CreateObject);
ZOL_DEFINE_CLASS_ID(ZOLExtensionObject, "8b77a441-5b1d-11d2-9942-00207814a88a");
ZOL_DEFINE_CLASS_INFO(ZOLNotificationAgent, ZOLSharedObject, &ZOLNotificationAgent::_CreateObject);
ZOL_DEFINE_CLASS_ID(ZOLNotificationAgent, "8b77a43f-5b1d-11d2-9942-00207814a88a");
ZOL_DEFINE_CLASS_INFO(ZOLNotificationBase, ZOLDynamicObject, nullptr);
ZOL_DEFINE_CLASS_INFO(ZOLSharedMutex, ZOLCountedObject, nullptr);
ZOL_DEFINE_CLASS_INFO(ZOLSharedObject, ZOLCountedObject, &ZOLSharedObject::_CreateObject);
ZOL_DEFINE_CLASS_ID(ZOLSharedObject, "8b77a43e-5b1d-11d2-9942-00207814a88a");

extern "C" int MORAVEK_KESTA_INTERNAL_ZOLObjectModel() {
    return 1;
}
