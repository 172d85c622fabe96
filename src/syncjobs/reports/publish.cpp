// Publishing the machine report: this computer's status record, after a
// finished run also that run's record, into the reports folder.

#include <fmt/format.h>

#include "credentials/manager.hpp"
#include "core/runtime.hpp"
#include "s3/client.hpp"
#include "syncjobs/plans/host_name.hpp"
#include "syncjobs/reports/reporting.hpp"
#include "syncjobs/runs/scheduler.hpp"
#include "syncjobs/runs/service.hpp"
#include "syncjobs/plans/transactions.hpp"

namespace syncjobs {

namespace {

// What the locked first step hands to the uploads.
struct Prepared {
    model::KelPlace place;
    std::string machine_id;
    reporting::MachineReport status;
};

// Takes the store lock; nothing when no reports folder is set.
asio::awaitable<AppResult<std::optional<Prepared>>> prepare(Wiring& wiring, SyncService& service) {
    auto lookup = storage_endpoints(wiring);
    const StorageEndpoints endpoints = co_await std::move(lookup);
    auto store = co_await service.store.write();
    if (const auto& error = store->error()) co_return std::unexpected(model::invalid(*error));
    const auto& reporting = store->data().reporting;
    if (!reporting.place) co_return std::nullopt;
    if (reporting.machine_id.empty()) {
        auto id_step = [](store::SyncData& data) { return store::give_machine_id(data); };
        auto given = store->change(id_step);
        if (!given) co_return std::unexpected(given.error());
    }
    const auto& data = store->data();
    Prepared out{*data.reporting.place, data.reporting.machine_id, {}};
    // On the blocking pool: an encrypted destination's known backup is looked up on the file system.
    const store::SyncData* reported = &data;
    const StorageEndpoints* named = &endpoints;
    const std::int64_t now = service.now();
    auto report = [reported, named, now] {
        return reporting::machine_report(*reported, host_name(reported->reporting), now, *named);
    };
    out.status = co_await wiring.runtime.blocking(report);
    co_return out;
}

asio::awaitable<AppResult<s3::Client>> report_client(Wiring& wiring, std::string profile_id) {
    auto lookup = storage_profile(wiring, std::move(profile_id));
    auto profile = co_await std::move(lookup);
    if (!profile) co_return std::unexpected(profile.error());
    if (!wiring.s3_state) co_return std::unexpected(model::invalid("The storage clients are not ready yet."));
    auto clients = co_await wiring.s3_state->write();
    co_return clients->get_client(*profile);
}

// By value: a coroutine outlives the temporaries of the call that started it.
asio::awaitable<AppResult<void>> put_json(Wiring& wiring, s3::Client client, std::string bucket, std::string key,
                                          std::string body) {
    s3::PutObjectInput input{std::move(bucket), key};
    input.body = s3::http::bytes_body(std::move(body));
    input.settings.content_type = "application/json";
    const s3::Client* sender = &client;
    const s3::PutObjectInput* request = &input;
    auto send = [sender, request] { return sender->put_object(*request); };
    auto put = co_await wiring.runtime.blocking(send);
    if (!put) co_return std::unexpected(model::invalid(fmt::format("Could not write {}: {}", key, put.error().report())));
    co_return AppResult<void>{};
}

// Steps after the first lock: the uploads, the run record first.
asio::awaitable<AppResult<void>> upload(Wiring& wiring, const Prepared& prepared,
                                        const std::optional<model::RunRecord>& record) {
    auto lookup = report_client(wiring, prepared.place.profile_id);
    auto client = co_await std::move(lookup);
    if (!client) co_return std::unexpected(client.error());
    const auto& bucket = prepared.place.bucket;
    if (record) {
        auto put = put_json(wiring, *client, bucket, reporting::run_key(prepared.place, prepared.machine_id, *record),
                            json::dump_pretty(record->to_json()));
        if (auto written = co_await std::move(put); !written) co_return written;
    }
    auto put = put_json(wiring, *client, bucket, reporting::status_key(prepared.place, prepared.machine_id),
                        json::dump_pretty(prepared.status.to_json()));
    co_return co_await std::move(put);
}

}  // namespace

asio::awaitable<AppResult<std::optional<std::int64_t>>> publish(Wiring& wiring, std::optional<model::RunRecord> record) {
    auto service = syncjobs::service(wiring);
    if (!service) co_return std::nullopt;
    // Held from building the status to recording the outcome: publications never cross.
    auto waiting = service->publishing.acquire();
    auto turn = co_await std::move(waiting);

    auto preparing = prepare(wiring, *service);
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return std::unexpected(prepared.error());
    if (!*prepared) co_return std::nullopt;

    auto uploading = upload(wiring, **prepared, record);
    const auto outcome = co_await std::move(uploading);
    const std::int64_t published_at = service->now();
    {
        auto store = co_await service->store.write();
        std::optional<std::string> error;
        if (!outcome) error = outcome.error().display();
        auto record_step = [&](store::SyncData& data) { return store::record_publication(data, error, published_at); };
        // The outcome is answered even when it cannot be kept.
        static_cast<void>(store->change(record_step));
    }
    if (!outcome) co_return std::unexpected(outcome.error());
    co_return published_at;
}

}  // namespace syncjobs
