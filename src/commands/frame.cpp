/*
 * Prepares what an object command needs before its request: the checked profile, the bucket's
 * region and a client for it. Profile state and S3 state sit behind separate asynchronous guards,
 * and each helper takes the guard it needs and drops it on return. Regions found by a lookup go
 * into the shared S3 state, where the next command's region choice finds them first.
 */
#include "commands/frame.hpp"

#include "commands/operations.hpp"
#include "credentials/manager.hpp"
#include "core/runtime.hpp"
#include "s3/client.hpp"

namespace commands::frame {

std::expected<ObjectArgs, json::Ordered> object_args(const run::Args& args) {
    auto bucket = args.required<std::string>("bucketName");
    if (!bucket) return std::unexpected(bucket.error());
    auto region = args.optional<std::string>("bucketRegion");
    if (!region) return std::unexpected(region.error());
    auto expected = args.optional<std::string>("expectedProfileId");
    if (!expected) return std::unexpected(expected.error());
    return ObjectArgs{std::move(*bucket), std::move(*region), std::move(*expected)};
}

// Both a missing argument and an empty key end up as JSON errors here, so callers handle one error
// type.
std::expected<std::string, json::Ordered> object_key(const run::Args& args, std::string_view name) {
    auto key = args.required<std::string>(name);
    if (!key) return std::unexpected(key.error());
    if (auto named = require_object_key(*key); !named) return std::unexpected(named.error().to_json());
    return std::move(*key);
}

AppResult<void> require_object_key(std::string_view key) {
    if (key.empty()) return std::unexpected(AppError::s3("An object key must not be empty."));
    return {};
}

asio::awaitable<AppResult<std::optional<Profile>>> active_profile(run::App& app) {
    // The guard is held across the blocking call because the lambda reads through it.
    auto guard = co_await app.profile_state->read();
    // Reading the secret may block on the keychain.
    co_return co_await app.runtime.blocking([&] { return guard->get_active_profile(); });
}

asio::awaitable<AppResult<Profile>> active_profile_or(run::App& app, AppError none) {
    auto active = co_await active_profile(app);
    if (!active) co_return std::unexpected(active.error());
    // Two layers: the outer error is a failed read, the empty optional means no active profile,
    // and only the latter becomes the caller's error.
    if (!*active) co_return std::unexpected(std::move(none));
    co_return std::move(**active);
}

asio::awaitable<AppResult<Profile>> checked_profile(run::App& app, const std::optional<std::string>& expected_id) {
    auto active = co_await active_profile_or(app, AppError::profile_not_found("No active profile"));
    if (!active) co_return std::unexpected(active.error());
    // The comparison uses the profile just read, and that same copy is returned, so the caller
    // works with exactly the profile that was checked.
    if (auto same = operations::validate_operation_profile(expected_id, active->id); !same)
        co_return std::unexpected(same.error());
    co_return std::move(*active);
}

asio::awaitable<std::optional<std::string>> resolve_region(run::App& app, const Profile& profile,
                                                           const std::string& bucket,
                                                           const std::optional<std::string>& page_region) {
    auto guard = co_await app.s3_state->read();
    // The cache wins over the page: with eu-west-1 cached and us-east-1 sent by the page, the
    // answer is eu-west-1. With neither, it is empty and the profile's own region applies later.
    if (auto cached = guard->get_bucket_region(profile, bucket)) co_return cached;
    co_return page_region;
}

asio::awaitable<AppResult<s3::Client>> client_for(run::App& app, const Profile& profile,
                                                  const std::optional<std::string>& region) {
    // Takes write access even to fetch a client, so a caller must not hold a guard on the S3 state
    // while awaiting this.
    auto guard = co_await app.s3_state->write();
    co_return region ? guard->get_client_for_region(profile, *region) : guard->get_client(profile);
}

asio::awaitable<AppResult<ObjectFrame>> open(run::App& app, const std::optional<std::string>& expected_id,
                                             const std::string& bucket, const std::optional<std::string>& page_region) {
    auto profile = co_await checked_profile(app, expected_id);
    if (!profile) co_return std::unexpected(profile.error());
    // The read guard inside is gone once this returns, which lets the next call take write access
    // to the same state.
    auto region = co_await resolve_region(app, *profile, bucket, page_region);
    auto client = co_await client_for(app, *profile, region);
    if (!client) co_return std::unexpected(client.error());
    co_return ObjectFrame{std::move(*profile), std::move(region), std::move(*client)};
}

asio::awaitable<AppResult<AppResult<std::string>>> discover_region(run::App& app, const Profile& profile,
                                                                  const std::string& bucket) {
    // Left empty on purpose: it selects the profile's own client, not one for the region that may
    // just have failed.
    const std::optional<std::string> own_region;  // named: no temporaries in a co_await (g++ 12)
    auto client = co_await client_for(app, profile, own_region);
    if (!client) co_return std::unexpected(client.error());
    // The lookup runs without a guard, so other commands can use the S3 state meanwhile; write
    // access is taken only to store a result.
    auto found = co_await s3::client::detect_bucket_region(app.runtime, *client, bucket);
    if (found) {
        auto guard = co_await app.s3_state->write();
        guard->set_bucket_region(profile, bucket, *found);
    }
    // A failed lookup also leaves as a value of the outer result, so callers have to test both
    // layers.
    co_return found;
}

asio::awaitable<void> forget_bucket_listings(run::App& app, const std::string& profile_id, const std::string& bucket) {
    auto guard = co_await app.s3_state->write();
    guard->remove_bucket_cache(profile_id, bucket);
}

}  // namespace commands::frame

namespace commands::operations {

asio::awaitable<AppResult<std::optional<std::string>>> rediscover_bucket_region(run::App& app,
                                                                              const credentials::manager::Profile& profile,
                                                                              const std::string& bucket) {
    auto found = co_await frame::discover_region(app, profile, bucket);
    if (!found) co_return std::unexpected(found.error());
    // Flattens the two layers: a failed lookup becomes an empty optional and its reason is
    // dropped, while a client that could not be made stays an error.
    if (!*found) co_return std::nullopt;
    co_return std::optional<std::string>(std::move(**found));
}

}  // namespace commands::operations
