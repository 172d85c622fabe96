#pragma once

#include "app/registry.hpp"

// Commands of the application itself: the log files and the interface language.
namespace commands::app {

run::Outcome get_log_file_info(run::App& app, const run::Args& args);
run::Outcome get_system_language(run::App& app, const run::Args& args);
asio::awaitable<run::Outcome> set_ui_language(run::App& app, run::Args args);

}  // namespace commands::app
