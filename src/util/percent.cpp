/*
 * Percent-encodes text byte by byte, so a multi-byte UTF-8 character becomes several escapes: é,
 * the bytes C3 A9, gives %C3%A9.
 */
#include "util/percent.hpp"

namespace util {

std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a byte above 0x7F would otherwise give a negative index into hex.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || byte == '-' ||
            byte == '_' || byte == '.' || byte == '~') {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        }
    }
    return out;
}

}  // namespace util
