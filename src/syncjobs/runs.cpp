/*
 * Builds run records and converts them, the guard reports and the state of each destination to
 * JSON and back. The types nest: a TargetState can hold its last RunRecord and a BlockedRun, and
 * both of those can carry a GuardReport, so writing or reading the outer one goes through the
 * inner ones. The key strings are the only link between a to_json and its from_json, so a key has
 * to change in both at once.
 */
#include "syncjobs/runs.hpp"

#include "util/time.hpp"

namespace syncjobs::model {

// Whole seconds since the Unix epoch; RunRecord::create stamps finished_at with it.
std::int64_t now_seconds() { return util::unix_seconds(util::now()); }

// Writes all nine fields whatever their values, since from_json asks for each of them: an empty
// report still carries its zeros and empty lists.
json::Ordered GuardReport::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["blocked"] = blocked;
    out["reasons"] = reasons;
    out["source_files"] = source_files;
    out["source_bytes"] = source_bytes;
    out["destination_files"] = destination_files;
    out["new_files"] = new_files;
    out["updated_files"] = updated_files;
    out["deleted_files"] = deleted_files;
    out["samples"] = samples;
    return out;
}

json::Result<GuardReport> GuardReport::from_json(const json::Value& value) {
    GuardReport out;
    wire::Reader reader(value, "struct GuardReport");
    reader.required("blocked", out.blocked)
        .required("reasons", out.reasons)
        .required("source_files", out.source_files)
        .required("source_bytes", out.source_bytes)
        .required("destination_files", out.destination_files)
        .required("new_files", out.new_files)
        .required("updated_files", out.updated_files)
        .required("deleted_files", out.deleted_files)
        .required("samples", out.samples);
    // The calls above only fill the fields; finish turns them into the result, so a partly read
    // report must not be used before it.
    return reader.finish(std::move(out));
}

// The report is nested as an object of its own, in the form GuardReport::to_json gives it.
json::Ordered BlockedRun::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["run_id"] = run_id;
    out["at"] = at;
    out["report"] = report.to_json();
    return out;
}

json::Result<BlockedRun> BlockedRun::from_json(const json::Value& value) {
    BlockedRun out;
    wire::Reader reader(value, "struct BlockedRun");
    // All three are required: a blocked run makes no sense without the report that says why it was
    // stopped.
    reader.required("run_id", out.run_id).required("at", out.at).required("report", out.report);
    return reader.finish(std::move(out));
}

// Fills only what the caller passes. The target, the counters, the guard report and the snapshot
// id keep their defaults, so a caller that knows them sets them afterwards, as RunContext::record
// does with target_id.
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
    // A running record has no end yet; a record created with any other status counts as finished
    // at this moment. run_target later moves the end of a run it carried to the time its last step
    // was over.
    if (status != RunStatus::running) out.finished_at = now_seconds();
    return out;
}

// Absent optional values are written as null instead of being left out, so the set of keys is the
// same for a running and a finished record.
json::Ordered RunRecord::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["id"] = id;
    out["job_id"] = json::or_null(job_id);
    out["target_id"] = json::or_null(target_id);
    out["name"] = name;
    out["trigger"] = wire::name(trigger);
    out["started_at"] = started_at;
    out["finished_at"] = json::or_null(finished_at);
    out["status"] = wire::name(status);
    out["message"] = message;
    out["copied_files"] = copied_files;
    out["copied_bytes"] = copied_bytes;
    out["archived_files"] = archived_files;
    out["deleted_files"] = deleted_files;
    out["errors"] = errors;
    out["verify_mismatches"] = verify_mismatches;
    out["guard"] = wire::or_null(guard);
    out["snapshot_id"] = json::or_null(snapshot_id);
    return out;
}

// Three degrees of strictness: identity, trigger, start, status and message must be there;
// optional values may be missing; the six counters fall back to a default, so a record without
// "errors" can still be read.
json::Result<RunRecord> RunRecord::from_json(const json::Value& value) {
    RunRecord out;
    wire::Reader reader(value, "struct RunRecord");
    reader.required("id", out.id)
        .optional("job_id", out.job_id)
        .optional("target_id", out.target_id)
        .required("name", out.name)
        .required("trigger", out.trigger)
        .required("started_at", out.started_at)
        .optional("finished_at", out.finished_at)
        .required("status", out.status)
        .required("message", out.message)
        .or_default("copied_files", out.copied_files)
        .or_default("copied_bytes", out.copied_bytes)
        .or_default("archived_files", out.archived_files)
        .or_default("deleted_files", out.deleted_files)
        .or_default("errors", out.errors)
        .or_default("verify_mismatches", out.verify_mismatches)
        .optional("guard", out.guard)
        .optional("snapshot_id", out.snapshot_id);
    return reader.finish(std::move(out));
}

// last_run and blocked are structures with their own JSON form and go through wire::or_null; the
// plain numbers go through json::or_null.
json::Ordered TargetState::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["target_id"] = target_id;
    out["next_run"] = json::or_null(next_run);
    out["last_run"] = wire::or_null(last_run);
    out["last_success_at"] = json::or_null(last_success_at);
    out["last_source_bytes"] = json::or_null(last_source_bytes);
    out["blocked"] = wire::or_null(blocked);
    return out;
}

// Only target_id is required: {"target_id": "main"} reads as a destination that has not run yet
// and has nothing scheduled.
json::Result<TargetState> TargetState::from_json(const json::Value& value) {
    TargetState out;
    wire::Reader reader(value, "struct TargetState");
    reader.required("target_id", out.target_id)
        .optional("next_run", out.next_run)
        .optional("last_run", out.last_run)
        .optional("last_success_at", out.last_success_at)
        .optional("last_source_bytes", out.last_source_bytes)
        .optional("blocked", out.blocked);
    return reader.finish(std::move(out));
}

}  // namespace syncjobs::model
