// The agent's JSON writer and the reading rules shared by the configuration
// and the request arguments. Boost.JSON is the value model and the parser;
// all JSON text the agent writes comes from here: compact, members in
// insertion order, numbers per formatNum, and always valid UTF-8.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <deque>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel {

namespace json = boost::json;

std::string jsonStringify(const json::value& v);
// Objects and arrays are taken as they are: passing one where a value is
// expected would copy it whole first.
std::string jsonStringify(const json::object& o);
std::string jsonStringify(const json::array& a);
void _stringify(const json::value& v, std::string& out);
void _stringify(const json::object& o, std::string& out);
void _stringify(const json::array& a, std::string& out);

// Appends the text as a JSON string. Malformed UTF-8 is written as U+FFFD so
// that nothing the agent sends is ever invalid.
void _encodeJsonString(std::string_view text, std::string& out);
std::string _encodeJsonString(std::string_view text);

std::string formatNum(double d);
std::string formatNum(std::int64_t i);
std::string formatNum(std::uint64_t u);

// A frame's text in pieces, for writing without one big copy: long strings
// that need no escaping are referenced in place (so the value must outlive
// the pieces), everything else is written into owned buffers.
struct JsonPieces {
    std::deque<std::string> owned;
    std::vector<std::string_view> pieces;
    std::size_t size() const;
};
JsonPieces jsonStringifyPieces(const json::object& o);

// The usual text form of a value: a string as written, numbers by formatNum,
// true/false, "null"; lists and maps as compact JSON.
std::string textOf(const json::value& v);

// The name of a value's JSON type, for type errors: "null", "bool",
// "number", "string", "array" or "object".
const char* jsonTypeName(const json::value& v);

// The text of an optional member: absent or null give the default.
std::string textOr(const json::value* v, std::string_view fallback = "");

// A JSON number truncated toward zero (clamped to 64 bits); nullopt for
// anything that is not a number.
std::optional<std::int64_t> truncatedInt(const json::value& v);
std::optional<std::int64_t> truncatedInt(const json::value* v);

// Parses frame or file text. Depth is bounded so hostile nesting can neither
// exhaust the stack here nor in the recursive writer.
json::value parseJson(std::string_view text, boost::system::error_code& ec);

inline constexpr std::size_t kMaxJsonDepth = 1000;

}  // namespace tovrel
