/*
 * Builds the App and connects its engines. The constructor hands each wiring the slots it needs,
 * plus callbacks that reach the shell, the pinned destinations, backup runs or the busy count.
 * Several slots are still null at that point and are filled during setup, so the callbacks look at
 * the App when they are called, not when they are made. They capture its address, so an App must
 * stay where it was constructed.
 */
#include "app/app.hpp"

#include "collector/pack.hpp"
#include "commands/quick_upload.hpp"
#include "commands/sync.hpp"
#include "s3/client.hpp"
#include "shell/shell.hpp"
#include "syncjobs/images/collector_source.hpp"
#include "syncjobs/runs/scheduler.hpp"
#include "syncjobs/runs/service.hpp"
#include "transfer/manager.hpp"

namespace run {

namespace {

// What an update must not interrupt: backup runs in progress, transfers pending or running.
updates::Busy busy(const App& app) {
    using Kind = transfer::TransferStatus::Kind;
    updates::Busy out;
    // Two pending jobs, one in progress and one in another state add 3.
    if (app.transfer_state)
        for (const auto& job : app.transfer_state->list_jobs())
            if (job.status.is(Kind::Pending) || job.status.is(Kind::InProgress)) ++out.transfers;
    // Null until the backup service is opened; the count then keeps its initial value.
    if (app.sync_service) out.backups = app.sync_service->running_count();
    return out;
}

}  // namespace

App::App(runtime::Runtime& runtime, shell::Shell& shell)
    : runtime(runtime), shell(shell), s3_state(std::make_shared<s3::client::S3State>()),
      transfer_state(std::make_shared<transfer::manager::TransferManager>(runtime)),
      sync_wiring{runtime, profile_state, s3_state, sync_service,
                  [&shell](std::string_view event, const json::Ordered& payload) { shell.emit(event, payload); },
                  [&shell](std::string title, std::string body) { shell.notify(std::move(title), std::move(body)); }},
      desktop_wiring{runtime, shell, desktop, transfer_state,
                     [this] { return commands::quick_upload::file_manager_pins(*this); },
                     [this](std::string job_id) { syncjobs::run_from_tray(sync_wiring, std::move(job_id)); }},
      update_wiring{runtime, updates,
                    [&shell](std::string_view event, const json::Ordered& payload) { shell.emit(event, payload); },
                    [&shell](std::string title, std::string body) { shell.notify(std::move(title), std::move(body)); },
                    [&shell](int code) { shell.quit(code); }, [this] { return busy(*this); }} {
    sync_plans = std::make_shared<commands::sync::SyncPlans>();
    // Set after the list above, which leaves this member out.
    sync_wiring.collector_source = std::make_shared<const syncjobs::images::CollectorSource>(
        syncjobs::images::CollectorSource{syncjobs::collector::identity, syncjobs::collector::pack});
}

}  // namespace run
