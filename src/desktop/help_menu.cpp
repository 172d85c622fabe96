/*
 * Builds the Help menu and gives it to the shell as the application menu. After install has
 * succeeded, refresh can replace it with a newly translated one, while open_guide shows the window
 * before it emits the guide event.
 */
#include "desktop/help_menu.hpp"

#include <atomic>

#include "desktop/wiring.hpp"
#include "core/i18n.hpp"
#include "core/logging.hpp"
#include "desktop/tray.hpp"

namespace help_menu {

namespace {

constexpr std::string_view target = "kel_data_lib::help_menu";

// Set only once the shell has accepted a menu, so refresh does nothing after a failed install.
std::atomic<bool> installed{false};

}  // namespace

shell::Menu build() {
    shell::MenuItem guide{shell::MenuItem::Kind::Item, std::string(guide_item), i18n::tr("K-EL Secure Data Guide"), true,
                          "F1", {}};
    return {shell::MenuItem{shell::MenuItem::Kind::Submenu, "help", i18n::tr("Help"), true, "", {std::move(guide)}}};
}

shell::ShellResult<void> install(desktop::Wiring& wiring) {
    auto done = wiring.shell.set_app_menu(build());
    if (done) installed.store(true);
    return done;
}

void open_guide(desktop::Wiring& wiring) {
    tray::show_main_window(wiring);
    wiring.shell.emit("open-guide", nullptr);
}

void refresh(desktop::Wiring& wiring) {
    if (!installed.load()) return;
    if (auto done = wiring.shell.set_app_menu(build()); !done)
        logging::warn(target, "Could not update the Help menu: {}", done.error());
}

}  // namespace help_menu
