/*
 * Reads and changes the desktop settings and answers both commands with the same JSON shape. A
 * change is saved first, then applied to the login entry, then passed on by refreshing the shell
 * integration. The saved choice and the effective one can differ: a portable copy keeps the wish
 * but reports and applies no start at login.
 */
#include "commands/desktop_integration.hpp"

#include "app/app.hpp"
#include "core/runtime.hpp"
#include "credentials/data_dir.hpp"
#include "desktop/desktop.hpp"
#include "desktop/shell_integration.hpp"

namespace commands::desktop_integration {

namespace {

json::Ordered integration_json(const ::desktop::DesktopSettings& settings) {
    json::Ordered out;
    out["context_menu"] = settings.context_menu;
    // A portable copy never writes the login entry, whatever was chosen.
    const bool portable = credentials::is_portable();
    out["start_at_login"] = settings.start_at_login && !portable;
    out["portable"] = portable;
    out["configured"] = settings.configured;
    out["platform"] = "linux";
    // Only a macOS copy can run from a temporary translocated folder.
    out["translocated"] = false;
    return out;
}

struct SetArgs {
    bool context_menu = false;
    bool start_at_login = false;
    static constexpr auto fields() {
        return std::tuple{run::field("contextMenu", &SetArgs::context_menu),
                          run::field("startAtLogin", &SetArgs::start_at_login)};
    }
};

}  // namespace

asio::awaitable<run::Outcome> get_desktop_integration(run::App& app, run::Args) {
    co_return integration_json(app.desktop->settings());
}

asio::awaitable<run::Outcome> set_desktop_integration(run::App& app, run::Args args) {
    auto in = args.read<SetArgs>();
    if (!in) co_return std::unexpected(in.error());
    // Filled by position, so the order has to follow the fields of DesktopSettings.
    const ::desktop::DesktopSettings settings{in->context_menu, in->start_at_login, true};
    // Saving comes first: if it fails, neither the login entry nor the file manager entries are
    // touched.
    auto saved = co_await app.runtime.blocking([&] { return app.desktop->save(settings); });
    if (!saved) co_return std::unexpected(saved.error().to_json());
    // In a portable copy a chosen true is saved as true, yet false is applied here and shown in
    // the answer.
    const bool wanted = settings.start_at_login && !credentials::is_portable();
    auto apply = [wanted] { ::desktop::apply_start_at_login(wanted); };
    co_await app.runtime.blocking(apply);
    // An error from here on is reported although the settings are already saved and the login
    // entry is set; nothing is rolled back.
    auto refreshed = co_await shell_integration::refresh(app.desktop_wiring);
    if (!refreshed) co_return std::unexpected(refreshed.error().to_json());
    co_return integration_json(settings);
}

}  // namespace commands::desktop_integration
