/*
 * Writes boost::json values as compact JSON text with its own number formatting and a fast
 * escaping path, and converts JSON values to plain text or integers for callers that read loosely
 * typed input. Strings are escaped after invalid UTF-8 was replaced through sanitizeUtf8.
 * jsonStringifyPieces yields the same text as a list of views into bounded owned buffers and into
 * long source strings, so those strings are not copied; parseJson caps nesting at kMaxJsonDepth.
 */
#include "core/json.h"

#include "core/text.h"

#include <boost/json/parser.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <limits>

namespace tovrel {

namespace {

void appendInt(std::string& out, std::int64_t i) {
    // 24 bytes hold the 20 characters of the longest 64-bit value.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out.append(buf, r.ptr);
}

void appendUInt(std::string& out, std::uint64_t u) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, u);
    out.append(buf, r.ptr);
}

// NaN and the infinities come out as bare words only through formatNum; _stringify writes null for
// them instead.
void appendDouble(std::string& out, double d) {
    if (std::isnan(d)) {
        out += "NaN";
        return;
    }
    if (std::isinf(d)) {
        out += d < 0 ? "-Infinity" : "Infinity";
        return;
    }
    if (d == std::trunc(d)) {
        // Whole numbers are written as integers; -0.0 becomes 0.
        if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
            appendInt(out, static_cast<std::int64_t>(d));
        } else {
            char buf[400];
            int const n = std::snprintf(buf, sizeof buf, "%.0f", d);
            out.append(buf, static_cast<std::size_t>(n));
        }
        return;
    }
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, d);  // shortest round trip
    out.append(buf, r.ptr);
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string formatNum(double d) {
    std::string out;
    appendDouble(out, d);
    return out;
}

std::string formatNum(std::int64_t i) {
    std::string out;
    appendInt(out, i);
    return out;
}

std::string formatNum(std::uint64_t u) {
    std::string out;
    appendUInt(out, u);
    return out;
}

namespace {

// Bytes that cannot stand in a JSON string as they are.
constexpr std::array<bool, 256> makeEscapeTable() {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    t['"'] = t['\\'] = true;
    return t;
}

constexpr auto kNeedsEscape = makeEscapeTable();

// Eight bytes at a time: true when any of them is a control byte, a double
// quote or a backslash.
inline bool wordNeedsEscape(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    auto const hasZero = [&](std::uint64_t x) { return (x - ones) & ~x & highs; };
    // The subtraction sets a byte's high bit when that byte is below 0x20; XOR with a repeated
    // quote or backslash turns a matching byte into zero, which the same borrow test then finds.
    std::uint64_t const below20 = (w - ones * 0x20) & ~w & highs;
    return (below20 | hasZero(w ^ (ones * '"')) | hasZero(w ^ (ones * '\\'))) != 0;
}

// The length of the leading run that can be copied as it is.
std::size_t plainRun(std::string_view text, std::size_t from) {
    std::size_t i = from;
    while (i + 8 <= text.size()) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + i, 8);
        if (wordNeedsEscape(w)) break;
        i += 8;
    }
    while (i < text.size() && !kNeedsEscape[static_cast<unsigned char>(text[i])]) ++i;
    return i - from;
}

}  // namespace

void _encodeJsonString(std::string_view text, std::string& out) {
    std::string sanitized;
    if (!isValidUtf8(text)) {
        sanitized = sanitizeUtf8(text);
        text = sanitized;
    }
    // Leave room to grow: an exact reserve here would make the next append
    // to a large frame reallocate and copy everything once more.
    std::size_t const need = out.size() + text.size() + 2;
    if (out.capacity() < need) out.reserve(need + need / 8 + 64);
    out.push_back('"');
    std::size_t run = 0;  // start of the pending run of bytes copied as they are
    // Each step jumps to the next byte needing escape: for a"b plainRun gives 1, so "a" is
    // appended, then the escaped quote, then the loop skips past the final plain run and the
    // closing append adds "b".
    for (std::size_t i = plainRun(text, 0); i < text.size(); i += 1 + plainRun(text, i + 1)) {
        auto const c = static_cast<unsigned char>(text[i]);
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
        }
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
}

std::string _encodeJsonString(std::string_view text) {
    std::string out;
    _encodeJsonString(text, out);
    return out;
}

void _stringify(const json::value& v, std::string& out) {
    switch (v.kind()) {
        case json::kind::null: out += "null"; break;
        case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
        case json::kind::int64: appendInt(out, v.get_int64()); break;
        case json::kind::uint64: appendUInt(out, v.get_uint64()); break;
        case json::kind::double_: {
            double const d = v.get_double();
            // JSON has no text for these; null keeps the output readable.
            if (std::isfinite(d)) {
                appendDouble(out, d);
            } else {
                out += "null";
            }
            break;
        }
        case json::kind::string: _encodeJsonString(v.get_string(), out); break;
        case json::kind::array: _stringify(v.get_array(), out); break;
        case json::kind::object: _stringify(v.get_object(), out); break;
    }
}

void _stringify(const json::array& a, std::string& out) {
    out.push_back('[');
    bool first = true;
    for (auto const& item : a) {
        if (!first) out.push_back(',');
        first = false;
        _stringify(item, out);
    }
    out.push_back(']');
}

void _stringify(const json::object& o, std::string& out) {
    out.push_back('{');
    bool first = true;
    for (auto const& member : o) {
        if (!first) out.push_back(',');
        first = false;
        _encodeJsonString(member.key(), out);
        out.push_back(':');
        _stringify(member.value(), out);
    }
    out.push_back('}');
}

std::string jsonStringify(const json::value& v) {
    std::string out;
    _stringify(v, out);
    return out;
}

std::string jsonStringify(const json::object& o) {
    std::string out;
    _stringify(o, out);
    return out;
}

std::string jsonStringify(const json::array& a) {
    std::string out;
    _stringify(a, out);
    return out;
}

namespace {

// Strings at least this long go out in place when they need no escaping.
constexpr std::size_t kInPlace = 64 * 1024;
constexpr std::size_t kBufferSize = 1024 * 1024;

// Appends JSON text to owned buffers and records finished buffers and long source strings in
// pieces; since some pieces view the source, the result is valid only while the source object
// lives.
struct PieceWriter {
    JsonPieces& out;
    std::string* current = nullptr;

    // Owned text goes into buffers of bounded size, so a result of many
    // small strings never reallocates and copies one huge buffer.
    std::string& buf() {
        // The size check comes before each write, so a buffer may pass kBufferSize by the length
        // of one write.
        if (current != nullptr && current->size() >= kBufferSize) flush();
        if (current == nullptr) {
            current = &out.owned.emplace_back();
            current->reserve(kBufferSize + kInPlace);
        }
        return *current;
    }
    void flush() {
        // Empty buffers add no piece; current is cleared so the next write opens a fresh buffer.
        if (current != nullptr && !current->empty()) out.pieces.emplace_back(*current);
        current = nullptr;
    }
    void value(const json::value& v) {
        switch (v.kind()) {
            case json::kind::string: string(v.get_string()); break;
            case json::kind::array: {
                buf().push_back('[');
                bool first = true;
                for (auto const& item : v.get_array()) {
                    if (!first) buf().push_back(',');
                    first = false;
                    value(item);
                }
                buf().push_back(']');
                break;
            }
            case json::kind::object: object(v.get_object()); break;
            default: _stringify(v, buf());
        }
    }
    void object(const json::object& o) {
        buf().push_back('{');
        bool first = true;
        for (auto const& m : o) {
            if (!first) buf().push_back(',');
            first = false;
            _encodeJsonString(m.key(), buf());
            buf().push_back(':');
            value(m.value());
        }
        buf().push_back('}');
    }
    void string(std::string_view s) {
        // Only a string of at least 64 KiB that is valid UTF-8 and needs no escaping is referenced
        // in place; anything else is escaped into the buffer.
        if (s.size() < kInPlace || plainRun(s, 0) != s.size() || !isValidUtf8(s)) {
            _encodeJsonString(s, buf());
            return;
        }
        buf().push_back('"');
        // The buffer holding the opening quote is flushed first so pieces keep text order: a
        // buffer ending in a quote, the string's own view, then a new buffer starting with the
        // closing quote.
        flush();
        out.pieces.push_back(s);
        buf().push_back('"');
    }
};

}  // namespace

std::size_t JsonPieces::size() const {
    std::size_t n = 0;
    for (auto p : pieces) n += p.size();
    return n;
}

JsonPieces jsonStringifyPieces(const json::object& o) {
    JsonPieces out;
    PieceWriter w{out};
    w.object(o);
    // The last buffer is listed only by this final flush.
    w.flush();
    return out;
}

// Strings come back without quotes or escaping, numbers via formatNum (2.0 gives "2"), null and
// booleans as their words, arrays and objects as JSON text.
std::string textOf(const json::value& v) {
    switch (v.kind()) {
        case json::kind::string: return std::string(v.get_string());
        case json::kind::null: return "null";
        case json::kind::bool_: return v.get_bool() ? "true" : "false";
        case json::kind::int64: return formatNum(v.get_int64());
        case json::kind::uint64: return formatNum(v.get_uint64());
        case json::kind::double_: return formatNum(v.get_double());
        default: return jsonStringify(v);
    }
}

// All three numeric kinds report "number", matching JSON's single number type.
const char* jsonTypeName(const json::value& v) {
    switch (v.kind()) {
        case json::kind::null: return "null";
        case json::kind::bool_: return "bool";
        case json::kind::int64:
        case json::kind::uint64:
        case json::kind::double_: return "number";
        case json::kind::string: return "string";
        case json::kind::array: return "array";
        case json::kind::object: return "object";
    }
    return "?";
}

// An absent or null value gives the fallback; any other value goes through textOf, so 5 gives "5".
std::string textOr(const json::value* v, std::string_view fallback) {
    if (v == nullptr || v->is_null()) return std::string(fallback);
    return textOf(*v);
}

// Doubles are truncated toward zero and saturate, so -3.7 gives -3 and 1e30 or Infinity gives the
// int64 maximum; unsigned values past that maximum saturate too; NaN, strings, booleans, null,
// arrays and objects give nullopt.
std::optional<std::int64_t> truncatedInt(const json::value& v) {
    switch (v.kind()) {
        case json::kind::int64: return v.get_int64();
        case json::kind::uint64: {
            auto const u = v.get_uint64();
            return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       ? std::numeric_limits<std::int64_t>::max()
                       : static_cast<std::int64_t>(u);
        }
        case json::kind::double_: {
            double const d = std::trunc(v.get_double());
            if (std::isnan(d)) return std::nullopt;
            if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
            if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
            return static_cast<std::int64_t>(d);
        }
        default: return std::nullopt;
    }
}

std::optional<std::int64_t> truncatedInt(const json::value* v) {
    if (v == nullptr) return std::nullopt;
    return truncatedInt(*v);
}

json::value parseJson(std::string_view text, boost::system::error_code& ec) {
    json::parse_options opts;
    opts.max_depth = kMaxJsonDepth;
    // Input nested deeper than kMaxJsonDepth fails with an error code; on any error the result is
    // null and ec holds the reason.
    json::parser p({}, opts);
    p.write(text.data(), text.size(), ec);
    if (ec) return nullptr;
    return p.release();
}

}  // namespace tovrel
