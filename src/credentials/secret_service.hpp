#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "credentials/keychain.hpp"

typedef struct _GCancellable GCancellable;
typedef struct _GError GError;

namespace credentials::keychain {

inline constexpr std::chrono::milliseconds secret_service_time_limit = std::chrono::seconds(10);

// Runs one blocking Secret Service call with a cancellable that a watchdog
// cancels once limit has passed (an unanswered unlock prompt, a hung
// daemon), so no caller waits forever. Gives the call's failure, if any.
[[nodiscard]] std::optional<SecretError> run_with_time_limit(
    std::string_view operation, std::chrono::milliseconds limit,
    const std::function<void(GCancellable*, GError**)>& call);

}  // namespace credentials::keychain
