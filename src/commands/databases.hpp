#pragma once

#include <asio/awaitable.hpp>

#include "app/registry.hpp"

// The database server check of the plan editor.
namespace commands::databases {

asio::awaitable<run::Outcome> sync_check_database(run::App& app, run::Args args);

}  // namespace commands::databases
