// Drives the transfer steps (uploads, multipart uploads, downloads) against an
// S3 endpoint and prints the wall time and the process's peak RSS, for
// bench/transfer/run to compare with other clients.
//
//   kel-transfer-bench upload FILE BUCKET KEY [PARTS]
//   kel-transfer-bench download BUCKET KEY FILE
//   kel-transfer-bench folder DIR BUCKET PREFIX CONCURRENCY
//
// Endpoint and keys come from S3_ENDPOINT, S3_ACCESS_KEY and S3_SECRET_KEY.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "runtime.hpp"
#include "s3/s3_client.hpp"
#include "transfer/download.hpp"
#include "transfer/upload.hpp"
#include "transfer_fake_host.hpp"

namespace fs = std::filesystem;

namespace {

// An unset variable becomes an empty string here, so a missing setting shows up when the first
// request is made. Path style puts the bucket in the URL's path, which spares a local endpoint a
// host name per bucket.
s3::Client client_from_env() {
    s3::ClientConfig config;
    const auto env = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value ? value : "");
    };
    config.credentials = {env("S3_ACCESS_KEY"), env("S3_SECRET_KEY"), std::nullopt};
    config.endpoint = env("S3_ENDPOINT");
    config.path_style = true;
    return s3::Client(std::move(config));
}

// Reads the kernel's high-water mark of resident memory, which covers the whole life of the
// process, so it is read after the transfers. The figure is in kB: a line with 204800 gives "200",
// rounded down.
std::string peak_rss_mib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::to_string(std::stol(line.substr(6)) / 1024);
    return "?";
}

// For a download the local file may not exist yet, and its size is then given as 0.
transfer::StepJob job_for(const fs::path& file, const std::string& bucket, const std::string& key) {
    transfer::StepJob job;
    job.id = key;
    job.bucket = bucket;
    job.key = key;
    job.local_path = file;
    job.total_bytes = fs::exists(file) ? fs::file_size(file) : 0;
    return job;
}

// Uploads files[next...] one after another; `workers` of these run at once, like the queue's slots.
asio::awaitable<int> upload_worker(test::FakeHost& host, const s3::Client& client, const std::vector<fs::path>& files,
                                   const std::string& bucket, const std::string& prefix, std::atomic<std::size_t>& next) {
    int failed = 0;
    // next++ is atomic, so no two workers get the same index. Each worker steps past the end once
    // before it stops: with 3 files and 2 workers the counter ends at 5.
    for (std::size_t i = next++; i < files.size(); i = next++) {
        // The key is the prefix directly followed by the file name; no slash is put between them,
        // so a folder-like prefix must bring its own.
        const auto job = job_for(files[i], bucket, prefix + files[i].filename().string());
        const std::string type = "application/octet-stream";
        auto upload = transfer::manager::upload_file(host, client, job, type);
        // job and type are locals of this coroutine and live until the awaited upload has ended. A
        // failed file is counted and the worker goes on with the next.
        if (auto done = co_await std::move(upload); !done) {
            std::fprintf(stderr, "%s: %s\n", files[i].c_str(), done.error().display().c_str());
            ++failed;
        }
    }
    co_return failed;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return 2;
    runtime::Runtime runtime(4, 96);
    test::FakeHost host(runtime);
    host.real_pauses = true;
    const auto client = client_from_env();
    // The clock starts once the runtime, host and client exist, so their construction is left out
    // of the time.
    const auto started = std::chrono::steady_clock::now();
    int failed = 0;

    if (args[0] == "upload" && args.size() >= 4) {
        if (args.size() >= 5) host.parts = static_cast<unsigned>(std::stoul(args[4]));
        const auto job = job_for(args[1], args[2], args[3]);
        auto done = runtime.block_on(transfer::manager::upload_file(host, client, job, "application/octet-stream"));
        if (!done) std::fprintf(stderr, "%s\n", done.error().display().c_str());
        failed = done ? 0 : 1;
    } else if (args[0] == "download" && args.size() == 4) {
        const auto job = job_for(args[3], args[1], args[2]);
        auto where = transfer::download::DownloadDestination::from_path(args[3], true);
        if (!where) return 1;
        const std::shared_ptr<const transfer::download::DownloadDestination> destination =
            std::make_shared<transfer::download::DownloadDestination>(std::move(*where));
        auto done = runtime.block_on(transfer::manager::download_object(host, client, job, destination, false));
        if (!done) std::fprintf(stderr, "%s\n", done.error().error.display().c_str());
        failed = done ? 0 : 1;
    } else if (args[0] == "folder" && args.size() == 5) {
        std::vector<fs::path> files;
        // Only the directory's own regular files are taken; subdirectories are not entered.
        for (const auto& entry : fs::directory_iterator(args[1]))
            if (entry.is_regular_file()) files.push_back(entry.path());
        // Directory order is arbitrary; sorting makes the workers claim files in the same order on
        // each run.
        std::ranges::sort(files);
        std::atomic<std::size_t> next{0};
        std::vector<std::future<int>> workers;
        // The workers hold references to files, args and next, which must outlive them. The loop
        // over the futures below waits for them and adds up their failures.
        for (unsigned i = 0; i < std::stoul(args[4]); ++i)
            workers.push_back(asio::co_spawn(runtime.io(), upload_worker(host, client, files, args[2], args[3], next),
                                             asio::use_future));
        for (auto& worker : workers) failed += worker.get();
    } else {
        return 2;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // One line of key=value pairs for the calling script. The exit status is 0 when nothing
    // failed, 1 for a failed transfer and 2 for wrong arguments.
    std::printf("seconds=%.3f peak_rss_mib=%s failed=%d\n", seconds, peak_rss_mib().c_str(), failed);
    return failed == 0 ? 0 : 1;
}
