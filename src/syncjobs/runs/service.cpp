/*
 * Holds the state that backup runs, the scheduler and the commands share, and hands it out under
 * short locks. Runs in progress sit in a map under their running key: a start enters them,
 * progress updates them, and cancel finds their flags there. The committed snapshot, the running
 * map, the report attempt, the sign-in slot and the finished sign-ins each have their own mutex,
 * and results are handed out as copies or moved values. The free functions tell the page and the
 * tray about changes and look up storage profiles.
 */
#include "syncjobs/runs/service.hpp"

#include <algorithm>
#include <cmath>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "credentials/manager.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "s3/endpoint_policy.hpp"
#include "syncjobs/plans/file_stem.hpp"
#include "syncjobs/plans/plan.hpp"
#include "syncjobs/runs/scheduler.hpp"

namespace syncjobs {

namespace {

constexpr std::string_view target = "kel_data_lib::syncjobs";

// The tray's plan list, read after every change.
asio::awaitable<void> tray_list_task(std::shared_ptr<SyncService> service) {
    // Filled under the read lock but handed over after it, so the callback runs without holding
    // the store. If the store has an error, the tray gets an empty list.
    std::vector<std::pair<std::string, std::string>> plans;
    {
        auto store = co_await service->store.read();
        if (!store->error())
            for (const auto& job : store->data().jobs) plans.emplace_back(job.id, job.spec.name);
    }
    if (service->set_tray_plans) service->set_tray_plans(std::move(plans));
}

}  // namespace

namespace runner {

json::Ordered Progress::to_json() const {
    json::Ordered out = json::Ordered::object();
    // Absent values are written as null, not left out, so the payload has the same keys each time.
    out["job_id"] = job_id ? json::Ordered(*job_id) : json::Ordered(nullptr);
    out["run_id"] = run_id;
    out["phase"] = phase;
    out["bytes"] = bytes;
    out["total_bytes"] = total_bytes;
    out["transfers"] = transfers;
    out["total_transfers"] = total_transfers;
    // JSON has no form for NaN or infinity, so a speed that is not finite is sent as null.
    out["speed"] = std::isfinite(speed) ? json::Ordered(speed) : json::Ordered(nullptr);
    return out;
}

}  // namespace runner

json::Ordered RunningView::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["run_id"] = run_id;
    out["target_id"] = target_id ? json::Ordered(*target_id) : json::Ordered(nullptr);
    out["progress"] = progress ? progress->to_json() : json::Ordered(nullptr);
    return out;
}

// The snapshot has to be taken before the store is moved from. The private constructor takes the
// store by rvalue reference, so std::move here is only a cast and the real move waits for the
// member initializer, whichever argument is evaluated first.
SyncService::SyncService(const std::filesystem::path& data_dir, store::SyncStore opened, bool portable,
                         std::shared_ptr<credentials::keychain::SecretBackend> secrets)
    : SyncService(data_dir, opened.snapshot(), std::move(opened), portable, std::move(secrets)) {}

SyncService::SyncService(const std::filesystem::path& data_dir, store::Snapshot first, store::SyncStore&& opened,
                         bool portable, std::shared_ptr<credentials::keychain::SecretBackend> secrets)
    : store(std::move(opened)), data_dir_(data_dir), keychain_("kel-data", data_dir, portable, std::move(secrets)),
      committed_(std::move(first)) {
    // Refreshes the snapshot after each released write, so committed() needs only its small mutex
    // and not the store lock. The callback captures this, so the service must stay at one address.
    store.on_write_released([this](const store::SyncStore& written) {
        std::lock_guard lock(committed_mutex_);
        committed_ = written.snapshot();
    });
}

store::Snapshot SyncService::committed() const {
    std::lock_guard lock(committed_mutex_);
    return committed_;
}

// Replaces an entry that already has this key, which would lose the cancel flag of a live run.
// start() rules that out by checking is_target_running under the store's write lock first.
void SyncService::insert_running(const std::string& key, Running entry) {
    std::lock_guard lock(running_mutex_);
    running_.insert_or_assign(key, std::move(entry));
}

void SyncService::remove_running(const std::string& key) {
    std::lock_guard lock(running_mutex_);
    running_.erase(key);
}

// Searches the entries, not the keys, because a key names one destination and not the plan alone.
// An entry without a job_id never matches.
bool SyncService::is_running(std::string_view job_id) const {
    std::lock_guard lock(running_mutex_);
    for (const auto& [key, entry] : running_)
        if (entry.job_id == job_id) return true;
    return false;
}

bool SyncService::is_target_running(std::string_view job_id, std::string_view target_id) const {
    std::lock_guard lock(running_mutex_);
    return running_.contains(running_key(job_id, target_id));
}

std::size_t SyncService::running_count() const {
    std::lock_guard lock(running_mutex_);
    return running_.size();
}

std::vector<RunningView> SyncService::running_views(std::string_view job_id) const {
    std::lock_guard lock(running_mutex_);
    std::vector<RunningView> out;
    for (const auto& [key, entry] : running_)
        if (entry.job_id == job_id) out.push_back(RunningView{entry.run_id, entry.target_id, entry.progress});
    return out;
}

bool SyncService::is_run_in_progress(std::string_view run_id) const {
    std::lock_guard lock(running_mutex_);
    return std::ranges::any_of(running_, [&](const auto& item) { return item.second.run_id == run_id; });
}

// Updates an existing entry and never creates one, so progress that arrives after remove_running
// cannot bring a finished run back into the map.
bool SyncService::keep_progress(const std::string& key, const runner::Progress& progress) {
    std::lock_guard lock(running_mutex_);
    const auto it = running_.find(key);
    if (it == running_.end()) return false;
    it->second.progress = progress;
    return true;
}

// An exact key wins: "p1/t2" cancels one destination, while "p1" cancels each run of that plan.
// Entries stay in the map; only their flags are set.
AppResult<void> SyncService::cancel(std::string_view id) {
    std::vector<runtime::Cancel> selected;
    {
        std::lock_guard lock(running_mutex_);
        if (const auto exact = running_.find(std::string(id)); exact != running_.end()) {
            selected.push_back(exact->second.cancel);
        } else {
            for (const auto& [key, entry] : running_)
                if (entry.run_id == id || entry.job_id == id) selected.push_back(entry.cancel);
        }
    }
    if (selected.empty()) return std::unexpected(model::invalid("This run has already finished."));
    // Set after the lock is released, so code that reacts to a flag can take running_mutex_
    // without a deadlock.
    for (const auto& flag : selected) flag.cancel();
    return {};
}

// Builds the path only and creates nothing: one folder per plan, with one per destination inside
// it.
std::filesystem::path SyncService::staging_dir(std::string_view job_id, std::string_view target_id) const {
    return data_dir_ / "staging" / dumps::file_stem(job_id) / dumps::file_stem(target_id);
}

// The key prefix must match the one in save_refreshed_sign_in, or a refreshed sign-in would not be
// found again.
std::optional<std::string> SyncService::secret(std::string_view connection_id) const {
    auto value = keychain_.get("sync-connection-" + std::string(connection_id));
    return value ? std::optional(std::move(*value)) : std::nullopt;
}

// Uses its own prefix, so a plan and a connection with equal ids do not share a secret.
std::optional<std::string> SyncService::source_secret(std::string_view job_id) const {
    auto value = keychain_.get("sync-source-" + std::string(job_id));
    return value ? std::optional(std::move(*value)) : std::nullopt;
}

std::optional<std::int64_t> SyncService::report_attempt() const {
    std::lock_guard lock(report_mutex_);
    return report_attempt_;
}

void SyncService::set_report_attempt(std::int64_t at) {
    std::lock_guard lock(report_mutex_);
    report_attempt_ = at;
}

// Swaps in one locked step, so of two sign-ins starting together the later one receives the
// earlier one's slot and neither is lost.
std::optional<SignInSlot> SyncService::take_sign_in_slot(SignInSlot slot) {
    std::lock_guard lock(sign_in_mutex_);
    return std::exchange(sign_in_slot_, std::move(slot));
}

// A sign-in that was replaced may finish after its successor has taken the slot; comparing flags
// keeps it from emptying the successor's slot.
void SyncService::release_sign_in_slot(const runtime::Cancel& own) {
    std::lock_guard lock(sign_in_mutex_);
    if (sign_in_slot_ && sign_in_slot_->cancel == own) sign_in_slot_.reset();
}

void SyncService::cancel_sign_in() {
    std::optional<SignInSlot> slot;
    {
        std::lock_guard lock(sign_in_mutex_);
        // Emptied before the flag is set, so the cancelled sign-in's own release finds nothing
        // left to clear.
        slot = std::exchange(sign_in_slot_, std::nullopt);
    }
    if (slot) slot->cancel.cancel();
}

// Runs at the start of each keep, take and find instead of on a timer. The steady clock keeps
// lifetimes independent of changes to the system time, and an entry ends at the exact moment of
// its limit.
void SyncService::forget_expired_sign_ins() {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(sign_ins_, [now](const auto& entry) { return entry.second.until <= now; });
}

void SyncService::keep_sign_in(const std::string& id, PendingSignIn sign_in) {
    std::lock_guard lock(sign_ins_mutex_);
    forget_expired_sign_ins();
    // Keeping the same id again replaces the sign-in and starts its lifetime afresh.
    sign_ins_.insert_or_assign(id, KeptSignIn{std::move(sign_in), std::chrono::steady_clock::now() + sign_in_lifetime});
}

// Hands the sign-in out once: the entry is erased, so a second call with the same id gets nothing.
std::optional<PendingSignIn> SyncService::take_sign_in(std::string_view id) {
    std::lock_guard lock(sign_ins_mutex_);
    forget_expired_sign_ins();
    const auto found = sign_ins_.find(id);
    if (found == sign_ins_.end()) return std::nullopt;
    PendingSignIn out = std::move(found->second.sign_in);
    sign_ins_.erase(found);
    return out;
}

// Answers a copy and leaves the entry for a later take_sign_in, without extending its lifetime.
std::optional<PendingSignIn> SyncService::find_sign_in(std::string_view id) {
    std::lock_guard lock(sign_ins_mutex_);
    forget_expired_sign_ins();
    const auto found = sign_ins_.find(id);
    if (found == sign_ins_.end()) return std::nullopt;
    return found->second.sign_in;
}

// Plan "p1" and destination "t2" give "p1/t2". Entries must be inserted under this form, because
// is_target_running looks for exactly this string.
std::string running_key(std::string_view job_id, std::string_view target_id) {
    return std::string(job_id) + "/" + std::string(target_id);
}

std::shared_ptr<SyncService> service(Wiring& wiring) { return wiring.sync_service; }

void changed(Wiring& wiring) {
    wiring.emit("sync-changed", json::Ordered(nullptr));
    // The task holds its own shared pointer, so the service lives until the list has been read.
    // Before registration only the page event goes out.
    if (auto registered = service(wiring)) asio::co_spawn(wiring.runtime.io(), tray_list_task(registered), asio::detached);
}

void set_progress(Wiring& wiring, SyncService& service, const std::string& key, const runner::Progress& progress) {
    // The result is ignored, so the event is sent even when no run has the key any more.
    service.keep_progress(key, progress);
    wiring.emit("sync-progress", progress.to_json());
}

// A missing profile state and an unknown id give the same error.
asio::awaitable<AppResult<credentials::manager::Profile>> storage_profile(Wiring& wiring, std::string profile_id) {
    const auto gone = [] { return model::invalid("The storage profile of this backup no longer exists."); };
    if (!wiring.profile_state) co_return std::unexpected(gone());
    auto manager = co_await wiring.profile_state->read();
    auto profile = manager->get_profile(profile_id);
    if (!profile) co_return std::unexpected(gone());
    co_return std::move(*profile);
}

asio::awaitable<StorageEndpoints> storage_endpoints(Wiring& wiring) {
    StorageEndpoints out;
    if (!wiring.profile_state) co_return out;
    auto manager = co_await wiring.profile_state->read();
    // Profiles without an endpoint are left out, so a lookup by id has to allow for a missing
    // entry.
    for (const auto& profile : manager->list_profiles())
        if (auto endpoint = s3::endpoint_policy::endpoint_for(profile)) out.emplace(profile.id, std::move(*endpoint));
    co_return out;
}

void save_refreshed_sign_in(SyncService& service, std::string_view connection_id, std::string_view sign_in) {
    // A failed save is only logged; the caller is not told.
    if (auto stored = service.keychain().store("sync-connection-" + std::string(connection_id), sign_in); !stored)
        logging::warn(target, "Could not save the refreshed sign-in: {}", stored.error().display());
}

}  // namespace syncjobs
