#pragma once

#include "registry.hpp"

// The backup plan commands: list, save, delete, switch on and off, run,
// approve, history, cancel, and the engines' status.
namespace commands::plans {

asio::awaitable<run::Outcome> sync_list_jobs(run::App& app, run::Args args);
asio::awaitable<run::Outcome> sync_save_job(run::App& app, run::Args args);
asio::awaitable<run::Outcome> sync_delete_job(run::App& app, run::Args args);
asio::awaitable<run::Outcome> sync_set_job_enabled(run::App& app, run::Args args);
asio::awaitable<run::Outcome> sync_run_job(run::App& app, run::Args args);
asio::awaitable<run::Outcome> sync_approve_blocked(run::App& app, run::Args args);
asio::awaitable<run::Outcome> sync_list_history(run::App& app, run::Args args);
asio::awaitable<run::Outcome> sync_engine_status(run::App& app, run::Args args);
run::Outcome sync_cancel_run(run::App& app, const run::Args& args);
run::Outcome sync_cancel_sign_in(run::App& app, const run::Args& args);

}  // namespace commands::plans
