#pragma once

#include "app/registry.hpp"

// Saved connections of backup plans: list, save, delete, test and browse
// their folders; and the restore of a bucket folder with the bucket's protection.
namespace commands::connections {

asio::awaitable<run::Outcome> sync_list_connections(run::App& app, run::Args args);
asio::awaitable<run::Outcome> sync_save_connection(run::App& app, run::Args args);
asio::awaitable<run::Outcome> sync_delete_connection(run::App& app, run::Args args);
asio::awaitable<run::Outcome> sync_test_connection(run::App& app, run::Args args);
asio::awaitable<run::Outcome> sync_list_folders(run::App& app, run::Args args);
asio::awaitable<run::Outcome> sync_restore(run::App& app, run::Args args);
asio::awaitable<run::Outcome> sync_bucket_protection(run::App& app, run::Args args);

}  // namespace commands::connections
