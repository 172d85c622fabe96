/*
 * Answers the commands that list, save, delete, enable, run and cancel backup plans, and those for
 * history and engine status. Listings read the service's committed() state, while edits run a step
 * on the store through store.write() and change(), then announce success with syncjobs::changed.
 * Saving first checks the places a plan uses, then writes the plan, and only then touches the
 * keychain. The source password is kept outside the plan under "sync-source-" plus the plan id, a
 * name that listing, saving and deleting must build alike.
 */
#include "commands/plans.hpp"

#include <fmt/format.h>

#include "credentials/manager.hpp"
#include "core/runtime.hpp"
#include "s3/endpoint_policy.hpp"
#include "syncjobs/plans/connection.hpp"
#include "syncjobs/engine_status.hpp"
#include "syncjobs/runs/scheduler.hpp"
#include "syncjobs/runs/service.hpp"
#include "syncjobs/plans/transactions.hpp"
#include "syncjobs/plans/wire.hpp"
#include "util/text.hpp"

namespace commands::plans {

// The service pointer is null until the plans are opened, which becomes an error the user can act
// on by trying again. The returned shared_ptr keeps the service alive while a command is
// suspended.
AppResult<std::shared_ptr<syncjobs::SyncService>> registered(run::App& app) {
    auto service = syncjobs::service(app.sync_wiring);
    if (!service)
        return std::unexpected(syncjobs::model::invalid("The backup plans are not open yet. Try again in a moment."));
    return service;
}

// The path is added only when the secret went to the fallback file; otherwise the answer has no
// "secrets_file" key. The lossy conversion keeps a path with invalid UTF-8 from spoiling the JSON
// text.
json::Ordered with_secrets_file(json::Ordered answer, syncjobs::SyncService& service,
                                credentials::keychain::Kept kept) {
    if (kept == credentials::keychain::Kept::file)
        answer["secrets_file"] = util::utf8_lossy(service.keychain().fallback_path().string());
    return answer;
}

namespace {

using syncjobs::SyncService;
using syncjobs::model::invalid;
namespace model = syncjobs::model;

// Counts bytes, not characters: 4,096 bytes pass and 4,097 are refused, so non-ASCII passwords
// reach the limit with fewer characters.
constexpr std::size_t max_secret_bytes = 4'096;

// Decides whether a password is stored, kept or removed on saving and whether one is reported in a
// listing. Databases need one unless they use Windows sign-in, images only on OpenStack; other
// sources have none of their own.
bool needs_source_secret(const model::Source& source) {
    if (const auto* database = std::get_if<model::DatabaseSource>(&source.what)) return !database->windows_auth;
    if (const auto* image = std::get_if<model::ImageSource>(&source.what))
        return image->platform == model::ImagePlatform::openstack;
    return false;
}

// read_only is written only when the result is true, so the caller must initialise it.
bool is_cloud_drive(const model::Connection& connection, bool* read_only) {
    if (const auto* drive = std::get_if<model::OneDrive>(&connection.kind.account)) {
        *read_only = drive->read_only;
        return true;
    }
    if (const auto* drive = std::get_if<model::GoogleDrive>(&connection.kind.account)) {
        *read_only = drive->read_only;
        return true;
    }
    return false;
}

// Matters only for drives signed in read-only: they are accepted as a source and refused as a
// destination.
enum class Role { source, destination };

// The checks a place passes before a plan that uses it is saved.
asio::awaitable<AppResult<void>> check_destinations(run::App& app, SyncService& service, const model::Place& place,
                                                    Role role, bool encrypted) {
    if (const auto* local = std::get_if<model::LocalFolder>(&place.where)) {
        std::error_code error;
        // With the error_code overload an unreachable path does not throw; it fails one of the two
        // tests below and gives a message.
        const auto status = std::filesystem::status(local->path, error);
        if (!std::filesystem::exists(status))
            co_return std::unexpected(invalid(fmt::format("Folder {} does not exist on this computer.", local->path)));
        if (!std::filesystem::is_directory(status))
            co_return std::unexpected(invalid(fmt::format("{} is not a folder.", local->path)));
        co_return AppResult<void>{};
    }
    if (const auto* folder = std::get_if<model::ConnectionFolder>(&place.where)) {
        auto store = co_await service.store.read();
        // A store that reports an error is refused before its data is consulted.
        if (const auto& error = store->error()) co_return std::unexpected(invalid(*error));
        auto connection = store->data().connection(folder->connection_id);
        if (!connection) co_return std::unexpected(connection.error());
        bool read_only = false;
        const bool drive = is_cloud_drive(**connection, &read_only);
        if (role == Role::destination && drive && read_only)
            co_return std::unexpected(invalid(
                "This connection was signed in with read-only access, so it can only be a source. Sign in again "
                "with write access to copy into it."));
        // Can only apply to destinations, because the source check in save_job passes false for
        // encrypted.
        if (encrypted && drive)
            co_return std::unexpected(invalid("Encrypted backups go to a server (SFTP, SMB, WebDAV, FTPS), a folder or "
                                              "object storage, not to OneDrive or Google Drive."));
        co_return AppResult<void>{};
    }
    // The other two kinds have returned by now. std::get throws if the place holds anything else,
    // so a new kind of place needs its own branch above.
    const auto& bucket = std::get<model::KelPlace>(place.where);
    auto lookup = syncjobs::storage_profile(app.sync_wiring, bucket.profile_id);
    auto profile = co_await std::move(lookup);
    if (!profile) co_return std::unexpected(profile.error());
    co_return s3::endpoint_policy::check_profile(*profile);
}

asio::awaitable<AppResult<void>> check_image_source(SyncService& service, const model::ImageSource& image) {
    // OpenStack images refer to no stored collector or connection, so there is nothing to look up.
    if (image.platform == model::ImagePlatform::openstack) co_return AppResult<void>{};
    auto store = co_await service.store.read();
    if (const auto& error = store->error()) co_return std::unexpected(invalid(*error));
    if (image.platform == model::ImagePlatform::collector) {
        auto collector = store->data().collector(image.collector_id);
        if (!collector) co_return std::unexpected(collector.error());
        co_return AppResult<void>{};
    }
    // The remaining platforms are reached over SSH, so the connection must exist and also be an
    // SFTP one.
    auto connection = store->data().connection(image.connection_id);
    if (!connection) co_return std::unexpected(connection.error());
    if (!std::holds_alternative<model::Sftp>((*connection)->kind.account))
        co_return std::unexpected(invalid("Choose an SFTP connection: its SSH sign-in reaches the server."));
    co_return AppResult<void>{};
}

// Adds to the stored plan what is known only at this moment: its current runs and whether a
// password is held.
json::Ordered job_view(const SyncService& service, const model::SyncJob& job) {
    json::Ordered out = job.to_json();
    json::Ordered running = json::Ordered::array();
    for (const auto& view : service.running_views(job.id)) running.push_back(view.to_json());
    out["running"] = std::move(running);
    // The keychain is asked only when the source needs a secret, and only the presence of the
    // password is put in the answer, not the password.
    out["has_source_secret"] =
        needs_source_secret(job.spec.source) && service.keychain().get("sync-source-" + job.id).has_value();
    return out;
}

// Everything that can be refused is checked before the store is changed. The password follows the
// write, because its keychain name needs the id of the saved plan.
asio::awaitable<AppResult<json::Ordered>> save_job(run::App& app, std::shared_ptr<SyncService> service,
                                                   std::optional<std::string> id, model::JobSpec spec,
                                                   std::optional<std::string> source_secret) {
    // Ids come before validation so that validate sees the targets as they will be stored.
    spec.assign_target_ids();
    if (auto valid = spec.validate(); !valid) co_return std::unexpected(valid.error());
    // A source with neither a place nor an image, as a database may be, gets no further check
    // here.
    if (auto place = spec.source.place()) {
        auto check = check_destinations(app, *service, *place, Role::source, false);
        if (auto checked = co_await std::move(check); !checked) co_return std::unexpected(checked.error());
    } else if (const auto* image = std::get_if<model::ImageSource>(&spec.source.what)) {
        auto check = check_image_source(*service, *image);
        if (auto checked = co_await std::move(check); !checked) co_return std::unexpected(checked.error());
    }
    for (const auto& destination : spec.targets) {
        // Local destinations skip the check, so a folder that does not exist at the moment is not
        // refused by this loop. A local source folder, in contrast, must exist.
        if (destination.destination.kind() == model::PlaceKind::local) continue;
        auto check = check_destinations(app, *service, destination.destination, Role::destination,
                                        destination.engine == model::BackupEngine::encrypted);
        if (auto checked = co_await std::move(check); !checked) co_return std::unexpected(checked.error());
    }
    // A plan saved without an id has no run to wait for.
    if (id && service->is_running(*id))
        co_return std::unexpected(invalid("Wait for the current run to finish before editing this plan."));
    // An empty password counts as not given: the one already stored stays in place, so a form can
    // be saved without typing it again.
    if (source_secret && source_secret->empty()) source_secret.reset();
    if (source_secret && source_secret->size() > max_secret_bytes)
        co_return std::unexpected(invalid("The password is too long."));

    // A placeholder that change replaces. It is declared outside the block so the result survives
    // while the write handle is released before the keychain is used.
    AppResult<model::SyncJob> saved = std::unexpected(invalid(""));
    {
        auto store = co_await service->store.write();
        // Read after the wait for write access, so the time is that of the change and not of the
        // request.
        const std::int64_t now = service->now();
        auto save_step = [&](syncjobs::store::SyncData& data) { return syncjobs::store::save_job(data, id, spec, now); };
        saved = store->change(save_step);
    }
    if (!saved) co_return std::unexpected(saved.error());
    // Uses the saved plan's id, since the id argument may be empty.
    const std::string item = "sync-source-" + saved->id;
    // Stays at this value when no new password is stored, so the answer then names no secrets
    // file.
    auto kept = credentials::keychain::Kept::keychain;
    if (needs_source_secret(saved->spec.source)) {
        if (source_secret) {
            auto stored = service->keychain().store(item, *source_secret);
            if (!stored) co_return std::unexpected(stored.error());
            kept = *stored;
        }
    } else {
        // The source no longer needs a password, for example after a switch to Windows sign-in, so
        // an old one is dropped. The result is ignored because there may be none.
        static_cast<void>(service->keychain().remove(item));
    }
    syncjobs::changed(app.sync_wiring);
    co_return with_secrets_file(saved->to_json(), *service, kept);
}

}  // namespace

asio::awaitable<run::Outcome> sync_list_jobs(run::App& app, run::Args) {
    auto service = registered(app);
    if (!service) co_return run::answer(AppResult<void>(std::unexpected(service.error())));
    // One committed state serves the whole list, so all plans in the answer come from the same
    // version of the store.
    const auto store = (*service)->committed();
    if (store.error) co_return std::unexpected(invalid(*store.error).to_json());
    json::Ordered out = json::Ordered::array();
    for (const auto& job : store.data->jobs) out.push_back(job_view(**service, job));
    co_return out;
}

asio::awaitable<run::Outcome> sync_save_job(run::App& app, run::Args args) {
    auto id = args.optional<std::string>("id");
    if (!id) co_return std::unexpected(id.error());
    auto spec = args.required<model::JobSpec>("spec");
    if (!spec) co_return std::unexpected(spec.error());
    auto secret = args.optional<std::string>("sourceSecret");
    if (!secret) co_return std::unexpected(secret.error());
    // The service is looked up after the arguments, so a malformed call is reported as such even
    // while the plans are not open.
    auto service = registered(app);
    if (!service) co_return std::unexpected(service.error().to_json());
    auto task = save_job(app, *service, std::move(*id), std::move(*spec), std::move(*secret));
    co_return answer_json(co_await std::move(task));
}

asio::awaitable<run::Outcome> sync_delete_job(run::App& app, run::Args args) {
    auto id = args.required<std::string>("id");
    if (!id) co_return std::unexpected(id.error());
    auto service = registered(app);
    if (!service) co_return std::unexpected(service.error().to_json());
    // Refused while a run is active, because the password and staging files that a run may use are
    // removed below.
    if ((*service)->is_running(*id))
        co_return std::unexpected(invalid("Cancel the current run before deleting this plan.").to_json());
    AppResult<void> deleted;
    {
        auto store = co_await (*service)->store.write();
        auto delete_step = [&](syncjobs::store::SyncData& data) { return syncjobs::store::delete_job(data, *id); };
        deleted = store->change(delete_step);
    }
    if (!deleted) co_return run::answer(std::move(deleted));
    // Reached only after the store accepted the deletion; a refused one leaves the password in
    // place.
    static_cast<void>((*service)->keychain().remove("sync-source-" + *id));
    std::error_code ignored;
    // Clearing the staging files is best effort: the plan is already gone, so a failure here
    // neither throws nor changes the answer.
    std::filesystem::remove_all((*service)->staging_dir(*id, "").parent_path(), ignored);
    syncjobs::changed(app.sync_wiring);
    co_return json::Ordered(nullptr);
}

asio::awaitable<run::Outcome> sync_set_job_enabled(run::App& app, run::Args args) {
    auto id = args.required<std::string>("id");
    if (!id) co_return std::unexpected(id.error());
    auto enabled = args.required<bool>("enabled");
    if (!enabled) co_return std::unexpected(enabled.error());
    auto service = registered(app);
    if (!service) co_return std::unexpected(service.error().to_json());
    AppResult<void> changed;
    {
        auto store = co_await (*service)->store.write();
        const std::int64_t now = (*service)->now();
        auto enable_step = [&](syncjobs::store::SyncData& data) {
            return syncjobs::store::set_job_enabled(data, *id, *enabled, now);
        };
        changed = store->change(enable_step);
    }
    // Announced only when the store accepted the change; a refused one goes back to the caller
    // alone.
    if (changed) syncjobs::changed(app.sync_wiring);
    co_return run::answer(std::move(changed));
}

asio::awaitable<run::Outcome> sync_run_job(run::App& app, run::Args args) {
    auto id = args.required<std::string>("id");
    if (!id) co_return std::unexpected(id.error());
    // Optional here: the choice of targets is left to start_plan, which gets the empty value as it
    // is.
    auto target_id = args.optional<std::string>("targetId");
    if (!target_id) co_return std::unexpected(target_id.error());
    auto service = registered(app);
    if (!service) co_return std::unexpected(service.error().to_json());
    auto task = syncjobs::start_plan(app.sync_wiring, *service, std::move(*id), std::move(*target_id), model::Trigger::manual);
    co_return answer_json(co_await std::move(task));
}

asio::awaitable<run::Outcome> sync_approve_blocked(run::App& app, run::Args args) {
    auto id = args.required<std::string>("id");
    if (!id) co_return std::unexpected(id.error());
    // Unlike a manual run, an approval must name its target, and it goes to start instead of
    // start_plan with its own trigger.
    auto target_id = args.required<std::string>("targetId");
    if (!target_id) co_return std::unexpected(target_id.error());
    auto service = registered(app);
    if (!service) co_return std::unexpected(service.error().to_json());
    auto task = syncjobs::start(app.sync_wiring, *service, std::move(*id), std::move(*target_id), model::Trigger::approved);
    co_return answer_json(co_await std::move(task));
}

asio::awaitable<run::Outcome> sync_list_history(run::App& app, run::Args args) {
    auto job_id = args.optional<std::string>("jobId");
    if (!job_id) co_return std::unexpected(job_id.error());
    auto service = registered(app);
    if (!service) co_return std::unexpected(service.error().to_json());
    const auto store = (*service)->committed();
    if (store.error) co_return std::unexpected(invalid(*store.error).to_json());
    json::Ordered out = json::Ordered::array();
    const auto& history = store.data->history;
    // Walks from the back, so the entry stored last comes first.
    for (auto it = history.rbegin(); it != history.rend(); ++it)
        if (!*job_id || it->job_id == **job_id) out.push_back(it->to_json());
    co_return out;
}

asio::awaitable<run::Outcome> sync_engine_status(run::App& app, run::Args) {
    auto service = registered(app);
    if (!service) co_return std::unexpected(service.error().to_json());
    const std::filesystem::path data_dir = (*service)->data_dir();
    // Captures copies of the path and the shared_ptr, so the probe owns what it uses while it runs
    // outside this coroutine.
    auto probe = [data_dir, service = *service] {
        auto status = syncjobs::engine_status(data_dir);
        // The connection editor tells where a typed password will be kept.
        if (service->keychain().keeps_secrets_in_file()) status.secrets_file = service->keychain().fallback_path();
        return status;
    };
    // The status probe and the keychain question may block, so they run through the runtime's
    // blocking call instead of holding up the event loop.
    const auto status = co_await app.runtime.blocking(probe);
    co_return status.to_json();
}

// Nothing here waits, so this is a plain function and may take its arguments by reference; the
// coroutines above take theirs by value to keep them across suspensions.
run::Outcome sync_cancel_run(run::App& app, const run::Args& args) {
    auto id = args.required<std::string>("id");
    if (!id) return std::unexpected(id.error());
    auto service = registered(app);
    if (!service) return std::unexpected(service.error().to_json());
    return run::answer((*service)->cancel(*id));
}

run::Outcome sync_cancel_sign_in(run::App& app, const run::Args&) {
    // Without a service there is no sign-in to cancel, so this command answers null instead of the
    // error registered would give.
    if (auto service = syncjobs::service(app.sync_wiring)) service->cancel_sign_in();
    return json::Ordered(nullptr);
}

}  // namespace commands::plans
