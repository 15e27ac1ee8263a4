#include "core/base64.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>

namespace tovrel {

std::string base64Encode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    if (bytes.empty()) return out;
    // EVP_EncodeBlock takes an int length: go in large whole-triple blocks.
    constexpr std::size_t kBlock = 3 * (1 << 26);
    std::size_t in = 0, at = 0;
    while (in < bytes.size()) {
        std::size_t const n = std::min(kBlock, bytes.size() - in);
        int const w = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                      reinterpret_cast<const unsigned char*>(bytes.data() + in),
                                      static_cast<int>(n));
        in += n;
        at += static_cast<std::size_t>(w);
    }
    return out;
}

namespace {

constexpr std::array<std::int8_t, 256> makeTable() {
    std::array<std::int8_t, 256> t{};
    for (auto& x : t) x = -1;
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}

constexpr auto kTable = makeTable();

}  // namespace

std::optional<std::string> base64Decode(std::string_view text) {
    std::size_t len = text.size();
    if (len % 4 == 0 && len > 0) {
        if (text[len - 1] == '=') --len;
        if (text[len - 1] == '=') --len;
    }
    if (len % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(len / 4 * 3 + 2);
    std::size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        auto const a = kTable[static_cast<unsigned char>(text[i])];
        auto const b = kTable[static_cast<unsigned char>(text[i + 1])];
        auto const c = kTable[static_cast<unsigned char>(text[i + 2])];
        auto const d = kTable[static_cast<unsigned char>(text[i + 3])];
        if ((a | b | c | d) < 0) return std::nullopt;
        std::uint32_t const v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d);
        out.push_back(static_cast<char>(v >> 16));
        out.push_back(static_cast<char>((v >> 8) & 0xFF));
        out.push_back(static_cast<char>(v & 0xFF));
    }
    std::size_t const rest = len - i;
    if (rest >= 2) {
        auto const a = kTable[static_cast<unsigned char>(text[i])];
        auto const b = kTable[static_cast<unsigned char>(text[i + 1])];
        if ((a | b) < 0) return std::nullopt;
        if (rest == 2) {
            if (b & 0x0F) return std::nullopt;  // stray bits: not canonical
            out.push_back(static_cast<char>((a << 2) | (b >> 4)));
        } else {
            auto const c = kTable[static_cast<unsigned char>(text[i + 2])];
            if (c < 0 || (c & 0x03)) return std::nullopt;
            out.push_back(static_cast<char>((a << 2) | (b >> 4)));
            out.push_back(static_cast<char>(((b & 0x0F) << 4) | (c >> 2)));
        }
    }
    return out;
}

}  // namespace tovrel
