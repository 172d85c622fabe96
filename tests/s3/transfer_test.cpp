// The upload and download steps of the transfer queue against the real test
// server, and behind the test proxy for faults and enforced conditions.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../unit/test_support.hpp"
#include "../unit/transfer_fake_host.hpp"
#include "runtime.hpp"
#include "s3/s3_client.hpp"
#include "test_env.hpp"
#include "transfer/download.hpp"
#include "transfer/multipart_upload.hpp"
#include "transfer/upload.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

// tests/peers/s3-proxy in front of the server, for this test alone.
class Proxy {
public:
    Proxy(const fs::path& dir, const std::string& upstream) : dir_(dir) {
        const auto out = run(script() + " start '" + dir_.string() + "' " + upstream);
        const auto at = out.find("S3_PROXY_ENDPOINT=");
        if (at != std::string::npos) endpoint = std::string(util::trim(out.substr(at + 18)));
    }
    ~Proxy() { run(script() + " stop '" + dir_.string() + "'"); }

    void fault(const std::string& rule) const {
        run("curl -sS -f -o /dev/null -X POST --data-binary '" + rule + "' " + endpoint + "/__proxy/fault");
    }
    void reset() const { run("curl -sS -f -o /dev/null -X POST " + endpoint + "/__proxy/reset"); }
    // Part uploads the proxy saw: their statuses, in order.
    std::vector<int> part_statuses() const {
        std::vector<int> out;
        auto log = json::parse_strict(run("curl -sS " + endpoint + "/__proxy/log"));
        if (!log) return out;
        for (const auto& entry : *log)
            if (entry.value("method", "") == "PUT" && entry.value("path", "").find("partNumber") != std::string::npos)
                out.push_back(entry.value("status", 0));
        return out;
    }

    std::string endpoint;

private:
    static std::string script() { return std::string(KEL_SOURCE_DIR) + "/tests/peers/s3-proxy"; }
    fs::path dir_;
};

class TransferS3Test : public test::s3::S3Test {
protected:
    void SetUp() override {
        S3Test::SetUp();
        if (HasFatalFailure()) return;
        bucket = test::s3::unique_bucket("transfer");
        direct.emplace(config(env.endpoint));
        auto created = direct->create_bucket(bucket, std::nullopt);
        ASSERT_TRUE(created) << created.error().report();
    }
    void TearDown() override {
        if (direct) test::s3::remove_bucket(*direct, bucket);
    }

    [[nodiscard]] s3::ClientConfig config(const std::string& endpoint) const {
        s3::ClientConfig out;
        out.credentials = {env.access_key, env.secret_key, std::nullopt};
        out.endpoint = endpoint;
        out.path_style = true;
        out.retry.max_attempts = 1;  // each part attempt is one request, as the proxy counts them
        return out;
    }

    // A file of `size` bytes with a pattern, so that a misplaced part changes the object.
    fs::path file(const std::string& name, std::uint64_t size) {
        const auto path = dir / name;
        std::ofstream out(path, std::ios::binary);
        std::string block(1 << 20, '\0');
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
        out.total_bytes = fs::exists(path) ? fs::file_size(path) : 0;
        out.resumable = true;
        return out;
    }

    AppResult<void> upload(const s3::Client& client, const transfer::StepJob& job) {
        return runtime.block_on(transfer::manager::upload_file(host, client, job, "application/octet-stream"));
    }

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

TEST_F(TransferS3Test, APartAnsweredWith503IsRetriedAndTheUploadCompletes) {
    Proxy proxy(dir / "proxy", env.endpoint);
    ASSERT_FALSE(proxy.endpoint.empty());
    proxy.fault(R"({"method": "PUT", "query": "partNumber", "path": "/retried.bin", "action": "error", "status": 503})");
    const auto path = file("retried.bin", two_parts);
    host.real_pauses = true;
    auto result = upload(s3::Client(config(proxy.endpoint)), job(path, "retried.bin"));
    ASSERT_TRUE(result) << result.error().display();
    auto statuses = proxy.part_statuses();
    std::ranges::sort(statuses);
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 503}));
    EXPECT_EQ(stored_size("retried.bin"), static_cast<std::int64_t>(two_parts));
}

TEST_F(TransferS3Test, APartThatFailsFiveTimesNamesTheStoredPartsAndTheRetrySendsOnlyTheMissingOne) {
    Proxy proxy(dir / "proxy", env.endpoint);
    ASSERT_FALSE(proxy.endpoint.empty());
    // Parts go one at a time: the first is stored, every later part request fails.
    host.parts = 1;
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
    auto retried = upload(through, first);
    ASSERT_TRUE(retried) << retried.error().display();
    EXPECT_EQ(proxy.part_statuses(), std::vector<int>{200});
    EXPECT_EQ(stored_size("resumed.bin"), static_cast<std::int64_t>(two_parts));
    EXPECT_EQ(host.saved, std::nullopt);
}

TEST_F(TransferS3Test, CompletionIsRefusedWhenTheDestinationAppearedMeanwhile) {
    // Bare RGW ignores the completion's If-None-Match; the proxy enforces it.
    std::optional<Proxy> proxy;
    proxy.emplace(dir / "proxy", env.endpoint);
    for (const auto& endpoint : {env.endpoint, proxy->endpoint}) {
        SCOPED_TRACE(endpoint);
        const std::string key = endpoint == env.endpoint ? "bare.bin" : "proxied.bin";
        const auto path = file(key, two_parts);
        host.saved.reset();
        host.after_part = [&] { (void)direct->put_object({.bucket = bucket, .key = key, .body = s3::http::bytes_body("theirs")}); };
        auto result = upload(s3::Client(config(endpoint)), job(path, key));
        host.after_part = nullptr;
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), "S3 error: Could not complete multipart upload for s3://" + bucket + "/" +
                                                key + ": an object of this name was stored while the parts were "
                                                "uploading; nothing was replaced.");
        EXPECT_EQ(stored_size(key), 6);
        auto uploads = direct->list_multipart_uploads({.bucket = bucket});
        ASSERT_TRUE(uploads);
        EXPECT_TRUE(uploads->uploads.empty());
    }
}

TEST_F(TransferS3Test, ABandwidthLimitOf1MiBPerSecondHoldsFor10MiB) {
    const auto path = file("slow.bin", 10 * 1'048'576);
    auto limited = job(path, "slow.bin");
    limited.bandwidth_limit = 1'048'576;
    const auto started = std::chrono::steady_clock::now();
    auto result = upload(*direct, limited);
    ASSERT_TRUE(result) << result.error().display();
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
