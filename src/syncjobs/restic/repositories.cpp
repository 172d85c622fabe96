/*
 * Finds, opens or creates the encrypted repository at a model::Place, which is a local folder, a
 * bucket prefix or a folder on a connection. open_repository drives the work: known_repository
 * looks for a saved record, target_repository builds the restic handle, probe asks what is there,
 * and find_repository checks that a place without a repository is empty before init runs. Key and
 * record live apart, the key in the keychain under key_item and the record in the store, and both
 * are needed to open a repository again. Blocking work goes to wiring.runtime.blocking, and store
 * guards are released before it starts.
 */
#include "syncjobs/restic/repositories.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "credentials/keychain.hpp"
#include "s3/client.hpp"
#include "s3/endpoint_policy.hpp"
#include "syncjobs/plans/keys.hpp"
#include "syncjobs/plans/same_repository.hpp"
#include "syncjobs/rclone/runner.hpp"
#include "syncjobs/runs/service.hpp"
#include "syncjobs/plans/transactions.hpp"
#include "util/fd.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace syncjobs {

namespace {

using model::invalid;

// is_wrong_key compares whole messages, so this wording has to match the step named in the probe's
// own error; otherwise a refused key is reported as an ordinary failure.
constexpr std::string_view opening_step = "Opening the encrypted backup";

// The probe's refusal of a key, as opposed to a place it could not reach.
bool is_wrong_key(const AppError& error) {
    // Builds the message that a wrong-key exit would give and compares texts, because the error is
    // matched here by its display text and not by an exit code.
    restic::Output refused;
    refused.code = restic::exit_wrong_key;
    return error.display() == refused.error_message(opening_step);
}

runner::SaveToken token_saver(const std::shared_ptr<SyncService>& service) {
    // The callback holds its own shared_ptr, so the service outlives whichever runner keeps the
    // callback.
    return [service](std::string_view connection_id, std::string_view token) {
        save_refreshed_sign_in(*service, connection_id, token);
    };
}

// The result has three outcomes: an error, no value when no repository is there, or a number of
// locks, where 0 still means that a repository exists. The repo is taken by reference and used on
// a blocking thread, so the caller must keep it alive until the await ends.
asio::awaitable<AppResult<std::optional<std::size_t>>> probe(Wiring& wiring, const restic::Repo& repo) {
    const restic::Repo* handle = &repo;
    auto work = [handle] { return handle->probe_locks(); };
    co_return co_await wiring.runtime.blocking(work);
}

asio::awaitable<AppResult<void>> init(Wiring& wiring, const restic::Repo& repo) {
    const restic::Repo* handle = &repo;
    auto work = [handle] { return handle->init(); };
    co_return co_await wiring.runtime.blocking(work);
}

// A folder that does not exist yet counts as empty. Other failures return false with error set, so
// the caller must look at error before it trusts the answer.
bool local_folder_empty(const std::filesystem::path& folder, std::error_code& error) {
    std::filesystem::directory_iterator it(folder, error);
    if (error == std::errc::no_such_file_or_directory) {
        error.clear();
        return true;
    }
    if (error) return false;
    // An iterator equal to the end right after opening means there was no entry at all; hidden
    // files count as entries too.
    return it == std::filesystem::directory_iterator();
}

}  // namespace

// Accepts null data, and a connection that is not found keeps the plain word "connection", so a
// label can be made in both cases.
std::string place_label(const store::SyncData* data, const model::Place& place) {
    if (const auto* local = std::get_if<model::LocalFolder>(&place.where)) return local->path;
    if (const auto* bucket = std::get_if<model::KelPlace>(&place.where))
        return fmt::format("{}/{}", bucket->bucket, bucket->prefix);
    // std::get throws on any other alternative, so a new kind of place needs its own branch above
    // this line.
    const auto& folder = std::get<model::ConnectionFolder>(place.where);
    std::string name = "connection";
    if (data != nullptr)
        if (auto connection = data->connection(folder.connection_id)) name = (*connection)->name;
    std::string_view path = folder.path;
    while (path.starts_with('/')) path.remove_prefix(1);
    // Leading slashes are stripped and one is put back: "//docs/a" on a connection named nas gives
    // "nas: /docs/a", and an empty path gives "nas: /".
    return fmt::format("{}: /{}", name, path);
}

AppResult<void> write_private(const std::filesystem::path& path, std::string_view bytes) {
    // O_TRUNC empties an existing file at once, so a later failure does not bring its old content
    // back. O_NOFOLLOW makes a link as the last path component fail with ELOOP, and O_CLOEXEC
    // keeps the descriptor out of programs started meanwhile.
    util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        if (errno == ELOOP) return std::unexpected(invalid("Choose a file, not a link to one, to save the key file."));
        return std::unexpected(AppError::from_errno(errno));
    }
    // An existing file keeps its mode through a truncation: a key is for its owner only.
    if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(AppError::from_errno(errno));
    // A write may take fewer bytes than asked: of 100 bytes, a first write of 60 moves at to 60
    // and the next one asks for the remaining 40. An interrupted call is repeated from the same
    // position.
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(AppError::from_errno(errno));
        at += static_cast<std::size_t>(n);
    }
    // Write errors can surface as late as the flush, and closing through UniqueFd reports none to
    // the caller, so success is returned only after fsync.
    if (::fsync(fd.get()) != 0) return std::unexpected(AppError::from_errno(errno));
    return {};
}

// The keychain name depends on the record's id alone, so renaming a repository does not lose its
// key.
std::string key_item(std::string_view repository_id) { return "backup-key-" + std::string(repository_id); }

asio::awaitable<AppResult<KnownRepository>> known_repository(Wiring& wiring, std::shared_ptr<SyncService> service,
                                                             model::Place place) {
    // An unset record means that no repository is known at the place, which is not an error; the
    // label is filled in either way.
    KnownRepository out;
    store::Snapshot snapshot;
    {
        auto store = co_await service->store.read();
        if (const auto& error = store->error()) co_return std::unexpected(invalid(*error));
        out.label = place_label(&store->data(), place);
        // The snapshot stays in this coroutine while known_at works on its data, so the store
        // guard can be dropped before the slow lookup. The record found is copied out before the
        // snapshot goes.
        snapshot = store->snapshot();
    }
    auto lookup = storage_endpoints(wiring);
    const StorageEndpoints endpoints = co_await std::move(lookup);
    // Asking the file system may hang on a network folder.
    const store::SyncData* data = snapshot.data.get();
    const model::Place* at = &place;
    const StorageEndpoints* named = &endpoints;
    auto work = [data, at, named] { return known_at(*data, *at, *named); };
    if (const auto* found = co_await wiring.runtime.blocking(work)) out.record = *found;
    co_return out;
}

// Builds a handle for the place without asking whether a repository exists there; that is left to
// probe.
asio::awaitable<AppResult<restic::Repo>> target_repository(Wiring& wiring, std::shared_ptr<SyncService> service,
                                                           model::Place place, std::string password) {
    auto program = restic::binary();
    if (!program) co_return std::unexpected(program.error());
    if (const auto* local = std::get_if<model::LocalFolder>(&place.where))
        co_return restic::Repo::open(*program, service->data_dir(), restic::LocalLocation{local->path}, password);

    if (const auto* bucket = std::get_if<model::KelPlace>(&place.where)) {
        auto lookup = storage_profile(wiring, bucket->profile_id);
        auto profile = co_await std::move(lookup);
        if (!profile) co_return std::unexpected(profile.error());
        // The endpoint is checked before a handle is built from the profile, so a refused one
        // stops here.
        if (auto allowed = s3::endpoint_policy::check_profile(*profile); !allowed)
            co_return std::unexpected(allowed.error());
        co_return restic::Repo::for_bucket(*program, service->data_dir(), *profile, *bucket, password);
    }

    const auto& folder = std::get<model::ConnectionFolder>(place.where);
    std::optional<model::Connection> connection;
    {
        auto store = co_await service->store.read();
        if (const auto& error = store->error()) co_return std::unexpected(invalid(*error));
        auto found = store->data().connection(folder.connection_id);
        if (!found) co_return std::unexpected(found.error());
        // Copied so that the connection stays usable after the store guard is released at the end
        // of this block.
        connection = **found;
    }
    const auto type = connection->kind.type();
    if (type == model::ConnectionType::onedrive || type == model::ConnectionType::google_drive)
        co_return std::unexpected(invalid("Encrypted backups go to a server (SFTP, SMB, WebDAV, FTPS), a folder or "
                                          "object storage, not to OneDrive or Google Drive."));
    auto engine = rclone::Engine::available(service->data_dir());
    if (!engine) co_return std::unexpected(engine.error());
    const std::optional<std::string> secret = service->secret(connection->id);
    // The lambda gets pointers to locals of this coroutine, which stay in its frame while it waits
    // for the blocking call.
    const rclone::Engine* copier = &*engine;
    const model::Connection* saved = &*connection;
    const std::optional<std::string>* key = &secret;
    // Obscuring a saved password runs the copy engine.
    auto build = [copier, saved, key] { return remotes::connection_remote("dst", *copier, *saved, *key); };
    auto config = co_await wiring.runtime.blocking(build);
    if (!config) co_return std::unexpected(config.error());
    // The remote name "dst" must be the same one that connection_remote was given above, since the
    // location refers to that configuration by name.
    co_return restic::Repo::open(*program, service->data_dir(),
                                 restic::RcloneLocation{*engine, "dst", folder.path, std::move(*config)}, password);
}

// True means that nothing is stored at the place, not that a repository was found. open_repository
// calls it after a probe that saw no repository, and creates one only on true.
asio::awaitable<AppResult<bool>> find_repository(Wiring& wiring, std::shared_ptr<SyncService> service,
                                                 model::Place place) {
    if (const auto* local = std::get_if<model::LocalFolder>(&place.where)) {
        std::error_code error;
        const bool empty = local_folder_empty(local->path, error);
        if (error) co_return std::unexpected(AppError::from_io(error));
        co_return empty;
    }

    if (const auto* bucket = std::get_if<model::KelPlace>(&place.where)) {
        auto lookup = storage_profile(wiring, bucket->profile_id);
        auto profile = co_await std::move(lookup);
        if (!profile) co_return std::unexpected(profile.error());
        if (!wiring.s3_state) co_return std::unexpected(invalid("The storage profiles are not open yet."));
        // Starts as an error so that the client can be assigned inside the block and used after
        // the guard is gone; the network listing then runs without holding the client state.
        AppResult<s3::Client> client = std::unexpected(AppError::sync(""));
        {
            auto clients = co_await wiring.s3_state->write();
            client = clients->get_client(*profile);
        }
        if (!client) co_return std::unexpected(client.error());
        // The prefix exactly as stored: "backups" also finds "backups-old/...".
        s3::ListObjectsV2Input input{bucket->bucket, bucket->prefix};
        // One key is enough to know that the prefix is in use.
        input.max_keys = 1;
        const s3::Client* requester = &*client;
        const s3::ListObjectsV2Input* request = &input;
        auto list = [requester, request] { return requester->list_objects_v2(*request); };
        auto page = co_await wiring.runtime.blocking(list);
        if (!page)
            co_return std::unexpected(
                invalid(fmt::format("Could not open {}/{}: {}", bucket->bucket, bucket->prefix, page.error().report())));
        co_return page->contents.empty();
    }

    auto engine = rclone::Engine::available(service->data_dir());
    if (!engine) co_return std::unexpected(engine.error());
    auto lookup = place_remote(wiring, service, *engine, "dst", place, true);
    auto remote = co_await std::move(lookup);
    if (!remote) co_return std::unexpected(remote.error());
    // The token is copied into the runner along with the configuration, and token_saver stores a
    // refreshed sign-in for later runs.
    std::vector<runner::OAuthToken> tokens;
    if (remote->token) tokens.push_back(*remote->token);
    runner::Runner lister(std::move(remote->config), std::move(tokens), *engine, token_saver(service), rclone::Cancel());
    runner::Runner* runner = &lister;
    const std::string* path = &remote->path;
    auto list = [runner, path] { return runner->list(*path, {}, true); };
    auto listed = co_await wiring.runtime.blocking(list);
    if (!listed) co_return std::unexpected(listed.error());
    // A listing without a value counts as not empty, so the caller refuses to create a repository
    // there.
    co_return *listed && (*listed)->files.empty();
}

// With create false, an unknown place is refused and a known one is opened without a probe. With
// create true, a missing repository is made, but only in an empty place. The name is used just for
// a new record; a known repository keeps its saved one.
asio::awaitable<AppResult<OpenedRepository>> open_repository(Wiring& wiring, std::shared_ptr<SyncService> service,
                                                             model::Place place, std::string name, bool create) {
    auto finding_known = known_repository(wiring, service, place);
    auto found = co_await std::move(finding_known);
    if (!found) co_return std::unexpected(found.error());
    // These references point into found, which therefore has to stay in scope until the function
    // returns.
    std::optional<store::Repository>& known = found->record;
    const std::string& label = found->label;

    if (known) {
        auto key = service->keychain().get(key_item(known->id));
        // A secret store that cannot be read says so: importing the key file again would not help.
        if (!key && credentials::keychain::is_store_failure(key.error())) co_return std::unexpected(key.error());
        if (!key)
            co_return std::unexpected(
                invalid("The key of this encrypted backup is not on this computer. Import its key file under Restore."));
        auto opening = target_repository(wiring, service, place, keys::repository_password(*key));
        auto repo = co_await std::move(opening);
        if (!repo) co_return std::unexpected(repo.error());
        if (!create) co_return OpenedRepository{std::move(*repo), std::move(*known)};
        auto probing = probe(wiring, *repo);
        auto there = co_await std::move(probing);
        if (!there) co_return std::unexpected(there.error());
        // Reached when an earlier creation stopped after its key and record were saved: the place
        // is still empty, so init completes it with the same key. Files there without a repository
        // stop it instead.
        if (!there->has_value()) {
            auto finding = find_repository(wiring, service, place);
            auto empty = co_await std::move(finding);
            if (!empty) co_return std::unexpected(empty.error());
            if (!*empty)
                co_return std::unexpected(
                    invalid(fmt::format("The folder {} has files but no encrypted backup. Choose an empty folder.", label)));
            auto creating = init(wiring, *repo);
            if (auto made = co_await std::move(creating); !made) co_return std::unexpected(made.error());
        }
        // The last value tells whether locks were seen: a count of 2 gives true, while 0 or a
        // repository just created gives false.
        co_return OpenedRepository{std::move(*repo), std::move(*known), there->value_or(0) != 0};
    }

    if (!create)
        co_return std::unexpected(
            invalid("No encrypted backup is known in this folder on this computer. Import its key file first."));

    auto key = keys::new_user_key();
    if (!key) co_return std::unexpected(key.error());
    // The handle uses the new key before that key is saved anywhere, so a refusal by the probe or
    // the emptiness check leaves no key or record behind.
    auto opening = target_repository(wiring, service, place, keys::repository_password(*key));
    auto repo = co_await std::move(opening);
    if (!repo) co_return std::unexpected(repo.error());
    auto probing = probe(wiring, *repo);
    auto there = co_await std::move(probing);
    if (!there) {
        // Only a refused key means another key's backup; anything else keeps its own words.
        if (!is_wrong_key(there.error())) co_return std::unexpected(there.error());
        co_return std::unexpected(invalid(fmt::format(
            "The folder {} already holds an encrypted backup made with another key (on another computer, or before "
            "K-EL Secure Data was reinstalled). Import its key file under Restore, or choose another folder.",
            label)));
    }
    if (!there->has_value()) {
        auto finding = find_repository(wiring, service, place);
        auto empty = co_await std::move(finding);
        if (!empty) co_return std::unexpected(empty.error());
        if (!*empty)
            co_return std::unexpected(invalid(fmt::format(
                "The folder {} already holds files. Choose an empty folder for a new encrypted backup.", label)));
    }

    // The fingerprint is taken from the key itself, while the keychain entry is found through the
    // id, so both must belong to this same key.
    store::Repository record{.id = util::uuid_v4(),
                             .name = std::move(name),
                             .place = place,
                             .fingerprint = keys::fingerprint(*key),
                             .created_at = service->now(),
                             .key_saved_at = std::nullopt,
                             .imported = false};
    // Key and record are kept before the engine creates anything: an interrupted creation is finished next time.
    if (auto stored = service->keychain().store(key_item(record.id), *key); !stored)
        co_return std::unexpected(stored.error());
    {
        auto store = co_await service->store.write();
        auto add_step = [&](store::SyncData& data) { return store::add_repository(data, record); };
        if (auto added = store->change(add_step); !added) co_return std::unexpected(added.error());
    }
    // The probe above already told whether a repository is there; nothing has made one since.
    if (!there->has_value()) {
        auto creating = init(wiring, *repo);
        if (auto made = co_await std::move(creating); !made) co_return std::unexpected(made.error());
    }
    co_return OpenedRepository{std::move(*repo), std::move(record), there->value_or(0) != 0};
}

asio::awaitable<AppResult<OpenedRepository>> open_known_repository(Wiring& wiring, std::shared_ptr<SyncService> service,
                                                                   std::string id) {
    // Place and name are copied out so that the read guard is released before open_repository,
    // which reads the store itself. That call finds the record again by place, not by this id, and
    // with create false it makes nothing.
    model::Place place;
    std::string name;
    {
        auto store = co_await service->store.read();
        if (const auto& error = store->error()) co_return std::unexpected(invalid(*error));
        auto found = store->data().repository(id);
        if (!found) co_return std::unexpected(found.error());
        place = (*found)->place;
        name = (*found)->name;
    }
    auto opening = open_repository(wiring, service, std::move(place), std::move(name), false);
    co_return co_await std::move(opening);
}

}  // namespace syncjobs
