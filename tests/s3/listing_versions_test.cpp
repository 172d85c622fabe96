// The complete prefix listing and the version history against the real test server.

#include <thread>

#include "core/runtime.hpp"
#include "s3/listing.hpp"
#include "s3/s3_client.hpp"
#include "s3/versions.hpp"
#include "test_env.hpp"

namespace {

using s3::versions::Cursor;
using s3::versions::RestoreGuard;

// Calls under test are run to their end with runtime.block_on, while the client prepares the
// bucket directly and without the runtime.
class StorageHelpersTest : public test::s3::S3Test {
protected:
    void SetUp() override {
        S3Test::SetUp();
        if (HasFatalFailure()) return;
        client.emplace(test::s3::client_config(env));
        // S3 bucket names hold at most 63 characters and unique_bucket adds 13 to the hint. The
        // longest test name here has 43 letters and gives 56, so keep new test names to 50.
        bucket = test::s3::unique_bucket(::testing::UnitTest::GetInstance()->current_test_info()->name());
        auto created = client->create_bucket(bucket, std::nullopt);
        ASSERT_TRUE(created) << created.error().report();
    }

    void TearDown() override {
        if (!client) return;
        test::s3::remove_bucket(*client, bucket);
    }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a
    // failure the caller gets an empty output and goes on.
    s3::PutObjectOutput put(const std::string& key, std::string content) const {
        auto out = client->put_object({bucket, key, s3::http::bytes_body(std::move(content))});
        EXPECT_TRUE(out) << key << ": " << out.error().report();
        return out.value_or(s3::PutObjectOutput{});
    }

    runtime::Runtime runtime{2, 4};
    std::optional<s3::Client> client;
    std::string bucket;
};

TEST_F(StorageHelpersTest, RecursiveListingCoversSubFoldersAcrossPages) {
    // More than one page of 1,000 under the prefix, written by a few threads.
    constexpr int many = 1'010;
    std::vector<std::thread> writers;
    // The index w is captured by value, since the loop changes it while the threads run.
    for (int w = 0; w < 5; ++w)
        writers.emplace_back([&, w] {
            // Each thread takes every fifth number from its own start, so no key is written twice:
            // thread 0 writes 0, 5, up to 1005. Adding 10,000 keeps all numbers at five digits, so
            // text order equals number order.
            for (int i = w; i < many; i += 5) (void)put("photos/bulk/" + std::to_string(10'000 + i), "x");
        });
    // All writes must be finished before the listing, or the count below would vary.
    for (auto& writer : writers) writer.join();
    put("photos/a.jpg", "a");
    put("photos/2024/deep/c.jpg", "ccc");
    // Shares the letters of the folder name but not the slash, so the prefix "photos/" must leave
    // it out.
    put("photosX/not-in-the-folder", "d");
    put("other/e", "e");

    auto listed = runtime.block_on(s3::listing::list_recursive(runtime, *client, bucket, "photos/"));
    ASSERT_TRUE(listed) << listed.error().display();
    ASSERT_EQ(listed->size(), static_cast<std::size_t>(many + 2));
    // Keys sort by byte, so "2024" comes before "a.jpg", and "bulk" comes last.
    EXPECT_EQ(listed->front().key, "photos/2024/deep/c.jpg");
    EXPECT_EQ(listed->front().size, 3);
    EXPECT_EQ(listed->back().key, "photos/bulk/" + std::to_string(10'000 + many - 1));
    EXPECT_TRUE(std::ranges::is_sorted(*listed, {}, [](const s3::Object& o) { return o.key.value_or(""); }));

    auto whole = runtime.block_on(s3::listing::list_recursive(runtime, *client, bucket, ""));
    ASSERT_TRUE(whole) << whole.error().display();
    // The empty prefix adds the two keys outside the folder.
    EXPECT_EQ(whole->size(), static_cast<std::size_t>(many + 4));
    auto none = runtime.block_on(s3::listing::list_recursive(runtime, *client, bucket, "nothing/"));
    ASSERT_TRUE(none);
    // A prefix without matches is an empty success, not an error.
    EXPECT_TRUE(none->empty());
}

TEST_F(StorageHelpersTest, VersionHistoryOfAKeyAndTheRestoreCheck) {
    const auto state = [&] { return runtime.block_on(s3::versions::versioning_state(runtime, *client, bucket)).value(); };
    EXPECT_EQ(state(), "Disabled");
    ASSERT_TRUE(client->put_bucket_versioning(bucket, "Enabled"));
    EXPECT_EQ(state(), "Enabled");

    const auto first = put("doc.txt", "one");
    const auto second = put("doc.txt", "second");
    // A listing by prefix "doc.txt" also returns this key, so the history has to compare whole
    // keys to stay at three entries.
    put("doc.txtx", "a longer key the prefix also matches");
    auto deleted = client->delete_object({.bucket = bucket, .key = "doc.txt"});
    // In a versioned bucket a delete without a version id adds a marker, and that marker has a
    // version id of its own.
    ASSERT_TRUE(deleted && deleted->version_id) << (deleted ? "no version id" : deleted.error().report());

    auto history = runtime.block_on(s3::versions::page(runtime, *client, bucket, "doc.txt", std::nullopt, 100));
    ASSERT_TRUE(history) << history.error().display();
    ASSERT_EQ(history->versions.size(), 3u);
    EXPECT_FALSE(history->next);
    // Entries run from newest to oldest, so the delete marker comes first.
    const auto& marker = history->versions[0];
    EXPECT_EQ(marker.version_id, *deleted->version_id);
    EXPECT_TRUE(marker.is_latest && marker.is_delete_marker);
    EXPECT_EQ(history->versions[1].version_id, second.version_id);
    EXPECT_EQ(history->versions[1].etag, second.etag);
    EXPECT_EQ(history->versions[1].size, 6u);
    EXPECT_EQ(history->versions[2].version_id, first.version_id);
    ASSERT_TRUE(marker.modified);
    EXPECT_TRUE(marker.modified->ends_with("Z")) << *marker.modified;

    // One entry per page: the cursor walks the same history and then ends.
    std::vector<std::string> walked;
    std::optional<Cursor> cursor;
    // Three pages are enough; the limit of five keeps a cursor that never ends from looping
    // forever.
    for (int pages = 0; pages < 5; ++pages) {
        auto one = runtime.block_on(s3::versions::page(runtime, *client, bucket, "doc.txt", cursor, 1));
        ASSERT_TRUE(one) << one.error().display();
        for (const auto& v : one->versions) walked.push_back(v.version_id);
        cursor = one->next;
        if (!cursor) break;
    }
    EXPECT_EQ(walked, (std::vector<std::string>{history->versions[0].version_id, history->versions[1].version_id,
                                                 history->versions[2].version_id}));

    const auto check = [&](RestoreGuard guard) {
        return runtime.block_on(s3::versions::validate_restore(runtime, *client, bucket, "doc.txt", std::move(guard)));
    };
    // The guard names what the caller believes is current: version id, ETag and whether it is a
    // delete marker. A marker has no ETag.
    EXPECT_TRUE(check({marker.version_id, std::nullopt, true}));
    // This version exists, but the delete marker is on top of it, so it is no longer the current
    // one.
    EXPECT_EQ(check({*second.version_id, second.etag, false}).error(),
              AppError::config("Current version changed. Refresh history and confirm the restore again."));

    const auto third = put("doc.txt", "third");
    auto now = runtime.block_on(s3::versions::current(runtime, *client, bucket, "doc.txt"));
    ASSERT_TRUE(now) << now.error().display();
    EXPECT_EQ(now->version_id, third.version_id);
    EXPECT_TRUE(check({*third.version_id, third.etag, false}));

    ASSERT_TRUE(client->put_bucket_versioning(bucket, "Suspended"));
    // The same guard passed a moment ago, so only the suspended versioning can cause this refusal.
    EXPECT_EQ(check({*third.version_id, third.etag, false}).error(),
              AppError::config("Restore requires enabled bucket versioning. Nothing was restored."));
}

}  // namespace
