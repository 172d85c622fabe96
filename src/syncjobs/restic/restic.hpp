#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "credentials/profile.hpp"
#include "core/error.hpp"
#include "syncjobs/rclone/cancel.hpp"
#include "syncjobs/plans/places.hpp"
#include "syncjobs/plans/plan.hpp"
#include "core/process.hpp"
#include "syncjobs/rclone/rclone.hpp"
#include "syncjobs/rclone/remotes.hpp"
#include "util/json.hpp"

// The encrypted-backup engine: one repository handle, its child processes and
// the words and records read from them.
namespace syncjobs::restic {

// KEL_RESTIC, then kel-restic beside the executable, then restic on PATH.
[[nodiscard]] std::optional<std::filesystem::path> locate();

inline constexpr std::size_t max_error_lines = 20;
inline constexpr std::size_t max_kept_stdout = 67'108'864;
inline constexpr std::string_view timed_out_line = "the operation timed out";

// The engine's exit codes for a missing repository, a locked one and a key that does not open it.
inline constexpr int exit_no_repository = 10;
inline constexpr int exit_locked = 11;
inline constexpr int exit_wrong_key = 12;
inline constexpr int exit_incomplete = 3;

[[nodiscard]] AppResult<std::filesystem::path> binary();

// The outcome of one engine process.
struct Output {
    std::string stdout_text;
    // The newest last; "the operation timed out" closes them when the limit struck.
    std::vector<std::string> errors;
    std::optional<std::int32_t> code;
    // The signal that ended the engine when it was not our own kill.
    std::optional<int> signal;
    // The last plain line of the error stream, error words or not.
    std::optional<std::string> last_line;
    // The newest JSON error that said why, and the item of the newest one that did not.
    std::optional<std::string> file_error;
    std::optional<std::string> unexplained_item;
    bool success = false;
    bool cancelled = false;

    [[nodiscard]] std::string error_message(std::string_view step) const;
};

// The text of an error-stream line that reports an error, else nothing.
[[nodiscard]] std::optional<std::string> error_text(std::string_view line);

// The standard-error reader: keeps the newest error texts and notices the
// sentences with which engines that exit 1 for everything say why.
class ErrorLines {
public:
    void feed(std::string_view line);
    [[nodiscard]] std::vector<std::string> kept() const { return {kept_.begin(), kept_.end()}; }
    // 10, 11 or 12 for an exit code 1 whose reason was recognised; the code otherwise.
    [[nodiscard]] std::optional<std::int32_t> exit_code(std::optional<std::int32_t> code) const;
    [[nodiscard]] const std::optional<std::string>& last_line() const { return last_line_; }
    [[nodiscard]] const std::optional<std::string>& file_error() const { return file_error_; }
    [[nodiscard]] const std::optional<std::string>& unexplained_item() const { return unexplained_item_; }

private:
    std::deque<std::string> kept_;
    std::optional<std::string> last_line_;
    std::optional<std::string> file_error_;
    std::optional<std::string> unexplained_item_;
    bool no_repository_ = false;
    bool locked_ = false;
    bool wrong_key_ = false;
};

// "s3:{endpoint}/{bucket}/{prefix}".
[[nodiscard]] std::string repository_url(std::string_view endpoint, const model::KelPlace& place);
// A backed-up folder's path inside a snapshot.
[[nodiscard]] std::string snapshot_path(std::string_view folder);
[[nodiscard]] std::vector<std::string> retention_args(const model::Retention& retention);
// A path made a literal pattern for "--include".
[[nodiscard]] std::string escape_pattern(std::string_view path);

struct SnapshotSummary {
    std::uint64_t total_files_processed = 0;
    std::uint64_t total_bytes_processed = 0;
    std::uint64_t data_added = 0;

    [[nodiscard]] json::Ordered to_json() const;
    [[nodiscard]] static json::Result<SnapshotSummary> from_json(const json::Value& value);
    friend bool operator==(const SnapshotSummary&, const SnapshotSummary&) = default;
};

struct Snapshot {
    std::string id;
    std::string short_id;
    std::string time;
    std::string hostname;
    std::vector<std::string> paths;
    std::optional<std::vector<std::string>> tags;
    std::optional<SnapshotSummary> summary;

    [[nodiscard]] json::Ordered to_json() const;
    [[nodiscard]] static json::Result<Snapshot> from_json(const json::Value& value);
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Newest first by the instant each time names, whatever its offset; equal instants keep their order.
void sort_newest_first(std::vector<Snapshot>& snapshots);
// The engine's answer of a snapshot listing, newest first.
[[nodiscard]] AppResult<std::vector<Snapshot>> read_snapshots(std::string_view text);

// The running totals of one backup, fed with every JSON value it prints.
class BackupTally {
public:
    static constexpr std::size_t max_paths = 2'000;

    // True for a progress line.
    bool record(const json::Value& value);
    [[nodiscard]] std::optional<std::string> snapshot_id() const;
    [[nodiscard]] std::optional<std::uint64_t> summary_u64(std::string_view key) const;

    std::vector<std::string> new_files;
    std::vector<std::string> modified_files;
    std::uint64_t new_count = 0;
    std::uint64_t modified_count = 0;
    std::uint64_t unchanged_count = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t files_done = 0;
    std::uint64_t total_files = 0;
    std::optional<json::Value> summary;
};

// A non-negative integer under key, else 0.
[[nodiscard]] std::uint64_t count_of(const json::Value& object, std::string_view key);
// How many snapshots a "forget" answer removed: its first line is the JSON list of groups.
[[nodiscard]] std::uint64_t removed_snapshots(std::string_view output);
// The full id of the snapshot a "forget" answer kept under its short id.
[[nodiscard]] std::optional<std::string> kept_snapshot_id(std::string_view output, std::string_view short_id);

// Where a repository lives.
struct StorageLocation {
    credentials::manager::Profile profile;
    model::KelPlace place;
};
struct LocalLocation {
    std::string path;
};
// A folder of a saved connection, reached through the copy engine's serving mode.
struct RcloneLocation {
    rclone::Engine engine;
    std::string remote;
    std::string path;
    remotes::RemoteConfig config;
};
using RepoLocation = std::variant<StorageLocation, LocalLocation, RcloneLocation>;

using JsonHandler = std::function<void(const json::Value&)>;

// One repository, immutable once built; every call starts its own process (blocking: use the blocking pool).
class Repo {
public:
    [[nodiscard]] static AppResult<Repo> for_bucket(std::filesystem::path program, const std::filesystem::path& data_dir,
                                                    const credentials::manager::Profile& profile,
                                                    const model::KelPlace& place, std::string password);
    [[nodiscard]] static AppResult<Repo> open(std::filesystem::path program, const std::filesystem::path& data_dir,
                                              RepoLocation location, std::string password);

    [[nodiscard]] process::Command command(const std::vector<std::string>& args) const;
    [[nodiscard]] AppResult<Output> run(const std::vector<std::string>& args,
                                        std::optional<std::chrono::steady_clock::duration> limit,
                                        std::optional<rclone::Cancel> cancel, bool keep_stdout,
                                        const JsonHandler& on_json) const;
    [[nodiscard]] AppResult<Output> quick(const std::vector<std::string>& args,
                                          std::chrono::steady_clock::duration limit) const;
    [[nodiscard]] AppResult<void> init() const;
    // True when a repository is there and opens with the password, false when none is there.
    [[nodiscard]] AppResult<bool> probe() const;
    // The probe that also counts the repository's lock files: nothing when no repository is there.
    [[nodiscard]] AppResult<std::optional<std::size_t>> probe_locks() const;
    [[nodiscard]] AppResult<std::vector<Snapshot>> snapshots(std::optional<std::string_view> tag) const;

    [[nodiscard]] const std::filesystem::path& program() const { return program_; }
    [[nodiscard]] const std::string& repository() const { return repository_; }
    [[nodiscard]] const std::filesystem::path& cache_dir() const { return cache_dir_; }
    [[nodiscard]] const std::vector<std::string>& options() const { return options_; }
    [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& env() const { return env_; }

private:
    Repo(std::filesystem::path program, const std::filesystem::path& data_dir, std::string repository,
         const std::string& password);

    std::filesystem::path program_;
    std::string repository_;
    std::vector<std::string> options_;
    std::vector<std::pair<std::string, std::string>> env_;
    std::filesystem::path cache_dir_;
    std::vector<std::shared_ptr<const rclone::PrivateFile>> files_;
};

}  // namespace syncjobs::restic

namespace syncjobs::encrypted {
// "kel-plan:{plan}" for the destination "main", else "kel-plan:{plan}:{destination}".
[[nodiscard]] std::string target_tag(std::string_view job_id, std::string_view target_id);
// The first 8 characters of a snapshot id.
[[nodiscard]] std::string short_id(std::string_view id);
}  // namespace syncjobs::encrypted
