// get_object_content and put_object_content: a small object opened as text and
// saved back only while nobody else changed it. Also the pieces every rewrite
// of an object shares.

#include <algorithm>

#include "commands/frame.hpp"
#include "commands/object_writes.hpp"
#include "commands/objects.hpp"
#include "s3/versions.hpp"
#include "util/text.hpp"

namespace commands::operations {

// Writing an object anew replaces its headers and metadata, so each rewrite starts from this copy
// of the HeadObject answer. Tags and grants are not taken from the head; callers read them
// separately and add them afterwards. A setting left out here is lost by a save, a Content-Type
// change and a multipart copy alike.
s3::ObjectSettings carried_settings(const s3::ObjectHead& head) {
    s3::ObjectSettings settings;
    settings.content_type = head.content_type;
    settings.cache_control = head.cache_control;
    settings.content_disposition = head.content_disposition;
    settings.content_encoding = head.content_encoding;
    settings.content_language = head.content_language;
    settings.expires = head.expires;
    settings.website_redirect_location = head.website_redirect_location;
    settings.metadata = head.metadata;
    settings.storage_class = head.storage_class;
    settings.server_side_encryption = head.server_side_encryption;
    settings.sse_kms_key_id = head.sse_kms_key_id;
    settings.bucket_key_enabled = head.bucket_key_enabled;
    // Retention and legal hold belong to a single version in S3, so the version a rewrite creates
    // has them only if they are sent again.
    settings.object_lock_mode = head.object_lock_mode;
    settings.object_lock_retain_until_date = head.object_lock_retain_until_date;
    settings.object_lock_legal_hold_status = head.object_lock_legal_hold_status;
    return settings;
}

// The error is judged by its message text through the ACL classifier, yet callers use the answer
// for tagging and upload errors too. An error the classifier does not know, or puts in another
// class, gives false, and callers then treat it as a real failure.
bool is_unsupported(const s3::Error& error) {
    const auto known = classify_acl_error(s3_error_message(error));
    return known && known->first == "unsupported";
}

// Success means that HeadObject answered 404. An object that is there is an error, and so is
// another failure such as a 403, because it leaves open whether something would be replaced. The
// answer holds only for the moment of the request, so a writer still needs its own condition.
AppResult<void> destination_is_free(const s3::Client& client, const std::string& bucket, const std::string& key) {
    const s3::HeadObjectInput input{bucket, key};
    auto head = client.head_object(input);
    if (!head && head.error().status() == 404) return {};
    if (!head) return std::unexpected(AppError::s3(std::string(head.error().summary())));
    return std::unexpected(
        AppError::s3("An object already exists at s3://" + bucket + "/" + key + " and was not replaced."));
}

}  // namespace commands::operations

namespace commands::operations {

namespace {

// Shared by the checks before the save and by the conflict answers of the PUT, so the user reads
// the same advice whenever the change is noticed.
constexpr std::string_view changed_text =
    "This object has changed since it was opened. Copy your edits, then reopen it before saving.";

// Turns the tag list of the answer into the single encoded string that a PUT carries along with
// the object.
std::optional<std::string> encoded_tags(const s3::GetObjectTaggingOutput& answer) {
    std::vector<Tag> tags;
    tags.reserve(answer.tags.size());
    for (const auto& tag : answer.tags) tags.push_back({tag.key, tag.value});
    return encode_object_tags(tags);
}


}  // namespace

// A PUT replaces the whole object, so what should survive has to be in the request: settings from
// the head, plus the tags and grants read earlier.
s3::PutObjectInput build_put_content_request(const PutContentRequest& request, const s3::ObjectHead& head,
                                             const std::optional<std::string>& tagging,
                                             const std::optional<AclGrantHeaders>& grants) {
    s3::PutObjectInput input{request.bucket, request.key, s3::http::bytes_body(request.content)};
    // Assigns the settings as a whole, so tags and grants must be filled in after it; set earlier,
    // they would be wiped.
    input.settings = carried_settings(head);
    input.settings.tagging = tagging;
    if (grants) input.settings.grants = to_grants(*grants);
    // RGW refuses the quoted form even when it matches; S3 compares either form.
    input.if_match = std::string(s3::unquoted_etag(request.expected_etag));
    return input;
}

// Works in the order head, ACL, tags, PUT. The reads come first because the PUT replaces what they
// describe, and a failure among them leaves the object untouched. The result is the new ETag, or
// an empty optional when the service sent none.
asio::awaitable<AppResult<std::optional<std::string>>> save_object_content(run::App& app, const s3::Client& client,
                                                                          const PutContentRequest& request) {
    // Without an ETag there is nothing to compare with, so the save is refused before a request is
    // made.
    if (request.expected_etag.empty()) co_return std::unexpected(AppError::s3(std::string(changed_text)));
    const s3::HeadObjectInput head_input{request.bucket, request.key};
    auto head = co_await app.runtime.blocking([&] { return client.head_object(head_input); });
    if (!head) co_return std::unexpected(AppError::s3(std::string(head.error().summary())));
    // Catches the common conflict early and spares the remaining reads. A change after this point
    // is left to the If-Match condition of the PUT.
    if (!head->etag || *head->etag != request.expected_etag)
        co_return std::unexpected(AppError::s3(std::string(changed_text)));
    if (head->sse_customer_algorithm)
        co_return std::unexpected(
            AppError::config("This object requires a customer encryption key and cannot be edited safely."));

    // The version from the head ties ACL and tags to the very object whose ETag was just compared.
    auto acl = co_await app.runtime.blocking(
        [&] { return client.get_object_acl(request.bucket, request.key, head->version_id); });
    // Two layers: a failure here ends the save, while a success may still hold no grants, in which
    // case none are sent.
    auto grants = grants_to_keep(acl, [](const s3::Error& error) {
        return AppError::s3("Cannot save because the current permissions could not be preserved: " +
                            std::string(error.summary()));
    });
    if (!grants) co_return std::unexpected(grants.error());

    auto tags = co_await app.runtime.blocking(
        [&] { return client.get_object_tagging(request.bucket, request.key, head->version_id); });
    // Stays empty when the service does not support tagging; the PUT then sends no tags. Other
    // errors stop the save.
    std::optional<std::string> tagging;
    if (tags) tagging = encoded_tags(*tags);
    else if (!is_unsupported(tags.error()))
        co_return std::unexpected(AppError::s3("Cannot save because the current tags could not be preserved: " +
                                               std::string(tags.error().summary())));

    auto input = build_put_content_request(request, *head, tagging, *grants);
    auto put = co_await app.runtime.blocking([&] { return client.put_object(input); });
    // Tried again only if grants were sent and the service does not support them. The If-Match
    // condition stays in place for the second attempt.
    if (!put && *grants && is_unsupported(put.error())) {
        input.settings.grants = {};
        put = co_await app.runtime.blocking([&] { return client.put_object(input); });
    }
    // A 412 from either attempt above lands here. The condition is dropped only when the version
    // check allows it, given the ETag the editor started from; a refusal leaves the 412 standing,
    // which is reported as a change below.
    if (!put && put.error().status() == 412) {
        auto check = s3::versions::may_rewrite_unconditionally(app.runtime, client, request.bucket, request.key,
                                                               request.expected_etag);
        auto allowed = co_await std::move(check);
        if (!allowed) co_return std::unexpected(allowed.error());
        if (*allowed) {
            // From here the PUT overwrites whatever is current, so this must stay behind the check
            // above.
            input.if_match.reset();
            put = co_await app.runtime.blocking([&] { return client.put_object(input); });
        }
    }
    if (put) co_return put->etag;
    const int status = put.error().status();
    // S3 answers 412 when the ETag no longer matches and 409 when another write collides with this
    // one. Both mean the edits were not saved.
    if (status == 409 || status == 412) co_return std::unexpected(AppError::s3(std::string(changed_text)));
    co_return std::unexpected(AppError::s3("Save failed: " + std::string(put.error().summary())));
}

}  // namespace commands::operations

namespace commands::objects {

namespace {

using frame::objects_target;

// 2 MiB, used when the caller names no limit.
constexpr std::uint64_t default_text_limit = 2'097'152;
// 100 MiB, the ceiling even for a caller that asks for more.
constexpr std::uint64_t largest_text_limit = 104'857'600;

struct ObjectContentArgs : frame::ObjectArgs {
    std::string key;
    std::optional<std::uint64_t> max_bytes;
    static constexpr auto fields() {
        return std::tuple_cat(frame::ObjectArgs::fields(),
                              std::tuple{run::field("key", &ObjectContentArgs::key),
                                         run::field("maxBytes", &ObjectContentArgs::max_bytes)});
    }
};

struct PutObjectContentArgs : frame::ObjectArgs {
    std::string key;
    std::string content;
    // The ETag the text was opened with; save_object_content compares it with the current object.
    std::string expected_etag;
    static constexpr auto fields() {
        return std::tuple_cat(frame::ObjectArgs::fields(),
                              std::tuple{run::field("key", &PutObjectContentArgs::key),
                                         run::field("content", &PutObjectContentArgs::content),
                                         run::field("expectedEtag", &PutObjectContentArgs::expected_etag)});
    }
};

// One read of the object under the limit. A request that fails is the
// frame's to repeat; a body that breaks off or runs over the limit is not.
struct TextRead {
    std::uint64_t limit = default_text_limit;
    std::string bytes;
    bool over_limit = false;

    // Takes a chunk whole or not at all. With a limit of 10 and 8 bytes held, a chunk of 2 fits
    // exactly, while a chunk of 3 sets over_limit and returns false without adding anything.
    bool take(std::string_view chunk) {
        // The comparison keeps the unsigned subtraction from wrapping round to a huge room.
        const std::uint64_t room = limit > bytes.size() ? limit - bytes.size() : 0;
        if (chunk.size() > room) {
            over_limit = true;
            return false;
        }
        bytes.append(chunk);
        return true;
    }

    // The outer error is one the frame may repeat in another region; the inner AppResult is a
    // final answer, good or bad. Putting an error in the wrong layer would either repeat a
    // hopeless download or skip the region discovery.
    s3::Result<AppResult<std::optional<std::string>>> run(const s3::Client& client, const s3::GetObjectInput& input) {
        // The same object may serve a second attempt, so bytes and flag of the first must go, or
        // the text would start with leftovers.
        bytes.clear();
        over_limit = false;
        auto answer = client.get_object(input, [this](std::string_view chunk) { return take(chunk); });
        using Read = AppResult<std::optional<std::string>>;
        if (!answer && answer.error().kind() == s3::Error::Kind::Streaming)
            return Read(std::unexpected(AppError::s3(std::string(answer.error().summary()))));
        if (!answer) return std::unexpected(answer.error());
        // Looked at before over_limit because the announced length lets the message name the real
        // size; the flag alone only says that the limit was passed.
        if (answer->content_length && *answer->content_length >= 0 &&
            static_cast<std::uint64_t>(*answer->content_length) > limit)
            return Read(std::unexpected(
                text_preview_size_error(static_cast<std::uint64_t>(*answer->content_length), limit)));
        if (over_limit) return Read(std::unexpected(text_preview_size_error(std::nullopt, limit)));
        return Read(answer->etag);
    }
};

}  // namespace

asio::awaitable<run::Outcome> get_object_content(run::App& app, run::Args args) {
    auto in = args.read<ObjectContentArgs>();
    if (!in) co_return std::unexpected(in.error());
    if (auto named = frame::require_object_key(in->key); !named) co_return operations::refused(named.error());
    TextRead read;
    // A missing limit becomes 2097152, a 0 becomes 1, and values above 104857600 are cut down to
    // it.
    read.limit = std::clamp<std::uint64_t>(in->max_bytes.value_or(default_text_limit), 1, largest_text_limit);

    auto opened = co_await frame::open(app, in->expected_profile_id, in->bucket, in->bucket_region);
    if (!opened) co_return operations::refused(opened.error());
    const s3::GetObjectInput input{in->bucket, in->key};
    // The lambda works on the local read, so after the call its bytes are those of the last
    // attempt.
    auto etag = co_await frame::send_with_region_retry(
        app, *opened, in->bucket, objects_target, "get_object_content failed, attempting region discovery: ",
        "Retry get content failed: ", [&](const s3::Client& client) { return read.run(client, input); });
    // The two checks peel off the two layers of TextRead::run: first a failed request, then a
    // download that was refused for good.
    if (!etag) co_return operations::refused(etag.error());
    if (!*etag) co_return operations::refused(etag->error());

    if (is_likely_binary_text_mismatch(read.bytes))
        co_return operations::refused(AppError::invalid_content(
            "This object appears to contain binary data and cannot be edited safely in the text editor. Download it "
            "to inspect locally."));
    // Text that is not valid UTF-8 could not travel through JSON and come back unchanged on a
    // save.
    if (!util::is_valid_utf8(read.bytes))
        co_return operations::refused(
            AppError::invalid_content("This object is not readable as UTF-8 text. Download it to inspect locally."));
    // The ETag goes out with the text, since a save needs it as expectedEtag.
    co_return json::Ordered(ObjectText{std::move(read.bytes), std::move(**etag), opened->profile.id});
}

asio::awaitable<run::Outcome> put_object_content(run::App& app, run::Args args) {
    auto in = args.read<PutObjectContentArgs>();
    if (!in) co_return std::unexpected(in.error());
    if (auto named = frame::require_object_key(in->key); !named) co_return operations::refused(named.error());
    auto opened = co_await frame::open(app, in->expected_profile_id, in->bucket, in->bucket_region);
    if (!opened) co_return operations::refused(opened.error());

    // The content is moved out, so in->content must not be read after this line.
    const operations::PutContentRequest request{in->bucket, in->key, in->expected_etag, std::move(in->content)};
    auto saved = co_await operations::save_object_content(app, opened->client, request);
    // Even a refused save may have raced a change: drop the listings either way.
    co_await frame::forget_bucket_listings(app, opened->profile.id, in->bucket);
    if (!saved) co_return operations::refused(saved.error());
    // The new ETag lets the next save continue from this one; null when the service sent none.
    co_return json::or_null(*saved);
}

}  // namespace commands::objects
