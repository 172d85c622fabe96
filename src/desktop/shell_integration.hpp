#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "desktop/wiring.hpp"


// "Upload with K-EL Secure Data" in the file managers: one entry per pinned
// destination and one that lets the user choose, each running
// `<exe> --upload [--dest <id>] <files>`. Rebuilt as a whole on every refresh.
namespace shell_integration {

struct MenuEntry {
    std::string label;
    std::optional<std::string> destination;  // none: the user chooses in the window
    friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

// A pinned quick-upload destination as its menu entry needs it.
struct Pin {
    std::string id;
    std::string bucket;
    std::string prefix;
};

// "Work › photos › 2024 › trip": the trimmed profile name, the bucket and the
// prefix's folders, with characters file managers trip over replaced by "_".
[[nodiscard]] std::string label_for(std::string_view profile_name, const Pin& pin);
// One entry per pair in order, then "Choose destination…". A destination
// whose id holds control characters cannot be passed on a command line and is left out.
[[nodiscard]] std::vector<MenuEntry> entries(const std::vector<ProfilePin>& pins);
// $APPIMAGE when set, else the application executable in the running executable's folder.
[[nodiscard]] AppResult<std::string> executable();

// Installs or removes the entries as the desktop settings say.
asio::awaitable<AppResult<void>> refresh(desktop::Wiring& wiring);

namespace platform {

// Where the file managers look: GNOME Files' scripts and Dolphin's service
// menus in the user's data folder; none when there is no home folder.
struct Folders {
    std::filesystem::path scripts;
    std::filesystem::path service_menus;
};
[[nodiscard]] std::optional<Folders> folders();

// The entries' names, in entry order: the translated title with the label,
// each short enough for a file name and unique.
[[nodiscard]] std::vector<std::string> names(const std::vector<MenuEntry>& entries);

// The text between single quotes, for /bin/sh.
[[nodiscard]] std::string shell_quote(std::string_view text);
// One argument of a desktop entry's Exec key, quoted when it needs to be.
[[nodiscard]] std::string exec_argument(std::string_view text);
// The start of a desktop entry's Exec key that runs this executable.
[[nodiscard]] std::string exec_program(std::string_view executable);
// A desktop entry string value: backslashes and line breaks escaped.
[[nodiscard]] std::string desktop_string(std::string_view text);

// The GNOME Files script and the Dolphin service menu of one entry.
[[nodiscard]] std::string script_text(std::string_view executable, const MenuEntry& entry);
[[nodiscard]] std::string service_menu_text(std::string_view executable, std::string_view name, const MenuEntry& entry);

// Removes every earlier entry, then writes these; stops at the first failure.
[[nodiscard]] AppResult<void> install(const Folders& folders, std::string_view executable,
                                      const std::vector<MenuEntry>& entries);
// Removes every entry of the application, under its current and earlier names.
[[nodiscard]] AppResult<void> uninstall(const Folders& folders);

}  // namespace platform

}  // namespace shell_integration
