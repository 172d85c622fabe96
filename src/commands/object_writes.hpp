#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "commands/operations.hpp"
#include "credentials/profile.hpp"
#include "core/error.hpp"
#include "app/registry.hpp"
#include "s3/model.hpp"
#include "s3/multipart.hpp"
#include "s3/s3_client.hpp"

// Commands that change objects: text save, permissions, content type,
// deletion, copy and move, and single uploads; and the pieces they share.
namespace commands::objects {

asio::awaitable<run::Outcome> get_object_content(run::App& app, run::Args args);
asio::awaitable<run::Outcome> put_object_content(run::App& app, run::Args args);

}  // namespace commands::objects

namespace commands::operations {

using credentials::manager::Profile;

inline constexpr std::uint64_t single_copy_limit = 5'368'709'120;  // 5 GiB: CopyObject's largest source

// A command's refusal: the error's display text.
[[nodiscard]] inline run::Outcome refused(const AppError& error) { return std::unexpected(error.to_json()); }

// The settings of an object that a rewrite carries over from its HeadObject answer.
[[nodiscard]] s3::ObjectSettings carried_settings(const s3::ObjectHead& head);

// Whether a failed request says the service or bucket has no ACLs (or tags).
[[nodiscard]] bool is_unsupported(const s3::Error& error);

// The object's ACL as grant headers, none when the service has no ACLs; any
// other read failure is worded by `refuse`.
template <class Refuse>
[[nodiscard]] AppResult<std::optional<AclGrantHeaders>> grants_to_keep(const s3::Result<s3::AccessControlPolicy>& acl,
                                                                       Refuse refuse) {
    if (!acl) {
        if (is_unsupported(acl.error())) return std::optional<AclGrantHeaders>{};
        return std::unexpected(refuse(acl.error()));
    }
    auto headers = copy_acl_headers(*acl);
    if (!headers) return std::unexpected(headers.error());
    return std::optional<AclGrantHeaders>(std::move(*headers));
}

// Checked right before a write that must not replace anything, for servers that
// ignore If-None-Match on copies: the key must answer HeadObject with 404.
[[nodiscard]] AppResult<void> destination_is_free(const s3::Client& client, const std::string& bucket,
                                                  const std::string& key);

// ---- text save

struct PutContentRequest {
    std::string bucket;
    std::string key;
    std::string expected_etag;
    std::string content;
};
[[nodiscard]] s3::PutObjectInput build_put_content_request(const PutContentRequest& request, const s3::ObjectHead& head,
                                                           const std::optional<std::string>& tagging,
                                                           const std::optional<AclGrantHeaders>& grants);
// HeadObject, ACL and tags, then the conditional PutObject: the new ETag.
[[nodiscard]] asio::awaitable<AppResult<std::optional<std::string>>> save_object_content(
    run::App& app, const s3::Client& client, const PutContentRequest& request);

// ---- permissions

// A folder target as a prefix that ends with "/"; an empty folder is refused.
[[nodiscard]] AppResult<std::string> permission_target_key(const std::string& key, bool folder);
[[nodiscard]] asio::awaitable<AppResult<std::vector<std::string>>> list_keys_for_permission_target(
    run::App& app, const s3::Client& client, const std::string& bucket, const std::string& key, bool folder);

asio::awaitable<run::Outcome> get_object_permissions(run::App& app, run::Args args);
asio::awaitable<run::Outcome> set_object_permissions(run::App& app, run::Args args);

// ---- content type

[[nodiscard]] s3::CopyObjectInput build_content_type_request(const std::string& bucket, const std::string& key,
                                                             const std::string& copy_source,
                                                             const std::string& content_type,
                                                             const s3::ObjectHead& head,
                                                             const std::optional<AclGrantHeaders>& grants);
asio::awaitable<run::Outcome> set_object_content_type(run::App& app, run::Args args);

// ---- deletion

[[nodiscard]] asio::awaitable<AppResult<void>> delete_objects_one_by_one(run::App& app, const s3::Client& client,
                                                                        const std::string& bucket,
                                                                        std::span<const std::string> keys);
asio::awaitable<run::Outcome> delete_object(run::App& app, run::Args args);
asio::awaitable<run::Outcome> delete_objects(run::App& app, run::Args args);

// ---- copy and move

// One copy or move: the two places and the page's idea of each bucket's region.
struct CopyPlaces {
    std::string source_bucket;
    std::optional<std::string> source_region;
    std::string source_key;
    std::string destination_bucket;
    std::optional<std::string> destination_region;
    std::string destination_key;
};

// `destinationKey` ending in "/", as every relative key of a folder copy is appended to it.
[[nodiscard]] std::string destination_folder_key(std::string_view destination_key);

[[nodiscard]] s3::CopyObjectInput build_copy_request(const std::string& destination_bucket,
                                                     const std::string& destination_key,
                                                     const std::string& source_bucket, const std::string& source_key,
                                                     const s3::ObjectHead& head,
                                                     const std::optional<AclGrantHeaders>& grants);
// Copies one object of any size without replacing one; answers the ETag of the copied source.
[[nodiscard]] asio::awaitable<AppResult<std::string>> copy_single_object(run::App& app, const CopyPlaces& places,
                                                                        const Profile& profile);
// Deletes a moved source only while it still has the copied ETag.
[[nodiscard]] asio::awaitable<AppResult<void>> delete_moved_source(run::App& app, const s3::Client& client,
                                                                  const std::string& bucket, const std::string& key,
                                                                  const std::string& etag);
[[nodiscard]] asio::awaitable<AppResult<void>> copy_object_with_profile(run::App& app, const CopyPlaces& places,
                                                                       const Profile& profile);
[[nodiscard]] asio::awaitable<AppResult<void>> move_object_with_profile(run::App& app, const CopyPlaces& places,
                                                                       const Profile& profile);

asio::awaitable<run::Outcome> copy_object(run::App& app, run::Args args);
asio::awaitable<run::Outcome> move_object(run::App& app, run::Args args);

// ---- multipart server-side copy

struct MultipartCopy {
    const s3::Client& source_client;
    const std::string& source_bucket;
    const std::string& source_key;
    const s3::Client& destination_client;
    const std::string& destination_bucket;
    const std::string& destination_key;
    const std::string& content_type;
    const s3::ObjectHead& head;
    const std::optional<AclGrantHeaders>& grants;
};

// "bytes={first}-{last}" of one part.
[[nodiscard]] std::string part_copy_range(const s3::multipart::MultipartPart& part);
[[nodiscard]] s3::CreateMultipartUploadInput build_multipart_copy_request(const MultipartCopy& copy,
                                                                          const std::optional<std::string>& tagging,
                                                                          bool with_grants);
[[nodiscard]] asio::awaitable<AppResult<void>> copy_object_multipart(run::App& app, const MultipartCopy& copy);

// ---- single upload

// One PutObject that never replaces an object: the file's content, or an empty object without a file.
[[nodiscard]] asio::awaitable<AppResult<void>> put_object_from_file(run::App& app, const std::string& bucket,
                                                                   const std::string& key, const Profile& profile,
                                                                   const std::optional<std::string>& region,
                                                                   const std::optional<std::string>& local_path);
asio::awaitable<run::Outcome> put_object(run::App& app, run::Args args);

}  // namespace commands::operations
