/*
 * Lists the active profile's buckets, finds the regions they live in and resets the shared client
 * cache. Each command except the reset first resolves the active profile, then takes a client out
 * of s3_state under its write lock and lets go of the lock before it talks to the network.
 * Profiles with a custom endpoint skip region detection and use the profile's own region. For the
 * others, a fixed group of workers shares one counter and fills a result list that stays in step
 * with the bucket list.
 */
#include "commands/buckets.hpp"

#include <atomic>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>

#include "commands/frame.hpp"
#include "credentials/manager.hpp"
#include "core/runtime.hpp"
#include "s3/client.hpp"

namespace commands::buckets {

namespace {

using credentials::manager::Profile;

// probe_regions writes its workers out one by one, so a change here has to be made there too; the
// static_assert stops the build otherwise.
constexpr std::size_t probes_at_once = 8;

// These commands act on whichever profile is active; its absence is answered without a kind prefix.
asio::awaitable<std::expected<Profile, json::Ordered>> active_profile(run::App& app) {
    // Two layers: the outer one fails when the lookup fails, the inner one is empty when no
    // profile is active.
    auto active = co_await frame::active_profile(app);
    if (!active) co_return std::unexpected(active.error().to_json());
    if (!*active) co_return std::unexpected(json::Ordered("No active profile selected"));
    co_return std::move(**active);
}

run::Outcome failure(const AppError& error) { return std::unexpected(error.to_json()); }

bool is_custom_endpoint(const Profile& profile) {
    return std::holds_alternative<credentials::manager::CustomEndpoint>(profile.credential_type);
}

std::string default_region(const Profile& profile) { return profile.region.value_or("us-east-1"); }

asio::awaitable<AppResult<std::vector<s3::client::BucketInfo>>> bucket_rows(run::App& app, const Profile& profile) {
    // Needs some value because it is declared outside the guard's scope; the result of get_client
    // replaces it before it is read.
    AppResult<s3::Client> client = std::unexpected(AppError::s3(""));
    {
        // The block ends the lock before the request below, so a slow listing does not hold up
        // other commands.
        auto guard = co_await app.s3_state->write();
        client = guard->get_client(profile);
    }
    if (!client) co_return std::unexpected(client.error());
    // No time limit of its own: the transport's stall guard ends a dead connection.
    co_return co_await s3::client::list_buckets(app.runtime, *client);
}

asio::awaitable<void> probe_worker(runtime::Runtime& runtime, const s3::Client& client,
                                   const std::vector<s3::client::BucketInfo>& buckets,
                                   std::vector<std::string>& regions, std::atomic<std::size_t>& next,
                                   const std::string& fallback) {
    // Each next++ hands an index to one worker only, so no two write the same slot and the list
    // needs no lock. With 10 buckets the workers start on 0 to 7, the first ones free take 8 and
    // 9, and the counter ends at 18 because each worker stops on an index past the end.
    for (std::size_t i = next++; i < buckets.size(); i = next++) {
        auto found = co_await s3::client::detect_bucket_region(runtime, client, buckets[i].name);
        regions[i] = found ? *found : fallback;
    }
}

}  // namespace

asio::awaitable<std::vector<std::string>> probe_regions(runtime::Runtime& runtime, const s3::Client& client,
                                                        const std::vector<s3::client::BucketInfo>& buckets,
                                                        const std::string& fallback) {
    using namespace asio::experimental::awaitable_operators;
    static_assert(probes_at_once == 8);
    // Sized in full beforehand: the workers write by index, and growing the list would move the
    // slots under them.
    std::vector<std::string> regions(buckets.size(), fallback);
    std::atomic<std::size_t> next{0};
    // The workers hold references to these locals, which is valid because the co_await below
    // returns only when all of them have finished.
    const auto worker = [&] { return probe_worker(runtime, client, buckets, regions, next, fallback); };
    co_await (worker() && worker() && worker() && worker() && worker() && worker() && worker() && worker());
    co_return regions;
}

asio::awaitable<run::Outcome> list_buckets(run::App& app, run::Args) {
    auto profile = co_await active_profile(app);
    if (!profile) co_return std::unexpected(profile.error());
    auto rows = co_await bucket_rows(app, *profile);
    if (!rows) co_return failure(rows.error());
    co_return json::Ordered(*rows);
}

asio::awaitable<run::Outcome> list_buckets_with_regions(run::App& app, run::Args) {
    auto profile = co_await active_profile(app);
    if (!profile) co_return std::unexpected(profile.error());
    auto rows = co_await bucket_rows(app, *profile);
    if (!rows) co_return failure(rows.error());
    const std::string fallback = default_region(*profile);

    std::vector<std::string> regions;
    if (is_custom_endpoint(*profile)) {
        // Such endpoints have one region: the profile's. Nothing is probed.
        auto guard = co_await app.s3_state->write();
        // Recorded in the shared state as well, so it takes the write lock.
        guard->set_bucket_regions(*profile, *rows, fallback);
        regions.assign(rows->size(), fallback);
    } else {
        AppResult<s3::Client> client = std::unexpected(AppError::s3(""));
        {
            auto guard = co_await app.s3_state->write();
            client = guard->get_client(*profile);
        }
        if (!client) co_return failure(client.error());
        regions = co_await probe_regions(app.runtime, *client, *rows, fallback);
    }
    json::Ordered out = json::Ordered::array();
    for (std::size_t i = 0; i < rows->size(); ++i) {
        auto row = (*rows)[i];
        // Rows and regions have the same length and order in both branches, so one index fits
        // both.
        row.region = regions[i];
        out.push_back(row);
    }
    co_return out;
}

asio::awaitable<run::Outcome> get_bucket_region(run::App& app, run::Args args) {
    auto bucket = args.required<std::string>("bucketName");
    if (!bucket) co_return std::unexpected(bucket.error());
    auto profile = co_await active_profile(app);
    if (!profile) co_return std::unexpected(profile.error());
    if (is_custom_endpoint(*profile)) {
        const std::string region = default_region(*profile);
        auto guard = co_await app.s3_state->write();
        // Answers without a request, so this does not show that the bucket exists.
        guard->set_bucket_region(*profile, *bucket, region);
        co_return json::Ordered(region);
    }
    AppResult<s3::Client> client = std::unexpected(AppError::s3(""));
    {
        auto guard = co_await app.s3_state->write();
        client = guard->get_client(*profile);
    }
    if (!client) co_return failure(client.error());
    // A failed lookup is reported here, whereas probe_regions would replace it with the fallback
    // region.
    co_return run::answer(co_await s3::client::detect_bucket_region(app.runtime, *client, *bucket));
}

asio::awaitable<run::Outcome> refresh_s3_client(run::App& app, run::Args) {
    // Under the write lock the reset cannot fall into another command's get_client. A command that
    // already has its client carries on with it.
    auto guard = co_await app.s3_state->write();
    guard->clear_cache();
    co_return json::Ordered(nullptr);
}

}  // namespace commands::buckets
