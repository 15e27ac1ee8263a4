/*
 * Tests the JSON helpers: compact output with member order kept, string escaping limited to
 * control bytes plus quote and backslash, replacement of malformed UTF-8, number formatting, text
 * conversion, truncation to integers and the parser's nesting limit. A second block checks that
 * jsonStringifyPieces yields string views whose concatenation equals jsonStringify. It also checks
 * that a large string needing no escapes is referenced in place rather than copied.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tovrel {
namespace {

TEST(JsonStringify, WritesCompactWithMembersInOrder) {
    json::object o;
    o["a"] = json::array{1, 2.0, "x\ny"};
    o["b"] = nullptr;
    o["c"] = true;
    // 2.0 is written as 2, and members appear in insertion order.
    EXPECT_EQ(jsonStringify(o), R"({"a":[1,2,"x\ny"],"b":null,"c":true})");
    EXPECT_EQ(jsonStringify(json::array{}), "[]");
    EXPECT_EQ(jsonStringify(json::object{}), "{}");
}

TEST(JsonStringify, EscapesControlUnitsOnly) {
    struct Case {
        std::string in, want;
    };
    // Only bytes below 0x20 are escaped, using the short form where one exists; DEL, "/" and
    // non-ASCII text are written raw.
    Case const cases[] = {
        {std::string("\0", 1), R"("\u0000")"},
        {"\x0b", R"("\u000b")"},
        {"\x1f", R"("\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"q\"b\\/", R"("q\"b\\/")"},
        {"é ∑ 😀", "\"é ∑ 😀\""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(_encodeJsonString(c.in), c.want);
    }
}

TEST(JsonStringify, ReplacesMalformedUtf8SoOutputStaysValid) {
    EXPECT_EQ(_encodeJsonString("a\xff" "b"), "\"a\xEF\xBF\xBD" "b\"");
    EXPECT_EQ(_encodeJsonString("\xE2\x82"), "\"\xEF\xBF\xBD\"");            // truncated sequence
    // A UTF-8-encoded surrogate is invalid, and each of its three bytes gets its own replacement,
    // whereas the truncated sequence gets just one.
    EXPECT_EQ(_encodeJsonString("\xED\xA0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");  // encoded surrogate
}

TEST(FormatNum, WholeNumbersAsIntegersOthersShortest) {
    struct Case {
        double in;
        std::string want;
    };
    Case const cases[] = {
        {2.0, "2"},   {-2.0, "-2"},         {-0.0, "0"},
        {2.5, "2.5"}, {0.1, "0.1"},         {1.0 / 3, "0.3333333333333333"},
        {1e20, "100000000000000000000"},    {-9223372036854775808.0, "-9223372036854775808"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(formatNum(c.in), c.want);
    }
    EXPECT_EQ(formatNum(std::int64_t{7}), "7");
    EXPECT_EQ(formatNum(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
}

TEST(FormatNum, SmallMagnitudesReadBack) {
    for (double d : {1e-7, 1.5e-300, 4.9e-324, 123.456e-10}) {
        // The formatted text must read back through strtod to exactly the same double, down to the
        // smallest subnormal 4.9e-324.
        EXPECT_EQ(std::strtod(formatNum(d).c_str(), nullptr), d);
    }
}

TEST(JsonStringify, NonFiniteNumbersStayValidJson) {
    // JSON has no infinity or NaN, so both are written as null.
    EXPECT_EQ(jsonStringify(json::array{std::numeric_limits<double>::infinity(), std::nan("")}), "[null,null]");
}

TEST(TextOf, UsualTextForms) {
    EXPECT_EQ(textOf(json::value(42)), "42");
    EXPECT_EQ(textOf(json::value(true)), "true");
    EXPECT_EQ(textOf(json::value(nullptr)), "null");
    EXPECT_EQ(textOf(json::value("s")), "s");
    EXPECT_EQ(textOf(json::value(7.0)), "7");
    EXPECT_EQ(textOf(json::array{1, "a"}), R"([1,"a"])");
}

TEST(TruncatedInt, TruncatesTowardZeroAndClamps) {
    EXPECT_EQ(truncatedInt(json::value(99.9)), 99);
    EXPECT_EQ(truncatedInt(json::value(-10.7)), -10);
    // Values beyond the int64 range clamp to its maximum, and non-numbers give nullopt rather than
    // being converted.
    EXPECT_EQ(truncatedInt(json::value(1e30)), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(truncatedInt(json::value("5")), std::nullopt);
    EXPECT_EQ(truncatedInt(json::value(nullptr)), std::nullopt);
}

// Nesting 5000 levels deep must fail through the error code instead of exhausting the stack, while
// 500 levels must parse.
TEST(ParseJson, BoundsDepth) {
    boost::system::error_code ec;
    std::string const deep = std::string(5000, '[') + std::string(5000, ']');
    parseJson(deep, ec);
    EXPECT_TRUE(ec);
    ec = {};
    std::string const ok = std::string(500, '[') + std::string(500, ']');
    parseJson(ok, ec);
    EXPECT_FALSE(ec);
}

}  // namespace
}  // namespace tovrel

namespace tovrel {
namespace {

// Concatenates the views so the result can be compared with the writer's single string.
std::string joined(const JsonPieces& p) {
    std::string out;
    for (auto piece : p.pieces) out += piece;
    return out;
}

TEST(JsonPieces, ConcatenateToTheSameTextAsTheWriter) {
    std::string const big(200000, 'A');
    std::string withEscapes = big;
    withEscapes[100000] = '\n';
    std::string notUtf8 = big;
    notUtf8[5] = '\xff';
    json::array many;
    // Five thousand 300-letter strings, each ending in a quote that needs escaping, produce many
    // small pieces.
    for (int i = 0; i < 5000; ++i) many.emplace_back(std::string(300, static_cast<char>('a' + i % 26)) + "\"");
    json::object o{{"ok", true},
                   {"value", json::object{{"b64", big}, {"esc", withEscapes}, {"bad", notUtf8}, {"many", many}}},
                   {"n", 2.0},
                   {"t", "rpc-result"}};
    auto const pieces = jsonStringifyPieces(o);
    EXPECT_EQ(joined(pieces), jsonStringify(o));
    // size() reports the total number of characters across the pieces, not how many pieces there
    // are.
    EXPECT_EQ(pieces.size(), jsonStringify(o).size());
    // The clean large string is referenced where it lies, not copied.
    auto const& stored = o.at("value").at("b64").get_string();
    bool inPlace = false;
    // Pointer equality proves the view points into the stored string; a copy would live at another
    // address.
    for (auto piece : pieces.pieces) inPlace |= piece.data() == stored.data();
    EXPECT_TRUE(inPlace);
}

}  // namespace
}  // namespace tovrel
