/*
 * Carries out the commands for encrypted backups: listing and forgetting repositories, moving
 * their keys in and out through key files, and listing or restoring snapshots; a CSV export is
 * written here too. The public functions unpack the arguments, look up the sync service and mostly
 * hand over to a coroutine in the unnamed namespace. State lives in two places that have to agree:
 * the repository records in the service's store, and the keys in its keychain, tied together by
 * key_item of the record's id. Slow work goes to the blocking pool, with its data kept alive by
 * the waiting coroutine.
 */
#include "commands/backups.hpp"

#include <sys/stat.h>

#include <fstream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>

#include "commands/plans.hpp"
#include "core/runtime.hpp"
#include "s3/endpoint_policy.hpp"
#include "syncjobs/restic/encrypted.hpp"
#include "syncjobs/plans/keys.hpp"
#include "syncjobs/restic/repositories.hpp"
#include "syncjobs/runs/service.hpp"
#include "syncjobs/plans/transactions.hpp"
#include "syncjobs/plans/wire.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace commands::backups {

namespace {

using commands::plans::answer_json;
using commands::plans::registered;
using syncjobs::SyncService;
using syncjobs::model::invalid;
namespace model = syncjobs::model;
namespace store = syncjobs::store;

// Both limits count bytes: 64 KiB for a key file that is read, 32 MiB for an export that is
// written.
constexpr std::uintmax_t max_key_file_bytes = 65'536;
constexpr std::size_t max_csv_bytes = 33'554'432;
constexpr std::string_view not_key_file = "This is not an K-EL Secure Data key file.";

// from_json does not judge the values it reads. restore_snapshot checks the snapshot id, the root
// and the target before using them, and an unknown repository_id is left for open_known_repository
// to report.
struct SnapshotRestoreRequest {
    std::string repository_id;
    std::string snapshot_id;
    std::optional<std::string> root;
    std::string target;

    [[nodiscard]] static json::Result<SnapshotRestoreRequest> from_json(const json::Value& value) {
        SnapshotRestoreRequest out;
        syncjobs::wire::Reader reader(value, "struct SnapshotRestoreRequest");
        reader.required("repository_id", out.repository_id)
            .required("snapshot_id", out.snapshot_id)
            .optional("root", out.root)
            .required("target", out.target);
        return reader.finish(std::move(out));
    }
};

bool has_control(std::string_view text) {
    // The cast matters where char is signed: bytes of multi-byte UTF-8 characters would be
    // negative there and count as below 0x20. With it, the two bytes 0xC3 0xA9 of an accented e
    // pass, while a newline (0x0A) is found.
    return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Snapshot ids are hexadecimal; anything else could read as an option of the engine.
bool is_snapshot_id(std::string_view id) {
    // A full restic id is a SHA-256 in hexadecimal, which makes 64 digits; shortened ids pass too.
    // A text such as "--json" fails at its first dash.
    return !id.empty() && id.size() <= 64 && std::ranges::all_of(id, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// A folder inside the snapshot: absolute, one line, and never above its start.
bool is_snapshot_folder(std::string_view root) {
    if (!root.starts_with('/') || has_control(root)) return false;
    // Whole path parts are compared, so "/a/../b" is refused while "/a/..b" is accepted.
    for (const auto& part : std::filesystem::path(root))
        if (part == "..") return false;
    return true;
}

std::string connection_label(const model::Connection& connection) {
    // Indexed by the numeric value of kind.type(), so the order here must follow that enum, and a
    // new kind needs its label at the same position. A connection named Office whose type has the
    // value 0 becomes "Office (SFTP)".
    static constexpr std::array<std::string_view, 6> labels{"SFTP", "SMB", "WebDAV", "FTPS", "OneDrive",
                                                            "Google Drive"};
    return fmt::format("{} ({})", connection.name, labels[static_cast<std::size_t>(connection.kind.type())]);
}

// Builds the description of a place that goes into a key file. For a bucket, kind keeps the
// default of KeyFileRepository. A storage profile or connection that cannot be found is no error:
// endpoint or server just stays at its default, so the key can still be saved. Only a store that
// reports an error makes this fail.
asio::awaitable<AppResult<syncjobs::keys::KeyFileRepository>> describe(run::App& app, SyncService& service,
                                                                      const model::Place& place) {
    syncjobs::keys::KeyFileRepository out;
    if (const auto* bucket = std::get_if<model::KelPlace>(&place.where)) {
        out.bucket = bucket->bucket;
        out.prefix = bucket->prefix;
        auto lookup = syncjobs::storage_profile(app.sync_wiring, bucket->profile_id);
        if (auto profile = co_await std::move(lookup))
            if (auto endpoint = s3::endpoint_policy::endpoint_for(*profile)) out.endpoint = std::move(*endpoint);
        co_return out;
    }
    if (const auto* local = std::get_if<model::LocalFolder>(&place.where)) {
        out.kind = "local";
        out.path = local->path;
        co_return out;
    }
    // std::get throws when the variant holds something else, so a further kind of place would need
    // its own branch above this line.
    const auto& folder = std::get<model::ConnectionFolder>(place.where);
    out.kind = "server";
    out.path = folder.path;
    auto data = co_await service.store.read();
    if (const auto& error = data->error()) co_return std::unexpected(invalid(*error));
    if (auto connection = data->data().connection(folder.connection_id)) out.server = connection_label(**connection);
    co_return out;
}

// Writes the key of one repository to a file at the chosen path and then notes in the record when
// that happened. The order matters: the record is marked only after write_private succeeded, so it
// never claims a save that failed here. If the marking fails, the file stays and the caller gets
// the error.
asio::awaitable<AppResult<void>> save_key_file(run::App& app, std::shared_ptr<SyncService> service,
                                               std::string repository_id, std::string path) {
    // The record is copied out inside a block of its own, so the read handle is gone before
    // describe reads the store again and before the write handle is asked for below.
    std::optional<store::Repository> repository;
    {
        auto data = co_await service->store.read();
        if (const auto& error = data->error()) co_return std::unexpected(invalid(*error));
        auto found = data->data().repository(repository_id);
        if (!found) co_return std::unexpected(found.error());
        repository = **found;
    }
    auto key = service->keychain().get(syncjobs::key_item(repository->id));
    if (!key) co_return std::unexpected(invalid("The key of this encrypted backup is not on this computer."));
    auto describing = describe(app, *service, repository->place);
    auto description = co_await std::move(describing);
    if (!description) co_return std::unexpected(description.error());
    const auto file = syncjobs::keys::KeyFile::create(repository->name, std::move(*description), std::move(*key));
    // A relative path would depend on the working directory of the process, so only an absolute
    // one is taken.
    if (path.empty() || !path.starts_with('/') || has_control(path))
        co_return std::unexpected(invalid("Choose where to save the key file."));
    if (auto written = syncjobs::write_private(path, file.to_text()); !written)
        co_return std::unexpected(written.error());
    {
        auto data = co_await service->store.write();
        const std::int64_t now = service->now();
        // The step gets the id and works on the stored data, not on the copy taken above, which
        // may be out of date after the waits in between.
        auto step = [&](store::SyncData& stored) { return store::mark_key_saved(stored, repository->id, now); };
        if (auto marked = data->change(step); !marked) co_return std::unexpected(marked.error());
    }
    // Called after the block has given up the write handle, so the store is not held while others
    // react to the change.
    syncjobs::changed(app.sync_wiring);
    co_return AppResult<void>{};
}

// Reads a key file, going from cheap tests to costly ones: the type of the file, its size, and
// only then its content. Import and the read-only command share it, so both accept the same files.
AppResult<syncjobs::keys::KeyFile> read_key_file(const std::string& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (error) return std::unexpected(invalid("The key file could not be opened."));
    // A folder or a device is there to be read, but is no key file.
    if (!std::filesystem::is_regular_file(status)) return std::unexpected(invalid(std::string(not_key_file)));
    const auto size = std::filesystem::file_size(path, error);
    if (error) return std::unexpected(invalid("The key file could not be opened."));
    // Tested before reading, so a huge file is not loaded just to be refused. Exactly 65,536 bytes
    // still pass.
    if (size > max_key_file_bytes) return std::unexpected(invalid(std::string(not_key_file)));
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The iterators work on the stream's buffer and leave its state flags alone, so what shows
    // here is an open that failed.
    if (!in.good() && !in.eof()) return std::unexpected(invalid(std::string(not_key_file)));
    // The size is tested again on the text itself because the file may have grown since file_size.
    // utf8_lossy alters text that is not valid UTF-8, so any difference means the content is not
    // plain text.
    if (text.size() > max_key_file_bytes || util::utf8_lossy(text) != text)
        return std::unexpected(invalid(std::string(not_key_file)));
    return syncjobs::keys::KeyFile::parse(text);
}

// Leaves out file.key on purpose: the answer carries the fingerprint, which is enough to tell keys
// apart, and the key itself stays out of the JSON.
json::Ordered key_file_info(const syncjobs::keys::KeyFile& file) {
    json::Ordered out = json::Ordered::object();
    out["name"] = file.name;
    out["kind"] = file.repository.kind;
    out["endpoint"] = file.repository.endpoint;
    out["bucket"] = file.repository.bucket;
    out["prefix"] = file.repository.prefix;
    out["path"] = file.repository.path;
    out["server"] = file.repository.server;
    out["fingerprint"] = file.fingerprint;
    out["created_at"] = file.created_at;
    return out;
}

// A key file's backup kind decides what kind of place it may be imported for.
AppResult<void> check_import_place(std::string_view kind, const model::Place& place) {
    if (kind == syncjobs::keys::storage_kind()) {
        const auto* bucket = std::get_if<model::KelPlace>(&place.where);
        // An empty profile_id is refused as well, because the bucket could not be reached without
        // a profile.
        if (bucket == nullptr || bucket->profile_id.empty())
            return std::unexpected(invalid("Choose the storage profile of the bucket."));
        return {};
    }
    const auto* folder = std::get_if<model::ConnectionFolder>(&place.where);
    const auto* local = std::get_if<model::LocalFolder>(&place.where);
    // "server" and "local" may be swapped: a backup written over a connection can be imported from
    // a local folder that holds it, and the other way round. The place only has to be complete,
    // with a connection id or an absolute path. Any other kind is refused whatever the place.
    const bool usable = (kind == "server" || kind == "local") &&
                        ((folder != nullptr && !folder->connection_id.empty()) ||
                         (local != nullptr && local->path.starts_with('/')));
    if (!usable) return std::unexpected(invalid("Choose the folder that holds the encrypted backup."));
    return {};
}

// Adds a repository to this computer from its key file. The steps are: read the file, compare it
// with a record known for the same place, open the place with the password made from the key,
// probe it, and then keep key and record. This function stores nothing until the probe has found a
// backup, so a wrong place leaves no record behind. The answer is the record as JSON.
asio::awaitable<AppResult<json::Ordered>> import_key_file(run::App& app, std::shared_ptr<SyncService> service,
                                                          std::string path, model::Place place) {
    auto file = read_key_file(path);
    if (!file) co_return std::unexpected(file.error());
    if (auto fits = check_import_place(file->repository.kind, place); !fits) co_return std::unexpected(fits.error());

    auto finding = syncjobs::known_repository(app.sync_wiring, service, place);
    auto found = co_await std::move(finding);
    if (!found) co_return std::unexpected(found.error());
    const std::optional<store::Repository>& known = found->record;
    const std::string& label = found->label;
    // A different fingerprint means a different key, and going on would overwrite the one that the
    // existing record relies on.
    if (known && known->fingerprint != file->fingerprint)
        co_return std::unexpected(invalid("Another key is already saved for this folder on this computer."));
    // With the record and its key both present there is nothing left to do. If only the key is
    // gone from the keychain, the import goes on and puts it back.
    if (known && service->keychain().exists(syncjobs::key_item(known->id))) co_return known->to_json();

    // The same trimmed text makes the password for the probe and goes into the keychain, so the
    // key that is kept is the one that was tried.
    const std::string key(util::trim(file->key));
    auto opening = syncjobs::target_repository(app.sync_wiring, service, place, syncjobs::keys::repository_password(key));
    auto repo = co_await std::move(opening);
    if (!repo) co_return std::unexpected(repo.error());
    // A plain pointer is enough for the lambda: repo stays in this coroutine's frame, which is
    // suspended until the blocking call returns.
    const syncjobs::restic::Repo* handle = &*repo;
    auto probe = [handle] { return handle->probe(); };
    auto there = co_await app.runtime.blocking(probe);
    // Two results are told apart: an error means the probe could not be carried out, while false
    // means it ran and found no backup.
    if (!there) co_return std::unexpected(there.error());
    if (!*there)
        co_return std::unexpected(
            invalid(fmt::format("No encrypted backup was found in {}. Check that you chose the right place.", label)));

    // Looked up again: the store may have changed while the engine ran.
    auto finding_again = syncjobs::known_repository(app.sync_wiring, service, place);
    auto again = co_await std::move(finding_again);
    if (!again) co_return std::unexpected(again.error());
    // Keeping the id of an existing record keeps its key_item too, so the key lands where the
    // record looks for it. A new id is made only for a place that has no record.
    const std::string id = again->record ? again->record->id : util::uuid_v4();
    const std::int64_t now = service->now();
    // A record found under another spelling keeps its own, which the plans that use it name.
    store::Repository record{.id = id,
                             .name = file->name,
                             .place = again->record ? again->record->place : place,
                             .fingerprint = file->fingerprint,
                             .created_at = now,
                             .key_saved_at = now,
                             .imported = true};
    // The key goes in before the record. If the store then fails, an unused key is left over; the
    // other order could leave a record whose key is missing.
    if (auto stored = service->keychain().store(syncjobs::key_item(id), key); !stored)
        co_return std::unexpected(stored.error());
    {
        auto data = co_await service->store.write();
        auto step = [&](store::SyncData& stored) { return store::import_repository(stored, record); };
        if (auto saved = data->change(step); !saved) co_return std::unexpected(saved.error());
    }
    syncjobs::changed(app.sync_wiring);
    co_return record.to_json();
}

// Checks the request, prepares the target folder, records a run and starts the restore in the
// background. The run id is returned while the restore is still going, so only failures before the
// start reach the caller through this answer.
asio::awaitable<AppResult<std::string>> restore_snapshot(run::App& app, std::shared_ptr<SyncService> service,
                                                         SnapshotRestoreRequest request) {
    if (request.target.empty() || !request.target.starts_with('/') || has_control(request.target))
        co_return std::unexpected(invalid("Choose an empty folder to restore into."));
    if (!is_snapshot_id(request.snapshot_id))
        co_return std::unexpected(invalid("Choose a snapshot from the list of this encrypted backup."));
    if (request.root && !is_snapshot_folder(*request.root))
        co_return std::unexpected(invalid("Choose a folder of the snapshot to restore."));
    std::error_code error;
    // Comes before the listing because opening a directory_iterator on a missing folder is an
    // error. A folder that already exists is accepted.
    std::filesystem::create_directories(request.target, error);
    if (error) co_return std::unexpected(AppError::from_io(error));
    std::filesystem::directory_iterator listing(request.target, error);
    if (error) co_return std::unexpected(AppError::from_io(error));
    // An iterator equal to the end iterator means an empty folder. If there are entries, the
    // restore goes on only when clear_unfinished_restores returns true; otherwise the folder is
    // refused.
    if (listing != std::filesystem::directory_iterator() && !syncjobs::encrypted::clear_unfinished_restores(request.target))
        co_return std::unexpected(invalid("Choose an empty folder to restore into, so no file there is overwritten."));

    // Opened before the run is recorded, so a repository that cannot be opened leaves no run in
    // the history.
    auto opening = syncjobs::open_known_repository(app.sync_wiring, service, request.repository_id);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(opened.error());

    const std::string run_id = util::uuid_v4();
    auto record = model::RunRecord::create(
        run_id, std::nullopt,
        fmt::format("Restore {} (snapshot {})", opened->record.name, syncjobs::encrypted::short_id(request.snapshot_id)),
        model::Trigger::restore, service->now(), model::RunStatus::running, "Restoring…");
    record.snapshot_id = request.snapshot_id;
    {
        // The run is stored before the work starts, and a failure here ends the command, so no
        // restore runs without a record.
        auto data = co_await service->store.write();
        auto step = [&](store::SyncData& stored) { return store::record_run(stored, record); };
        if (auto kept = data->change(step); !kept) co_return std::unexpected(kept.error());
    }
    const syncjobs::rclone::Cancel cancel;
    // Entered before co_spawn, so the restore cannot finish before its entry exists. The entry and
    // the restore get the same cancel, which links a request to stop this run with the work
    // itself.
    service->insert_running(run_id, syncjobs::Running{run_id, std::nullopt, std::nullopt, cancel, std::nullopt});
    syncjobs::changed(app.sync_wiring);
    // Nobody waits for a detached coroutine, and this frame ends right after the start. The repo,
    // the record and the texts of the request are therefore moved into SnapshotRestore, and the
    // service is passed as a shared_ptr.
    asio::co_spawn(app.runtime.io(),
                   syncjobs::encrypted::restore(app.sync_wiring, service,
                                                syncjobs::encrypted::SnapshotRestore{std::move(record),
                                                                                     std::move(opened->repo),
                                                                                     opened->record.place,
                                                                                     std::move(request.snapshot_id),
                                                                                     std::move(request.root),
                                                                                     std::move(request.target), cancel}),
                   asio::detached);
    co_return run_id;
}

asio::awaitable<AppResult<json::Ordered>> list_snapshots(run::App& app, std::shared_ptr<SyncService> service,
                                                         std::string repository_id) {
    auto opening = syncjobs::open_known_repository(app.sync_wiring, service, std::move(repository_id));
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(opened.error());
    const syncjobs::restic::Repo* handle = &opened->repo;
    auto list = [handle] { return handle->snapshots("kel-data"); };
    auto snapshots = co_await app.runtime.blocking(list);
    if (!snapshots) co_return std::unexpected(snapshots.error());
    co_return syncjobs::wire::list(*snapshots);
}

}  // namespace

// Lists the stored repositories, each with a flag for its key and the names of the plans that use
// it. It works on the committed state, which data holds for the whole function, so the raw
// pointers below stay valid across the waits.
asio::awaitable<run::Outcome> backup_list_repositories(run::App& app, run::Args) {
    auto service = registered(app);
    if (!service) co_return std::unexpected(service.error().to_json());
    const auto data = (*service)->committed();
    if (data.error) co_return std::unexpected(invalid(*data.error).to_json());
    auto lookup = syncjobs::storage_endpoints(app.sync_wiring);
    const auto endpoints = co_await std::move(lookup);
    // The plans of each backup, found on the blocking pool: a plan's folder may be on a network mount.
    const store::SyncData* known = data.data.get();
    const syncjobs::StorageEndpoints* named = &endpoints;
    auto users = [known, named] {
        // One array per repository, in the order of the records and added even when empty, because
        // the loop below pairs plans[i] with repositories[i]. With three repositories of which
        // only the second is used by a plan Photos, the result is [], ["Photos"], [].
        std::vector<json::Ordered> out;
        for (const auto& repository : known->repositories) {
            json::Ordered plans = json::Ordered::array();
            for (const auto& job : known->jobs)
                if (store::uses_repository(*known, job, repository, *named)) plans.push_back(job.spec.name);
            out.push_back(std::move(plans));
        }
        return out;
    };
    auto plans = co_await app.runtime.blocking(users);
    json::Ordered out = json::Ordered::array();
    for (std::size_t i = 0; i < known->repositories.size(); ++i) {
        const auto& repository = known->repositories[i];
        json::Ordered view = repository.to_json();
        // Only whether a key was found enters the answer, not the key.
        view["has_key"] = (*service)->keychain().get(syncjobs::key_item(repository.id)).has_value();
        view["plans"] = std::move(plans[i]);
        out.push_back(std::move(view));
    }
    co_return out;
}

asio::awaitable<run::Outcome> backup_save_key_file(run::App& app, run::Args args) {
    auto id = args.required<std::string>("repositoryId");
    if (!id) co_return std::unexpected(id.error());
    auto path = args.required<std::string>("path");
    if (!path) co_return std::unexpected(path.error());
    auto service = registered(app);
    if (!service) co_return std::unexpected(service.error().to_json());
    auto task = save_key_file(app, *service, std::move(*id), std::move(*path));
    co_return run::answer(co_await std::move(task));
}

// Removes a repository from this computer's records and then its key. The storage endpoints are
// looked up before the write handle is taken, so the store is not held during that wait.
asio::awaitable<run::Outcome> backup_forget_repository(run::App& app, run::Args args) {
    auto id = args.required<std::string>("id");
    if (!id) co_return std::unexpected(id.error());
    auto service = registered(app);
    if (!service) co_return std::unexpected(service.error().to_json());
    auto lookup = syncjobs::storage_endpoints(app.sync_wiring);
    const auto endpoints = co_await std::move(lookup);
    // Declared outside the block so that the result outlives the write handle, which is given up
    // before the keychain is touched.
    AppResult<void> forgotten;
    {
        auto data = co_await (*service)->store.write();
        // On the blocking pool: finding the plans that still use it asks the file system.
        store::SyncStore* stored = &*data;
        const std::string* forgetting = &*id;
        const syncjobs::StorageEndpoints* named = &endpoints;
        auto change = [stored, forgetting, named] {
            auto step = [&](store::SyncData& changed) {
                return store::forget_repository(changed, *forgetting, *named);
            };
            return stored->change(step);
        };
        // The write handle is held across this wait, which keeps stored valid and puts the search
        // for plans and the removal into one change, with no other write between them.
        forgotten = co_await app.runtime.blocking(change);
    }
    if (!forgotten) co_return run::answer(std::move(forgotten));
    // Reached only once the record is gone, since a refused removal must leave the key in place. A
    // failure here is ignored: the leftover key no longer belongs to any record.
    static_cast<void>((*service)->keychain().remove(syncjobs::key_item(*id)));
    syncjobs::changed(app.sync_wiring);
    co_return json::Ordered(nullptr);
}

asio::awaitable<run::Outcome> backup_list_snapshots(run::App& app, run::Args args) {
    auto id = args.required<std::string>("repositoryId");
    if (!id) co_return std::unexpected(id.error());
    auto service = registered(app);
    if (!service) co_return std::unexpected(service.error().to_json());
    auto task = list_snapshots(app, *service, std::move(*id));
    co_return answer_json(co_await std::move(task));
}

asio::awaitable<run::Outcome> backup_restore_snapshot(run::App& app, run::Args args) {
    auto request = args.required<SnapshotRestoreRequest>("request");
    if (!request) co_return std::unexpected(request.error());
    auto service = registered(app);
    if (!service) co_return std::unexpected(service.error().to_json());
    auto task = restore_snapshot(app, *service, std::move(*request));
    co_return answer_json(co_await std::move(task));
}

asio::awaitable<run::Outcome> backup_import_key_file(run::App& app, run::Args args) {
    auto path = args.required<std::string>("path");
    if (!path) co_return std::unexpected(path.error());
    auto place = args.required<model::Place>("place");
    if (!place) co_return std::unexpected(place.error());
    auto service = registered(app);
    if (!service) co_return std::unexpected(service.error().to_json());
    auto task = import_key_file(app, *service, std::move(*path), std::move(*place));
    co_return answer_json(co_await std::move(task));
}

// Shows what a key file describes and stores nothing. An import reads the file again from its
// path, so a file changed in between is judged anew.
run::Outcome backup_read_key_file(run::App&, const run::Args& args) {
    auto path = args.required<std::string>("path");
    if (!path) return std::unexpected(path.error());
    auto file = read_key_file(*path);
    if (!file) return std::unexpected(file.error().to_json());
    return key_file_info(*file);
}

run::Outcome docs_save_csv(run::App&, const run::Args& args) {
    auto path = args.required<std::string>("path");
    if (!path) return std::unexpected(path.error());
    auto text = args.required<std::string>("text");
    if (!text) return std::unexpected(text.error());
    // The ending is compared in lower case, so "/data/plan.CSV" passes, while "plan.csv" fails for
    // not being absolute.
    if (!path->starts_with('/') || has_control(*path) || !util::to_ascii_lower(*path).ends_with(".csv"))
        return std::unexpected(AppError::config("Choose a .csv file to save to.").to_json());
    if (text->size() > max_csv_bytes) return std::unexpected(AppError::config("The export is too large.").to_json());
    // Written beside the file and renamed over it, so a failed save leaves no half-written export.
    const std::filesystem::path target = *path;
    // The same folder keeps the rename within one file system, where it replaces the target in one
    // step. For /data/plan.csv the name looks like /data/.plan.csv.a1B2c3.part; the random letters
    // and digits keep two saves from writing to the same partial file.
    const std::filesystem::path partial =
        target.parent_path() / ("." + target.filename().string() + "." + util::random_alnum(6) + ".part");
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(text->data(), static_cast<std::streamsize>(text->size()));
        // Pushes the buffered bytes out now, so that a full disk shows in the test below and not
        // in the destructor, where the error would be lost.
        out.flush();
        if (!out) {
            // Saved before the removal can change errno. If it is 0, EIO stands in, so the failure
            // is not reported with a code that means success.
            const int failure = errno;
            std::error_code ignored;
            std::filesystem::remove(partial, ignored);
            return std::unexpected(AppError::from_errno(failure != 0 ? failure : EIO).to_json());
        }
    }
    std::error_code error;
    // The stream was closed at the end of its block, so a complete file is moved. If the rename
    // fails, the partial file is removed and the earlier export stays as it was.
    std::filesystem::rename(partial, target, error);
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
        return std::unexpected(AppError::from_io(error).to_json());
    }
    return json::Ordered(nullptr);
}

}  // namespace commands::backups
