#include "sql/sql_params.h"

#include "core/errors.h"
#include "core/text.h"
#include "sql/sql_build.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>

namespace tovrel {

namespace {

constexpr bool isNameStart(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
constexpr bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool isNameChar(unsigned char c) { return isNameStart(c) || isDigit(c); }
// Just before a letter, these keep it from starting a keyword (t.set, @set).
constexpr bool isWordBoundary(unsigned char c) { return isNameChar(c) || c == '@' || c == '.' || c == '$'; }
// PostgreSQL reads bytes from 0x80 up as letters of identifiers and tags.
constexpr bool isPgIdentStart(unsigned char c) { return isNameStart(c) || c >= 0x80; }
constexpr bool isPgIdentChar(unsigned char c) { return isPgIdentStart(c) || isDigit(c); }

constexpr char kKinds[] = "ident, dir, int, raw";

bool isKnownKind(std::string_view k) { return k == "ident" || k == "dir" || k == "int" || k == "raw"; }

// ASCII case-insensitive comparison with an upper-case keyword.
bool isKeyword(std::string_view word, std::string_view upper) {
    if (word.size() != upper.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = word[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != upper[i]) return false;
    }
    return true;
}

// Position just after the closing quote q of a run that starts at `start`;
// an unterminated run swallows the rest.
std::size_t quoted(std::string_view s, std::size_t start, char q, bool backslash) {
    std::size_t i = start;
    while (i < s.size()) {
        char const c = s[i];
        if (backslash && c == '\\' && i + 1 < s.size()) {
            i += 2;
        } else if (c == q) {
            if (i + 1 < s.size() && s[i + 1] == q) {
                i += 2;
            } else {
                return i + 1;
            }
        } else {
            ++i;
        }
    }
    return s.size();
}

// PostgreSQL's E'...' strings take backslash escapes whatever the server's
// settings; the E must start a token.
bool isPgEscapeString(std::string_view s, std::size_t quote) {
    if (quote == 0 || (s[quote - 1] != 'E' && s[quote - 1] != 'e')) return false;
    if (quote == 1) return true;
    auto const before = static_cast<unsigned char>(s[quote - 2]);
    return !(isPgIdentChar(before) || before == '$');
}

// PostgreSQL block comments nest; a comment closed at the first "*/" would
// leave the rest of the outer comment looking like code to us.
std::size_t pgBlockCommentEnd(std::string_view s, std::size_t i) {
    std::size_t depth = 1;
    std::size_t j = i + 2;
    while (j + 1 < s.size()) {
        if (s[j] == '*' && s[j + 1] == '/') {
            j += 2;
            if (--depth == 0) return j;
        } else if (s[j] == '/' && s[j + 1] == '*') {
            j += 2;
            ++depth;
        } else {
            ++j;
        }
    }
    return s.size();
}

// Length of a dollar-quote tag at i ("$$", "$body$", "$f1$"), 0 if none.
// Tags follow PostgreSQL's identifier rules, so "$f1$" is one and "$1" not.
std::size_t pgDollarTag(std::string_view s, std::size_t i) {
    std::size_t j = i + 1;
    if (j < s.size() && isPgIdentStart(static_cast<unsigned char>(s[j]))) {
        ++j;
        while (j < s.size() && isPgIdentChar(static_cast<unsigned char>(s[j]))) ++j;
    }
    if (j < s.size() && s[j] == '$') return j + 1 - i;
    return 0;
}

}  // namespace

void _scan(std::string_view sql, std::string_view dialect, const SqlTextFn& onText, const SqlParamFn& onParam) {
    bool const mysql = dialect == "mysql";
    bool const pgsql = dialect == "pgsql";
    std::size_t const end = sql.size();
    std::size_t i = 0;
    std::size_t last = 0;
    bool assignment = false;
    std::vector<bool> contextStack;

    auto handOnUpTo = [&](std::size_t to) {
        if (to > last) onText(sql.substr(last, to - last));
    };
    auto at = [&](std::size_t k) -> unsigned char { return k < end ? static_cast<unsigned char>(sql[k]) : 0; };

    while (i < end) {
        unsigned char const c = at(i);
        unsigned char const n = at(i + 1);
        switch (c) {
            case '\'':
                i = quoted(sql, i + 1, '\'', mysql || (pgsql && isPgEscapeString(sql, i)));
                continue;
            case '"': i = quoted(sql, i + 1, '"', mysql); continue;
            case '`': i = quoted(sql, i + 1, '`', false); continue;
            case '-':
            case '#':
                if ((c == '-' && n == '-') || (c == '#' && mysql)) {
                    std::size_t const lf = sql.find('\n', i);
                    i = lf == std::string_view::npos ? end : lf + 1;
                } else {
                    ++i;
                }
                continue;
            case '/':
                if (n == '*') {
                    if (pgsql) {
                        i = pgBlockCommentEnd(sql, i);
                    } else {
                        std::size_t const close = sql.find("*/", i + 2);
                        i = close == std::string_view::npos ? end : close + 2;
                    }
                } else {
                    ++i;
                }
                continue;
            case '$':
                if (pgsql) {
                    if (std::size_t const tagLen = pgDollarTag(sql, i); tagLen != 0) {
                        std::size_t const close = sql.find(sql.substr(i, tagLen), i + tagLen);
                        i = close == std::string_view::npos ? end : close + tagLen;
                        continue;
                    }
                }
                ++i;
                continue;
            case ':': {
                if (n == ':') {  // a cast such as ::int
                    i += 2;
                    continue;
                }
                unsigned char const before = i == 0 ? 0 : at(i - 1);
                if (n != '=' && before != ':' && isNameStart(n) && !isNameChar(before)) {
                    std::size_t j = i + 1;
                    while (j < end && isNameChar(at(j))) ++j;
                    handOnUpTo(i);
                    onParam(SqlParamRef{"value", std::string(sql.substr(i + 1, j - i - 1))}, assignment);
                    last = i = j;
                } else {
                    ++i;
                }
                continue;
            }
            case '{': {
                // {name:kind}, the kind in lower-case letters
                std::size_t j = i + 1;
                if (!isNameStart(at(j))) {
                    ++i;
                    continue;
                }
                while (j < end && isNameChar(at(j))) ++j;
                std::size_t const nameEnd = j;
                if (at(j) != ':') {
                    ++i;
                    continue;
                }
                ++j;
                std::size_t const kindStart = j;
                while (j < end && at(j) >= 'a' && at(j) <= 'z') ++j;
                if (j == kindStart || at(j) != '}') {
                    ++i;
                    continue;
                }
                std::string_view const name = sql.substr(i + 1, nameEnd - i - 1);
                std::string_view const kind = sql.substr(kindStart, j - kindStart);
                if (!isKnownKind(kind)) {
                    throw SqlParamError("параметр {" + std::string(name) + ":" + std::string(kind) +
                                        "} — неизвестный вид (есть: " + kKinds + ")");
                }
                handOnUpTo(i);
                onParam(SqlParamRef{std::string(kind), std::string(name)}, assignment);
                last = i = j + 1;
                continue;
            }
            case '(':
                contextStack.push_back(assignment);
                ++i;
                continue;
            case ')':
                if (!contextStack.empty()) {
                    assignment = contextStack.back();
                    contextStack.pop_back();
                }
                ++i;
                continue;
            default: break;
        }
        if (isNameStart(c) && (i == 0 || !isWordBoundary(at(i - 1)))) {
            std::size_t j = i + 1;
            while (j < end && isNameChar(at(j))) ++j;
            std::string_view const word = sql.substr(i, j - i);
            i = j;
            if (word.size() < 2 || word.size() > 9) continue;
            if (isKeyword(word, "SET") || isKeyword(word, "UPDATE")) {
                assignment = true;
            } else if (isKeyword(word, "WHERE") || isKeyword(word, "ON") || isKeyword(word, "HAVING") ||
                       isKeyword(word, "WHEN") || isKeyword(word, "SELECT") || isKeyword(word, "FROM") ||
                       isKeyword(word, "JOIN") || isKeyword(word, "USING") || isKeyword(word, "RETURNING")) {
                assignment = false;
            } else if (isKeyword(word, "CASE")) {
                contextStack.push_back(assignment);
            } else if (isKeyword(word, "END")) {
                if (!contextStack.empty()) {
                    assignment = contextStack.back();
                    contextStack.pop_back();
                }
            }
            continue;
        }
        ++i;
    }
    handOnUpTo(end);
}

namespace {

// Where each reference stands in the text, so binding can write the runs
// between them without scanning the text a second time.
struct RefSite {
    std::size_t start, end;  // the reference's own text
    std::size_t ref;         // index into the distinct references
    bool assignment;
};

std::vector<SqlParamRef> collectRefs(std::string_view sql, std::string_view dialect, std::vector<RefSite>* sites) {
    std::vector<SqlParamRef> refs;
    std::unordered_map<std::string, std::size_t> seen;
    std::size_t cursor = 0;  // end of what _scan has handed on so far
    _scan(
        sql, dialect, [&](std::string_view text) { cursor = static_cast<std::size_t>(text.data() - sql.data()) + text.size(); },
        [&](const SqlParamRef& ref, bool assignment) {
            auto const [it, inserted] = seen.try_emplace(ref.name, refs.size());
            if (inserted) {
                refs.push_back(ref);
            } else if (refs[it->second].kind != ref.kind) {
                throw SqlParamError("параметр " + ref.name + " встречается и как " + refs[it->second].kind +
                                    ", и как " + ref.kind);
            }
            // :name, or {name:kind}
            std::size_t const length =
                ref.kind == "value" ? 1 + ref.name.size() : 3 + ref.name.size() + ref.kind.size();
            if (sites) sites->push_back(RefSite{cursor, cursor + length, it->second, assignment});
            cursor += length;
        });
    return refs;
}

}  // namespace

std::vector<SqlParamRef> sqlParamRefs(std::string_view sql, std::string_view dialect) {
    return collectRefs(sql, dialect, nullptr);
}

json::object sqlParamsOf(const json::value& value) {
    if (value.is_null()) return {};
    if (value.is_object()) return value.get_object();
    std::string const text = textOf(value);
    std::string_view const trimmed = trim(text);
    if (trimmed.empty()) return {};
    boost::system::error_code ec;
    json::value parsed = parseJson(trimmed, ec);
    if (ec || !parsed.is_object()) throw SqlParamError("параметры запроса — объект JSON {\"имя\": значение}");
    return std::move(parsed.get_object());
}

namespace {

bool isWhiteSpaceAt(std::string_view s, std::size_t start, std::size_t end) {
    return trim(s.substr(start, end - start)).empty();
}

// The end of s without its trailing white space (the same white space that
// trim removes, one character at a time from the end).
std::size_t endWithoutTrailingSpace(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        if (!isWhiteSpaceAt(s, start, end)) break;
        end = start;
    }
    return end;
}

bool endsInWhiteSpace(std::string_view s) { return endWithoutTrailingSpace(s) != s.size(); }

struct TrailingCompare {
    std::size_t start;  // where the operator begins
    bool equals;        // "=" rather than "<>" or "!="
};

// A comparison operator followed only by white space at the end of the text
// written so far: "<>", "!=", or an "=" that is not part of <=, >=, !=, ==
// or := .
std::optional<TrailingCompare> trailingCompare(std::string_view s) {
    std::size_t const end = endWithoutTrailingSpace(s);
    if (end >= 2) {
        std::string_view const op = s.substr(end - 2, 2);
        if (op == "<>" || op == "!=") return TrailingCompare{end - 2, false};
    }
    if (end >= 1 && s[end - 1] == '=') {
        if (end >= 2 && std::strchr("<>!=:", s[end - 2]) != nullptr) return std::nullopt;
        return TrailingCompare{end - 1, true};
    }
    return std::nullopt;
}

std::string prefixed(std::string_view name, std::string_view rest) {
    std::string out = "параметр ";
    out += name;
    out += ": ";
    out += rest;
    return out;
}

void appendValueLiteral(std::string& out, const json::value& v, std::string_view dialect, std::string_view name) {
    if (!v.is_array()) {
        if (v.is_string() && v.get_string().find('\0') != json::string::npos) {
            throw SqlParamError(prefixed(name, "нулевой байт в строке"));
        }
        appendSqlLiteral(out, v, dialect);
        return;
    }
    auto const& items = v.get_array();
    for (auto const& item : items) {
        if (item.is_array() || item.is_object()) {
            throw SqlParamError(prefixed(name, "в списке для IN — только простые значения"));
        }
    }
    bool first = true;
    for (auto const& item : items) {
        if (item.is_null()) continue;
        if (!first) out += ", ";
        first = false;
        appendSqlLiteral(out, item, dialect);
    }
    if (first) out += "NULL";
}

bool isIdentParam(std::string_view s) {
    if (s.empty()) return false;
    bool atStart = true;
    for (unsigned char const c : s) {
        if (atStart) {
            if (!isNameStart(c)) return false;
            atStart = false;
        } else if (c == '.') {
            atStart = true;
        } else if (!isNameChar(c)) {
            return false;
        }
    }
    return !atStart;
}

std::string textOrEmpty(const json::value& v) { return v.is_null() ? std::string() : textOf(v); }

// Decimal with an optional sign, or 0x and hexadecimal digits; signed 64 bits.
std::optional<std::int64_t> parseInt(std::string_view s) {
    std::int64_t out = 0;
    if (s.size() > 2 && s[0] == '0' && s[1] == 'x') {
        std::string_view const digits = s.substr(2);
        if (!std::isxdigit(static_cast<unsigned char>(digits[0]))) return std::nullopt;
        auto const r = std::from_chars(digits.data(), digits.data() + digits.size(), out, 16);
        if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
        return out;
    }
    bool const signed_ = !s.empty() && (s[0] == '+' || s[0] == '-');
    if (s.size() <= (signed_ ? 1u : 0u) || !isDigit(static_cast<unsigned char>(s[signed_ ? 1 : 0]))) {
        return std::nullopt;
    }
    if (s[0] == '+') s.remove_prefix(1);  // from_chars takes "-" but not "+"
    auto const r = std::from_chars(s.data(), s.data() + s.size(), out, 10);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return out;
}

// A whole double outside the signed 64-bit range, or an infinity, has no
// exact integer to write: refused like any other non-integer.
std::optional<std::int64_t> intOf(const json::value& v) {
    switch (v.kind()) {
        case json::kind::int64: return v.get_int64();
        case json::kind::uint64:
            if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return std::nullopt;
            }
            return static_cast<std::int64_t>(v.get_uint64());
        case json::kind::double_: {
            double const d = v.get_double();
            if (std::isfinite(d) && d == std::trunc(d)) {
                if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) return static_cast<std::int64_t>(d);
                return std::nullopt;
            }
            if (std::isinf(d)) return std::nullopt;
            break;
        }
        default: break;
    }
    std::string const text = textOrEmpty(v);
    return parseInt(trim(text));
}

// Writes the reference's value at the end of out. Returns where the written
// text begins: a null comparison is rewritten, so that may lie before the
// end of out as it was.
std::size_t bindOne(std::string& out, const SqlParamRef& ref, const json::value& v, bool assignment,
                    std::string_view dialect, const SqlNameSet& untrusted) {
    std::string_view const kind = ref.kind;
    std::size_t const start = out.size();
    if (kind == "value") {
        if (v.is_null() && !assignment) {
            if (auto const cmp = trailingCompare(out)) {
                out.resize(cmp->start);
                if (!out.empty() && !endsInWhiteSpace(out)) out.push_back(' ');
                std::size_t const rewritten = out.size();
                out += cmp->equals ? "IS NULL" : "IS NOT NULL";
                return rewritten;
            }
        }
        appendValueLiteral(out, v, dialect, ref.name);
    } else if (kind == "ident") {
        std::string const text = textOrEmpty(v);
        std::string_view const name = trim(text);
        if (!isIdentParam(name)) {
            throw SqlParamError(prefixed(ref.name, "«" + std::string(name) + "» — не имя таблицы или колонки"));
        }
        std::size_t start = 0;
        while (true) {
            std::size_t const dot = name.find('.', start);
            appendSqlQuoteIdentifier(out, name.substr(start, dot - start), dialect);
            if (dot == std::string_view::npos) break;
            out.push_back('.');
            start = dot + 1;
        }
    } else if (kind == "dir") {
        std::string const text = textOrEmpty(v);
        std::string dir(trim(text));
        for (char& c : dir) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (dir == "asc") {
            out += "ASC";
        } else if (dir == "desc") {
            out += "DESC";
        } else {
            throw SqlParamError(prefixed(ref.name, "направление — asc или desc"));
        }
    } else if (kind == "int") {
        auto const i = intOf(v);
        if (!i) throw SqlParamError(prefixed(ref.name, "«" + textOf(v) + "» — не целое"));
        out += formatNum(*i);
    } else {  // raw
        if (untrusted.contains(ref.name)) {
            throw SqlParamError(prefixed(ref.name, "значение пришло извне — вставлять его в SQL как есть нельзя"));
        }
        if (v.is_string()) {
            out += v.get_string();
        } else if (!v.is_null()) {
            out += textOf(v);
        }
    }
    return start;
}

// A bound value must stay one token: glued to its neighbours it could make
// a new one that changes how the rest of the text reads. After "-", a
// negative number would start a "--" comment ending inside a later literal.
// In PostgreSQL, a word or number could complete a dollar-quote tag
// ("$" :a "$" with a null gives $NULL$), or, before a "$", run on into an
// identifier where we saw a tag. A space keeps them apart.
class Separator {
public:
    explicit Separator(std::string_view dialect) : pgsql_(dialect == "pgsql") {}

    // After text was appended to out from `from` on: keeps track of where
    // the run of identifier characters at the end of out begins, so no
    // check has to walk back over the whole text.
    void appended(const std::string& out, std::size_t from) {
        std::size_t k = out.size();
        while (k > from && isPgIdentChar(static_cast<unsigned char>(out[k - 1]))) --k;
        if (k > from || from == 0) runStart_ = k;
    }

    // out[written..] is a bound value; rest is the text after its reference.
    void keepApart(std::string& out, std::size_t written, std::string_view rest) {
        if (runStart_ > written) {
            // A rewritten comparison cut the text back; it ends in white space.
            runStart_ = written;
            while (runStart_ > 0 && isPgIdentChar(static_cast<unsigned char>(out[runStart_ - 1]))) --runStart_;
        }
        if (out.size() == written) return;
        if (written > 0 && out[written - 1] == '-' && out[written] == '-') {
            out.insert(written, 1, ' ');
            runStart_ = written + 1;
        } else if (pgsql_ && runStart_ > 0 && out[runStart_ - 1] == '$' && allIdentChars(out, written) &&
                   closesTag(rest)) {
            out.insert(written, 1, ' ');
            runStart_ = written + 1;
        }
        if (pgsql_ && !rest.empty() && rest.front() == '$' && isPgIdentChar(static_cast<unsigned char>(out.back()))) {
            out.push_back(' ');
        }
        appended(out, written);
    }

private:
    static bool allIdentChars(const std::string& out, std::size_t from) {
        for (std::size_t k = from; k < out.size(); ++k) {
            if (!isPgIdentChar(static_cast<unsigned char>(out[k]))) return false;
        }
        return true;
    }

    // Identifier characters up to a "$": the end of a tag. Stops at the first
    // other character, so the walks over all references stay linear.
    static bool closesTag(std::string_view rest) {
        std::size_t k = 0;
        while (k < rest.size() && isPgIdentChar(static_cast<unsigned char>(rest[k]))) ++k;
        return k < rest.size() && rest[k] == '$';
    }

    bool pgsql_;
    std::size_t runStart_ = 0;
};

SqlBound bindAt(std::string_view sql, const std::vector<SqlParamRef>& refs, const std::vector<RefSite>& sites,
                const json::object& params, std::string_view dialect, const SqlNameSet& untrusted) {
    std::vector<const json::value*> values(refs.size());
    std::string missing;
    for (std::size_t k = 0; k < refs.size(); ++k) {
        values[k] = params.if_contains(refs[k].name);
        if (values[k]) continue;
        if (!missing.empty()) missing += ", ";
        missing += refs[k].name;
    }
    if (!missing.empty()) throw SqlParamError("нет значения параметра: " + missing);

    std::string out;
    out.reserve(sql.size() + sql.size() / 4);
    Separator separator(dialect);
    std::size_t pos = 0;
    for (auto const& site : sites) {
        std::size_t const before = out.size();
        out.append(sql.data() + pos, site.start - pos);
        separator.appended(out, before);
        std::size_t const written =
            bindOne(out, refs[site.ref], *values[site.ref], site.assignment, dialect, untrusted);
        if (refs[site.ref].kind == "raw") {
            separator.appended(out, written);  // the author's own text, as it is
        } else {
            separator.keepApart(out, written, sql.substr(site.end));
        }
        pos = site.end;
    }
    out.append(sql.data() + pos, sql.size() - pos);
    return SqlBound{std::move(out)};
}

}  // namespace

SqlBound sqlBindParams(std::string_view sql, const json::object& params, std::string_view dialect,
                       const SqlNameSet& untrusted) {
    std::vector<RefSite> sites;
    std::vector<SqlParamRef> const refs = collectRefs(sql, dialect, &sites);
    return bindAt(sql, refs, sites, params, dialect, untrusted);
}

std::string sqlQueryWithParams(const json::object& request, std::string_view dialect) {
    std::string const query = textOr(request.if_contains("query"));
    std::string text(trim(query));
    if (text.empty()) return text;
    std::vector<RefSite> sites;
    std::vector<SqlParamRef> const refs = collectRefs(text, dialect, &sites);
    if (refs.empty()) return text;

    json::value const* paramsValue = request.if_contains("params");
    json::object const params = sqlParamsOf(paramsValue ? *paramsValue : json::value(nullptr));

    SqlNameSet untrusted;
    if (json::value const* u = request.if_contains("paramsUntrusted")) {
        if (u->is_bool() && u->get_bool()) {
            for (auto const& ref : refs) untrusted.insert(ref.name);
        } else if (u->is_array()) {
            for (auto const& item : u->get_array()) untrusted.insert(textOf(item));
        }
    }
    return bindAt(text, refs, sites, params, dialect, untrusted).sql;
}

std::string boundQuery(const json::object& request, std::string_view dialect) {
    try {
        return sqlQueryWithParams(request, dialect);
    } catch (const SqlParamError& e) {
        throw DataSourceException(e.message);
    }
}

}  // namespace tovrel
