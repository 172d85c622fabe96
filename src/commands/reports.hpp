#pragma once

#include "app/registry.hpp"

// The machine-report commands: the report settings, publishing now, and the
// status of every computer that reports to the same folder.
namespace commands::reports {

asio::awaitable<run::Outcome> backup_get_settings(run::App& app, run::Args args);
asio::awaitable<run::Outcome> backup_save_reporting(run::App& app, run::Args args);
asio::awaitable<run::Outcome> reports_publish_now(run::App& app, run::Args args);
asio::awaitable<run::Outcome> reports_list_machines(run::App& app, run::Args args);

}  // namespace commands::reports
