// Column values as the database clients deliver them, and their conversion to
// values the cloud link can carry. The JSON model has no bytes, no times and
// no "undecoded" values, so those three kinds live here and are turned into
// text on the way out; everything the JSON model already holds passes as is.
#pragma once

#include "core/json.h"

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace tovrel {

// A byte string (bytea, MySQL binary and blob columns).
struct DbBytes {
    std::string bytes;
};

// A point in time as wall-clock fields, so that years outside 0..9999 and a
// local time (no zone) keep exactly what the server sent.
struct DbTime {
    std::int32_t year = 1970;  // may be negative or beyond 9999
    std::uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
    std::uint32_t microsecond = 0;  // 0..999999
    bool utc = false;

    // From microseconds since 1970-01-01 00:00:00 (proleptic Gregorian).
    static DbTime fromUnixMicros(std::int64_t micros, bool utc);
};

// A value the PostgreSQL client left undecoded: its raw bytes in the
// server's text form (binary == false) or binary form (binary == true).
struct PgRaw {
    std::string bytes;
    bool binary = false;
};

struct DbValue;
using DbList = std::vector<DbValue>;

// One column value: a JSON value, one of the kinds above, or an array of
// column values (any element type).
struct DbValue {
    std::variant<json::value, DbBytes, DbTime, PgRaw, DbList> v;

    DbValue() : v(json::value(nullptr)) {}
    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, DbValue> &&
                 std::is_constructible_v<decltype(v), T &&>)
    DbValue(T&& x) : v(std::forward<T>(x)) {}
};

// ISO 8601 text: four-digit years (signed six digits outside -9999..9999),
// milliseconds always, microseconds only when not zero, "Z" only for UTC.
std::string isoTime(const DbTime& t);

// Bytes become "base64:" text, times ISO text, arrays JSON arrays of their
// converted items (an integer array stays numbers), JSON values unchanged.
// Undecoded PostgreSQL values are converted as pgJsonValue does.
json::value sqlJsonValue(const DbValue& value);

// The PostgreSQL client's view: text-form bytes become text (strict UTF-8,
// else with U+FFFD for each malformed sequence), binary-form bytes "base64:".
json::value pgJsonValue(const DbValue& value);

}  // namespace tovrel
