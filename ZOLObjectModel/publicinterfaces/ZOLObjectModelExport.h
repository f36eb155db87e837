// SPDX-License-Identifier: Apache-2.0
// ZOLObjectModelExport.h
//
// Export macro of the ZOLObjectModel library. Building the library defines
// ZOL_OBJECTMODEL_BUILDING; users get the import form.

#pragma once

#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(ZOL_OBJECTMODEL_BUILDING)
#define ZOL_OBJECTMODEL_API __declspec(dllexport)
#else
#define ZOL_OBJECTMODEL_API __declspec(dllimport)
#endif
#else
#define ZOL_OBJECTMODEL_API __attribute__((visibility("default")))
#endif
