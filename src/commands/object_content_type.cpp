// set_object_content_type: the object copied onto itself with a new
// Content-Type and everything else it had.

#include "commands/frame.hpp"
#include "commands/object_writes.hpp"
#include "s3/content_type.hpp"

namespace commands::operations {

namespace {

// content_type is the raw input; the command works on with the result of validate_content_type
// instead.
struct ContentTypeArgs : frame::ObjectArgs {
    std::string key;
    std::string content_type;
    static constexpr auto fields() {
        return std::tuple_cat(frame::ObjectArgs::fields(),
                              std::tuple{run::field("key", &ContentTypeArgs::key),
                                         run::field("contentType", &ContentTypeArgs::content_type)});
    }
};

// The checks of the HeadObject answer before anything is read or written.
AppResult<void> check_rewritable(const s3::ObjectHead& head, const std::string& bucket, const std::string& key) {
    const std::string where = "s3://" + bucket + "/" + key;
    if (!head.etag)
        return std::unexpected(
            AppError::s3("Cannot safely update Content-Type because S3 did not return an ETag for " + where));
    // The size decides between a single copy and a multipart copy, so it cannot be guessed.
    if (!head.content_length) return std::unexpected(AppError::s3("S3 did not return the size of " + where));
    // Zero is fine, an empty object can be copied. A negative size would become a huge number in
    // the unsigned comparison with single_copy_limit.
    if (*head.content_length < 0) return std::unexpected(AppError::s3("S3 returned an invalid negative size for " + where));
    if (head.sse_customer_algorithm)
        return std::unexpected(AppError::config("Content-Type cannot be changed safely for an SSE-C encrypted object "
                                                "because its customer encryption key is not available"));
    return {};
}

// Puts the tags back when the rewritten object came out without them.
AppResult<void> keep_tags(const s3::Client& client, const std::string& bucket, const std::string& key,
                          const std::vector<s3::Tag>& tags) {
    // No version is named: the rewrite has just made a new current object, and that is the one to
    // look at.
    auto now = client.get_object_tagging(bucket, key);
    // Any tags at all count as kept. When this read fails, the tags are written anyway, which
    // changes nothing if they were already there.
    if (now && !now->tags.empty()) return {};
    if (auto put = client.put_object_tagging(bucket, key, std::nullopt, tags); !put)
        return std::unexpected(AppError::s3("The Content-Type was changed, but the object's tags could not be kept: " +
                                            s3_error_message(put.error())));
    return {};
}

}  // namespace

// Builds the copy of an object onto itself. S3 accepts that only if something changes, and the
// copy carries over neither the ACL nor, under REPLACE, the old headers.
s3::CopyObjectInput build_content_type_request(const std::string& bucket, const std::string& key,
                                               const std::string& copy_source, const std::string& content_type,
                                               const s3::ObjectHead& head,
                                               const std::optional<AclGrantHeaders>& grants) {
    s3::CopyObjectInput input{bucket, key, copy_source};
    // The copy is refused if the source no longer has the ETag the settings were read with, so old
    // metadata is not put on newer content.
    input.copy_source_if_match = head.etag;
    // With COPY the new Content-Type would be ignored. REPLACE drops all old headers and metadata,
    // which is why carried_settings sends them again.
    input.metadata_directive = "REPLACE";
    input.tagging_directive = "COPY";
    input.settings = carried_settings(head);
    // Comes after carried_settings, which would otherwise put the old type back.
    input.settings.content_type = content_type;
    if (grants) input.settings.grants = to_grants(*grants);
    return input;
}

// Reads head, ACL and tags first, rewrites the object by one of two routes, then drops the
// listings and repairs the tags. Success is a JSON null.
asio::awaitable<run::Outcome> set_object_content_type(run::App& app, run::Args args) {
    auto in = args.read<ContentTypeArgs>();
    if (!in) co_return std::unexpected(in.error());
    if (auto named = frame::require_object_key(in->key); !named) co_return refused(named.error());
    auto content_type = s3::content_type::validate_content_type(in->content_type);
    if (!content_type) co_return refused(content_type.error());
    auto opened = co_await frame::open(app, in->expected_profile_id, in->bucket, in->bucket_region);
    if (!opened) co_return refused(opened.error());
    // These references point into locals of the coroutine, which stay alive across its awaits.
    const s3::Client& client = opened->client;
    const std::string& bucket = in->bucket;
    const std::string& key = in->key;

    const s3::HeadObjectInput head_input{bucket, key};
    auto head = co_await app.runtime.blocking([&] { return client.head_object(head_input); });
    if (!head) co_return refused(AppError::s3(std::string(head.error().summary())));
    // Nothing to do, so nothing is rewritten. As this comes before check_rewritable, an object
    // that could not be rewritten still succeeds if it already has the type. A missing type does
    // not equal the new one.
    if (head->content_type == *content_type) co_return json::Ordered(nullptr);
    if (auto rewritable = check_rewritable(*head, bucket, key); !rewritable) co_return refused(rewritable.error());

    auto acl = co_await app.runtime.blocking([&] { return client.get_object_acl(bucket, key, head->version_id); });
    auto grants = grants_to_keep(acl, [](const s3::Error& error) {
        return AppError::s3(
            "Cannot safely update Content-Type because the current object ACL could not be read and preserved: " +
            s3_error_message(error));
    });
    if (!grants) co_return refused(grants.error());
    // Some servers drop the tags of a copy that replaces metadata, whatever the tagging
    // directive says: they are read first and put back when the copy lost them.
    auto tags = co_await app.runtime.blocking([&] { return client.get_object_tagging(bucket, key, head->version_id); });

    // An object of exactly the limit still goes by single copy; one byte more takes the multipart
    // route.
    if (static_cast<std::uint64_t>(*head->content_length) > single_copy_limit) {
        // Source and destination are the same, so the multipart copy treats it as in place and
        // does not demand a free destination.
        const MultipartCopy copy{client, bucket, key, client, bucket, key, *content_type, *head, *grants};
        auto copied = co_await copy_object_multipart(app, copy);
        if (!copied) co_return refused(copied.error());
    } else {
        const std::string source = copy_source(bucket, key, head->version_id);
        auto input = build_content_type_request(bucket, key, source, *content_type, *head, *grants);
        auto copied = co_await app.runtime.blocking([&] { return client.copy_object(input); });
        // Repeated without grants only if some were sent. The If-Match condition and all other
        // settings remain.
        if (!copied && *grants && is_unsupported(copied.error())) {
            input.settings.grants = {};
            copied = co_await app.runtime.blocking([&] { return client.copy_object(input); });
            if (!copied)
                co_return refused(AppError::s3("Content-Type update failed after retrying without ACL headers: " +
                                               std::string(copied.error().summary())));
        }
        if (!copied) co_return refused(AppError::s3("Content-Type update failed: " + s3_error_message(copied.error())));
    }
    // Done before the tags are repaired, because the object has changed by now even if that repair
    // fails.
    co_await frame::forget_bucket_listings(app, opened->profile.id, bucket);
    // Without tags from before the copy there is nothing to put back and no further request is
    // made.
    if (tags && !tags->tags.empty()) {
        auto kept = co_await app.runtime.blocking([&] { return keep_tags(client, bucket, key, tags->tags); });
        if (!kept) co_return refused(kept.error());
    }
    co_return json::Ordered(nullptr);
}

}  // namespace commands::operations
