#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "syncjobs/runs/wiring.hpp"
#include "syncjobs/plans/places.hpp"
#include "syncjobs/rclone/remotes.hpp"
#include "syncjobs/runs/run_target.hpp"
#include "syncjobs/rclone/runner.hpp"

namespace syncjobs {

// The files engine of a folder source: remotes of both sides, then the run.
[[nodiscard]] asio::awaitable<model::RunRecord> copy_folder(RunContext& context);

// What a destination bucket holds before a run, as far as one small request each can tell.
struct BucketFacts {
    // Versioning reads "Enabled"; false when that cannot be read.
    bool versioned = false;
    // The destination folder holds no object at all.
    bool empty = false;
    // The destination has no archive folder.
    bool no_archive = false;
};

// Nothing is known of a place that is not a bucket, or where the bucket could not be asked.
[[nodiscard]] asio::awaitable<BucketFacts> bucket_facts(Wiring& wiring, model::Place place);
// Whether the bucket holds old versions (versioning on or suspended); none when that cannot be read.
[[nodiscard]] asio::awaitable<std::optional<bool>> bucket_keeps_versions(Wiring& wiring, model::KelPlace bucket);

// What a folder restore task is given by the command that starts it.
struct RestoreTask {
    std::string run_id;
    std::string name;
    remotes::RemoteConfig remotes;
    std::vector<runner::OAuthToken> tokens;
    std::string source;
    std::string destination;
    // The restored folder as the user knows it: bucket/prefix.
    std::string folder;
    std::optional<std::string> at;
    // Whether the restored bucket holds old versions, as read before a restore as of a moment.
    std::optional<bool> keeps_versions;
    rclone::Cancel cancel;
};

// The restore task: waits for a run slot, copies, records and announces the outcome.
asio::awaitable<void> run_restore(Wiring& wiring, std::shared_ptr<SyncService> service, rclone::Engine engine,
                                  RestoreTask task);

// rclone's copy of a restore; blocking.
[[nodiscard]] model::RunRecord restore_copy(runner::Runner& runner, const RestoreTask& task, std::int64_t started_at,
                                            const std::function<void(const runner::Progress&)>& on_progress);

// Browsing waits out a slow server; a connection test answers at once when the server cannot be reached.
enum class FolderListing { browse, connection_test };

// The sub-folders of path on the connection, by the folder-name rules (blocking, at most 90 seconds).
[[nodiscard]] AppResult<std::vector<std::string>> list_folders_with(std::shared_ptr<SyncService> service,
                                                                    const model::Connection& connection,
                                                                    std::string_view path,
                                                                    const std::optional<std::string>& secret,
                                                                    FolderListing purpose = FolderListing::browse);

}  // namespace syncjobs
