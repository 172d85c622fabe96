#pragma once

#include <memory>

#include "app/registry.hpp"
#include "syncjobs/runs/service.hpp"

// The backup plan commands: list, save, delete, switch on and off, run,
// approve, history, cancel, and the engines' status.
namespace commands::plans {

// The plan service, or a refusal before start-up opened it.
[[nodiscard]] AppResult<std::shared_ptr<syncjobs::SyncService>> registered(run::App& app);

// A save's answer; where the secret it stored went to the fallback file, the answer names that file.
[[nodiscard]] json::Ordered with_secrets_file(json::Ordered answer, syncjobs::SyncService& service,
                                              credentials::keychain::Kept kept);

template <class T>
run::Outcome answer_json(AppResult<T> result) {
    if (!result) return std::unexpected(result.error().to_json());
    return json::Ordered(std::move(*result));
}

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
