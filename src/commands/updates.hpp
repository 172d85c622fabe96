/*
 * Declares the handlers, which take the app and the call's arguments: four return their outcome
 * directly, while three are coroutines that take args by value, so these stay alive across
 * suspensions.
 */
#pragma once

#include "app/registry.hpp"

// Commands of the self-updater: its state, settings, checks and installation.
namespace commands::updates {

run::Outcome update_status(run::App& app, const run::Args& args);
run::Outcome update_save_settings(run::App& app, const run::Args& args);
run::Outcome update_dismiss_installed(run::App& app, const run::Args& args);
run::Outcome update_install_when_idle(run::App& app, const run::Args& args);
asio::awaitable<run::Outcome> update_busy(run::App& app, run::Args args);
asio::awaitable<run::Outcome> update_check(run::App& app, run::Args args);
asio::awaitable<run::Outcome> update_install(run::App& app, run::Args args);

}  // namespace commands::updates
