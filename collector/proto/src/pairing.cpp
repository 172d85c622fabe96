/*
 * Turns a typed pairing code into a secret half and a fingerprint half, and checks the latter
 * against a hex fingerprint by re-encoding that fingerprint's leading 40 bits in the same
 * alphabet.
 */
#include "pairing.hpp"

#include <cstdint>

namespace kel_collector_proto::pairing {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<Code> Code::parse(std::string_view typed) {
    std::string normal;
    for (char c : typed) {
        if (c == ' ' || c == '\t' || c == '-') continue;
        // Upper-casing must come before the look-alike folding, so that a typed 'l' becomes 'L'
        // and then '1'.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c == 'I' || c == 'L') c = '1';
        else if (c == 'O') c = '0';
        else if (c == 'U') c = 'V';
        normal.push_back(c);
    }
    // Bytes outside ASCII are never in the alphabet, so any of them fails here.
    if (normal.size() != 16) return std::nullopt;
    for (char c : normal)
        if (alphabet.find(c) == std::string_view::npos) return std::nullopt;
    return Code{normal.substr(0, 8), normal.substr(8)};
}

bool Code::matches_fingerprint(std::string_view fingerprint_hex) const {
    const auto part = fingerprint_part(fingerprint_hex);
    // A fingerprint that is too short or not hex counts as a mismatch.
    return part && *part == fingerprint;
}

std::string Code::debug() const { return "Code { secret: \"<hidden>\", fingerprint: \"" + fingerprint + "\" }"; }

std::optional<std::string> fingerprint_part(std::string_view fingerprint_hex) {
    // Ten hex digits give 40 bits, exactly eight 5-bit symbols; later digits are ignored.
    if (fingerprint_hex.size() < 10) return std::nullopt;
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < 10; ++i) {
        const int digit = hex_digit(fingerprint_hex[i]);
        if (digit < 0) return std::nullopt;
        bits = (bits << 4) | static_cast<std::uint64_t>(digit);
    }
    std::string out(8, '0');
    // Filled from the right, lowest bits first: "0000000021" is 33, so the last two symbols are
    // both alphabet[1] and the rest alphabet[0].
    for (int i = 7; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = alphabet[bits & 31];
        bits >>= 5;
    }
    return out;
}

}  // namespace kel_collector_proto::pairing
