#include "commands/operations.hpp"

#include <array>

#include "util/percent.hpp"
#include "util/text.hpp"

namespace commands::operations {

namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    for (const auto needle : needles)
        if (text.find(needle) != std::string_view::npos) return true;
    return false;
}

}  // namespace

void to_json(json::Ordered& out, const ObjectMetadata& metadata) {
    out = json::Ordered::object();
    out["key"] = metadata.key;
    out["size"] = metadata.size;
    out["last_modified"] = json::or_null(metadata.last_modified);
    out["content_type"] = json::or_null(metadata.content_type);
    out["e_tag"] = json::or_null(metadata.e_tag);
    out["storage_class"] = json::or_null(metadata.storage_class);
    out["user_metadata"] = json::Ordered::object();
    for (const auto& [name, value] : metadata.user_metadata) out["user_metadata"][name] = value;
}

void to_json(json::Ordered& out, const ObjectAclGrant& grant) {
    out = json::Ordered::object();
    out["grantee_type"] = json::or_null(grant.grantee_type);
    out["display_name"] = json::or_null(grant.display_name);
    out["id"] = json::or_null(grant.id);
    out["uri"] = json::or_null(grant.uri);
    out["email_address"] = json::or_null(grant.email_address);
    out["permission"] = json::or_null(grant.permission);
}

void to_json(json::Ordered& out, const ObjectPermissions& permissions) {
    out = json::Ordered::object();
    out["key"] = permissions.key;
    out["is_folder"] = permissions.is_folder;
    out["status"] = permissions.status;
    out["message"] = json::or_null(permissions.message);
    out["owner_display_name"] = json::or_null(permissions.owner_display_name);
    out["owner_id"] = json::or_null(permissions.owner_id);
    out["grants"] = permissions.grants;
    out["target_count"] = permissions.target_count;
}

void to_json(json::Ordered& out, const SetObjectPermissionsResult& result) {
    out = json::Ordered::object();
    out["affected_count"] = result.affected_count;
}

AppResult<void> validate_operation_profile(const std::optional<std::string>& expected_profile_id,
                                           std::string_view active_profile_id) {
    if (expected_profile_id && *expected_profile_id == active_profile_id) return {};
    return std::unexpected(AppError::config("The active profile changed. Copy or select the items again."));
}

AppResult<void> validate_folder_target(std::string_view source_bucket, std::string_view source_key,
                                       std::string_view destination_bucket, std::string_view destination_key) {
    if (source_bucket != destination_bucket || source_key.empty() || !source_key.ends_with('/')) return {};
    std::string destination(destination_key);
    if (destination.empty() || !destination.ends_with('/')) destination += '/';
    if (!destination.starts_with(source_key)) return {};
    return std::unexpected(AppError::config("Cannot copy or move folder '" + std::string(source_key) +
                                            "' into its own subtree '" + std::string(destination_key) + "'"));
}

std::optional<std::string> encode_object_tags(const std::vector<Tag>& tags) {
    if (tags.empty()) return std::nullopt;
    std::string out;
    for (const auto& tag : tags) {
        if (!out.empty()) out += '&';
        out += util::percent_encode(tag.key) + "=" + util::percent_encode(tag.value);
    }
    return out;
}

std::string copy_source(std::string_view bucket, std::string_view key, const std::optional<std::string>& version_id) {
    std::string out = std::string(bucket) + "/" + util::percent_encode(key);
    if (version_id) out += "?versionId=" + util::percent_encode(*version_id);
    return out;
}

AppResult<std::string> parse_object_canned_acl(std::string_view text) {
    static constexpr std::array<std::string_view, 7> accepted{
        "private",           "public-read",       "public-read-write",        "authenticated-read",
        "aws-exec-read",     "bucket-owner-read", "bucket-owner-full-control",
    };
    for (const auto name : accepted)
        if (name == text) return std::string(name);
    return std::unexpected(AppError::config("Unsupported object ACL '" + std::string(text) + "'"));
}

std::optional<std::pair<std::string, std::string>> classify_acl_error(std::string_view error_text) {
    const std::string text = util::to_ascii_lower(error_text);
    if (contains_any(text, {"accesscontrollistnotsupported", "acl is not supported", "acls are not supported",
                            "bucket does not allow acls", "the bucket does not allow acls", "notimplemented",
                            "not implemented", "methodnotallowed", "method not allowed", "xnotimplemented"}))
        return std::pair<std::string, std::string>{
            "unsupported",
            "ACL permissions are not supported for this bucket or provider. The bucket may use Object Ownership with "
            "ACLs disabled."};
    if (contains_any(text, {"accessdenied", "access denied", "forbidden", "status code: 403", " 403"}))
        return std::pair<std::string, std::string>{
            "access_denied", "Your credentials do not allow viewing or changing ACL permissions for this object."};
    return std::nullopt;
}

}  // namespace commands::operations
