/*
 * Starts the application, opens its state and reacts to window, menu and second-start events.
 * kel_data_lib::run copies old data, builds the shell application with its hooks, creates the App
 * from its shell, runs the event loop and at the end shuts down or restarts into an update. The
 * setup hook leads to run::setup, which calls open_state to fill the App's slots in dependency
 * order and then decides whether the window shows. The other hooks read those slots, so they rely
 * on setup having succeeded.
 */
#include "app/run.hpp"

#include <cstdio>
#include <exception>
#include <iostream>
#include <unistd.h>

#include <pthread.h>
#include <sys/utsname.h>

#include "core/app_config.hpp"
#include "commands/quick_upload.hpp"
#include "credentials/data_dir.hpp"
#include "desktop/desktop.hpp"
#include "core/flags.hpp"
#include "desktop/help_menu.hpp"
#include "core/i18n.hpp"
#include "core/logging.hpp"
#include "core/panic.hpp"
#include "app/registry.hpp"
#include "core/runtime.hpp"
#include "shell/bridge.hpp"
#include "shell/shell.hpp"
#include "syncjobs/setup.hpp"
#include "transfer/manager.hpp"
#include "desktop/tray.hpp"
#include "updates/package.hpp"
#include "updates/updates.hpp"
#include "util/text.hpp"

namespace run {

namespace {

constexpr std::string_view target = "kel_data_lib";

// Each item is written as a JSON string, so quotes and line breaks inside it are escaped and
// cannot split the log line. A size above 1 means an item already follows the bracket.
std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (const auto& item : items) {
        if (out.size() > 1) out += ", ";
        out += json::dump_compact(json::Value(item));
    }
    return out + "]";
}

// The journal of the transfer queue; jobs it puts back in the queue start at once.
void open_transfers(App& app, const std::filesystem::path& data_dir) {
    auto& transfers = app.transfer_state;
    transfers->attach_storage(app.profile_state, app.s3_state);
    // Waits for the journal, so that has_queued_work below already counts the jobs it restored. A
    // journal that fails to open is logged and the start goes on.
    auto opened = app.runtime.block_on(transfers->configure_journal(data_dir / "transfers.json"));
    if (!opened) logging::error(target, "Transfer recovery is unavailable: {}", opened.error().display());
    if (transfers->has_queued_work()) resume_transfers(app);
}

std::filesystem::path current_folder() {
    std::error_code error;
    auto folder = std::filesystem::current_path(error);
    // Empty when the folder cannot be read, for example because it was deleted, so the start does
    // not fail over it.
    return error ? std::filesystem::path() : folder;
}

}  // namespace

void resume_transfers(App& app) {
    app.transfer_state->set_app_handle(&app.shell);
    transfer::manager::TransferManager::process_queue(app.transfer_state, app.s3_state, app.profile_state);
}

void shutdown(App& app) {
    app.transfer_state->close();
    app.runtime.shutdown();
}

// Gives linux-x86_64 on a 64-bit PC, and linux-unknown if uname fails.
std::string platform_name() {
    struct utsname name {};
    std::string machine = ::uname(&name) == 0 ? name.machine : "unknown";
    return "linux-" + machine;
}

void install_crypto_provider() {
    // OpenSSL 3 already is the process-wide TLS provider: nothing to install.
}

// Drops arguments that are not valid UTF-8, so positions can differ from argv: of app, a broken
// name and --hidden, two remain.
std::vector<std::string> text_arguments(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i)
        if (argv[i] != nullptr && util::is_valid_utf8(argv[i])) args.emplace_back(argv[i]);
    return args;
}

// Fills the App's slots so that each step finds what it needs: logging first, then the profiles
// and data folder, then what is opened with them. A missing log folder, failed logging or failed
// credentials end the start with an error text; a failed transfer journal does not.
std::expected<void, std::string> open_state(App& app, const legacy_data::Report& migration,
                                            const StateOptions& options) {
    auto log_dir = app.shell.app_log_dir();
    if (!log_dir) return std::unexpected(log_dir.error());
    if (auto logged = logging::setup({*log_dir, options.log_to_stdout}); !logged) return std::unexpected(logged.error());

    if (auto data_dir = app.shell.app_data_dir()) install_panic_hook(*data_dir);

    logging::info(target, "{} starting up: version={}, platform={}", app_config::product_name, app_config::version,
                  platform_name());
    logging::info(target, "Log file path: {}", (*log_dir / logging::log_file_name()).string());
    migration.log();

    auto opened = credentials::init(app.shell);
    if (!opened) return std::unexpected(opened.error().display());
    // Must be set before open_transfers, which hands profile_state to the transfer queue.
    app.profile_state = std::move(opened->profiles);
    app.data_dir = opened->data_dir;
    const std::filesystem::path& data_dir = *app.data_dir;

    app.quick_upload = std::make_shared<commands::quick_upload::QuickUpload>(data_dir);
    open_transfers(app, data_dir);
    app.desktop = desktop::Desktop::open(data_dir);
    app.updates = updates::Updates::open(data_dir, std::string(app_config::version));
    app.updates->set_tray_update = [&app](std::optional<std::string> version) { tray::set_update(app.desktop_wiring, std::move(version)); };
    app.updates->show_window = [&app] { tray::show_main_window(app.desktop_wiring); };
    tray::set_update_installer([&app] { updates::install_from_tray(app.update_wiring); });

    i18n::load(data_dir);

    // Sets up the tray when called from setup, so it comes after the desktop state and language
    // are loaded and before syncjobs::setup, whose plan list goes to the tray.
    if (options.desktop_steps) options.desktop_steps();

    syncjobs::setup(app.sync_wiring, data_dir, [&app](std::vector<std::pair<std::string, std::string>> plans) {
        tray::set_sync_jobs(app.desktop_wiring, std::move(plans));
    });
    return {};
}

std::expected<void, std::string> setup(App& app, const legacy_data::Report& migration,
                                       const std::vector<std::string>& args) {
    if (auto menu = help_menu::install(app.desktop_wiring); !menu) return std::unexpected(menu.error());

    StateOptions options;
    options.desktop_steps = [&app] {
        help_menu::refresh(app.desktop_wiring);
        if (auto tray = tray::setup(app.desktop_wiring); !tray)
            logging::warn(target, "System tray unavailable; closing the window will quit: {}", tray.error());
        desktop::apply_on_startup(app.desktop_wiring);
    };
    if (auto opened = open_state(app, migration, options); !opened) return opened;

    const auto cwd = current_folder();
    // Nothing means an ordinary start; a value means a restart after an update and tells whether
    // to start hidden. The data folder must be known, so this follows open_state.
    const std::optional<bool> restart_answer = updates::take_update_restart(*app.data_dir, app_config::version);
    // After an update restart the command line is not read again for uploads.
    const auto upload = restart_answer ? std::nullopt : commands::quick_upload::parse_upload_args(args, cwd);
    const bool upload_names_destination = upload && upload->destination;

    // Only a tray can bring a hidden window back, so without one the window is shown.
    if (flags::tray_ready.get() && !flags::quitting.get() &&
        start_hidden(restart_answer, args, upload_names_destination)) {
        tray::hide_main_window(app.desktop_wiring);
    } else {
        app.shell.show_main_window();
        app.shell.maximize_main_window();
    }

    if (upload) commands::quick_upload::intake(app, *upload);
    updates::start(app.update_wiring);
    return {};
}

// The update's answer wins over everything: with false, even --hidden shows the window. On an
// ordinary start --hidden hides it, and so does an upload that already names its destination.
// setup asks this only when the tray is ready.
bool start_hidden(std::optional<bool> restart_answer, std::span<const std::string> args,
                  bool upload_names_destination) {
    if (restart_answer) return *restart_answer;
    for (const auto& arg : args)
        if (arg == "--hidden") return true;
    return upload_names_destination;
}

// cwd is the folder handed over with the second start's arguments, not this process's own. With
// upload arguments the main window is not raised here; without them, starting the program again
// brings it up.
void on_second_instance(App& app, std::vector<std::string> args, std::filesystem::path cwd) {
    logging::info(target, "Second start handed over arguments {} in {}", quoted_list(args),
                  util::utf8_lossy(cwd.string()));
    if (auto upload = commands::quick_upload::parse_upload_args(args, cwd)) {
        commands::quick_upload::intake(app, std::move(*upload));
        return;
    }
    tray::show_main_window(app.desktop_wiring);
}

void on_run_event(App& app, const shell::RunEvent& event) {
    if (event.kind != shell::RunEvent::Kind::Opened) return;
    std::vector<std::string> paths;
    commands::quick_upload::UploadArgs upload;
    for (const auto& url : event.urls)
        if (auto path = shell::bridge::file_url_to_path(url)) {
            paths.push_back(util::utf8_lossy(path->string()));
            upload.paths.push_back(std::move(*path));  // the path itself, not its lossy text
        }
    if (paths.empty()) return;
    logging::info(target, "Files opened with the application: {}", quoted_list(paths));
    commands::quick_upload::intake(app, std::move(upload));
}

void on_window_event(App& app, std::string_view label, shell::WindowEvent& event) {
    if (event.kind != shell::WindowEvent::Kind::CloseRequested) return;
    // Closing turns into hiding only for the main window, with a tray to bring it back and no quit
    // under way. In the other cases the close goes ahead.
    if (label != app_config::main_window.label || !flags::tray_ready.get() || flags::quitting.get()) return;
    event.close_prevented = true;
    tray::hide_main_window(app.desktop_wiring);
}

void on_menu_event(App& app, std::string_view id) {
    if (id == help_menu::guide_item) help_menu::open_guide(app.desktop_wiring);
}

}  // namespace run

namespace kel_data_lib {

namespace {

constexpr std::string_view target = "kel_data_lib";

struct ContextJob {
    const shell::Desktop* desktop;
    std::shared_ptr<const shell::Context> context;
};

// Runs on the thread made by make_context. An exception leaving a thread function would end in
// std::terminate, so both kinds are printed and the process leaves with 101. _Exit skips
// destructors and exit handlers while the main thread is still waiting in the join.
void* build_context(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->context = job->desktop->make_context();
    } catch (const std::exception& error) {
        std::cerr << "The generated application context panicked during creation: " << error.what() << "\n";
        std::_Exit(101);
    } catch (...) {
        std::cerr << "The generated application context panicked during creation.\n";
        std::_Exit(101);
    }
    return nullptr;
}

// The compiled-in context is built on a thread with a large stack, as deep
// tables need, and joined before the application is built.
std::shared_ptr<const shell::Context> make_context(const shell::Desktop& desktop) {
    // Lives on this stack while the thread writes to it, so the join below must come before the
    // return; it also makes the written context visible here.
    ContextJob job{&desktop, nullptr};
    pthread_attr_t attributes;
    pthread_t thread;
    if (pthread_attr_init(&attributes) != 0 || pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024) != 0 ||
        pthread_create(&thread, &attributes, build_context, &job) != 0)
        run::panic("unable to create thread with 8MiB stack");
    pthread_attr_destroy(&attributes);
    pthread_join(thread, nullptr);
    return job.context;
}

}  // namespace

int run(int argc, char** argv, const shell::Desktop& desktop) {
    const auto migration = legacy_data::migrate();
    run::install_crypto_provider();

    // The application's long-lived state: the storage clients, the transfer
    // queue and the folder-sync previews are registered here.
    runtime::Runtime runtime;
    // Empty until the application is built, since the App needs its shell. The hooks below capture
    // this variable and dereference it, so none may run before app.emplace.
    std::optional<run::App> app;
    const auto args = run::text_arguments(argc, argv);

    shell::Hooks hooks;
    hooks.setup = [&]() -> std::expected<void, std::string> {
        auto done = run::setup(*app, migration, args);
        if (!done) run::panic("Failed to setup app: " + done.error());
        return done;
    };
    hooks.second_instance = [&](std::vector<std::string> given, std::filesystem::path cwd) {
        run::on_second_instance(*app, std::move(given), std::move(cwd));
    };
    hooks.run_event = [&](const shell::RunEvent& event) { run::on_run_event(*app, event); };
    hooks.window_event = [&](std::string_view label, shell::WindowEvent& event) {
        run::on_window_event(*app, label, event);
    };
    hooks.menu_event = [&](std::string_view id) { run::on_menu_event(*app, id); };
    hooks.tray_menu_event = [&](std::string_view id) { tray::on_menu_event(app->desktop_wiring, id); };
    hooks.invoke = [&](std::string_view command, json::Value command_args, shell::bridge::AnswerFn answer) {
        run::invoke(*app, command, std::move(command_args), std::move(answer));
    };

    auto context = make_context(desktop);
    auto application = desktop.build(std::move(context), std::move(hooks));
    if (!application) {
        // Logging is set up in the setup hook, so the message goes to the error stream as well.
        logging::error(target, "Failed to run the application: {}", application.error());
        std::cerr << "Failed to run the application: " << application.error() << "\n";
        return 1;
    }
    // Constructed in place, because the App's callbacks hold its address and moving it would leave
    // them pointing at the old one.
    app.emplace(runtime, (*application)->shell());

    const int code = (*application)->run(argc, argv);
    // Nothing is saved at exit; the queue and then the runtime stop before the window goes away.
    run::shutdown(*app);
    if (auto restart = updates::package::take_restart()) {
        // The window and its session-bus name go before the new version starts.
        app.reset();
        // Comes after the App, which holds a reference to the shell that the application provides.
        application->reset();
        // Replaces the process when it works, so the lines after it run only on failure.
        const auto failure = updates::package::exec(*restart);
        logging::error(target, "Could not start the updated application: {}", failure);
        return 1;
    }
    return code;
}

}  // namespace kel_data_lib
