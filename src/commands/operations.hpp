#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "credentials/profile.hpp"
#include "core/error.hpp"
#include "app/registry.hpp"
#include "s3/model.hpp"
#include "s3/object_acl.hpp"
#include "s3/request_error.hpp"
#include "util/json.hpp"

// Object operations other than listing and reading: metadata, permissions,
// copy, move, delete and content-type changes.
namespace commands::operations {

using s3::AclGrantHeaders;
using s3::classify_acl_error;
using s3::copy_acl_headers;
using s3::encode_object_tags;
using s3::s3_error_message;
using s3::Tag;
using s3::to_grants;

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

// The page names the profile it acted for; it must still be the active one.
[[nodiscard]] AppResult<void> validate_operation_profile(const std::optional<std::string>& expected_profile_id,
                                                         std::string_view active_profile_id);

// Refuses copying or moving a folder into its own subtree.
[[nodiscard]] AppResult<void> validate_folder_target(std::string_view source_bucket, std::string_view source_key,
                                                     std::string_view destination_bucket,
                                                     std::string_view destination_key);

// "{bucket}/{key}[?versionId={version}]" with key and version fully percent-encoded.
[[nodiscard]] std::string copy_source(std::string_view bucket, std::string_view key,
                                      const std::optional<std::string>& version_id);

// One of the seven canned ACL names, exactly.
[[nodiscard]] AppResult<std::string> parse_object_canned_acl(std::string_view text);

// A failed ACL write, explained when it is a known ACL refusal.
[[nodiscard]] AppError map_acl_error(const s3::Error& error);

// One batch delete of plain keys (callers pass at most 1,000), not quiet.
[[nodiscard]] s3::DeleteObjectsInput build_delete_request(const std::string& bucket,
                                                          const std::vector<std::string>& keys);
[[nodiscard]] AppResult<void> validate_delete_result(std::string_view bucket, const s3::DeleteObjectsOutput& answer);

// Looks the bucket's region up with the profile's own client and caches it;
// nothing when the lookup failed, an error when no client could be made.
[[nodiscard]] asio::awaitable<AppResult<std::optional<std::string>>> rediscover_bucket_region(
    run::App& app, const credentials::manager::Profile& profile, const std::string& bucket);

asio::awaitable<run::Outcome> get_object_metadata(run::App& app, run::Args args);
asio::awaitable<run::Outcome> get_object(run::App& app, run::Args args);

}  // namespace commands::operations
