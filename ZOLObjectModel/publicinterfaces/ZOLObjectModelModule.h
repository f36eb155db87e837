// SPDX-License-Identifier: Apache-2.0
// ZOLObjectModelModule.h
//
// What identifies the library as a module: the global trace log that it
// exports for the applications (the library never writes to it) and the
// marker function.

#pragma once

#include "ZOLObjectModelExport.h"
#include "ZOLTraceLog.h"

/// The applications' trace log "ZOLObjectTrace", level 3, format "DefaultFormat".
extern ZOL_OBJECTMODEL_API ZOLTraceLog ZOLObjectTrace;

/// The library's marker; returns 1.
extern "C" ZOL_OBJECTMODEL_API int MORAVEK_KESTA_INTERNAL_ZOLObjectModel();
