#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "credentials/profile.hpp"
#include "core/error.hpp"
#include "app/registry.hpp"
#include "transfer/job.hpp"

// The transfer commands of the page: queueing uploads and downloads of files
// and folders, retrying, and controlling the queue.
namespace commands::transfer {

inline constexpr std::size_t max_folder_files = 100'000;

struct UploadEntry {
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::string key;
};

// Refuses a path with a ".." component (or a NUL byte, which would cut it short).
[[nodiscard]] AppResult<void> validate_path(std::string_view path);
// The active profile, refused unless it is the one the page acted for.
[[nodiscard]] asio::awaitable<AppResult<credentials::manager::Profile>> operation_profile(
    run::App& app, const std::optional<std::string>& expected_profile_id);
// A chosen local path without "." parts or a trailing "/", so that a folder's name is its last part.
[[nodiscard]] std::filesystem::path chosen_path(const std::filesystem::path& path);
// Every regular file below folder, in walk order, with its object key under prefix.
[[nodiscard]] AppResult<std::vector<UploadEntry>> collect_upload_files(const std::filesystem::path& folder,
                                                                      std::string_view prefix);
// The local relative path of an object below a folder; unsafe keys are refused.
[[nodiscard]] AppResult<std::filesystem::path> safe_relative_download_path(std::string_view relative);
// Every object below prefix as (key, size), folder markers left out; retried once in the found region.
[[nodiscard]] asio::awaitable<AppResult<std::vector<std::pair<std::string, std::uint64_t>>>> list_folder_objects(
    run::App& app, const credentials::manager::Profile& profile, std::string bucket,
    std::optional<std::string> region, std::string prefix);

// Records the jobs, starts the queue; the IoError when they could not be recorded.
[[nodiscard]] asio::awaitable<AppResult<void>> enqueue(run::App& app, std::vector<::transfer::TransferJob> jobs);

// The group of one folder request: a new id and "s3://bucket/prefix".
[[nodiscard]] std::pair<std::string, std::string> new_group(std::string_view bucket, std::string_view prefix);

// A new job repeating a failed or cancelled one; nothing for any other.
[[nodiscard]] ::transfer::TransferJob retried_job(const ::transfer::TransferJob& old);

asio::awaitable<run::Outcome> queue_upload(run::App& app, run::Args args);
asio::awaitable<run::Outcome> queue_download(run::App& app, run::Args args);
asio::awaitable<run::Outcome> queue_folder_upload(run::App& app, run::Args args);
asio::awaitable<run::Outcome> queue_folder_download(run::App& app, run::Args args);
asio::awaitable<run::Outcome> retry_transfer(run::App& app, run::Args args);

asio::awaitable<run::Outcome> set_transfer_concurrency(run::App& app, run::Args args);
asio::awaitable<run::Outcome> set_transfer_part_concurrency(run::App& app, run::Args args);
asio::awaitable<run::Outcome> set_transfer_bandwidth(run::App& app, run::Args args);
asio::awaitable<run::Outcome> cancel_transfer(run::App& app, run::Args args);
asio::awaitable<run::Outcome> remove_transfer(run::App& app, run::Args args);
asio::awaitable<run::Outcome> clear_completed_transfers(run::App& app, run::Args args);
asio::awaitable<run::Outcome> list_transfers(run::App& app, run::Args args);

}  // namespace commands::transfer
