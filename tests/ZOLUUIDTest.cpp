// SPDX-License-Identifier: Apache-2.0
// ZOLUUIDTest.cpp
//
// Class IDs: parsing the canonical text in either case, the text form, order,
// equality, and rejection of malformed text.

#include "ZOLUUID.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "ZOLException.h"

namespace {

// Written in lower case, the form toString() produces, so tests can compare it with the output
// directly.
constexpr const char* kExtendible = "8b77a44c-5b1d-11d2-9942-00207814a88a";

// Each pair of digits is one byte, in reading order, and no field is byte-swapped: "8b77a44c"
// gives 8b 77 a4 4c, not 4c a4 77 8b.
TEST(ZOLUUID, ParsesTheBytesInTextOrder) {
    const ZOLUUID id(kExtendible);
    const std::array<std::uint8_t, 16> expected{0x8b, 0x77, 0xa4, 0x4c, 0x5b, 0x1d, 0x11, 0xd2,
                                                0x99, 0x42, 0x00, 0x20, 0x78, 0x14, 0xa8, 0x8a};
    EXPECT_EQ(id.bytes(), expected);
}

TEST(ZOLUUID, UpperAndMixedCaseParseToTheSameId) {
    const ZOLUUID lower(kExtendible);
    const ZOLUUID upper("8B77A44C-5B1D-11D2-9942-00207814A88A");
    const ZOLUUID mixed("8b77A44c-5B1d-11D2-9942-00207814a88A");
    EXPECT_EQ(upper, lower);
    EXPECT_EQ(mixed, lower);
    // The case of the input is not kept; the text form is lower case.
    EXPECT_EQ(upper.toString(), kExtendible);
}

TEST(ZOLUUID, TextRoundTrips) {
    // Besides the two extremes, the last text holds each of the sixteen hex digits twice, so every
    // digit is parsed and printed.
    for (const char* text :
         {kExtendible, "00000000-0000-0000-0000-000000000000",
          "ffffffff-ffff-ffff-ffff-ffffffffffff", "01234567-89ab-cdef-0123-456789abcdef"}) {
        const ZOLUUID id(text);
        EXPECT_EQ(id.toString(), text);
        EXPECT_EQ(ZOLUUID(id.toString().c_str()), id);
    }
}

TEST(ZOLUUID, StreamsItsTextForm) {
    std::ostringstream out;
    out << ZOLUUID(kExtendible);
    EXPECT_EQ(out.str(), kExtendible);
}

TEST(ZOLUUID, CopyAndAssignmentAreEqualToTheSource) {
    const ZOLUUID source(kExtendible);
    const ZOLUUID copy(source);
    // Starts from a different ID, so the equality below can only come from the assignment.
    ZOLUUID assigned("8b77a43e-5b1d-11d2-9942-00207814a88a");
    assigned = source;
    EXPECT_EQ(copy, source);
    EXPECT_EQ(assigned, source);
    // Equal IDs must be unordered in both directions, or ordered containers would treat them as
    // different keys.
    EXPECT_FALSE(copy < source);
    EXPECT_FALSE(source < copy);
}

// The two differ in a single digit of the fourth byte, 3e against 3f. Both operators are called,
// as either could be wrong alone.
TEST(ZOLUUID, DistinctIdsAreUnequal) {
    const ZOLUUID shared("8b77a43e-5b1d-11d2-9942-00207814a88a");
    const ZOLUUID agent("8b77a43f-5b1d-11d2-9942-00207814a88a");
    EXPECT_NE(shared, agent);
    EXPECT_FALSE(shared == agent);
}

TEST(ZOLUUID, OrdersByteByByteFromTheFirst) {
    // Sorted by their text, which is the byte order of the canonical form.
    const std::vector<ZOLUUID> sorted{
        ZOLUUID("00000000-0000-0000-0000-000000000000"),
        ZOLUUID("00000000-0000-0000-0000-000000000001"),
        ZOLUUID("00000000-0000-0000-0000-000000000100"),
        ZOLUUID("00000001-0000-0000-0000-000000000000"),
        ZOLUUID("7fffffff-ffff-ffff-ffff-ffffffffffff"),
        ZOLUUID("8b77a43e-5b1d-11d2-9942-00207814a88a"),
        ZOLUUID("8b77a43f-5b1d-11d2-9942-00207814a88a"),
        ZOLUUID("8b77a441-5b1d-11d2-9942-00207814a88a"),
        ZOLUUID("8b77a44c-5b1d-11d2-9942-00207814a88a"),
        ZOLUUID("ffffffff-ffff-ffff-ffff-ffffffffffff"),
    };
    // Checks every pair in both directions, and each ID against itself. The step from 7fffffff to
    // 8b77a43e needs bytes compared as unsigned: as signed values 0x8b would be negative and sort
    // first. The step from a last group of 100 to a first group of 1 shows that earlier bytes
    // outweigh later ones.
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        EXPECT_FALSE(sorted[i] < sorted[i]) << i;
        for (std::size_t j = i + 1; j < sorted.size(); ++j) {
            EXPECT_TRUE(sorted[i] < sorted[j]) << i << " < " << j;
            EXPECT_FALSE(sorted[j] < sorted[i]) << j << " < " << i;
        }
    }
}

struct MalformedCase {
    const char* name;
    const char* text;

    // googletest finds this by argument-dependent lookup and prints the name, which is readable
    // even where the text is null or not ASCII.
    friend void PrintTo(const MalformedCase& c, std::ostream* out) { *out << c.name; }
};

class ZOLUUIDMalformedTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(ZOLUUIDMalformedTest, ThrowsARuntimeErrorNamingTheProblem) {
    const char* text = GetParam().text;
    // EXPECT_THROW alone would not give access to the message and source position, so the
    // exception is caught by hand.
    try {
        const ZOLUUID id(text);
        FAIL() << "parsed " << id.toString();
    } catch (const ZOLException& error) {
        // rfind with position 0 can match only at the start, so a result of 0 means the message
        // begins with this prefix.
        EXPECT_EQ(std::string(error.what()).rfind("Malformed UUID text: ", 0), 0u) << error.what();
        EXPECT_FALSE(error.getSourceFile().empty());
        EXPECT_GT(error.getLine(), 0);
    }
    // The catch above accepts the base class; this second parse pins the concrete type. The braces
    // matter: ZOLUUID(text) as a statement would declare a variable named text.
    EXPECT_THROW(ZOLUUID{text}, ZOLERuntimeError);
}

// Several texts keep the right length of 36, such as DashesMoved, LastDashMissing and SpaceInside,
// so a length check alone cannot reject them. SignInside has a plus sign that the strtoul family
// would accept before digits.
INSTANTIATE_TEST_SUITE_P(Cases, ZOLUUIDMalformedTest,
                         ::testing::ValuesIn(std::vector<MalformedCase>{
                             {"Null", nullptr},
                             {"Empty", ""},
                             {"OneShort", "8b77a44c-5b1d-11d2-9942-00207814a88"},
                             {"OneLong", "8b77a44c-5b1d-11d2-9942-00207814a88aa"},
                             {"NoDashes", "8b77a44c5b1d11d2994200207814a88a"},
                             {"DashesMoved", "8b77a44-c5b1d-11d2-9942-00207814a88a"},
                             {"DashReplaced", "8b77a44c_5b1d-11d2-9942-00207814a88a"},
                             {"LastDashMissing", "8b77a44c-5b1d-11d2-994200207814a88aa"},
                             {"NonHexLetter", "8b77a44c-5b1d-11d2-9942-00207814a88g"},
                             {"NonHexFirst", "zb77a44c-5b1d-11d2-9942-00207814a88a"},
                             {"SpaceInside", "8b77a44c-5b1d-11d2-9942-0020 814a88a"},
                             {"SignInside", "8b77a44c-+b1d-11d2-9942-00207814a88a"},
                             {"Braced", "{8b77a44c-5b1d-11d2-9942-00207814a88}"},
                             {"NonAscii", "8b77a44c-5b1d-11d2-9942-00207814a8\xC3\xA9"},
                             {"Whitespace", "                                    "},
                         }),
                         [](const ::testing::TestParamInfo<MalformedCase>& info) {
                             // googletest allows only letters, digits and underscores in this
                             // suffix and needs it to be unique, so new case names must keep to
                             // that.
                             return info.param.name;
                         });

}  // namespace
