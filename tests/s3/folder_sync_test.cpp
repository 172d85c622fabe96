// Folder sync and URL import queueing through the commands, against the real test server.

#include <chrono>
#include <future>
#include <thread>

#include "../unit/app_fixture.hpp"
#include "../unit/fake_secret_backend.hpp"
#include "../unit/test_support.hpp"
#include "commands/sync.hpp"
#include "transfer/sync.hpp"
#include "credentials/manager.hpp"
#include "s3/s3_client.hpp"
#include "test_env.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The fixture reaches one bucket in two ways: the direct client seeds and inspects objects, while
// f.call runs the app's commands through a profile that holds the same keys and endpoint. Checks
// made with the direct client therefore don't depend on the commands under test.
class FolderSyncTest : public test::s3::S3Test {
protected:
    void SetUp() override {
        S3Test::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so without this check
        // the rest would run with an empty env.
        if (HasFatalFailure()) return;
        bucket = test::s3::unique_bucket("sync");
        s3::ClientConfig config;
        config.credentials = {env.access_key, env.secret_key, std::nullopt};
        config.endpoint = env.endpoint;
        config.path_style = true;
        direct.emplace(config);
        ASSERT_TRUE(direct->create_bucket(bucket, std::nullopt));
        // The profile state has to be in place before the add_profile and set_active_profile calls
        // below.
        f.app.profile_state = std::make_shared<credentials::manager::ProfileState>(
            credentials::manager::ProfileManager::create(f.dir.path(), false, std::make_shared<test::FakeSecretBackend>())
                .value());
        auto added = f.call("add_profile", test::s3::profile_arguments(env, env.endpoint));
        ASSERT_TRUE(added) << added.error();
        // The commands below send this id as expectedProfileId, so it is kept for the whole test.
        profile_id = (*added)["id"].get<std::string>();
        ASSERT_TRUE(f.call("set_active_profile", R"({"id":")" + profile_id + "\"}"));
    }
    void TearDown() override {
        // TearDown also runs when SetUp stopped early, and then there may be no client and no
        // bucket.
        if (direct) test::s3::remove_bucket(*direct, bucket);
    }

    // The extra text is pasted in right after the last field, so it must bring its own leading
    // comma, as in ,"options":{...}.
    run::Outcome preview(const fs::path& folder, const std::string& extra = "") {
        return f.call("preview_folder_sync", R"({"localPath":")" + folder.string() + R"(","bucketName":")" + bucket +
                                                 R"(","prefix":"dest/","expectedProfileId":")" + profile_id + "\"" +
                                                 extra + "}");
    }
    // The flag is written as a bare JSON true or false, not as a quoted string.
    run::Outcome start(const std::string& plan, bool replace) {
        return f.call("start_folder_sync", R"({"planId":")" + plan + R"(","replaceExisting":)" +
                                               (replace ? "true" : "false") + R"(,"expectedProfileId":")" + profile_id + "\"}");
    }
    // Waits until no job is pending or running; answers the jobs.
    json::Ordered settled() {
        // An empty array means either that there are no jobs or that they did not settle within
        // 300 rounds of 100 ms, about 30 seconds.
        for (int i = 0; i < 300; ++i) {
            auto jobs = f.call("list_transfers", "{}").value();
            bool busy = false;
            for (const auto& job : jobs) {
                // Searching the dumped text finds the state name whether the status is a plain
                // string or an object around it.
                const auto status = job["status"].dump();
                busy = busy || status.find("Pending") != std::string::npos || status.find("InProgress") != std::string::npos;
            }
            if (!busy) return jobs;
            std::this_thread::sleep_for(100ms);
        }
        return json::Ordered::array();
    }
    void put(const std::string& key, const std::string& body, s3::ObjectSettings settings = {}) {
        s3::PutObjectInput input{.bucket = bucket, .key = key,
                                 .body = s3::http::bytes_body(body), .settings = std::move(settings)};
        ASSERT_TRUE(direct->put_object(input));
    }

    test::AppFixture f;
    std::optional<s3::Client> direct;
    std::string bucket;
    std::string profile_id;
};

// Each file stands for one outcome: same.txt is unchanged, new/one.txt is new, changed.txt differs
// in size (13 bytes here, 15 in the bucket) and cache/skip.txt is filtered out.
TEST_F(FolderSyncTest, PreviewCountsThenStartNeedsConfirmationAndRunsOnce) {
    test::TempDir folder;
    test::write_file(folder / "same.txt", "same");
    test::write_file(folder / "new/one.txt", "new");
    test::write_file(folder / "changed.txt", "local version");
    test::write_file(folder / "cache/skip.txt", "filtered");
    put("dest/same.txt", "same");
    // These settings exist only on the remote object, so finding them after the sync shows that
    // the upload took them over.
    s3::ObjectSettings kept;
    kept.content_type = "text/x-kept";
    kept.metadata = {{"owner", "team"}};
    kept.tagging = "k=v";
    put("dest/changed.txt", "remote version!", kept);
    put("dest/only-remote.txt", "r");
    // An empty object whose key ends in a slash is a folder marker. It must not count as
    // remote-only, which is why that count below is 1.
    put("dest/folder/", "");

    auto previewed = preview(folder.path(), R"(,"options":{"exclude":["cache/**"]})");
    ASSERT_TRUE(previewed) << previewed.error();
    const auto& p = *previewed;
    EXPECT_EQ(p["new_files"], 1);
    EXPECT_EQ(p["changed_files"], 1);
    EXPECT_EQ(p["unchanged_files"], 1);
    EXPECT_EQ(p["filtered_files"], 1);
    EXPECT_EQ(p["remote_only_files"], 1);
    // Three bytes of "new" plus 13 of "local version"; the unchanged and the filtered file add
    // nothing.
    EXPECT_EQ(p["upload_bytes"], 3 + 13);
    // Filtered files are still listed as entries. This one comes first because "dest/ca" sorts
    // before "dest/ch" and "dest/n".
    EXPECT_EQ(p["entries"][0]["key"], "dest/cache/skip.txt");
    const std::string plan = p["id"].get<std::string>();

    // A start refused for lack of confirmation must not use up the plan, since the same id has to
    // work in the next call.
    EXPECT_EQ(start(plan, false).error(),
              json::Ordered("Configuration error: Confirm replacement of existing objects before syncing."));
    auto started = start(plan, true);
    ASSERT_TRUE(started) << started.error();
    // Two jobs, one for the new file and one for the changed file.
    EXPECT_EQ(*started, 2);
    // A successful start consumes the plan, so a second start with the same id is refused.
    EXPECT_EQ(start(plan, true).error(), json::Ordered("Configuration error: Preview expired or was already used. Preview again."));

    for (const auto& job : settled()) EXPECT_EQ(job["status"], "Completed") << job.dump();
    EXPECT_TRUE(direct->head_object(s3::HeadObjectInput{.bucket = bucket, .key = "dest/new/one.txt"}));

    // The replaced object keeps what it had.
    auto head = direct->head_object(s3::HeadObjectInput{.bucket = bucket, .key = "dest/changed.txt"});
    // The lines below dereference head, so a failed request has to end the test here.
    ASSERT_TRUE(head);
    EXPECT_EQ(head->content_length, 13);
    EXPECT_EQ(head->content_type, "text/x-kept");
    EXPECT_EQ(head->metadata.at("owner"), "team");
    // The ETag ties the read to the object version just seen; a different one is refused, as the
    // last check shows.
    auto settings = transfer::sync::attributes(*direct, bucket, "dest/changed.txt", *head->etag);
    ASSERT_TRUE(settings) << settings.error().display();
    EXPECT_EQ(settings->content_type, "text/x-kept");
    EXPECT_EQ(settings->metadata.at("owner"), "team");
    EXPECT_EQ(settings->tagging, "k=v");
    // The owner's named full control is carried over as a grant.
    EXPECT_NE(settings->grants.full_control.value_or("").find("id="), std::string::npos);
    // The inner quotes belong to the value, because an ETag is a quoted string.
    EXPECT_EQ(transfer::sync::attributes(*direct, bucket, "dest/changed.txt", "\"other\"").error().display(),
              "IO error: Destination changed since preview. Preview again.");
}

TEST_F(FolderSyncTest, JobsRefuseContentThatChangedAfterThePreview) {
    test::TempDir folder;
    test::write_file(folder / "a.txt", "first");
    auto previewed = preview(folder.path());
    ASSERT_TRUE(previewed) << previewed.error();
    // Both texts are five bytes long, so comparing sizes alone would miss the change.
    test::write_file(folder / "a.txt", "other");  // same size, other content
    // The start itself still succeeds; the change is caught by the job, whose status carries the
    // message.
    ASSERT_TRUE(start((*previewed)["id"].get<std::string>(), false));
    const auto jobs = settled();
    // This guards jobs[0] below and also fails when settled gave up and answered an empty array.
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_NE(jobs[0]["status"].dump().find("Local file changed since preview"), std::string::npos) << jobs[0].dump();
    // No object at the key means that the refused job uploaded nothing.
    EXPECT_FALSE(direct->head_object(s3::HeadObjectInput{.bucket = bucket, .key = "dest/a.txt"}));

    // The request is spelled out because preview always sends "dest/", and this check needs the
    // prefix without its slash.
    EXPECT_EQ(f.call("preview_folder_sync", R"({"localPath":")" + folder.path().string() + R"(","bucketName":")" + bucket +
                                                R"(","prefix":"dest","expectedProfileId":")" + profile_id + "\"}")
                  .error(),
              json::Ordered("Configuration error: Sync destination must be a folder prefix"));
}

TEST_F(FolderSyncTest, UrlImportsCheckTheWholeBatchBeforeQueueing) {
    // Turns both outcomes into text: a success gives the dumped answer, such as "2", and a failure
    // gives the bare message.
    const auto queue = [&](const std::string& prefix, const std::string& entries) {
        auto answer = f.call("queue_url_imports", R"({"bucket":")" + bucket + R"(","prefix":")" + prefix +
                                                      R"(","entries":)" + entries + R"(,"expectedProfileId":")" +
                                                      profile_id + "\"}");
        return answer ? answer->dump() : answer.error().get<std::string>();
    };
    const std::string one = R"({"url":"https://example.com/x","path":"x","max_bytes":10})";
    EXPECT_EQ(queue("in/", "[]"), "Configuration error: Import between 1 and 500 URLs at a time.");
    std::string many = "[";
    // Paths p0 to p500 make 501 entries, one over the limit. They are all different, so duplicate
    // keys cannot be the reason for the refusal.
    for (int i = 0; i < 501; ++i) many += (i ? "," : "") + std::string(R"({"url":"https://example.com/a","path":"p)") + std::to_string(i) + R"(","max_bytes":1})";
    EXPECT_EQ(queue("in/", many + "]"), "Configuration error: Import between 1 and 500 URLs at a time.");
    EXPECT_EQ(queue("in", "[" + one + "]"), "Configuration error: Invalid destination folder.");
    // Both entries lead to the key in/x, so the whole batch is refused.
    EXPECT_EQ(queue("in/", "[" + one + "," + one + "]"),
              "Configuration error: Destination keys must be unique and at most 1,024 bytes.");
    // One target exists and the other does not; with replace set, both are accepted and the answer
    // is the number queued.
    put("in/exists", "x");
    EXPECT_EQ(queue("in/", R"([{"url":"https://example.com/a","path":"missing","max_bytes":1,"replace":true},)"
                           R"({"url":"https://example.com/a","path":"exists","max_bytes":1,"replace":true}])"),
              "2");
    // An address written as a private IP is refused before anything is queued.
    EXPECT_EQ(queue("in/", R"([{"url":"http://10.1.2.3/x","path":"x","max_bytes":10}])"),
              "Configuration error: URL imports and access checks require a public internet address; private/local "
              "networks are blocked.");
}

}  // namespace
