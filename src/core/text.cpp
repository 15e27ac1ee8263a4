/*
 * Decodes UTF-8 one character at a time through decodeOne, and builds validation, lenient repair,
 * UTF-16 length and prefix, UTF-16 ordering and white-space trimming on it. Because decodeOne is
 * the single rule for what is malformed, every function agrees: a malformed maximal prefix is one
 * U+FFFD and counts as one UTF-16 unit. isValidUtf8 and utf16Compare skip ASCII bytes without
 * decoding, since each such byte is a whole character.
 */
#include "core/text.h"

#include <cstdint>
#include <cstring>

namespace tovrel {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one character at s[i]. Returns the number of bytes it spans; on a
// malformed sequence, returns the length of its maximal valid prefix (at
// least 1) and sets ok to false, so one U+FFFD stands for the whole prefix.
std::size_t decodeOne(std::string_view s, std::size_t i, char32_t& cp, bool& ok) {
    auto const b0 = static_cast<unsigned char>(s[i]);
    ok = true;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    // Lead bytes C0 and C1 could only start overlong two-byte forms, and F5 and above would exceed
    // the Unicode range, so they fall to the else branch as a one-byte error.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        // The narrowed second-byte range rejects overlong three-byte forms after E0 and, with hi
        // below, surrogates after ED.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        // F0 likewise needs a second byte that excludes overlong four-byte forms, and F4 one that
        // keeps the result at or below U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        ok = false;
        cp = kReplacement;
        return 1;
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        // A sequence cut off by the end of the text is malformed; k then counts the lead byte plus
        // the continuations it did have.
        if (i + k >= s.size()) break;
        auto const b = static_cast<unsigned char>(s[i + k]);
        unsigned char const l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Example: E0 80 stops at k = 1 because 80 is below A0, so one byte is consumed and the next
    // call starts at 80; E2 82 AC accumulates 2, then 0x82, then 0x20AC, and returns 3.
    if (k <= need) {
        ok = false;
        cp = kReplacement;
        return k;
    }
    return need + 1;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The first UTF-16 code unit of a character, which is what decides the
// order of two texts at their first differing character.
std::uint32_t firstUnit(char32_t cp) {
    // Example: U+1F600 gives 0xD83D, which is below U+FFFD, so it sorts first here although its
    // code point is larger.
    return cp >= 0x10000 ? 0xD800 + ((cp - 0x10000) >> 10) : cp;
}

bool isSpace(char32_t c) {
    return (c >= 9 && c <= 13) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

}  // namespace

bool isValidUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // ASCII runs are the common case: eight bytes at a time.
        while (i + 8 <= s.size()) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            if (w & 0x8080808080808080ull) break;
            i += 8;
        }
        while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
        if (i == s.size()) break;
        char32_t cp;
        bool ok;
        i += decodeOne(s, i, cp, ok);
        if (!ok) return false;
    }
    return true;
}

std::string sanitizeUtf8(std::string_view s) {
    // Valid input, the usual case, is copied after one pass of the fast checker, with no
    // per-character decoding.
    if (isValidUtf8(s)) return std::string(s);
    std::string out;
    // A U+FFFD takes three bytes where the bad prefix may take one, so the output can exceed the
    // input; the reserve is only slack and append grows past it as needed.
    out.reserve(s.size() + 8);
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        bool ok;
        std::size_t const n = decodeOne(s, i, cp, ok);
        if (ok) {
            out.append(s.substr(i, n));
        } else {
            appendUtf8(out, kReplacement);
        }
        i += n;
    }
    return out;
}

std::size_t utf16Length(std::string_view s) {
    std::size_t units = 0, i = 0;
    while (i < s.size()) {
        char32_t cp;
        bool ok;
        i += decodeOne(s, i, cp, ok);
        // A malformed prefix leaves cp at U+FFFD, so it counts as one unit.
        units += cp >= 0x10000 ? 2 : 1;
    }
    return units;
}

std::string_view utf16Prefix(std::string_view s, std::size_t units) {
    std::size_t taken = 0, i = 0;
    while (i < s.size()) {
        char32_t cp;
        bool ok;
        std::size_t const n = decodeOne(s, i, cp, ok);
        std::size_t const u = cp >= 0x10000 ? 2 : 1;
        // Example: "a" followed by U+1F600 with units = 2 takes "a", then stops because 1 + 2 > 2,
        // returning "a" instead of half a surrogate pair.
        if (taken + u > units) break;
        taken += u;
        i += n;
    }
    return s.substr(0, i);
}

int utf16Compare(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        // Equal ASCII bytes are equal characters, so they are skipped without decoding; any other
        // byte starts a full decode on both sides.
        if (a[i] == b[j] && static_cast<unsigned char>(a[i]) < 0x80) {
            ++i;
            ++j;
            continue;
        }
        char32_t ca, cb;
        bool oka, okb;
        std::size_t const na = decodeOne(a, i, ca, oka);
        std::size_t const nb = decodeOne(b, j, cb, okb);
        if (ca != cb) {
            auto const ua = firstUnit(ca), ub = firstUnit(cb);
            if (ua != ub) return ua < ub ? -1 : 1;
            return ca < cb ? -1 : 1;  // same lead surrogate: order by code point
        }
        // This also runs when only one side is malformed and the other is a real U+FFFD, since
        // both decode to the same value.
        if (!oka || !okb) {
            // Both malformed: keep the order total and stable by raw bytes.
            int const c = a.substr(i, na).compare(b.substr(j, nb));
            if (c != 0) return c < 0 ? -1 : 1;
        }
        i += na;
        j += nb;
    }
    // A text that is a proper prefix of the other sorts first.
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        char32_t cp;
        bool ok;
        std::size_t const n = decodeOne(s, begin, cp, ok);
        // A malformed sequence stops the scan, so it is never trimmed as white space.
        if (!ok || !isSpace(cp)) break;
        begin += n;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last character.
        std::size_t start = end - 1;
        // The walk back covers at most three continuation bytes, the most any character has, and
        // never crosses begin.
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4)
            --start;
        char32_t cp;
        bool ok;
        std::size_t const n = decodeOne(s, start, cp, ok);
        // If decoding from that start does not end exactly at end, the tail is malformed or a
        // stray continuation run, and trimming stops there.
        if (!ok || start + n != end || !isSpace(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

}  // namespace tovrel
