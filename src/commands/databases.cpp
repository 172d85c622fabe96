/*
 * Checks whether a database source can be used, for the plan editor. The arguments are read first,
 * then a secret is chosen, and the dump check itself runs on the blocking pool. Bad arguments are
 * answered with the error from the argument reader, while later failures are AppErrors turned into
 * JSON.
 */
#include "commands/databases.hpp"

#include "commands/plans.hpp"
#include "core/runtime.hpp"
#include "syncjobs/databases/database_check.hpp"
#include "syncjobs/runs/service.hpp"

namespace commands::databases {

asio::awaitable<run::Outcome> sync_check_database(run::App& app, run::Args args) {
    auto source = args.required<syncjobs::model::DatabaseSource>("source");
    if (!source) co_return std::unexpected(source.error());
    auto typed = args.optional<std::string>("secret");
    if (!typed) co_return std::unexpected(typed.error());
    auto job_id = args.optional<std::string>("jobId");
    if (!job_id) co_return std::unexpected(job_id.error());
    auto service = plans::registered(app);
    if (!service) co_return std::unexpected(service.error().to_json());

    // What was just typed, else the plan's saved secret.
    std::optional<std::string> secret;
    // An empty typed secret counts as none, so the job id decides; with neither, the check gets no
    // secret at all.
    if (*typed && !(*typed)->empty()) secret = std::move(**typed);
    else if (*job_id) secret = (*service)->source_secret(**job_id);
    // The closure owns its source and secret, so nothing in it refers back to the arguments.
    auto work = [work_dir = (*service)->data_dir() / "sync-run", source = std::move(*source),
                 tools = (*service)->db_tools_dir, secret = std::move(secret)] {
        return syncjobs::dumps::check(work_dir, source, tools, secret);
    };
    auto checked = co_await app.runtime.blocking(std::move(work));
    if (!checked) co_return std::unexpected(checked.error().to_json());
    co_return checked->to_json();
}

}  // namespace commands::databases
