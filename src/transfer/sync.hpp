#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "util/fd.hpp"

namespace transfer::sync {

// One regular file of a synced folder. The first seven fields are what an
// upload job carries to prove it sends the content that was previewed.
struct LocalFile {
    std::string profile_identity;
    std::filesystem::path root;
    std::filesystem::path relative;
    std::string sha256;
    std::optional<std::string> expected_etag;
    std::uint64_t size = 0;
    bool previewed = true;
    std::string key;
    std::string md5;
};

struct FileHashes {
    std::string sha256;
    std::uint64_t size = 0;
    std::string md5;
};

using Deadline = std::chrono::steady_clock::time_point;

// Every regular file below the folder, sorted by key (prefix + relative path).
// Links are refused, never followed; nothing outside the folder is read.
[[nodiscard]] AppResult<std::vector<LocalFile>> scan(std::string_view folder, std::string_view prefix);

// The file at a relative path of plain names beneath the root, opened
// read-only without leaving the root.
[[nodiscard]] AppResult<util::UniqueFd> open_relative(int root, const std::filesystem::path& relative);

// Reads the file once in 1 MiB blocks, hashing it and copying it to
// copy_target when one is given.
[[nodiscard]] AppResult<FileHashes> hash_file(util::UniqueFd file, std::optional<int> copy_target, Deadline deadline);

[[nodiscard]] AppError io_error(std::string_view text);
[[nodiscard]] AppError io_error(const std::error_code& code);

}  // namespace transfer::sync

#include "s3/model.hpp"
#include "s3/s3_client.hpp"
#include "transfer/source_records.hpp"

namespace transfer::sync {

// A private copy of a synced file, removed when dropped.
class Snapshot {
public:
    Snapshot() = default;
    Snapshot(std::filesystem::path path) : path_(std::move(path)) {}
    Snapshot(Snapshot&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    Snapshot& operator=(Snapshot&& other) noexcept {
        std::swap(path_, other.path_);
        return *this;
    }
    ~Snapshot();
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Copies the previewed file beneath its root and proves it still holds the
// previewed content (size and SHA-256). Blocks.
[[nodiscard]] AppResult<Snapshot> snapshot(const SyncSource& source);

// The replaced object's settings, grants and tags, after proving it is still
// the object that was compared (same ETag). Blocks; 60 s in all.
[[nodiscard]] AppResult<s3::ObjectSettings> attributes(const s3::Client& client, const std::string& bucket,
                                                       const std::string& key, const std::string& expected_etag);

// No grants when the list is only the owner's default full control.
[[nodiscard]] AppResult<std::optional<s3::Grants>> permission_headers(const s3::AccessControlPolicy& acl);

}  // namespace transfer::sync
