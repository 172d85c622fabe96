#pragma once

#include "app/registry.hpp"

// The file manager entries and starting at login, as the settings page sees them.
namespace commands::desktop_integration {

asio::awaitable<run::Outcome> get_desktop_integration(run::App& app, run::Args args);
asio::awaitable<run::Outcome> set_desktop_integration(run::App& app, run::Args args);

}  // namespace commands::desktop_integration
