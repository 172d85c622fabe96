// The checks made right before a write, against the bare test server, which
// ignores If-None-Match on copies and If-Match on deletes.

#include "../unit/app_fixture.hpp"
#include "commands/object_writes.hpp"
#include "test_env.hpp"

namespace {

// Works with a client straight to the server. As that server does not enforce the conditions, a
// refusal seen here has to come from the checks in the code under test.
class WriteChecksTest : public test::s3::S3Test {
protected:
    void SetUp() override {
        S3Test::SetUp();
        if (HasFatalFailure()) return;
        client.emplace(test::s3::client_config(env));
        ASSERT_TRUE(client->create_bucket(bucket, std::nullopt));
    }

    void TearDown() override {
        if (!client) return;
        // A bucket must be empty before it can be deleted. A test need not have stored both keys,
        // so the results are ignored.
        for (const auto* key : {"kept", "moved"}) (void)client->delete_object({bucket, key});
        (void)client->delete_bucket(bucket);
    }

    // Returns the ETag of the stored content, or an empty string when the request failed or the
    // answer had none.
    std::string put(const std::string& key, std::string content) const {
        auto out = client->put_object({bucket, key, s3::http::bytes_body(std::move(content))});
        EXPECT_TRUE(out) << out.error().report();
        return out ? out->etag.value_or("") : "";
    }

    AppResult<void> delete_moved(const std::string& key, const std::string& etag) {
        return fixture.runtime.block_on(
            commands::operations::delete_moved_source(fixture.app, *client, bucket, key, etag));
    }

    test::AppFixture fixture;
    std::string bucket = test::s3::unique_bucket("write-checks");
    std::optional<s3::Client> client;
};

// The second put gives "kept" a new ETag, so the one from the copy no longer matches and the
// delete must be refused. "moved" is not touched after its put, so its ETag still matches and the
// object goes.
TEST_F(WriteChecksTest, AMovedSourceIsDeletedOnlyWhileItHasTheCopiedETag) {
    const std::string copied = put("kept", "v1");
    put("kept", "v2");
    auto refused = delete_moved("kept", copied);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "S3 error: Copied kept, but could not conditionally remove the source. It may have changed, or the "
              "provider may not support conditional deletion. The destination copy remains: the source changed after "
              "it was copied");
    EXPECT_TRUE(client->head_object({bucket, "kept"})) << "the newer source must survive";

    const std::string current = put("moved", "v1");
    EXPECT_TRUE(delete_moved("moved", current));
    auto gone = client->head_object({bucket, "moved"});
    ASSERT_FALSE(gone);
    // The status tells a deleted object from a HEAD that failed for another reason.
    EXPECT_EQ(gone.error().status(), 404);
}

TEST_F(WriteChecksTest, ADestinationIsFreeOnlyWhenNothingIsStoredUnderItsKey) {
    // The same key is asked before and after the put, so the stored object is the only difference
    // between the two answers.
    EXPECT_TRUE(commands::operations::destination_is_free(*client, bucket, "kept"));
    put("kept", "here");
    auto taken = commands::operations::destination_is_free(*client, bucket, "kept");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().display(),
              "S3 error: An object already exists at s3://" + bucket + "/kept and was not replaced.");
}

}  // namespace
