// SPDX-License-Identifier: Apache-2.0
// ZOLExceptionTest.cpp
//
// The runtime's exceptions: message in UTF-16 and UTF-8, source file and
// line, copy and move, and catching through every base class.

#include "ZOLException.h"

#include <gtest/gtest.h>

#include <exception>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

TEST(ZOLException, CarriesMessageSourceFileAndLine) {
    const ZOLENotFound error(u"Extension not found", "ZOLSharedObjectMD.m/src/ZOLExtendibleObject",
                             42);
    EXPECT_EQ(error.getMessage(), u"Extension not found");
    EXPECT_EQ(error.getUtf8(), "Extension not found");
    // what() returns a const char*, so the characters have to be compared with EXPECT_STREQ;
    // EXPECT_EQ would compare two addresses.
    EXPECT_STREQ(error.what(), "Extension not found");
    EXPECT_EQ(error.getSourceFile(), "ZOLSharedObjectMD.m/src/ZOLExtendibleObject");
    EXPECT_EQ(error.getLine(), 42);
}

TEST(ZOLException, EmptyMessageGivesEmptyWhat) {
    const ZOLException error(u"", "file", 0);
    // EXPECT_STREQ treats a null pointer as different from "", so what() has to return a real
    // terminated string even for an empty message.
    EXPECT_STREQ(error.what(), "");
    EXPECT_TRUE(error.getMessage().empty());
}

TEST(ZOLException, CopyAndMoveKeepEveryField) {
    const ZOLEInvalidCast original(u"Invalid cast", "src/ZOLSharedHandle", 7);
    ZOLEInvalidCast copy(original);
    EXPECT_EQ(copy.getMessage(), original.getMessage());
    EXPECT_STREQ(copy.what(), "Invalid cast");
    // On two const char* values EXPECT_NE compares the addresses, not the text.
    EXPECT_NE(copy.what(), original.what());  // the copy has its own text

    const ZOLEInvalidCast moved(std::move(copy));
    EXPECT_EQ(moved.getMessage(), u"Invalid cast");
    EXPECT_STREQ(moved.what(), "Invalid cast");
    EXPECT_EQ(moved.getSourceFile(), "src/ZOLSharedHandle");
    EXPECT_EQ(moved.getLine(), 7);
}

TEST(ZOLException, ThrownByValueIsCaughtThroughEveryBase) {
    // Each call throws a fresh object. A handler for a base class matches only if that base is
    // public and unambiguous, so the checks below also fail when the hierarchy comes to contain
    // one of these bases twice.
    auto thrower = [] { throw ZOLEAlreadyRegistered(u"Already registered", "src/X", 11); };
    EXPECT_THROW(thrower(), ZOLEAlreadyRegistered);
    EXPECT_THROW(thrower(), ZOLERuntimeError);
    EXPECT_THROW(thrower(), ZOLException);
    EXPECT_THROW(thrower(), std::exception);
    EXPECT_THROW(thrower(), ZOLMessage);
    EXPECT_THROW(thrower(), ZOLMsgData);
    EXPECT_THROW(thrower(), ZOLMsgBase);

    try {
        thrower();
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "Already registered");
    }
    try {
        thrower();
    } catch (const ZOLMsgData& data) {
        EXPECT_EQ(data.getMessage(), u"Already registered");
        EXPECT_EQ(data.getLine(), 11);
    }
}

TEST(ZOLException, SiblingsAreNotCaughtForEachOther) {
    // FAIL() returns from the test body, so a match in the sibling handler ends the test there.
    // The flag covers the other failure, where no exception reaches the outer handler.
    bool caughtAsRuntimeError = false;
    try {
        try {
            throw ZOLENotFound(u"missing", "src/X", 1);
        } catch (const ZOLEInvalidCast&) {
            FAIL() << "caught as a sibling class";
        }
    } catch (const ZOLERuntimeError&) {
        caughtAsRuntimeError = true;
    }
    EXPECT_TRUE(caughtAsRuntimeError);
}

TEST(ZOLException, EveryConditionDerivesFromRuntimeError) {
    // The inner parentheses keep the comma between the template arguments from splitting the
    // macro's argument in two.
    EXPECT_TRUE((std::is_base_of_v<ZOLERuntimeError, ZOLEAlreadyRegistered>));
    EXPECT_TRUE((std::is_base_of_v<ZOLERuntimeError, ZOLEInvalidCast>));
    EXPECT_TRUE((std::is_base_of_v<ZOLERuntimeError, ZOLENotFound>));
    EXPECT_TRUE((std::is_base_of_v<ZOLERuntimeError, ZOLEInvalidArgument>));
    EXPECT_TRUE((std::is_base_of_v<ZOLERuntimeError, ZOLEInvalidState>));
    EXPECT_TRUE((std::has_virtual_destructor_v<ZOLException>));
}

struct Utf8Case {
    const char* name;
    std::u16string message;
    std::string utf8;

    // GoogleTest finds this friend by argument-dependent lookup and prints the case name instead
    // of a dump of the object's bytes.
    friend void PrintTo(const Utf8Case& c, std::ostream* out) { *out << c.name; }
};

class ZOLExceptionUtf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(ZOLExceptionUtf8Test, WhatIsTheMessageInUtf8) {
    const Utf8Case& c = GetParam();
    const ZOLException error(c.message, "src/X", 1);
    EXPECT_EQ(error.getMessage(), c.message);
    EXPECT_EQ(std::string(error.what()), c.utf8);
    EXPECT_EQ(ZOLSysToUtf8(c.message), c.utf8);
}

// The Latin1 literal is split before its last letter because "\x9Fe" would read the e as a third
// hex digit. U+1F600 is the UTF-16 pair D83D DE00 and must become one sequence of four bytes, not
// two of three. A surrogate without its partner becomes U+FFFD, the bytes EF BF BD, and the x
// after the lone high surrogate must survive. The last case sits on both sides of the limits: 7F
// takes one byte, 80 and 7FF two, 800 three.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZOLExceptionUtf8Test,
    ::testing::ValuesIn(std::vector<Utf8Case>{
        {"Ascii", u"plain text", "plain text"},
        {"Latin1", u"Gr\u00FC\u00DFe",
         "Gr\xC3\xBC\xC3\x9F"
         "e"},
        {"TwoAndThreeBytes", u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC"},
        {"Cjk", u"\u30AF\u30E9\u30B9", "\xE3\x82\xAF\xE3\x83\xA9\xE3\x82\xB9"},
        {"SurrogatePair", u"\U0001F600", "\xF0\x9F\x98\x80"},
        {"HighestCodePoint", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
        {"LoneHighSurrogate", std::u16string(1, char16_t(0xD800)) + u"x", "\xEF\xBF\xBDx"},
        {"LoneLowSurrogate", std::u16string(1, char16_t(0xDC00)), "\xEF\xBF\xBD"},
        {"HighSurrogateAtEnd", u"a" + std::u16string(1, char16_t(0xDBFF)), "a\xEF\xBF\xBD"},
        {"BoundaryOf2Bytes", u"\u007F\u0080\u07FF\u0800", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80"},
    }),
    [](const ::testing::TestParamInfo<Utf8Case>& info) { return info.param.name; });

}  // namespace
