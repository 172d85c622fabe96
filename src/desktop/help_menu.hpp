#pragma once

#include "shell/shell.hpp"

namespace desktop {
struct Wiring;
}

// The window's menu bar: a Help menu whose one item (also F1) opens the
// interface's guide page.
namespace help_menu {

inline constexpr std::string_view guide_item = "help-guide";

// The menu bar in the current interface language.
[[nodiscard]] shell::Menu build();
// Builds and installs the menu bar; start-up fails with the shell's error.
[[nodiscard]] shell::ShellResult<void> install(desktop::Wiring& wiring);
// Brings the window back from the tray and asks the page for its guide.
void open_guide(desktop::Wiring& wiring);
// Re-texts the menu after a language change; nothing before install.
void refresh(desktop::Wiring& wiring);

}  // namespace help_menu
