#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "s3/s3_client.hpp"
#include "util/json.hpp"

namespace runtime {
class Runtime;
}

// The version history of one object key, and the check that a restore still
// replaces the version the user saw as current.
namespace s3::versions {

// Entries per history request.
inline constexpr int history_page_size = 100;
inline constexpr std::chrono::seconds restore_check_limit{60};

struct Version {
    std::string version_id;
    bool is_latest = false;
    bool is_delete_marker = false;
    std::optional<std::uint64_t> size;    // none for delete markers and negative sizes
    std::optional<std::string> modified;  // RFC 3339, UTC, "Z"
    std::optional<std::string> etag;      // as the provider gave it, quotes included

    [[nodiscard]] json::Ordered to_json() const;
    friend bool operator==(const Version&, const Version&) = default;
};

// Where the next history page starts; the interface keeps it and sends it back.
struct Cursor {
    std::string key_marker;
    std::string version_id_marker;

    [[nodiscard]] json::Ordered to_json() const;
    [[nodiscard]] static json::Result<Cursor> from_json(const json::Value& value);
    friend bool operator==(const Cursor&, const Cursor&) = default;
};

struct History {
    std::string versioning;
    std::vector<Version> versions;
    std::optional<Cursor> next;

    [[nodiscard]] json::Ordered to_json() const;
};

// What the user saw as current when asking for a restore.
struct RestoreGuard {
    std::string current_version;
    std::optional<std::string> current_etag;
    bool deleted = false;

    [[nodiscard]] json::Ordered to_json() const;
    [[nodiscard]] static json::Result<RestoreGuard> from_json(const json::Value& value);
    friend bool operator==(const RestoreGuard&, const RestoreGuard&) = default;
};

// One page of a key's history: newest first, the current entry at the top.
struct Page {
    std::vector<Version> versions;
    std::optional<Cursor> next;
};

// A key of 1 to 1,024 bytes, taken exactly as given.
[[nodiscard]] AppResult<void> validate_key(std::string_view key);
[[nodiscard]] AppResult<std::string> required_id(const std::optional<std::string>& id);

// "Enabled", "Suspended", "Disabled" (never enabled), or the provider's own text.
[[nodiscard]] asio::awaitable<AppResult<std::string>> versioning_state(runtime::Runtime& runtime, const Client& client,
                                                                      std::string bucket);
[[nodiscard]] asio::awaitable<AppResult<Page>> page(runtime::Runtime& runtime, const Client& client,
                                                    std::string bucket, std::string key, std::optional<Cursor> cursor,
                                                    int page_size);
// The entry marked latest; it may be a delete marker.
[[nodiscard]] asio::awaitable<AppResult<Version>> current(runtime::Runtime& runtime, const Client& client,
                                                          std::string bucket, std::string key);
// Passes only when versioning is on and the current entry is still the one
// the guard names; runs within `limit`.
[[nodiscard]] asio::awaitable<AppResult<void>> validate_restore(
    runtime::Runtime& runtime, const Client& client, std::string bucket, std::string key, RestoreGuard guard,
    std::chrono::steady_clock::duration limit = restore_check_limit);

// RGW answers 412 to every If-Match on PutObject in a versioned bucket, even a matching one.
// After a 412, true when the write may go once more without the condition: versioning is
// enabled, so the object it replaces stays as an older version, and the object still has
// `etag`. False means the 412 stands.
[[nodiscard]] asio::awaitable<AppResult<bool>> may_rewrite_unconditionally(
    runtime::Runtime& runtime, const Client& client, std::string bucket, std::string key, std::string etag,
    std::chrono::steady_clock::duration limit = restore_check_limit);

}  // namespace s3::versions

namespace json {
template <>
struct Decoder<s3::versions::Cursor> {
    static Result<s3::versions::Cursor> decode(const Value& value) { return s3::versions::Cursor::from_json(value); }
};
template <>
struct Decoder<s3::versions::RestoreGuard> {
    static Result<s3::versions::RestoreGuard> decode(const Value& value) {
        return s3::versions::RestoreGuard::from_json(value);
    }
};
}  // namespace json
