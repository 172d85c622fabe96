/*
 * Checks the arithmetic behind transfer speed: limits and timeouts, the measured rate, and the
 * byte counting wrapped around request bodies. A tracked body reports what is read from it to a
 * shared Progress, and for multipart uploads also to PartCounters, so the tests read bodies by
 * hand and then inspect the snapshot. Time is passed in for the rate window, while the pacing test
 * runs against the real clock.
 */
#include <gtest/gtest.h>

#include "transfer/controls.hpp"
#include "transfer/speed.hpp"
#include "transfer/upload.hpp"

using namespace std::chrono_literals;
using transfer::speed::Clock;
using transfer::speed::PartCounters;
using transfer::speed::Progress;
using transfer::speed::SpeedWindow;

TEST(TransferControls, BandwidthDelayAndTimeLimitRules) {
    for (std::uint64_t ok : {0ull, 65'536ull, 1'073'741'824ull}) EXPECT_TRUE(transfer::controls::validate_bandwidth(ok));
    // The bad values lie just outside the range: one byte below 64 KiB, one byte above 1 GiB, and
    // 1, which must not pass as unlimited.
    for (std::uint64_t bad : {1ull, 65'535ull, 1'073'741'825ull})
        EXPECT_EQ(transfer::controls::validate_bandwidth(bad).error().display(),
                  "Configuration error: Bandwidth must be unlimited (0), or 64 to 1,048,576 KiB/s per transfer.");
    EXPECT_EQ(transfer::controls::delay(1'048'576, 1'048'576), 1s);
    EXPECT_EQ(transfer::controls::delay(123'456, 0), 0ns);

    struct Case {
        std::uint64_t bytes, limit;
        std::int64_t seconds;
    };
    // Without a limit the time is the bytes divided by 102,400, rounded up and held between 60 and
    // 1,800 s. A limit can raise it past 1,800 but does not shorten it: 134,217,728 bytes need 128
    // s at 1,048,576 per second, yet still get 1,311.
    for (const auto& c : {Case{0, 0, 60}, Case{60 * 102'400 + 1, 0, 61}, Case{104'857'599, 0, 1'024},
                          Case{1'800 * 102'400 + 1, 0, 1'800}, Case{104'857'599, 65'536, 6'460},
                          Case{134'217'728, 1'048'576, 1'311}}) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(transfer::manager::upload_timeout_for(c.bytes, c.limit).count(), c.seconds);
    }
}

TEST(SpeedWindow, MeasuresTheLastTwoSecondsAndRestartsOnResets) {
    const auto t = Clock::now();
    SpeedWindow window(t);
    EXPECT_EQ(window.sample(t + 1s, 1'000'000, 0), 1'000'000);
    EXPECT_EQ(window.sample(t + 1500ms, 500, 0), 0);  // a falling count starts over
    // 2,000,500 less 500 over 2 s gives 1,000,000 per second.
    EXPECT_EQ(window.sample(t + 3500ms, 2'000'500, 0), 1'000'000);  // the 2 s old sample still counts
    EXPECT_EQ(window.sample(t + 3750ms, 3'000'000, 1), 0);           // a new generation starts over
    EXPECT_EQ(window.sample(t + 4750ms, 4'000'000, 1), 1'000'000);
}

namespace {

// Reads a body to its end in reads of `size`, answering the bytes read or the error.
std::expected<std::uint64_t, std::string> drain(const s3::http::BodySource& body, std::uint64_t stop_after = ~0ull) {
    // Opens a fresh reader, so a second call starts at the first byte again. The stop is tested
    // between reads, so the total can pass stop_after by less than one buffer.
    auto reader = body.open();
    if (!reader) return std::unexpected(reader.error());
    std::vector<char> buffer(64 * 1024);
    std::uint64_t total = 0;
    while (total < stop_after) {
        auto got = (*reader)->read(buffer);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;
        total += *got;
    }
    return total;
}

}  // namespace

TEST(TrackedBody, APartSentAgainTakesBackWhatItsFailedAttemptCounted) {
    auto progress = std::make_shared<Progress>();
    // Two parts on top of 10 bytes already counted; the 10 show up in processed but not in sum().
    auto counters = std::make_shared<PartCounters>(2, 10);
    counters->set_finished(0, 1'000);
    const auto part = s3::http::bytes_body(std::string(3 * 1'048'576, 'x'));
    auto body = transfer::speed::track_part(part, progress, counters, 0, 1);

    ASSERT_EQ(drain(*body, 2 * 1'048'576).value(), 2u * 1'048'576);  // an attempt that broke off
    EXPECT_EQ(progress->snapshot().processed, 10u + 1'000 + 2 * 1'048'576);
    EXPECT_EQ(progress->snapshot().generation, 0u);

    auto again = body->open().value();
    char byte[1];
    ASSERT_EQ(again->read(byte).value(), 1u);
    // Part 1 is back to a single byte, while the 1,000 of part 0 and the base of 10 stay. The
    // generation rises with it, which tells a speed window to start over.
    EXPECT_EQ(progress->snapshot().processed, 10u + 1'000 + 1);
    EXPECT_EQ(progress->snapshot().generation, 1u);
    EXPECT_EQ(counters->sum(), 1'001u);
}

TEST(TrackedBody, PacesFromItsFirstChunkAndStopsWhenCancelled) {
    auto progress = std::make_shared<Progress>();
    auto counters = std::make_shared<PartCounters>(1, 0);
    // 65,536 bytes at 65,536 per second make four chunks of 250 ms each.
    auto body = transfer::speed::track_part(s3::http::bytes_body(std::string(4 * 16'384, 'x')), progress, counters,
                                            65'536, 0);
    const auto started = Clock::now();
    ASSERT_EQ(drain(*body).value(), 4u * 16'384);
    EXPECT_GE(Clock::now() - started, 950ms);  // the 4th chunk is due 1 s after the first request
    EXPECT_EQ(progress->snapshot().processed, 4u * 16'384);

    progress->cancel();
    auto single = transfer::speed::track_limited(s3::http::bytes_body("abc"), progress, 0, 0);
    EXPECT_EQ(drain(*single).error(), "Transfer cancelled");
    EXPECT_EQ(progress->snapshot().processed, 4u * 16'384);
}
