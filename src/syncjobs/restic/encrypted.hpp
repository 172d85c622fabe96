#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "syncjobs/runs/wiring.hpp"
#include "syncjobs/restic/restic.hpp"
#include "syncjobs/runs/run_target.hpp"

// Encrypted backups of a plan destination: snapshot, guard, retention and
// check; and the restore of one snapshot into an empty folder.
namespace syncjobs {

class SyncService;

// The encrypted engine of a plan destination for a local folder.
[[nodiscard]] asio::awaitable<model::RunRecord> run_encrypted(std::string folder, RunContext& context, bool guard);
// The encrypted engine of a plan whose source is a local folder, with the guard on.
[[nodiscard]] asio::awaitable<model::RunRecord> encrypt_source_folder(RunContext& context);

namespace encrypted {

struct BackupRun {
    RunContext& context;
    const restic::Repo& repo;
    std::string folder;
    std::string host;
    std::optional<std::uint64_t> previous_source_bytes;
    bool guard = true;
    // False when the repository was seen without lock files: there is nothing stale to clear.
    bool clear_locks = true;
};

// The backup itself, from the snapshot to the check (blocking).
[[nodiscard]] model::RunRecord run_backup(const BackupRun& run);

struct SnapshotRestore {
    model::RunRecord record;
    restic::Repo repo;
    // Where the repository is, for its turn among the runs into it.
    model::Place place;
    std::string snapshot_id;
    std::optional<std::string> root;
    std::string target;
    rclone::Cancel cancel;
};

// Empties a restore target that holds only the hidden folders of earlier restores that did not finish
// (what they hold is still in the snapshot); false, with nothing removed, when anything else is there
// or a restore still fills one of them.
[[nodiscard]] bool clear_unfinished_restores(const std::filesystem::path& target);

// The restore task: waits for the repository's turn, then for a run slot, restores, records and announces the outcome.
asio::awaitable<void> restore(Wiring& wiring, std::shared_ptr<SyncService> service, SnapshotRestore task);

}  // namespace encrypted

}  // namespace syncjobs
