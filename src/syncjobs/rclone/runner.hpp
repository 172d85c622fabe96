#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "syncjobs/rclone/guard.hpp"
#include "syncjobs/plans/plan.hpp"
#include "syncjobs/rclone/rclone.hpp"
#include "syncjobs/rclone/remotes.hpp"
#include "syncjobs/plans/runs.hpp"
#include "syncjobs/runs/service.hpp"

// The folder copy of a plan run through rclone: listings, the dry run, the
// guard, the copy with its archive folder, the check and the archive expiry.
namespace syncjobs::runner {

inline constexpr std::string_view archive_folder = ".kel-archive";
inline constexpr std::int64_t archive_days = 30;
inline constexpr std::size_t max_copied_paths = 50'000;

using SaveToken = std::function<void(std::string_view connection_id, std::string_view token)>;

// The counters of one copy, filled from rclone's log.
struct Outcome {
    std::vector<std::string> copied;
    std::set<std::string> server_side;
    std::uint64_t copied_files = 0;
    std::uint64_t copied_bytes = 0;
    std::uint64_t archived_files = 0;
    std::uint64_t deleted_files = 0;
    // Sizes of the source files: rclone logs no size for what it really copied.
    const guard::Listing* sizes = nullptr;

    void record(const rclone::LogLine& line);
};

// Saves every token rclone refreshed (read back from config_after) into config and tokens.
void refresh_tokens(std::string& config, std::vector<OAuthToken>& tokens, std::string_view config_after,
                    const SaveToken& save_token);

// The rclone side of one run: every call of the run goes through it.
class Runner {
public:
    Runner(remotes::RemoteConfig remotes, std::vector<OAuthToken> tokens, rclone::Engine engine, SaveToken save_token,
           std::optional<rclone::Cancel> cancel)
        : remotes(std::move(remotes)), tokens(std::move(tokens)), engine(std::move(engine)),
          save_token(std::move(save_token)), cancel(std::move(cancel)) {}

    // Blocking; the token refresh follows every call that ran.
    [[nodiscard]] AppResult<rclone::Finished> call(std::vector<std::string> args,
                                                   std::optional<std::chrono::steady_clock::duration> limit,
                                                   const rclone::LineHandler& on_line);
    // Every file under path with its size; none when the run was cancelled.
    [[nodiscard]] AppResult<std::optional<guard::Listing>> list(
        std::string_view path, const std::vector<std::string>& extra, bool missing_ok,
        std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);
    // The first 4,096 bytes, or nothing on any failure.
    [[nodiscard]] std::string read_head(std::string_view path);

    remotes::RemoteConfig remotes;
    std::vector<OAuthToken> tokens;
    rclone::Engine engine;
    SaveToken save_token;
    std::optional<rclone::Cancel> cancel;
    // The mask of every call's rclone; none keeps the application's.
    std::optional<mode_t> umask;
};

// A run's progress, with rclone's counters when there are any.
[[nodiscard]] Progress progress_of(std::optional<std::string> job_id, std::string run_id, std::string phase,
                                   const rclone::Stats* stats);

// Removes the archive folders more than 30 days older than the run; only logs failures.
void expire_archives(Runner& runner, std::string_view root, std::int64_t started_at);

[[nodiscard]] std::vector<std::string> filter_args(const model::JobSpec& spec);
[[nodiscard]] std::string archive_stamp(std::int64_t seconds);
[[nodiscard]] std::optional<std::int64_t> parse_stamp(std::string_view name);
// The path without the "src:" or "dst:" remote.
[[nodiscard]] std::string display_path(std::string_view path);
[[nodiscard]] std::string read_local_head(const std::filesystem::path& path);
[[nodiscard]] std::string set_config_option(std::string_view config, std::string_view section, std::string_view key,
                                            std::string_view value);
[[nodiscard]] std::string plural(std::uint64_t count, std::string_view singular, std::string_view plural_word);
// rclone's folder listing as names: no archive folder, sorted ignoring case.
[[nodiscard]] std::vector<std::string> folder_names(std::string_view output);

// The inputs of one folder run.
struct FolderRun {
    std::optional<std::uint64_t> last_source_bytes;
    std::string run_id;
    std::string source;
    std::string destination;
    const model::SyncJob& job;
    const model::Target& target;
    std::int64_t started_at = 0;
    const model::GuardReport* approved = nullptr;
    bool versioned = false;
    // Known before the run from the bucket itself: no listing or expiry process is needed for what is absent.
    bool destination_empty = false;
    bool no_archive = false;
    bool hashes = true;
    model::Trigger trigger = model::Trigger::manual;
    Runner& runner;
    std::function<void(const Progress&)> on_progress;
    // The copy journal of a destination that rclone writes in place; empty where files arrive whole.
    std::filesystem::path journal;
    // Local to local: the copies keep the files' permissions.
    bool keep_modes = false;
};

// How the archive folder takes a replaced or deleted file, which decides what rclone counts as deletions.
enum class Archiving : std::uint8_t {
    none,
    // One move: rclone counts a deleted file once and a replaced one not at all.
    by_move,
    // A bucket cannot move: a server-side copy and a deletion, so a deleted file counts twice.
    by_copy,
};

// "--max-delete" of a mirror: what the guard (or the approved report) expects rclone to count, with room to spare.
[[nodiscard]] std::uint64_t delete_limit(const model::GuardReport& report, const model::GuardReport* approved,
                                         Archiving archiving);
[[nodiscard]] model::RunRecord record(const FolderRun& run, model::RunStatus status, std::string message);
// Blocking; never fails: every outcome is the record.
[[nodiscard]] model::RunRecord run_job(const FolderRun& run);
// How many of the copied files differ at the destination.
[[nodiscard]] AppResult<std::uint64_t> verify(Runner& runner, std::string_view source, std::string_view destination,
                                              const std::vector<std::string>& copied, bool hashes);

}  // namespace syncjobs::runner
