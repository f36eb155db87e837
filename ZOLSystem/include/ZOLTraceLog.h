// SPDX-License-Identifier: Apache-2.0
// ZOLTraceLog.h
//
// A named trace log with a level and a format name. Writing is serialised
// inside the log; messages above the log's level are dropped.

#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "ZOLSysExport.h"

enum ZOLTraceLevel : int {
    ZOLTraceOff = 0,
    ZOLTraceError = 1,
    ZOLTraceWarning = 2,
    ZOLTraceInfo = 3,
    ZOLTraceDebug = 4
};

class ZOL_SYSTEM_API ZOLTraceLog {
  public:
    ZOLTraceLog(const char* name, ZOLTraceLevel level, const char* format);
    ~ZOLTraceLog();
    ZOLTraceLog(const ZOLTraceLog&) = delete;
    ZOLTraceLog& operator=(const ZOLTraceLog&) = delete;

    const std::string& getName() const noexcept { return name; }
    ZOLTraceLevel getLevel() const noexcept { return level; }
    const std::string& getFormat() const noexcept { return format; }
    /// Position in the process-wide construction sequence (see ZOLClassInfo).
    unsigned long getConstructionSequence() const noexcept { return sequence; }

    /// Writes one line "name: message" to standard error when `messageLevel`
    /// is within the log's level.
    void write(ZOLTraceLevel messageLevel, std::string_view message);

  private:
    std::string name;
    ZOLTraceLevel level;
    std::string format;
    unsigned long sequence;
    std::mutex writeLock;
};
