#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "util/json.hpp"

// Object operations other than listing and reading: metadata, permissions,
// copy, move, delete and content-type changes.
namespace commands::operations {

struct ObjectMetadata {
    std::string key;
    std::int64_t size = 0;
    std::optional<std::string> last_modified;
    std::optional<std::string> content_type;
    std::optional<std::string> e_tag;
    std::optional<std::string> storage_class;
    std::map<std::string, std::string> user_metadata;
};
void to_json(json::Ordered& out, const ObjectMetadata& metadata);

struct ObjectAclGrant {
    std::optional<std::string> grantee_type;
    std::optional<std::string> display_name;
    std::optional<std::string> id;
    std::optional<std::string> uri;
    std::optional<std::string> email_address;
    std::optional<std::string> permission;
};
void to_json(json::Ordered& out, const ObjectAclGrant& grant);

struct ObjectPermissions {
    std::string key;
    bool is_folder = false;
    std::string status;
    std::optional<std::string> message;
    std::optional<std::string> owner_display_name;
    std::optional<std::string> owner_id;
    std::vector<ObjectAclGrant> grants;
    std::uint64_t target_count = 0;
};
void to_json(json::Ordered& out, const ObjectPermissions& permissions);

struct SetObjectPermissionsResult {
    std::uint64_t affected_count = 0;
};
void to_json(json::Ordered& out, const SetObjectPermissionsResult& result);

struct Tag {
    std::string key;
    std::string value;
};

// The page names the profile it acted for; it must still be the active one.
[[nodiscard]] AppResult<void> validate_operation_profile(const std::optional<std::string>& expected_profile_id,
                                                         std::string_view active_profile_id);

// Refuses copying or moving a folder into its own subtree.
[[nodiscard]] AppResult<void> validate_folder_target(std::string_view source_bucket, std::string_view source_key,
                                                     std::string_view destination_bucket,
                                                     std::string_view destination_key);

// The value of the tagging header for a tag set, or nothing when it is empty.
[[nodiscard]] std::optional<std::string> encode_object_tags(const std::vector<Tag>& tags);

// "{bucket}/{key}[?versionId={version}]" with key and version fully percent-encoded.
[[nodiscard]] std::string copy_source(std::string_view bucket, std::string_view key,
                                      const std::optional<std::string>& version_id);

// One of the seven canned ACL names, exactly.
[[nodiscard]] AppResult<std::string> parse_object_canned_acl(std::string_view text);

// ("unsupported" | "access_denied", message to show) for ACL failures worth explaining.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> classify_acl_error(std::string_view error_text);

}  // namespace commands::operations
