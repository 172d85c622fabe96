// Server-side copy of objects above 5 GiB: a multipart upload at the
// destination filled with part copies of the exact source version.

#include "commands/frame.hpp"
#include "commands/object_writes.hpp"

namespace commands::operations {

namespace {

using frame::operations_target;

// Only the messages use this text; the requests take bucket and key separately.
std::string s3_address(const std::string& bucket, const std::string& key) { return "s3://" + bucket + "/" + key; }

// Bucket and key must both match. A copy onto itself finds its own object at the destination, so
// the checks for a free destination and the If-None-Match condition have to be skipped for it, or
// it would be refused.
bool in_place(const MultipartCopy& copy) {
    return copy.source_bucket == copy.destination_bucket && copy.source_key == copy.destination_key;
}

// Holds references only, so the upload ID, the source text and the plan must outlive the part
// copies. copy_object_multipart keeps all three as locals while it awaits the work.
struct PartCopies {
    const std::string& upload_id;
    const std::string& source;  // the copy-source text of every part
    const s3::multipart::MultipartPlan& plan;
};

// The parts, then the completion; the caller aborts the upload on failure.
asio::awaitable<AppResult<void>> copy_parts_and_complete(run::App& app, const MultipartCopy& copy,
                                                         const PartCopies& parts) {
    const std::string where = s3_address(copy.destination_bucket, copy.destination_key);
    s3::CompleteMultipartUploadInput complete{copy.destination_bucket, copy.destination_key, parts.upload_id};
    // Parts are copied one after another, so complete.parts ends up in the order of the plan. S3
    // wants the completion list in ascending part numbers.
    for (const auto& part : parts.plan.parts) {
        const int number = static_cast<int>(part.part_number);
        // The ETag from the first HeadObject goes along with each part, so a service that honours
        // the condition refuses a part once the source content differs.
        const s3::UploadPartCopyInput input{copy.destination_bucket, copy.destination_key, parts.upload_id, number,
                                            parts.source, part_copy_range(part), copy.head.etag};
        auto copied = co_await app.runtime.blocking([&] { return copy.destination_client.upload_part_copy(input); });
        if (!copied)
            co_return std::unexpected(AppError::s3("Multipart object copy failed at part " + std::to_string(number) +
                                                   " of " + std::to_string(parts.plan.parts.size()) + " for " + where +
                                                   ": " + std::string(copied.error().summary())));
        // The completion names a part by its number and ETag together, so a part without an ETag
        // could not be listed and the copy stops here.
        if (!copied->etag)
            co_return std::unexpected(AppError::s3("S3 did not return an ETag for copied part " +
                                                   std::to_string(number) + " of " + where));
        complete.parts.push_back({number, *copied->etag});
    }

    const std::string not_completed = "Could not complete multipart object copy for " + where + ": ";
    // Services that ignore the part and completion conditions would mix two
    // source versions or replace an object that appeared meanwhile.
    const s3::HeadObjectInput source_head{copy.source_bucket, copy.source_key};
    // This HeadObject names no version, so it sees the current object. A newer version written
    // meanwhile stops the copy here, even though the parts came from the older one.
    auto source = co_await app.runtime.blocking([&] { return copy.source_client.head_object(source_head); });
    if (!source) co_return std::unexpected(AppError::s3(not_completed + std::string(source.error().summary())));
    // The caller made sure copy.head.etag is set, so an answer without an ETag also counts as a
    // change.
    if (source->etag != copy.head.etag)
        co_return std::unexpected(AppError::s3(not_completed + "the source changed while it was being copied"));
    // The destination was free before the first part, but copying can take long, so it is looked
    // at again. The "*" then has the service refuse an object that appears between this look and
    // the completion.
    if (!in_place(copy)) {
        complete.if_none_match = "*";
        auto free = co_await app.runtime.blocking(
            [&] { return destination_is_free(copy.destination_client, copy.destination_bucket, copy.destination_key); });
        if (!free) co_return std::unexpected(AppError::s3(not_completed + free.error().text()));
    }
    auto completed = co_await app.runtime.blocking(
        [&] { return copy.destination_client.complete_multipart_upload(complete); });
    if (!completed) co_return std::unexpected(AppError::s3(not_completed + std::string(completed.error().summary())));
    co_return AppResult<void>{};
}

}  // namespace

// HTTP byte ranges include both ends, hence the minus one: offset 100 with length 50 gives
// "bytes=100-149". The length must be at least 1, since an empty part has no valid range.
std::string part_copy_range(const s3::multipart::MultipartPart& part) {
    return "bytes=" + std::to_string(part.offset) + "-" + std::to_string(part.offset + part.length - 1);
}

// A multipart upload starts blank and takes nothing over from the source, unlike a plain copy.
// Headers, metadata, tags and grants must therefore all be set in this request.
s3::CreateMultipartUploadInput build_multipart_copy_request(const MultipartCopy& copy,
                                                            const std::optional<std::string>& tagging,
                                                            bool with_grants) {
    s3::CreateMultipartUploadInput input{copy.destination_bucket, copy.destination_key, carried_settings(copy.head)};
    // Must follow carried_settings, which fills in the old content type; the one asked for wins.
    input.settings.content_type = copy.content_type;
    input.settings.tagging = tagging;
    if (with_grants && copy.grants) input.settings.grants = to_grants(*copy.grants);
    return input;
}

// Everything that can refuse the copy early, from the ETag to the destination check, runs before
// the upload is created. Up to that point nothing has been written and nothing needs to be
// aborted.
asio::awaitable<AppResult<void>> copy_object_multipart(run::App& app, const MultipartCopy& copy) {
    const std::string where = s3_address(copy.destination_bucket, copy.destination_key);
    // Both the condition on the parts and the last look at the source compare against this ETag.
    if (!copy.head.etag) co_return std::unexpected(AppError::s3("Cannot safely copy an object without an ETag"));
    // Also guards the unsigned cast below, where a size of -1 would turn into 18446744073709551615
    // bytes.
    if (!copy.head.content_length || *copy.head.content_length < 0)
        co_return std::unexpected(AppError::s3("S3 returned an invalid size for " + where));
    // Built with the version from the HeadObject answer and shared by all parts.
    const std::string source = copy_source(copy.source_bucket, copy.source_key, copy.head.version_id);

    auto tags = co_await app.runtime.blocking(
        [&] { return copy.source_client.get_object_tagging(copy.source_bucket, copy.source_key, copy.head.version_id); });
    std::optional<std::string> tagging;
    // Tags that were read go into the new upload. A service without tagging leaves them unset and
    // the copy goes on; another error ends it, because the tags would otherwise be lost silently.
    if (tags) {
        std::vector<Tag> set;
        for (const auto& tag : tags->tags) set.push_back({tag.key, tag.value});
        tagging = encode_object_tags(set);
    } else if (!is_unsupported(tags.error())) {
        co_return std::unexpected(
            AppError::s3("Cannot safely copy the object because the object's tags could not be read and preserved: " +
                         s3_error_message(tags.error())));
    }
    auto plan = s3::multipart::plan_multipart_upload(static_cast<std::uint64_t>(*copy.head.content_length));
    if (!plan) co_return std::unexpected(plan.error());
    // Not worth copying gigabytes only to be refused at the end.
    if (!in_place(copy)) {
        auto free = co_await app.runtime.blocking(
            [&] { return destination_is_free(copy.destination_client, copy.destination_bucket, copy.destination_key); });
        if (!free) co_return std::unexpected(free.error());
    }

    auto request = build_multipart_copy_request(copy, tagging, true);
    auto created = co_await app.runtime.blocking([&] { return copy.destination_client.create_multipart_upload(request); });
    // Only a request that really carried grants is worth repeating without them. The second
    // request is otherwise the same, tags and settings included.
    if (!created && copy.grants && is_unsupported(created.error())) {
        request = build_multipart_copy_request(copy, tagging, false);
        created = co_await app.runtime.blocking([&] { return copy.destination_client.create_multipart_upload(request); });
        if (!created)
            co_return std::unexpected(AppError::s3("Could not start multipart object copy after retrying without ACL "
                                                   "headers: " +
                                                   std::string(created.error().summary())));
    }
    if (!created)
        co_return std::unexpected(AppError::s3("Could not start multipart object copy: " + s3_error_message(created.error())));
    // Without an ID the parts could not be addressed, nor the upload aborted.
    if (created->empty())
        co_return std::unexpected(
            AppError::s3("S3 did not return an upload ID while copying the object for " + where));

    // From here on an unfinished upload exists at the destination. The guard stays armed until the
    // completion has succeeded, so it must be created before the first part is copied.
    s3::multipart::MultipartUploadGuard guard(&app.runtime, copy.destination_client, copy.destination_bucket,
                                              copy.destination_key, *created);
    const PartCopies parts{*created, source, *plan};
    auto done = co_await copy_parts_and_complete(app, copy, parts);
    if (done) {
        guard.disarm();
        co_return AppResult<void>{};
    }
    // A failed abort is only logged: the caller gets the error of the copy itself, which explains
    // what went wrong.
    auto aborted = co_await guard.abort_multipart_upload();
    if (!aborted) logging::error(operations_target, "{}", aborted.error().display());
    co_return done;
}

}  // namespace commands::operations
