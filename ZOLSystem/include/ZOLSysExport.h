// SPDX-License-Identifier: Apache-2.0
// ZOLSysExport.h
//
// Export macro of the ZOLSystem base runtime library. Building the library
// defines ZOL_SYSTEM_BUILDING; users get the import form.

#pragma once

#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(ZOL_SYSTEM_BUILDING)
#define ZOL_SYSTEM_API __declspec(dllexport)
#else
#define ZOL_SYSTEM_API __declspec(dllimport)
#endif
#else
#define ZOL_SYSTEM_API __attribute__((visibility("default")))
#endif
