/*
 * Checks when a plan runs next, and how its schedule is read from and written to JSON. Times are
 * written as UTC text and turned into seconds by `utc`, so that each case can name a zone and
 * still compare plain instants. The large table passes its zone in directly; a second test goes
 * through the `TZ` variable, which is how the zone is found in normal use. An empty result means
 * that the schedule has no next run.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "syncjobs/plans/schedule.hpp"
#include "syncjobs_support.hpp"
#include "test_support.hpp"

using namespace syncjobs::model;
namespace schedule = syncjobs::schedule;

namespace {

// "2025-03-30 01:30:00" read as UTC.
std::int64_t utc(const std::string& text) {
    // Text that does not match the format sets the fail bit, which the check below reports. A
    // typing error in a table would otherwise pass as some other moment.
    std::istringstream in(text);
    std::chrono::sys_seconds parsed;
    in >> date::parse("%Y-%m-%d %H:%M:%S", parsed);
    EXPECT_FALSE(in.fail()) << text;
    return parsed.time_since_epoch().count();
}

// `zone` governs how the schedule's clock time is read, while `now`, `anchor` and `expected` are
// all UTC. The anchor is the moment an interval counts from.
struct Case {
    std::string label;
    std::string zone;
    Schedule schedule;
    std::string now;
    std::optional<std::string> anchor;
    std::optional<std::string> expected;
};

}  // namespace

// The next run is later than `now`, also when the clock stands exactly on the scheduled second;
// the interval of 0 minutes, which gives `now` itself, is the exception. An interval counts from
// its anchor as long as that lies ahead: 10:00 plus 60 minutes is 11:00 when asked at 10:20. Asked
// at 11:00 or 11:30, that moment has passed, and the hour counts from `now` instead.
TEST(Schedule, NextRunInZone) {
    // Weekdays run from 0 for Monday to 6 for Sunday, and larger values count as Sunday. A month
    // without the wanted day is skipped, so day 31 goes from January to March. A year is not: from
    // June 2025 the next February has no 29th and the answer is empty, while from March 2027 it
    // falls in 2028. Values out of range, such as hour 24 or month 13, also give an empty answer.
    const std::vector<Case> cases{
        {"interval follows the anchor", "UTC", {Interval{60}}, "2025-01-01 10:20:00", "2025-01-01 10:00:00", "2025-01-01 11:00:00"},
        {"interval anchor too far back", "UTC", {Interval{60}}, "2025-01-01 11:30:00", "2025-01-01 10:00:00", "2025-01-01 12:30:00"},
        {"interval anchor exactly one back", "UTC", {Interval{60}}, "2025-01-01 11:00:00", "2025-01-01 10:00:00", "2025-01-01 12:00:00"},
        {"interval without anchor", "UTC", {Interval{60}}, "2025-01-01 10:20:00", std::nullopt, "2025-01-01 11:20:00"},
        {"interval of 0 minutes", "UTC", {Interval{0}}, "2025-01-01 10:20:00", std::nullopt, "2025-01-01 10:20:00"},
        {"daily at the very second", "UTC", {Daily{3, 0}}, "2025-01-01 03:00:00", std::nullopt, "2025-01-02 03:00:00"},
        {"daily one second before", "UTC", {Daily{3, 0}}, "2025-01-01 02:59:59", std::nullopt, "2025-01-01 03:00:00"},
        {"daily in the spring-forward gap", "Europe/Berlin", {Daily{2, 30}}, "2025-03-29 23:00:00", std::nullopt,
         "2025-03-30 01:30:00"},  // 03:30 summer time
        {"daily in the repeated autumn hour", "Europe/Berlin", {Daily{2, 30}}, "2025-10-25 22:00:00", std::nullopt,
         "2025-10-26 00:30:00"},  // the first 02:30, still summer time
        {"daily in winter", "Europe/Berlin", {Daily{2, 30}}, "2025-01-10 12:00:00", std::nullopt, "2025-01-11 01:30:00"},
        {"weekly Sunday asked later on a Sunday", "UTC", {Weekly{6, 23, 0}}, "2025-01-05 23:30:00", std::nullopt,
         "2025-01-12 23:00:00"},
        {"weekday above 6 is Sunday", "UTC", {Weekly{9, 23, 0}}, "2025-01-05 23:30:00", std::nullopt, "2025-01-12 23:00:00"},
        {"monthly skips February", "UTC", {Monthly{31, 10, 0}}, "2025-01-31 11:00:00", std::nullopt, "2025-03-31 10:00:00"},
        {"monthly from April", "UTC", {Monthly{31, 10, 0}}, "2025-04-30 11:00:00", std::nullopt, "2025-05-31 10:00:00"},
        {"monthly across the year end", "UTC", {Monthly{5, 8, 15}}, "2025-12-20 00:00:00", std::nullopt, "2026-01-05 08:15:00"},
        {"monthly day 0", "UTC", {Monthly{0, 10, 0}}, "2025-01-01 00:00:00", std::nullopt, std::nullopt},
        {"monthly day 32", "UTC", {Monthly{32, 10, 0}}, "2025-01-01 00:00:00", std::nullopt, std::nullopt},
        {"yearly 29 February without a leap year", "UTC", {Yearly{2, 29, 10, 0}}, "2025-06-01 00:00:00", std::nullopt,
         std::nullopt},
        {"yearly 29 February in 2028", "UTC", {Yearly{2, 29, 10, 0}}, "2027-03-01 00:00:00", std::nullopt,
         "2028-02-29 10:00:00"},
        {"yearly month 13", "UTC", {Yearly{13, 1, 10, 0}}, "2025-01-01 00:00:00", std::nullopt, std::nullopt},
        {"hour 24", "UTC", {Daily{24, 0}}, "2025-01-01 00:00:00", std::nullopt, std::nullopt},
        {"minute 60", "UTC", {Weekly{1, 1, 60}}, "2025-01-01 00:00:00", std::nullopt, std::nullopt},
        {"manual", "UTC", {Manual{}}, "2025-01-01 00:00:00", "2024-12-31 00:00:00", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto* zone = date::locate_zone(c.zone);
        const auto anchor = c.anchor ? std::optional(utc(*c.anchor)) : std::nullopt;
        // The zone is an argument here, so these cases do not depend on the settings of the
        // computer.
        const auto next = schedule::next_run_in(*zone, c.schedule, utc(c.now), anchor);
        const auto expected = c.expected ? std::optional(utc(*c.expected)) : std::nullopt;
        EXPECT_EQ(next, expected);
    }
}

TEST(Schedule, LocalZoneFollowsTz) {
    const Schedule daily{Daily{2, 30}};
    // This is midnight at the start of 30 March in Berlin. There 02:30 does not exist that night
    // and becomes 03:30 summer time, or 01:30 UTC; read as UTC the same schedule gives 02:30.
    const auto now = utc("2025-03-29 23:00:00");
    {
        // The variable is set for this block alone, so the two zones do not mix.
        test::ScopedEnv tz("TZ", "Europe/Berlin");
        EXPECT_EQ(schedule::next_run(daily, now, std::nullopt), utc("2025-03-30 01:30:00"));
    }
    {
        // The leading colon is a form POSIX allows for `TZ`, and it must not keep the zone from
        // being found.
        test::ScopedEnv tz("TZ", ":UTC");
        EXPECT_EQ(schedule::next_run(daily, now, std::nullopt), utc("2025-03-30 02:30:00"));
    }
}

TEST(ScheduleJson, FieldsAreRequiredAndChecked) {
    // Fields may come in any order, but are written in a fixed one with `kind` first.
    EXPECT_EQ(test::compact(test::must_read<Schedule>(R"({"minute":5,"hour":4,"month":2,"day":3,"kind":"yearly"})")),
              R"({"kind":"yearly","month":2,"day":3,"hour":4,"minute":5})");
    // Refused are a missing minute, a negative number, a fraction, a number given as text, and a
    // field given twice. None of them falls back to a default, which would quietly move a backup
    // to another time.
    for (const auto* text : {R"({"kind":"daily","hour":3})", R"({"kind":"interval","minutes":-1})",
                             R"({"kind":"daily","hour":1.5,"minute":0})", R"({"kind":"weekly","weekday":"1","hour":1,"minute":0})",
                             R"({"kind":"daily","hour":1,"hour":2,"minute":0})"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(test::read_json<Schedule>(text));
    }
}
