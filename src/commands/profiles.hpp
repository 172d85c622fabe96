#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "credentials/manager.hpp"
#include "app/registry.hpp"
#include "s3/s3_client.hpp"

// The storage-profile commands, and the commands that use the AWS tools of
// this computer (refused by this build's endpoint policy).
namespace commands::profiles {

using credentials::manager::Profile;
using credentials::manager::ProfileManager;

// The changing steps, run with the write side of the manager's lock held.
[[nodiscard]] AppResult<Profile> add_profile_to(ProfileManager& manager, Profile profile);
[[nodiscard]] AppResult<Profile> update_profile_in(ProfileManager& manager, const std::string& id, Profile profile);
[[nodiscard]] AppResult<void> delete_profile_from(ProfileManager& manager, const std::string& id);
[[nodiscard]] AppResult<void> set_active_profile_in(ProfileManager& manager, const std::string& id);
// Ids of the stored profiles the endpoint policy refuses, sorted by name.
[[nodiscard]] std::vector<std::string> locked_profile_ids(const ProfileManager& manager);

// What the profile editor shows after trying a profile.
struct TestConnectionResult {
    bool success = false;
    std::string message;
    std::optional<std::string> region;
    std::optional<std::uint64_t> bucket_count;

    [[nodiscard]] json::Ordered to_json() const;
    friend bool operator==(const TestConnectionResult&, const TestConnectionResult&) = default;
};

// Example address in the could-not-reach message.
inline constexpr std::string_view example_endpoint = "https://s3.example.com";

// The answer for a ListBuckets outcome of the profile's client.
[[nodiscard]] TestConnectionResult connection_result(const s3::Result<s3::ListBucketsOutput>& listed,
                                                     const Profile& profile);

asio::awaitable<run::Outcome> list_profiles(run::App& app, run::Args args);
asio::awaitable<run::Outcome> get_profile(run::App& app, run::Args args);
asio::awaitable<run::Outcome> add_profile(run::App& app, run::Args args);
asio::awaitable<run::Outcome> update_profile(run::App& app, run::Args args);
asio::awaitable<run::Outcome> delete_profile(run::App& app, run::Args args);
asio::awaitable<run::Outcome> set_active_profile(run::App& app, run::Args args);
asio::awaitable<run::Outcome> get_active_profile(run::App& app, run::Args args);
asio::awaitable<run::Outcome> list_locked_profiles(run::App& app, run::Args args);
// Tries the profile as the editor holds it with one ListBuckets request; stores nothing.
asio::awaitable<run::Outcome> test_connection(run::App& app, run::Args args);

run::Outcome get_endpoint_policy(run::App& app, const run::Args& args);
asio::awaitable<run::Outcome> check_aws_environment(run::App& app, run::Args args);
asio::awaitable<run::Outcome> login_sso(run::App& app, run::Args args);
asio::awaitable<run::Outcome> discover_local_profiles(run::App& app, run::Args args);

}  // namespace commands::profiles
