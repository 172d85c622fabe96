#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "credentials/profile.hpp"
#include "core/error.hpp"
#include "app/registry.hpp"
#include "s3/s3_client.hpp"

// Object versions: the profile check and client shared by the version commands.
namespace commands::versions {

// The active profile, refused unless it is the one the page acted for.
[[nodiscard]] asio::awaitable<AppResult<credentials::manager::Profile>> validate_version_profile(
    run::App& app, const std::optional<std::string>& expected_profile_id);
// The cached client of the profile for the region the version command was given.
[[nodiscard]] asio::awaitable<AppResult<s3::Client>> version_client(run::App& app,
                                                                   const credentials::manager::Profile& profile,
                                                                   const std::string& region);

// One page of a key's history; the page is dropped when the profile changed meanwhile.
asio::awaitable<run::Outcome> list_object_versions(run::App& app, run::Args args);
// Queues a job that writes an older version back as the current one, once it is safe.
asio::awaitable<run::Outcome> restore_object_version(run::App& app, run::Args args);

}  // namespace commands::versions
