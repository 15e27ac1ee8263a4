// Feeds random SQL text and random parameter values to the scanner and the
// binder. Besides "no crash, no hang" it checks two properties:
//  - the text runs and the references' own texts give the input again;
//  - every bound string literal lies wholly inside one quoted string when
//    the output is read again with the same lexical rules, i.e. no value
//    can end its literal early and become SQL.
#include "sql/sql_build.h"
#include "sql/sql_params.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace tovrel;

namespace {

// Printable ASCII passes through; every other byte, backslash included, becomes \xNN, so a tab
// prints as \x09 and the dump cannot be misread.
std::string escaped(std::string_view s) {
    std::string out;
    for (unsigned char const c : s) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

// Prints the message with both texts escaped, then aborts so the fuzzer records the input as a
// crash.
[[noreturn]] void fail(const char* what, std::string_view sql, std::string_view out) {
    std::fprintf(stderr, "%s\n--- sql ---\n%s\n--- out ---\n%s\n", what, escaped(sql).c_str(), escaped(out).c_str());
    std::abort();
}

// Rebuilds a reference's source text from its parts: kind "value" gives ":name", any other kind
// "{name:kind}", e.g. name "n" and kind "int" give "{n:int}". The scanner round trip compares
// against this.
std::string refText(const SqlParamRef& r) {
    return r.kind == "value" ? ":" + r.name : "{" + r.name + ":" + r.kind + "}";
}

bool nameStart(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
// PostgreSQL identifier bytes: letters, underscore, any byte from 0x80 up, and digits when not
// first.
bool pgIdent(unsigned char c, bool first) { return nameStart(c) || c >= 0x80 || (!first && c >= '0' && c <= '9'); }

// An independent reading of the quoting rules: marks every byte that lies in
// a single-quoted string (quotes included).
std::vector<bool> inSingleQuotes(std::string_view s, std::string_view dialect) {
    // The "plain" dialect gets neither set of rules: no backslash escapes, no # comments, no
    // nesting, no dollar quotes.
    bool const mysql = dialect == "mysql", pgsql = dialect == "pgsql";
    std::vector<bool> mark(s.size(), false);
    std::size_t i = 0;
    // Finds the end of a quoted run that starts just after the opening q: with bs a backslash
    // skips the next byte, a doubled q stands for one q, and the result is the index after the
    // closing quote, or s.size() when none is found.
    auto closeOf = [&](std::size_t from, char q, bool bs) {
        std::size_t j = from;
        while (j < s.size()) {
            if (bs && s[j] == '\\' && j + 1 < s.size()) { j += 2; continue; }
            if (s[j] == q) {
                if (j + 1 < s.size() && s[j + 1] == q) { j += 2; continue; }
                return j + 1;
            }
            ++j;
        }
        return s.size();
    };
    while (i < s.size()) {
        char const c = s[i];
        char const n = i + 1 < s.size() ? s[i + 1] : '\0';
        if (c == '\'') {
            bool bs = mysql;
            // In pgsql a quote right after E or e opens an escape string where backslashes count,
            // but only when that letter stands alone: in "somE'a'" the E ends the word somE, so bs
            // stays false.
            if (pgsql && i > 0 && (s[i - 1] == 'E' || s[i - 1] == 'e')) {
                unsigned char const b = i > 1 ? static_cast<unsigned char>(s[i - 2]) : ' ';
                bs = !(pgIdent(b, false) || b == '$');
            }
            std::size_t const e = closeOf(i + 1, '\'', bs);
            for (std::size_t k = i; k < e; ++k) mark[k] = true;
            i = e;
        } else if (c == '"' || c == '`') {
            // Double-quoted and backquoted names are skipped without marking; backslashes escape
            // only inside MySQL's double quotes.
            i = closeOf(i + 1, c, c == '"' && mysql);
        } else if ((c == '-' && n == '-') || (c == '#' && mysql)) {
            // Line comments (-- in every dialect, # in MySQL) run through the next newline, or to
            // the end.
            std::size_t const lf = s.find('\n', i);
            i = lf == std::string_view::npos ? s.size() : lf + 1;
        } else if (c == '/' && n == '*') {
            // Block comments nest only in pgsql; an unclosed one takes the rest of the text.
            std::size_t depth = 1, j = i + 2;
            while (j < s.size() && depth > 0) {
                if (s[j] == '*' && j + 1 < s.size() && s[j + 1] == '/') { --depth; j += 2; }
                else if (pgsql && s[j] == '/' && j + 1 < s.size() && s[j + 1] == '*') { ++depth; j += 2; }
                else ++j;
            }
            i = depth == 0 ? j : s.size();
        } else if (c == '$' && pgsql) {
            // A dollar tag is $, then identifier bytes not starting with a digit, then $; the body
            // runs to the next copy of the same tag, so "$a$ it's $a$" is skipped whole. Without a
            // closing $ (as in "$1") only the $ is passed over.
            std::size_t j = i + 1;
            while (j < s.size() && pgIdent(static_cast<unsigned char>(s[j]), j == i + 1)) ++j;
            if (j < s.size() && s[j] == '$') {
                std::string_view const tag = s.substr(i, j + 1 - i);
                std::size_t const close = s.find(tag, j + 1);
                i = close == std::string_view::npos ? s.size() : close + tag.size();
            } else {
                ++i;
            }
        } else if (c == ':' && n == ':') {
            // A cast's "::" is passed over as one token.
            i += 2;
        } else {
            ++i;
        }
    }
    return mark;
}

// A value that binds without refusal for "value" references and whose
// string literals can be located in the output; nulls are left out so that
// no comparison is rewritten.
json::value stringish(FuzzedDataProvider& in) {
    // Case 4 gives an integer, 0 a list, 1 an object with one string member, and 2 or 3 a string.
    // Nulls inside a list are dropped by write when the binding is rebuilt by hand.
    switch (in.ConsumeIntegralInRange(0, 4)) {
        case 4: return in.ConsumeIntegralInRange<std::int64_t>(-1000, 1000);
        case 0: {
            json::array list;
            std::size_t const n = in.ConsumeIntegralInRange(0, 3);
            for (std::size_t k = 0; k < n; ++k) {
                switch (in.ConsumeIntegralInRange(0, 2)) {
                    case 0: list.emplace_back(nullptr); break;
                    case 1: list.emplace_back(in.ConsumeIntegralInRange<std::int64_t>(-9, 9)); break;
                    default: list.emplace_back(in.ConsumeRandomLengthString(64));
                }
            }
            return list;
        }
        case 1: {
            json::object o;
            o["k"] = in.ConsumeRandomLengthString(64);
            return o;
        }
        default: {
            std::string s = in.ConsumeRandomLengthString(64);
            for (char& ch : s) if (ch == '\0') ch = ' ';
            return json::value(std::move(s));
        }
    }
}

// The references of a text; nullopt when the scanner refuses it.
std::optional<std::vector<SqlParamRef>> refsOf(std::string_view sql, std::string_view dialect) {
    try {
        return sqlParamRefs(sql, dialect);
    } catch (const SqlParamError&) {
        return std::nullopt;
    }
}

void checkBinding(std::string_view sql, std::string_view dialect, FuzzedDataProvider& in) {
    // Texts the scanner refuses get no binding check here.
    auto const refs = refsOf(sql, dialect);
    if (!refs) return;
    json::object params;
    // Left empty, so every raw reference is treated as trusted.
    SqlNameSet untrusted;
    for (auto const& r : *refs) {
        if (r.kind == "value") params[r.name] = stringish(in);
        else if (r.kind == "ident") params[r.name] = "s.t";
        else if (r.kind == "dir") params[r.name] = "desc";
        else if (r.kind == "int") params[r.name] = in.ConsumeBool() ? -7 : 7;
        else params[r.name] = "1";  // raw, trusted
    }
    std::string out;
    try {
        out = sqlBindParams(sql, params, dialect, untrusted).sql;
    } catch (const SqlParamError&) {
        // The check treats any refusal of these values as a failure.
        fail("refused values that are all acceptable", sql, "");
    }

    // The same binding by hand, noting where each string literal went.
    std::string shadow;
    // Start and end offsets in shadow of each string or object literal, the spans that must end up
    // inside single quotes.
    std::vector<std::pair<std::size_t, std::size_t>> literals;
    auto literal = [&](const json::value& v) {
        std::size_t const start = shadow.size();
        shadow += sqlLiteral(v, dialect);
        if (v.is_string() || v.is_object()) literals.emplace_back(start, shadow.size());
    };
    std::vector<bool> boundary;  // per shadow position: a bound text starts or ends here
    auto write = [&](const SqlParamRef& r, const json::value& v) {
        if (r.kind == "value") {
            // A list binds as its non-null items joined by ", ", and as NULL when none is left:
            // [null, 7] gives 7 and [null] gives NULL.
            if (!v.is_array()) return literal(v);
            bool first = true;
            for (auto const& item : v.get_array()) {
                if (item.is_null()) continue;
                if (!first) shadow += ", ";
                first = false;
                literal(item);
            }
            if (first) shadow += "NULL";
        } else if (r.kind == "ident") {
            // The ident parameter is always "s.t", so each part is quoted on its own and the two
            // are joined by a dot.
            shadow += sqlQuoteIdentifier("s", dialect) + "." + sqlQuoteIdentifier("t", dialect);
        } else if (r.kind == "dir") {
            shadow += "DESC";
        } else if (r.kind == "int") {
            shadow += formatNum(v.get_int64());
        } else {
            shadow += "1";
        }
    };
    // Marks the current end of shadow as a boundary, growing the vector with false entries as
    // needed.
    auto mark = [&] {
        boundary.resize(shadow.size() + 1, false);
        boundary[shadow.size()] = true;
    };
    _scan(
        sql, dialect, [&](std::string_view t) { shadow += t; },
        [&](const SqlParamRef& r, bool) {
            // Raw references get no marks, so no inserted space is accepted around them.
            if (r.kind != "raw") mark();
            write(r, params.at(r.name));
            if (r.kind != "raw") mark();
        });
    // Makes the vector cover every shadow position plus the end, even when no reference was
    // marked.
    boundary.resize(shadow.size() + 1, false);

    // The binder may put one space at either side of a bound text to keep it
    // from gluing onto its neighbours; otherwise the texts are the same.
    std::vector<std::size_t> where(shadow.size() + 1);
    std::size_t j = 0;
    for (std::size_t i = 0; i <= shadow.size(); ++i) {
        // One extra space in out is skipped only at a boundary where shadow has no space of its
        // own. E.g. shadow "a=7" with a boundary at 2 and out "a= 7": at i=2 j moves from 2 to 3,
        // so where[2]=3 and the two 7s line up.
        if (j < out.size() && out[j] == ' ' && boundary[i] && (i == shadow.size() || shadow[i] != ' ')) ++j;
        where[i] = j;
        if (i == shadow.size()) break;
        if (j >= out.size() || out[j] != shadow[i]) fail("binding differs from the expected text", sql, out);
        ++j;
    }
    // Bytes left over in out also count as a difference.
    if (j != out.size()) fail("binding differs from the expected text", sql, out);
    // Maps each literal span into out; the end is taken from its last byte plus one, so a space
    // inserted right after the literal is not counted in it.
    for (auto& span : literals) span = {where[span.first], where[span.second - 1] + 1};

    // Every byte of each literal, quotes included, must lie inside a single-quoted string as read
    // back by the independent rules.
    std::vector<bool> const quotedBytes = inSingleQuotes(out, dialect);
    for (auto const& [start, end] : literals) {
        for (std::size_t k = start; k < end; ++k) {
            if (!quotedBytes[k]) fail("a bound value escapes its literal", sql, out);
        }
    }
}

// Any values at all, nulls and refusals included: only "no crash" is checked.
void bindAnything(std::string_view sql, std::string_view dialect, FuzzedDataProvider& in) {
    auto const refs = refsOf(sql, dialect);
    if (!refs) return;
    json::object params;
    SqlNameSet untrusted;
    for (auto const& r : *refs) {
        // About half the names are marked untrusted, chosen by the input.
        if (in.ConsumeBool()) untrusted.insert(r.name);
        switch (in.ConsumeIntegralInRange(0, 7)) {
            case 0: params[r.name] = nullptr; break;
            case 1: params[r.name] = in.ConsumeBool(); break;
            case 2: params[r.name] = in.ConsumeFloatingPoint<double>(); break;
            case 3: params[r.name] = in.ConsumeIntegral<std::int64_t>(); break;
            case 4: params[r.name] = in.ConsumeIntegral<std::uint64_t>(); break;
            case 5: params[r.name] = json::array{nullptr, in.ConsumeRandomLengthString(16), json::array{1}}; break;
            // No entry at all, so the binder meets a missing parameter.
            case 6: break;  // missing
            default: params[r.name] = in.ConsumeRandomLengthString(64); break;
        }
    }
    // Refusals are allowed here; only crashes and sanitizer reports count.
    try {
        (void)sqlBindParams(sql, params, dialect, untrusted);
    } catch (const SqlParamError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    static constexpr const char* kDialects[] = {"mysql", "pgsql", "plain"};
    // The dialect is taken first and the SQL next; whatever bytes remain feed the value choices in
    // checkBinding and bindAnything.
    std::string_view const dialect = kDialects[in.ConsumeIntegralInRange(0, 2)];
    std::string const sql = in.ConsumeRandomLengthString(2048);

    // Round trip of the scanner.
    std::string back;
    bool refused = false;
    try {
        _scan(
            sql, dialect,
            [&](std::string_view t) {
                // The scanner must never hand on an empty run.
                if (t.empty()) fail("empty text run", sql, back);
                back += t;
            },
            [&](const SqlParamRef& r, bool) { back += refText(r); });
    } catch (const SqlParamError&) {
        refused = true;
    }
    // Without a refusal, the runs and rebuilt references must give back the input exactly; after a
    // refusal, what was handed on must still be a prefix of it.
    if (!refused && back != sql) fail("runs and references do not give the input again", sql, back);
    if (refused && sql.compare(0, back.size(), back) != 0) fail("text handed on before a refusal differs", sql, back);

    checkBinding(sql, dialect, in);
    bindAnything(sql, dialect, in);

    // Random JSON params through the request path: any outcome but a crash.
    json::object request;
    request["query"] = sql;
    request["params"] = in.ConsumeRandomLengthString(512);
    if (in.ConsumeBool()) request["paramsUntrusted"] = true;
    try {
        (void)sqlQueryWithParams(request, dialect);
    } catch (const SqlParamError&) {
    }
    return 0;
}
