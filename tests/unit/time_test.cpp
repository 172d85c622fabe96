/*
 * Checks the parsing and writing of RFC 3339 times and the parsing of HTTP dates, mostly through
 * tables of texts. Accepted RFC 3339 texts are compared with the date library's reading of an
 * equivalent text, so the expected values do not come from the parser under test. HTTP dates are
 * then compared with the RFC 3339 parser, and writing is checked by parsing a text and formatting
 * the result.
 */
#include <gtest/gtest.h>

#include <date/date.h>

#include "util/time.hpp"

namespace {

using namespace std::chrono;

// The date library's reading of a valid text, to compare against.
util::NanoTime reference(const char* text) {
    util::NanoTime out;
    std::istringstream in{text};
    in >> date::parse("%Y-%m-%dT%H:%M:%S%Ez", out);
    return out;
}

// The same_as texts carry a numeric offset because reference reads it with %Ez. An offset is taken
// off to reach UTC: 12:20:30-05:30 is 17:50:30. Digits after the ninth are cut, not rounded, so
// .1234567891234 equals .123456789.
TEST(Time, Rfc3339ReadsEveryAllowedForm) {
    const struct {
        const char* in;
        const char* same_as;
    } cases[] = {
        {"2009-10-12T17:50:30Z", "2009-10-12T17:50:30+00:00"},
        {"2009-10-12t17:50:30z", "2009-10-12T17:50:30+00:00"},
        {"2009-10-12 17:50:30Z", "2009-10-12T17:50:30+00:00"},
        {"2009-10-12T19:50:30+02:00", "2009-10-12T17:50:30+00:00"},
        {"2009-10-12T12:20:30-05:30", "2009-10-12T17:50:30+00:00"},
        {"2009-10-12T17:50:30.5Z", "2009-10-12T17:50:30.500000000+00:00"},
        {"2009-10-12T17:50:30.123456789Z", "2009-10-12T17:50:30.123456789+00:00"},
        {"2009-10-12T17:50:30.1234567891234Z", "2009-10-12T17:50:30.123456789+00:00"},
        {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00+00:00"},
        {"1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999000000+00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const auto parsed = util::parse_rfc3339_nanos(c.in);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(*parsed, reference(c.same_as));
        // The microsecond parser must agree with the nanosecond one rounded down: .123456789 gives
        // .123456.
        EXPECT_EQ(util::parse_rfc3339(c.in), floor<microseconds>(*parsed));
    }
    // Past the reach of 64-bit nanoseconds, the microsecond form still reads it.
    EXPECT_FALSE(util::parse_rfc3339_nanos("9999-12-31T23:59:59Z"));
    EXPECT_TRUE(util::parse_rfc3339("9999-12-31T23:59:59Z"));
}

TEST(Time, Rfc3339RefusesEverythingElse) {
    // 2009-02-29 is refused because 2009 is no leap year, while 2024-02-29 passes above. Second 60
    // is refused as well, so a leap second cannot be read.
    for (const char* text : {
             "", "2009-10-12", "2009-10-12T17:50:30", "2009-10-12T17:50:302009-", "2009-10-12T17:50:30ZZ",
             "2009-10-12T17:50:30.Z", "2009-10-12T17:50:30+0200", "2009-10-12T17:50:30+24:00", "2009-10-12T17:50:30+02:60",
             "2009-13-12T17:50:30Z", "2009-02-29T17:50:30Z", "2009-10-32T17:50:30Z", "2009-10-12T24:00:00Z",
             "2009-10-12T17:60:30Z", "2009-10-12T17:50:60Z", "-009-10-12T17:50:30Z", "+2009-10-12T17:50:30Z",
             "2009-1-12T17:50:30Z", "2009-10-12X17:50:30Z", " 2009-10-12T17:50:30Z", "2009-10-12T17:50:30Z ",
             "20009-10-12T17:50:30Z", "2009-10-12T1:50:30Z", "2009-10-12T17:50:30+-2:00",
         }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(util::parse_rfc3339(text));
        EXPECT_FALSE(util::parse_rfc3339_nanos(text));
    }
    // Thirteen fraction digits are accepted above and a hundred are not, so the length of a
    // fraction is bounded.
    EXPECT_FALSE(util::parse_rfc3339("2009-10-12T17:50:30." + std::string(100, '1') + "Z"));
}

TEST(Time, HttpDates) {
    // 12 October 2009 was a Monday: the weekday name is not checked against the date.
    EXPECT_EQ(util::parse_http_date("Wed, 12 Oct 2009 17:50:00 GMT"), util::parse_rfc3339("2009-10-12T17:50:00Z"));
    EXPECT_EQ(util::parse_http_date("Sun, 6 Nov 1994 08:49:37 GMT"), util::parse_rfc3339("1994-11-06T08:49:37Z"));
    // The day has to exist in its month, the zone has to be GMT, and a sign inside a number is not
    // taken as part of it.
    for (const char* text : {"", "12 Oct 2009", "Wed, 31 Feb 2009 17:50:00 GMT", "Wed, 12 Oct 2009 17:50:00 UTC",
                             "Wed, 12 Foo 2009 17:50:00 GMT", "Wed, 12 Oct 2009 25:50:00 GMT", "Wed, 123 Oct 2009 17:50:00 GMT",
                             "Wed, -1 Oct 2009 17:50:00 GMT", "Wed 12 Oct 2009 17:50:00 GMT ", "Wed, 12 Oct 20-9 17:50:00 GMT"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(util::parse_http_date(text));
    }
}

TEST(Time, Rfc3339Writing) {
    const struct {
        const char* in;
        const char* out;
        // The fraction in whole groups of three digits, as machine.json has it.
        const char* grouped;
    } cases[] = {
        {"2009-10-12T17:50:30Z", "2009-10-12T17:50:30Z", "2009-10-12T17:50:30Z"},
        {"2009-10-12T17:50:30.5Z", "2009-10-12T17:50:30.5Z", "2009-10-12T17:50:30.500Z"},
        {"2009-10-12T17:50:30.123Z", "2009-10-12T17:50:30.123Z", "2009-10-12T17:50:30.123Z"},
        {"2009-10-12T17:50:30.000120Z", "2009-10-12T17:50:30.00012Z", "2009-10-12T17:50:30.000120Z"},
        {"2009-10-12T17:50:30.000001Z", "2009-10-12T17:50:30.000001Z", "2009-10-12T17:50:30.000001Z"},
        {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
    };
    // The plain form drops trailing zeros and the grouped form fills up to three or six digits:
    // .000120 becomes .00012 and .000120, and .5 becomes .5 and .500. Without a fraction neither
    // writes a point.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(util::to_rfc3339(*util::parse_rfc3339(c.in), "Z"), c.out);
        EXPECT_EQ(util::to_rfc3339_grouped(*util::parse_rfc3339(c.in), "Z"), c.grouped);
    }
    // A year above 9999 is written with all its digits, and leaving out the suffix argument gives
    // +00:00.
    const util::SystemTime far = sys_days(year(12345) / 1 / 2) + hours(3);
    EXPECT_EQ(util::to_rfc3339(far), "12345-01-02T03:00:00+00:00");
}

}  // namespace
