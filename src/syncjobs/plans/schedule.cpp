#include "syncjobs/plans/schedule.hpp"

#include <cstdlib>
#include <string>

#include "syncjobs/plans/runs.hpp"

namespace syncjobs::model {

json::Ordered Schedule::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["kind"] = wire::name(kind());
    // Manual matches no branch and so writes only its kind. A new alternative without a branch
    // here would compile just the same and lose its fields.
    std::visit(
        [&out]<class Kind>(const Kind& value) {
            if constexpr (std::is_same_v<Kind, Interval>) {
                out["minutes"] = value.minutes;
            } else if constexpr (std::is_same_v<Kind, Daily>) {
                out["hour"] = value.hour;
                out["minute"] = value.minute;
            } else if constexpr (std::is_same_v<Kind, Weekly>) {
                out["weekday"] = value.weekday;
                out["hour"] = value.hour;
                out["minute"] = value.minute;
            } else if constexpr (std::is_same_v<Kind, Monthly>) {
                out["day"] = value.day;
                out["hour"] = value.hour;
                out["minute"] = value.minute;
            } else if constexpr (std::is_same_v<Kind, Yearly>) {
                out["month"] = value.month;
                out["day"] = value.day;
                out["hour"] = value.hour;
                out["minute"] = value.minute;
            }
        },
        when);
    return out;
}

json::Result<Schedule> Schedule::from_json(const json::Value& value) {
    // The tag is read first because it decides which fields are asked for; without a usable one
    // there is nothing further to read.
    auto kind = wire::read_tag<ScheduleKind>(value, "kind", "internally tagged enum Schedule");
    if (!kind) return std::unexpected(kind.error());
    wire::Reader reader(value);
    Schedule out;
    switch (*kind) {
        case ScheduleKind::manual: out.when = Manual{}; break;
        case ScheduleKind::interval: {
            Interval interval;
            reader.required("minutes", interval.minutes);
            out.when = interval;
            break;
        }
        case ScheduleKind::daily: {
            Daily daily;
            reader.required("hour", daily.hour).required("minute", daily.minute);
            out.when = daily;
            break;
        }
        case ScheduleKind::weekly: {
            Weekly weekly;
            reader.required("weekday", weekly.weekday).required("hour", weekly.hour).required("minute", weekly.minute);
            out.when = weekly;
            break;
        }
        case ScheduleKind::monthly: {
            Monthly monthly;
            reader.required("day", monthly.day).required("hour", monthly.hour).required("minute", monthly.minute);
            out.when = monthly;
            break;
        }
        case ScheduleKind::yearly: {
            Yearly yearly;
            reader.required("month", yearly.month)
                .required("day", yearly.day)
                .required("hour", yearly.hour)
                .required("minute", yearly.minute);
            out.when = yearly;
            break;
        }
    }
    // The results of the required calls are not checked one by one above; the reader decides here
    // whether the caller gets the schedule or an error. Until then the values may be incomplete.
    return reader.finish(std::move(out));
}

}  // namespace syncjobs::model

namespace syncjobs::schedule {

namespace {

// Every instant maps to one wall-clock time in UTC; used when no zone database exists.
struct Utc {
    // Same member names as date::time_zone, which lets next_run_in take either type.
    [[nodiscard]] date::local_seconds to_local(Seconds instant) const {
        return date::local_seconds(instant.time_since_epoch());
    }
    [[nodiscard]] date::local_info get_info(date::local_seconds) const {
        date::local_info info{};
        // Always unique, as UTC has no clock changes: no local time is skipped or occurs twice.
        // Only the result and the zero offset are set; the other members keep their zero values.
        info.result = date::local_info::unique;
        info.first.offset = std::chrono::seconds(0);
        return info;
    }
};

// Accepts the forms a TZ variable can take: ":/usr/share/zoneinfo/Europe/Berlin" loses its colon,
// then the folder, and "Europe/Berlin" is looked up. The colon must go first or the folder would
// not be at the start. An empty or unknown name gives nullptr, not an exception.
const date::time_zone* find_zone(std::string name) {
    if (!name.empty() && name.front() == ':') name.erase(0, 1);
    constexpr std::string_view zoneinfo = "/usr/share/zoneinfo/";
    if (name.starts_with(zoneinfo)) name.erase(0, zoneinfo.size());
    if (name.empty()) return nullptr;
    try {
        return date::locate_zone(name);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Keeps times out of the date calculations whose year date::year cannot hold. The upper bound is
// the midnight that begins the last December 31, so that day itself is already outside.
bool within_calendar(std::int64_t now) {
    using namespace date;
    const auto first = sys_days(year::min() / January / 1).time_since_epoch();
    const auto last = sys_days(year::max() / December / 31).time_since_epoch();
    const auto seconds = std::chrono::seconds(now);
    return seconds >= first && seconds < last;
}

}  // namespace

// Tries TZ, then the system's zone, then UTC from the database. It returns nullptr only when even
// UTC cannot be found. TZ is read anew on each call, and a value that names no known zone is
// passed over.
const date::time_zone* local_zone() {
    if (const char* tz = std::getenv("TZ"); tz != nullptr)
        if (const auto* zone = find_zone(tz)) return zone;
    try {
        return date::current_zone();
    } catch (const std::exception&) {
        return find_zone("UTC");
    }
}

namespace detail {

std::optional<std::int64_t> interval_next(const model::Interval& interval, std::int64_t now,
                                          std::optional<std::int64_t> anchor) {
    // Widened before multiplying, so that the product is computed in 64 bits.
    const std::int64_t step = static_cast<std::int64_t>(interval.minutes) * 60;
    std::int64_t next = 0;
    // Keeps the rhythm of the anchor while its next step is still ahead: 15 minutes from anchor
    // 1000 at now 1500 gives 1900. At now 2000 that time has passed, so the step counts from now
    // and gives 2900; missed steps are not made up one by one.
    if (anchor && !__builtin_add_overflow(*anchor, step, &next) && next > now) return next;
    // The sum with the anchor may overflow and merely fall through to here, but if now plus the
    // step overflows there is no next run.
    if (__builtin_add_overflow(now, step, &next)) return std::nullopt;
    return next;
}

// ISO numbers Monday 1 to Sunday 7, so this yields 0 for Monday and 6 for Sunday.
unsigned weekday_index(date::local_days day) { return date::weekday(day).iso_encoding() - 1; }

}  // namespace detail

std::optional<std::int64_t> next_run(const model::Schedule& schedule, std::int64_t now,
                                     std::optional<std::int64_t> anchor) {
    // An unusable time is replaced by the real clock instead of failing; the anchor is passed on
    // unchanged.
    if (!within_calendar(now)) now = model::now_seconds();
    if (const auto* zone = local_zone()) return next_run_in(*zone, schedule, now, anchor);
    return next_run_in(Utc{}, schedule, now, anchor);
}

}  // namespace syncjobs::schedule
