#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app/legacy_data.hpp"
#include "shell/application.hpp"

namespace kel_data_lib {

// Builds and runs the application on the given desktop; returns the process
// exit code once the application ends or could not be built.
int run(int argc, char** argv, const shell::Desktop& desktop);

}  // namespace kel_data_lib

namespace run {

struct StateOptions {
    // kel-invoke keeps standard output for its answers.
    bool log_to_stdout = true;
    // The window's own steps after the interface language (help menu, tray,
    // start-up settings); kel-invoke has none.
    std::function<void()> desktop_steps;
};

// The steps of start-up that need no window: logging and the panic hook,
// the start-up lines, the migration report, the data directory and every
// store kept in it, and the interface language. A failure is the text that
// stops start-up ("Failed to setup app: " is added by the caller).
[[nodiscard]] std::expected<void, std::string> open_state(App& app, const legacy_data::Report& migration,
                                                          const StateOptions& options);

// Start-up task: the transfer queue runs the jobs its journal put back.
void resume_transfers(App& app);

// The end of every shell: the transfer queue closes while the runtime it waits on still runs,
// then the runtime stops. Unfinished jobs stay in the journal as they were.
void shutdown(App& app);

// The platform text of the start-up line, "linux-x86_64" on a PC.
[[nodiscard]] std::string platform_name();

// OpenSSL 3 is the process-wide provider of TLS already; nothing is installed.
void install_crypto_provider();

// The setup hook: every start-up step in order, once the event loop is ready.
// args are the process arguments, the program first. The error is the text
// of "Failed to setup app: {}".
[[nodiscard]] std::expected<void, std::string> setup(App& app, const legacy_data::Report& migration,
                                                     const std::vector<std::string>& args);

// Whether start-up keeps the main window hidden. restart_answer is the update
// restart record's answer, when there is one.
[[nodiscard]] bool start_hidden(std::optional<bool> restart_answer, std::span<const std::string> args,
                                bool upload_names_destination);

void on_second_instance(App& app, std::vector<std::string> args, std::filesystem::path cwd);
void on_run_event(App& app, const shell::RunEvent& event);
void on_window_event(App& app, std::string_view label, shell::WindowEvent& event);
void on_menu_event(App& app, std::string_view id);

// The process arguments as text; arguments that are not valid UTF-8 are skipped.
[[nodiscard]] std::vector<std::string> text_arguments(int argc, char** argv);

}  // namespace run
