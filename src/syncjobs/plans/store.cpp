/*
 * Loads, looks up and saves the sync data kept in one JSON file. SyncStore::open takes the lock
 * first, then reads, parses and version-checks the file, and last repairs runs that were cut off.
 * Later edits go through SyncStore::change, which works on a copy and hands it to commit; commit
 * writes the file before it publishes the copy as the new shared data. The field tuples and Reader
 * calls tie struct members to JSON keys, so those key strings are the file format.
 */
#include "syncjobs/plans/store.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <fstream>

#include "credentials/private_file.hpp"
#include "syncjobs/plans/transactions.hpp"

namespace syncjobs::model {

namespace {

// One table serves both writing and reading, so the two cannot drift apart. Existing files carry
// these key strings; renaming one cuts the tie to the stored value.
constexpr auto collector_link_fields = std::tuple{
    wire::required("id", &CollectorLink::id),
    wire::required("name", &CollectorLink::name),
    wire::required("host", &CollectorLink::host),
    wire::required("port", &CollectorLink::port),
    wire::required("fingerprint", &CollectorLink::fingerprint),
    wire::or_default("os", &CollectorLink::os),
    wire::or_default("os_name", &CollectorLink::os_name),
    wire::or_default("version", &CollectorLink::version),
    wire::required("paired_at", &CollectorLink::paired_at),
    wire::or_default("connection_id", &CollectorLink::connection_id)};

}  // namespace

// Adds the fields to an object the caller already has, where to_json builds its own from the same
// table.
void CollectorLink::write_fields(json::Ordered& out) const { wire::write_into(out, *this, collector_link_fields); }

json::Ordered CollectorLink::to_json() const { return wire::write(*this, collector_link_fields); }

json::Result<CollectorLink> CollectorLink::from_json(const json::Value& value) {
    return wire::read<CollectorLink>(value, "struct CollectorLink", collector_link_fields);
}

}  // namespace syncjobs::model

namespace syncjobs::store {

namespace {

constexpr std::string_view locked_text = "Sync jobs are open in another copy of K-EL Secure Data. Close it and restart.";

// Tries the tagged form first, then a bare KelPlace, which is wrapped in a Place. When both fail,
// their own errors are dropped for one general message.
json::Result<model::Place> saved_place(const json::Value& value) {
    auto tagged = model::Place::from_json(value);
    if (tagged) return tagged;
    auto bare = model::KelPlace::from_json(value);
    if (bare) return model::Place{std::move(*bare)};
    return std::unexpected(json::Error{"data did not match any variant of untagged enum Saved"});
}

// The first record with the id; const or changeable as the list is.
template <class Items>
auto find_by_id(Items& items, std::string_view id, std::string_view missing) -> AppResult<decltype(items.data())> {
    // The pointer leads into the caller's vector, so it holds only until that vector is resized or
    // replaced.
    for (auto& item : items)
        if (item.id == id) return &item;
    return std::unexpected(model::invalid(missing));
}

// Up to limit + 1 bytes of the file, so that a file over the limit is known without reading it all.
AppResult<std::optional<std::string>> read_capped(const std::filesystem::path& path, std::size_t limit) {
    std::error_code code;
    // A missing file gives false with a clear code, a failed check gives false with the code set.
    // Only the first becomes the empty optional that open takes as a new store.
    if (!std::filesystem::exists(path, code)) {
        if (code) return std::unexpected(AppError::from_io(code));
        return std::optional<std::string>{};
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(AppError::from_errno(errno));
    // For the limit of 33,554,432 the buffer has 33,554,433 bytes. A file exactly at the limit
    // leaves one byte unused; a longer one fills it, and open sees a size above the limit.
    std::string content(limit + 1, '\0');
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    // A file shorter than the buffer ends the read with eof and fail set, which is normal here, so
    // only bad counts as an error.
    if (in.bad()) return std::unexpected(AppError::from_errno(errno));
    // The buffer past the bytes read is still zeros and has to be cut off before parsing.
    content.resize(static_cast<std::size_t>(in.gcount()));
    return std::optional<std::string>(std::move(content));
}

}  // namespace

void Repository::write_fields(json::Ordered& out) const {
    out["id"] = id;
    out["name"] = name;
    out["place"] = place.to_json();
    out["fingerprint"] = fingerprint;
    out["created_at"] = created_at;
    out["key_saved_at"] = json::or_null(key_saved_at);
    out["imported"] = imported;
}

json::Ordered Repository::to_json() const {
    json::Ordered out = json::Ordered::object();
    write_fields(out);
    return out;
}

json::Result<Repository> Repository::from_json(const json::Value& value) {
    Repository out;
    // Taken as raw JSON at first, because saved_place needs the whole value to try both accepted
    // forms.
    json::Value place;
    wire::Reader reader(value, "struct Repository");
    reader.required("id", out.id)
        .required("name", out.name)
        .required("place", place)
        .required("fingerprint", out.fingerprint)
        .required("created_at", out.created_at)
        .optional("key_saved_at", out.key_saved_at)
        .or_default("imported", out.imported);
    // Leaves before saved_place, since place may not have been filled when a field failed.
    if (!reader.ok()) return reader.finish(std::move(out));
    auto read_place = saved_place(place);
    if (!read_place) return std::unexpected(json::Error{read_place.error().message + " for field `place`"});
    out.place = std::move(*read_place);
    return out;
}

namespace {

constexpr auto reporting_fields = std::tuple{
    wire::optional("place", &Reporting::place),
    wire::or_default("machine_id", &Reporting::machine_id),
    wire::or_default("machine_name", &Reporting::machine_name),
    wire::optional("last_published_at", &Reporting::last_published_at),
    wire::optional("last_error", &Reporting::last_error)};

constexpr auto sync_data_fields = std::tuple{
    wire::required("version", &SyncData::version),
    wire::or_default("jobs", &SyncData::jobs),
    wire::or_default("connections", &SyncData::connections),
    wire::or_default("history", &SyncData::history),
    wire::or_default("migrated_saved_jobs", &SyncData::migrated_saved_jobs),
    wire::or_default("repositories", &SyncData::repositories),
    wire::or_default("reporting", &SyncData::reporting),
    wire::or_default("collectors", &SyncData::collectors)};

}  // namespace

json::Ordered Reporting::to_json() const { return wire::write(*this, reporting_fields); }

json::Result<Reporting> Reporting::from_json(const json::Value& value) {
    return wire::read<Reporting>(value, "struct Reporting", reporting_fields);
}

AppResult<const model::Connection*> SyncData::connection(std::string_view id) const {
    return find_by_id(connections, id,
                      "Connection not found. It may have been deleted.");
}

// The plan can be edited through the pointer. Inside a change step it belongs to the copy, so the
// edits last only if the step and the write succeed.
AppResult<model::SyncJob*> SyncData::job_mut(std::string_view id) {
    return find_by_id(jobs, id, "Backup plan not found. Refresh the list.");
}

AppResult<const model::CollectorLink*> SyncData::collector(std::string_view id) const {
    return find_by_id(collectors, id,
                      "This server (K-EL Secure Data Collector) is no longer paired. Pair it again.");
}

AppResult<const Repository*> SyncData::repository(std::string_view id) const {
    return find_by_id(repositories, id,
                      "Encrypted backup not found. Refresh the list.");
}

void SyncData::record(model::RunRecord run) {
    // A run is recorded when it starts and again when it ends. The id match turns the second call
    // into an update that keeps its position in the list.
    auto same = std::find_if(history.begin(), history.end(), [&](const model::RunRecord& kept) { return kept.id == run.id; });
    if (same != history.end()) *same = std::move(run);
    else history.push_back(std::move(run));
    // The front holds the oldest records: with 301 entries, one is erased. A longer list read from
    // the file is also cut here, at the next recorded run.
    if (history.size() > max_history) history.erase(history.begin(), history.end() - max_history);
}

json::Ordered SyncData::to_json() const { return wire::write(*this, sync_data_fields); }

// Does not judge the version number; open does that with the result.
json::Result<SyncData> SyncData::from_json(const json::Value& value) {
    return wire::read<SyncData>(value, "struct SyncData", sync_data_fields);
}

AppResult<SyncStore> SyncStore::open(const std::filesystem::path& path) {
    const auto folder = path.parent_path();
    // A bare file name has an empty parent path and is refused.
    if (folder.empty()) return std::unexpected(model::invalid("Missing data directory."));
    std::error_code code;
    std::filesystem::create_directories(folder, code);
    if (code) return std::unexpected(AppError::from_io(code));

    auto lock_path = path;
    lock_path.replace_extension("lock");
    // O_CLOEXEC keeps programs started later from inheriting the descriptor, and with it the lock.
    util::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock) return std::unexpected(AppError::from_errno(errno));
    // flock, not fcntl: its lock belongs to this open file, so a second opener
    // in the same process is refused too.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return std::unexpected(model::invalid(locked_text));

    // Read only once the lock is held, so another copy cannot be halfway through a change. With no
    // file, data keeps its defaults: version 1 and empty lists.
    auto content = read_capped(path, max_file_bytes);
    if (!content) return std::unexpected(content.error());
    SyncData data;
    if (*content) {
        if ((*content)->size() > max_file_bytes)
            return std::unexpected(model::invalid("The sync jobs file is too large to open."));
        auto parsed = json::parse_strict(**content);
        // A syntax error and a wrong shape leave by the same return below. Nothing has been
        // written by then, which is why the file stays unchanged.
        auto read = parsed ? SyncData::from_json(*parsed) : std::unexpected(parsed.error());
        if (!read)
            return std::unexpected(model::invalid("Sync jobs could not be read. Scheduling is off; the file was kept unchanged."));
        if (read->version != 1)
            return std::unexpected(model::invalid("This sync jobs file was written by a newer version of K-EL Secure Data."));
        data = std::move(*read);
    }

    // The lock moves into the store and so outlives this call.
    SyncStore store(path, std::move(data), std::nullopt, std::move(lock));
    // A run cut off when the application ended still says "running"; the
    // destination would then never be scheduled again.
    if (has_interrupted_runs(*store.data_)) {
        // The repair goes through change, so it reaches the file as well as memory.
        const auto now = model::now_seconds();
        auto repaired = store.change([now](SyncData& edit) -> AppResult<void> {
            mark_interrupted_runs(edit, now);
            return {};
        });
        (void)repaired;  // a failed write keeps the data as read; the next start repairs again
    }
    return store;
}

// Needs no lock: with error set, change refuses before it can reach commit, so the path is not
// written.
SyncStore SyncStore::unavailable(std::filesystem::path path, std::string error) {
    return SyncStore(std::move(path), SyncData{}, std::move(error), util::UniqueFd{});
}

// Swaps the shared pointer instead of editing the object behind it, so a Snapshot taken earlier
// keeps the data it was given.
AppResult<void> SyncStore::commit(SyncData copy) {
    const auto text = json::dump_compact(copy.to_json());
    // The same limit as in open, so a file written here is not refused for its size at the next
    // start.
    if (text.size() > max_file_bytes)
        return std::unexpected(model::invalid("Sync storage is full. Delete unused jobs or connections."));
    // Has to come before the swap: on a failed write data_ stays as it was, and memory does not
    // run ahead of the file.
    if (auto written = credentials::write_private_file(path_, text); !written) return written;
    data_ = std::make_shared<const SyncData>(std::move(copy));
    return {};
}

}  // namespace syncjobs::store
