/*
 * Draws bytes from OpenSSL's generator and shapes them into UUIDs and alphanumeric names. Both
 * makers go through random_bytes, so a failing source reaches their callers as an exception.
 * is_uuid draws nothing and checks form alone.
 */
#include "util/random.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>

#include <openssl/rand.h>

namespace util {

void random_bytes(void* buffer, std::size_t size) {
    if (RAND_bytes(static_cast<unsigned char*>(buffer), static_cast<int>(size)) != 1)
        throw std::runtime_error("the system random source failed");
}

std::string uuid_v4() {
    std::array<std::uint8_t, 16> b{};
    random_bytes(b.data(), b.size());
    // The high half of byte 6 becomes the version, 4: a drawn 0xA7 turns into 0x47.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    // The top two bits become the variant, binary 10: 0xFF turns into 0xBF.
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Hyphens before these bytes land at text positions 8, 13, 18 and 23, the ones is_uuid
        // tests.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0f];
    }
    return out;
}

std::string random_alnum(std::size_t n) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    out.reserve(n);
    // Rejected bytes leave a round short, so rounds of 32 go on until n characters are there.
    while (out.size() < n) {
        std::array<std::uint8_t, 32> bytes{};
        random_bytes(bytes.data(), bytes.size());
        for (auto byte : bytes) {
            // 62 * 4 = 248: reject the top values so every character is equally likely.
            if (byte >= 248 || out.size() == n) continue;
            out += alphabet[byte % alphabet.size()];
        }
    }
    return out;
}

bool is_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace util
