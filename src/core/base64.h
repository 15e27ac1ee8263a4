// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel {

std::string base64Encode(std::string_view bytes);

// Encodes n bytes into out, which must hold 4 * ((n + 2) / 3) characters;
// lets a caller encode a large file in chunks of whole 3-byte groups.
void base64EncodeInto(const unsigned char* in, std::size_t n, char* out);

// Decodes standard Base64. The final "=" padding may be left out; any other
// deviation (foreign characters, white space, bad length, stray bits) is
// refused with nullopt.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace tovrel
