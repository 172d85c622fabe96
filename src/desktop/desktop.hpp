#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "util/json.hpp"

// The user's two desktop choices, kept in desktop-integration.json: the file
// manager entries and starting at login (an XDG autostart entry that starts
// the application hidden in the tray).
namespace desktop {

struct Wiring;

struct DesktopSettings {
    bool context_menu = true;
    bool start_at_login = true;
    bool configured = false;  // false until the first start has saved them

    // Pretty JSON, one key a line, no newline at the end.
    [[nodiscard]] std::string to_text() const;
    // A missing key takes its default; anything unreadable gives all defaults.
    [[nodiscard]] static DesktopSettings from_text(std::string_view text);
    friend bool operator==(const DesktopSettings&, const DesktopSettings&) = default;
};

class Desktop {
public:
    // Never fails: a missing or unreadable file gives the defaults.
    [[nodiscard]] static std::shared_ptr<Desktop> open(const std::filesystem::path& data_dir);

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] DesktopSettings settings() const;
    // Writes the file, then keeps the settings.
    [[nodiscard]] AppResult<void> save(const DesktopSettings& settings);

private:
    Desktop(std::filesystem::path path, DesktopSettings settings) : path_(std::move(path)), settings_(settings) {}
    std::filesystem::path path_;
    mutable std::mutex mutex_;
    DesktopSettings settings_;
};

// ~/.config/autostart (or $XDG_CONFIG_HOME/autostart); none without a home folder.
[[nodiscard]] std::optional<std::filesystem::path> autostart_dir();
// The autostart entry that starts this executable hidden.
[[nodiscard]] std::string autostart_entry(std::string_view executable);
// Writes or removes the application's autostart entry; failures are only logged.
void apply_start_at_login(bool enable);
// Removes the autostart entries of the two earlier product names; failures are only logged.
void remove_legacy_login_items();
// Saves the defaults on the first start, then brings the autostart entry and
// the file manager entries in line; runs as a task and returns at once.
void apply_on_startup(desktop::Wiring& wiring);

}  // namespace desktop
