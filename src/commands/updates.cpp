/*
 * Connects the updater commands to the Updates object held by the app. Commands that alter its
 * state edit Inner through change() and then return view(), so the caller gets the state after its
 * own edit; two of them also call emit() with the app's update wiring. Settings pass through the
 * Decoder specialization here and reach the disk before memory. Checking, installing and the busy
 * query are handed to free functions that take the wiring.
 */
#include "commands/updates.hpp"

#include "credentials/private_file.hpp"
#include "core/flags.hpp"
#include "updates/updates.hpp"

// The settings argument: each key may be missing, and then counts as on.
template <>
struct json::Decoder<updates::UpdateSettings> {
    // With only "automatic": false given, the result is automatic off and background installing
    // on. A key that fails to decode ends the whole decode with that key's error.
    static Result<updates::UpdateSettings> decode(const Value& value) {
        auto fields = Fields::of(value);
        if (!fields) return std::unexpected(fields.error());
        auto automatic = fields->or_default<bool>("automatic", true);
        if (!automatic) return std::unexpected(automatic.error());
        auto background = fields->or_default<bool>("install_in_background", true);
        if (!background) return std::unexpected(background.error());
        return updates::UpdateSettings{*automatic, *background};
    }
};

namespace commands::updates {

namespace {

using ::updates::Updates;

const char* const unavailable = "The updater has not started.";

}  // namespace

run::Outcome update_status(run::App& app, const run::Args&) {
    if (!app.updates) return std::unexpected(json::Ordered(unavailable));
    return app.updates->view();
}

run::Outcome update_save_settings(run::App& app, const run::Args& args) {
    if (!app.updates) return std::unexpected(json::Ordered(unavailable));
    auto settings = args.required<::updates::UpdateSettings>("settings");
    if (!settings) return std::unexpected(settings.error());
    Updates& updates = *app.updates;
    const auto text = json::dump_pretty(::updates::to_json(*settings));
    // The file is written first: when that fails, the settings in memory stay as they were and
    // nothing is emitted.
    if (auto written = credentials::write_private_file(updates.dir / "updates.json", text); !written)
        return std::unexpected(written.error().to_json());
    updates.change([&](::updates::Inner& inner) { inner.settings = *settings; });
    updates.emit(app.update_wiring);
    return updates.view();
}

run::Outcome update_dismiss_installed(run::App& app, const run::Args&) {
    if (!app.updates) return std::unexpected(json::Ordered(unavailable));
    Updates& updates = *app.updates;
    updates.change([](::updates::Inner& inner) { inner.installed.reset(); });
    std::error_code ignored;
    // The error_code overload reports a failed removal through its argument instead of throwing,
    // so the command still returns the view.
    std::filesystem::remove(updates.dir / "update-installed.json", ignored);
    return updates.view();
}

run::Outcome update_install_when_idle(run::App& app, const run::Args& args) {
    if (!app.updates) return std::unexpected(json::Ordered(unavailable));
    auto enabled = args.required<bool>("enabled");
    if (!enabled) return std::unexpected(enabled.error());
    Updates& updates = *app.updates;
    updates.change([&](::updates::Inner& inner) { inner.install_when_idle = *enabled; });
    updates.emit(app.update_wiring);
    return updates.view();
}

asio::awaitable<run::Outcome> update_busy(run::App& app, run::Args) {
    co_return ::updates::to_json(::updates::busy(app.update_wiring));
}

asio::awaitable<run::Outcome> update_check(run::App& app, run::Args) {
    if (!app.updates) co_return std::unexpected(json::Ordered(unavailable));
    auto checked = ::updates::check(app.update_wiring);
    co_await std::move(checked);
    // The view is read after the check has finished, so it includes whatever the check changed.
    co_return app.updates->view();
}

asio::awaitable<run::Outcome> update_install(run::App& app, run::Args) {
    auto installed = ::updates::install(app.update_wiring, run::flags::window_in_tray.get());
    const auto failure = co_await std::move(installed);
    // A value here is the failure text and becomes the error; otherwise the answer is JSON null.
    if (failure) co_return std::unexpected(json::Ordered(*failure));
    co_return json::Ordered(nullptr);
}

}  // namespace commands::updates
