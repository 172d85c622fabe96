#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "core/error.hpp"

namespace shell {
class Shell;
}
namespace util {
template <class T>
class AsyncRwLock;
}

namespace credentials {

namespace manager {
class ProfileManager;
}

// The "data" folder beside the executable when portable mode is switched on
// (KEL_DATA_PORTABLE / KEL_S3_CLIENT_PORTABLE, or a marker file beside it).
[[nodiscard]] std::optional<std::filesystem::path> portable_data_dir();
// The same rule for an executable in exe_folder (nothing when it is unknown).
[[nodiscard]] std::optional<std::filesystem::path> portable_data_dir_for(
    const std::optional<std::filesystem::path>& exe_folder);
[[nodiscard]] bool is_portable();

// The data directory and the profile store opened in it.
struct Opened {
    std::filesystem::path data_dir;
    std::shared_ptr<util::AsyncRwLock<manager::ProfileManager>> profiles;
};
// Chooses and creates the data directory D (the shell's own unless portable) and opens the stores kept in it.
[[nodiscard]] AppResult<Opened> init(const shell::Shell& shell);

// The folder of the running executable, when the system tells it.
[[nodiscard]] std::optional<std::filesystem::path> executable_dir();

}  // namespace credentials
