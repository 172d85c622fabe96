/*
 * Answers the sync commands about connections: saving, testing, listing and deleting them,
 * browsing their folders, starting a restore, and reading a bucket's versioning and object lock.
 * Each command reads its arguments and returns errors as JSON, and the longer ones hand over to a
 * coroutine in the unnamed namespace that works with AppResult. A connection lives in two places,
 * its record in the service's store and its secret in the keychain under a name built from the
 * record's id, so saving and deleting have to keep the two in step. Folder listings, host key
 * scans and the object lock request go through the runtime's blocking call, and store guards are
 * dropped before such work starts.
 */
#include "commands/connections.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>

#include "commands/plans.hpp"
#include "credentials/manager.hpp"
#include "core/runtime.hpp"
#include "s3/client.hpp"
#include "s3/versions.hpp"
#include "syncjobs/plans/connection_input.hpp"
#include "syncjobs/rclone/folder_copy.hpp"
#include "syncjobs/rclone/remotes.hpp"
#include "syncjobs/runs/service.hpp"
#include "syncjobs/plans/text_rules.hpp"
#include "syncjobs/plans/transactions.hpp"
#include "util/random.hpp"

namespace commands::connections {

namespace {

namespace model = syncjobs::model;
using commands::plans::answer_json;
using commands::plans::registered;
using commands::plans::with_secrets_file;
using syncjobs::SyncService;
using syncjobs::model::invalid;

// Shared by save and test, so both refuse a name in the same words. The limits themselves are
// checked by connection_name_ok, so the two must change together.
constexpr std::string_view name_rule = "Use a connection name of 1 to 120 characters.";

// Id "abc" gives "sync-connection-abc". Saving, listing and deleting all build the keychain name
// here; with another prefix, secrets already stored would no longer be found.
std::string secret_item(std::string_view id) { return "sync-connection-" + std::string(id); }

// These kinds get their secret from a finished sign-in instead of a typed one, which is why save
// and test branch on this.
bool is_cloud(const model::ConnectionKind& kind) {
    return kind.type() == model::ConnectionType::onedrive || kind.type() == model::ConnectionType::google_drive;
}

// The saved connection named by id, copied out of the store.
asio::awaitable<AppResult<std::optional<model::Connection>>> saved_connection(SyncService& service,
                                                                              std::optional<std::string> id) {
    // No id means a new connection, so the empty optional is a success. An id that the store does
    // not know is an error instead.
    if (!id) co_return std::optional<model::Connection>();
    auto store = co_await service.store.read();
    if (const auto& error = store->error()) co_return std::unexpected(invalid(*error));
    auto found = store->data().connection(*id);
    if (!found) co_return std::unexpected(found.error());
    // The second dereference copies the record, so callers hold nothing that points into the store
    // once the read guard is gone.
    co_return std::optional<model::Connection>(**found);
}

// A cloud drive's account and sign-in choice stay those of its saved connection.
void keep_account(model::ConnectionKind& kind, const model::ConnectionKind& saved) {
    if (auto* drive = std::get_if<model::OneDrive>(&kind.account)) {
        // std::get throws when the saved connection is of another kind, so callers compare the two
        // types before they call this.
        const auto& old = std::get<model::OneDrive>(saved.account);
        drive->account = old.account;
        drive->read_only = old.read_only;
    } else if (auto* google = std::get_if<model::GoogleDrive>(&kind.account)) {
        const auto& old = std::get<model::GoogleDrive>(saved.account);
        google->account = old.account;
        google->read_only = old.read_only;
    }
}

// A finished sign-in's account and access choice replace the editor's.
AppResult<void> attach_sign_in(model::ConnectionKind& kind, const syncjobs::PendingSignIn& sign_in) {
    // Both sides ask "is it OneDrive?", so a Google Drive connection with a OneDrive sign-in gives
    // false == true and is refused. The test tells only two services apart and relies on the
    // caller passing a cloud kind.
    const bool fits = (kind.type() == model::ConnectionType::onedrive) == (sign_in.provider == syncjobs::oauth::Provider::onedrive);
    if (!fits) return std::unexpected(invalid("The sign-in is for a different service."));
    if (auto* drive = std::get_if<model::OneDrive>(&kind.account)) {
        drive->account = sign_in.account;
        drive->read_only = sign_in.read_only;
    } else if (auto* google = std::get_if<model::GoogleDrive>(&kind.account)) {
        google->account = sign_in.account;
        google->read_only = sign_in.read_only;
    }
    return {};
}

// The host keys an SFTP connection is checked against: the saved ones while host
// and port stay, else what the server shows now.
asio::awaitable<void> settle_host_keys(run::App& app, model::ConnectionKind& kind,
                                       const std::optional<model::Connection>& saved) {
    // Other kinds have no host keys and are left untouched.
    auto* sftp = std::get_if<model::Sftp>(&kind.account);
    if (sftp == nullptr) co_return;
    if (saved) {
        const auto* old = std::get_if<model::Sftp>(&saved->kind.account);
        // Keeping the saved keys means a server that suddenly shows a different key is not
        // accepted just because the connection was edited. Moving from port 22 to 2222, or a saved
        // record without keys, leads to a new scan.
        if (old != nullptr && old->host == sftp->host && old->port == sftp->port && old->host_keys) {
            sftp->host_keys = old->host_keys;
            co_return;
        }
    }
    // The scan gets its own copies of host and port, so it does not depend on the connection being
    // edited.
    const std::string host = sftp->host;
    const std::uint16_t port = sftp->port;
    auto scan = [host, port] { return syncjobs::remotes::ssh_keyscan(host, port); };
    // Keys that came in with the input are overwritten here, so a caller cannot supply its own.
    sftp->host_keys = co_await app.runtime.blocking(scan);
}

asio::awaitable<AppResult<std::vector<std::string>>> list_with(run::App& app, std::shared_ptr<SyncService> service,
                                                               model::Connection connection, std::string path,
                                                               std::optional<std::string> secret,
                                                               syncjobs::FolderListing purpose = syncjobs::FolderListing::browse) {
    // Everything is captured by value, and the shared pointer keeps the service alive for as long
    // as the work exists.
    auto work = [service, connection, path, secret, purpose] {
        return syncjobs::list_folders_with(service, connection, path, secret, purpose);
    };
    co_return co_await app.runtime.blocking(work);
}

// Adds or edits a connection. All checks come first, then the keychain, then the store; if the
// store refuses the record, the keychain step is undone. The answer is the saved record as JSON,
// passed through with_secrets_file together with where the secret was kept.
asio::awaitable<AppResult<json::Ordered>> save(run::App& app, std::shared_ptr<SyncService> service,
                                               syncjobs::ConnectionInput input) {
    auto lookup = saved_connection(*service, input.id);
    auto saved = co_await std::move(lookup);
    if (!saved) co_return std::unexpected(saved.error());
    if (!syncjobs::connection_name_ok(input.name)) co_return std::unexpected(invalid(std::string(name_rule)));
    if (auto valid = input.kind.validate(); !valid) co_return std::unexpected(valid.error());
    // An empty secret counts as not given, so editing only the name with a blank password field
    // leaves the stored password alone.
    std::optional<std::string> secret = input.secret && !input.secret->empty() ? input.secret : std::nullopt;

    if (is_cloud(input.kind)) {
        // A typed secret is dropped for a cloud drive. Only the token of a new sign-in may be
        // stored below.
        secret.reset();
        if (input.sign_in_id) {
            auto sign_in = service->take_sign_in(*input.sign_in_id);
            if (!sign_in) co_return std::unexpected(invalid("The sign-in expired. Sign in again."));
            if (auto fits = attach_sign_in(input.kind, *sign_in); !fits) co_return std::unexpected(fits.error());
            secret = std::move(sign_in->token);
        } else {
            // Without a new sign-in the stored token stays in use, so there must be a saved
            // connection of the same kind. Turning a OneDrive connection into a Google Drive one
            // therefore needs a sign-in. The type check also guards the std::get in keep_account.
            if (!*saved || (*saved)->kind.type() != input.kind.type())
                co_return std::unexpected(invalid("Sign in before saving this connection."));
            keep_account(input.kind, (*saved)->kind);
        }
    }
    // Runs after validation because it may have to contact the host.
    auto keys = settle_host_keys(app, input.kind, *saved);
    co_await std::move(keys);

    const std::int64_t now = service->now();
    // An edit keeps its id and creation time, and only updated_at moves on. The id must stay
    // because the secret is filed under it. The kind is moved out here, so input.kind must not be
    // used afterwards.
    model::Connection record{.id = *saved ? (*saved)->id : util::uuid_v4(),
                             .name = std::string(syncjobs::text::trim(input.name)),
                             .kind = std::move(input.kind),
                             .created_at = *saved ? (*saved)->created_at : now,
                             .updated_at = now};

    const std::string item = secret_item(record.id);
    std::optional<std::string> previous;
    auto kept = credentials::keychain::Kept::keychain;
    if (secret) {
        // Read before the overwrite so that the old secret can be put back. If there was none,
        // previous stays empty and the undo removes the item instead.
        if (auto old = service->keychain().get(item)) previous = std::move(*old);
        auto stored = service->keychain().store(item, *secret);
        // Leaving here means the store has not been touched, so no record is saved whose new
        // secret could not be kept.
        if (!stored) co_return std::unexpected(stored.error());
        kept = *stored;
    }
    AppResult<void> stored;
    {
        // The inner block ends the write guard before the keychain is undone or the change is
        // announced. The result is declared outside so that it outlives the guard.
        auto store = co_await service->store.write();
        auto save_step = [&](syncjobs::store::SyncData& data) { return syncjobs::store::save_connection(data, record); };
        stored = store->change(save_step);
    }
    if (!stored) {
        // The refused edit leaves the keychain as it was.
        if (secret) {
            // Failures of the undo are ignored, because the store's own error is the one the user
            // needs to see.
            if (previous) static_cast<void>(service->keychain().store(item, *previous));
            else static_cast<void>(service->keychain().remove(item));
        }
        co_return std::unexpected(stored.error());
    }
    // Reached only once the store has accepted the record, so a refused save announces nothing.
    syncjobs::changed(app.sync_wiring);
    co_return with_secrets_file(record.to_json(), *service, kept);
}

// Builds a connection from the editor's input and lists its top folder, without saving the record
// or the secret. The probe comes from one of three sources: a pending sign-in, the saved cloud
// connection, or the typed settings of another kind.
asio::awaitable<AppResult<std::vector<std::string>>> test(run::App& app, std::shared_ptr<SyncService> service,
                                                          syncjobs::ConnectionInput input) {
    auto lookup = saved_connection(*service, input.id);
    auto saved = co_await std::move(lookup);
    if (!saved) co_return std::unexpected(saved.error());

    model::Connection probe;
    std::optional<std::string> secret;
    std::optional<syncjobs::PendingSignIn> pending;
    // A sign-in that is no longer found is not an error here. A cloud drive then falls through to
    // the next branch and is tested with its saved account, if it has one.
    if (input.sign_in_id) pending = service->find_sign_in(*input.sign_in_id);
    if (is_cloud(input.kind) && pending) {
        if (auto valid = input.kind.validate(); !valid) co_return std::unexpected(valid.error());
        // The id "probe" and the zero times are placeholders for a record that is never stored.
        probe = model::Connection{.id = *saved ? (*saved)->id : "probe",
                                  .name = input.name,
                                  .kind = std::move(input.kind),
                                  .created_at = 0,
                                  .updated_at = 0};
        secret = std::move(pending->token);
    } else if (is_cloud(input.kind)) {
        if (!*saved || (*saved)->kind.type() != input.kind.type())
            co_return std::unexpected(invalid("Sign in first."));
        // Starting from the saved record keeps its id, which the secret lookup below needs. The
        // account is carried over before the edited kind is moved in.
        probe = **saved;
        keep_account(input.kind, (*saved)->kind);
        probe.kind = std::move(input.kind);
        secret = service->secret(probe.id);
    } else {
        if (!syncjobs::connection_name_ok(input.name)) co_return std::unexpected(invalid(std::string(name_rule)));
        if (auto valid = input.kind.validate(); !valid) co_return std::unexpected(valid.error());
        // A typed secret wins; a blank one falls back to the stored secret, as save would keep it.
        // A new connection without a secret is tested with none.
        if (input.secret && !input.secret->empty()) secret = input.secret;
        else if (*saved) secret = service->secret((*saved)->id);
        auto keys = settle_host_keys(app, input.kind, *saved);
        co_await std::move(keys);
        const std::int64_t now = service->now();
        probe = model::Connection{.id = *saved ? (*saved)->id : util::uuid_v4(),
                                  .name = std::string(syncjobs::text::trim(input.name)),
                                  .kind = std::move(input.kind),
                                  .created_at = *saved ? (*saved)->created_at : now,
                                  .updated_at = now};
    }
    // The empty path asks for the top folder, and the test passes when that listing does.
    auto listing =
        list_with(app, service, std::move(probe), "", std::move(secret), syncjobs::FolderListing::connection_test);
    co_return co_await std::move(listing);
}

json::Ordered names_json(const std::vector<std::string>& names) {
    // Starts as an array so that an empty list is answered as [] and not as null.
    json::Ordered out = json::Ordered::array();
    for (const auto& name : names) out.push_back(name);
    return out;
}

void spawn_restore(run::App& app, std::shared_ptr<SyncService> service, syncjobs::rclone::Engine engine,
                   syncjobs::RestoreTask task) {
    // Detached means nobody waits for the restore, and an exception leaving it would be dropped.
    // The shared pointer moved into the coroutine keeps the service alive until the restore ends.
    asio::co_spawn(app.runtime.io(), syncjobs::run_restore(app.sync_wiring, std::move(service), std::move(engine), std::move(task)),
                   asio::detached);
}

// Does all checks and lookups while the caller waits, then starts the copy in the background and
// returns its run id.
asio::awaitable<AppResult<std::string>> restore(run::App& app, std::shared_ptr<SyncService> service,
                                                syncjobs::RestoreRequest request) {
    // An empty prefix means the whole bucket. Otherwise "photos/" is accepted and "photos"
    // refused, since as an S3 prefix "photos" would also match "photos-old/".
    if (request.bucket.empty() || (!request.prefix.empty() && !request.prefix.ends_with('/')))
        co_return std::unexpected(invalid("Choose a bucket and folder to restore."));
    std::optional<std::string> at;
    if (request.at) {
        at = syncjobs::restore_moment(*request.at);
        if (!at) co_return std::unexpected(invalid("Choose a valid date and time."));
    }
    if (const auto* local = std::get_if<model::LocalFolder>(&request.target.where)) {
        std::error_code error;
        // With the error code argument, an unreachable drive gives false instead of an exception
        // and so ends in the message below.
        if (!std::filesystem::is_directory(local->path, error))
            co_return std::unexpected(invalid(
                fmt::format("Folder {} is not available. Connect the drive or choose another folder.", local->path)));
    }
    const model::Place source{model::KelPlace{request.profile_id, request.bucket, request.prefix}};
    // Nesting is refused both ways: restoring "a/" into "a/b/" would write into the folder being
    // read, and restoring "a/b/" into "a/" would write around it.
    if (source.contains(request.target) || request.target.contains(source))
        co_return std::unexpected(invalid("Restore into another folder than the one restored."));
    auto engine = syncjobs::rclone::Engine::available(service->data_dir());
    if (!engine) co_return std::unexpected(engine.error());
    // The names "src" and "dst" keep the two remotes apart once their settings are merged into one
    // configuration.
    auto source_lookup = syncjobs::place_remote(app.sync_wiring, service, *engine, "src", source, false);
    auto from = co_await std::move(source_lookup);
    if (!from) co_return std::unexpected(from.error());
    auto target_lookup = syncjobs::place_remote(app.sync_wiring, service, *engine, "dst", request.target, true);
    auto to = co_await std::move(target_lookup);
    if (!to) co_return std::unexpected(to.error());

    syncjobs::RestoreTask task;
    if (from->token) task.tokens.push_back(*from->token);
    if (to->token) task.tokens.push_back(*to->token);
    // The merge empties both configurations; only the paths are read from the two places after
    // this.
    task.remotes = syncjobs::remotes::RemoteConfig::merge(std::move(from->config), std::move(to->config));
    task.source = from->path;
    task.destination = to->path;
    task.run_id = util::uuid_v4();
    // Bucket "b" with prefix "x/" gives the folder "b/x/" and the name "Restore b/x/", followed by
    // the moment if one was chosen.
    task.folder = fmt::format("{}/{}", request.bucket, request.prefix);
    task.name = fmt::format("Restore {}{}", task.folder, at ? fmt::format(" at {}", *at) : "");
    // Whether the bucket keeps versions is asked only for a restore to a past moment.
    if (at) {
        auto reading = syncjobs::bucket_keeps_versions(app.sync_wiring, std::get<model::KelPlace>(source.where));
        task.keeps_versions = co_await std::move(reading);
    }
    // Moves the moment away, so it has to follow the name and the version check, which both read
    // it.
    task.at = std::move(at);
    // Registered before the restore starts, so the run and its cancel handle can be found by the
    // time the caller has the id.
    service->insert_running(task.run_id, syncjobs::Running{task.run_id, std::nullopt, std::nullopt, task.cancel,
                                                           std::nullopt});
    // Copied out because the next line moves the task away.
    const std::string run_id = task.run_id;
    spawn_restore(app, std::move(service), std::move(*engine), std::move(task));
    co_return run_id;
}

// Reads a bucket's versioning and object lock. A failed versioning request fails the whole answer,
// while a failed object lock request only leaves that field null.
asio::awaitable<AppResult<json::Ordered>> protection(run::App& app, std::string profile_id, std::string bucket) {
    if (!app.profile_state || !app.s3_state) co_return std::unexpected(AppError::profile_not_found(profile_id));
    // Declared outside the block, with an error as its first value, so that the profile outlives
    // the read guard. The client below is handled the same way, and no guard is held during the
    // requests to the server.
    AppResult<credentials::manager::Profile> profile = std::unexpected(AppError::profile_not_found(profile_id));
    {
        auto manager = co_await app.profile_state->read();
        profile = manager->get_profile(profile_id);
    }
    if (!profile) co_return std::unexpected(profile.error());
    AppResult<s3::Client> client = std::unexpected(AppError::profile_not_found(profile_id));
    {
        auto clients = co_await app.s3_state->write();
        client = clients->get_client(*profile);
    }
    if (!client) co_return std::unexpected(client.error());
    auto reading = s3::versions::versioning_state(app.runtime, *client, bucket);
    auto versioning = co_await std::move(reading);
    if (!versioning) co_return std::unexpected(versioning.error());
    // The lambda holds pointers and not copies. Client and bucket name live in this coroutine's
    // frame, which must stay in place until the blocking call has returned.
    const s3::Client* lock_client = &*client;
    const std::string* name = &bucket;
    auto ask = [lock_client, name] { return lock_client->get_object_lock_configuration(*name); };
    auto lock = co_await app.runtime.blocking(ask);
    // Null stands for "could not tell", for example when the key may not read the setting. The two
    // "not found" codes are a clear answer from the server that no lock is configured, so they
    // become false.
    json::Ordered object_lock(nullptr);
    if (lock) object_lock = lock->object_lock_enabled.value_or("") == "Enabled";
    else if (lock.error().is_service() && (lock.error().code() == "ObjectLockConfigurationNotFound" ||
                                           lock.error().code() == "ObjectLockConfigurationNotFoundError"))
        object_lock = false;
    json::Ordered out = json::Ordered::object();
    out["bucket"] = bucket;
    out["versioning"] = *versioning;
    out["object_lock"] = std::move(object_lock);
    co_return out;
}

}  // namespace

asio::awaitable<run::Outcome> sync_list_connections(run::App& app, run::Args) {
    auto service = registered(app);
    if (!service) co_return std::unexpected(service.error().to_json());
    const auto store = (*service)->committed();
    if (store.error) co_return std::unexpected(invalid(*store.error).to_json());
    json::Ordered out = json::Ordered::array();
    for (const auto& connection : store.data->connections) {
        json::Ordered view = connection.to_json();
        // The keychain is asked once for each connection, and only whether a secret exists goes
        // into the view.
        view["has_secret"] = (*service)->keychain().get(secret_item(connection.id)).has_value();
        out.push_back(std::move(view));
    }
    co_return out;
}

asio::awaitable<run::Outcome> sync_save_connection(run::App& app, run::Args args) {
    auto input = args.required<syncjobs::ConnectionInput>("input");
    if (!input) co_return std::unexpected(input.error());
    auto service = registered(app);
    if (!service) co_return std::unexpected(service.error().to_json());
    auto task = save(app, *service, std::move(*input));
    co_return answer_json(co_await std::move(task));
}

asio::awaitable<run::Outcome> sync_delete_connection(run::App& app, run::Args args) {
    auto id = args.required<std::string>("id");
    if (!id) co_return std::unexpected(id.error());
    auto service = registered(app);
    if (!service) co_return std::unexpected(service.error().to_json());
    AppResult<void> deleted;
    {
        auto store = co_await (*service)->store.write();
        auto delete_step = [&](syncjobs::store::SyncData& data) {
            return syncjobs::store::delete_connection(data, *id);
        };
        // The store decides first. If it refuses the deletion, the secret is left in place for the
        // connection that remains.
        deleted = store->change(delete_step);
    }
    if (!deleted) co_return run::answer(std::move(deleted));
    // The result is ignored: the record is already gone, and a connection may never have had a
    // secret.
    static_cast<void>((*service)->keychain().remove(secret_item(*id)));
    syncjobs::changed(app.sync_wiring);
    co_return json::Ordered(nullptr);
}

asio::awaitable<run::Outcome> sync_test_connection(run::App& app, run::Args args) {
    auto input = args.required<syncjobs::ConnectionInput>("input");
    if (!input) co_return std::unexpected(input.error());
    auto service = registered(app);
    if (!service) co_return std::unexpected(service.error().to_json());
    auto task = test(app, *service, std::move(*input));
    auto names = co_await std::move(task);
    if (!names) co_return std::unexpected(names.error().to_json());
    // A passed test is answered with the folder names found, which may be an empty list.
    co_return names_json(*names);
}

asio::awaitable<run::Outcome> sync_list_folders(run::App& app, run::Args args) {
    auto connection_id = args.required<std::string>("connectionId");
    if (!connection_id) co_return std::unexpected(connection_id.error());
    auto path = args.required<std::string>("path");
    if (!path) co_return std::unexpected(path.error());
    auto service = registered(app);
    if (!service) co_return std::unexpected(service.error().to_json());
    auto lookup = saved_connection(**service, *connection_id);
    auto saved = co_await std::move(lookup);
    if (!saved) co_return std::unexpected(saved.error().to_json());
    auto secret = (*service)->secret(*connection_id);
    // The double dereference is valid because an id was given: saved_connection then returns
    // either a record or an error, never an empty success.
    auto listing = list_with(app, *service, std::move(**saved), std::move(*path), std::move(secret));
    auto names = co_await std::move(listing);
    if (!names) co_return std::unexpected(names.error().to_json());
    co_return names_json(*names);
}

asio::awaitable<run::Outcome> sync_restore(run::App& app, run::Args args) {
    auto request = args.required<syncjobs::RestoreRequest>("request");
    if (!request) co_return std::unexpected(request.error());
    auto service = registered(app);
    if (!service) co_return std::unexpected(service.error().to_json());
    auto task = restore(app, *service, std::move(*request));
    // The answer is the run id, given while the restore is still running.
    co_return answer_json(co_await std::move(task));
}

// Needs only the profile and S3 state, so unlike the other commands here it works without a
// registered sync service.
asio::awaitable<run::Outcome> sync_bucket_protection(run::App& app, run::Args args) {
    auto profile_id = args.required<std::string>("profileId");
    if (!profile_id) co_return std::unexpected(profile_id.error());
    auto bucket = args.required<std::string>("bucket");
    if (!bucket) co_return std::unexpected(bucket.error());
    auto task = protection(app, std::move(*profile_id), std::move(*bucket));
    co_return answer_json(co_await std::move(task));
}

}  // namespace commands::connections
