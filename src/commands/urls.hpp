#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "app.hpp"
#include "credentials/profile.hpp"
#include "core/error.hpp"
#include "app/registry.hpp"

namespace commands::urls {

// The active profile, refused unless it is the one the page acted for.
[[nodiscard]] asio::awaitable<AppResult<credentials::manager::Profile>> operation_profile(
    run::App& app, const std::optional<std::string>& expected_profile_id);

asio::awaitable<run::Outcome> queue_url_imports(run::App& app, run::Args args);
asio::awaitable<run::Outcome> get_public_urls(run::App& app, run::Args args);
asio::awaitable<run::Outcome> check_public_url(run::App& app, run::Args args);

}  // namespace commands::urls
