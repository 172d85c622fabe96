/*
 * Turns a profile into a storage client, asks the service about buckets and their regions, and
 * caches the results. A client is made in two steps: load_sdk_config picks the region and
 * credentials, then client_from_sdk_config applies the endpoint policy and addressing. The manager
 * runs both steps only when it has no client for that profile version and region. The bucket
 * queries are coroutines that send their requests on the runtime's blocking pool, so the task
 * threads stay free.
 */
#include "s3/client.hpp"

#include <cstdlib>

#include "core/runtime.hpp"
#include "s3/endpoint_policy.hpp"
#include "util/time.hpp"

namespace s3::client {

namespace {

using namespace credentials::manager;

constexpr std::string_view fallback_region = "us-east-1";

// Both the key and the secret must be set, or there are no credentials at all; the session token
// is optional.
std::optional<sigv4::Credentials> environment_credentials() {
    const char* key = std::getenv("AWS_ACCESS_KEY_ID");
    const char* secret = std::getenv("AWS_SECRET_ACCESS_KEY");
    if (key == nullptr || secret == nullptr) return std::nullopt;
    sigv4::Credentials credentials{key, secret, std::nullopt};
    if (const char* token = std::getenv("AWS_SESSION_TOKEN")) credentials.session_token = token;
    return credentials;
}

// Made outside the coroutine and kept in a named variable there: g++ 12 destroys
// lambdas made inside a coroutine, and temporaries inside a co_await, twice.
auto location_call(Client client, std::string bucket, std::chrono::milliseconds limit) {
    // Captures by value, so the call owns its client and bucket and does not depend on the
    // coroutine that started it. The cancel flag is passed on to the request.
    return [=](std::shared_ptr<std::atomic<bool>> cancel) {
        return client.get_bucket_location(bucket, CallOptions{limit, cancel});
    };
}

auto head_bucket_call(Client client, std::string bucket, std::chrono::milliseconds limit) {
    return [=](std::shared_ptr<std::atomic<bool>> cancel) { return client.head_bucket(bucket, CallOptions{limit, cancel}); };
}

}  // namespace

SdkConfig load_sdk_config(const Profile& profile, const std::optional<std::string>& region) {
    SdkConfig config;
    // The argument wins over the profile's region whenever it is present, even when it holds an
    // empty string.
    config.region = region ? *region : profile.region.value_or(std::string(fallback_region));
    std::visit(
        [&](const auto& type) {
            using T = std::decay_t<decltype(type)>;
            if constexpr (std::is_same_v<T, Manual>) {
                config.credentials = sigv4::Credentials{type.access_key_id, type.secret_access_key, std::nullopt};
                config.credentials_provider = "manual";
            } else if constexpr (std::is_same_v<T, CustomEndpoint>) {
                config.credentials = sigv4::Credentials{type.access_key_id, type.secret_access_key, std::nullopt};
                config.credentials_provider = "custom_endpoint";
            } else if constexpr (std::is_same_v<T, Environment>) {
                // credentials_provider stays empty here, and credentials stay unset when the
                // variables are missing.
                config.credentials = environment_credentials();
            }
            // Shared AWS configuration files are not read: the endpoint policy refuses those profiles.
        },
        profile.credential_type);
    return config;
}

AppResult<Client> client_from_sdk_config(const SdkConfig& config, const Profile& profile) {
    // Checked before anything is built, so a refused profile never yields a client, whatever its
    // credentials.
    if (auto allowed = endpoint_policy::check_profile(profile); !allowed) return std::unexpected(allowed.error());
    // The region can come from the page or a server's answer; it is signed into every request.
    if (!endpoint_policy::region_text_allowed(config.region))
        return std::unexpected(
            AppError::config("The bucket region must not contain line breaks or other control characters."));
    ClientConfig client;
    client.region = config.region;
    if (config.credentials) client.credentials = *config.credentials;
    // Only a custom endpoint sets the endpoint and path style; other profiles keep the
    // ClientConfig defaults for both.
    if (const auto* custom = std::get_if<CustomEndpoint>(&profile.credential_type)) {
        client.endpoint = endpoint_policy::normalize_endpoint(custom->endpoint_url);
        // Path-style unless the profile turns it off explicitly.
        client.path_style = profile.path_style.value_or(true);
    }
    return Client(std::move(client));
}

asio::awaitable<AppResult<std::string>> detect_bucket_region(runtime::Runtime& runtime, const Client& client,
                                                             std::string bucket) {
    constexpr auto limit = std::chrono::seconds(10);
    auto call = location_call(client, bucket, limit);  // named: see location_call
    auto answer = co_await runtime.blocking_within(limit, std::move(call));
    // The answer has two layers: the outer one is empty when the time limit passed, the inner one
    // holds the service's result or error.
    if (!answer) co_return std::unexpected(AppError::s3("GetBucketLocation timed out for '" + bucket + "'"));
    if (!*answer)
        co_return std::unexpected(
            AppError::s3("GetBucketLocation failed for '" + bucket + "': " + std::string(answer->error().summary())));
    // An empty location is how S3 names its first region, so it becomes "us-east-1" and callers
    // never receive an empty region.
    co_return answer->value().empty() ? std::string(fallback_region) : answer->value();
}

asio::awaitable<bool> region_refused(runtime::Runtime& runtime, const Client& client, std::string bucket) {
    constexpr auto limit = std::chrono::seconds(10);
    auto call = head_bucket_call(client, std::move(bucket), limit);  // named: see location_call
    auto answer = co_await runtime.blocking_within(limit, std::move(call));
    // No answer in time counts as refused, as does an error that did not come from the service.
    // False needs an answer showing that the region was accepted.
    if (!answer) co_return true;
    if (*answer) co_return false;
    const auto& error = answer->error();
    // 403 and 404 come after the signature, region included, was accepted.
    if (!error.is_service()) co_return true;
    // A 403 or 404 gives false, while a 301 redirect or a 400 gives true.
    co_return error.status() != 403 && error.status() != 404;
}

asio::awaitable<AppResult<std::vector<BucketInfo>>> list_buckets(runtime::Runtime& runtime, const Client& client) {
    // The lambda borrows the client, so the caller must keep it alive until this coroutine
    // finishes. Unlike the two queries above, no time limit is passed.
    auto answer = co_await runtime.blocking([&] { return client.list_buckets(); });
    // The service's code (SignatureDoesNotMatch, InvalidAccessKeyId...) is what tells a wrong key apart.
    if (!answer) co_return std::unexpected(AppError::s3(answer.error().service_text()));
    std::vector<BucketInfo> buckets;
    buckets.reserve(answer->buckets.size());
    for (const auto& bucket : answer->buckets) {
        BucketInfo row;
        row.name = bucket.name.value_or("");
        // A bucket without a date keeps its row, with creation_date left as it was default-made.
        if (bucket.creation_date) row.creation_date = util::to_rfc3339(*bucket.creation_date, "Z");
        buckets.push_back(std::move(row));
    }
    co_return buckets;
}

AppResult<Client> S3ClientManager::get_client(const Profile& profile) {
    return get_client_for_region(profile, profile.region.value_or(std::string(fallback_region)));
}

AppResult<Client> S3ClientManager::get_client_for_region(const Profile& profile, const std::string& region) {
    // The identity covers the profile's version and the region is part of the key, so one profile
    // used in two regions holds two clients.
    auto key = std::pair(profile.cache_identity(), region);
    if (const auto it = clients_.find(key); it != clients_.end()) return it->second;
    auto client = client_from_sdk_config(load_sdk_config(profile, region), profile);
    // A failure is not cached, so the next call tries again from the profile.
    if (!client) return client;
    clients_.emplace(std::move(key), *client);
    return client;
}

std::optional<std::string> S3ClientManager::get_bucket_region(const Profile& profile, const std::string& bucket) const {
    const auto it = regions_.find({profile.cache_identity(), bucket});
    if (it == regions_.end()) return std::nullopt;
    return it->second;
}

void S3ClientManager::set_bucket_region(const Profile& profile, const std::string& bucket, std::string region) {
    // Replaces a region remembered earlier, so a newly detected one takes effect at once.
    regions_[{profile.cache_identity(), bucket}] = std::move(region);
}

void S3ClientManager::set_bucket_regions(const Profile& profile, const std::vector<BucketInfo>& buckets,
                                         const std::string& region) {
    // Gives every listed bucket the same region, overwriting regions detected one by one before.
    for (const auto& bucket : buckets) set_bucket_region(profile, bucket.name, region);
}

void S3ClientManager::remove_bucket_cache(std::string_view profile_id, std::string_view bucket) {
    // Only the listings go; the bucket's remembered region and the clients stay until they are
    // replaced or clear_cache runs.
    folders_.remove_bucket(profile_id, bucket);
}

void S3ClientManager::clear_cache() {
    clients_.clear();
    regions_.clear();
    folders_.clear();
}

}  // namespace s3::client
