#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "credentials/profile.hpp"
#include "core/error.hpp"
#include "app/registry.hpp"
#include "s3/s3_client.hpp"
#include "util/json.hpp"

// Commands on a bucket as a whole: create, delete, read and write its policy.
// They build a fresh client per call instead of using the client cache.
namespace commands::bucket_management {

// 3 to 63 bytes of lower-case letters, digits, "." and "-", starting and ending
// with a letter or digit, no "..", and not an IPv4 address.
[[nodiscard]] AppResult<void> validate_bucket_name(std::string_view name);

// At most 20 KB of JSON whose value is an object.
[[nodiscard]] AppResult<json::Value> parse_policy(std::string_view text);
// Equal as JSON values, where numbers of different kinds (1 and 1.0) differ.
[[nodiscard]] bool same_policy(const json::Value& a, const json::Value& b);

struct BucketActionClient {
    credentials::manager::Profile profile;
    s3::Client client;
    bool custom_endpoint = false;
};

// The active profile, checked against the page's, and a client of its own for the region.
[[nodiscard]] asio::awaitable<AppResult<BucketActionClient>> bucket_action_client(
    run::App& app, const std::optional<std::string>& expected_profile_id, const std::optional<std::string>& region);

// The stored policy text, or nothing when the bucket has none.
[[nodiscard]] asio::awaitable<AppResult<std::optional<std::string>>> read_bucket_policy(run::App& app,
                                                                                       const s3::Client& client,
                                                                                       const std::string& bucket);

asio::awaitable<run::Outcome> create_bucket(run::App& app, run::Args args);
asio::awaitable<run::Outcome> delete_bucket(run::App& app, run::Args args);
asio::awaitable<run::Outcome> get_bucket_policy(run::App& app, run::Args args);
asio::awaitable<run::Outcome> put_bucket_policy(run::App& app, run::Args args);

}  // namespace commands::bucket_management
