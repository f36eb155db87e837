// SPDX-License-Identifier: Apache-2.0
// ZOLException.cpp
//
// Out-of-line destructors anchor the vtables and type identities in this
// library, so a throw in one module is caught by type in another.

#include "ZOLException.h"

#include <utility>

// Converts UTF-16 text to UTF-8 and builds the message and exception classes on that. A
// ZOLException passes its text, source file and line down through ZOLMessage to ZOLMsgData, which
// stores them; ZOLMessage then converts the stored text during construction, so what() has no
// conversion left to do. Malformed text is not rejected: an unpaired surrogate becomes U+FFFD.
std::string ZOLSysToUtf8(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // For the pair D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra
            // increment keeps the low half from being read again as an unpaired one.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // Reached by a low surrogate on its own, or a high one at the end or before anything
            // but a low one; the following unit is still converted by itself.
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            // U+20AC, for example, becomes E2 82 AC.
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

ZOLMsgBase::~ZOLMsgBase() = default;

ZOLMsgData::ZOLMsgData(std::u16string message_, std::string sourceFile_, int line_)
    : message(std::move(message_)), sourceFile(std::move(sourceFile_)), line(line_) {}
ZOLMsgData::~ZOLMsgData() = default;

// The conversion reads the text back through getMessage() because `message_` has already been
// moved into the base, which is initialised before `utf8`.
ZOLMessage::ZOLMessage(std::u16string message_, std::string sourceFile_, int line_)
    : ZOLMsgData(std::move(message_), std::move(sourceFile_), line_),
      utf8(ZOLSysToUtf8(getMessage())) {}
ZOLMessage::~ZOLMessage() = default;

ZOLException::ZOLException(std::u16string message_, std::string sourceFile_, int line_)
    : ZOLMessage(std::move(message_), std::move(sourceFile_), line_) {}
ZOLException::~ZOLException() = default;
const char* ZOLException::what() const noexcept {
    return getUtf8().c_str();
}

ZOLERuntimeError::~ZOLERuntimeError() = default;
ZOLEAlreadyRegistered::~ZOLEAlreadyRegistered() = default;
ZOLEInvalidCast::~ZOLEInvalidCast() = default;
ZOLENotFound::~ZOLENotFound() = default;
ZOLEInvalidArgument::~ZOLEInvalidArgument() = default;
ZOLEInvalidState::~ZOLEInvalidState() = default;
