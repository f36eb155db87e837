// SPDX-License-Identifier: Apache-2.0
// ZOLTraceLog.cpp

#include "ZOLTraceLog.h"

#include <cstdio>

#include "ZOLClassInfo.h"

// Prints a named log's messages to stderr, dropping those above its level; a null name or format
// becomes an empty string.
ZOLTraceLog::ZOLTraceLog(const char* name_, ZOLTraceLevel level_, const char* format_)
    : name(name_ != nullptr ? name_ : ""),
      level(level_),
      format(format_ != nullptr ? format_ : ""),
      sequence(ZOLSysNextConstructionSequence()) {}

ZOLTraceLog::~ZOLTraceLog() = default;

void ZOLTraceLog::write(ZOLTraceLevel messageLevel, std::string_view message) {
    if (messageLevel > level || messageLevel == ZOLTraceOff) return;
    std::lock_guard<std::mutex> guard(writeLock);
    // The precision limits the print to the view's length, since a string_view need not end in a
    // null.
    std::fprintf(stderr, "%s: %.*s\n", name.c_str(), static_cast<int>(message.size()),
                 message.data());
}
