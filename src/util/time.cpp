#include "util/time.hpp"

#include <cstdio>
#include <sstream>

#include <date/date.h>

namespace util {

SystemTime now() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

std::string to_rfc3339(SystemTime time, std::string_view offset) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    auto micros = (time - seconds).count();
    std::string out = date::format("%Y-%m-%dT%H:%M:%S", seconds);
    if (micros != 0) {
        char fraction[8];
        std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micros));
        std::string digits(fraction);
        while (digits.back() == '0') digits.pop_back();
        out += digits;
    }
    out += offset;
    return out;
}

std::optional<SystemTime> parse_rfc3339(std::string_view text) {
    // date::parse wants a stream; try the forms RFC 3339 allows.
    for (const char* format : {"%Y-%m-%dT%H:%M:%S%Ez", "%Y-%m-%dT%H:%M:%SZ", "%Y-%m-%dt%H:%M:%S%Ez", "%Y-%m-%d %H:%M:%S%Ez"}) {
        std::istringstream in{std::string(text)};
        SystemTime parsed;
        in >> date::parse(format, parsed);
        if (!in.fail() && in.peek() == std::char_traits<char>::eof()) return parsed;
    }
    return std::nullopt;
}

std::int64_t unix_seconds(SystemTime time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

}  // namespace util
