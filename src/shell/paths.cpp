/*
 * Works out the application's data, log and website data folders from the XDG variables, falling
 * back to fixed folders below HOME. The root lookups return nothing when neither source gives a
 * path, and the functions built on them turn that into one error text. No folder is created and no
 * answer is kept, so each call reads the environment again.
 */
#include "shell/paths.hpp"

#include <cstdlib>

#include "core/app_config.hpp"

namespace shell::paths {

namespace {

std::optional<std::filesystem::path> home() {
    const char* value = std::getenv("HOME");
    // An empty HOME counts as unset; otherwise the fallback would be a relative path such as
    // .local/share, resolved against the working directory.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::filesystem::path(value);
}

// An XDG variable counts only when it holds an absolute path.
std::optional<std::filesystem::path> xdg(const char* variable, const char* fallback_below_home) {
    if (const char* value = std::getenv(variable); value != nullptr && *value == '/') return std::filesystem::path(value);
    auto base = home();
    if (!base) return std::nullopt;
    return *base / fallback_below_home;
}

const std::string no_home = "the home folder is not known (HOME is not set)";

}  // namespace

// With XDG_DATA_HOME=data, a relative path, and HOME=/home/u, the answer is /home/u/.local/share.
std::optional<std::filesystem::path> data_home() { return xdg("XDG_DATA_HOME", ".local/share"); }
std::optional<std::filesystem::path> config_home() { return xdg("XDG_CONFIG_HOME", ".config"); }
std::optional<std::filesystem::path> state_home() { return xdg("XDG_STATE_HOME", ".local/state"); }

std::optional<std::filesystem::path> website_data_root() {
    auto root = data_home();
    if (!root) return std::nullopt;
    return *root / "webkitgtk";
}

std::expected<std::filesystem::path, std::string> app_data_dir() {
    auto root = data_home();
    if (!root) return std::unexpected(no_home);
    return *root / app_config::identifier;
}

std::expected<std::filesystem::path, std::string> app_log_dir() {
    auto root = state_home();
    if (!root) return std::unexpected(no_home);
    return *root / app_config::identifier / "logs";
}

std::expected<std::filesystem::path, std::string> website_data_dir() {
    auto root = website_data_root();
    if (!root) return std::unexpected(no_home);
    return *root / app_config::identifier;
}

}  // namespace shell::paths
