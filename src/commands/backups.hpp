#pragma once

#include "app/registry.hpp"

// The encrypted backups known here: their list, key files, snapshots and
// snapshot restores; and the CSV export of the reports page.
namespace commands::backups {

asio::awaitable<run::Outcome> backup_list_repositories(run::App& app, run::Args args);
asio::awaitable<run::Outcome> backup_save_key_file(run::App& app, run::Args args);
asio::awaitable<run::Outcome> backup_forget_repository(run::App& app, run::Args args);
asio::awaitable<run::Outcome> backup_list_snapshots(run::App& app, run::Args args);
asio::awaitable<run::Outcome> backup_restore_snapshot(run::App& app, run::Args args);
asio::awaitable<run::Outcome> backup_import_key_file(run::App& app, run::Args args);
run::Outcome backup_read_key_file(run::App& app, const run::Args& args);
run::Outcome docs_save_csv(run::App& app, const run::Args& args);

}  // namespace commands::backups
