/*
 * Turns column values into JSON that the cloud link can carry. fromUnixMicros splits a microsecond
 * count into a day number and the time within that day, then derives the calendar fields. isoTime
 * writes a DbTime as text. The local convert function visits each alternative of the DbValue
 * variant: JSON values pass through unchanged, bytes and binary raw values become "base64:" text,
 * times become ISO text, text raw values become UTF-8 text, and lists are converted item by item
 * through recursion. sqlJsonValue and pgJsonValue both call convert, so they give the same result
 * for every kind.
 */
#include "sql/sql_values.h"

#include "core/base64.h"
#include "core/text.h"

#include <cstdio>

namespace tovrel {

DbTime DbTime::fromUnixMicros(std::int64_t micros, bool utc) {
    constexpr std::int64_t kDay = 86400LL * 1000000;
    // Integer division truncates toward zero, so a negative count leaves a negative rest that the
    // next step corrects.
    std::int64_t days = micros / kDay;
    std::int64_t rest = micros % kDay;
    // Moves a negative rest into the previous day. For example, micros = -1 gives days 0 and rest
    // -1; after this step days is -1 and rest is kDay - 1, which is 1969-12-31 23:59:59.999999.
    if (rest < 0) {
        rest += kDay;
        --days;
    }
    // Civil date from a day count (Howard Hinnant's algorithm).
    std::int64_t const z = days + 719468;
    std::int64_t const era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t const doe = z - era * 146097;
    std::int64_t const yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t const doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t const mp = (5 * doy + 2) / 153;
    std::int64_t const d = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t const m = mp < 10 ? mp + 3 : mp - 9;
    DbTime t;
    t.year = static_cast<std::int32_t>(yoe + era * 400 + (m <= 2 ? 1 : 0));
    t.month = static_cast<std::uint8_t>(m);
    t.day = static_cast<std::uint8_t>(d);
    // rest is in the range 0 to kDay - 1 here, so the hour is 0 to 23 and each narrowing cast
    // keeps its value.
    std::int64_t const secs = rest / 1000000;
    t.hour = static_cast<std::uint8_t>(secs / 3600);
    t.minute = static_cast<std::uint8_t>(secs / 60 % 60);
    t.second = static_cast<std::uint8_t>(secs % 60);
    t.microsecond = static_cast<std::uint32_t>(rest % 1000000);
    t.utc = utc;
    return t;
}

std::string isoTime(const DbTime& t) {
    char buf[64];
    int n = 0;
    std::int64_t const y = t.year;
    // Years from -9999 to 9999 are padded to four digits, and a minus sign is added only when the
    // year is negative. For example, year -5 becomes "-0005".
    if (y >= -9999 && y <= 9999) {
        n = std::snprintf(buf, sizeof buf, "%s%04lld", y < 0 ? "-" : "", static_cast<long long>(y < 0 ? -y : y));
    } else {
        // Years outside that range always get a sign and six digits. For example, 12345 becomes
        // "+012345" and -10000 becomes "-010000".
        n = std::snprintf(buf, sizeof buf, "%c%06lld", y < 0 ? '-' : '+', static_cast<long long>(y < 0 ? -y : y));
    }
    std::string out(buf, static_cast<std::size_t>(n));
    // Milliseconds are always written. For example, microsecond 123456 gives ".123" here.
    n = std::snprintf(buf, sizeof buf, "-%02u-%02uT%02u:%02u:%02u.%03u", unsigned{t.month}, unsigned{t.day},
                      unsigned{t.hour}, unsigned{t.minute}, unsigned{t.second}, t.microsecond / 1000 % 1000);
    out.append(buf, static_cast<std::size_t>(n));
    // The last three digits are appended only when they are not zero. So 123456 ends as ".123456",
    // while 123000 stays ".123".
    if (unsigned const micros = t.microsecond % 1000; micros != 0) {
        n = std::snprintf(buf, sizeof buf, "%03u", micros);
        out.append(buf, static_cast<std::size_t>(n));
    }
    if (t.utc) out.push_back('Z');
    return out;
}

namespace {

json::value base64Text(std::string_view bytes) {
    std::string out = "base64:";
    out += base64Encode(bytes);
    return json::value(std::move(out));
}

json::value convert(const DbValue& value) {
    struct Visitor {
        json::value operator()(const json::value& j) const { return j; }
        json::value operator()(const DbBytes& b) const { return base64Text(b.bytes); }
        json::value operator()(const DbTime& t) const { return json::value(isoTime(t)); }
        json::value operator()(const PgRaw& raw) const {
            if (raw.binary) return base64Text(raw.bytes);
            // Valid UTF-8 is kept byte for byte. Only invalid text goes through sanitizeUtf8.
            if (isValidUtf8(raw.bytes)) return json::value(raw.bytes);
            return json::value(sanitizeUtf8(raw.bytes));
        }
        json::value operator()(const DbList& list) const {
            // Every array stays an array; integer arrays are numbers, not bytes.
            json::array out;
            out.reserve(list.size());
            // Recursion through convert lets nested lists keep their nesting in the JSON output.
            for (auto const& item : list) out.push_back(convert(item));
            return out;
        }
    };
    return std::visit(Visitor{}, value.v);
}

}  // namespace

json::value sqlJsonValue(const DbValue& value) { return convert(value); }

json::value pgJsonValue(const DbValue& value) { return convert(value); }

}  // namespace tovrel
