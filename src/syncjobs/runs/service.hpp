#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "syncjobs/runs/server_privacy.hpp"
#include "syncjobs/runs/wiring.hpp"
#include "credentials/keychain.hpp"
#include "credentials/profile.hpp"
#include "core/error.hpp"
#include "core/cancel.hpp"
#include "syncjobs/sign_in/oauth.hpp"
#include "syncjobs/plans/same_repository.hpp"
#include "syncjobs/plans/store.hpp"
#include "util/async_rwlock.hpp"
#include "util/fifo_semaphore.hpp"
#include "util/keyed_turns.hpp"

namespace syncjobs {

class RunContext;

namespace runner {

// The progress of one run: the payload of "sync-progress".
struct Progress {
    std::optional<std::string> job_id;
    std::string run_id;
    std::string phase;
    std::uint64_t bytes = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t transfers = 0;
    std::uint64_t total_transfers = 0;
    double speed = 0;

    [[nodiscard]] json::Ordered to_json() const;
    friend bool operator==(const Progress&, const Progress&) = default;
};

}  // namespace runner

// One run in progress, under the key "{plan id}/{destination id}" (a restore: its run id).
struct Running {
    std::string run_id;
    std::optional<std::string> job_id;
    std::optional<std::string> target_id;
    runtime::Cancel cancel;
    std::optional<runner::Progress> progress;
};

struct RunningView {
    std::string run_id;
    std::optional<std::string> target_id;
    std::optional<runner::Progress> progress;

    [[nodiscard]] json::Ordered to_json() const;
};

// A finished cloud-drive sign-in waiting to be saved into a connection (memory only).
struct PendingSignIn {
    std::string account;
    // The token record exactly as rclone printed it.
    std::string token;
    oauth::Provider provider = oauth::Provider::onedrive;
    bool read_only = false;
};

// The sign-in in progress: its cancel flag, and what tells that its rclone has exited.
struct SignInSlot {
    runtime::Cancel cancel;
    std::shared_future<void> exited;
};

// How a run copies once its checks have passed, by source kind and engine.
// Each way answers the run's final record.
struct Ways {
    using Way = std::function<asio::awaitable<model::RunRecord>(RunContext&)>;
    Way folder_copy;
    Way encrypted;
    Way dumps;
    Way images;
    // What an image run waits for before it takes a run slot; false when it was cancelled meanwhile.
    std::function<asio::awaitable<bool>(RunContext&)> image_turns;
    // The encrypted backup of a folder the run made itself (the dumps of a database plan), guard on or off.
    std::function<asio::awaitable<model::RunRecord>(std::string folder, RunContext&, bool guard)> encrypted_folder;
    // The privacy of an SFTP connection's folders, signed in with its secret.
    std::function<ServerPrivacy(const model::Connection&, const std::optional<std::string>& secret)> server_privacy;
};

// The scheduler's rhythm; tests shorten it.
struct SchedulerTiming {
    std::chrono::steady_clock::duration first_pass = std::chrono::seconds(45);
    std::chrono::steady_clock::duration between_passes = std::chrono::seconds(20);
};

// The backup plan service: the plan store, the runs in progress and the
// run slots, shared by the commands, the scheduler and every run task.
class SyncService {
public:
    // Never fails: a store that cannot be opened leaves an unavailable one.
    [[nodiscard]] static std::shared_ptr<SyncService> open(
        const std::filesystem::path& data_dir, bool portable,
        std::shared_ptr<credentials::keychain::SecretBackend> secrets = nullptr);

    SyncService(const std::filesystem::path& data_dir, store::SyncStore store, bool portable,
                std::shared_ptr<credentials::keychain::SecretBackend> secrets);

    // The store's asynchronous lock; taken before the running map's, never after.
    util::AsyncRwLock<store::SyncStore> store;
    // The store as its last writer left it, read without waiting for the writer of the
    // moment, whose change (a run's record) can take a while to reach the disk.
    [[nodiscard]] store::Snapshot committed() const;
    // Plan runs and restores of the whole application; two at a time, in the order they asked.
    util::FifoSemaphore run_slots{2};
    // One machine-report publication at a time, so an older status never replaces a newer one.
    util::FifoSemaphore publishing{1};
    // Runs into one encrypted backup, one at a time (keyed by syncjobs::repository_identity).
    util::KeyedTurns repository_turns;
    // Image runs of one machine take turns, so two plans never snapshot it at once.
    util::KeyedTurns machine_turns;

    [[nodiscard]] const std::filesystem::path& data_dir() const { return data_dir_; }
    [[nodiscard]] const credentials::keychain::KeychainStorage& keychain() const { return keychain_; }

    // The running map; every lock is short and never held across a wait.
    void insert_running(const std::string& key, Running entry);
    void remove_running(const std::string& key);
    [[nodiscard]] bool is_running(std::string_view job_id) const;
    [[nodiscard]] bool is_target_running(std::string_view job_id, std::string_view target_id) const;
    [[nodiscard]] std::size_t running_count() const;
    [[nodiscard]] std::vector<RunningView> running_views(std::string_view job_id) const;
    // Whether a run (or restore) with this run id is still going.
    [[nodiscard]] bool is_run_in_progress(std::string_view run_id) const;
    // Keeps the progress under key; false when no run has the key.
    bool keep_progress(const std::string& key, const runner::Progress& progress);
    // The cancel command: an exact key, else every run with that run id or plan id.
    [[nodiscard]] AppResult<void> cancel(std::string_view id);

    [[nodiscard]] std::filesystem::path staging_dir(std::string_view job_id, std::string_view target_id) const;
    [[nodiscard]] std::optional<std::string> secret(std::string_view connection_id) const;
    [[nodiscard]] std::optional<std::string> source_secret(std::string_view job_id) const;

    // The last automatic try to publish the machine report (memory only).
    [[nodiscard]] std::optional<std::int64_t> report_attempt() const;
    void set_report_attempt(std::int64_t at);

    // The cloud-drive sign-in in progress, at most one. Taking the slot answers the
    // sign-in it held, whose rclone the new one must cancel and outlive.
    [[nodiscard]] std::optional<SignInSlot> take_sign_in_slot(SignInSlot slot);
    // Empties the slot only while it still holds this sign-in's flag.
    void release_sign_in_slot(const runtime::Cancel& own);
    void cancel_sign_in();

    // Finished sign-ins by id, each kept for sign_in_lifetime.
    void keep_sign_in(const std::string& id, PendingSignIn sign_in);
    [[nodiscard]] std::optional<PendingSignIn> take_sign_in(std::string_view id);
    [[nodiscard]] std::optional<PendingSignIn> find_sign_in(std::string_view id);
    std::chrono::steady_clock::duration sign_in_lifetime = std::chrono::hours(1);

    // The clock of runs and passes, in Unix seconds.
    std::function<std::int64_t()> now = [] { return model::now_seconds(); };
    SchedulerTiming timing;
    Ways ways;
    // The database tools that come with the application ("db-tools" beside the executable), when there are any.
    std::optional<std::filesystem::path> db_tools_dir;
    // Hands the plan list (id, name) to the tray's plan menu, once the tray has one.
    std::function<void(std::vector<std::pair<std::string, std::string>>)> set_tray_plans;

private:
    SyncService(const std::filesystem::path& data_dir, store::Snapshot first, store::SyncStore&& opened, bool portable,
                std::shared_ptr<credentials::keychain::SecretBackend> secrets);

    std::filesystem::path data_dir_;
    credentials::keychain::KeychainStorage keychain_;
    mutable std::mutex committed_mutex_;
    store::Snapshot committed_;
    mutable std::mutex running_mutex_;
    std::map<std::string, Running> running_;
    mutable std::mutex report_mutex_;
    std::optional<std::int64_t> report_attempt_;
    std::mutex sign_in_mutex_;
    std::optional<SignInSlot> sign_in_slot_;
    struct KeptSignIn {
        PendingSignIn sign_in;
        std::chrono::steady_clock::time_point until;
    };
    // Drops what has outlived its time; the caller holds sign_ins_mutex_.
    void forget_expired_sign_ins();
    std::mutex sign_ins_mutex_;
    std::map<std::string, KeptSignIn, std::less<>> sign_ins_;
};

// The running key of a destination.
[[nodiscard]] std::string running_key(std::string_view job_id, std::string_view target_id);

// The registered service, or none before start-up registered it.
[[nodiscard]] std::shared_ptr<SyncService> service(Wiring& wiring);

// "sync-changed" to the page, and the plan list to the tray.
void changed(Wiring& wiring);
// Keeps a run's latest progress and sends "sync-progress".
void set_progress(Wiring& wiring, SyncService& service, const std::string& key, const runner::Progress& progress);

// A bucket destination's storage profile.
[[nodiscard]] asio::awaitable<AppResult<credentials::manager::Profile>> storage_profile(Wiring& wiring,
                                                                                        std::string profile_id);
// The endpoint of every storage profile that has one, for telling bucket places apart.
[[nodiscard]] asio::awaitable<StorageEndpoints> storage_endpoints(Wiring& wiring);
void save_refreshed_sign_in(SyncService& service, std::string_view connection_id, std::string_view sign_in);

}  // namespace syncjobs
