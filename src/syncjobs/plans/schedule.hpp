#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>

#include <date/date.h>
#include <date/tz.h>

#include "syncjobs/plans/wire.hpp"

namespace syncjobs::model {

struct Manual {
    friend bool operator==(const Manual&, const Manual&) = default;
};
struct Interval {
    std::uint32_t minutes = 0;
    friend bool operator==(const Interval&, const Interval&) = default;
};
struct Daily {
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    friend bool operator==(const Daily&, const Daily&) = default;
};
// weekday 0 is Monday ... 6 Sunday.
struct Weekly {
    std::uint8_t weekday = 0;
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    friend bool operator==(const Weekly&, const Weekly&) = default;
};
struct Monthly {
    std::uint8_t day = 0;
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    friend bool operator==(const Monthly&, const Monthly&) = default;
};
struct Yearly {
    std::uint8_t month = 0;
    std::uint8_t day = 0;
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    friend bool operator==(const Yearly&, const Yearly&) = default;
};

enum class ScheduleKind : std::uint8_t { manual, interval, daily, weekly, monthly, yearly };

// When one destination runs by itself.
struct Schedule {
    std::variant<Manual, Interval, Daily, Weekly, Monthly, Yearly> when;

    [[nodiscard]] ScheduleKind kind() const { return static_cast<ScheduleKind>(when.index()); }
    [[nodiscard]] json::Ordered to_json() const;
    [[nodiscard]] static json::Result<Schedule> from_json(const json::Value& value);
    friend bool operator==(const Schedule&, const Schedule&) = default;
};

}  // namespace syncjobs::model

namespace syncjobs::wire {
template <>
struct Names<model::ScheduleKind> {
    static constexpr std::array<std::string_view, 6> names{"manual", "interval", "daily", "weekly", "monthly", "yearly"};
};
}  // namespace syncjobs::wire

// The next due time of a schedule, reckoned in local wall-clock time.
namespace syncjobs::schedule {

using Seconds = std::chrono::sys_seconds;

// The zone of this computer: $TZ when it names a zone, else the system's
// setting, else UTC. Nothing only when the system has no zone database.
[[nodiscard]] const date::time_zone* local_zone();

// A wall-clock time in the zone as an instant: the earlier one when it exists
// twice, one hour later when it falls into a gap, nothing when that fails too.
template <class Zone>
[[nodiscard]] std::optional<Seconds> at_local(const Zone& zone, date::local_days day, std::uint8_t hour,
                                              std::uint8_t minute) {
    if (minute >= 60 || hour >= 24) return std::nullopt;
    auto wall = date::local_seconds(day) + std::chrono::hours(hour) + std::chrono::minutes(minute);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto info = zone.get_info(wall);
        if (info.result == date::local_info::unique) return Seconds((wall - info.first.offset).time_since_epoch());
        if (info.result == date::local_info::ambiguous)
            return Seconds((wall - std::max(info.first.offset, info.second.offset)).time_since_epoch());
        wall += std::chrono::hours(1);
    }
    return std::nullopt;
}

namespace detail {
[[nodiscard]] std::optional<std::int64_t> interval_next(const model::Interval& interval, std::int64_t now,
                                                        std::optional<std::int64_t> anchor);
// 0 Monday ... 6 Sunday.
[[nodiscard]] unsigned weekday_index(date::local_days day);
}  // namespace detail

// The first due time strictly after now in the given zone, or nothing.
template <class Zone>
[[nodiscard]] std::optional<std::int64_t> next_run_in(const Zone& zone, const model::Schedule& schedule,
                                                      std::int64_t now, std::optional<std::int64_t> anchor) {
    using namespace model;
    const Seconds now_instant{std::chrono::seconds(now)};
    const auto today = date::floor<date::days>(zone.to_local(now_instant));
    std::optional<std::int64_t> found;
    auto offer = [&](date::local_days day, std::uint8_t hour, std::uint8_t minute) {
        if (found) return;
        const auto at = at_local(zone, day, hour, minute);
        if (at && *at > now_instant) found = at->time_since_epoch().count();
    };
    if (std::holds_alternative<Manual>(schedule.when)) return std::nullopt;
    if (const auto* interval = std::get_if<Interval>(&schedule.when)) return detail::interval_next(*interval, now, anchor);
    if (const auto* daily = std::get_if<Daily>(&schedule.when)) {
        for (int d = 0; d < 3; ++d) offer(today + date::days(d), daily->hour, daily->minute);
    } else if (const auto* weekly = std::get_if<Weekly>(&schedule.when)) {
        const unsigned target = std::min<unsigned>(weekly->weekday, 6);
        for (int d = 0; d < 15; ++d)
            if (detail::weekday_index(today + date::days(d)) == target)
                offer(today + date::days(d), weekly->hour, weekly->minute);
    } else if (const auto* monthly = std::get_if<Monthly>(&schedule.when)) {
        const date::year_month_day ymd{today};
        const auto first = ymd.year() / ymd.month();
        for (int m = 0; m < 3 && monthly->day <= 31; ++m) {
            const auto candidate = (first + date::months(m)) / date::day(monthly->day);
            if (candidate.ok()) offer(date::local_days(candidate), monthly->hour, monthly->minute);
        }
    } else {
        const auto& yearly = std::get<Yearly>(schedule.when);
        const date::year_month_day ymd{today};
        for (int y = 0; y < 3; ++y) {
            const auto candidate = (ymd.year() + date::years(y)) / date::month(yearly.month) / date::day(yearly.day);
            if (candidate.ok()) offer(date::local_days(candidate), yearly.hour, yearly.minute);
        }
    }
    return found;
}

// next_run_in in the local zone; a now outside the calendar's range counts as the current time.
[[nodiscard]] std::optional<std::int64_t> next_run(const model::Schedule& schedule, std::int64_t now,
                                                   std::optional<std::int64_t> anchor);

}  // namespace syncjobs::schedule
