/*
 * Turns run records and run states into JSON and back, and builds new run records. Each type has
 * one constexpr field table that pairs a JSON name with a member pointer, and its to_json and
 * from_json both pass that same table to the wire helpers, so the two directions cannot drift
 * apart in naming. The types nest: a TargetState holds a RunRecord and a BlockedRun, and both of
 * those can carry a GuardReport.
 */
#include "syncjobs/plans/runs.hpp"

#include "util/time.hpp"

namespace syncjobs::model {

// Shared clock in whole seconds: RunRecord::create stamps finished_at with it, and
// schedule::next_run falls back on it.
std::int64_t now_seconds() { return util::unix_seconds(util::now()); }

namespace {

// A member missing from its table is neither written nor read, while the defaulted operator==
// still compares it, so a record would no longer equal its own round trip. Add new members in both
// places.
constexpr auto guard_report_fields = std::tuple{
    wire::required("blocked", &GuardReport::blocked),
    wire::required("reasons", &GuardReport::reasons),
    wire::required("source_files", &GuardReport::source_files),
    wire::required("source_bytes", &GuardReport::source_bytes),
    wire::required("destination_files", &GuardReport::destination_files),
    wire::required("new_files", &GuardReport::new_files),
    wire::required("updated_files", &GuardReport::updated_files),
    wire::required("deleted_files", &GuardReport::deleted_files),
    wire::required("samples", &GuardReport::samples)};

constexpr auto blocked_run_fields = std::tuple{
    wire::required("run_id", &BlockedRun::run_id),
    wire::required("at", &BlockedRun::at),
    wire::required("report", &BlockedRun::report)};

// The six counters are entered as or_default, unlike the counts of GuardReport, which are
// required. The optional entries are the std::optional members.
constexpr auto run_record_fields = std::tuple{
    wire::required("id", &RunRecord::id),
    wire::optional("job_id", &RunRecord::job_id),
    wire::optional("target_id", &RunRecord::target_id),
    wire::required("name", &RunRecord::name),
    wire::required("trigger", &RunRecord::trigger),
    wire::required("started_at", &RunRecord::started_at),
    wire::optional("finished_at", &RunRecord::finished_at),
    wire::required("status", &RunRecord::status),
    wire::required("message", &RunRecord::message),
    wire::or_default("copied_files", &RunRecord::copied_files),
    wire::or_default("copied_bytes", &RunRecord::copied_bytes),
    wire::or_default("archived_files", &RunRecord::archived_files),
    wire::or_default("deleted_files", &RunRecord::deleted_files),
    wire::or_default("errors", &RunRecord::errors),
    wire::or_default("verify_mismatches", &RunRecord::verify_mismatches),
    wire::optional("guard", &RunRecord::guard),
    wire::optional("snapshot_id", &RunRecord::snapshot_id)};

constexpr auto target_state_fields = std::tuple{
    wire::required("target_id", &TargetState::target_id),
    wire::optional("next_run", &TargetState::next_run),
    wire::optional("last_run", &TargetState::last_run),
    wire::optional("last_success_at", &TargetState::last_success_at),
    wire::optional("last_source_bytes", &TargetState::last_source_bytes),
    wire::optional("blocked", &TargetState::blocked)};

}  // namespace

json::Ordered GuardReport::to_json() const { return wire::write(*this, guard_report_fields); }

json::Result<GuardReport> GuardReport::from_json(const json::Value& value) {
    return wire::read<GuardReport>(value, "struct GuardReport", guard_report_fields);
}

json::Ordered BlockedRun::to_json() const { return wire::write(*this, blocked_run_fields); }

json::Result<BlockedRun> BlockedRun::from_json(const json::Value& value) {
    return wire::read<BlockedRun>(value, "struct BlockedRun", blocked_run_fields);
}

// Leaves target_id, guard, snapshot_id and the counters at their defaults; a caller that has them
// sets them on the returned record.
RunRecord RunRecord::create(std::string id, std::optional<std::string> job_id, std::string name, Trigger trigger,
                            std::int64_t started_at, RunStatus status, std::string message) {
    RunRecord out;
    out.id = std::move(id);
    out.job_id = std::move(job_id);
    out.name = std::move(name);
    out.trigger = trigger;
    out.started_at = started_at;
    out.status = status;
    out.message = std::move(message);
    // The end time comes from the clock at this call, not from started_at: a skipped run with
    // started_at 1000, recorded at 1005, gets finished_at 1005. A running record keeps it empty,
    // so whoever ends the run must set it along with the status.
    if (status != RunStatus::running) out.finished_at = now_seconds();
    return out;
}

json::Ordered RunRecord::to_json() const { return wire::write(*this, run_record_fields); }

json::Result<RunRecord> RunRecord::from_json(const json::Value& value) {
    // Does not go through create, so finished_at is taken from the JSON and never stamped anew.
    return wire::read<RunRecord>(value, "struct RunRecord", run_record_fields);
}

json::Ordered TargetState::to_json() const { return wire::write(*this, target_state_fields); }

json::Result<TargetState> TargetState::from_json(const json::Value& value) {
    return wire::read<TargetState>(value, "struct TargetState", target_state_fields);
}

}  // namespace syncjobs::model
