#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "syncjobs/runs/wiring.hpp"
#include "core/error.hpp"
#include "syncjobs/plans/runs.hpp"
#include "syncjobs/plans/store.hpp"

// Every backup run starts here: by hand, from the tray, on approval and on schedule.
namespace syncjobs {

class SyncService;

// A destination whose time has come.
struct DueEntry {
    std::string job_id;
    std::string target_id;
    model::Trigger trigger = model::Trigger::schedule;
    friend bool operator==(const DueEntry&, const DueEntry&) = default;
};

inline constexpr std::int64_t catch_up_after = 600;
inline constexpr std::int64_t publish_every = 21'600;
inline constexpr std::int64_t publish_retry_after = 1'800;

[[nodiscard]] std::optional<DueEntry> due_trigger(std::int64_t now, std::string_view job_id,
                                                  const model::TargetState& state);
// The due destinations of every enabled plan, in store order.
[[nodiscard]] std::vector<DueEntry> due_list(const store::SyncData& data, std::int64_t now);
// A reporting place is set and the last publication is more than six hours old.
[[nodiscard]] bool publish_due(const store::SyncData& data, std::int64_t now);
// The last automatic try is more than half an hour old.
[[nodiscard]] bool retry_allowed(std::optional<std::int64_t> last_attempt, std::int64_t now);

// Reserves the run, enters it as running and spawns its task; answers the run id.
[[nodiscard]] asio::awaitable<AppResult<std::string>> start(Wiring& wiring, std::shared_ptr<SyncService> service,
                                                            std::string job_id, std::string target_id,
                                                            model::Trigger trigger);
// One destination, or every destination that is not running.
[[nodiscard]] asio::awaitable<AppResult<std::vector<std::string>>> start_plan(Wiring& wiring,
                                                                              std::shared_ptr<SyncService> service,
                                                                              std::string job_id,
                                                                              std::optional<std::string> target_id,
                                                                              model::Trigger trigger);

// One pass of the scheduler: due starts, then the machine report when due.
asio::awaitable<void> scheduler_pass(Wiring& wiring, std::shared_ptr<SyncService> service);
// The scheduler task: its first pass after service->timing.first_pass, then one
// between_passes after each pass ended; it never ends.
void start_scheduler(Wiring& wiring, std::shared_ptr<SyncService> service);

// Starts a plan chosen in the tray's plan menu; a failure is a tray notice.
void run_from_tray(Wiring& wiring, std::string job_id);

// Publishes the machine report (with a finished run); answers the time
// recorded, or none while no report place is set.
[[nodiscard]] asio::awaitable<AppResult<std::optional<std::int64_t>>> publish(
    Wiring& wiring, std::optional<model::RunRecord> record);
void publish_later(Wiring& wiring, model::RunRecord record);

}  // namespace syncjobs
