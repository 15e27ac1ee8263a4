/*
 * Checks how database values become JSON. It covers sqlJsonValue for times, byte strings, lists
 * and plain JSON, DbTime::fromUnixMicros read back through isoTime, and pgJsonValue for PostgreSQL
 * values that were not decoded. Times are built field by field with timeOf and compared with ISO
 * 8601 text, with Z only for UTC. Bytes become text prefixed with "base64:", lists stay arrays
 * converted item by item, and other JSON passes through unchanged.
 */
#include "sql/sql_values.h"

#include <gtest/gtest.h>

namespace tovrel {
namespace {

// Month through second are narrowed to uint8_t with static_cast, so callers pass values below 256.
DbTime timeOf(std::int32_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, std::uint32_t us,
              bool utc) {
    DbTime t;
    t.year = y;
    t.month = static_cast<std::uint8_t>(mo);
    t.day = static_cast<std::uint8_t>(d);
    t.hour = static_cast<std::uint8_t>(h);
    t.minute = static_cast<std::uint8_t>(mi);
    t.second = static_cast<std::uint8_t>(s);
    t.microsecond = us;
    t.utc = utc;
    return t;
}

// The fraction has three digits when the microseconds are a whole number of milliseconds, and six
// otherwise: 9000 gives .009 and 9010 gives .009010. Years 0 to 9999 are padded to four digits,
// and negative years keep the minus sign before four digits. Years with more than four digits take
// a sign and six digits, so 10000 gives +010000.
TEST(SqlJsonValue, TimesAsIso8601) {
    struct Case {
        const char* name;
        DbTime in;
        const char* want;
    };
    Case const cases[] = {
        {"utc millis", timeOf(2024, 3, 5, 6, 7, 8, 9000, true), "2024-03-05T06:07:08.009Z"},
        {"utc micros", timeOf(2024, 3, 5, 6, 7, 8, 9010, true), "2024-03-05T06:07:08.009010Z"},
        {"local has no Z", timeOf(2024, 3, 5, 6, 7, 8, 9000, false), "2024-03-05T06:07:08.009"},
        {"zero millis kept", timeOf(1999, 12, 31, 23, 59, 59, 0, true), "1999-12-31T23:59:59.000Z"},
        {"micros below a milli", timeOf(2000, 1, 1, 0, 0, 0, 1, false), "2000-01-01T00:00:00.000001"},
        {"small year padded", timeOf(7, 1, 2, 3, 4, 5, 0, true), "0007-01-02T03:04:05.000Z"},
        {"negative year", timeOf(-44, 3, 15, 12, 0, 0, 0, true), "-0044-03-15T12:00:00.000Z"},
        {"last four-digit year", timeOf(9999, 12, 31, 0, 0, 0, 0, true), "9999-12-31T00:00:00.000Z"},
        {"year 10000", timeOf(10000, 1, 1, 0, 0, 0, 0, true), "+010000-01-01T00:00:00.000Z"},
        {"year -10000", timeOf(-10000, 1, 1, 0, 0, 0, 0, true), "-010000-01-01T00:00:00.000Z"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sqlJsonValue(c.in), json::value(c.want));
    }
}

// Microseconds count from the Unix epoch. -1 gives the last microsecond of the day before, so the
// split into days floors instead of truncating toward zero.
TEST(SqlJsonValue, FromUnixMicrosGivesCivilFields) {
    EXPECT_EQ(isoTime(DbTime::fromUnixMicros(0, true)), "1970-01-01T00:00:00.000Z");
    // 2024-03-05T06:07:08.009010Z
    EXPECT_EQ(isoTime(DbTime::fromUnixMicros(1709618828009010, true)), "2024-03-05T06:07:08.009010Z");
    EXPECT_EQ(isoTime(DbTime::fromUnixMicros(-1, false)), "1969-12-31T23:59:59.999999");
    // PostgreSQL's epoch, 2000-01-01, is 946684800 s after the Unix epoch.
    EXPECT_EQ(isoTime(DbTime::fromUnixMicros(946684800LL * 1000000, true)), "2000-01-01T00:00:00.000Z");
}

TEST(SqlJsonValue, BytesAsBase64AndArraysStayArrays) {
    EXPECT_EQ(sqlJsonValue(DbBytes{std::string("\x00\xff", 2)}), json::value("base64:AP8="));
    EXPECT_EQ(sqlJsonValue(DbBytes{}), json::value("base64:"));

    // An integer array is data, not bytes: {1,2,3} must not turn into base64:AQID,
    // and items outside 0..255 must not fail the query.
    DbList ints{json::value(1), json::value(2), json::value(3), json::value(300), json::value(-1)};
    EXPECT_EQ(sqlJsonValue(ints), (json::array{1, 2, 3, 300, -1}));

    // A mixed list converts each item by its own rule, including nested lists.
    DbList mixed{DbBytes{"\x01\x02"}, DbTime(timeOf(2024, 1, 2, 3, 4, 5, 0, true)), json::value(nullptr),
                 DbList{json::value("x")}};
    EXPECT_EQ(sqlJsonValue(mixed),
              (json::array{"base64:AQI=", "2024-01-02T03:04:05.000Z", nullptr, json::array{"x"}}));
    EXPECT_EQ(sqlJsonValue(DbList{}), json::array{});
}

TEST(SqlJsonValue, JsonValuesUnchanged) {
    json::value const cases[] = {nullptr, true, 7, 2.5, "text", json::array{"a", "b"}, json::array{1.5, 2.5},
                                 json::object{{"k", 1}}};
    for (auto const& v : cases) {
        SCOPED_TRACE(jsonStringify(v));
        EXPECT_EQ(sqlJsonValue(v), v);
    }
}

// When the binary flag is false, the bytes are kept as text and each malformed sequence is
// replaced by the fixed three-byte sequence shown. For example, in "a\xC3b" only the lone lead
// byte is replaced and the b stays. When the flag is true, the bytes are always base64, even if
// they would be valid text.
TEST(PgJsonValue, UndecodedValues) {
    struct Case {
        const char* name;
        PgRaw in;
        json::value want;
    };
    Case const cases[] = {
        {"text utf-8", PgRaw{"\xC3\xA9", false}, "\xC3\xA9"},
        {"text malformed", PgRaw{"\xFF", false}, "\xEF\xBF\xBD"},
        {"text partly malformed", PgRaw{"a\xC3" "b", false}, "a\xEF\xBF\xBD" "b"},
        {"text empty", PgRaw{"", false}, ""},
        {"binary", PgRaw{"\x01\x02", true}, "base64:AQI="},
        {"binary that is valid text", PgRaw{"ok", true}, "base64:b2s="},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pgJsonValue(c.in), c.want);
    }
    // Arrays of undecoded items are converted item by item.
    EXPECT_EQ(pgJsonValue(DbList{PgRaw{"a", false}, PgRaw{"\x01", true}}), (json::array{"a", "base64:AQ=="}));
    // Everything else as sqlJsonValue.
    EXPECT_EQ(pgJsonValue(DbBytes{std::string("\x00\xff", 2)}), json::value("base64:AP8="));
    // Values that are not PgRaw follow the same rules as sqlJsonValue.
    EXPECT_EQ(pgJsonValue(json::value(5)), json::value(5));
}

}  // namespace
}  // namespace tovrel
