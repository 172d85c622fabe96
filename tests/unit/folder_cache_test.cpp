/*
 * Checks the limits of the in-memory cache of folder listings, then how rows are formatted for
 * display and JSON. Listings are stored under a key of identity, bucket, prefix and sort order,
 * and the cache counts both listings and rows, where a row is an object or a prefix. The helpers
 * build listings of a given size from default objects, since only the counts matter here.
 */
#include <gtest/gtest.h>

#include "s3/folder_cache.hpp"

using s3::client::FolderContent;
using s3::client::FolderKey;
using s3::client::FolderListingCache;

namespace {

// Objects and prefixes both count as rows, so listing(29'000, 1'000) weighs 30,000.
FolderContent listing(std::size_t objects, std::size_t prefixes = 0) {
    FolderContent content{"id", std::deque<s3::client::S3Object>(objects), std::vector<std::string>(prefixes)};
    return content;
}

FolderKey key(std::string identity, std::string bucket = "b", std::string prefix = "") {
    return {std::move(identity), std::move(bucket), std::move(prefix), "date", "desc"};
}

}  // namespace

TEST(FolderListingCache, EvictsOldestStoredByCountAndRows) {
    FolderListingCache cache;
    for (int i = 0; i < 32; ++i) cache.set(key("p:" + std::to_string(i)), listing(1));
    ASSERT_NE(cache.get(key("p:0")), nullptr);  // reading does not make it younger
    // This is the 33rd listing. p:0 was stored first and goes, even though it was read a moment
    // ago, and 32 remain.
    cache.set(key("p:32"), listing(1));
    EXPECT_EQ(cache.get(key("p:0")), nullptr);
    EXPECT_NE(cache.get(key("p:1")), nullptr);
    EXPECT_EQ(cache.listings(), 32u);

    // Clearing must also reset the row count; otherwise the 32 rows dropped here would make the
    // final sum 50,032.
    cache.clear();
    cache.set(key("a"), listing(60'000));
    cache.set(key("b"), listing(29'000, 1'000));
    // 60,000 + 30,000 + 20,000 = 110,000 rows pass the limit of 100,000, so the oldest listing "a"
    // is evicted and 50,000 rows stay.
    cache.set(key("c"), listing(20'000));
    EXPECT_EQ(cache.get(key("a")), nullptr);
    EXPECT_NE(cache.get(key("b")), nullptr);
    EXPECT_EQ(cache.items(), 50'000u);
}

TEST(FolderListingCache, ListingsTooLargeAreNotKeptAndDropTheEarlierOne) {
    FolderListingCache cache;
    cache.set(key("a"), listing(100'000));
    EXPECT_NE(cache.get(key("a")), nullptr);
    // One row above the limit. The new listing is not kept, and the old one under that key goes
    // too, since it would be out of date.
    cache.set(key("a"), listing(100'001));
    EXPECT_EQ(cache.get(key("a")), nullptr);
    EXPECT_EQ(cache.items(), 0u);
    EXPECT_EQ(cache.listings(), 0u);
}

TEST(FolderListingCache, RemoveBucketCoversEveryVersionOfTheProfileOnly) {
    FolderListingCache cache;
    cache.set(key("p1:2026-01-01T00:00:00+00:00"), listing(1));
    cache.set(key("p1:2026-02-01T00:00:00+00:00", "b", "x/"), listing(2));
    cache.set(key("p1"), listing(3));
    cache.set(key("p1:2026-01-01T00:00:00+00:00", "other"), listing(4));
    // "p12" starts with the letters of "p1" but is another profile, so the match has to stop at
    // the colon or at the end of the identity.
    cache.set(key("p12:2026-01-01T00:00:00+00:00"), listing(5));
    cache.remove_bucket("p1", "b");
    EXPECT_EQ(cache.listings(), 2u);
    EXPECT_NE(cache.get(key("p1:2026-01-01T00:00:00+00:00", "other")), nullptr);
    EXPECT_NE(cache.get(key("p12:2026-01-01T00:00:00+00:00")), nullptr);
    // Listings of 1, 2 and 3 rows were removed; the other bucket's 4 and the other profile's 5
    // remain, which makes 9.
    EXPECT_EQ(cache.items(), 9u);
}

TEST(Rows, FormatSizeAndJsonKeyOrder) {
    // Units step by 1024 and show two decimals, while plain bytes show none. TB is the largest
    // unit, so 5,000,000,000,000,000 bytes stay 4547.47 TB.
    const std::pair<std::uint64_t, const char*> sizes[] = {
        {0, "0 B"}, {1023, "1023 B"}, {1024, "1.00 KB"}, {1536, "1.50 KB"}, {1'048'576, "1.00 MB"},
        {1'073'741'824, "1.00 GB"}, {1'099'511'627'776, "1.00 TB"}, {5'000'000'000'000'000, "4547.47 TB"},
    };
    for (const auto& [bytes, text] : sizes) EXPECT_EQ(s3::client::format_size(bytes), text) << bytes;

    // Absent values are written as null instead of being left out, so a reader of this JSON finds
    // the same keys in each row.
    const json::Ordered bucket = s3::client::BucketInfo{"b", std::nullopt, "2026-01-02T03:04:05Z"};
    EXPECT_EQ(json::dump_compact(bucket),
              R"({"name":"b","region":null,"creation_date":"2026-01-02T03:04:05Z","object_count":null,"total_size":null,"total_size_formatted":null})");
    const json::Ordered object = s3::client::S3Object{"a/b.txt", std::nullopt, 5, "STANDARD"};
    EXPECT_EQ(json::dump_compact(object), R"({"key":"a/b.txt","last_modified":null,"size":5,"storage_class":"STANDARD"})");
}
