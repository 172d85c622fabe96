// delete_object and delete_objects: one key, or any number in batches of
// 1,000 with a key-by-key fallback for services that refuse batch deletes.

#include "commands/frame.hpp"
#include "commands/object_writes.hpp"

namespace commands::operations {

namespace {

using frame::operations_target;

// The most keys one batch request may carry; S3 refuses a multi-object delete with more.
constexpr std::size_t keys_per_batch = 1'000;

// Adds the key to the shared bucket, region and profile arguments; joining the tuples lets one
// read fill inherited and own members alike.
struct DeleteObjectArgs : frame::ObjectArgs {
    std::string key;
    static constexpr auto fields() {
        return std::tuple_cat(frame::ObjectArgs::fields(), std::tuple{run::field("key", &DeleteObjectArgs::key)});
    }
};

struct DeleteObjectsArgs : frame::ObjectArgs {
    std::vector<std::string> keys;
    static constexpr auto fields() {
        return std::tuple_cat(frame::ObjectArgs::fields(), std::tuple{run::field("keys", &DeleteObjectsArgs::keys)});
    }
};

// One batch: the batch request, once more in the bucket's real region, then key by key.
asio::awaitable<AppResult<void>> delete_batch(run::App& app, const frame::ObjectFrame& opened,
                                              const std::string& bucket, std::span<const std::string> keys) {
    // The request is built once and serves both batch attempts. The blocking lambdas borrow it by
    // reference, so it has to stay a local of this coroutine until they are done.
    const std::vector<std::string> batch(keys.begin(), keys.end());
    const auto request = build_delete_request(bucket, batch);
    auto first = co_await app.runtime.blocking([&] { return opened.client.delete_objects(request); });
    // Only a request that failed as a whole goes on to the region lookup. A reply that did arrive
    // is judged here and is not sent again, whatever it says about single keys.
    if (first) co_return validate_delete_result(bucket, *first);

    logging::warn(operations_target, "delete_objects failed, attempting region discovery: {}", first.error().summary());
    auto found = co_await frame::discover_region(app, opened.profile, bucket);
    if (!found) co_return std::unexpected(found.error());
    // The outer result, checked above, says whether a client could be made at all; this inner one
    // says whether the region was found. Without a region there is nowhere else to retry, so the
    // keys go one by one through the client already open.
    if (!*found) {
        logging::warn(operations_target, "delete_objects region discovery failed, falling back to single deletes: {}",
                      first.error().summary());
        co_return co_await delete_objects_one_by_one(app, opened.client, bucket, keys);
    }
    const std::optional<std::string> region = **found;  // named: no temporaries in a co_await (g++ 12)
    // This client serves the current batch alone: the frame is const here, so the next batch
    // starts with the frame's own client again.
    auto client = co_await frame::client_for(app, opened.profile, region);
    if (!client) co_return std::unexpected(client.error());
    auto second = co_await app.runtime.blocking([&] { return client->delete_objects(request); });
    if (second) co_return validate_delete_result(bucket, *second);
    logging::warn(operations_target, "delete_objects retry failed, falling back to single deletes: {}",
                  second.error().summary());
    co_return co_await delete_objects_one_by_one(app, *client, bucket, keys);
}

}  // namespace

// Sends one request per key, in order, and stops at the first failure with that key in the
// message. Keys before it stay deleted and those after it are not tried. An empty span succeeds
// without a request.
asio::awaitable<AppResult<void>> delete_objects_one_by_one(run::App& app, const s3::Client& client,
                                                          const std::string& bucket, std::span<const std::string> keys) {
    for (const auto& key : keys) {
        const s3::DeleteObjectInput input{bucket, key};
        auto deleted = co_await app.runtime.blocking([&] { return client.delete_object(input); });
        if (!deleted)
            co_return std::unexpected(
                AppError::s3("Fallback delete failed for '" + key + "': " + std::string(deleted.error().summary())));
    }
    co_return AppResult<void>{};
}

asio::awaitable<run::Outcome> delete_object(run::App& app, run::Args args) {
    auto in = args.read<DeleteObjectArgs>();
    if (!in) co_return std::unexpected(in.error());
    // Checked before the frame is opened, so an empty key is refused without reading the profile
    // or sending a request.
    if (auto named = frame::require_object_key(in->key); !named) co_return refused(named.error());
    auto opened = co_await frame::open(app, in->expected_profile_id, in->bucket, in->bucket_region);
    if (!opened) co_return refused(opened.error());
    const s3::DeleteObjectInput input{in->bucket, in->key};
    // The retry may replace the client and region inside the frame, but it leaves the profile
    // alone, so its id is still right for the cache call below.
    auto deleted = co_await frame::send_with_region_retry(
        app, *opened, in->bucket, operations_target, "delete_object failed, attempting region discovery: ",
        "Retry delete failed: ", [&](const s3::Client& client) { return client.delete_object(input); });
    if (!deleted) co_return refused(deleted.error());
    // Reached only after a successful delete; a failed one leaves the cached listings in place.
    co_await frame::forget_bucket_listings(app, opened->profile.id, in->bucket);
    co_return json::Ordered(nullptr);
}

asio::awaitable<run::Outcome> delete_objects(run::App& app, run::Args args) {
    auto in = args.read<DeleteObjectsArgs>();
    if (!in) co_return std::unexpected(in.error());
    auto opened = co_await frame::open(app, in->expected_profile_id, in->bucket, in->bucket_region);
    if (!opened) co_return refused(opened.error());

    AppResult<void> outcome;
    const std::span<const std::string> keys(in->keys);
    // With 2,500 keys the batches start at 0, 1,000 and 2,000 and hold 1,000, 1,000 and 500 keys.
    // The first failed batch ends the loop through the outcome test, and an empty list skips it
    // and counts as success.
    for (std::size_t start = 0; start < keys.size() && outcome; start += keys_per_batch) {
        const auto batch = keys.subspan(start, std::min(keys_per_batch, keys.size() - start));
        outcome = co_await delete_batch(app, *opened, in->bucket, batch);
    }
    // Whatever was deleted before a failure stays deleted: the listings are stale either way.
    co_await frame::forget_bucket_listings(app, opened->profile.id, in->bucket);
    co_return run::answer(std::move(outcome));
}

}  // namespace commands::operations
