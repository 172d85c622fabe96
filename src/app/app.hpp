#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <memory>
#include <optional>

#include "desktop/wiring.hpp"
#include "syncjobs/runs/wiring.hpp"
#include "updates/updates.hpp"

namespace commands::quick_upload {
struct QuickUpload;
}
namespace commands::sync {
struct Plan;
}

namespace run {

// The managed state of the running application: one owner for each
// long-lived object, looked up by commands and callbacks. Objects registered
// by the setup hook are empty until then.
struct App {
    // The storage-client manager starts empty here, before anything else runs.
    App(runtime::Runtime& runtime, shell::Shell& shell);

    runtime::Runtime& runtime;
    shell::Shell& shell;
    // The data directory, chosen by the setup hook.
    std::optional<std::filesystem::path> data_dir;
    // The profile manager behind its read-write lock, opened by credentials::init.
    std::shared_ptr<util::AsyncRwLock<credentials::manager::ProfileManager>> profile_state;
    // Storage clients and their caches behind their read-write lock.
    std::shared_ptr<util::AsyncRwLock<s3::client::S3ClientManager>> s3_state;
    // Folder-sync previews waiting to be started, by plan id (commands::sync::SyncPlans).
    std::shared_ptr<util::AsyncRwLock<std::map<std::string, commands::sync::Plan>>> sync_plans;
    // Pinned destinations and quick-upload requests, opened with the data directory.
    std::shared_ptr<commands::quick_upload::QuickUpload> quick_upload;
    // The one transfer queue.
    std::shared_ptr<transfer::manager::TransferManager> transfer_state;
    // The file manager and start-at-login choices, opened with the data directory.
    std::shared_ptr<desktop::Desktop> desktop;
    // The backup plan service, opened by syncjobs::setup.
    std::shared_ptr<syncjobs::SyncService> sync_service;
    // The self-updater's state, opened with the data directory.
    std::shared_ptr<updates::Updates> updates;

    // What each engine is handed: the slots above, the shell's events and
    // notifications, and callbacks into the others.
    syncjobs::Wiring sync_wiring;
    desktop::Wiring desktop_wiring;
    updates::Wiring update_wiring;
};

}  // namespace run
