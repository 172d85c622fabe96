// When a queued upload is sent once more in the region the service names for
// its bucket: through the commands, the queue and the test proxy.

#include <chrono>
#include <thread>

#include "../unit/app_fixture.hpp"
#include "../unit/fake_secret_backend.hpp"
#include "../unit/test_support.hpp"
#include "credentials/manager.hpp"
#include "proxy.hpp"
#include "s3/s3_client.hpp"
#include "test_env.hpp"

using namespace std::chrono_literals;

namespace {

// Runs the whole application against the proxy: the profile holds the proxy's endpoint, so the
// requests of commands and queue can be faulted and counted, while `direct` prepares and removes
// the bucket without being counted.
class UploadRegionTest : public test::s3::S3Test {
protected:
    void SetUp() override {
        S3Test::SetUp();
        if (HasFatalFailure()) return;
        bucket = test::s3::unique_bucket("region");
        direct.emplace(test::s3::client_config(env));
        ASSERT_TRUE(direct->create_bucket(bucket, std::nullopt));
        proxy.emplace(f.dir / "proxy", env.endpoint);
        ASSERT_FALSE(proxy->endpoint.empty());
        // The profile state is replaced before the first profile command, so the credentials added
        // next go through the fake secret backend. The queue commands later name `profile_id` as
        // the expected profile, hence it is also made the active one.
        f.app.profile_state = std::make_shared<credentials::manager::ProfileState>(
            credentials::manager::ProfileManager::create(f.dir.path(), false, std::make_shared<test::FakeSecretBackend>())
                .value());
        auto added = f.call("add_profile", test::s3::profile_arguments(env, proxy->endpoint));
        ASSERT_TRUE(added) << added.error();
        profile_id = (*added)["id"].get<std::string>();
        ASSERT_TRUE(f.call("set_active_profile", R"({"id":")" + profile_id + "\"}"));
    }
    void TearDown() override {
        if (direct) test::s3::remove_bucket(*direct, bucket);
    }

    // Uploads `key` from a small file, by itself or as a folder sync of one new file, with the proxy's
    // `faults` added right before it is queued; answers the job's status.
    std::string upload(const std::string& key, bool as_sync, const std::vector<std::string>& faults = {}) {
        test::write_file(folder / key, "local content");
        if (as_sync) {
            auto previewed = f.call("preview_folder_sync", R"({"localPath":")" + folder.path().string() +
                                                               R"(","bucketName":")" + bucket +
                                                               R"(","prefix":"","expectedProfileId":")" + profile_id + "\"}");
            EXPECT_TRUE(previewed) << previewed.error();
            if (!previewed) return "";
            // The faults are added after the preview, whose own requests could otherwise use up a
            // rule that counts matches with `nth`.
            for (const auto& rule : faults) proxy->fault(rule);
            auto started = f.call("start_folder_sync", R"({"planId":)" + (*previewed)["id"].dump() +
                                                           R"(,"replaceExisting":false,"expectedProfileId":")" +
                                                           profile_id + "\"}");
            EXPECT_TRUE(started) << started.error();
        } else {
            for (const auto& rule : faults) proxy->fault(rule);
            auto queued = f.call("queue_upload", R"({"bucketName":")" + bucket + R"(","bucketRegion":"us-east-1","key":")" +
                                                     key + R"(","localPath":")" + (folder / key).string() +
                                                     R"(","totalBytes":0,"expectedProfileId":")" + profile_id + "\"}");
            EXPECT_TRUE(queued) << queued.error();
        }
        // Polls up to 600 times with 100 ms between, so a stuck job ends the wait after about a
        // minute.
        for (int i = 0; i < 600; ++i) {
            const auto jobs = f.call("list_transfers", "{}").value();
            for (const auto& job : jobs) {
                // The list can still hold jobs of earlier uploads in the same test, so only the
                // one with this key counts.
                if (job["key"] != key) continue;
                // A status is either a plain JSON string or an object such as {"Failed": "text"}.
                // A plain one is dumped with its quotes, which is why success is compared with
                // "\"Completed\"" and not with the bare word.
                const auto status = job["status"].is_object() && job["status"].contains("Failed")
                                        ? "Failed: " + job["status"]["Failed"].get<std::string>()
                                        : job["status"].dump();
                if (status.find("Pending") == std::string::npos && status.find("InProgress") == std::string::npos)
                    return status;
            }
            std::this_thread::sleep_for(100ms);
        }
        return "still running";
    }

    test::AppFixture f;
    test::TempDir folder;
    std::optional<test::s3::Proxy> proxy;
    std::optional<s3::Client> direct;
    std::string bucket;
    std::string profile_id;
};

// Neither failure is about the region, so the job must fail with its first error and without a
// lookup of the bucket's location.
TEST_F(UploadRegionTest, AFailureWhereTheServiceAnswersTheBucketIsNotSentAgain) {
    // RGW takes every signing region and names its zone group "default": another region changes nothing.
    ASSERT_TRUE(direct->put_object({.bucket = bucket, .key = "taken.txt", .body = s3::http::bytes_body("theirs")}));
    proxy->fault(R"({"method": "PUT", "path": "/failing.txt", "times": 100, "action": "error", "status": 503})");
    const struct {
        std::string key;
        std::string status;
        // Expected PUT requests: 3 for the failing key are the attempts of a single run, and a
        // second run would make it more. The taken key gets 0, as it is refused before the content
        // is sent.
        std::size_t puts;
    } cases[] = {
        {"failing.txt", "Failed: S3 error: Single-part upload failed for s3://" + bucket +
                            "/failing.txt: service error: SlowDown: Please reduce your request rate. (status 503, request id s3-proxy)", 3},
        {"taken.txt", "Failed: S3 error: An object already exists at s3://" + bucket + "/taken.txt and was not replaced.",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(upload(c.key, false), c.status);
        EXPECT_EQ(proxy->count("PUT", "/" + c.key), c.puts);
    }
    EXPECT_EQ(proxy->count("GET", "?location"), 0u);
}

// Follows the one repeat that is allowed: the first PUT is refused as wrong region, the location
// lookup answers eu-west-1, and the second PUT passes because its fault is used up. Both ways into
// the queue, a single upload and a folder sync, must behave the same.
TEST_F(UploadRegionTest, ABucketRefusedInTheRegionUsedIsSentOnceMoreInTheOneFound) {
    for (const bool as_sync : {false, true}) {
        SCOPED_TRACE(as_sync ? "folder sync" : "upload");
        const std::string key = as_sync ? "synced.txt" : "plain.txt";
        // Drops the rules and counts of the first row, so that the totals below are per row.
        proxy->reset();
        ASSERT_TRUE(f.call("refresh_s3_client", "{}"));  // forgets the region the first row found
        // As a service that keeps the bucket in eu-west-1 answers: the write, then HeadBucket, refused.
        EXPECT_EQ(upload(key, as_sync,
                         {R"({"method": "PUT", "path": "/)" + key +
                              R"(", "action": "wrong-region", "status": 400, "region": "eu-west-1"})",
                          R"({"method": "HEAD", "path": "/)" + bucket + R"(", "nth": 2, "action": "wrong-region", "status": 400})",
                          R"({"method": "GET", "query": "location", "action": "answer", "body": "<LocationConstraint>eu-west-1</LocationConstraint>"})"}),
                  "\"Completed\"");
        // Two PUTs are the refused one and its single repeat, and one lookup shows that the region
        // was asked for just once.
        EXPECT_EQ(proxy->count("PUT", "/" + key), 2u);
        EXPECT_EQ(proxy->count("GET", "?location"), 1u);
    }
}

}  // namespace
