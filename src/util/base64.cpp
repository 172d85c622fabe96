/*
 * Converts between bytes and base64 text through a small bit buffer: input is shifted in at the
 * low end and finished groups are taken from above the bits still pending. Encoding writes the
 * URL-safe alphabet only, while decoding accepts both.
 */
#include "util/base64.hpp"

#include <cstdint>

namespace util {

namespace {

constexpr std::string_view url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

}  // namespace

std::string base64url(std::span<const unsigned char> bytes) {
    std::string out;
    // Four thirds of the size, rounded up: 1, 2 and 3 bytes need 2, 3 and 4 characters.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const auto byte : bytes) {
        // Old bits fall off the top harmlessly, since only the lowest `bits` bits are still
        // wanted.
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += url_alphabet[(buffer >> bits) & 0x3F];
        }
    }
    // Pads the last group with zero bits: 0xFF gives "_", then its remaining two bits become
    // 110000, "w".
    if (bits > 0) out += url_alphabet[(buffer << (6 - bits)) & 0x3F];
    return out;
}

std::string base64url(std::string_view bytes) {
    return base64url(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

std::optional<std::string> decode_base64_any(std::string_view text) {
    while (text.ends_with('=')) text.remove_suffix(1);
    // A single left-over character carries six bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : text) {
        const int value = sextet(c);
        if (value < 0) return std::nullopt;
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

}  // namespace util
