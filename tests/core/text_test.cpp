/*
 * Tests the text helpers: ordering and length counted in UTF-16 code units over UTF-8 input, UTF-8
 * validation and replacement of bad sequences, trimming of Unicode white space, and standard
 * Base64 with strict decoding.
 */
#include "core/base64.h"
#include "core/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tovrel {
namespace {

TEST(Utf16Order, ComparesByCodeUnitsNotBytesOrCodePoints) {
    // U+FF21 (fullwidth A) is one unit 0xFF21; U+1F600 starts with 0xD83D.
    // In code points U+FF21 < U+1F600, in UTF-16 units it is the other way.
    std::vector<std::string> names{"\xEF\xBC\xA1", "\xF0\x9F\x98\x80", "b", "B", "a", "\xC3\xA9", ""};
    std::sort(names.begin(), names.end(), utf16Less);
    // The empty string comes first, then ASCII by code ("B" 0x42 before "a" 0x61), then é (0xE9),
    // then the emoji by its leading unit 0xD83D, then U+FF21.
    EXPECT_EQ(names, (std::vector<std::string>{"", "B", "a", "b", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xEF\xBC\xA1"}));
    EXPECT_EQ(utf16Compare("abc", "abc"), 0);
    EXPECT_LT(utf16Compare("ab", "abc"), 0);
    EXPECT_GT(utf16Compare("a\xff", "a\xfe"), 0);  // malformed bytes still give a total order
}

TEST(Utf16Length, CountsUnits) {
    EXPECT_EQ(utf16Length(""), 0u);
    EXPECT_EQ(utf16Length("abc"), 3u);
    EXPECT_EQ(utf16Length("é"), 1u);
    EXPECT_EQ(utf16Length("😀"), 2u);
    // Each malformed byte counts as one unit. A prefix of 2 units would split the emoji's
    // surrogate pair, so utf16Prefix keeps only "a".
    EXPECT_EQ(utf16Length("a\xff"), 2u);
    EXPECT_EQ(utf16Prefix("a😀b", 2), "a");
    EXPECT_EQ(utf16Prefix("a😀b", 3), "a😀");
}

TEST(Utf8, ValidatesAndReplacesMalformedSequences) {
    struct Case {
        std::string in, sanitized;
        bool valid;
    };
    std::string const r = "\xEF\xBF\xBD";
    Case const cases[] = {
        {"plain", "plain", true},
        {"é😀", "é😀", true},
        {"\xff", r, false},
        {"\xC0\xAF", r + r, false},               // overlong
        {"\xED\xA0\x80", r + r + r, false},       // surrogate
        {"\xE2\x82", r, false},                   // truncated: one replacement
        {"\xF4\x90\x80\x80", r + r + r + r, false},  // beyond U+10FFFF
        {"a\xE2\x82z", "a" + r + "z", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(isValidUtf8(c.in), c.valid);
        EXPECT_EQ(sanitizeUtf8(c.in), c.sanitized);
    }
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
    EXPECT_EQ(trim("  a b \t\n"), "a b");
    // Besides ASCII white space, non-breaking and ideographic spaces are removed too.
    EXPECT_EQ(trim("\xC2\xA0x\xE3\x80\x80"), "x");  // NBSP, ideographic space
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim("é"), "é");
}

TEST(Base64, RoundTripsAndRefusesNonStandardText) {
    for (std::string const& bytes : {std::string(), std::string("\x00\xff", 2), std::string("a"), std::string("ab"),
                                    std::string("abc"), std::string(1000, '\x7f')}) {
        auto const text = base64Encode(bytes);
        EXPECT_EQ(base64Decode(text), bytes);
    }
    EXPECT_EQ(base64Encode(std::string("\x00\xff", 2)), "AP8=");
    EXPECT_EQ(base64Decode("AP8"), std::string("\x00\xff", 2));  // padding may be left out
    // Refused inputs: a lone character, data after padding, excess padding, the URL-safe alphabet,
    // embedded space, "AP9=" (which differs from "AP8=" only in bits that must be zero) and
    // leading padding.
    for (const char* bad : {"A", "AP8=x", "A===", "AP-_", "AP 8=", "AP9=", "=AAA"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(base64Decode(bad));
    }
}

}  // namespace
}  // namespace tovrel
