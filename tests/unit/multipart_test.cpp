#include <gtest/gtest.h>

#include "s3/multipart.hpp"

using s3::multipart::plan_multipart_upload;

TEST(MultipartPlan, PartSizesAndCounts) {
    constexpr std::uint64_t MiB = 1'048'576;
    const struct {
        std::uint64_t size;
        std::uint64_t part_size;
        std::size_t parts;
        std::uint64_t last_length;
    } cases[] = {
        {1, 128 * MiB, 1, 1},
        {3 * 1024 * MiB, 128 * MiB, 24, 128 * MiB},
        {128 * MiB + 1, 128 * MiB, 2, 1},
        {2'000'000'000'000, 200'278'016, 9'987, 2'000'000'000'000 - 9'986ull * 200'278'016},
        {50'000'000'000'000, 5'000'658'944, 9'999, 3'411'877'888},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const auto plan = plan_multipart_upload(c.size).value();
        EXPECT_EQ(plan.part_size, c.part_size);
        ASSERT_EQ(plan.parts.size(), c.parts);
        EXPECT_EQ(plan.parts.back().length, c.last_length);
        EXPECT_EQ(plan.parts.back().part_number, c.parts);
        std::uint64_t next = 0;
        for (const auto& part : plan.parts) {
            EXPECT_EQ(part.offset, next);
            next += part.length;
        }
        EXPECT_EQ(next, c.size);
    }
}

TEST(MultipartPlan, RefusesEmptyAndOversizedObjects) {
    EXPECT_EQ(plan_multipart_upload(0).error().display(),
              "Configuration error: Cannot create a multipart upload for an empty object");
    EXPECT_EQ(plan_multipart_upload(50'000'000'000'001).error().display(),
              "Configuration error: Object size 50000000000001 bytes exceeds the S3 multipart object limit of "
              "50000000000000 bytes");
}
