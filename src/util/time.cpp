/*
 * Converts between points in time and their text: RFC 3339, HTTP dates and compact stamps. The RFC
 * 3339 readers share parse_instant, which keeps whole seconds apart from the fraction so that each
 * caller can narrow it to its own precision; parse_http_date joins them at civil_time, the check
 * that a date and time exist. On the way out, rfc3339 builds on append_date_time, while the
 * compact stamps go through the C library. Readers answer nothing for text that does not fit and
 * throw no error of their own.
 */
#include "util/time.hpp"

#include <ctime>

#include <algorithm>
#include <array>
#include <ctime>

#include <date/date.h>

namespace util {

namespace {

using namespace std::chrono;

// Reads exactly `count` digits at `at`; nothing when any is not a digit. Inlined:
// a listing of 100,000 objects reads six of these for each.
[[gnu::always_inline]] inline std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    // Makes it harmless to ask for digits beyond the end, which parse_instant relies on for the
    // zone offset.
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// whole is in UTC. fraction is zero or more and under a second, and is added forward in time even
// before 1970.
struct Instant {
    sys_seconds whole;
    nanoseconds fraction;
};

std::optional<sys_seconds> civil_time(int year, int month, int day, int hour, int minute, int second) {
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                              std::chrono::day(static_cast<unsigned>(day))};
    // ok() refuses days such as 31 April, or 29 February outside a leap year. A leap second,
    // written as 60, is refused too. No lower bounds are needed because digits yields no negative
    // number.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    return sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
}

// value must be below 100, or the first character is not a digit.
void append_two(std::string& out, unsigned value) {
    out += static_cast<char>('0' + value / 10);
    out += static_cast<char>('0' + value % 10);
}

std::optional<Instant> parse_instant(std::string_view text) {
    // 2009-10-12T17:50:30[.fraction](Z|+hh:mm)
    if (text.size() < 20 || text.size() > 64) return std::nullopt;
    // The fields sit at fixed offsets, and the minimum of 20 bytes means that every index up to 19
    // can be read.
    const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
    if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
    const auto base = civil_time(*year, *month, *day, *hour, *minute, *second);
    if (!base) return std::nullopt;

    std::size_t at = 19;
    std::int64_t nanos = 0;
    if (text[at] == '.') {
        const std::size_t first = ++at;
        // Digits after the ninth are read past but not counted, so the fraction is cut, not
        // rounded.
        for (; at < text.size() && is_digit(text[at]); ++at)
            if (at - first < 9) nanos = nanos * 10 + (text[at] - '0');
        if (at == first) return std::nullopt;
        // Scales a short fraction to nanoseconds: .5 has one digit, so 5 is multiplied by ten
        // eight times and gives 500000000.
        for (std::size_t place = at - first; place < 9; ++place) nanos *= 10;
    }
    if (at >= text.size()) return std::nullopt;
    std::chrono::minutes offset{0};
    const char zone = text[at];
    if (zone == 'Z' || zone == 'z') {
        ++at;
    } else if (zone == '+' || zone == '-') {
        const auto offset_hours = digits(text, at + 1, 2), offset_minutes = digits(text, at + 4, 2);
        // The colon is read only once both numbers were found, which proves that the text reaches
        // that far.
        if (!offset_hours || !offset_minutes || text[at + 3] != ':' || *offset_hours > 23 || *offset_minutes > 59)
            return std::nullopt;
        offset = hours(*offset_hours) + minutes(*offset_minutes);
        if (zone == '-') offset = -offset;
        // Steps over the sign, two digits, the colon and two digits.
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;
    // Local time is ahead of UTC by a positive offset, so the offset is subtracted: 12:00+02:00 is
    // 10:00 UTC.
    return Instant{*base - offset, nanoseconds(nanos)};
}

}  // namespace

// Drops what is finer than a microsecond, the unit in which rfc3339 counts the fraction.
SystemTime now() { return time_point_cast<microseconds>(system_clock::now()); }

void append_date_time(std::string& out, sys_seconds time) {
    // floor, unlike a cast, rounds down before 1970 too: one second before the epoch falls on 31
    // December 1969, with 23:59:59 left for the clock.
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const int year = static_cast<int>(date.year());
    // Two calls of append_two can write only years of four digits, so others take the slower
    // general formatter.
    if (year < 0 || year > 9999) {
        out += date::format("%Y-%m-%dT%H:%M:%S", time);
        return;
    }
    const hh_mm_ss clock{time - day};
    append_two(out, static_cast<unsigned>(year / 100));
    append_two(out, static_cast<unsigned>(year % 100));
    out += '-';
    append_two(out, static_cast<unsigned>(date.month()));
    out += '-';
    append_two(out, static_cast<unsigned>(date.day()));
    out += 'T';
    append_two(out, static_cast<unsigned>(clock.hours().count()));
    out += ':';
    append_two(out, static_cast<unsigned>(clock.minutes().count()));
    out += ':';
    append_two(out, static_cast<unsigned>(clock.seconds().count()));
}

namespace {

// The fraction's trailing zeros go in steps of `group` digits: one for the shortest text, three for
// the grouped one.
std::string rfc3339(SystemTime time, std::string_view offset, std::size_t group) {
    // Rounding down keeps micros between 0 and 999999 for times before 1970 as well.
    const auto whole = floor<seconds>(time);
    auto micros = (time - whole).count();
    std::string out;
    out.reserve(32);
    append_date_time(out, whole);
    if (micros != 0) {
        char fraction[6];
        // Filled from the right, so leading zeros are kept: 500 microseconds gives 000500.
        for (int i = 5; i >= 0; --i, micros /= 10) fraction[i] = static_cast<char>('0' + micros % 10);
        std::string_view digits(fraction, sizeof fraction);
        // At least one group stays. For 500000, steps of one leave 5 and steps of three leave 500;
        // 120500 becomes 1205 or stays whole.
        while (digits.size() > group && digits.substr(digits.size() - group).find_first_not_of('0') == std::string_view::npos)
            digits.remove_suffix(group);
        out += '.';
        out += digits;
    }
    // The offset is added as text only; the digits before it are those of time, not shifted.
    out += offset;
    return out;
}

}  // namespace

std::string to_rfc3339(SystemTime time, std::string_view offset) { return rfc3339(time, offset, 1); }

std::string to_rfc3339_grouped(SystemTime time, std::string_view offset) { return rfc3339(time, offset, 3); }

std::optional<NanoTime> parse_rfc3339_nanos(std::string_view text) {
    const auto parsed = parse_instant(text);
    // Nanoseconds since 1970 in 64 bits reach about 292 years either way.
    constexpr std::int64_t reach = 292LL * 365 * 86400;
    // Tested on whole seconds, before the conversion to nanoseconds could overflow: a date in the
    // year 2300 gives nothing.
    if (!parsed || parsed->whole.time_since_epoch().count() > reach || parsed->whole.time_since_epoch().count() < -reach)
        return std::nullopt;
    return NanoTime(parsed->whole) + parsed->fraction;
}

std::optional<SystemTime> parse_rfc3339(std::string_view text) {
    const auto parsed = parse_instant(text);
    if (!parsed) return std::nullopt;
    // Finer digits are cut: .1234567 becomes .123456.
    return SystemTime(parsed->whole) + floor<microseconds>(parsed->fraction);
}

std::optional<SystemTime> parse_http_date(std::string_view text) {
    // "Wed, 12 Oct 2009 17:50:00 GMT"; a day of one digit is taken too.
    static constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (text.size() < 28 || text.size() > 29 || text[3] != ',' || text[4] != ' ') return std::nullopt;
    // The weekday only has to be three letters; it is not compared with the date.
    for (std::size_t i = 0; i < 3; ++i)
        if (!((text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= 'a' && text[i] <= 'z'))) return std::nullopt;
    // 28 bytes mean one digit for the day, 29 mean two. Either way rest has 22 bytes, so the
    // offsets into it are fixed.
    const std::size_t day_digits = text.size() - 27;
    const auto day = digits(text, 5, day_digits);
    std::string_view rest = text.substr(5 + day_digits);  // " Oct 2009 17:50:00 GMT"
    if (!day || rest[0] != ' ' || rest[4] != ' ' || rest[9] != ' ' || rest[12] != ':' || rest[15] != ':' ||
        rest.substr(18) != " GMT")
        return std::nullopt;
    const auto found = std::ranges::find(months, rest.substr(1, 3));
    if (found == months.end()) return std::nullopt;
    const auto year = digits(rest, 5, 4), hour = digits(rest, 10, 2), minute = digits(rest, 13, 2),
               second = digits(rest, 16, 2);
    if (!year || !hour || !minute || !second) return std::nullopt;
    // Positions in months start at 0: Oct is found at 9 and passed as 10.
    const auto time = civil_time(*year, static_cast<int>(found - months.begin()) + 1, *day, *hour, *minute, *second);
    if (!time) return std::nullopt;
    return time_point_cast<microseconds>(*time);
}

std::int64_t unix_seconds(SystemTime time) { return duration_cast<seconds>(time.time_since_epoch()).count(); }

std::string utc_text(std::int64_t seconds, const char* pattern) {
    std::tm parts{};
    const auto time = static_cast<std::time_t>(seconds);
    // A time that cannot be converted, or whose year is outside 0 to 9999, is written as the start
    // of 1970 instead of failing.
    if (::gmtime_r(&time, &parts) == nullptr || parts.tm_year + 1900 > 9999 || parts.tm_year + 1900 < 0) {
        const std::time_t zero = 0;
        ::gmtime_r(&zero, &parts);
    }
    char text[64];
    // strftime returns 0 when the result does not fit in the buffer, and the answer is then an
    // empty string.
    const auto size = std::strftime(text, sizeof(text), pattern, &parts);
    return std::string(text, size);
}

std::string compact_stamp(std::int64_t seconds, char separator) {
    // Spelled out by character because the separator is known only at run time; with T a stamp
    // reads 2009-10-12T175030.
    const char format[] = {'%', 'Y', '-', '%', 'm', '-', '%', 'd', separator, '%', 'H', '%', 'M', '%', 'S', '\0'};
    return utc_text(seconds, format);
}

std::optional<std::int64_t> parse_compact_stamp(std::string_view text, char separator) {
    // YYYY-MM-DD?HHMMSS
    if (text.size() != 17 || text[4] != '-' || text[7] != '-' || text[10] != separator) return std::nullopt;
    // Needs no bounds check: the length is known to be 17 and the last field ends there.
    const auto number = [&](std::size_t at, std::size_t count) -> std::optional<int> {
        int value = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const auto year = number(0, 4), month = number(5, 2), day = number(8, 2), hour = number(11, 2),
               minute = number(13, 2), second = number(15, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    std::tm parts{};
    // std::tm counts years from 1900 and months from 0.
    parts.tm_year = *year - 1900;
    parts.tm_mon = *month - 1;
    parts.tm_mday = *day;
    parts.tm_hour = *hour;
    parts.tm_min = *minute;
    parts.tm_sec = *second;
    // timegm reads the fields as UTC and writes them back in normal form, so 2009-02-31 returns as
    // 3 March and differs from what was read.
    const std::time_t time = ::timegm(&parts);
    // timegm normalises 31 February and 25 o'clock; such names are not stamps.
    if (parts.tm_year != *year - 1900 || parts.tm_mon != *month - 1 || parts.tm_mday != *day ||
        parts.tm_hour != *hour || parts.tm_min != *minute || parts.tm_sec != *second)
        return std::nullopt;
    return static_cast<std::int64_t>(time);
}

}  // namespace util
