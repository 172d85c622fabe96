/*
 * Answers commands that read and save the backup reporting settings, publish a report at once and
 * list the machines found in the reports folder. The commands stop with an error when no sync
 * service is registered; saving and listing then run in inner coroutines whose AppResult is turned
 * into the command's outcome by answer_json. Settings live in the service's store, and its guards
 * are confined to inner blocks so that they are released before the profile lookup and the storage
 * requests. A save that succeeds and a publish attempt are both followed by a call to changed on
 * the sync wiring.
 */
#include "commands/reports.hpp"

#include "commands/plans.hpp"
#include "credentials/manager.hpp"
#include "core/runtime.hpp"
#include "s3/client.hpp"
#include "syncjobs/plans/host_name.hpp"
#include "syncjobs/reports/reporting.hpp"
#include "syncjobs/runs/scheduler.hpp"
#include "syncjobs/runs/service.hpp"
#include "syncjobs/plans/text_rules.hpp"
#include "syncjobs/plans/transactions.hpp"

namespace commands::reports {

namespace {

using syncjobs::model::invalid;
namespace model = syncjobs::model;

// Every report key is the prefix followed by "machines/", so the prefix is a folder or empty.
AppResult<void> check_report_place(const model::KelPlace& place) {
    namespace text = syncjobs::text;
    // Trimming serves only this test: a bucket of two spaces is refused, while " a " passes and
    // keeps its spaces.
    const bool named = !text::trim(place.profile_id).empty() && !text::trim(place.bucket).empty();
    const bool one_line = !text::has_control(place.profile_id) && !text::has_control(place.bucket) &&
                          !text::has_control(place.prefix);
    // "backups/" and "" pass; "backups" is refused, since appending "machines/" would give
    // "backupsmachines/".
    const bool folder = place.prefix.empty() || place.prefix.back() == '/';
    if (named && one_line && folder) return {};
    return std::unexpected(invalid("Choose a bucket and folder for the reports."));
}

struct SaveReportingArgs {
    std::optional<model::KelPlace> place;
    std::string machine_name;
};

asio::awaitable<AppResult<json::Ordered>> save_reporting(run::App& app, std::shared_ptr<syncjobs::SyncService> service,
                                                         SaveReportingArgs in) {
    // Without a place the check is skipped and the empty optional goes on to the store, so a name
    // can be saved with no folder chosen.
    if (in.place)
        if (auto checked = check_report_place(*in.place); !checked) co_return std::unexpected(checked.error());
    auto name = syncjobs::short_text(in.machine_name, "Computer name");
    if (!name) co_return std::unexpected(name.error());
    // Declared outside the block so the result outlives the write guard; the error is a
    // placeholder that the change overwrites.
    AppResult<syncjobs::store::Reporting> saved = std::unexpected(invalid(""));
    {
        auto store = co_await service->store.write();
        auto save_step = [&](syncjobs::store::SyncData& data) {
            return syncjobs::store::save_reporting(data, in.place, *name);
        };
        saved = store->change(save_step);
    }
    if (!saved) co_return std::unexpected(saved.error());
    syncjobs::changed(app.sync_wiring);
    co_return saved->to_json();
}

asio::awaitable<AppResult<json::Ordered>> list(run::App& app, std::shared_ptr<syncjobs::SyncService> service) {
    model::KelPlace place;
    {
        // The place is copied out because a reference into the store's data must not be used once
        // this guard is gone.
        auto store = co_await service->store.read();
        if (const auto& error = store->error()) co_return std::unexpected(invalid(*error));
        const auto& reporting = store->data().reporting;
        if (!reporting.place) co_return std::unexpected(invalid("Choose the reports folder first."));
        place = *reporting.place;
    }
    auto lookup = syncjobs::storage_profile(app.sync_wiring, place.profile_id);
    auto profile = co_await std::move(lookup);
    if (!profile) co_return std::unexpected(profile.error());
    if (!app.s3_state) co_return std::unexpected(invalid("The storage clients are not ready yet."));
    AppResult<s3::Client> client = std::unexpected(invalid(""));
    {
        // The guard covers only fetching the client, so the listing below does not hold it during
        // its requests.
        auto clients = co_await app.s3_state->write();
        client = clients->get_client(*profile);
    }
    if (!client) co_return std::unexpected(client.error());
    auto listing = syncjobs::reporting::list_machines(app.runtime, std::move(*client), std::move(place));
    auto machines = co_await std::move(listing);
    if (!machines) co_return std::unexpected(machines.error());
    co_return machines->to_json();
}

}  // namespace

asio::awaitable<run::Outcome> backup_get_settings(run::App& app, run::Args) {
    auto service = plans::registered(app);
    if (!service) co_return std::unexpected(service.error().to_json());
    // Unlike the inner coroutines, this reads the committed state without awaiting a store guard.
    const auto store = (*service)->committed();
    if (store.error) co_return std::unexpected(invalid(*store.error).to_json());
    json::Ordered out = json::Ordered::object();
    out["reporting"] = store.data->reporting.to_json();
    // The system's own name, which the page offers when no computer name is chosen.
    out["host_name"] = syncjobs::host_name(std::nullopt);
    co_return out;
}

asio::awaitable<run::Outcome> backup_save_reporting(run::App& app, run::Args args) {
    auto place = args.required<std::optional<model::KelPlace>>("place");
    if (!place) co_return std::unexpected(place.error());
    auto machine_name = args.required<std::string>("machineName");
    if (!machine_name) co_return std::unexpected(machine_name.error());
    auto service = plans::registered(app);
    if (!service) co_return std::unexpected(service.error().to_json());
    auto task = save_reporting(app, *service, SaveReportingArgs{std::move(*place), std::move(*machine_name)});
    co_return plans::answer_json(co_await std::move(task));
}

asio::awaitable<run::Outcome> reports_publish_now(run::App& app, run::Args) {
    auto service = plans::registered(app);
    if (!service) co_return std::unexpected(service.error().to_json());
    auto task = syncjobs::publish(app.sync_wiring, std::nullopt);
    auto published = co_await std::move(task);
    // Comes before the error check, so it runs after a failed publish too.
    syncjobs::changed(app.sync_wiring);
    if (!published) co_return std::unexpected(published.error().to_json());
    // Success may carry no value, which is answered as null and not as an error.
    co_return *published ? json::Ordered(**published) : json::Ordered(nullptr);
}

asio::awaitable<run::Outcome> reports_list_machines(run::App& app, run::Args) {
    auto service = plans::registered(app);
    if (!service) co_return std::unexpected(service.error().to_json());
    auto task = list(app, *service);
    co_return plans::answer_json(co_await std::move(task));
}

}  // namespace commands::reports
