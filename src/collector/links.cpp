#include "collector/links.hpp"

#include "syncjobs/runs/service.hpp"
#include "syncjobs/plans/transactions.hpp"
#include "util/text.hpp"

namespace syncjobs::collector {

asio::awaitable<AppResult<model::CollectorLink>> find_link(SyncService& service, std::string id) {
    auto store = co_await service.store.read();
    if (const auto& error = store->error()) co_return std::unexpected(model::invalid(*error));
    auto found = store->data().collector(id);
    if (!found) co_return std::unexpected(found.error());
    co_return **found;
}

asio::awaitable<AppResult<void>> save_link(Wiring& wiring, SyncService& service, model::CollectorLink link) {
    AppResult<void> saved;
    {
        auto store = co_await service.store.write();
        auto step = [&](store::SyncData& data) { return store::save_link(data, link); };
        saved = store->change(step);
    }
    if (saved) changed(wiring);
    co_return saved;
}

AppResult<pb::HostInfo> read_info(const model::CollectorLink& link, const tls::Identity& identity) {
    auto client = connect(link, identity);
    if (!client) return std::unexpected(client.error());
    auto info = client->info();
    if (!info) return std::unexpected(status_error("Reading the server", info.error()));
    return std::move(*info);
}

pb::ImageRequest image_request(const model::ImageSource& source) {
    pb::ImageRequest request;
    for (const auto& machine : source.machines) request.add_machines(machine);
    request.set_snapshot_size(std::string(util::trim(source.snapshot_size)));
    for (const auto& folder : source.exclude) request.add_exclude(std::string(util::trim(folder)));
    return request;
}

std::vector<std::string> plans_using(const store::SyncData& data, std::string_view collector_id) {
    std::vector<std::string> names;
    for (const auto& job : data.jobs)
        if (const auto* image = std::get_if<model::ImageSource>(&job.spec.source.what);
            image != nullptr && image->collector_id == collector_id)
            names.push_back(job.spec.name);
    return names;
}

}  // namespace syncjobs::collector
