#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "s3/versions.hpp"
#include "transfer/multipart_resume.hpp"
#include "transfer/speed.hpp"

namespace runtime {
class Runtime;
}

namespace transfer::download {
class PendingDownload;
}

namespace transfer {

// The fields of a queued job that the upload and download steps read. The
// queue builds it from its job when it runs the step.
struct StepJob {
    std::string id;
    std::string bucket;
    std::string key;
    std::filesystem::path local_path;
    std::uint64_t total_bytes = 0;
    std::uint64_t bandwidth_limit = 0;  // bytes per second, 0 unlimited
    std::shared_ptr<speed::Progress> progress = std::make_shared<speed::Progress>();
    // The ETag the destination must still have (If-Match); none: it must not exist (If-None-Match "*").
    std::optional<std::string> expected_etag{};
    // Bytes counted before the upload (the source of a cross-profile copy); 0 otherwise.
    std::uint64_t byte_base = 0;
    bool has_remote_source = false;
    // A plain file upload: only such a job keeps a multipart upload across runs.
    bool resumable = false;
    std::optional<s3::versions::RestoreGuard> restore_guard{};
    std::optional<MultipartResume> multipart{};  // as the job was passed in
};

// What a running upload or download step needs of the queue that runs it.
// The transfer manager implements it; tests use a fake.
class TransferHost {
public:
    virtual ~TransferHost() = default;

    [[nodiscard]] virtual runtime::Runtime& runtime() = 0;
    // Succeeds while the job is InProgress; otherwise the queue's ConfigError.
    [[nodiscard]] virtual asio::awaitable<AppResult<void>> ensure_active(std::string job_id) = 0;
    virtual asio::awaitable<void> set_processed_bytes(std::string job_id, std::uint64_t bytes) = 0;
    virtual asio::awaitable<void> set_total_bytes(std::string job_id, std::uint64_t bytes) = 0;
    // The job's saved multipart state as the queue holds it now (none when the job is gone).
    [[nodiscard]] virtual asio::awaitable<std::optional<MultipartResume>> saved_multipart(std::string job_id) = 0;
    // Replaces the saved state when it differs, and saves the journal then.
    virtual asio::awaitable<void> set_multipart(std::string job_id, std::optional<MultipartResume> state) = 0;
    // Adds a stored part to the saved state (replacing one of the same number) and saves the journal.
    virtual asio::awaitable<void> record_uploaded_part(std::string job_id, std::int32_t number, std::string etag) = 0;
    // Writes the saved states now rather than with the next coalesced save.
    virtual asio::awaitable<void> flush_journal() = 0;
    // Parts one multipart upload sends at once (the setting, before clamping).
    [[nodiscard]] virtual unsigned part_concurrency() = 0;
    // Under the job map's lock: commits the finished download with
    // download::commit_for_job and marks the job Completed; then saves the journal.
    [[nodiscard]] virtual asio::awaitable<AppResult<void>> commit_download(std::string job_id,
                                                                          download::PendingDownload pending) = 0;
    // Records the hidden file a download writes to (none: it is gone) before the first byte.
    virtual asio::awaitable<void> record_download_part(std::string job_id, std::optional<std::string> path);
    // The pause before a part's next attempt; ends early when the job is cancelled
    // or the upload gave up its parts.
    virtual asio::awaitable<void> retry_pause(std::chrono::seconds delay, std::shared_ptr<speed::Progress> progress,
                                              std::shared_ptr<speed::PartCounters> counters);
};

}  // namespace transfer
