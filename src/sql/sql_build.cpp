/*
 * Writes JSON values as SQL literals and names as quoted identifiers, appending to a caller's
 * string. appendQuoted does the quoting for both; the dialect decides the quote character and
 * whether backslashes are doubled too. The sqlLiteral and sqlQuoteIdentifier variants just build a
 * fresh string.
 */
#include "sql/sql_build.h"

#include <cmath>
#include <cstring>

namespace tovrel {

namespace {

// Appends text between quotes, doubling the quote (and the backslash when
// asked). Runs without special characters are copied whole.
void appendQuoted(std::string& out, std::string_view text, char quote, bool doubleBackslash) {
    out.reserve(out.size() + text.size() + 2);
    out.push_back(quote);
    // Without backslash doubling the quote is listed twice, so find_first_of finds only quotes.
    char const specials[3] = {quote, doubleBackslash ? '\\' : quote, '\0'};
    std::size_t run = 0;
    while (run < text.size()) {
        std::size_t const hit = text.find_first_of(specials, run);
        if (hit == std::string_view::npos) break;
        // Copies the run through the special character itself, then pushes that character again to
        // double it: it's becomes 'it''s'.
        out.append(text.data() + run, hit + 1 - run);
        out.push_back(text[hit]);
        run = hit + 1;
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back(quote);
}

}  // namespace

void appendSqlLiteral(std::string& out, const json::value& value, std::string_view dialect) {
    bool const mysql = dialect == "mysql";
    switch (value.kind()) {
        case json::kind::null: out += "NULL"; return;
        // Booleans become 1 and 0 in every dialect.
        case json::kind::bool_: out += value.get_bool() ? "1" : "0"; return;
        case json::kind::int64: out += formatNum(value.get_int64()); return;
        case json::kind::uint64: out += formatNum(value.get_uint64()); return;
        case json::kind::double_: {
            double const d = value.get_double();
            // A bare NaN or Infinity would read as a column name; quoted, it
            // stays a value (PostgreSQL casts it, MySQL refuses it).
            if (std::isfinite(d)) {
                out += formatNum(d);
            } else {
                appendQuoted(out, formatNum(d), '\'', mysql);
            }
            return;
        }
        case json::kind::string: appendQuoted(out, value.get_string(), '\'', mysql); return;
        // Arrays and objects are quoted as their compact JSON text.
        default: appendQuoted(out, jsonStringify(value), '\'', mysql); return;
    }
}

std::string sqlLiteral(const json::value& value, std::string_view dialect) {
    std::string out;
    appendSqlLiteral(out, value, dialect);
    return out;
}

void appendSqlQuoteIdentifier(std::string& out, std::string_view name, std::string_view dialect) {
    // "plain" appends the name unquoted and unchecked.
    if (dialect == "plain") {
        out += name;
    } else if (dialect == "mysql") {
        appendQuoted(out, name, '`', false);
    } else {
        appendQuoted(out, name, '"', false);
    }
}

std::string sqlQuoteIdentifier(std::string_view name, std::string_view dialect) {
    std::string out;
    appendSqlQuoteIdentifier(out, name, dialect);
    return out;
}

}  // namespace tovrel
