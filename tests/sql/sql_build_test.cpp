/*
 * Checks how sqlLiteral turns JSON values into SQL literals and how sqlQuoteIdentifier quotes
 * names, running each table row once per dialect. The expected strings fix the dialect rules: both
 * dialects double an apostrophe, only mysql also doubles a backslash, and maps and lists are
 * written as quoted JSON text.
 */
#include "sql/sql_build.h"

#include <gtest/gtest.h>

#include <limits>

namespace tovrel {
namespace {

// Each row gives one input and the literal expected for mysql and pgsql. A whole double such as
// 2.0 prints as 2, and booleans print as 1 and 0 in both dialects.
TEST(SqlLiteral, ByDialect) {
    struct Case {
        const char* name;
        json::value in;
        const char* mysql;
        const char* pgsql;
    };
    // For a backslash followed by an apostrophe, mysql doubles both and wraps the result, giving
    // quote, two backslashes, two apostrophes, quote, while pgsql doubles only the apostrophe. A
    // map's line feed is first serialised as backslash-n, so mysql then doubles that backslash.
    Case const cases[] = {
        {"null", nullptr, "NULL", "NULL"},
        {"true", true, "1", "1"},
        {"false", false, "0", "0"},
        {"whole double", 2.0, "2", "2"},
        {"fraction", -1.5, "-1.5", "-1.5"},
        {"int", 42, "42", "42"},
        {"apostrophe", "O'Reilly", "'O''Reilly'", "'O''Reilly'"},
        {"backslash", "a\\b", "'a\\\\b'", "'a\\b'"},
        {"backslash before quote", "\\'", "'\\\\'''", "'\\'''"},
        {"empty", "", "''", "''"},
        {"other characters untouched", "a\nb\t\xC3\xA9\"`", "'a\nb\t\xC3\xA9\"`'", "'a\nb\t\xC3\xA9\"`'"},
        {"map with apostrophe", json::object{{"k", "it's"}}, R"('{"k":"it''s"}')", R"('{"k":"it''s"}')"},
        {"map with line feed", json::object{{"k", "a\nb"}}, R"('{"k":"a\\nb"}')", R"('{"k":"a\nb"}')"},
        {"list", json::array{1, "x"}, R"('[1,"x"]')", R"('[1,"x"]')"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sqlLiteral(c.in, "mysql"), c.mysql);
        EXPECT_EQ(sqlLiteral(c.in, "pgsql"), c.pgsql);
    }
}

// Infinity and NaN are written as quoted words, so they stay values in both dialects.
TEST(SqlLiteral, NonFiniteNumbersStayValues) {
    // A bare Infinity would be read as a column name.
    double const inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(sqlLiteral(inf, "pgsql"), "'Infinity'");
    EXPECT_EQ(sqlLiteral(-inf, "mysql"), "'-Infinity'");
    EXPECT_EQ(sqlLiteral(std::numeric_limits<double>::quiet_NaN(), "pgsql"), "'NaN'");
}

// mysql wraps a name in backquotes and doubles any backquote inside it. pgsql, and any dialect
// name other than "plain", uses double quotes and doubles any double quote inside. "plain" returns
// the name unchanged. A dot is not treated as a separator, and an empty name gives an empty pair
// of quotes.
TEST(SqlQuoteIdentifier, ByDialect) {
    struct Case {
        const char* in;
        const char* mysql;
        const char* pgsql;
    };
    Case const cases[] = {
        {"order", "`order`", "\"order\""},
        {"a`b", "`a``b`", "\"a`b\""},
        {"a\"b", "`a\"b`", "\"a\"\"b\""},
        {"s.t", "`s.t`", "\"s.t\""},
        {"", "``", "\"\""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(sqlQuoteIdentifier(c.in, "mysql"), c.mysql);
        EXPECT_EQ(sqlQuoteIdentifier(c.in, "pgsql"), c.pgsql);
        EXPECT_EQ(sqlQuoteIdentifier(c.in, "other"), c.pgsql);
        EXPECT_EQ(sqlQuoteIdentifier(c.in, "plain"), c.in);
    }
}

}  // namespace
}  // namespace tovrel
