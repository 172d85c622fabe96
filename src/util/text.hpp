#pragma once

#include <string>
#include <string_view>

namespace util {

[[nodiscard]] std::string to_ascii_lower(std::string_view text);
// Trims Unicode-agnostic ASCII white space at both ends.
[[nodiscard]] std::string_view trim(std::string_view text);
[[nodiscard]] bool is_valid_utf8(std::string_view text);
// Replaces every invalid UTF-8 sequence with U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view text);
// Whether the text holds an ASCII control character (CR, LF, NUL, tab, DEL...).
[[nodiscard]] bool has_control_chars(std::string_view text);
// Also the C1 controls U+0080 to U+009F, as UTF-8: the rule for paths, patterns and URLs typed by users.
[[nodiscard]] bool has_c0_c1_controls(std::string_view text);
// Printable ASCII and tabs only, as header values that name validators and places must be.
[[nodiscard]] bool is_visible_ascii(std::string_view text);
// The text with its control characters written as \xNN, fit for one log or error line.
[[nodiscard]] std::string escape_control(std::string_view text);
// The first count characters (code points) of UTF-8 text.
[[nodiscard]] std::string_view first_chars(std::string_view text, std::size_t count);
// The longest start of UTF-8 text that fits in max_bytes without cutting a character.
[[nodiscard]] std::string_view fit_bytes(std::string_view text, std::size_t max_bytes);
[[nodiscard]] std::string replace_all(std::string text, std::string_view from, std::string_view to);
// The value of a hexadecimal digit of either case; -1 for any other character.
[[nodiscard]] int hex_value(char c);

}  // namespace util
