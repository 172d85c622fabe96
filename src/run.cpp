/*
 * Starts the application without a window. The old data is migrated first, then a runtime and a
 * headless shell are built and handed to open_state, which brings up logging, the panic hook, the
 * data directory and the interface language in that order. A step that stops start-up returns its
 * text, and run turns that text into a panic.
 */
#include "run.hpp"

#include <sys/utsname.h>

#include "app_config.hpp"
#include "credentials/data_dir.hpp"
#include "i18n.hpp"
#include "logging.hpp"
#include "panic.hpp"
#include "runtime.hpp"
#include "shell/headless_shell.hpp"
#include "shell/paths.hpp"

namespace run {

namespace {

constexpr std::string_view target = "kel_data_lib";

}  // namespace

std::string platform_name() {
    struct utsname name {};
    // uname returns 0 on success; on failure the result is "linux-unknown", so the start-up line
    // always has a platform.
    std::string machine = ::uname(&name) == 0 ? name.machine : "unknown";
    return "linux-" + machine;
}

std::expected<void, std::string> open_state(App& app, const legacy_data::Report& migration,
                                            const StateOptions& options) {
    auto log_dir = app.shell.app_log_dir();
    if (!log_dir) return std::unexpected(log_dir.error());
    if (auto logged = logging::setup({*log_dir, options.log_to_stdout}); !logged) return std::unexpected(logged.error());

    // Without a data directory the hook is just left out; credentials::init below decides whether
    // start-up can go on.
    if (auto data_dir = app.shell.app_data_dir()) install_panic_hook(*data_dir);

    logging::info(target, "{} starting up: version={}, platform={}", app_config::product_name, app_config::version,
                  platform_name());
    logging::info(target, "Log file path: {}", (*log_dir / logging::log_file_name()).string());
    // The migration ran before logging was set up, so its report is written only now.
    migration.log();

    auto data_dir = credentials::init(app);
    if (!data_dir) return std::unexpected(data_dir.error().display());
    app.data_dir = *data_dir;

    // The transfer journal, quick upload, desktop and update state open here.

    i18n::load(*data_dir);

    // The backup plan service opens here.
    return {};
}

}  // namespace run

namespace kel_data_lib {

int run(int, char**) {
    // Replaced by the windowed shell; until then start-up runs without a window.
    auto migration = legacy_data::migrate();
    runtime::Runtime runtime;
    auto data_dir = shell::paths::app_data_dir();
    auto log_dir = shell::paths::app_log_dir();
    if (!data_dir || !log_dir) run::panic("Failed to setup app: " + (data_dir ? log_dir.error() : data_dir.error()));
    shell::HeadlessShell shell(*data_dir, *log_dir);
    // Declared after the runtime and shell it is given, so it is destroyed before them.
    run::App app(runtime, shell);
    if (auto opened = run::open_state(app, migration, {}); !opened) run::panic("Failed to setup app: " + opened.error());
    return 0;
}

}  // namespace kel_data_lib
