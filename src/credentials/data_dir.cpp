/*
 * Picks the folder that holds the program's state, creates it and opens the profile store in it.
 * init asks portable_data_dir first and turns to the shell's folder only when that gives nothing;
 * the same answer then decides whether secrets stay in a file. Stale temporaries are cleared
 * before ProfileManager::create, which may itself write there.
 */
#include "credentials/data_dir.hpp"

#include <cstdlib>

#include "credentials/manager.hpp"
#include "credentials/private_file.hpp"
#include "core/logging.hpp"
#include "shell/shell.hpp"
#include "util/text.hpp"

namespace credentials {

namespace {

bool portable_requested_by_environment() {
    for (const char* variable : {"KEL_DATA_PORTABLE", "KEL_S3_CLIENT_PORTABLE"}) {
        const char* value = std::getenv(variable);
        // An unusable value only moves on to the next variable, and so does one like 0: with the
        // first at 0 and the second at Yes, the lowered yes still answers true.
        if (value == nullptr || !util::is_valid_utf8(value)) continue;
        const auto lowered = util::to_ascii_lower(value);
        if (lowered == "1" || lowered == "yes" || lowered == "true") return true;
    }
    return false;
}

}  // namespace

std::optional<std::filesystem::path> executable_dir() {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !exe.has_parent_path()) return std::nullopt;
    return exe.parent_path();
}

std::optional<std::filesystem::path> portable_data_dir() { return portable_data_dir_for(executable_dir()); }

std::optional<std::filesystem::path> portable_data_dir_for(const std::optional<std::filesystem::path>& folder) {
    const bool requested = portable_requested_by_environment();
    if (!folder) return std::nullopt;
    for (const char* marker : {"kel-data.portable", "kel-s3-client.portable"}) {
        std::error_code ignored;
        // An error while looking counts as no marker. For a marker in /opt/app the answer is
        // /opt/app/data, the same as when the environment asks for it.
        if (std::filesystem::exists(*folder / marker, ignored)) return *folder / "data";
    }
    if (requested) return *folder / "data";
    return std::nullopt;
}

bool is_portable() { return portable_data_dir().has_value(); }

AppResult<Opened> init(const shell::Shell& shell) {
    const auto portable = portable_data_dir();
    std::filesystem::path dir;
    if (portable) {
        dir = *portable;
    } else {
        auto shell_dir = shell.app_data_dir();
        if (!shell_dir) return std::unexpected(AppError::config(shell_dir.error()));
        dir = *shell_dir;
    }
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) return std::unexpected(AppError::from_io(error));

    // Nothing else writes here yet: a temporary file now is what a killed write left behind.
    if (const auto removed = remove_stale_temporaries(dir); removed > 0)
        logging::info("kel_data_lib::credentials", "Removed {} unfinished state file write(s)", removed);
    // Portable mode makes the storage file-only, so secrets stay in this folder instead of the
    // desktop's keyring.
    auto manager = manager::ProfileManager::create(dir, portable.has_value());
    if (!manager) return std::unexpected(manager.error());
    auto profiles = std::make_shared<manager::ProfileState>(std::move(*manager));

    logging::info("kel_data_lib::credentials", "Credentials manager initialized{}", portable ? " in portable mode" : "");
    return Opened{dir, std::move(profiles)};
}

}  // namespace credentials
