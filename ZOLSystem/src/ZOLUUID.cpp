// SPDX-License-Identifier: Apache-2.0
// ZOLUUID.cpp

#include "ZOLUUID.h"

#include <cstring>
#include <ostream>

#include "ZOLException.h"

namespace {

// Converts UUIDs between 36-character dashed text and bytes kept in text order; parsing accepts
// either letter case, printing gives lowercase, and malformed text throws.
int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

[[noreturn]] void malformed(const char16_t* why) {
    throw ZOLERuntimeError(std::u16string(u"Malformed UUID text: ") + why, "ZOLSystem/src/ZOLUUID",
                           __LINE__);
}

}  // namespace

ZOLUUID::ZOLUUID(const char* text) {
    if (text == nullptr) malformed(u"null text");
    // The exact length keeps text[i + 1] in the loop within the string.
    if (std::strlen(text) != 36) malformed(u"expected 36 characters");
    std::size_t byte = 0;
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') malformed(u"expected '-' at positions 9, 14, 19 and 24");
            ++i;
            continue;
        }
        // Every group between dashes has an even number of digits, so a pair never spans a dash;
        // "7f" gives 7 * 16 + 15 = 127.
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) malformed(u"expected hexadecimal digits");
        value[byte++] = static_cast<std::uint8_t>(high * 16 + low);
        i += 2;
    }
}

std::string ZOLUUID::toString() const {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < value.size(); ++i) {
        // These count bytes, not characters: 4, 6, 8 and 10 bytes written put the dashes at text
        // offsets 8, 13, 18 and 23, where the parser expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(digits[value[i] >> 4]);
        text.push_back(digits[value[i] & 0xF]);
    }
    return text;
}

std::ostream& operator<<(std::ostream& out, const ZOLUUID& id) {
    return out << id.toString();
}
