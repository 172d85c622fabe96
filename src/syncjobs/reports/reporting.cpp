/*
 * Turns the stored plans into this computer's status record, names the objects that it and the run
 * records are written under, and reads the records of other computers back into one listing.
 * machine_report walks the plans and asks plan_report for one entry per destination; the result
 * goes out through to_json, and read_status brings a stored body back through from_json.
 * list_machines_blocking collects the folders first, then lets a few threads read records while
 * they share one byte budget, and sorts once those threads have ended. The field tables serve both
 * directions, so writing and reading stay in step.
 */
#include "syncjobs/reports/reporting.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "core/app_config.hpp"
#include "core/runtime.hpp"
#include "syncjobs/plans/text_rules.hpp"
#include "util/time.hpp"

namespace syncjobs::reporting {

namespace {

using model::Place;

// The order matters as well as the names: the array form takes its keys from this table by
// position, so moving an entry changes what an array's values mean.
constexpr auto plan_report_fields = std::tuple{
    wire::required("id", &PlanReport::id),
    wire::or_default("target_id", &PlanReport::target_id),
    wire::required("name", &PlanReport::name),
    wire::required("data_kind", &PlanReport::data_kind),
    wire::required("engine", &PlanReport::engine),
    wire::or_default("source_kind", &PlanReport::source_kind),
    wire::required("schedule", &PlanReport::schedule),
    wire::required("enabled", &PlanReport::enabled),
    wire::required("created_at", &PlanReport::created_at),
    wire::required("source", &PlanReport::source),
    wire::or_default("destination", &PlanReport::destination),
    wire::or_default("destination_kind", &PlanReport::destination_kind),
    wire::or_default("bucket", &PlanReport::bucket),
    wire::or_default("prefix", &PlanReport::prefix),
    wire::optional("last_status", &PlanReport::last_status),
    wire::optional("last_run_at", &PlanReport::last_run_at),
    wire::optional("last_success_at", &PlanReport::last_success_at),
    wire::required("blocked", &PlanReport::blocked),
    wire::required("second_copy", &PlanReport::second_copy),
    wire::optional("retention", &PlanReport::retention),
    wire::optional("key_saved", &PlanReport::key_saved)};

// An entry added here also raises the length that the array form must have, so arrays of the
// former length are then refused.
constexpr auto machine_report_fields = std::tuple{
    wire::required("format", &MachineReport::format),
    wire::required("version", &MachineReport::version),
    wire::required("machine_id", &MachineReport::machine_id),
    wire::required("machine_name", &MachineReport::machine_name),
    wire::required("os", &MachineReport::os),
    wire::required("app_version", &MachineReport::app_version),
    wire::required("published_at", &MachineReport::published_at),
    wire::required("plans", &MachineReport::plans)};

// The array form of a record as its object: the values paired with the keys in member order.
json::Result<json::Value> as_object(const json::Value& value, std::span<const std::string_view> keys,
                                    std::string_view record) {
    // Objects pass through untouched, and so does a value of a wrong type, which is left for
    // wire::read to judge.
    if (!value.is_array()) return value;
    // Position is the only link between a value and its field, so a plan array of 20 values is
    // refused instead of being filled up. The check also keeps value[i] below within range.
    if (value.size() != keys.size())
        return std::unexpected(json::Error{fmt::format("invalid length {}, expected {} with {} elements", value.size(),
                                                       record, keys.size())});
    json::Value out = json::Value::object();
    for (std::size_t i = 0; i < keys.size(); ++i) out[std::string(keys[i])] = value[i];
    return out;
}

// A value outside the listed ones falls through the switch and gives an empty name.
std::string_view connection_kind_name(model::ConnectionType type) {
    switch (type) {
        case model::ConnectionType::sftp: return "SFTP";
        case model::ConnectionType::smb: return "SMB";
        case model::ConnectionType::webdav: return "WebDAV";
        case model::ConnectionType::ftps: return "FTPS";
        case model::ConnectionType::onedrive: return "OneDrive";
        case model::ConnectionType::google_drive: return "Google Drive";
    }
    return "";
}

std::string_view database_engine_name(model::DatabaseEngine engine) {
    switch (engine) {
        case model::DatabaseEngine::postgres: return "PostgreSQL";
        case model::DatabaseEngine::mysql: return "MySQL / MariaDB";
        case model::DatabaseEngine::sqlserver: return "SQL Server";
        case model::DatabaseEngine::mongodb: return "MongoDB";
    }
    return "";
}

std::string_view platform_name(model::ImagePlatform platform) {
    switch (platform) {
        case model::ImagePlatform::kvm: return "Kvm";
        case model::ImagePlatform::openstack: return "Openstack";
        case model::ImagePlatform::lvm: return "Lvm";
        case model::ImagePlatform::collector: return "Collector";
    }
    return "";
}

// Both sources read a folder and one holds the other, or neither does and they are the same.
bool sources_related(const model::Source& a, const model::Source& b) {
    // Containment is tried both ways, so the answer does not depend on which source comes first.
    // When only one of the two has a place, as with a folder beside a database, they are
    // unrelated.
    const auto first = a.place();
    const auto second = b.place();
    if (first && second) return first->contains(*second) || second->contains(*first);
    return !first && !second && a == b;
}

// Bytes read by one overview in all, shared by its readers.
struct Budget {
    std::atomic<std::size_t> spent{0};

    [[nodiscard]] bool spent_out() const { return spent.load() >= max_overview_bytes; }
    // fetch_add returns the total before this chunk, so adding the bytes again gives the total
    // with it, and two readers cannot both be granted the same remainder. With 33,554,400 spent, a
    // chunk of 100 makes 33,554,500 and is refused. Refused bytes stay counted, so after one
    // refusal spent_out is true for every reader.
    [[nodiscard]] bool take(std::size_t bytes) { return spent.fetch_add(bytes) + bytes <= max_overview_bytes; }
};

// The two failures are kept apart because the listing names the computers it had no budget for,
// while an unreadable record is left out without a mention.
enum class Read { unreadable, over_budget };

std::expected<MachineReport, Read> read_one(const s3::Client& client, const std::string& bucket, const std::string& key,
                                            Budget& budget) {
    std::string body;
    bool too_large = false;
    bool over_budget = false;
    auto sink = [&](std::string_view chunk) {
        // Stopped one byte past the limit: the record is refused without holding the rest in memory.
        if (body.size() + chunk.size() > max_status_bytes) {
            too_large = true;
            return false;
        }
        // Charged chunk by chunk as the data arrives, and only after the record's own limit has
        // let the chunk through. What a record took before it was refused stays spent.
        if (!budget.take(chunk.size())) {
            over_budget = true;
            return false;
        }
        body.append(chunk);
        return true;
    };
    const auto head = client.get_object(s3::GetObjectInput{bucket, key}, sink);
    // Asked before the result of the request: stopping the sink can make the request itself fail,
    // and the record would then count as unreadable and go missing from the unread names.
    if (over_budget) return std::unexpected(Read::over_budget);
    if (!head || too_large) return std::unexpected(Read::unreadable);
    auto report = read_status(body);
    if (!report) return std::unexpected(Read::unreadable);
    return std::move(*report);
}

}  // namespace

json::Ordered PlanReport::to_json() const { return wire::write(*this, plan_report_fields); }

// Both forms end in the same wire::read, so an array gets the same field checks as an object.
json::Result<PlanReport> PlanReport::from_json(const json::Value& given) {
    auto value = as_object(given, wire::keys(plan_report_fields), "struct PlanReport");
    if (!value) return std::unexpected(value.error());
    return wire::read<PlanReport>(*value, "struct PlanReport", plan_report_fields);
}

json::Ordered MachineReport::to_json() const { return wire::write(*this, machine_report_fields); }

json::Ordered MachineListing::to_json() const {
    json::Ordered out;
    out["machines"] = wire::list(machines);
    out["unread"] = unread;
    out["cut"] = cut;
    return out;
}

json::Result<MachineReport> MachineReport::from_json(const json::Value& given) {
    auto value = as_object(given, wire::keys(machine_report_fields), "struct MachineReport");
    if (!value) return std::unexpected(value.error());
    return wire::read<MachineReport>(*value, "struct MachineReport", machine_report_fields);
}

std::string build_os() {
#if defined(__x86_64__)
    constexpr std::string_view architecture = "x86_64";
#elif defined(__aarch64__)
    constexpr std::string_view architecture = "aarch64";
#else
    constexpr std::string_view architecture = "unknown";
#endif
    return "linux " + std::string(architecture);
}

MachineReport machine_report(const store::SyncData& data, std::string machine_name, std::int64_t published_at,
                             const StorageEndpoints& endpoints) {
    MachineReport out;
    out.machine_id = data.reporting.machine_id;
    out.machine_name = std::move(machine_name);
    out.os = build_os();
    out.app_version = std::string(app_config::version);
    out.published_at = published_at;
    // A plan with two destinations gives two entries with the same id and different target ids.
    // Disabled plans are listed too, with enabled set to false.
    for (const auto& job : data.jobs)
        for (const auto& target : job.spec.targets) out.plans.push_back(plan_report(job, target, data, endpoints));
    return out;
}

PlanReport plan_report(const model::SyncJob& job, const model::Target& target, const store::SyncData& data,
                       const StorageEndpoints& endpoints) {
    PlanReport out;
    out.id = job.id;
    out.target_id = target.id;
    out.name = job.spec.name;
    out.data_kind = job.spec.data_kind;
    out.engine = target.engine;
    out.source_kind = std::string(wire::name(job.spec.source.kind()));
    out.schedule = target.schedule;
    out.enabled = job.enabled;
    out.created_at = job.created_at;
    out.source = source_text(job, data);
    out.destination = place_text(target.destination, data);
    out.destination_kind = std::string(wire::name(target.destination.kind()));
    // Only a bucket destination fills these two; for a local folder or a connection they stay
    // empty, and the destination text alone tells the place.
    if (const auto* bucket = std::get_if<model::KelPlace>(&target.destination.where)) {
        out.bucket = bucket->bucket;
        out.prefix = bucket->prefix;
    }
    // A destination without a state keeps the defaults: no times, no status and not blocked. The
    // last success is taken from the state and not from the last run, so it survives a later run
    // that failed.
    if (const auto* state = job.state(target.id)) {
        out.last_success_at = state->last_success_at;
        out.blocked = state->blocked.has_value();
        if (state->last_run) {
            out.last_status = state->last_run->status;
            // A run without a finish time is shown by its start.
            out.last_run_at = state->last_run->finished_at.value_or(state->last_run->started_at);
        }
    }
    out.second_copy = has_second_copy(job, target, data.jobs);
    // For other engines both fields stay unset, which reads as "does not apply". For an encrypted
    // destination key_saved has a value: false when no repository is known there, or when it has
    // no time at which its key was saved.
    if (target.engine == model::BackupEngine::encrypted) {
        out.retention = target.retention;
        const auto* repository = known_at(data, target.destination, endpoints);
        out.key_saved = repository != nullptr && repository->key_saved_at.has_value();
    }
    return out;
}

std::string place_text(const Place& place, const store::SyncData& data) {
    if (const auto* local = std::get_if<model::LocalFolder>(&place.where)) return local->path;
    if (const auto* bucket = std::get_if<model::KelPlace>(&place.where))
        return fmt::format("{}/{}", bucket->bucket, bucket->prefix);
    const auto& folder = std::get<model::ConnectionFolder>(place.where);
    // The fallback when the plan names a connection that is not in the data, which gives a text
    // such as "connection: /docs".
    std::string label = "connection";
    for (const auto& connection : data.connections)
        if (connection.id == folder.connection_id) {
            label = fmt::format("{} ({})", connection.name, connection_kind_name(connection.kind.type()));
            break;
        }
    std::string_view path = folder.path;
    // Leading slashes go because the format adds one of its own: "docs", "/docs" and "//docs" all
    // end as ": /docs". For an empty path or one of slashes alone the search finds nothing and
    // returns npos; min turns that into the length, so the whole path is removed and ": /" is
    // left.
    path.remove_prefix(std::min(path.find_first_not_of('/'), path.size()));
    return fmt::format("{}: /{}", label, path);
}

std::string source_text(const model::SyncJob& job, const store::SyncData& data) {
    const auto& source = job.spec.source;
    if (const auto* database = std::get_if<model::DatabaseSource>(&source.what)) {
        // An empty list means that the whole server is backed up. With two names the text becomes,
        // for example, "PostgreSQL db1:5432 (sales, crm)".
        const std::string names = database->databases.empty() ? std::string("all databases")
                                                               : fmt::format("{}", fmt::join(database->databases, ", "));
        return fmt::format("{} {}:{} ({})", database_engine_name(database->engine), database->host, database->port,
                           names);
    }
    if (const auto* image = std::get_if<model::ImageSource>(&source.what))
        return fmt::format("{} {}", platform_name(image->platform), fmt::join(image->machines, ", "));
    const auto place = source.place();
    // A source that is no database or image and has no place either gives an empty text.
    return place ? place_text(*place, data) : std::string();
}

bool has_second_copy(const model::SyncJob& job, const model::Target& target, const std::vector<model::SyncJob>& plans) {
    // The list is expected to hold the job itself too: that is how a second destination of the
    // same plan counts as a second copy. Only the settings are compared, so a disabled plan or one
    // that never ran counts as well.
    for (const auto& other : plans) {
        const bool same_plan = other.id == job.id;
        const auto other_source = other.spec.source.place();
        for (const auto& destination : other.spec.targets) {
            // Both ids must match to skip the destination being asked about; an equal target id in
            // another plan is still looked at.
            if (same_plan && destination.id == target.id) continue;
            // Two plans that write to the same place still leave one copy, so an equal destination
            // never counts.
            if (destination.destination == target.destination) continue;
            // The other plan backs up what this destination holds, or the folder that holds it.
            const bool holds_this =
                other_source && (other_source->contains(target.destination) || target.destination.contains(*other_source));
            if (same_plan || sources_related(job.spec.source, other.spec.source) || holds_this) return true;
        }
    }
    return false;
}

// The prefix is joined without a separator, so it must be empty or end in "/": "reports/" with the
// id "ab12" gives "reports/machines/ab12/".
std::string machine_folder(const model::KelPlace& place, std::string_view machine_id) {
    return place.prefix + "machines/" + std::string(machine_id) + "/";
}

std::string status_key(const model::KelPlace& place, std::string_view machine_id) {
    return machine_folder(place, machine_id) + "status.json";
}

std::string run_key(const model::KelPlace& place, std::string_view machine_id, const model::RunRecord& record) {
    // The key depends only on the run's start and id, so publishing the same run again writes the
    // same object. The fixed-width time comes first in the file name, which keeps the names of a
    // month in order of start.
    return machine_folder(place, machine_id) + "runs/" + util::utc_text(record.started_at, "%Y/%m") + "/" +
           util::utc_text(record.started_at, "%Y%m%dT%H%M%SZ") + "-" + record.id + ".json";
}

std::optional<MachineReport> read_status(std::string_view body) {
    const auto value = json::parse_strict(body);
    if (!value) return std::nullopt;
    auto report = MachineReport::from_json(*value);
    // from_json accepts any format text, so a foreign record with the right fields is turned away
    // here. The version is not compared.
    if (!report || report->format != status_format) return std::nullopt;
    return std::move(*report);
}

AppResult<MachineListing> list_machines_blocking(const s3::Client& client, const model::KelPlace& place) {
    const std::string listing = place.prefix + "machines/";
    std::vector<std::string> folders;
    std::optional<std::string> token;
    bool more = false;
    for (;;) {
        // The "/" delimiter makes the storage answer with one common prefix for each computer's
        // folder, so the run records below it are not listed one by one.
        s3::ListObjectsV2Input input{place.bucket, listing, "/", token};
        const auto page = client.list_objects_v2(input);
        if (!page)
            return std::unexpected(model::invalid(
                fmt::format("Could not read the reports in {}/{}: {}", place.bucket, listing, page.error().report())));
        for (const auto& folder : page->common_prefixes)
            if (!folder.empty()) folders.push_back(folder);
        // A service that hands back the token it was given would page forever.
        if (!page->next_continuation_token || page->next_continuation_token == token) break;
        // Asked only once another page is known to exist, so exactly 500 computers that end with
        // the last page are not reported as cut.
        if (folders.size() >= max_machines) {
            more = true;
            break;
        }
        token = page->next_continuation_token;
    }
    MachineListing out;
    // There are two ways to be cut: 500 folders with a further page waiting, or a page that
    // carried the list past 500, as 700 folders would; those are shortened to the first 500.
    out.cut = more || folders.size() > max_machines;
    if (folders.size() > max_machines) folders.resize(max_machines);

    Budget budget;
    std::vector<MachineReport> found;
    std::vector<std::size_t> unread;
    std::mutex found_mutex;
    std::atomic<std::size_t> next{0};
    auto reader = [&] {
        // The shared counter hands each index to one reader, so no folder is read twice and a slow
        // record holds up only its own reader.
        for (std::size_t i = next++; i < folders.size(); i = next++) {
            // Starts as over budget, so folders reached after the total is spent are noted as
            // unread without a request being sent.
            std::expected<MachineReport, Read> report = std::unexpected(Read::over_budget);
            if (!budget.spent_out()) report = read_one(client, place.bucket, folders[i] + "status.json", budget);
            // Taken only after the download, so readers wait for each other just while a result is
            // stored.
            std::lock_guard lock(found_mutex);
            if (report) found.push_back(std::move(*report));
            else if (report.error() == Read::over_budget) unread.push_back(i);
        }
    };
    {
        // The threads are joined when this scope ends. Only then are found and unread complete,
        // and they can be used below without the lock. Three folders start three threads, and no
        // folders start none.
        std::vector<std::jthread> readers;
        for (std::size_t i = 0; i < std::min(reads_in_flight, folders.size()); ++i) readers.emplace_back(reader);
    }
    // Readers add indexes in the order they finish; sorting brings back the order of the listing.
    std::ranges::sort(unread);
    for (const std::size_t i : unread) {
        std::string_view name(folders[i]);
        // Cuts the folder down to the computer's part: "reports/machines/ab12/" becomes "ab12".
        name.remove_prefix(std::min(listing.size(), name.size()));
        if (name.ends_with('/')) name.remove_suffix(1);
        out.unread.emplace_back(name);
    }

    std::vector<std::pair<std::string, MachineReport>> keyed;
    keyed.reserve(found.size());
    // std::move is only a cast here: the pair takes over the report after the lower-case name has
    // been made from it, whichever argument is evaluated first.
    for (auto& report : found) keyed.emplace_back(text::lower(report.machine_name), std::move(report));
    // Lower-case UTF-8 compared byte by byte is the order of the code points.
    std::ranges::stable_sort(keyed, {}, &std::pair<std::string, MachineReport>::first);
    out.machines.reserve(keyed.size());
    for (auto& [name, report] : keyed) out.machines.push_back(std::move(report));
    return out;
}

asio::awaitable<AppResult<MachineListing>> list_machines(runtime::Runtime& runtime, s3::Client client,
                                                         model::KelPlace place) {
    // The callable owns the client and the place, and it stays in the coroutine's frame until the
    // blocking work is done.
    auto work = [client = std::move(client), place = std::move(place)] { return list_machines_blocking(client, place); };
    co_return co_await runtime.blocking(work);
}

}  // namespace syncjobs::reporting
