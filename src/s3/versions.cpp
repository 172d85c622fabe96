/*
 * Reads the version history of a single object key and decides whether a restore or an
 * unconditional rewrite may go ahead. Plain blocking functions do the work, and the coroutines at
 * the end hand them to the runtime. Every listing goes through read_page: page returns it to the
 * interface, while read_current asks it for one entry and check_restore builds on that. The
 * restore and rewrite checks both read the versioning state first and stop unless it is "Enabled".
 * Failures travel as AppError values, and the JSON functions carry cursors and guards to the
 * interface and back.
 */
#include "s3/versions.hpp"

#include <algorithm>

#include "core/runtime.hpp"

namespace s3::versions {

namespace {

using Cancel = std::shared_ptr<std::atomic<bool>>;

// Shared by both mismatch checks in check_restore: a different version or marker state, and a
// different ETag.
constexpr std::string_view history_changed = "Current version changed. Refresh history and confirm the restore again.";

// A kept entry with its time, which orders entries even when their texts
// differ in the number of fraction digits.
struct Entry {
    Version version;
    // Kept beside the version because Version::modified holds only the formatted text.
    std::optional<Timestamp> time;
};

// Builds the outgoing form of both versions and delete markers; a marker is passed with no size
// and no ETag.
Version make_version(std::string id, std::optional<bool> is_latest, bool is_delete_marker,
                     std::optional<std::int64_t> size, const std::optional<Timestamp>& modified,
                     std::optional<std::string> etag) {
    Version out;
    out.version_id = std::move(id);
    // A missing flag counts as not latest, so read_current reports no current version rather than
    // picking one.
    out.is_latest = is_latest.value_or(false);
    out.is_delete_marker = is_delete_marker;
    // The sign is tested before the cast, because -1 would otherwise turn into
    // 18446744073709551615.
    if (size && *size >= 0) out.size = static_cast<std::uint64_t>(*size);
    if (modified) out.modified = util::to_rfc3339(*modified, "Z");
    out.etag = std::move(etag);
    return out;
}

// Returns the provider's status text unchanged, apart from a missing or empty status, which
// becomes "Disabled". Callers compare it with "Enabled" exactly, so unknown text counts as not
// enabled.
AppResult<std::string> read_versioning(const Client& client, const std::string& bucket, const CallOptions& options) {
    auto answer = client.get_bucket_versioning(bucket, options);
    if (!answer)
        return std::unexpected(AppError::s3(
            "Cannot read bucket versioning. Check GetBucketVersioning permission and provider support: " +
            answer.error().report()));
    // A bucket that never had versioning answers without a status.
    if (!answer->status || answer->status->empty()) return std::string("Disabled");
    return *answer->status;
}

// Lists with the key as prefix, drops entries of other keys, merges versions with delete markers
// and sorts them, then works out whether another page of this key follows. The sort covers one
// page, not the whole history.
AppResult<Page> read_page(const Client& client, const std::string& bucket, const std::string& key,
                          const std::optional<Cursor>& cursor, int page_size, const CallOptions& options) {
    // Checked before any request: an empty key would be an empty prefix and match the whole
    // bucket.
    if (auto valid = validate_key(key); !valid) return std::unexpected(valid.error());
    // The cursor comes back from the interface, so it must name this same key and a version to
    // continue after.
    if (cursor && (cursor->key_marker != key || cursor->version_id_marker.empty()))
        return std::unexpected(AppError::config("Invalid history cursor. Load the history again."));

    // The page size limits what the provider lists before the filter below, so a page can hold
    // fewer entries. For key "a", an entry of "a/b" uses up a place and is then dropped.
    ListObjectVersionsInput input{.bucket = bucket, .prefix = key, .max_keys = page_size};
    if (cursor) {
        input.key_marker = cursor->key_marker;
        input.version_id_marker = cursor->version_id_marker;
    }
    auto answer = client.list_object_versions(input, options);
    if (!answer)
        return std::unexpected(AppError::s3("Cannot list versions. Check ListBucketVersions permission and provider support: " +
                                            answer.error().report()));

    // The prefix also matches longer keys; only this key's entries belong here.
    std::vector<Entry> entries;
    for (auto& v : answer->versions) {
        if (v.key != key) continue;
        auto id = required_id(v.version_id);
        // One entry without an ID fails the whole page instead of leaving a silent gap in the
        // history.
        if (!id) return std::unexpected(id.error());
        entries.push_back({make_version(std::move(*id), v.is_latest, false, v.size, v.last_modified, std::move(v.etag)),
                           v.last_modified});
    }
    // Delete markers arrive in a list of their own, so their place among the versions is known
    // only after the sort.
    for (auto& m : answer->delete_markers) {
        if (m.key != key) continue;
        auto id = required_id(m.version_id);
        if (!id) return std::unexpected(id.error());
        entries.push_back({make_version(std::move(*id), m.is_latest, true, std::nullopt, m.last_modified, std::nullopt),
                           m.last_modified});
    }
    // Order: the latest entry, then dated entries from newest to oldest, then undated ones. Once
    // the has_value test has passed, either both entries have a time or neither has, so reading
    // b.time after checking a.time is enough.
    std::ranges::stable_sort(entries, [](const Entry& a, const Entry& b) {
        if (a.version.is_latest != b.version.is_latest) return a.version.is_latest;
        if (a.time.has_value() != b.time.has_value()) return a.time.has_value();
        if (a.time && *a.time != *b.time) return *a.time > *b.time;
        // Equal or missing times fall back to the ID. This says nothing about age, but gives the
        // same order on every load.
        return a.version.version_id < b.version.version_id;
    });

    Page out;
    out.versions.reserve(entries.size());
    for (auto& entry : entries) out.versions.push_back(std::move(entry.version));
    // A missing truncation flag is taken as the end of the listing.
    if (!answer->is_truncated.value_or(false)) return out;

    const auto& next_key = answer->next_key_marker;
    if (!next_key || next_key->empty()) return std::unexpected(AppError::s3("Incomplete history: missing key marker."));
    // For key "b", a marker of "a" is an error, "b/1" means this key is finished, and "b" itself
    // means more of its versions follow.
    if (*next_key < key) return std::unexpected(AppError::s3("History cursor moved backwards."));
    if (*next_key != key) return out;  // the listing has moved past this key
    auto next_id = required_id(answer->next_version_id_marker);
    if (!next_id) return std::unexpected(next_id.error());
    Cursor next{key, std::move(*next_id)};
    // Following the same cursor again would fetch the same page without end.
    if (cursor && next == *cursor) return std::unexpected(AppError::s3("History cursor repeated. Refresh the history."));
    out.next = std::move(next);
    return out;
}

// Asks for a single entry, relying on S3 listing the exact key before longer ones and its newest
// version first. If that entry is not marked latest, the result is an error, not a guess.
AppResult<Version> read_current(const Client& client, const std::string& bucket, const std::string& key,
                                const CallOptions& options) {
    auto listed = read_page(client, bucket, key, std::nullopt, 1, options);
    if (!listed) return std::unexpected(listed.error());
    std::optional<Version> latest;
    for (auto& version : listed->versions) {
        if (!version.is_latest) continue;
        // Reached when the provider sends more entries than the one asked for and marks several as
        // latest.
        if (latest) return std::unexpected(AppError::s3("Provider returned multiple current versions."));
        latest = std::move(version);
    }
    if (!latest)
        return std::unexpected(AppError::s3("Current version is unavailable. Refresh history before restoring."));
    return *std::move(latest);
}

// Compares the live state with what the user saw, without changing anything. The steps run from
// bucket state to version to ETag, and the first mismatch ends the check.
AppResult<void> check_restore(const Client& client, const std::string& bucket, const std::string& key,
                              const RestoreGuard& guard, const Cancel& cancel) {
    const CallOptions options{.cancel = cancel};
    auto state = read_versioning(client, bucket, options);
    if (!state) return std::unexpected(state.error());
    // "Suspended" is refused too: a write in that state replaces the "null" version instead of
    // keeping it.
    if (*state != "Enabled")
        return std::unexpected(AppError::config("Restore requires enabled bucket versioning. Nothing was restored."));
    auto now = read_current(client, bucket, key, options);
    if (!now) return std::unexpected(now.error());
    if (now->version_id != guard.current_version || now->is_delete_marker != guard.deleted)
        return std::unexpected(AppError::config(std::string(history_changed)));
    // A delete marker has no ETag, so matching ID and marker state are enough here.
    if (now->is_delete_marker) return {};
    if (now->etag != guard.current_etag) return std::unexpected(AppError::config(std::string(history_changed)));
    // The ETags are equal by now, so an empty guard value means the current object has none
    // either. Without this test two missing ETags would pass as a match.
    if (!guard.current_etag || guard.current_etag->empty())
        return std::unexpected(AppError::s3("Current object has no ETag; safe restore is unavailable."));
    return {};
}

// Made outside the coroutine: g++ 12 mishandles captures of lambdas made inside one.
auto restore_check_call(Client client, std::string bucket, std::string key, RestoreGuard guard) {
    // The closure owns its client, names and guard, so it refers to nothing in the caller's frame.
    // The cancel flag is its argument and reaches each request through CallOptions.
    return [client = std::move(client), bucket = std::move(bucket), key = std::move(key),
            guard = std::move(guard)](Cancel cancel) { return check_restore(client, bucket, key, guard, cancel); };
}

// False is a normal answer meaning the write must not be repeated; an error means the question
// could not be settled.
AppResult<bool> check_rewrite(const Client& client, const std::string& bucket, const std::string& key,
                              const std::string& etag, const Cancel& cancel) {
    const CallOptions options{.cancel = cancel};
    auto state = read_versioning(client, bucket, options);
    if (!state) return std::unexpected(state.error());
    if (*state != "Enabled") return false;
    auto head = client.head_object(HeadObjectInput{bucket, key}, options);
    // Tested before the general failure: a missing object is a plain "no", since there is nothing
    // left with the expected ETag.
    if (!head && head.error().status() == 404) return false;
    if (!head) return std::unexpected(AppError::s3("Cannot check the object again: " + head.error().report()));
    // Both sides go through unquoted_etag, so a difference in quoting does not count as a change.
    // An answer without an ETag gives false.
    return head->etag && unquoted_etag(*head->etag) == unquoted_etag(etag);
}

auto rewrite_check_call(Client client, std::string bucket, std::string key, std::string etag) {
    return [client = std::move(client), bucket = std::move(bucket), key = std::move(key),
            etag = std::move(etag)](Cancel cancel) { return check_rewrite(client, bucket, key, etag, cancel); };
}

}  // namespace

// Missing size, time and ETag are written as null, so the set of fields is the same for versions
// and delete markers.
json::Ordered Version::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["version_id"] = version_id;
    out["is_latest"] = is_latest;
    out["is_delete_marker"] = is_delete_marker;
    out["size"] = json::or_null(size);
    out["modified"] = json::or_null(modified);
    out["etag"] = json::or_null(etag);
    return out;
}

json::Ordered Cursor::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["key_marker"] = key_marker;
    out["version_id_marker"] = version_id_marker;
    return out;
}

// Checks only that both fields are there with the right type; read_page later checks that they fit
// the requested key.
json::Result<Cursor> Cursor::from_json(const json::Value& value) {
    auto fields = json::Fields::of(value, "struct Cursor");
    if (!fields) return std::unexpected(fields.error());
    auto key_marker = fields->required<std::string>("key_marker");
    if (!key_marker) return std::unexpected(key_marker.error());
    auto version_id_marker = fields->required<std::string>("version_id_marker");
    if (!version_id_marker) return std::unexpected(version_id_marker.error());
    return Cursor{std::move(*key_marker), std::move(*version_id_marker)};
}

json::Ordered History::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["versioning"] = versioning;
    json::Ordered list = json::Ordered::array();
    for (const auto& version : versions) list.push_back(version.to_json());
    out["versions"] = std::move(list);
    // Null tells the interface that no further page follows.
    out["next"] = next ? next->to_json() : json::Ordered(nullptr);
    return out;
}

json::Ordered RestoreGuard::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["current_version"] = current_version;
    out["current_etag"] = json::or_null(current_etag);
    out["deleted"] = deleted;
    return out;
}

json::Result<RestoreGuard> RestoreGuard::from_json(const json::Value& value) {
    auto fields = json::Fields::of(value, "struct RestoreGuard");
    if (!fields) return std::unexpected(fields.error());
    auto version = fields->required<std::string>("current_version");
    if (!version) return std::unexpected(version.error());
    // Optional because a delete marker has no ETag. For a live object check_restore still refuses
    // a guard without one.
    auto etag = fields->optional<std::string>("current_etag");
    if (!etag) return std::unexpected(etag.error());
    auto deleted = fields->required<bool>("deleted");
    if (!deleted) return std::unexpected(deleted.error());
    return RestoreGuard{std::move(*version), std::move(*etag), *deleted};
}

// The limit counts bytes, not characters: a key of 600 two-byte UTF-8 letters is 1,200 bytes and
// is refused.
AppResult<void> validate_key(std::string_view key) {
    if (key.empty() || key.size() > 1'024)
        return std::unexpected(AppError::config("Enter an exact object key of 1 to 1,024 bytes."));
    return {};
}

// Used for listed entries and for the next-page marker alike; missing and empty IDs are treated
// the same.
AppResult<std::string> required_id(const std::optional<std::string>& id) {
    if (!id || id->empty()) return std::unexpected(AppError::s3("Provider returned a version without an ID."));
    return *id;
}

// The bucket is taken by value and lives in the coroutine frame, but runtime and client are
// references and must outlive the awaited call.
asio::awaitable<AppResult<std::string>> versioning_state(runtime::Runtime& runtime, const Client& client,
                                                         std::string bucket) {
    auto call = [&] { return read_versioning(client, bucket, {}); };
    co_return co_await runtime.blocking(call);
}

asio::awaitable<AppResult<Page>> page(runtime::Runtime& runtime, const Client& client, std::string bucket,
                                      std::string key, std::optional<Cursor> cursor, int page_size) {
    // Capturing by reference works because the frame holding the arguments stays alive while this
    // coroutine waits.
    auto call = [&] { return read_page(client, bucket, key, cursor, page_size, {}); };
    co_return co_await runtime.blocking(call);
}

asio::awaitable<AppResult<Version>> current(runtime::Runtime& runtime, const Client& client, std::string bucket,
                                            std::string key) {
    auto call = [&] { return read_current(client, bucket, key, {}); };
    co_return co_await runtime.blocking(call);
}

// Two layers of result come back: the outer one is empty when the limit passed, the inner one is
// check_restore's own verdict.
asio::awaitable<AppResult<void>> validate_restore(runtime::Runtime& runtime, const Client& client, std::string bucket,
                                                  std::string key, RestoreGuard guard,
                                                  std::chrono::steady_clock::duration limit) {
    auto call = restore_check_call(client, std::move(bucket), std::move(key), std::move(guard));  // named: see above
    auto checked = co_await runtime.blocking_within(limit, std::move(call));
    if (!checked) co_return std::unexpected(AppError::s3("Checking restore safety timed out."));
    co_return std::move(*checked);
}

// A time-out is reported as an error, not as false, so the caller can tell "not allowed" from "not
// known".
asio::awaitable<AppResult<bool>> may_rewrite_unconditionally(runtime::Runtime& runtime, const Client& client,
                                                             std::string bucket, std::string key, std::string etag,
                                                             std::chrono::steady_clock::duration limit) {
    auto call = rewrite_check_call(client, std::move(bucket), std::move(key), std::move(etag));  // named: see above
    auto checked = co_await runtime.blocking_within(limit, std::move(call));
    if (!checked) co_return std::unexpected(AppError::s3("Checking the object again timed out."));
    co_return std::move(*checked);
}

}  // namespace s3::versions
