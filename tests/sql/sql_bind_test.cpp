/*
 * Checks how sqlBindParams writes parameter values into SQL text. :name placeholders take a value
 * as a literal, and {name:kind} placeholders take an identifier, a sort direction, an integer or
 * raw text, with output that depends on the dialect. The helpers bound and query turn an
 * SqlParamError into an error line, so each table row compares one string. Further tests cover
 * sqlParamsOf with params as an object or as JSON text, sqlQueryWithParams reading query, params
 * and paramsUntrusted from a request, and boundQuery reporting refusals as DataSourceException.
 */
#include "sql/sql_params.h"

#include "core/errors.h"

#include <gtest/gtest.h>

namespace tovrel {
namespace {

// A parse failure is reported against the test with the offending text, yet the value is still
// returned.
json::value parsed(std::string_view text) {
    boost::system::error_code ec;
    json::value v = parseJson(text, ec);
    EXPECT_FALSE(ec) << text;
    return v;
}

// The bound text, or "error: " and the message.
std::string bound(std::string_view sql, std::string_view params, std::string_view dialect = "mysql",
                 const SqlNameSet& untrusted = {}) {
    try {
        // Only the sql field of the result is compared; a refusal comes back as its what() text
        // after the error prefix.
        return sqlBindParams(sql, parsed(params).as_object(), dialect, untrusted).sql;
    } catch (const SqlParamError& e) {
        return std::string("error: ") + e.what();
    }
}

std::string query(std::string_view request, std::string_view dialect = "mysql") {
    try {
        return sqlQueryWithParams(parsed(request).as_object(), dialect);
    } catch (const SqlParamError& e) {
        return "error: " + e.message;
    }
}

struct Case {
    const char* name;
    const char* sql;
    const char* params;  // JSON object
    std::string want;     // bound text, or "error: " and the message
};

void runCases(const std::vector<Case>& cases, std::string_view dialect = "mysql") {
    for (auto const& c : cases) {
        // The trace repeats the SQL and the params, so a failing row can be read without looking
        // it up in the table.
        SCOPED_TRACE(std::string(c.name) + ": " + c.sql + " with " + c.params);
        EXPECT_EQ(bound(c.sql, c.params, dialect), c.want);
    }
}

// Strings become single-quoted literals with each quote doubled, and mysql also doubles each
// backslash. So a value made of one backslash and one quote comes out as two backslashes and two
// quotes inside the literal. Booleans become 1 and 0, objects become their JSON text, and a NUL
// character in a string is refused.
TEST(SqlBind, Values) {
    runCases({
        {"number", "SELECT * FROM t WHERE id = :id", R"({"id":5})", "SELECT * FROM t WHERE id = 5"},
        {"text", "SELECT * FROM t WHERE id = :id", R"({"id":"5"})", "SELECT * FROM t WHERE id = '5'"},
        {"quote doubled", "SELECT :s", R"({"s":"x'; DROP TABLE t; --"})", "SELECT 'x''; DROP TABLE t; --'"},
        {"backslash doubled", "SELECT :s", R"({"s":"\\'"})", R"(SELECT '\\''')"},
        {"twice", "SELECT :a, :a", R"({"a":1})", "SELECT 1, 1"},
        {"map as JSON text", "SELECT :m", R"({"m":{"k":"it's"}})", R"(SELECT '{"k":"it''s"}')"},
        {"booleans", "SELECT :t, :f", R"({"t":true,"f":false})", "SELECT 1, 0"},
        {"unused params ignored", "SELECT :a", R"({"a":1,"b":2})", "SELECT 1"},
        {"zero character", "SELECT :s", R"({"s":"a\u0000b"})", "error: параметр s: нулевой байт в строке"},
        {"value inside assignment", "UPDATE t SET a = :a", R"({"a":"v"})", "UPDATE t SET a = 'v'"},
    });
    // pgsql keeps a single backslash (standard strings).
    EXPECT_EQ(bound("SELECT :s", R"({"s":"a\\b"})", "pgsql"), R"(SELECT 'a\b')");
}

// A null bound right after = becomes IS NULL, and after <> or != it becomes IS NOT NULL. The
// operator and any white space before the placeholder, U+00A0 included, are taken out. Other
// operators such as >=, == and := keep a plain NULL.
TEST(SqlBind, NullComparisons) {
    runCases({
        {"equals", "SELECT * FROM t WHERE id = :id", R"({"id":null})", "SELECT * FROM t WHERE id IS NULL"},
        {"not equals <>", "SELECT * FROM t WHERE id <> :id", R"({"id":null})",
         "SELECT * FROM t WHERE id IS NOT NULL"},
        {"not equals !=", "SELECT * FROM t WHERE id != :id", R"({"id":null})",
         "SELECT * FROM t WHERE id IS NOT NULL"},
        {"no spaces", "SELECT * FROM t WHERE id=:id", R"({"id":null})", "SELECT * FROM t WHERE id IS NULL"},
        {"newline and tab", "WHERE id =\n\t:id", R"({"id":null})", "WHERE id IS NULL"},
        {"unicode space", "WHERE id =\u00a0:id", R"({"id":null})", "WHERE id IS NULL"},
        {">= untouched", "SELECT * FROM t WHERE id >= :id", R"({"id":null})", "SELECT * FROM t WHERE id >= NULL"},
        {"<= untouched", "WHERE id <= :id", R"({"id":null})", "WHERE id <= NULL"},
        {"== untouched", "WHERE id == :id", R"({"id":null})", "WHERE id == NULL"},
        {":= untouched", "SET @v := :id", R"({"id":null})", "SET @v := NULL"},
        {"no operator", "SELECT :id", R"({"id":null})", "SELECT NULL"},
        {"assignment keeps =", "UPDATE t SET a = :a WHERE id = :id", R"({"a":null,"id":null})",
         "UPDATE t SET a = NULL WHERE id IS NULL"},
        {"operator alone", "= :id", R"({"id":null})", "IS NULL"},
        {"long white space cut back", "WHERE a =          :a AND b = -:b", R"({"a":null,"b":-1})",
         "WHERE a IS NULL AND b = - -1"},
        {"after a literal", "WHERE a = :a AND b = :b", R"({"a":"=","b":null})", "WHERE a = '=' AND b IS NULL"},
    });
}

// Null items are dropped, and a list left empty becomes (NULL), which is valid SQL matching no row
// instead of an empty IN (). Only scalar items are allowed, and unlike a lone string an item may
// hold a NUL. That row's expected text is built with length 18 so the NUL does not end it.
TEST(SqlBind, InLists) {
    runCases({
        {"items, nulls dropped", "WHERE id IN (:ids)", R"({"ids":[1,2,null]})", "WHERE id IN (1, 2)"},
        {"empty list", "WHERE id IN (:ids)", R"({"ids":[]})", "WHERE id IN (NULL)"},
        {"only null", "WHERE id IN (:ids)", R"({"ids":[null]})", "WHERE id IN (NULL)"},
        {"texts quoted", "WHERE id IN (:ids)", R"({"ids":["a'b",true,1.5]})", "WHERE id IN ('a''b', 1, 1.5)"},
        {"zero character allowed in items", "WHERE id IN (:ids)", R"({"ids":["a\u0000"]})",
         std::string("WHERE id IN ('a\0')", 18)},
        {"nested list", "WHERE id IN (:ids)", R"({"ids":[[1]]})",
         "error: параметр ids: в списке для IN — только простые значения"},
        {"map item", "WHERE id IN (:ids)", R"({"ids":[1,{"a":1}]})",
         "error: параметр ids: в списке для IN — только простые значения"},
    });
}

// An ident is trimmed, split on dots and each part quoted; an empty part, spaces, semicolons or
// backquotes are refused. dir is trimmed, matched without case and printed upper case. int takes a
// JSON integer, a whole double, trimmed decimal text with a sign, or unsigned 0x text, all within
// signed 64-bit range. raw goes in unchanged, a null raw adds nothing, and 2.0 prints as 2.
TEST(SqlBind, TypedKinds) {
    runCases({
        {"ident and dir", "ORDER BY {col:ident} {d:dir}", R"({"col":"t.name","d":" Desc "})",
         "ORDER BY `t`.`name` DESC"},
        {"dir asc", "ORDER BY a {d:dir}", R"({"d":"ASC"})", "ORDER BY a ASC"},
        {"ident trimmed", "SELECT {c:ident}", R"({"c":"  a_1 "})", "SELECT `a_1`"},
        {"ident injection", "ORDER BY {col:ident}", R"({"col":"name; DROP"})",
         "error: параметр col: «name; DROP» — не имя таблицы или колонки"},
        {"ident empty part", "SELECT {c:ident}", R"({"c":"a..b"})",
         "error: параметр c: «a..b» — не имя таблицы или колонки"},
        {"ident null", "SELECT {c:ident}", R"({"c":null})", "error: параметр c: «» — не имя таблицы или колонки"},
        {"ident backquote", "SELECT {c:ident}", R"({"c":"a`b"})",
         "error: параметр c: «a`b» — не имя таблицы или колонки"},
        {"dir other", "ORDER BY a {d:dir}", R"({"d":"up"})", "error: параметр d: направление — asc или desc"},
        {"dir null", "ORDER BY a {d:dir}", R"({"d":null})", "error: параметр d: направление — asc или desc"},
        {"int", "LIMIT {n:int}", R"({"n":10})", "LIMIT 10"},
        {"int from whole double", "LIMIT {n:int}", R"({"n":10.0})", "LIMIT 10"},
        {"int from text", "LIMIT {n:int}", R"({"n":" 10 "})", "LIMIT 10"},
        {"int signs", "SELECT {a:int}, {b:int}", R"({"a":"-7","b":"+7"})", "SELECT -7, 7"},
        {"int hex", "LIMIT {n:int}", R"({"n":"0x1A"})", "LIMIT 26"},
        {"int limits", "SELECT {a:int}, {b:int}", R"({"a":"-9223372036854775808","b":"0x7fffffffffffffff"})",
         "SELECT -9223372036854775808, 9223372036854775807"},
        {"int fraction", "LIMIT {n:int}", R"({"n":10.5})", "error: параметр n: «10.5» — не целое"},
        {"int null", "LIMIT {n:int}", R"({"n":null})", "error: параметр n: «null» — не целое"},
        {"int text with SQL", "LIMIT {n:int}", R"({"n":"1; DROP"})", "error: параметр n: «1; DROP» — не целое"},
        {"int too large", "LIMIT {n:int}", R"({"n":"9223372036854775808"})",
         "error: параметр n: «9223372036854775808» — не целое"},
        {"int too large number", "LIMIT {n:int}", R"({"n":9223372036854775808})",
         "error: параметр n: «9223372036854775808» — не целое"},
        {"int whole double beyond 64 bits", "LIMIT {n:int}", R"({"n":1e19})",
         "error: параметр n: «10000000000000000000» — не целое"},
        {"int hex too large", "LIMIT {n:int}", R"({"n":"0x8000000000000000"})",
         "error: параметр n: «0x8000000000000000» — не целое"},
        {"int odd forms", "LIMIT {n:int}", R"({"n":"0x"})", "error: параметр n: «0x» — не целое"},
        {"int negative hex", "LIMIT {n:int}", R"({"n":"-0x1"})", "error: параметр n: «-0x1» — не целое"},
        {"int sign only", "LIMIT {n:int}", R"({"n":"+-1"})", "error: параметр n: «+-1» — не целое"},
        {"int boolean", "LIMIT {n:int}", R"({"n":true})", "error: параметр n: «true» — не целое"},
        {"raw", "SELECT * FROM t WHERE {w:raw}", R"({"w":"a > 1"})", "SELECT * FROM t WHERE a > 1"},
        {"raw null", "SELECT 1{w:raw}", R"({"w":null})", "SELECT 1"},
        {"raw number", "SELECT {w:raw}", R"({"w":2.0})", "SELECT 2"},
    });
    // Identifier quoting follows the dialect: double quotes for pgsql, and none at all for plain.
    EXPECT_EQ(bound("ORDER BY {col:ident}", R"({"col":"t.name"})", "pgsql"), R"(ORDER BY "t"."name")");
    EXPECT_EQ(bound("ORDER BY {col:ident}", R"({"col":"t.name"})", "plain"), "ORDER BY t.name");
    // A name in the untrusted set may not be used as raw.
    EXPECT_EQ(bound("WHERE {w:raw}", R"({"w":"a > 1"})", "mysql", {"w"}),
              "error: параметр w: значение пришло извне — вставлять его в SQL как есть нельзя");
}

// One pass in text order reports the first placeholder problem, either a name used with two kinds
// or an unknown kind. Only after that are missing values listed, all at once in order of first
// use, each name once. Only then are values refused, with the first refusal in text order
// reported. A key that is present with null is not missing.
TEST(SqlBind, ErrorsInOrder) {
    runCases({
        {"two kinds", "SELECT :x, {x:int}", R"({"x":1})", "error: параметр x встречается и как value, и как int"},
        {"two kinds before unknown kind", "SELECT :x, {x:int}, {y:bad}", "{}",
         "error: параметр x встречается и как value, и как int"},
        {"unknown kind first", "SELECT {y:bad}, :x, {x:int}", "{}",
         "error: параметр {y:bad} — неизвестный вид (есть: ident, dir, int, raw)"},
        {"missing, in order of first use", "SELECT :b, :a, :b", "{}", "error: нет значения параметра: b, a"},
        {"missing before refused values", "SELECT {n:int}, :a", R"({"n":"x"})", "error: нет значения параметра: a"},
        {"first refused in text order", "SELECT {d:dir}, {n:int}", R"({"n":"x","d":"x"})",
         "error: параметр d: направление — asc или desc"},
        {"present null is present", "SELECT :a", R"({"a":null})", "SELECT NULL"},
    });
}

TEST(SqlBind, BoundValuesDoNotGlueOntoTheirNeighbours) {
    // "y --5" would comment out the rest of the line, up to a line feed
    // inside the next literal, after which the value would be SQL.
    EXPECT_EQ(bound("WHERE x = y -:d AND n = :n", R"({"d":-5,"n":"\n; DROP TABLE t; --"})", "pgsql"),
              "WHERE x = y - -5 AND n = '\n; DROP TABLE t; --'");
    // 1- followed by -2 would read 1--2, which starts a comment, so a space goes before the
    // negative value. The next line shows a positive value written with no space.
    EXPECT_EQ(bound("SELECT 1-{n:int}, 1-:l", R"({"n":-2,"l":[-3]})", "mysql"), "SELECT 1- -2, 1- -3");
    EXPECT_EQ(bound("SELECT 1-:a", R"({"a":5})", "mysql"), "SELECT 1-5");
    // "$NULL$" would open a dollar quote that a later value could close.
    EXPECT_EQ(bound("SELECT $:a$, :b", R"({"a":null,"b":"$NULL$; DROP TABLE t; --"})", "pgsql"),
              "SELECT $ NULL $, '$NULL$; DROP TABLE t; --'");
    // Dollar signs on both sides of a bound value are spaced away from it, so no $...$ tag forms
    // around ASC.
    EXPECT_EQ(bound("ORDER BY x ${d:dir}$", R"({"d":"asc"})", "pgsql"), "ORDER BY x $ ASC $");
    // A space is added only where the bound value would complete a dollar tag, such as $t1x$ here.
    EXPECT_EQ(bound("SELECT $t{n:int}x$ :s", R"({"n":1,"s":"a"})", "pgsql"), "SELECT $t 1x$ 'a'");
    // With two adjacent values, the second value and the closing dollar are spaced off, so $t1 is
    // left without a closing dollar to form a tag.
    EXPECT_EQ(bound("SELECT $t{n:int}{m:int}$", R"({"n":1,"m":2})", "pgsql"), "SELECT $t1 2 $");
    // Names built from parts are left alone where no tag can form.
    EXPECT_EQ(bound("SELECT * FROM log_{y:int}, t{n:int}x", R"({"y":2024,"n":1})", "pgsql"),
              "SELECT * FROM log_2024, t1x");
    // In pgsql the $x$ after the null opens a dollar quote that never closes, so :b after it is
    // left as text and not bound. The null before it still becomes IS NULL, and its long run of
    // white space is cut back.
    EXPECT_EQ(bound("WHERE a =      :a$x$ AND b <> :b", R"({"a":null,"b":null})", "pgsql"),
              "WHERE a IS NULL $x$ AND b <> :b");
    // Only PostgreSQL reads dollar quotes; raw text is the author's own.
    EXPECT_EQ(bound("SELECT $:a$", R"({"a":null})", "mysql"), "SELECT $NULL$");
    // Raw text is written with no added spacing, even between dollars.
    EXPECT_EQ(bound("SELECT ${r:raw}$", R"({"r":"x"})", "pgsql"), "SELECT $x$");
}

// sqlParamsOf takes null as an empty object and passes an object through. It parses a string as
// JSON with white space allowed around it, and takes a blank string as empty. Every other form
// (array text, broken JSON, an array, a number or a boolean) is refused with one message.
TEST(SqlParamsOf, Forms) {
    EXPECT_EQ(sqlParamsOf(nullptr), json::object{});
    EXPECT_EQ(sqlParamsOf(parsed(R"({"a":1})")), parsed(R"({"a":1})").as_object());
    EXPECT_EQ(sqlParamsOf(json::value(R"( {"a":[1]} )")), parsed(R"({"a":[1]})").as_object());
    EXPECT_EQ(sqlParamsOf(json::value("  ")), json::object{});
    for (auto const& bad : {json::value("[1]"), json::value("{"), parsed("[1]"), json::value(5), json::value(true)}) {
        SCOPED_TRACE(jsonStringify(bad));
        try {
            sqlParamsOf(bad);
            ADD_FAILURE() << "no error";
        } catch (const SqlParamError& e) {
            EXPECT_EQ(e.message, "параметры запроса — объект JSON {\"имя\": значение}");
        }
    }
}

// The query is trimmed, and params are parsed only when the query has placeholders, after kinds
// are checked. paramsUntrusted marks every name when true, the listed names when an array, and
// none when false. A missing query gives an empty result.
TEST(SqlQueryWithParams, Requests) {
    struct QCase {
        const char* name;
        const char* request;
        const char* want;
    };
    QCase const cases[] = {
        {"params as an object", R"({"query":" SELECT :a ","params":{"a":1}})", "SELECT 1"},
        {"params as JSON text", R"({"query":"SELECT :a","params":"{\"a\":1}"})", "SELECT 1"},
        {"no references: params not read", R"({"query":" SELECT 1 ","params":"not json"})", "SELECT 1"},
        {"empty query", R"({"params":"not json"})", ""},
        {"params not an object", R"({"query":"SELECT :a","params":"[1]"})",
         "error: параметры запроса — объект JSON {\"имя\": значение}"},
        {"params checked after kinds", R"({"query":"SELECT :a, {a:int}","params":"[1]"})",
         "error: параметр a встречается и как value, и как int"},
        {"missing params", R"({"query":"SELECT :a, :b"})", "error: нет значения параметра: a, b"},
        {"raw allowed", R"({"query":"WHERE {w:raw}","params":{"w":"a > 1"}})", "WHERE a > 1"},
        {"raw, all untrusted", R"({"query":"WHERE {w:raw}","params":{"w":"a > 1"},"paramsUntrusted":true})",
         "error: параметр w: значение пришло извне — вставлять его в SQL как есть нельзя"},
        {"raw, named untrusted", R"({"query":"WHERE {w:raw}","params":{"w":"1"},"paramsUntrusted":["w"]})",
         "error: параметр w: значение пришло извне — вставлять его в SQL как есть нельзя"},
        {"raw, others untrusted", R"({"query":"WHERE {w:raw}","params":{"w":"1"},"paramsUntrusted":["v"]})",
         "WHERE 1"},
        {"untrusted false", R"({"query":"WHERE {w:raw}","params":{"w":"1"},"paramsUntrusted":false})", "WHERE 1"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(query(c.request), c.want);
    }
}

// boundQuery returns the bound text directly and rethrows an SqlParamError as a
// DataSourceException with the same message.
TEST(BoundQuery, RefusalsBecomeDataSourceException) {
    EXPECT_EQ(boundQuery(parsed(R"({"query":"SELECT :a","params":{"a":"x"}})").as_object(), "pgsql"),
              "SELECT 'x'");
    try {
        boundQuery(parsed(R"({"query":"SELECT :a"})").as_object(), "pgsql");
        FAIL() << "no error";
    } catch (const DataSourceException& e) {
        EXPECT_STREQ(e.what(), "нет значения параметра: a");
    }
}

}  // namespace
}  // namespace tovrel
