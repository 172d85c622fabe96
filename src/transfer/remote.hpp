#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "s3/model.hpp"
#include "s3/s3_client.hpp"
#include "transfer/job.hpp"
#include "transfer/source_records.hpp"

namespace transfer::manager {
class TransferManager;
}

// Copies between profiles and version restores: the source object is read
// through its own profile into a temporary file, which is then uploaded.
namespace transfer::remote {

// A temporary file of its own, removed when dropped.
class TempFile {
public:
    [[nodiscard]] static AppResult<TempFile> create();
    TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    ~TempFile();
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// The source's ETag and size from its HeadObject answer, or why it cannot be copied safely.
[[nodiscard]] AppResult<std::pair<std::string, std::uint64_t>> validate_head(const s3::ObjectHead& head);

// The six content settings of the source's answer that go with the copy.
[[nodiscard]] s3::ObjectSettings source_attributes(const s3::ObjectHead& head);

struct StagedSource {
    TempFile file;
    s3::ObjectSettings attributes;
};

}  // namespace transfer::remote

namespace transfer::manager {

// Reads the job's source object (the queued ETag, size and version) into a
// temporary file, paced and counted as the job's first half.
[[nodiscard]] asio::awaitable<AppResult<remote::StagedSource>> stage_remote_source(TransferManager& manager,
                                                                                 const s3::Client& source,
                                                                                 const TransferJob& job);

}  // namespace transfer::manager
