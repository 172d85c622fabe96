#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace util {

using SystemTime = std::chrono::sys_time<std::chrono::microseconds>;
using NanoTime = std::chrono::sys_time<std::chrono::nanoseconds>;

[[nodiscard]] SystemTime now();

// RFC 3339 in UTC with the given offset text ("+00:00" or "Z") and as many
// fraction digits as needed.
[[nodiscard]] std::string to_rfc3339(SystemTime time, std::string_view offset = "+00:00");
// The same with the fraction in whole groups of three digits (none, 3 or 6), as records
// other programs read expect.
[[nodiscard]] std::string to_rfc3339_grouped(SystemTime time, std::string_view offset = "+00:00");
// Appends "YYYY-MM-DDTHH:MM:SS" of the second that holds the time.
void append_date_time(std::string& out, std::chrono::sys_seconds time);

// Any RFC 3339 date-time with "Z" or a numeric offset ("T", "t" or a blank between
// date and time). Bounded: four-digit years, every field checked, fraction digits
// past the ninth read and dropped; nothing else is accepted.
[[nodiscard]] std::optional<NanoTime> parse_rfc3339_nanos(std::string_view text);
// The same, to the microsecond.
[[nodiscard]] std::optional<SystemTime> parse_rfc3339(std::string_view text);
// An HTTP date in its fixed form, "Wed, 12 Oct 2009 17:50:00 GMT".
[[nodiscard]] std::optional<SystemTime> parse_http_date(std::string_view text);

[[nodiscard]] std::int64_t unix_seconds(SystemTime time);

// Unix seconds in UTC through a strftime pattern; a time whose year has not
// four digits is written as 1970-01-01 00:00:00.
[[nodiscard]] std::string utc_text(std::int64_t seconds, const char* pattern);
// Unix seconds in UTC as "YYYY-MM-DD{separator}HHMMSS", the stamp of folder and file names
// (1970-01-01 for a time outside the years 0 to 9999).
[[nodiscard]] std::string compact_stamp(std::int64_t seconds, char separator);
// The time of exactly that form; none for any other text and for impossible dates and hours.
[[nodiscard]] std::optional<std::int64_t> parse_compact_stamp(std::string_view text, char separator);

}  // namespace util
