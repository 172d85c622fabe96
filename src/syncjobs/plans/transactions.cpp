/*
 * Edits the sync data in memory: plans, connections, repositories, reporting, collectors and runs.
 * Nothing here writes the file; run as a step of SyncStore::change, as open does with
 * mark_interrupted_runs, a returned error discards the copy together with any half-made edit. A
 * run passes through reserve, which marks its destination as running and clears the due time, and
 * then finish, which stores the result and works out the next time. mark_interrupted_runs closes
 * runs that never reached finish. Due times come from next_for, so a change to a schedule, the
 * enabled flag or the last run has to be followed by it.
 */
#include "syncjobs/plans/transactions.hpp"

#include <algorithm>

#include "syncjobs/plans/schedule.hpp"
#include "util/random.hpp"

namespace syncjobs::store {

namespace {

using model::invalid;

constexpr std::string_view interrupted_text = "The run was interrupted: K-EL Secure Data closed before it finished.";

std::string join_names(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

// Plans A and B give "Used by A, B. Delete or change those plans first."; an empty list lets the
// deletion go on.
AppResult<void> refuse_if_used(const std::vector<std::string>& names) {
    if (names.empty()) return {};
    return std::unexpected(invalid("Used by " + join_names(names) + ". Delete or change those plans first."));
}

template <class T>
void remove_id(std::vector<T>& items, std::string_view id) {
    // An id that is not in the list removes nothing and reports nothing, so callers that owe an
    // error look the record up first.
    std::erase_if(items, [&](const T& item) { return item.id == id; });
}

// A plan can use a connection on either side, in its source or as the folder of a destination.
// Destinations of another kind are passed over.
bool uses_connection(const model::SyncJob& job, std::string_view connection_id) {
    const auto ids = job.spec.source.connection_ids();
    if (std::ranges::find(ids, connection_id) != ids.end()) return true;
    return std::ranges::any_of(job.spec.targets, [&](const model::Target& target) {
        const auto* folder = std::get_if<model::ConnectionFolder>(&target.destination.where);
        return folder && folder->connection_id == connection_id;
    });
}

// Gives nothing for a plan that is off or a target no longer in the spec, which clears an old due
// time when assigned. The start of the last run goes along as anchor; next_run_in uses it for
// interval schedules alone, the others follow the calendar.
std::optional<std::int64_t> next_for(const model::SyncJob& job, const model::TargetState& state, std::int64_t now) {
    const auto* target = job.spec.target(state.target_id);
    if (!job.enabled || !target) return std::nullopt;
    const auto anchor = state.last_run ? std::optional(state.last_run->started_at) : std::nullopt;
    return schedule::next_run(target->schedule, now, anchor);
}

// finished_at becomes the time of the repair, as the real end was not recorded.
void mark_interrupted(model::RunRecord& record, std::int64_t now) {
    record.status = model::RunStatus::failed;
    record.finished_at = now;
    record.message = std::string(interrupted_text);
}

}  // namespace

// Also used to clear due times: for a plan that is off, next_for answers nothing and each state
// found is emptied.
void schedule_targets(model::SyncJob& job, std::int64_t now) {
    for (const auto& target : job.spec.targets)
        if (auto* state = job.state_mut(target.id)) state->next_run = next_for(job, *state, now);
}

bool uses_repository(const SyncData& data, const model::SyncJob& job, const Repository& repository,
                     const StorageEndpoints& endpoints) {
    // A target is matched by where it points: known_at looks up its destination, and the id of the
    // repository found is compared.
    return std::ranges::any_of(job.spec.targets, [&](const model::Target& target) {
        if (target.engine != model::BackupEngine::encrypted) return false;
        const auto* known = known_at(data, target.destination, endpoints);
        return known != nullptr && known->id == repository.id;
    });
}

// Marks one destination as running and returns the plan as it then stands. The record is stored
// twice, as last_run and in history; finish replaces the history entry when it brings the same run
// id.
AppResult<model::SyncJob> reserve(SyncData& data, std::string_view job_id, std::string_view target_id,
                                  model::Trigger trigger, std::string run_id, std::int64_t now) {
    auto job = data.job_mut(job_id);
    if (!job) return std::unexpected(job.error());
    auto* state = (*job)->state_mut(target_id);
    if (!(*job)->spec.target(target_id) || !state) return std::unexpected(invalid("This destination is no longer in the plan."));
    // The stopped run is only tested here, not cleared. finish clears it on success, so an
    // approved run that fails can be approved again.
    if (trigger == model::Trigger::approved && !state->blocked)
        return std::unexpected(invalid("There is no stopped run to continue."));

    auto record = model::RunRecord::create(std::move(run_id), std::string(job_id), (*job)->spec.name, trigger, now,
                                           model::RunStatus::running, "Waiting to start.");
    record.target_id = std::string(target_id);
    state->last_run = record;
    // With no due time the destination does not come up again during the run; finish or
    // mark_interrupted_runs sets a new one.
    state->next_run.reset();
    // Copied after the edits, so the answer includes the running record.
    auto answer = **job;
    data.record(std::move(record));
    return answer;
}

AppResult<void> finish(SyncData& data, std::string_view job_id, std::string_view target_id, model::RunRecord record,
                       std::int64_t now) {
    // A plan or destination deleted during the run only skips the state update; the history below
    // still gets the record.
    if (auto job = data.job_mut(job_id)) {
        if (auto* state = (*job)->state_mut(target_id)) {
            state->last_run = record;
            switch (record.status) {
                case model::RunStatus::completed:
                case model::RunStatus::warning:
                    state->last_success_at = record.finished_at;
                    state->blocked.reset();
                    // Only a completed or warning run moves this figure, so a blocked or failed
                    // one leaves the last good size in place.
                    if (record.guard) state->last_source_bytes = record.guard->source_bytes;
                    break;
                case model::RunStatus::blocked:
                    // Without guard figures no stopped run is kept, and reserve then refuses an
                    // approved run.
                    if (record.guard)
                        state->blocked = model::BlockedRun{record.id, record.finished_at.value_or(now), *record.guard};
                    else
                        state->blocked.reset();
                    break;
                default: break;
            }
            // Comes after last_run is replaced, because next_for takes its anchor from there.
            state->next_run = next_for(**job, *state, now);
        }
    }
    data.record(std::move(record));
    return {};
}

// Without an id this adds a new plan, switched on; with one it replaces the spec and leaves the
// id, enabled flag and creation time alone.
AppResult<model::SyncJob> save_job(SyncData& data, const std::optional<std::string>& job_id, model::JobSpec spec,
                                   std::int64_t now) {
    if (!job_id) {
        if (data.jobs.size() >= max_plans) return std::unexpected(invalid("At most 100 backup plans can be saved."));
        model::SyncJob job{.id = util::uuid_v4(), .spec = std::move(spec), .enabled = true, .created_at = now, .updated_at = now};
        // Comes first here and below, because schedule_targets skips a target that has no state.
        job.match_targets();
        schedule_targets(job, now);
        data.jobs.push_back(job);
        return job;
    }
    auto found = data.job_mut(*job_id);
    if (!found) return std::unexpected(found.error());
    auto& job = **found;
    // Stopped runs and sizes were measured on the old source, so a new source drops them for all
    // destinations.
    if (spec.source != job.spec.source) {
        for (auto& state : job.targets) {
            state.blocked.reset();
            state.last_source_bytes.reset();
        }
    }
    // Has to run before job.spec is replaced, because stored points at the old target with the
    // same id.
    for (const auto& target : spec.targets) {
        const auto* stored = job.spec.target(target.id);
        if (stored && *stored == target) continue;
        auto* state = job.state_mut(target.id);
        if (!state) continue;
        state->blocked.reset();
        // Changing only the schedule drops the stopped run but keeps the size; a new destination
        // drops both.
        if (!stored || stored->destination != target.destination) state->last_source_bytes.reset();
    }
    job.spec = std::move(spec);
    job.match_targets();
    job.updated_at = now;
    schedule_targets(job, now);
    return job;
}

AppResult<void> set_job_enabled(SyncData& data, std::string_view job_id, bool enabled, std::int64_t now) {
    auto job = data.job_mut(job_id);
    if (!job) return std::unexpected(job.error());
    const bool scheduled = std::ranges::any_of((*job)->spec.targets, [](const model::Target& target) {
        return target.schedule.kind() != model::ScheduleKind::manual;
    });
    // Only switching on is tested, so a plan with manual destinations alone can still be switched
    // off.
    if (enabled && !scheduled) return std::unexpected(invalid("This plan has no schedule. Edit it to add one."));
    (*job)->enabled = enabled;
    schedule_targets(**job, now);
    return {};
}

AppResult<void> delete_job(SyncData& data, std::string_view job_id) {
    // The lookup serves only the error for an unknown id. The plan's history records stay.
    if (auto job = data.job_mut(job_id); !job) return std::unexpected(job.error());
    remove_id(data.jobs, job_id);
    return {};
}

AppResult<void> save_connection(SyncData& data, model::Connection connection) {
    auto same = std::ranges::find(data.connections, connection.id, &model::Connection::id);
    // Looked up before the limit is tested, so a stored connection can still be edited when the
    // list is full.
    if (same != data.connections.end()) {
        *same = std::move(connection);
        return {};
    }
    if (data.connections.size() >= max_connections)
        return std::unexpected(invalid("At most 100 connections can be saved."));
    data.connections.push_back(std::move(connection));
    return {};
}

AppResult<void> delete_connection(SyncData& data, std::string_view connection_id) {
    // All users are gathered before refusing, so the message names every plan to change.
    std::vector<std::string> users;
    for (const auto& job : data.jobs)
        if (uses_connection(job, connection_id)) users.push_back(job.spec.name);
    if (auto free = refuse_if_used(users); !free) return free;
    remove_id(data.connections, connection_id);
    return {};
}

AppResult<void> add_repository(SyncData& data, Repository repository) {
    if (data.repositories.size() >= max_repositories)
        return std::unexpected(invalid("At most 200 encrypted backups can be known."));
    data.repositories.push_back(std::move(repository));
    return {};
}

AppResult<void> import_repository(SyncData& data, Repository repository) {
    // Makes a repeated import a replacement and frees its slot first, so it succeeds even on a
    // full list.
    remove_id(data.repositories, repository.id);
    return add_repository(data, std::move(repository));
}

AppResult<void> mark_key_saved(SyncData& data, std::string_view repository_id, std::int64_t now) {
    auto same = std::ranges::find(data.repositories, repository_id, &Repository::id);
    // An unknown id changes nothing and still counts as success.
    if (same != data.repositories.end()) same->key_saved_at = now;
    return {};
}

AppResult<void> forget_repository(SyncData& data, std::string_view repository_id, const StorageEndpoints& endpoints) {
    // The pointer leads into data.repositories, so it may be used in the loop below but not after
    // remove_id.
    auto repository = data.repository(repository_id);
    if (!repository) return std::unexpected(repository.error());
    std::vector<std::string> users;
    for (const auto& job : data.jobs)
        if (uses_repository(data, job, **repository, endpoints)) users.push_back(job.spec.name);
    if (auto free = refuse_if_used(users); !free) return free;
    remove_id(data.repositories, repository_id);
    return {};
}

AppResult<Reporting> save_reporting(SyncData& data, std::optional<model::KelPlace> place, std::string machine_name) {
    auto& reporting = data.reporting;
    // Noted before place is moved from.
    const bool off = !place;
    reporting.place = std::move(place);
    reporting.machine_name = std::move(machine_name);
    // Made once and then kept, also while reporting is off, so later edits do not change the
    // machine's identity.
    if (reporting.machine_id.empty()) reporting.machine_id = util::uuid_v4();
    if (off) reporting.last_error.reset();
    return reporting;
}

AppResult<void> give_machine_id(SyncData& data) {
    // Replaces an id that is already there, unlike save_reporting.
    data.reporting.machine_id = util::uuid_v4();
    return {};
}

AppResult<void> record_publication(SyncData& data, std::optional<std::string> error, std::int64_t published_at) {
    // A failure keeps the time of the last good publication and ignores published_at; a success
    // clears the error.
    if (error) {
        data.reporting.last_error = std::move(error);
    } else {
        data.reporting.last_published_at = published_at;
        data.reporting.last_error.reset();
    }
    return {};
}

AppResult<void> record_run(SyncData& data, model::RunRecord record) {
    data.record(std::move(record));
    return {};
}

AppResult<void> rename_collector(SyncData& data, std::string_view stored_id, std::string_view reported_id,
                                 std::string_view host_name) {
    auto link = std::ranges::find(data.collectors, stored_id, &model::CollectorLink::id);
    const bool paired_already = std::ranges::find(data.collectors, reported_id, &model::CollectorLink::id) != data.collectors.end();
    if (link != data.collectors.end()) {
        // Never two records with one id: the record already under the new id stays.
        if (paired_already) {
            data.collectors.erase(link);
        } else {
            link->id = std::string(reported_id);
            link->name = std::string(host_name);
        }
    }
    // Image sources hold the collector id themselves, so they are moved to the new id even when no
    // link was found.
    for (auto& job : data.jobs)
        if (auto* image = std::get_if<model::ImageSource>(&job.spec.source.what); image && image->collector_id == stored_id)
            image->collector_id = std::string(reported_id);
    return {};
}

AppResult<void> forget_collector(SyncData& data, std::string_view collector_id) {
    // Plans are not consulted, unlike in delete_connection. An image source keeps its collector
    // id, and SyncData::collector then answers that the server is no longer paired.
    remove_id(data.collectors, collector_id);
    return {};
}

AppResult<void> save_link(SyncData& data, model::CollectorLink link) {
    auto same = std::ranges::find(data.collectors, link.id, &model::CollectorLink::id);
    if (same != data.collectors.end()) {
        // Pairing again keeps the first time: a link stored with 100 and saved with 500 stays at
        // 100, while its other fields are replaced. Has to be read before the old record is
        // overwritten.
        link.paired_at = same->paired_at;
        *same = std::move(link);
        return {};
    }
    if (data.collectors.size() >= max_collectors) return std::unexpected(invalid("At most 200 servers can be paired."));
    data.collectors.push_back(std::move(link));
    return {};
}

AppResult<void> mark_saved_jobs_migrated(SyncData& data) {
    data.migrated_saved_jobs = true;
    return {};
}

AppResult<std::size_t> merge_migrated_jobs(SyncData& data, std::vector<model::SyncJob> jobs) {
    std::size_t dropped = 0;
    for (auto& job : jobs) {
        // A full list does not fail the whole merge; the rest is counted. With room for three
        // plans, five jobs add three and return 2.
        if (data.jobs.size() >= max_plans) {
            ++dropped;
            continue;
        }
        data.jobs.push_back(std::move(job));
    }
    // Set even when some jobs were dropped.
    data.migrated_saved_jobs = true;
    return dropped;
}

// Lets open skip the write when there is nothing to repair. History and last_run hold separate
// copies, and a record trimmed from history can still be a last_run, so both are searched.
bool has_interrupted_runs(const SyncData& data) {
    auto running = [](const model::RunRecord& record) { return record.status == model::RunStatus::running; };
    if (std::ranges::any_of(data.history, running)) return true;
    return std::ranges::any_of(data.jobs, [&](const model::SyncJob& job) {
        return std::ranges::any_of(job.targets, [&](const model::TargetState& state) {
            return state.last_run && running(*state.last_run);
        });
    });
}

void mark_interrupted_runs(SyncData& data, std::int64_t now) {
    for (auto& record : data.history)
        if (record.status == model::RunStatus::running) mark_interrupted(record, now);
    for (auto& job : data.jobs) {
        for (auto& state : job.targets) {
            if (!state.last_run || state.last_run->status != model::RunStatus::running) continue;
            mark_interrupted(*state.last_run, now);
            // reserve had emptied the due time, and finish did not come to set it again.
            state.next_run = next_for(job, state, now);
        }
    }
}

}  // namespace syncjobs::store
