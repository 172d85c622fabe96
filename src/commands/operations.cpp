/*
 * Turns object metadata, grants and permission results into JSON, builds and checks the S3
 * requests for copy, ACL and batch delete, and answers the metadata and download commands. Both
 * commands read their arguments, open a client for the profile and bucket, and send through
 * frame::send_with_region_retry, which may run the request lambda again. A download therefore
 * keeps its state in one DownloadAttempt, whose run clears what an earlier try left behind.
 * Argument errors are returned directly, while later failures go through run::answer.
 */
#include "commands/operations.hpp"

#include <array>

#include "commands/frame.hpp"
#include "transfer/download.hpp"
#include "util/percent.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace commands::operations {

// Every field is written even when its optional is empty, so the set of keys does not depend on
// the object. user_metadata starts as an empty object, so an object without any still gets that
// key.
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

// A missing expected id is refused just like a different one, so a caller that names no profile
// never passes.
AppResult<void> validate_operation_profile(const std::optional<std::string>& expected_profile_id,
                                           std::string_view active_profile_id) {
    if (expected_profile_id && *expected_profile_id == active_profile_id) return {};
    return std::unexpected(AppError::config("The active profile changed. Copy or select the items again."));
}

AppResult<void> validate_folder_target(std::string_view source_bucket, std::string_view source_key,
                                       std::string_view destination_bucket, std::string_view destination_key) {
    // The rule concerns only folder keys, which end in '/', inside one bucket. A plain object or a
    // copy to another bucket passes at once.
    if (source_bucket != destination_bucket || source_key.empty() || !source_key.ends_with('/')) return {};
    // The slash makes the prefix test stop at a folder boundary. For source "a/", destination
    // "a/b" becomes "a/b/" and is refused, "a" becomes "a/" and is refused as the folder itself,
    // while "ab" becomes "ab/" and passes.
    std::string destination(destination_key);
    if (destination.empty() || !destination.ends_with('/')) destination += '/';
    if (!destination.starts_with(source_key)) return {};
    return std::unexpected(AppError::config("Cannot copy or move folder '" + std::string(source_key) +
                                            "' into its own subtree '" + std::string(destination_key) + "'"));
}

// The bucket goes in unencoded; only key and version are encoded. A version that is present but
// empty still adds "?versionId=", so pass nullopt to leave it off.
std::string copy_source(std::string_view bucket, std::string_view key, const std::optional<std::string>& version_id) {
    std::string out = std::string(bucket) + "/" + util::percent_encode(key);
    if (version_id) out += "?versionId=" + util::percent_encode(*version_id);
    return out;
}

// The comparison is case-sensitive and does no trimming: "private" is accepted, "Private" is an
// error that quotes the text.
AppResult<std::string> parse_object_canned_acl(std::string_view text) {
    static constexpr std::array<std::string_view, 7> accepted{
        "private",           "public-read",       "public-read-write",        "authenticated-read",
        "aws-exec-read",     "bucket-owner-read", "bucket-owner-full-control",
    };
    for (const auto name : accepted)
        if (name == text) return std::string(name);
    return std::unexpected(AppError::config("Unsupported object ACL '" + std::string(text) + "'"));
}

// The generic S3 message is the fallback; when classify_acl_error recognises it, the second half
// of its result replaces the text entirely.
AppError map_acl_error(const s3::Error& error) {
    std::string text = s3_error_message(error);
    if (auto known = classify_acl_error(text)) text = std::move(known->second);
    return AppError::s3(std::move(text));
}

// Keys are taken in order, without removing duplicates or splitting into batches, so the size
// limit is the caller's duty.
s3::DeleteObjectsInput build_delete_request(const std::string& bucket, const std::vector<std::string>& keys) {
    s3::DeleteObjectsInput request{bucket, {}, false};
    request.objects.reserve(keys.size());
    for (const auto& key : keys) request.objects.push_back({key, std::nullopt});
    return request;
}

// S3 can answer a batch delete successfully while single keys failed, so the error list has to be
// checked as well. All failures are joined into one message, such as "a.txt (AccessDenied: Access
// Denied), b.txt (Unknown: Delete failed)", where the second entry shows the defaults for an
// absent code and message.
AppResult<void> validate_delete_result(std::string_view bucket, const s3::DeleteObjectsOutput& answer) {
    if (answer.errors.empty()) return {};
    std::string items;
    for (const auto& error : answer.errors) {
        if (!items.empty()) items += ", ";
        items += error.key.value_or("<unknown>") + " (" + error.code.value_or("Unknown") + ": " +
                 error.message.value_or("Delete failed") + ")";
    }
    return std::unexpected(
        AppError::s3("Failed to delete some objects in bucket '" + std::string(bucket) + "': " + items));
}

}  // namespace commands::operations

namespace commands::operations {

namespace {

using frame::operations_target;

std::optional<std::string> rfc3339(const std::optional<s3::Timestamp>& time) {
    if (!time) return std::nullopt;
    return util::to_rfc3339(*time, "Z");
}

// One download attempt: the destination is prepared only once the object
// answers, and a body that breaks off is not a failed request.
struct DownloadAttempt {
    // Only a reference: the string must outlive the attempt. In get_object both live in the same
    // coroutine frame.
    const std::string& local_path;
    // Holds a value only from a successful prepare until the download is committed or fails.
    std::optional<transfer::download::PendingDownload> pending;
    // A failure on this computer's side, kept here because write can only answer true or false.
    std::optional<AppError> local_error;
    // True once preparation was tried, even if it failed. It separates a request that failed
    // outright from a download that broke off.
    bool began = false;

    bool prepare() {
        // Set before the steps that can fail, so write does not prepare a second time and run
        // reports the local error instead of a request failure.
        began = true;
        auto destination = transfer::download::DownloadDestination::from_path(local_path, false);
        if (!destination) {
            local_error = destination.error();
            return false;
        }
        auto started = destination->begin();
        if (!started) {
            local_error = started.error();
            return false;
        }
        pending.emplace(std::move(*started));
        return true;
    }

    bool write(std::string_view chunk) {
        // The first chunk prepares the destination, so a request that fails before any body
        // arrives leaves the local path alone.
        if (!began && !prepare()) return false;
        // After a failed preparation or write there is no pending download, and further chunks are
        // refused.
        if (!pending) return false;
        if (auto written = pending->write(chunk); !written) {
            local_error = written.error();
            pending.reset();
            return false;
        }
        return true;
    }

    // The request's result, or, once the body started, the download's.
    s3::Result<AppResult<void>> run(const s3::Client& client, const s3::GetObjectInput& input) {
        // A retry reuses this object, so the state of the previous try must go before the request
        // is sent.
        pending.reset();
        local_error.reset();
        began = false;
        auto answer = client.get_object(input, [this](std::string_view chunk) { return write(chunk); });
        // Only this failure is returned as the outer error, the one the retry helper sees as a
        // failed request. Everything after it is wrapped as an inner result, so a broken body is
        // not taken for a wrong region.
        if (!answer && !began) return std::unexpected(answer.error());
        // Checked before the request's own result, because a refused chunk can make the request
        // fail too and the local cause, such as a full disk, is the one to report.
        if (local_error) return AppResult<void>(std::unexpected(*local_error));
        if (!answer) {
            pending.reset();
            return AppResult<void>(std::unexpected(AppError::s3(std::string(answer.error().summary()))));
        }
        // An empty object delivers no chunk, so write never ran; preparing here still produces the
        // empty file.
        if (!began && !prepare()) return AppResult<void>(std::unexpected(*local_error));
        if (auto finished = pending->finish(); !finished) {
            pending.reset();
            return AppResult<void>(std::unexpected(finished.error()));
        }
        // Commit comes only after finish succeeded and consumes the pending download, hence the
        // move and the reset.
        auto committed = std::move(*pending).commit();
        pending.reset();
        return committed;
    }
};

}  // namespace

asio::awaitable<run::Outcome> get_object_metadata(run::App& app, run::Args args) {
    auto common = frame::object_args(args);
    if (!common) co_return std::unexpected(common.error());
    auto key = frame::object_key(args);
    if (!key) co_return std::unexpected(key.error());
    auto opened = co_await frame::open(app, common->expected_profile_id, common->bucket, common->bucket_region);
    if (!opened) co_return run::answer(AppResult<void>(std::unexpected(opened.error())));

    const s3::HeadObjectInput input{common->bucket, *key};
    auto head = co_await frame::send_with_region_retry(
        app, *opened, common->bucket, operations_target, "head_object failed, attempting region discovery: ",
        "Retry head failed: ", [&](const s3::Client& client) { return client.head_object(input); },
        frame::AccessRefusal{});
    if (!head) co_return run::answer(AppResult<void>(std::unexpected(head.error())));

    ObjectMetadata metadata;
    metadata.key = *key;
    // An answer without a length is reported as size 0, the same as an empty object.
    metadata.size = head->content_length.value_or(0);
    metadata.last_modified = rfc3339(head->last_modified);
    metadata.content_type = head->content_type;
    metadata.e_tag = head->etag;
    metadata.storage_class = head->storage_class;
    metadata.user_metadata = head->metadata;
    co_return json::Ordered(metadata);
}

asio::awaitable<run::Outcome> get_object(run::App& app, run::Args args) {
    auto common = frame::object_args(args);
    if (!common) co_return std::unexpected(common.error());
    auto key = frame::object_key(args);
    if (!key) co_return std::unexpected(key.error());
    auto local_path = args.required<std::string>("localPath");
    if (!local_path) co_return std::unexpected(local_path.error());
    // The target is checked before anything is fetched, and again when the body starts.
    auto destination = transfer::download::DownloadDestination::from_path(*local_path, false);
    if (!destination) co_return run::answer(AppResult<void>(std::unexpected(destination.error())));
    // An unusable target ends the command before a client is opened or anything is requested.
    if (auto free = destination->check(); !free) co_return run::answer(std::move(free));
    auto opened = co_await frame::open(app, common->expected_profile_id, common->bucket, common->bucket_region);
    if (!opened) co_return run::answer(AppResult<void>(std::unexpected(opened.error())));

    const s3::GetObjectInput input{common->bucket, *key};
    DownloadAttempt attempt{*local_path, std::nullopt, std::nullopt, false};
    auto downloaded = co_await frame::send_with_region_retry(
        app, *opened, common->bucket, operations_target, "get_object failed, attempting region discovery: ",
        "Retry get failed: ", [&](const s3::Client& client) { return attempt.run(client, input); });
    // The outer error means the request failed before the download began; the inner result below
    // carries a local error, a broken body or success.
    if (!downloaded) co_return run::answer(AppResult<void>(std::unexpected(downloaded.error())));
    co_return run::answer(std::move(*downloaded));
}

}  // namespace commands::operations
