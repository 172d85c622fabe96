/*
 * Answers the commands about the application itself: where its log and data files lie, which
 * language the system uses, and a change of the interface language. The two queries answer
 * directly. The language change runs on the blocking pool first, and only a real change goes on to
 * refresh the tray menu, the help menu and, with a desktop, the file manager menu.
 */
#include "commands/app.hpp"

#include "desktop/help_menu.hpp"
#include "core/i18n.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "shell/shell.hpp"
#include "desktop/shell_integration.hpp"
#include "desktop/tray.hpp"
#include "util/text.hpp"

namespace commands::app {

run::Outcome get_log_file_info(run::App& app, const run::Args&) {
    auto log_dir = app.shell.app_log_dir();
    if (!log_dir) return std::unexpected(json::Ordered(log_dir.error()));
    auto data_dir = app.shell.app_data_dir();
    if (!data_dir) return std::unexpected(json::Ordered(data_dir.error()));
    const auto log_file = *log_dir / logging::log_file_name();
    const auto panic_log = *data_dir / "panic.log";
    std::error_code ignored;
    json::Ordered info;
    info["log_file_path"] = util::utf8_lossy(log_file.string());
    info["log_dir_path"] = util::utf8_lossy(log_dir->string());
    info["panic_log_path"] = util::utf8_lossy(panic_log.string());
    // The overload with an error code gives false, and does not throw, when the path cannot be
    // examined.
    info["panic_log_exists"] = std::filesystem::exists(panic_log, ignored);
    // Where profiles, transfers and plans live: beside the executable for a portable copy.
    info["data_dir_path"] = util::utf8_lossy(app.data_dir.value_or(*data_dir).string());
    return info;
}

run::Outcome get_system_language(run::App&, const run::Args&) { return json::Ordered(i18n::system_language()); }

asio::awaitable<run::Outcome> set_ui_language(run::App& app, run::Args args) {
    auto language = args.required<std::string>("language");
    if (!language) co_return std::unexpected(language.error());
    // Capturing by reference works because language lives in this coroutine's frame, which waits
    // here until the call is done.
    auto result = co_await app.runtime.blocking([&] { return i18n::set_ui_language(*language); });
    if (!result) co_return std::unexpected(json::Ordered(result.error()));
    if (!*result) co_return json::Ordered(nullptr);  // already this language: the menus say the same
    tray::refresh_menu(app.desktop_wiring);
    help_menu::refresh(app.desktop_wiring);
    if (app.desktop) {
        auto refreshed = co_await shell_integration::refresh(app.desktop_wiring);
        // Only logged, since the language has already changed by now and the command has done its
        // work.
        if (!refreshed)
            logging::warn("kel_data_lib::i18n", "Could not update the file manager menu: {}", refreshed.error().display());
    }
    co_return json::Ordered(nullptr);
}

}  // namespace commands::app
