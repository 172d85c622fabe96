#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace credentials {

// Writes a state file so that readers see either the old or the new file:
// an owner-only temporary file beside it, fully synced, renamed over it.
[[nodiscard]] AppResult<void> write_private_file(const std::filesystem::path& path, std::string_view bytes);

// The whole content of a state file; a read error (a folder in its place, a failing disk)
// is an IoError, never an empty file.
[[nodiscard]] AppResult<std::string> read_state_file(const std::filesystem::path& path);

// Whether a file name is one of write_private_file's temporary files.
[[nodiscard]] bool is_private_temporary(std::string_view name);
// Removes the temporary files a write cut off by a crash or kill left in the folder
// (each a full copy of a state file, secrets.json among them). Answers how many went.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder);

}  // namespace credentials
