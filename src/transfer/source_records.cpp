/*
 * Converts the source records of URL imports, syncs and remote copies to and from JSON, so that a
 * queued job can be stored and loaded again. Each to_json has a from_json that reads the same key
 * names, so a key must be changed in both. Reading goes through a RecordReader, which keeps the
 * first failure and skips the remaining fields, so errors are looked at once, in finish.
 */
#include "transfer/source_records.hpp"

#include "transfer/record_reader.hpp"

namespace transfer::url_import {

json::Ordered UrlSource::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["max_attempts"] = max_attempts;
    out["max_bytes"] = max_bytes;
    // An unset optional is written as null, so the key is present either way.
    out["sha256"] = json::or_null(sha256);
    out["expected_etag"] = json::or_null(expected_etag);
    out["profile_identity"] = profile_identity;
    return out;
}

json::Result<UrlSource> UrlSource::from_json(const json::Value& value) {
    auto fields = json::Fields::of(value, "struct UrlSource");
    if (!fields) return std::unexpected(fields.error());
    UrlSource source;
    // The reader keeps a reference to the fields, so they must outlive it.
    RecordReader read(*fields);
    // The type is spelled out because the literal 3 is an int and would clash with the deduced
    // uint8_t. A record without this field gets 3 attempts.
    read.or_default<std::uint8_t>("max_attempts", source.max_attempts, 3);
    read.required("max_bytes", source.max_bytes);
    read.optional("sha256", source.sha256);
    read.optional("expected_etag", source.expected_etag);
    read.required("profile_identity", source.profile_identity);
    // Gives the record only if every read succeeded, so a partly filled one never gets out.
    return read.finish(std::move(source));
}

}  // namespace transfer::url_import

namespace transfer::sync {

json::Ordered SyncSource::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["profile_identity"] = profile_identity;
    out["root"] = root;
    out["relative"] = relative;
    out["sha256"] = sha256;
    out["size"] = size;
    out["expected_etag"] = json::or_null(expected_etag);
    return out;
}

json::Result<SyncSource> SyncSource::from_json(const json::Value& value) {
    auto fields = json::Fields::of(value, "struct SyncSource");
    if (!fields) return std::unexpected(fields.error());
    SyncSource source;
    RecordReader read(*fields);
    read.required("profile_identity", source.profile_identity);
    read.required("root", source.root);
    read.required("relative", source.relative);
    // Required here, whereas a URL import may go without a checksum. A sync record lacking it
    // fails to load.
    read.required("sha256", source.sha256);
    read.required("size", source.size);
    read.optional("expected_etag", source.expected_etag);
    return read.finish(std::move(source));
}

}  // namespace transfer::sync

namespace transfer::remote {

// These are the values a later run compares against: validate_profiles uses the two identities,
// and read_source uses the ETag, size and version.
json::Ordered RemoteSource::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["profile_id"] = profile_id;
    out["profile_identity"] = profile_identity;
    out["destination_identity"] = destination_identity;
    out["bucket"] = bucket;
    out["region"] = region;
    out["key"] = key;
    out["etag"] = etag;
    out["version_id"] = json::or_null(version_id);
    out["size"] = size;
    return out;
}

json::Result<RemoteSource> RemoteSource::from_json(const json::Value& value) {
    auto fields = json::Fields::of(value, "struct RemoteSource");
    if (!fields) return std::unexpected(fields.error());
    RemoteSource source;
    RecordReader read(*fields);
    read.required("profile_id", source.profile_id);
    read.required("profile_identity", source.profile_identity);
    read.required("destination_identity", source.destination_identity);
    read.required("bucket", source.bucket);
    read.required("region", source.region);
    read.required("key", source.key);
    read.required("etag", source.etag);
    // May be unset, in which case the read asks for no particular version and relies on the ETag.
    read.optional("version_id", source.version_id);
    read.required("size", source.size);
    return read.finish(std::move(source));
}

}  // namespace transfer::remote
