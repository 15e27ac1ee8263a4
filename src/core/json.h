// The agent's JSON writer and the reading rules shared by the configuration
// and the request arguments. Boost.JSON is the value model and the parser;
// all JSON text the agent writes comes from here: compact, members in
// insertion order, numbers per formatNum, and always valid UTF-8.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel {

namespace json = boost::json;

std::string jsonStringify(const json::value& v);
void _stringify(const json::value& v, std::string& out);

// Appends the text as a JSON string. Malformed UTF-8 is written as U+FFFD so
// that nothing the agent sends is ever invalid.
void _encodeJsonString(std::string_view text, std::string& out);
std::string _encodeJsonString(std::string_view text);

std::string formatNum(double d);
std::string formatNum(std::int64_t i);
std::string formatNum(std::uint64_t u);

// The usual text form of a value: a string as written, numbers by formatNum,
// true/false, "null"; lists and maps as compact JSON.
std::string textOf(const json::value& v);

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
