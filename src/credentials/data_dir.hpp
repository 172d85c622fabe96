#pragma once

#include <filesystem>
#include <optional>

#include "core/error.hpp"

namespace run {
struct App;
}

namespace credentials {

// The "data" folder beside the executable when portable mode is switched on
// (KEL_DATA_PORTABLE / KEL_S3_CLIENT_PORTABLE, or a marker file beside it).
[[nodiscard]] std::optional<std::filesystem::path> portable_data_dir();
// The same rule for an executable in exe_folder (nothing when it is unknown).
[[nodiscard]] std::optional<std::filesystem::path> portable_data_dir_for(
    const std::optional<std::filesystem::path>& exe_folder);
[[nodiscard]] bool is_portable();

// Chooses and creates the data directory D and opens the stores kept in it.
[[nodiscard]] AppResult<std::filesystem::path> init(run::App& app);

// The folder of the running executable, when the system tells it.
[[nodiscard]] std::optional<std::filesystem::path> executable_dir();

}  // namespace credentials
