#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "transfer/public_url.hpp"
#include "util/json.hpp"

namespace credentials::manager {

// An instant to the nanosecond, kept in UTC.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// "2024-05-01T10:20:30.500Z": seconds, then 3, 6 or 9 fraction digits when needed.
[[nodiscard]] std::string format_timestamp(Timestamp time, std::string_view offset = "Z");
// Any RFC 3339 date-time; the same instant in UTC.
[[nodiscard]] std::optional<Timestamp> parse_timestamp(std::string_view text);
[[nodiscard]] Timestamp now();

// AWS credentials from the process environment.
struct Environment {
    friend bool operator==(const Environment&, const Environment&) = default;
};
// A named profile of the local AWS configuration files; none means "default".
struct SharedConfig {
    std::optional<std::string> profile_name;
    friend bool operator==(const SharedConfig&, const SharedConfig&) = default;
};
// A static AWS access key.
struct Manual {
    std::string access_key_id;
    std::string secret_access_key;
    friend bool operator==(const Manual&, const Manual&) = default;
};
// A static access key for the S3-compatible service at endpoint_url.
struct CustomEndpoint {
    std::string endpoint_url;
    std::string access_key_id;
    std::string secret_access_key;
    friend bool operator==(const CustomEndpoint&, const CustomEndpoint&) = default;
};

using CredentialType = std::variant<Environment, SharedConfig, Manual, CustomEndpoint>;

[[nodiscard]] json::Result<CredentialType> credential_type_from_json(const json::Value& value);
// Never holds the secret access key.
[[nodiscard]] json::Ordered credential_type_to_json(const CredentialType& type);

// The secret of the kinds that carry one (Manual, CustomEndpoint), else nothing.
[[nodiscard]] std::string* secret_of(CredentialType& type);
[[nodiscard]] const std::string* secret_of(const CredentialType& type);
[[nodiscard]] const std::string* access_key_of(const CredentialType& type);
[[nodiscard]] inline bool has_secret(const CredentialType& type) { return secret_of(type) != nullptr; }

// One connection to an S3-compatible service.
struct Profile {
    transfer::public_url::PublicUrls public_urls;
    std::string id;
    std::optional<std::string> secret_ref;
    std::string name;
    CredentialType credential_type;
    std::optional<std::string> region;
    std::optional<bool> path_style;
    bool is_default = false;
    std::optional<Timestamp> created_at;
    std::optional<Timestamp> updated_at;

    // "{id}:{updated_at with a +00:00 offset}"; one version of this profile.
    [[nodiscard]] std::string cache_identity() const;
    // The keychain item that holds this profile's secret.
    [[nodiscard]] const std::string& secret_item_name() const { return secret_ref ? *secret_ref : id; }

    // The written form: without the secret access key.
    [[nodiscard]] json::Ordered to_json() const;
    [[nodiscard]] static json::Result<Profile> from_json(const json::Value& value);

    friend bool operator==(const Profile&, const Profile&) = default;
};

// The content of profiles.json.
struct ProfilesData {
    std::map<std::string, Profile> profiles;
    std::optional<std::string> active_profile_id;
    std::vector<std::string> pending_secret_deletions;

    [[nodiscard]] json::Ordered to_json() const;
    // The object form only; see read_profiles_file for the other accepted shapes.
    [[nodiscard]] static json::Result<ProfilesData> from_json(const json::Value& value);

    friend bool operator==(const ProfilesData&, const ProfilesData&) = default;
};

// Reads every shape profiles.json has had: the object with "profiles", a
// bare list of profiles, or an object from id to profile.
[[nodiscard]] json::Result<ProfilesData> read_profiles_file(const json::Value& value);

}  // namespace credentials::manager

namespace json {
template <>
struct Decoder<credentials::manager::Profile> {
    static Result<credentials::manager::Profile> decode(const Value& value) {
        return credentials::manager::Profile::from_json(value);
    }
};
}  // namespace json
