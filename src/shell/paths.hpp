#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

// Where the desktop keeps the application's folders on Linux (XDG base dirs).
namespace shell::paths {

// $XDG_DATA_HOME/<identifier>, defaulting to ~/.local/share/<identifier>.
[[nodiscard]] std::expected<std::filesystem::path, std::string> app_data_dir();
// $XDG_STATE_HOME/<identifier>/logs, also in portable mode: the log must
// outlive a data directory that cannot be created.
[[nodiscard]] std::expected<std::filesystem::path, std::string> app_log_dir();
// The web view's website data (local storage): <web data root>/<identifier>.
[[nodiscard]] std::expected<std::filesystem::path, std::string> website_data_dir();

// The XDG roots themselves, or nothing when neither the variable nor HOME is set.
[[nodiscard]] std::optional<std::filesystem::path> data_home();
[[nodiscard]] std::optional<std::filesystem::path> config_home();
[[nodiscard]] std::optional<std::filesystem::path> state_home();
// The root under which WebKit keeps website data per application.
[[nodiscard]] std::optional<std::filesystem::path> website_data_root();

}  // namespace shell::paths
