// SPDX-License-Identifier: Apache-2.0
// ZOLUUID.h
//
// A 128-bit class ID, built from its canonical text form
// "8b77a44c-5b1d-11d2-9942-00207814a88a" (either letter case). Ordered byte
// by byte, so the order is the same on every platform.

#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "ZOLSysExport.h"

class ZOL_SYSTEM_API ZOLUUID {
  public:
    /// Parses the 36-character canonical form; malformed text throws a
    /// ZOLException whose message names the problem.
    explicit ZOLUUID(const char* text);
    ZOLUUID(const ZOLUUID&) noexcept = default;
    ZOLUUID& operator=(const ZOLUUID&) noexcept = default;
    ~ZOLUUID() = default;

    /// The canonical lower-case text form.
    std::string toString() const;

    const std::array<std::uint8_t, 16>& bytes() const noexcept { return value; }

    friend bool operator<(const ZOLUUID& a, const ZOLUUID& b) noexcept { return a.value < b.value; }
    friend bool operator==(const ZOLUUID& a, const ZOLUUID& b) noexcept {
        return a.value == b.value;
    }
    friend bool operator!=(const ZOLUUID& a, const ZOLUUID& b) noexcept { return !(a == b); }

  private:
    std::array<std::uint8_t, 16> value{};
};

ZOL_SYSTEM_API std::ostream& operator<<(std::ostream& out, const ZOLUUID& id);
