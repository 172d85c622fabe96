#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace util {

using SystemTime = std::chrono::sys_time<std::chrono::microseconds>;

[[nodiscard]] SystemTime now();
// RFC 3339 in UTC with the given offset text ("+00:00" or "Z") and as many
// fraction digits as needed.
[[nodiscard]] std::string to_rfc3339(SystemTime time, std::string_view offset = "+00:00");
// Accepts any RFC 3339 date-time with "Z" or a numeric offset.
[[nodiscard]] std::optional<SystemTime> parse_rfc3339(std::string_view text);
[[nodiscard]] std::int64_t unix_seconds(SystemTime time);

}  // namespace util
