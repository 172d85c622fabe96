/*
 * Converts between timestamps and the text forms S3 uses, trimming white space before it parses.
 */
#include "s3/xml.hpp"

#include <chrono>

#include "util/text.hpp"
#include "util/time.hpp"

namespace s3::xml {

std::optional<Timestamp> parse_iso8601(std::string_view text) { return util::parse_rfc3339(util::trim(text)); }

std::optional<Timestamp> parse_http_date(std::string_view text) { return util::parse_http_date(util::trim(text)); }

std::string format_iso8601(Timestamp time) {
    // Always three fraction digits: "2009-10-12T17:50:30.000Z".
    const auto whole = std::chrono::floor<std::chrono::seconds>(time);
    // Flooring keeps this within 0 to 999 before 1970 too: 1 ms before the epoch gives whole = -1
    // s and millis = 999. Finer digits are dropped.
    const auto millis = std::chrono::floor<std::chrono::milliseconds>(time - whole).count();
    std::string out;
    out.reserve(24);
    util::append_date_time(out, whole);
    out += '.';
    // 45 ms gives '0', '4', '5'.
    out += static_cast<char>('0' + millis / 100);
    out += static_cast<char>('0' + millis / 10 % 10);
    out += static_cast<char>('0' + millis % 10);
    out += 'Z';
    return out;
}

}  // namespace s3::xml
