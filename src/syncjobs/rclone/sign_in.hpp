#pragma once

#include <functional>
#include <string>

#include "core/error.hpp"
#include "syncjobs/sign_in/oauth.hpp"

namespace syncjobs {

class SyncService;

// Opens the provider's sign-in page that rclone serves on loopback.
using OpenLink = std::function<void(const std::string&)>;

// Signs in through rclone's "authorize" (up to 600 s, cancelled by the service's
// sign-in slot), asks the service for the account and its drives, and keeps the
// sign-in pending under a new id. Blocks: run it on the blocking pool.
[[nodiscard]] AppResult<oauth::SignIn> sign_in(SyncService& service, oauth::Provider provider, bool read_only,
                                               const OpenLink& open_link);

// The loopback address rclone asks the user to visit, from one of its log messages.
[[nodiscard]] std::optional<std::string> sign_in_link(std::string_view message);

}  // namespace syncjobs
