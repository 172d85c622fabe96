/*
 * Lists the machines or disks an image source offers, choosing the route by platform: SSH for kvm
 * and lvm, a cloud sign-in for openstack, a linked collector for collector. Each route gathers its
 * settings or credentials first, then does the slow remote work on the blocking pool. All of them
 * end in the same row type, so one JSON conversion serves every answer.
 */
#include "commands/images.hpp"

#include "collector/links.hpp"
#include "collector/pack.hpp"
#include "commands/plans.hpp"
#include "core/runtime.hpp"
#include "syncjobs/images/image_hosts.hpp"
#include "syncjobs/images/openstack.hpp"
#include "syncjobs/runs/service.hpp"

namespace commands::images {

namespace {

using syncjobs::images::MachineInfo;
using syncjobs::model::ImagePlatform;

// Starts as an explicit array, so a host without machines is answered with an empty list and not
// with null.
json::Ordered rows_json(const std::vector<MachineInfo>& rows) {
    json::Ordered out = json::Ordered::array();
    for (const auto& row : rows) out.push_back(row.to_json());
    return out;
}

// Service and source are taken by value: they then live in the coroutine's own frame across its
// waits, whatever the caller does with its copies.
asio::awaitable<AppResult<std::vector<MachineInfo>>> list_over_ssh(run::App& app,
                                                                   std::shared_ptr<syncjobs::SyncService> service,
                                                                   syncjobs::model::ImageSource source) {
    std::optional<syncjobs::model::Connection> connection;
    {
        // The block limits how long the store is held: the connection is copied out, and the guard
        // is released before the slow SSH work begins.
        auto store = co_await service->store.read();
        // A store that carries an error is refused before its data is looked at.
        if (const auto& error = store->error()) co_return std::unexpected(AppError::sync(*error));
        auto found = store->data().connection(source.connection_id);
        if (!found) co_return std::unexpected(found.error());
        connection = **found;
    }
    // The connection's own password; what the editor typed is for cloud sources only.
    auto password = service->secret(connection->id);
    auto work = [connection = std::move(*connection), password = std::move(password),
                 source = std::move(source)]() -> AppResult<std::vector<MachineInfo>> {
        auto session = syncjobs::ssh::Ssh::connect(connection, password, source.sudo);
        if (!session) return std::unexpected(session.error());
        // The result is kept unexamined until the session is closed, so a failed listing
        // disconnects too.
        auto rows = syncjobs::images::list_host(*session, source.platform);
        session->disconnect();
        return rows;
    };
    co_return co_await app.runtime.blocking(std::move(work));
}

// What the editor typed, else the plan's saved secret.
std::expected<std::optional<std::string>, json::Ordered> typed_secret(const run::Args& args,
                                                                      const syncjobs::SyncService& service) {
    auto secret = args.optional<std::string>("secret");
    if (!secret) return std::unexpected(secret.error());
    // An empty field counts as not typed and falls through to the saved secret. Without a job id
    // either, the result is an empty optional, which is not an error here; the caller decides
    // whether it can go on.
    if (*secret && !(*secret)->empty()) return *secret;
    auto job_id = args.optional<std::string>("jobId");
    if (!job_id) return std::unexpected(job_id.error());
    if (*job_id) return service.source_secret(**job_id);
    return std::optional<std::string>();
}

}  // namespace

asio::awaitable<run::Outcome> sync_list_machines(run::App& app, run::Args args) {
    auto raw = args.required<json::Value>("source");
    if (!raw) co_return std::unexpected(raw.error());
    // The page sends the source in its plan form, with a "kind" the record does not have.
    if (raw->is_object()) raw->erase("kind");
    // A source that does not parse is reported as an invalid "source" argument, with the parser's
    // message kept.
    auto source = syncjobs::model::ImageSource::from_json(*raw);
    if (!source) co_return std::unexpected(args.invalid("source", source.error().message));
    auto service = plans::registered(app);
    if (!service) co_return std::unexpected(service.error().to_json());
    switch (source->platform) {
        case ImagePlatform::kvm:
        case ImagePlatform::lvm: {
            // The source is moved away here, after the switch has read its platform; nothing below
            // this point in the branch may use it.
            auto listing = list_over_ssh(app, *service, std::move(*source));
            auto rows = co_await std::move(listing);
            if (!rows) co_return std::unexpected(rows.error().to_json());
            co_return rows_json(*rows);
        }
        case ImagePlatform::openstack: {
            auto secret = typed_secret(args, **service);
            if (!secret) co_return std::unexpected(secret.error());
            // Two checks in a row: the first catches arguments that could not be read, this one
            // the case where neither a typed nor a saved secret exists. It stops before any
            // sign-in is tried.
            if (!*secret) co_return std::unexpected(AppError::sync("Enter the application credential secret.").to_json());
            auto work = [source = std::move(*source), secret = std::move(**secret)]()
                -> AppResult<std::vector<MachineInfo>> {
                // Sign-in and listing share one blocking job, so the session object stays inside
                // it and only the rows come back.
                auto cloud = syncjobs::images::OpenStack::sign_in(source, secret);
                if (!cloud) return std::unexpected(cloud.error());
                return syncjobs::images::list_instances(*cloud);
            };
            auto rows = co_await app.runtime.blocking(std::move(work));
            if (!rows) co_return std::unexpected(rows.error().to_json());
            co_return rows_json(*rows);
        }
        case ImagePlatform::collector: {
            auto lookup = syncjobs::collector::find_link(**service, source->collector_id);
            auto link = co_await std::move(lookup);
            if (!link) co_return std::unexpected(link.error().to_json());
            // The shared pointer is copied into the closure, which keeps the service alive while
            // the job runs. The identity is read inside the job too, and each step returns its own
            // error, so a failed identity means the collector is not contacted.
            auto work = [service = *service, link = std::move(*link)]() -> AppResult<std::vector<MachineInfo>> {
                auto identity = syncjobs::collector::identity(*service);
                if (!identity) return std::unexpected(identity.error());
                auto info = syncjobs::collector::read_info(link, *identity);
                if (!info) return std::unexpected(info.error());
                return syncjobs::collector::disk_rows(*info);
            };
            auto rows = co_await app.runtime.blocking(std::move(work));
            if (!rows) co_return std::unexpected(rows.error().to_json());
            co_return rows_json(*rows);
        }
    }
    // Reached when the platform matches none of the cases above, as each of those returns by
    // itself.
    co_return std::unexpected(
        AppError::sync("This kind of source cannot be listed in this version of K-EL Secure Data.").to_json());
}

}  // namespace commands::images
