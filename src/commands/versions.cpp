#include "commands/versions.hpp"

#include "commands/frame.hpp"
#include "commands/operations.hpp"
#include "s3/client.hpp"

namespace commands::versions {

asio::awaitable<AppResult<credentials::manager::Profile>> validate_version_profile(
    run::App& app, const std::optional<std::string>& expected_profile_id) {
    auto active = co_await frame::active_profile(app);
    if (!active) co_return std::unexpected(AppError::config("Select a profile."));
    if (auto same = operations::validate_operation_profile(expected_profile_id, active->id); !same)
        co_return std::unexpected(same.error());
    co_return std::move(*active);
}

asio::awaitable<AppResult<s3::Client>> version_client(run::App& app, const credentials::manager::Profile& profile,
                                                      const std::string& region) {
    auto guard = co_await app.s3_state->write();
    co_return guard->get_client_for_region(profile, region);
}

}  // namespace commands::versions
