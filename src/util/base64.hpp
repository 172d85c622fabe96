#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace util {

// URL-safe base64 ("-" and "_") without "=" padding.
[[nodiscard]] std::string base64url(std::span<const unsigned char> bytes);
[[nodiscard]] std::string base64url(std::string_view bytes);

// Either alphabet ("+" or "-", "/" or "_"), "=" padding optional; nothing for
// any other character or a length no encoder gives.
[[nodiscard]] std::optional<std::string> decode_base64_any(std::string_view text);

}  // namespace util
