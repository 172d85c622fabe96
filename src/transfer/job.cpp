/*
 * Builds queue jobs and converts them, with their status and type, to JSON and back. A job starts
 * in create, may be given a group, and is written whole by to_json; from_json reads the same keys
 * into a fresh job. transfer_event writes a smaller object from the same job, holding its progress
 * and state. The names written for a status or type are the ones the readers compare against, so a
 * change to a name or key has to be made on both sides or stored records stop loading.
 */
#include "transfer/job.hpp"

#include <chrono>
#include <cmath>

#include "transfer/record_reader.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace transfer {

namespace {

// These names go into the JSON and are matched again by TransferStatus::from_json, so they are
// part of the stored format and not just display text.
constexpr std::string_view status_name(TransferStatus::Kind kind) {
    switch (kind) {
        case TransferStatus::Kind::Pending: return "Pending";
        case TransferStatus::Kind::InProgress: return "InProgress";
        case TransferStatus::Kind::Completed: return "Completed";
        case TransferStatus::Kind::Failed: return "Failed";
        case TransferStatus::Kind::Paused: return "Paused";
        case TransferStatus::Kind::Cancelled: return "Cancelled";
    }
    // Reached only by a value outside the enumerators; without it the function could run off its
    // end.
    return "Pending";
}

json::Ordered type_json(TransferType type) { return type == TransferType::Upload ? "Upload" : "Download"; }

template <class T>
json::Ordered optional_record(const std::optional<T>& record) {
    // An absent record becomes an explicit null, so its key is still present in the job's JSON.
    return record ? record->to_json() : json::Ordered(nullptr);
}

}  // namespace

std::int64_t now_ms() {
    using namespace std::chrono;
    // Wall-clock time since the Unix epoch, which can jump when the system clock is set; suited to
    // timestamps, not to measuring durations.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string TransferStatus::diagnostic() const {
    std::string out(status_name(kind));
    // The text goes through the JSON writer, so quotes inside it come out escaped: a failure of no
    // "x" gives Failed("no \"x\"").
    if (kind == Kind::Failed) out += "(" + json::dump_compact(json::Value(failure)) + ")";
    return out;
}

// A status without data is a plain string such as "Paused"; a failure is an object with one key,
// such as {"Failed":"timeout"}.
json::Ordered TransferStatus::to_json() const {
    if (kind != Kind::Failed) return json::Ordered(std::string(status_name(kind)));
    json::Ordered out = json::Ordered::object();
    out["Failed"] = failure;
    return out;
}

json::Result<TransferStatus> TransferStatus::from_json(const json::Value& value) {
    if (value.is_string()) {
        const auto text = value.get<std::string>();
        // Failed is left out because it has to carry its text: a bare "Failed" string ends in the
        // error below, and only the object form is accepted.
        for (auto kind : {Kind::Pending, Kind::InProgress, Kind::Completed, Kind::Paused, Kind::Cancelled})
            if (text == status_name(kind)) return TransferStatus{kind, {}};
        return std::unexpected(json::Error{"unknown variant `" + text +
                                           "`, expected one of `Pending`, `InProgress`, `Completed`, `Failed`, "
                                           "`Paused`, `Cancelled`"});
    }
    // Exactly one key is allowed, so an object with "Failed" and anything beside it is refused as
    // an invalid type.
    if (value.is_object() && value.size() == 1 && value.contains("Failed")) {
        auto text = json::decode<std::string>(value["Failed"]);
        if (!text) return std::unexpected(text.error());
        return failed(std::move(*text));
    }
    return std::unexpected(json::invalid_type(value, "enum TransferStatus"));
}

TransferJob TransferJob::create(TransferType type, std::string profile_id, std::string bucket,
                                std::optional<std::string> bucket_region, std::string key,
                                const std::filesystem::path& local_path, std::uint64_t total_bytes) {
    // Whatever is not set below keeps its default: the job is Pending with zero bytes processed,
    // belongs to no group and has its own new progress counter.
    TransferJob job;
    job.id = util::uuid_v4();
    job.profile_id = std::move(profile_id);
    job.bucket = std::move(bucket);
    job.bucket_region = std::move(bucket_region);
    job.key = std::move(key);
    job.local_path = util::utf8_lossy(local_path.string());
    job.transfer_type = type;
    job.total_bytes = total_bytes;
    job.created_at = now_ms();
    return job;
}

// Callable only on a temporary or moved job, as in create(...).with_group(...), because the job is
// moved out into the result.
TransferJob TransferJob::with_group(std::string group_id, std::string name) && {
    parent_group_id = std::move(group_id);
    group_name = std::move(name);
    return std::move(*this);
}

// The first record present decides, in this order, and those after it are not looked at. With no
// record there is no ETag to match.
std::optional<std::string> TransferJob::destination_etag() const {
    if (url_import) return url_import->expected_etag;
    if (restore_guard) return restore_guard->current_etag;
    if (sync_source) return sync_source->expected_etag;
    return std::nullopt;
}

// The progress counter and the download destination are left out, so a job read back has a new
// counter and no destination.
json::Ordered TransferJob::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["url_import"] = optional_record(url_import);
    out["multipart"] = optional_record(multipart);
    out["phase"] = json::or_null(phase);
    out["id"] = id;
    out["profile_id"] = profile_id;
    out["bucket"] = bucket;
    out["bucket_region"] = json::or_null(bucket_region);
    out["key"] = key;
    out["local_path"] = local_path;
    out["download_part"] = json::or_null(download_part);
    out["sync_source"] = optional_record(sync_source);
    out["remote_source"] = optional_record(remote_source);
    out["restore_guard"] = optional_record(restore_guard);
    out["bandwidth_limit"] = json::or_null(bandwidth_limit);
    out["transfer_type"] = type_json(transfer_type);
    out["status"] = status.to_json();
    out["total_bytes"] = total_bytes;
    out["processed_bytes"] = processed_bytes;
    // JSON has no form for NaN or infinity, so such a speed is written as null.
    out["bytes_per_second"] = std::isfinite(bytes_per_second) ? json::Ordered(bytes_per_second) : json::Ordered(nullptr);
    out["created_at"] = created_at;
    out["finished_at"] = json::or_null(finished_at);
    out["parent_group_id"] = json::or_null(parent_group_id);
    out["group_name"] = json::or_null(group_name);
    out["is_group_root"] = is_group_root;
    return out;
}

json::Result<TransferJob> TransferJob::from_json(const json::Value& value) {
    auto fields = json::Fields::of(value, "struct TransferJob");
    if (!fields) return std::unexpected(fields.error());
    TransferJob job;
    // The reads below fill the job without being checked one by one; finish gives either the job
    // or an error, so the job must not be used before it.
    RecordReader read(*fields);
    read.optional("url_import", job.url_import);
    read.optional("multipart", job.multipart);
    read.optional("phase", job.phase);
    read.required("id", job.id);
    read.required("profile_id", job.profile_id);
    read.required("bucket", job.bucket);
    read.optional("bucket_region", job.bucket_region);
    read.required("key", job.key);
    read.required("local_path", job.local_path);
    read.optional("download_part", job.download_part);
    read.optional("sync_source", job.sync_source);
    read.optional("remote_source", job.remote_source);
    read.optional("restore_guard", job.restore_guard);
    read.optional("bandwidth_limit", job.bandwidth_limit);
    read.required("transfer_type", job.transfer_type);
    read.required("status", job.status);
    read.required("total_bytes", job.total_bytes);
    read.required("processed_bytes", job.processed_bytes);
    // The only field read with a fallback value, 0.0, matching the speed a new job starts with.
    read.or_default("bytes_per_second", job.bytes_per_second, 0.0);
    read.required("created_at", job.created_at);
    read.optional("finished_at", job.finished_at);
    read.optional("parent_group_id", job.parent_group_id);
    read.optional("group_name", job.group_name);
    read.required("is_group_root", job.is_group_root);
    return read.finish(std::move(job));
}

// The id is sent as "job_id" here but stored as "id" in the full record, so this object cannot be
// read back by TransferJob::from_json.
json::Ordered transfer_event(const TransferJob& job) {
    json::Ordered out = json::Ordered::object();
    out["phase"] = json::or_null(job.phase);
    out["job_id"] = job.id;
    out["bytes_per_second"] = std::isfinite(job.bytes_per_second) ? json::Ordered(job.bytes_per_second)
                                                                  : json::Ordered(nullptr);
    out["processed_bytes"] = job.processed_bytes;
    out["total_bytes"] = job.total_bytes;
    out["status"] = job.status.to_json();
    out["finished_at"] = json::or_null(job.finished_at);
    return out;
}

}  // namespace transfer

namespace json {

// Matching is exact: "upload" is reported as an unknown variant. A value that is not a string,
// such as 3, equals neither name and gets the invalid type error; the is_string check must come
// before the text is taken out for the message.
Result<transfer::TransferType> Decoder<transfer::TransferType>::decode(const Value& value) {
    if (value == "Upload") return transfer::TransferType::Upload;
    if (value == "Download") return transfer::TransferType::Download;
    if (value.is_string())
        return std::unexpected(
            Error{"unknown variant `" + value.get<std::string>() + "`, expected `Upload` or `Download`"});
    return std::unexpected(invalid_type(value, "enum TransferType"));
}

}  // namespace json
