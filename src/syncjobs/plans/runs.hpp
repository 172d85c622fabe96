/*
 * Plain value types for the outcome of a run and for what is remembered per destination, with the
 * texts that stand for their enums. A RunRecord describes one run, a GuardReport is the evidence
 * attached to it or to a BlockedRun, and a TargetState gathers the latest of these for one
 * destination. Equality is memberwise throughout, and each type converts itself to and from JSON.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "syncjobs/plans/wire.hpp"

// What one run left behind, and the run state of one destination.
namespace syncjobs::model {

// The order is tied to wire::Names<RunStatus> below; add or move a value in both lists together.
enum class RunStatus : std::uint8_t { running, completed, warning, failed, blocked, skipped, cancelled };
enum class Trigger : std::uint8_t { manual, schedule, catch_up, approved, restore, restore_test };

// The change guard's findings for one planned run.
struct GuardReport {
    bool blocked = false;
    std::vector<std::string> reasons;
    std::uint64_t source_files = 0;
    std::uint64_t source_bytes = 0;
    std::uint64_t destination_files = 0;
    std::uint64_t new_files = 0;
    std::uint64_t updated_files = 0;
    std::uint64_t deleted_files = 0;
    std::vector<std::string> samples;

    [[nodiscard]] json::Ordered to_json() const;
    [[nodiscard]] static json::Result<GuardReport> from_json(const json::Value& value);
    // Compares the vectors element by element, so the same reasons or samples in another order
    // make two reports unequal.
    friend bool operator==(const GuardReport&, const GuardReport&) = default;
};

// A run the guard stopped, waiting for the user's approval.
struct BlockedRun {
    std::string run_id;
    std::int64_t at = 0;
    GuardReport report;

    [[nodiscard]] json::Ordered to_json() const;
    [[nodiscard]] static json::Result<BlockedRun> from_json(const json::Value& value);
    friend bool operator==(const BlockedRun&, const BlockedRun&) = default;
};

// A default-made record is consistent as a run in progress: status running and no finished_at.
struct RunRecord {
    std::string id;
    // Empty rather than an empty string when the run belongs to no job.
    std::optional<std::string> job_id;
    // Not a parameter of create, so it stays empty until the caller assigns it.
    std::optional<std::string> target_id;
    std::string name;
    Trigger trigger = Trigger::manual;
    std::int64_t started_at = 0;
    // Unset while the run is going on; 0 would be a real time, the start of 1970, and so cannot
    // mean "not finished".
    std::optional<std::int64_t> finished_at;
    RunStatus status = RunStatus::running;
    std::string message;
    std::uint64_t copied_files = 0;
    std::uint64_t copied_bytes = 0;
    std::uint64_t archived_files = 0;
    std::uint64_t deleted_files = 0;
    std::uint64_t errors = 0;
    std::uint64_t verify_mismatches = 0;
    std::optional<GuardReport> guard;
    std::optional<std::string> snapshot_id;

    // A record without counters; it is finished now unless it is still running.
    [[nodiscard]] static RunRecord create(std::string id, std::optional<std::string> job_id, std::string name,
                                          Trigger trigger, std::int64_t started_at, RunStatus status,
                                          std::string message);

    [[nodiscard]] json::Ordered to_json() const;
    [[nodiscard]] static json::Result<RunRecord> from_json(const json::Value& value);
    friend bool operator==(const RunRecord&, const RunRecord&) = default;
};

// The run state of one destination of a plan.
struct TargetState {
    // The id of the Target this state belongs to, and the key that SyncJob::state looks up, so it
    // has to stay equal to Target::id.
    std::string target_id;
    // Has the same type as the result of schedule::next_run, where an empty value means that there
    // is no next time.
    std::optional<std::int64_t> next_run;
    std::optional<RunRecord> last_run;
    std::optional<std::int64_t> last_success_at;
    std::optional<std::uint64_t> last_source_bytes;
    // Holds its own copy of the guard's report, so it does not depend on last_run still being the
    // run that was stopped.
    std::optional<BlockedRun> blocked;

    [[nodiscard]] json::Ordered to_json() const;
    [[nodiscard]] static json::Result<TargetState> from_json(const json::Value& value);
    friend bool operator==(const TargetState&, const TargetState&) = default;
};

// The current time in Unix seconds.
[[nodiscard]] std::int64_t now_seconds();

}  // namespace syncjobs::model

namespace syncjobs::wire {
// Only position links a text to its enumerator: catch_up in Trigger has value 2 and names[2] is
// "catch_up". Reordering either list alone would change the meaning of stored records.
template <>
struct Names<model::RunStatus> {
    // The size is written out, so one text too many fails to compile, but one too few compiles and
    // leaves an empty last name.
    static constexpr std::array<std::string_view, 7> names{"running", "completed", "warning", "failed",
                                                           "blocked", "skipped",   "cancelled"};
};
template <>
struct Names<model::Trigger> {
    static constexpr std::array<std::string_view, 6> names{"manual",   "schedule", "catch_up",
                                                           "approved", "restore",  "restore_test"};
};
}  // namespace syncjobs::wire
