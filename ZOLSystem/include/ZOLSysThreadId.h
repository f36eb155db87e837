// ZOLSysThreadId.h
//
// Thread identities. Each thread gets a number unique for the life of the
// process on its first call to ZOLSysGetThreadId; a cleared identity (0)
// equals no thread's.

#pragma once

#include <cstdint>

#include "ZOLSysExport.h"

class ZOL_SYSTEM_API ZOLSysThreadId {
  public:
    ZOLSysThreadId() noexcept = default;
    explicit ZOLSysThreadId(std::uint64_t value_) noexcept : value(value_) {}
    ZOLSysThreadId(const ZOLSysThreadId&) noexcept = default;
    ZOLSysThreadId& operator=(const ZOLSysThreadId&) noexcept = default;
    ~ZOLSysThreadId() = default;

    bool operator==(const ZOLSysThreadId& other) const noexcept { return value == other.value; }
    bool operator!=(const ZOLSysThreadId& other) const noexcept { return value != other.value; }

    /// Afterwards equal to no thread's identity.
    void clear() noexcept { value = 0; }
    bool isCleared() const noexcept { return value == 0; }
    std::uint64_t getValue() const noexcept { return value; }

  private:
    std::uint64_t value = 0;
};

/// The calling thread's identity.
ZOL_SYSTEM_API ZOLSysThreadId ZOLSysGetThreadId() noexcept;
