#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace credentials {

// Writes a state file so that readers see either the old or the new file:
// an owner-only temporary file beside it, fully synced, renamed over it.
[[nodiscard]] AppResult<void> write_private_file(const std::filesystem::path& path, std::string_view bytes);

// The whole content of a state file; a read error (a folder or a FIFO in its place, a failing disk)
// is an IoError, never an empty file.
[[nodiscard]] AppResult<std::string> read_state_file(const std::filesystem::path& path);

// A state file of records that runs note and strike, the one sentence of its refusal naming it as the
// given name: missing is empty; a FIFO, folder or device in its place is refused, never waited on, and so
// is a file beyond any size this program writes.
[[nodiscard]] AppResult<std::string> read_record_file(const std::filesystem::path& path, std::string_view name);

// For state files kept a line a record: the non-empty lines of a text, and writing them back whole
// (no line left removes the file).
[[nodiscard]] std::vector<std::string> state_lines(std::string_view text);
[[nodiscard]] AppResult<void> write_state_lines(const std::filesystem::path& path, const std::vector<std::string>& lines);

// Whether a file name is one of write_private_file's temporary files.
[[nodiscard]] bool is_private_temporary(std::string_view name);
// Removes the temporary files a write cut off by a crash or kill left in the folder
// (each a full copy of a state file, secrets.json among them). Answers how many went.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder);

}  // namespace credentials
