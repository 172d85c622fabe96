/*
 * Checks, cleans and cuts text held as bytes. The control-character tests and escape_control look
 * at single bytes, while the UTF-8 functions walk whole sequences with utf8_sequence or find
 * character starts by their top bits. Functions that return a string_view give a part of the
 * caller's text, which must outlive the result.
 */
#include "util/text.hpp"

#include <algorithm>

#include <cstdint>

namespace util {

std::string to_ascii_lower(std::string_view text) {
    std::string out(text);
    // Only A to Z change; the bytes of non-ASCII characters stay as they are, whatever the locale.
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

namespace {
// Without the cast, a signed char of 0x80 or more would be negative and count as a control.
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }
}  // namespace

bool has_control_chars(std::string_view text) { return std::ranges::any_of(text, is_control); }

bool is_visible_ascii(std::string_view text) {
    // Bytes from 0x80 up fail whether char is signed or not: they are either negative or above
    // 0x7F.
    return std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
}

bool has_c0_c1_controls(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) return true;
        // In UTF-8 the C1 controls are C2 80 to C2 9F; U+0085, for example, is C2 85. C2 followed
        // by A0 or more is an ordinary character.
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

std::string escape_control(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (!is_control(c)) {
            out += c;
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        // A line feed becomes the four characters \x0a.
        out += "\\x";
        out += hex[byte >> 4];
        out += hex[byte & 0xf];
    }
    return out;
}

std::string_view trim(std::string_view text) {
    // A byte at a time: most texts have no blank at either end, and a set search per end costs more.
    const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    std::size_t first = 0, last = text.size();
    while (first < last && blank(text[first])) ++first;
    while (last > first && blank(text[last - 1])) --last;
    return text.substr(first, last - first);
}

namespace {

// Length of the valid UTF-8 sequence starting at i, or 0 when it is invalid.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    const auto c = static_cast<std::uint8_t>(s[i]);
    // Checks the length too, so a sequence cut off by the end of the text is invalid and not read
    // past.
    auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<std::uint8_t>(s[i + k]) & 0xC0) == 0x80; };
    if (c < 0x80) return 1;
    // C0 and C1 could only start overlong forms of ASCII, so two-byte sequences begin at C2.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        const auto c1 = static_cast<std::uint8_t>(s[i + 1]);
        if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
        if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        const auto c1 = static_cast<std::uint8_t>(s[i + 1]);
        // Below 0x90 the value would fit in three bytes; after F4, above 0x8F it would pass
        // U+10FFFF, as F4 90 80 80 would.
        if (c == 0xF0 && c1 < 0x90) return 0;
        if (c == 0xF4 && c1 > 0x8F) return 0;
        return 4;
    }
    return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto n = utf8_sequence(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto n = utf8_sequence(text, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // One byte is skipped, not a whole presumed sequence, so a valid character right after
            // a broken start is kept: E2 41 gives U+FFFD and A.
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // An empty from matches at every position, so the loop below would not end.
    if (from.empty()) return text;
    // The search goes on after the inserted text, so replacing a with aa ends: aba gives aabaa.
    for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
    return text;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t seen = 0; end < text.size(); ++end) {
        const bool starts_char = (static_cast<unsigned char>(text[end]) & 0xC0) != 0x80;
        // The cut falls at the start of character count + 1, which keeps all the continuation
        // bytes of the last character taken. A count of 0 gives an empty view.
        if (starts_char && seen++ == count) break;
    }
    return text.substr(0, end);
}

std::string_view fit_bytes(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // text[end] is the first byte left out. While it is a continuation byte the cut is inside a
    // character and moves back: aé is 61 C3 A9, and with max_bytes 2 the result is a.
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace util
