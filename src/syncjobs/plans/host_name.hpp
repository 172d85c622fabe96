#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "syncjobs/plans/store.hpp"

namespace syncjobs {

// The name this computer goes by in reports: the chosen machine name, else
// the system's host name.
[[nodiscard]] std::string host_name(const std::optional<store::Reporting>& reporting);

// A name typed on one line: trimmed, at most 300 characters, no control
// character; "{label}: use at most 300 characters on one line." otherwise.
[[nodiscard]] AppResult<std::string> short_text(std::string_view text, std::string_view label);

}  // namespace syncjobs
