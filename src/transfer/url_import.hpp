#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "transfer/source_records.hpp"
#include "transfer/web.hpp"
#include "util/fd.hpp"
#include "util/json.hpp"

namespace transfer::url_import {

// One line of an import batch as the page sends it.
struct ImportEntry {
    std::uint8_t max_attempts = 3;
    std::string url;
    std::string path;
    std::map<std::string, std::string> headers;
    bool replace = false;
    std::optional<std::string> sha256;
    std::uint64_t max_bytes = 0;

    // Unknown keys are refused, naming the allowed ones.
    [[nodiscard]] static json::Result<ImportEntry> from_json(const json::Value& value);
    [[nodiscard]] AppResult<void> validate() const;
};

// The extra request headers of an entry, checked and with lower-case names.
[[nodiscard]] AppResult<web::Headers> headers(const std::map<std::string, std::string>& given);

// Nothing for 2xx; 5xx and 429 may be retried (S3Error), the rest not.
[[nodiscard]] AppResult<void> source_status(int status);

struct RangeTotal {
    bool valid = false;
    std::optional<std::uint64_t> total;
};
// Whether a Content-Range continues at `offset` and runs to the end of the source.
[[nodiscard]] RangeTotal range_total(std::string_view content_range, std::uint64_t offset);

// What staging needs from the job it runs for.
struct StageJob {
    // The job's state: an error once it was cancelled or paused.
    std::function<AppResult<void>()> ensure_active;
    std::function<void(std::string_view phase, std::uint64_t total, std::uint64_t processed)> set_phase;
    std::function<void(std::uint64_t processed)> set_processed;
    // Waits as the bandwidth limit asks before the next piece of this size is written.
    std::function<void(std::size_t bytes)> pace;
};

// A downloaded source in a private temporary file, removed when dropped.
class StagedFile {
public:
    StagedFile() = default;
    StagedFile(std::filesystem::path path, util::UniqueFd file) : path_(std::move(path)), file_(std::move(file)) {}
    // A moved-from file owns nothing, so only the last owner removes it.
    StagedFile(StagedFile&& other) noexcept
        : path_(std::exchange(other.path_, {})), file_(std::move(other.file_)), size_(other.size_) {}
    StagedFile& operator=(StagedFile&& other) noexcept {
        std::swap(path_, other.path_);
        std::swap(file_, other.file_);
        size_ = other.size_;
        return *this;
    }
    ~StagedFile();

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] int fd() const { return file_.get(); }
    [[nodiscard]] std::uint64_t size() const { return size_; }
    void set_size(std::uint64_t size) { size_ = size; }

private:
    std::filesystem::path path_;
    util::UniqueFd file_;
    std::uint64_t size_ = 0;
};

// The waits of one attempt: the back-off before it and the time allowed per body chunk.
struct Waits {
    std::chrono::milliseconds backoff_unit{1'000};
    std::chrono::milliseconds chunk_limit{60'000};
};

// Downloads the source with retries, resume and size and digest checks.
// Blocks: the job body runs it on the blocking pool.
[[nodiscard]] AppResult<StagedFile> stage(const UrlSource& source, const StageJob& job, const Waits& waits = {});

}  // namespace transfer::url_import
