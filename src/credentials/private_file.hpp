#pragma once

#include <filesystem>
#include <string_view>

#include "error.hpp"

namespace credentials {

// Writes a state file so that readers see either the old or the new file:
// an owner-only temporary file beside it, fully synced, renamed over it.
[[nodiscard]] AppResult<void> write_private_file(const std::filesystem::path& path, std::string_view bytes);

// The whole content of a state file; a read error is an IoError.
[[nodiscard]] AppResult<std::string> read_state_file(const std::filesystem::path& path);

}  // namespace credentials
