#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "credentials/profile.hpp"
#include "core/error.hpp"
#include "util/json.hpp"

// Where the content of the special uploads comes from, and what it must still
// match when the job runs. Each record has a part that lives only in memory,
// so a job read back after a restart can be told from one queued in this run.
namespace transfer::url_import {

struct UrlSource {
    std::uint8_t max_attempts = 3;
    std::uint64_t max_bytes = 0;
    std::optional<std::string> sha256;
    std::optional<std::string> expected_etag;
    std::string profile_identity;
    // In memory only: empty after a restart.
    std::string url;
    std::map<std::string, std::string> headers;

    [[nodiscard]] json::Ordered to_json() const;
    [[nodiscard]] static json::Result<UrlSource> from_json(const json::Value& value);
};

}  // namespace transfer::url_import

namespace transfer::sync {

struct SyncSource {
    std::string profile_identity;
    std::string root;
    std::string relative;
    std::string sha256;
    std::uint64_t size = 0;
    std::optional<std::string> expected_etag;
    // In memory only: true for a source previewed in this run.
    bool previewed = false;

    [[nodiscard]] json::Ordered to_json() const;
    [[nodiscard]] static json::Result<SyncSource> from_json(const json::Value& value);
};

}  // namespace transfer::sync

namespace transfer::remote {

struct RemoteSource {
    std::string profile_id;
    std::string profile_identity;
    std::string destination_identity;
    std::string bucket;
    std::string region;
    std::string key;
    std::string etag;
    std::optional<std::string> version_id;
    std::uint64_t size = 0;
    // In memory only: true for a source prepared in this run.
    bool prepared = false;

    // Both profiles must be the unedited ones the job was prepared with, in this run.
    [[nodiscard]] AppResult<void> validate_profiles(const credentials::manager::Profile& source,
                                                    const credentials::manager::Profile& destination) const;

    [[nodiscard]] json::Ordered to_json() const;
    [[nodiscard]] static json::Result<RemoteSource> from_json(const json::Value& value);
};

}  // namespace transfer::remote

namespace json {
template <>
struct Decoder<transfer::url_import::UrlSource> {
    static Result<transfer::url_import::UrlSource> decode(const Value& v) {
        return transfer::url_import::UrlSource::from_json(v);
    }
};
template <>
struct Decoder<transfer::sync::SyncSource> {
    static Result<transfer::sync::SyncSource> decode(const Value& v) { return transfer::sync::SyncSource::from_json(v); }
};
template <>
struct Decoder<transfer::remote::RemoteSource> {
    static Result<transfer::remote::RemoteSource> decode(const Value& v) {
        return transfer::remote::RemoteSource::from_json(v);
    }
};
}  // namespace json
