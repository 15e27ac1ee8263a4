/*
 * Encodes and decodes standard Base64 with table lookups. Encoding writes each 3-byte group as
 * four characters through a table of every 12-bit character pair, and takes two groups per 8-byte
 * load where the input allows. Decoding maps characters back through a 256-entry table and refuses
 * any input that a canonical encoder would not have produced.
 */
#include "core/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace tovrel {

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

// Writes a 24-bit group as four characters: the high 12 bits pick the first pair, the low 12 bits
// the second.
inline void putGroup(std::uint32_t v, char* out) {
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
        // After the swap in[i] is the top byte on a little-endian host, so six input bytes sit in
        // bits 63 to 16; the two loaded bytes left over are read again by the next step, which
        // starts at i + 6.
        w = __builtin_bswap64(w);
        putGroup(static_cast<std::uint32_t>(w >> 40) & 0xFFFFFF, out);
        putGroup(static_cast<std::uint32_t>(w >> 16) & 0xFFFFFF, out + 4);
    }
    for (; i + 3 <= n; i += 3, out += 4)
        putGroup((std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2], out);
    std::size_t const rest = n - i;
    // One leftover byte carries 8 bits: putGroup fills all four slots and the last two are
    // overwritten with padding; two leftover bytes keep three characters and one '='.
    if (rest == 1) {
        std::uint32_t const v = std::uint32_t{in[i]} << 16;
        putGroup(v, out);
        out[2] = out[3] = '=';
    } else if (rest == 2) {
        std::uint32_t const v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
        putGroup(v, out);
        out[3] = '=';
    }
}

std::string base64Encode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    base64EncodeInto(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
    return out;
}

namespace {

constexpr std::array<std::int8_t, 256> makeTable() {
    std::array<std::int8_t, 256> t{};
    for (auto& x : t) x = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}

constexpr auto kTable = makeTable();

}  // namespace

std::optional<std::string> base64Decode(std::string_view text) {
    std::size_t len = text.size();
    // Padding is stripped only from a length that is a multiple of four; an input like "===="
    // shrinks to two '=' that the table then rejects.
    if (len % 4 == 0 && len > 0) {
        if (text[len - 1] == '=') --len;
        if (text[len - 1] == '=') --len;
    }
    if (len % 4 == 1) return std::nullopt;
    std::string out(len / 4 * 3 + 2, '\0');
    char* w = out.data();
    std::size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        auto const a = kTable[static_cast<unsigned char>(text[i])];
        auto const b = kTable[static_cast<unsigned char>(text[i + 1])];
        auto const c = kTable[static_cast<unsigned char>(text[i + 2])];
        auto const d = kTable[static_cast<unsigned char>(text[i + 3])];
        // The table marks foreign bytes with -1, so OR-ing the four entries is negative exactly
        // when one of them is foreign.
        if ((a | b | c | d) < 0) return std::nullopt;
        std::uint32_t const v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d);
        *w++ = static_cast<char>(v >> 16);
        *w++ = static_cast<char>((v >> 8) & 0xFF);
        *w++ = static_cast<char>(v & 0xFF);
    }
    std::size_t const rest = len - i;
    if (rest >= 2) {
        auto const a = kTable[static_cast<unsigned char>(text[i])];
        auto const b = kTable[static_cast<unsigned char>(text[i + 1])];
        if ((a | b) < 0) return std::nullopt;
        if (rest == 2) {
            if (b & 0x0F) return std::nullopt;  // stray bits: not canonical
            *w++ = static_cast<char>((a << 2) | (b >> 4));
        } else {
            auto const c = kTable[static_cast<unsigned char>(text[i + 2])];
            if (c < 0 || (c & 0x03)) return std::nullopt;
            *w++ = static_cast<char>((a << 2) | (b >> 4));
            *w++ = static_cast<char>(((b & 0x0F) << 4) | (c >> 2));
        }
    }
    out.resize(static_cast<std::size_t>(w - out.data()));
    return out;
}

}  // namespace tovrel
