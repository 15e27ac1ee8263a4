/*
 * Drives _scan, which walks SQL text in a given dialect and reports it through two callbacks: one
 * for plain text runs and one for each parameter reference. Most tests record each reference as
 * its kind and name, add a marker when the scanner places it in an assignment context, and compare
 * the result with an expected list. The tables fix several rules per dialect: which quoting,
 * comment, cast and dollar-quote forms hide a colon name; which typed {name:kind} forms count; and
 * where SET-style context starts and ends. Other tests check that the text runs, together with
 * each reference's own spelling, rebuild the input.
 */
#include "sql/sql_params.h"

#include <gtest/gtest.h>

#include <random>

namespace tovrel {
namespace {

// Each reference as "kind name", with " set" when it stands in an assignment.
std::vector<std::string> refsOf(std::string_view sql, std::string_view dialect) {
    // Text runs are thrown away here, so only references matter. For example, ":a" after SET is
    // recorded as "value a set".
    std::vector<std::string> out;
    _scan(
        sql, dialect, [](std::string_view) {},
        [&](const SqlParamRef& r, bool assignment) { out.push_back(r.kind + " " + r.name + (assignment ? " set" : "")); });
    return out;
}

using Refs = std::vector<std::string>;

struct Case {
    const char* name;
    const char* dialect;
    const char* sql;
    Refs want;
};

// The trace carries the case name, dialect and SQL, so a failing row can be found without extra
// output.
void runCases(const std::vector<Case>& cases) {
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " [" + c.dialect + "] " + c.sql);
        EXPECT_EQ(refsOf(c.sql, c.dialect), c.want);
    }
}

TEST(SqlScan, SkipsQuotesCommentsAndCasts) {
    // In the pgsql row with 'it\'s :x' + :y, the backslash does not escape. The string closes at
    // the second quote, which leaves :x outside any string. The last quote then opens a string
    // that is never closed and hides :y, so only x is reported.
    runCases({
        {"only a outside quotes and comments", "mysql",
         "SELECT ':x', \":y\", `:z` -- :w\n/* :v */ FROM t WHERE a = :a", {"value a"}},
        {"same for pgsql", "pgsql", "SELECT ':x', \":y\", `:z` -- :w\n/* :v */ FROM t WHERE a = :a", {"value a"}},
        {"cast", "pgsql", "SELECT x::int, :a::text", {"value a"}},
        {"assignment operator", "pgsql", "a := :b", {"value b"}},
        {"times and slices", "pgsql", "SELECT 10:30, arr[1:2], arr[i:j]", {}},
        {"digit after colon", "mysql", "SELECT :1", {}},
        {"mysql backslash escapes the quote", "mysql", "SELECT 'it\\'s :x'", {}},
        {"pgsql string ends at the second quote", "pgsql", "SELECT 'it\\'s :x' + :y", {"value x"}},
        {"doubled quote stays inside", "mysql", "SELECT 'a'':x'", {}},
        {"mysql backslash in double quotes", "mysql", "SELECT \"a\\\":x\"", {}},
        {"backquote never takes backslash", "mysql", "SELECT `a\\` + :x", {"value x"}},
        {"hash comment in mysql", "mysql", "SELECT 1 # :x\n, :y", {"value y"}},
        {"hash is text in pgsql", "pgsql", "SELECT 1 # :x", {"value x"}},
        {"line comment to the end", "mysql", "SELECT 1 -- :x", {}},
        {"unterminated block comment", "mysql", "SELECT 1 /* :x", {}},
        {"block comments do not nest in mysql", "mysql", "/* /* */ :x */", {"value x"}},
        {"unterminated string", "pgsql", "SELECT ' :x", {}},
        {"dollar quotes", "pgsql", "SELECT $$ :x $$, $fn$ :y $$ :z $fn$, :a, $1", {"value a"}},
        {"unterminated dollar quote", "pgsql", "SELECT $body$ :x", {}},
        {"dollar is text in mysql", "mysql", "SELECT $$ :x $$", {"value x"}},
        {"other dialects: no backslash escapes, no hash comments", "plain", "SELECT 'a\\' :x # :y", {"value x", "value y"}},
    });
}

TEST(SqlScan, FollowsPostgresWhereItsLexerDiffers) {
    // Where our reading of the text and the server's differ, a value bound in
    // what the server reads as a comment or string could end it.
    runCases({
        {"nested block comment", "pgsql", "/* a /* b */ :x */ :y", {"value y"}},
        {"dollar tag with digits", "pgsql", "DO $f1$ :x $f1$; SELECT :y", {"value y"}},
        {"dollar tag with non-ASCII letters", "pgsql", "SELECT $\xC3\xA9$ :x $\xC3\xA9$, :y", {"value y"}},
        {"E string takes backslash escapes", "pgsql", "SELECT E'it\\'s :x', e'\\\\', :y", {"value y"}},
        {"E inside a name is not a prefix", "pgsql", "SELECT typE'\\' + :x", {"value x"}},
    });
}

// Only lower-case kind names count. A name that starts with a digit, an empty kind, a hyphen in
// the name, or a missing closing brace leaves the braces as ordinary text. A value name ends at a
// brace, so ":a{b:int}" gives two references.
TEST(SqlScan, TypedReferences) {
    runCases({
        {"all kinds", "mysql", "{a:ident} {b:dir} {c:int} {d:raw}", {"ident a", "dir b", "int c", "raw d"}},
        {"upper-case kind is text", "mysql", "LIMIT {id:Int}", {}},
        {"not a reference", "mysql", "{1:int} {a:} {a-b:int} {a:int ", {}},
        {"inside quotes", "mysql", "SELECT '{a:int}'", {}},
        {"next to a value reference", "mysql", ":a{b:int}", {"value a", "int b"}},
    });
    // A lower-case kind that is not on the list throws SqlParamError instead of passing as text.
    // The error's message field matches what().
    try {
        refsOf("SELECT :a, {id:value}, :b", "mysql");
        FAIL() << "no error";
    } catch (const SqlParamError& e) {
        EXPECT_STREQ(e.what(), "параметр {id:value} — неизвестный вид (есть: ident, dir, int, raw)");
        EXPECT_EQ(e.message, e.what());
    }
}

// SET and UPDATE start assignment context, and WHERE and RETURNING end it. Parentheses and
// CASE...END suspend the context, and it returns at their close. Keywords match in any letter case
// but only as whole words, so offset, reset, t.set and @where change nothing. Extra closing
// brackets or END words leave the state unchanged.
TEST(SqlScan, AssignmentContext) {
    runCases({
        {"set then where", "mysql", "UPDATE t SET a = :a WHERE b = :b", {"value a set", "value b"}},
        {"parentheses restore", "mysql", "UPDATE t SET a = (SELECT x FROM y WHERE z = :z), b = :b",
         {"value z", "value b set"}},
        {"case restores at end", "mysql", "UPDATE t SET x = CASE WHEN a = :a THEN 1 END, c = :c",
         {"value a", "value c set"}},
        {"any letter case", "mysql", "update t set a = :a where b = :b Where c = :c",
         {"value a set", "value b", "value c"}},
        {"whole words only", "mysql", "UPDATE t SET a = :a, offset = :o, reset = :r, t.set = :s, @where = :w",
         {"value a set", "value o set", "value r set", "value s set", "value w set"}},
        {"on duplicate key update", "mysql", "INSERT INTO t (a) VALUES (:a) ON DUPLICATE KEY UPDATE a = :b",
         {"value a", "value b set"}},
        {"unbalanced closers are harmless", "mysql", ")) END SET :a", {"value a set"}},
        {"keyword at the start", "mysql", "SET :a", {"value a set"}},
        {"returning", "pgsql", "UPDATE t SET a = :a RETURNING :b", {"value a set", "value b"}},
    });
}

// Handing on every run and putting each reference's own text back gives the
// input again; runs are never empty; before a refusal the runs are a prefix.
void expectRoundTrip(std::string_view sql, std::string_view dialect) {
    // Value references are spelled back as ":name" and typed ones as "{name:kind}". If
    // SqlParamError is thrown, only the text rebuilt so far is checked, and it must be a prefix of
    // the input.
    std::string back;
    bool refused = false;
    try {
        _scan(
            sql, dialect,
            [&](std::string_view t) {
                EXPECT_FALSE(t.empty());
                back += t;
            },
            [&](const SqlParamRef& r, bool) {
                back += r.kind == "value" ? ":" + r.name : "{" + r.name + ":" + r.kind + "}";
            });
    } catch (const SqlParamError&) {
        refused = true;
    }
    if (refused) {
        EXPECT_EQ(sql.substr(0, back.size()), back);
    } else {
        EXPECT_EQ(back, sql);
    }
}

// Inputs are glued from pieces of syntax, with a random byte at every seventh position starting at
// index 3. Each input has up to 60 positions, and the test runs 3000 rounds in three dialects. A
// fixed seed makes any failure repeatable. The test returns at the first failure so one bad input
// does not flood the log.
TEST(SqlScan, RoundTripOfRandomAndHostileTexts) {
    static const char* const kPieces[] = {
        "'",  "\"", "`",  "\\", "--", "#", "/*", "*/", "$$", "$a$", "$f1$", "E'", ":",     "::",    ":=",
        "{",  "}",  "(",  ")",  "=",  " ", "\n", "x",  "1",  "_",   "\xC3\xA9", "\xFF", "SET ", "WHERE ",
        "CASE ", " END", ":a", ":b1", "{a:int}", "{b:ident}", "{c:raw}", "{d:dir}", "{e:Int}", "@", ".",
    };
    std::mt19937 rng(20240305);
    std::uniform_int_distribution<std::size_t> piece(0, std::size(kPieces) - 1);
    std::uniform_int_distribution<int> length(0, 60);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 3000; ++round) {
        std::string sql;
        int const n = length(rng);
        for (int k = 0; k < n; ++k) {
            if (k % 7 == 3) sql.push_back(static_cast<char>(byte(rng)));
            else sql += kPieces[piece(rng)];
        }
        for (const char* dialect : {"mysql", "pgsql", "plain"}) {
            SCOPED_TRACE(std::string(dialect) + ": " + sql);
            expectRoundTrip(sql, dialect);
            if (HasFailure()) return;
        }
    }
    // These fixed inputs cover the empty string, single opening characters, lone references, and
    // references sitting between text.
    for (std::string_view const sql : {"", ":", "{", "$", "'", ":a", "{a:int}", "{a:bad}", "x{a:raw}y:z"}) {
        SCOPED_TRACE(sql);
        expectRoundTrip(sql, "pgsql");
    }
}

// Each stretch between references arrives as one run, not split at spaces. The input ends in a
// reference, so no empty run follows it.
TEST(SqlScan, TextRunsAreWhole) {
    std::vector<std::string> runs;
    _scan(
        "SELECT a, b FROM t WHERE x = :x AND y = :y", "mysql", [&](std::string_view t) { runs.emplace_back(t); },
        [](const SqlParamRef&, bool) {});
    EXPECT_EQ(runs, (std::vector<std::string>{"SELECT a, b FROM t WHERE x = ", " AND y = "}));
}

}  // namespace
}  // namespace tovrel
