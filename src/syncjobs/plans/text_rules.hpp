#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text rules of the plan editor: Unicode white space, control characters,
// lengths in bytes or characters.
namespace syncjobs::text {

// Without Unicode White_Space at either end.
[[nodiscard]] std::string_view trim(std::string_view text);
[[nodiscard]] bool has_white_space(std::string_view text);
// U+0000 to U+001F and U+007F to U+009F.
[[nodiscard]] bool has_control(std::string_view text);
// Unicode scalar values; an invalid byte counts as one.
[[nodiscard]] std::size_t char_count(std::string_view text);
// Trimmed, 1 to max long (in bytes, or in characters), no control character.
[[nodiscard]] bool bounded(std::string_view text, std::size_t max, bool in_chars = false);
// The full Unicode lower-case mapping.
[[nodiscard]] std::string lower(std::string_view text);

}  // namespace syncjobs::text
