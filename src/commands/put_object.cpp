// put_object: one file, or an empty object such as a folder marker, written
// with a single PutObject that never replaces an existing object.

#include <filesystem>

#include "commands/frame.hpp"
#include "commands/object_writes.hpp"
#include "s3/content_type.hpp"
#include "util/text.hpp"

namespace commands::operations {

namespace {

using frame::operations_target;

// Joins the base's fields with its own, so one read fills both. A new member has to be listed in
// fields() too, or it keeps its default. Without localPath the object is written empty.
struct PutObjectArgs : frame::ObjectArgs {
    std::string key;
    std::optional<std::string> local_path;
    static constexpr auto fields() {
        return std::tuple_cat(frame::ObjectArgs::fields(), std::tuple{run::field("key", &PutObjectArgs::key),
                                                                      run::field("localPath", &PutObjectArgs::local_path)});
    }
};

// The request, the file's content read anew for every attempt.
AppResult<s3::PutObjectInput> upload_request(const std::string& bucket, const std::string& key,
                                             const std::optional<std::string>& local_path) {
    s3::PutObjectInput input{bucket, key};
    // Set before the early return, so the rule against replacing an object covers empty objects as
    // well as files.
    input.if_none_match = "*";
    if (!local_path) return input;
    // A path with a NUL would be cut short by the system and name another file.
    if (local_path->find('\0') != std::string::npos)
        return std::unexpected(AppError::io("A file path cannot contain a NUL character."));
    const std::filesystem::path path(*local_path);
    // A relative path would depend on the working directory of this process, which the caller does
    // not choose.
    if (util::trim(*local_path).empty() || !path.is_absolute())
        return std::unexpected(AppError::io("Choose the file to upload by its full path."));
    std::error_code failed;
    const auto size = std::filesystem::file_size(path, failed);
    if (failed) return std::unexpected(AppError::io("IO error"));
    // The body covers the bytes from 0 to the size measured just above.
    input.body = s3::http::file_body(path, 0, size);
    // Opened once now, so an unreadable file is reported as an IO error before any request is
    // sent.
    if (!input.body->open()) return std::unexpected(AppError::io("IO error"));
    // Taken from the key and not from the local name: /tmp/x1 uploaded as photos/a.png is typed by
    // the key.
    input.settings.content_type = s3::content_type::infer_content_type(key);
    return input;
}

}  // namespace

// Makes at most two attempts. The second happens only when the first failed, the endpoint is not a
// custom one and a region was found for the bucket.
asio::awaitable<AppResult<void>> put_object_from_file(run::App& app, const std::string& bucket, const std::string& key,
                                                     const Profile& profile, const std::optional<std::string>& region,
                                                     const std::optional<std::string>& local_path) {
    auto resolved = co_await frame::resolve_region(app, profile, bucket, region);
    auto client = co_await frame::client_for(app, profile, resolved);
    if (!client) co_return std::unexpected(client.error());
    auto input = upload_request(bucket, key, local_path);
    if (!input) co_return std::unexpected(input.error());

    auto put = co_await app.runtime.blocking([&] { return client->put_object(*input); });
    if (!put) {
        // For a custom endpoint no other region is searched, and the first error is final.
        if (std::holds_alternative<credentials::manager::CustomEndpoint>(profile.credential_type))
            co_return std::unexpected(AppError::s3(put.error().report()));
        logging::warn(operations_target, "put_object failed, attempting region discovery: {}", put.error().summary());
        auto found = co_await rediscover_bucket_region(app, profile, bucket);
        if (!found) co_return std::unexpected(found.error());
        // With no region to try, the error of the first attempt is the one worth reporting.
        if (!*found) co_return std::unexpected(AppError::s3(put.error().report()));
        client = co_await frame::client_for(app, profile, *found);
        if (!client) co_return std::unexpected(client.error());
        // Built again, so the file's size is also measured anew for the second attempt.
        input = upload_request(bucket, key, local_path);
        if (!input) co_return std::unexpected(input.error());
        put = co_await app.runtime.blocking([&] { return client->put_object(*input); });
        if (!put) co_return std::unexpected(AppError::s3("Retry put failed: " + put.error().report()));
    }
    // Done only after a successful write, since listings remembered from before lack the new key.
    co_await frame::forget_bucket_listings(app, profile.id, bucket);
    co_return AppResult<void>{};
}

asio::awaitable<run::Outcome> put_object(run::App& app, run::Args args) {
    auto in = args.read<PutObjectArgs>();
    if (!in) co_return std::unexpected(in.error());
    // The key is checked before the profile is fetched, so a bad key costs no profile lookup.
    if (auto named = frame::require_object_key(in->key); !named) co_return refused(named.error());
    auto profile = co_await frame::checked_profile(app, in->expected_profile_id);
    if (!profile) co_return refused(profile.error());
    co_return run::answer(
        co_await put_object_from_file(app, in->bucket, in->key, *profile, in->bucket_region, in->local_path));
}

}  // namespace commands::operations
