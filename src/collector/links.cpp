/*
 * Keeps the records of paired collectors and holds the helpers that connecting, checking and
 * imaging share. find_link and save_link reach the plan store through the service's read and write
 * access, and hand back copies or results, not references into it. save_link runs id_taken inside
 * its change, so a record is not replaced by a server with another certificate. read_info
 * connects, asks for the description and passes it through check_description before a caller sees
 * it.
 */
#include "collector/links.hpp"

#include <fmt/format.h>

#include "syncjobs/runs/service.hpp"
#include "syncjobs/plans/transactions.hpp"
#include "util/text.hpp"

namespace syncjobs::collector {

asio::awaitable<AppResult<model::CollectorLink>> find_link(SyncService& service, std::string id) {
    auto store = co_await service.store.read();
    if (const auto& error = store->error()) co_return std::unexpected(model::invalid(*error));
    auto found = store->data().collector(id);
    if (!found) co_return std::unexpected(found.error());
    // Copies the record while the store is still held; a reference into its data could dangle once
    // this coroutine ends.
    co_return **found;
}

asio::awaitable<AppResult<void>> save_link(Wiring& wiring, SyncService& service, model::CollectorLink link) {
    AppResult<void> saved;
    {
        // The block ends the write access before changed(wiring) runs, so the announcement is made
        // without holding the store.
        auto store = co_await service.store.write();
        auto step = [&](store::SyncData& data) -> AppResult<void> {
            // The check and the save share one step under the write access, so no other writer can
            // take the id between them.
            if (auto taken = id_taken(data, link.id, link.fingerprint, address(link.host, link.port)))
                return std::unexpected(std::move(*taken));
            return store::save_link(data, link);
        };
        saved = store->change(step);
    }
    if (saved) changed(wiring);
    co_return saved;
}

std::optional<AppError> id_taken(const store::SyncData& data, std::string_view id, std::string_view fingerprint,
                                 std::string_view address) {
    const auto other = std::ranges::find(data.collectors, id, &model::CollectorLink::id);
    // The same id with the same fingerprint passes even at a new host or port, so a server that
    // moved can be saved again.
    if (other == data.collectors.end() || tls::same_fingerprint(other->fingerprint, fingerprint)) return std::nullopt;
    // The parameter address hides the function of that name, hence the qualified call.
    return model::invalid(fmt::format("The server at {} reports the id of {} at {}, which is paired with another "
                                      "certificate. Unpair {} first.",
                                      address, other->name, collector::address(other->host, other->port), other->name));
}

// Lengths are counted in bytes, and the bound itself is allowed: an id of 128 bytes passes, one of
// 129 is refused. The first text over its bound, in the order of the table, is the one reported.
AppResult<void> check_description(const pb::HostInfo& info, std::string_view address) {
    struct Bound {
        const std::string& text;
        std::string_view what;
        std::size_t most;
    };
    const Bound bounds[] = {{info.collector_id(), "an id", 128},
                            {info.hostname(), "a host name", 255},
                            {info.os(), "an operating system", 64},
                            {info.os_name(), "an operating system name", 255},
                            {info.version(), "a version", 64}};
    for (const auto& [text, what, most] : bounds)
        if (text.size() > most)
            return std::unexpected(model::invalid(fmt::format(
                "The collector at {} describes the server with {} longer than {} bytes.", address, what, most)));
    return {};
}

AppResult<pb::HostInfo> read_info(const model::CollectorLink& link, const tls::Identity& identity) {
    auto client = connect(link, identity);
    if (!client) return std::unexpected(client.error());
    auto info = client->info();
    if (!info) return std::unexpected(status_error("Reading the server", info.error()));
    if (auto bounded = check_description(*info, address(link.host, link.port)); !bounded)
        return std::unexpected(bounded.error());
    return std::move(*info);
}

// Machine names go out as stored, while the snapshot size and excluded folders are trimmed. An
// empty machine list stays empty, which disks_refused reads as a plan for every supported disk.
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
