/*
 * Brings the backup engine up in two stages. Opening the service loads the job store, clears
 * leftovers of interrupted runs and converts older saved jobs, and it returns a service even when
 * the store could not be opened. Setup puts that service in the wiring's slot, attaches the
 * functions that do the copying, and starts the scheduler last, so that runs it starts find them
 * in place.
 */
#include "syncjobs/setup.hpp"

#include "core/logging.hpp"
#include "credentials/data_dir.hpp"
#include "syncjobs/databases/database_run.hpp"
#include "syncjobs/images/image_run.hpp"
#include "syncjobs/images/server_privacy.hpp"
#include "syncjobs/plans/migration.hpp"
#include "syncjobs/rclone/folder_copy.hpp"
#include "syncjobs/rclone/rclone.hpp"
#include "syncjobs/restic/encrypted.hpp"
#include "syncjobs/runs/scheduler.hpp"
#include "syncjobs/runs/service.hpp"

namespace syncjobs {

namespace {

constexpr std::string_view target = "kel_data_lib::syncjobs";

}  // namespace

std::shared_ptr<SyncService> SyncService::open(const std::filesystem::path& data_dir, bool portable,
                                               std::shared_ptr<credentials::keychain::SecretBackend> secrets) {
    const auto path = data_dir / "sync.json";
    auto opened = store::SyncStore::open(path);
    // The clean-up hangs on the else: when the store did not open, another copy of the application
    // may hold its lock and still be using its run files.
    if (!opened) logging::error(target, "Sync jobs unavailable: {}", opened.error().display());
    // Runs belong to the copy of the application that holds the store's lock, and none has started yet.
    else if (const auto removed = rclone::remove_stale_run_files(data_dir); removed != 0)
        logging::info(target, "Removed {} configuration file(s) of interrupted sync runs", removed);
    // The replacement is given the path and the error text, so the steps below work on a store
    // object either way.
    store::SyncStore store = opened ? std::move(*opened) : store::SyncStore::unavailable(path, opened.error().display());
    // A failed conversion is only logged; the service opens without the old jobs.
    auto migrated = store::migrate_saved_jobs(store, data_dir / "saved-jobs.json", model::now_seconds());
    if (!migrated) logging::warn(target, "Saved jobs from an earlier version were not converted: {}", migrated.error().display());
    else if (migrated->converted != 0)
        logging::info(target, "Converted {} saved job(s) from an earlier version", migrated->converted);
    return std::make_shared<SyncService>(data_dir, std::move(store), portable, std::move(secrets));
}

void setup(Wiring& wiring, const std::filesystem::path& data_dir,
           std::function<void(std::vector<std::pair<std::string, std::string>>)> set_tray_plans) {
    wiring.sync_service = SyncService::open(data_dir, credentials::is_portable());
    wiring.sync_service->set_tray_plans = std::move(set_tray_plans);
    wiring.sync_service->ways.folder_copy = copy_folder;
    wiring.sync_service->ways.encrypted = encrypt_source_folder;
    wiring.sync_service->ways.dumps = back_up_databases;
    wiring.sync_service->ways.encrypted_folder = run_encrypted;
    // Without a db-tools directory beside the executable, db_tools_dir keeps the value the service
    // was made with.
    if (const auto dir = credentials::executable_dir(); dir && std::filesystem::is_directory(*dir / "db-tools"))
        wiring.sync_service->db_tools_dir = *dir / "db-tools";
    wiring.sync_service->ways.images = execute_images;
    wiring.sync_service->ways.image_turns = take_machine_turns;
    wiring.sync_service->ways.server_privacy = images::server_privacy;
    changed(wiring);
    start_scheduler(wiring, wiring.sync_service);
}

}  // namespace syncjobs
