#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "syncjobs/runs/wiring.hpp"
#include "core/cancel.hpp"
#include "syncjobs/plans/plan.hpp"
#include "syncjobs/plans/runs.hpp"
#include "syncjobs/plans/same_repository.hpp"
#include "syncjobs/plans/store.hpp"
#include "util/keyed_turns.hpp"

namespace syncjobs {

class SyncService;
namespace runner {
struct Progress;
}

// What one destination's run lends to its engines: its identity, its cancel
// flag, its progress and the making of its record.
class RunContext {
public:
    RunContext(Wiring& wiring, std::shared_ptr<SyncService> service, const model::SyncJob& job,
               const model::Target& target, std::string run_id, model::Trigger trigger, std::int64_t started_at,
               runtime::Cancel cancel)
        : wiring(wiring), service(std::move(service)), job(job), target(target), run_id(std::move(run_id)),
          trigger(trigger), started_at(started_at), cancel(std::move(cancel)) {}

    [[nodiscard]] model::RunRecord record(model::RunStatus status, std::string message) const;
    // Cancelled with "Cancelled." once the flag is set, else failed with the error.
    [[nodiscard]] model::RunRecord failure(std::string error) const;
    void progress(std::string phase) const;
    // progress() as a function that may be called after the run has gone.
    [[nodiscard]] std::function<void(std::string)> progress_teller() const;
    void report(const runner::Progress& progress) const;

    Wiring& wiring;
    std::shared_ptr<SyncService> service;
    const model::SyncJob& job;
    const model::Target& target;
    std::string run_id;
    model::Trigger trigger;
    std::int64_t started_at;
    runtime::Cancel cancel;
    // The turns of the machines it backs up, each held until that machine is done with (image runs).
    std::vector<std::pair<std::string, util::KeyedTurns::Turn>> turns{};
};

// The task of one reserved run, from its slot to its one stored record and announcements.
asio::awaitable<void> run_target(Wiring& wiring, std::shared_ptr<SyncService> service, model::SyncJob plan,
                                 std::string target_id, std::string run_id, model::Trigger trigger,
                                 runtime::Cancel cancel);

// A tray notice for warning, failed and blocked runs.
void notify_outcome(Wiring& wiring, const model::RunRecord& record);
// The same for a restore, which has its own words when it finished, also with warnings, and when it failed.
void notify_restore(Wiring& wiring, const model::RunRecord& record);

// Whether the run of the plan's destination that started at started_at made its encrypted backup, whose key file
// is not saved yet. It asks the file system, which may hang on a network folder.
[[nodiscard]] bool key_notice_due(const store::SyncData& data, std::string_view job_id, std::string_view target_id,
                                  std::int64_t started_at, const StorageEndpoints& endpoints);

namespace runner {
// Why a local folder cannot be used now; nothing for other places.
[[nodiscard]] std::optional<std::string> missing_folder(const model::Place& place);
}  // namespace runner

}  // namespace syncjobs
