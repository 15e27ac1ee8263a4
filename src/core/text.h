// Text helpers. Strings are UTF-8 inside the agent, but the behaviour counts
// and orders UTF-16 code units in places; those counts live here so no caller
// ever counts bytes where units are meant.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovrel {

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool isValidUtf8(std::string_view s);

// Decodes leniently: every malformed sequence becomes U+FFFD.
std::string sanitizeUtf8(std::string_view s);

// Number of UTF-16 code units of the text (malformed bytes count as U+FFFD).
std::size_t utf16Length(std::string_view s);

// The longest prefix of s that holds at most `units` UTF-16 code units and
// does not split a character.
std::string_view utf16Prefix(std::string_view s, std::size_t units);

// Three-way comparison of two UTF-8 texts in UTF-16 code-unit order.
int utf16Compare(std::string_view a, std::string_view b);
inline bool utf16Less(std::string_view a, std::string_view b) { return utf16Compare(a, b) < 0; }

// Trims ASCII and Unicode white space the way the cloud's texts expect
// (space, tab, line breaks, NBSP and the other Unicode spaces).
std::string_view trim(std::string_view s);

}  // namespace tovrel
