// The upload and download steps of the transfer queue against the real test
// server, and behind the test proxy for faults and enforced conditions.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include <sys/stat.h>

#include "../unit/test_support.hpp"
#include "../unit/transfer_fake_host.hpp"
#include "core/runtime.hpp"
#include "s3/s3_client.hpp"
#include "proxy.hpp"
#include "test_env.hpp"
#include "transfer/download.hpp"
#include "transfer/multipart_upload.hpp"
#include "transfer/upload.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using test::s3::Proxy;

// Fixture that runs the transfer steps on a real runtime with a fake host in place of the queue.
// `direct` bypasses the proxy, so setup and checks neither trigger its faults nor add to its
// request counts. `host` takes a reference to `runtime`, so `runtime` must stay declared before
// it: members are built in order and destroyed in reverse.
class TransferS3Test : public test::s3::S3Test {
protected:
    // A fatal failure in the base setup only returns from that call, so it has to be checked here
    // before `env` is used. `direct` is set before the bucket is created, which lets TearDown run
    // the removal even when creation fails.
    void SetUp() override {
        S3Test::SetUp();
        if (HasFatalFailure()) return;
        bucket = test::s3::unique_bucket("transfer");
        direct.emplace(config(env.endpoint));
        auto created = direct->create_bucket(bucket, std::nullopt);
        ASSERT_TRUE(created) << created.error().report();
    }
    // GoogleTest calls TearDown after a failed SetUp too, and `direct` is still empty if the base
    // setup was what failed.
    void TearDown() override {
        if (direct) test::s3::remove_bucket(*direct, bucket);
    }

    [[nodiscard]] s3::ClientConfig config(const std::string& endpoint) const {
        s3::ClientConfig out;
        out.credentials = {env.access_key, env.secret_key, std::nullopt};
        out.endpoint = endpoint;
        out.path_style = true;
        // The client's own retries would hide behind one part attempt of the upload step, so the
        // repeats seen in these tests come from the step itself. Tests about lost answers raise
        // this value on their own copy.
        out.retry.max_attempts = 1;  // each part attempt is one request, as the proxy counts them
        return out;
    }

    // A file of `size` bytes with a pattern, so that a misplaced part changes the object.
    fs::path file(const std::string& name, std::uint64_t size) {
        const auto path = dir / name;
        std::ofstream out(path, std::ios::binary);
        std::string block(1 << 20, '\0');
        // Each 1 MiB block holds one letter, moving on by one per block and starting over after
        // 26. With two parts, part 1 starts with block 0, an 'a', and part 2 with block 128, a 'y'
        // (128 % 26 = 24). The last write is cut to what is left, so sizes need not be whole MiB.
        for (std::uint64_t written = 0, n = 0; written < size; ++n) {
            std::fill(block.begin(), block.end(), static_cast<char>('a' + n % 26));
            const auto take = std::min<std::uint64_t>(block.size(), size - written);
            out.write(block.data(), static_cast<std::streamsize>(take));
            written += take;
        }
        return path;
    }

    transfer::StepJob job(const fs::path& path, const std::string& key) const {
        transfer::StepJob out;
        out.id = "job";
        out.bucket = bucket;
        out.key = key;
        out.local_path = path;
        // `fs::file_size` throws for a path that does not exist, and a download job names a target
        // that is not there yet; such a job starts with a total of 0.
        out.total_bytes = fs::exists(path) ? fs::file_size(path) : 0;
        out.resumable = true;
        return out;
    }

    // Blocks the test thread until the upload coroutine has ended, so hooks set on `host` may
    // refer to locals of the calling test.
    AppResult<void> upload(const s3::Client& client, const transfer::StepJob& job) {
        return runtime.block_on(transfer::manager::upload_file(host, client, job, "application/octet-stream"));
    }

    // A failed HEAD and an answer without a length both give nullopt, so comparing the result with
    // a number also checks that the object exists.
    std::optional<std::int64_t> stored_size(const std::string& key) const {
        auto head = direct->head_object({.bucket = bucket, .key = key});
        return head ? head->content_length : std::nullopt;
    }

    static constexpr std::uint64_t two_parts = 130ull * 1'048'576;  // parts of 128 and 2 MiB
    std::string bucket;
    std::optional<s3::Client> direct;
    test::TempDir dir;
    runtime::Runtime runtime{2, 8};
    test::FakeHost host{runtime};
};

// Two parts with one 503 make three part requests. The client makes one attempt per call, so the
// third request shows that the upload step repeated the part.
TEST_F(TransferS3Test, APartAnsweredWith503IsRetriedAndTheUploadCompletes) {
    Proxy proxy(dir / "proxy", env.endpoint);
    ASSERT_FALSE(proxy.endpoint.empty());
    proxy.fault(R"({"method": "PUT", "query": "partNumber", "path": "/retried.bin", "action": "error", "status": 503})");
    const auto path = file("retried.bin", two_parts);
    host.real_pauses = true;
    auto result = upload(s3::Client(config(proxy.endpoint)), job(path, "retried.bin"));
    ASSERT_TRUE(result) << result.error().display();
    auto statuses = proxy.part_statuses();
    // Parts may be in flight together and the retried one ends at no fixed place, so only the set
    // of statuses is compared, not their order.
    std::ranges::sort(statuses);
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 503}));
    EXPECT_EQ(stored_size("retried.bin"), static_cast<std::int64_t>(two_parts));
}

// Shows that progress survives a failed run: `host.saved` carries the upload id and the stored
// part from the first run into the second. With one part at a time the order of requests is fixed,
// so the statuses are compared unsorted: one 200 for part 1, then five 503 for part 2.
TEST_F(TransferS3Test, APartThatFailsFiveTimesNamesTheStoredPartsAndTheRetrySendsOnlyTheMissingOne) {
    Proxy proxy(dir / "proxy", env.endpoint);
    ASSERT_FALSE(proxy.endpoint.empty());
    // Parts go one at a time: the first is stored, every later part request fails.
    host.parts = 1;
    // `nth` 2 lets the request of part 1 pass, and `times` 100 lies well above the five attempts,
    // so part 2 cannot get through by outlasting the fault.
    proxy.fault(
        R"({"method": "PUT", "query": "partNumber", "path": "/resumed.bin", "nth": 2, "times": 100, "action": "error", "status": 503})");
    const auto path = file("resumed.bin", two_parts);
    const s3::Client through(config(proxy.endpoint));
    const auto first = job(path, "resumed.bin");
    auto failed = upload(through, first);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().display().starts_with("S3 error: Multipart upload failed at part 2 of 2 for s3://" +
                                                     bucket + "/resumed.bin: service error: SlowDown"))
        << failed.error().display();
    EXPECT_TRUE(failed.error().display().ends_with(" 1 of 2 parts are uploaded; retry to continue from there."));
    EXPECT_EQ(proxy.part_statuses(), (std::vector<int>{200, 503, 503, 503, 503, 503}));
    ASSERT_TRUE(host.saved);
    EXPECT_EQ(host.saved->completed.size(), 1u);

    // The next run lists the stored part and sends only part 2.
    proxy.reset();
    // The same job and host are used again, so the run finds the saved upload. The reset before it
    // has dropped the fault and the earlier requests, which is why one 200 is the whole list.
    auto retried = upload(through, first);
    ASSERT_TRUE(retried) << retried.error().display();
    EXPECT_EQ(proxy.part_statuses(), std::vector<int>{200});
    EXPECT_EQ(stored_size("resumed.bin"), static_cast<std::int64_t>(two_parts));
    // A finished upload must leave no saved state, or a later run would try to resume it.
    EXPECT_EQ(host.saved, std::nullopt);
}

// The destination is free when the upload starts and taken by the time it completes. Both rows
// must end alike, whether or not the endpoint enforces the condition, so the upload cannot rely on
// the server's refusal alone.
TEST_F(TransferS3Test, CompletionIsRefusedWhenTheDestinationAppearedMeanwhile) {
    // Bare RGW ignores the completion's If-None-Match; the proxy enforces it.
    std::optional<Proxy> proxy;
    proxy.emplace(dir / "proxy", env.endpoint);
    for (const auto& endpoint : {env.endpoint, proxy->endpoint}) {
        SCOPED_TRACE(endpoint);
        // Each row needs its own key: the object left by the first row would otherwise have the
        // second refused at its start, before a part is sent.
        const std::string key = endpoint == env.endpoint ? "bare.bin" : "proxied.bin";
        const auto path = file(key, two_parts);
        host.saved.reset();
        // Stores the rival object once a part is done, which is after the check at the start and
        // before the completion. The hook refers to `key`, a local of this loop round, so it is
        // cleared as soon as the upload returns.
        host.after_part = [&] { (void)direct->put_object({.bucket = bucket, .key = key, .body = s3::http::bytes_body("theirs")}); };
        auto result = upload(s3::Client(config(endpoint)), job(path, key));
        host.after_part = nullptr;
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), "S3 error: Could not complete multipart upload for s3://" + bucket + "/" +
                                                key + ": an object of this name was stored while the parts were "
                                                "uploading; nothing was replaced.");
        // Six bytes is the length of "theirs", so the rival object is still the one stored. The
        // empty list below shows that the refused upload was also aborted and left no parts
        // behind.
        EXPECT_EQ(stored_size(key), 6);
        auto uploads = direct->list_multipart_uploads({.bucket = bucket});
        ASSERT_TRUE(uploads);
        EXPECT_TRUE(uploads->uploads.empty());
    }
}

// The proxy passes the completion on and then cuts the answer, so the object is stored while the
// client sees a failure. The upload has to recognise the stored object as its own and report
// success instead of sending the parts again or calling the name taken.
TEST_F(TransferS3Test, ACompletionWhoseAnswerIsLostEndsCompletedWithOneCopySent) {
    Proxy proxy(dir / "proxy", env.endpoint);
    ASSERT_FALSE(proxy.endpoint.empty());
    // One attempt: the cut itself fails the completion; three: the client repeats it and meets 412.
    for (const int attempts : {1, 3}) {
        SCOPED_TRACE(attempts);
        const std::string key = "lost-" + std::to_string(attempts) + ".bin";
        // Clears the fault and the requests of the round before, so the counts below belong to
        // this key alone.
        proxy.reset();
        proxy.fault(R"({"method": "POST", "query": "uploadId", "path": "/)" + key + R"(", "action": "cut", "bytes": 0})");
        const auto path = file(key, two_parts);
        auto through = config(proxy.endpoint);
        through.retry = {attempts, 10ms, 50ms};
        host.saved.reset();
        auto result = upload(s3::Client(through), job(path, key));
        ASSERT_TRUE(result) << result.error().display();
        EXPECT_EQ(proxy.part_statuses(), (std::vector<int>{200, 200}));
        std::vector<int> completions;
        // A completion carries `uploadId` in its query while the start carries `uploads`, so this
        // filter keeps the completions only. The 412 of the second row comes from the repeat
        // meeting the object that the first request stored.
        for (const auto& [method, at, status] : proxy.requests())
            if (method == "POST" && at.find("uploadId") != std::string::npos) completions.push_back(status);
        EXPECT_EQ(completions, (attempts == 1 ? std::vector<int>{200} : std::vector<int>{200, 412}));
        EXPECT_EQ(stored_size(key), static_cast<std::int64_t>(two_parts));
        EXPECT_EQ(host.saved, std::nullopt);
    }
}

// Builds the saved state by hand, completes the upload behind its back and then resumes it. The
// server no longer knows the upload id, so the run must judge by the object stored under the key.
TEST_F(TransferS3Test, ASavedUploadThatWasCompletedMeanwhileEndsCompletedWithoutSendingAgain) {
    // As after a run killed while the completion's answer was on its way.
    const auto path = file("done.bin", two_parts);
    auto started = direct->create_multipart_upload({.bucket = bucket, .key = "done.bin"});
    ASSERT_TRUE(started);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The saved state describes the upload by part size, total size and the file's modification
    // time, so these have to be those of the real file for it to stand for this job. The completed
    // parts are added in the loop below.
    transfer::MultipartResume saved{*started, 128 * 1'048'576, two_parts, transfer::manager::modified_ms(info), {}};
    s3::CompleteMultipartUploadInput complete{bucket, "done.bin", *started, {}, std::nullopt, std::nullopt};
    // Part 1 covers bytes 0 to 128 MiB and part 2 the remaining 2 MiB, the same split the upload
    // step uses for 130 MiB. Each ETag goes both into the saved state and into the completion
    // request.
    for (const auto& [number, offset, length] : {std::tuple{1, 0ull, 128ull << 20}, std::tuple{2, 128ull << 20, 2ull << 20}}) {
        auto part = direct->upload_part({bucket, "done.bin", *started, number, s3::http::file_body(path, offset, length)});
        ASSERT_TRUE(part && part->etag);
        saved.completed.push_back({number, *part->etag});
        complete.parts.push_back({number, *part->etag});
    }
    ASSERT_TRUE(direct->complete_multipart_upload(complete));

    Proxy proxy(dir / "proxy", env.endpoint);
    ASSERT_FALSE(proxy.endpoint.empty());
    host.saved = saved;
    auto result = upload(s3::Client(config(proxy.endpoint)), job(path, "done.bin"));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_TRUE(proxy.part_statuses().empty());
    // No POST means neither a new upload was started nor the old one completed again.
    EXPECT_EQ(proxy.count("POST", "/done.bin"), 0u);
    EXPECT_EQ(host.saved, std::nullopt);
    // Progress still has to reach the full size, although this run sent no part.
    EXPECT_EQ(host.processed, two_parts);

    // A saved upload missing from the server whose object is another one starts again.
    ASSERT_TRUE(direct->put_object({.bucket = bucket, .key = "done.bin", .body = s3::http::bytes_body("theirs")}));
    host.saved = saved;
    auto refused = upload(s3::Client(config(proxy.endpoint)), job(path, "done.bin"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "S3 error: An object already exists at s3://" + bucket + "/done.bin and was not replaced.");
}

TEST_F(TransferS3Test, AnExistingObjectIsRefusedBeforeAnyByteIsSent) {
    Proxy proxy(dir / "proxy", env.endpoint);
    ASSERT_FALSE(proxy.endpoint.empty());
    // A small file and one of two parts, since they need not take the same route. A PUT would be a
    // whole object or a part and a POST the start of a multipart upload, so both counts must stay
    // 0.
    for (const std::uint64_t size : {std::uint64_t{1'048'576}, two_parts}) {
        SCOPED_TRACE(size);
        const std::string key = "taken-" + std::to_string(size) + ".bin";
        ASSERT_TRUE(direct->put_object({.bucket = bucket, .key = key, .body = s3::http::bytes_body("theirs")}));
        proxy.reset();
        auto result = upload(s3::Client(config(proxy.endpoint)), job(file(key, size), key));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(),
                  "S3 error: An object already exists at s3://" + bucket + "/" + key + " and was not replaced.");
        EXPECT_EQ(proxy.count("PUT", "/" + key), 0u);
        EXPECT_EQ(proxy.count("POST", "/" + key), 0u);
        EXPECT_EQ(stored_size(key), 6);
    }
}

// The server opens an upload whose id the client never receives, and the client's retry opens a
// second one. The first would stay behind unless the step finds and aborts it, which the empty
// list at the end checks.
TEST_F(TransferS3Test, AStartWhoseAnswerIsCutLeavesNoOtherUploadAndIsOnDiskBeforeTheFirstPart) {
    Proxy proxy(dir / "proxy", env.endpoint);
    ASSERT_FALSE(proxy.endpoint.empty());
    proxy.fault(R"({"method": "POST", "query": "uploads", "path": "/started.bin", "action": "cut", "bytes": 0})");
    auto through = config(proxy.endpoint);
    through.retry = {3, 10ms, 50ms};
    // The outer optional tells whether the hook has stored something yet, the inner one whether
    // the journal held an upload at that moment.
    std::optional<std::optional<transfer::MultipartResume>> at_first_part;  // what the journal held then
    host.after_part = [&] {
        // The hook runs while the upload is under way on the runtime's threads, so `flushed` is
        // read under the host's mutex. Only the first state ever flushed is kept, and later calls
        // leave it as it is.
        std::lock_guard lock(host.mutex);
        if (!at_first_part && !host.flushed.empty()) at_first_part = host.flushed.front();
    };
    auto result = upload(s3::Client(through), job(file("started.bin", two_parts), "started.bin"));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(proxy.count("POST", "?uploads"), 2u);
    auto uploads = direct->list_multipart_uploads({.bucket = bucket});
    ASSERT_TRUE(uploads);
    EXPECT_TRUE(uploads->uploads.empty());
    ASSERT_TRUE(at_first_part && *at_first_part);
    EXPECT_FALSE((*at_first_part)->upload_id.empty());
    // An id with no completed parts shows that the first flush happened before a part was
    // recorded.
    EXPECT_TRUE((*at_first_part)->completed.empty());
}

TEST_F(TransferS3Test, ABandwidthLimitOf1MiBPerSecondHoldsFor10MiB) {
    const auto path = file("slow.bin", 10 * 1'048'576);
    auto limited = job(path, "slow.bin");
    limited.bandwidth_limit = 1'048'576;
    const auto started = std::chrono::steady_clock::now();
    auto result = upload(*direct, limited);
    ASSERT_TRUE(result) << result.error().display();
    // 10 MiB at 1 MiB per second take about 10 s, and half a second is left as tolerance. There is
    // no upper bound, because a slow machine or server may only make it longer.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 9500ms);
    EXPECT_EQ(stored_size("slow.bin"), 10 * 1'048'576);
}

TEST_F(TransferS3Test, ACancelledDownloadLeavesNeitherTargetNorPartFile) {
    const auto path = file("source.bin", 4 * 1'048'576);
    ASSERT_TRUE(upload(*direct, job(path, "source.bin")));
    const auto target = dir / "down";
    fs::create_directory(target);
    auto destination = std::make_shared<transfer::download::DownloadDestination>(
        transfer::download::DownloadDestination::from_path(target / "copy.bin", false).value());
    auto download = job(target / "copy.bin", "source.bin");
    download.bandwidth_limit = 1'048'576;  // about 4 s
    // One second in, about 1 of the 4 MiB has arrived, so the cancel meets a running download. The
    // thread uses `download`, `target` and `host` by reference, so it must be joined before they
    // go out of scope.
    std::thread canceller([&] {
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(test::names_in(target).size(), 1u);  // the hidden .part file while it runs
        download.progress->cancel();
        host.running = false;
    });
    const std::shared_ptr<const transfer::download::DownloadDestination> where = destination;
    auto result = runtime.block_on(transfer::manager::download_object(host, *direct, download, where, false));
    canceller.join();
    EXPECT_FALSE(result);
    EXPECT_TRUE(fs::is_empty(target));
}

}  // namespace
