/*
 * Encodes bytes as padded standard Base64 into a caller buffer, which must hold 4 * ceil(n / 3)
 * characters. A table holding every 12-bit value's two characters lets each 3-byte group be
 * written with two copies.
 */
#include "files/fs_detail.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace tovrel::files::detail {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every 12-bit value as its two output characters: one lookup per half of
// a 3-byte group.
constexpr std::array<char, 8192> makePairs() {
    std::array<char, 8192> t{};
    for (int v = 0; v < 4096; ++v) {
        t[2 * v] = kAlphabet[v >> 6];
        t[2 * v + 1] = kAlphabet[v & 63];
    }
    return t;
}

constexpr auto kPairs = makePairs();

inline void putGroup(std::uint32_t v, char* out) {
    // The group's high and low 12 bits each pick a character pair; callers pass values below 2^24.
    std::memcpy(out, &kPairs[2 * (v >> 12)], 2);
    std::memcpy(out + 2, &kPairs[2 * (v & 0xFFF)], 2);
}

}  // namespace

void base64EncodeInto(const unsigned char* in, std::size_t n, char* out) {
    std::size_t i = 0;
    // Two groups per 8-byte load while at least 8 bytes remain readable.
    for (; i + 8 <= n; i += 6, out += 8) {
        std::uint64_t w;
        std::memcpy(&w, in + i, 8);
        // After the swap the first input byte is the top byte, so bits 63 to 40 hold bytes 0 to 2
        // and bits 39 to 16 hold bytes 3 to 5.
        w = __builtin_bswap64(w);
        putGroup(static_cast<std::uint32_t>(w >> 40) & 0xFFFFFF, out);
        putGroup(static_cast<std::uint32_t>(w >> 16) & 0xFFFFFF, out + 4);
    }
    for (; i + 3 <= n; i += 3, out += 4)
        putGroup((std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2], out);
    std::size_t const rest = n - i;
    if (rest == 1) {
        std::uint32_t const v = std::uint32_t{in[i]} << 16;
        putGroup(v, out);
        // The zero-filled group still yields two real characters before the padding; example: the
        // single byte 0x4D gives TQ==.
        out[2] = out[3] = '=';
    } else if (rest == 2) {
        std::uint32_t const v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
        putGroup(v, out);
        out[3] = '=';
    }
}

}  // namespace tovrel::files::detail
