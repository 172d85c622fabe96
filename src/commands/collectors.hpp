#pragma once

#include "app/registry.hpp"

// Paired collector agents: list, pair by code, forget, refresh, change their
// settings, check a server-image source, and the one-line installers.
namespace commands::collectors {

asio::awaitable<run::Outcome> collector_list(run::App& app, run::Args args);
asio::awaitable<run::Outcome> collector_pair(run::App& app, run::Args args);
asio::awaitable<run::Outcome> collector_install(run::App& app, run::Args args);
asio::awaitable<run::Outcome> collector_forget(run::App& app, run::Args args);
asio::awaitable<run::Outcome> collector_info(run::App& app, run::Args args);
asio::awaitable<run::Outcome> collector_configure(run::App& app, run::Args args);
asio::awaitable<run::Outcome> collector_check(run::App& app, run::Args args);
run::Outcome collector_installers(run::App& app, const run::Args& args);

}  // namespace commands::collectors
