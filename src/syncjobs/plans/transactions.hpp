#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "syncjobs/plans/same_repository.hpp"
#include "syncjobs/plans/store.hpp"

// The changes of the plan store. Each runs on the copy that SyncStore::change
// hands it, checks first and changes after, and fails with the user's message.
namespace syncjobs::store {

inline constexpr std::size_t max_plans = 100;
inline constexpr std::size_t max_connections = 100;
inline constexpr std::size_t max_repositories = 200;
inline constexpr std::size_t max_collectors = 200;

// Every destination's next run from now: anchored on its last run's start,
// none while the plan is switched off or for a manual schedule.
void schedule_targets(model::SyncJob& job, std::int64_t now);
// Whether an encrypted destination of the plan writes into repository, however it spells the place: known_at
// gives that record for it. It asks the file system, which may hang on a network folder.
[[nodiscard]] bool uses_repository(const SyncData& data, const model::SyncJob& job, const Repository& repository,
                                   const StorageEndpoints& endpoints);

// A destination run is about to start: it is recorded as waiting and taken off the schedule.
[[nodiscard]] AppResult<model::SyncJob> reserve(SyncData& data, std::string_view job_id, std::string_view target_id,
                                                model::Trigger trigger, std::string run_id, std::int64_t now);
// A destination run ended with record; it is recorded even when the plan is gone.
[[nodiscard]] AppResult<void> finish(SyncData& data, std::string_view job_id, std::string_view target_id,
                                     model::RunRecord record, std::int64_t now);

// A new plan without job_id, else the stored plan with a new spec.
[[nodiscard]] AppResult<model::SyncJob> save_job(SyncData& data, const std::optional<std::string>& job_id,
                                                 model::JobSpec spec, std::int64_t now);
[[nodiscard]] AppResult<void> set_job_enabled(SyncData& data, std::string_view job_id, bool enabled, std::int64_t now);
[[nodiscard]] AppResult<void> delete_job(SyncData& data, std::string_view job_id);

[[nodiscard]] AppResult<void> save_connection(SyncData& data, model::Connection connection);
[[nodiscard]] AppResult<void> delete_connection(SyncData& data, std::string_view connection_id);

// A repository made by a run.
[[nodiscard]] AppResult<void> add_repository(SyncData& data, Repository repository);
// A repository from a key file: replaces one of the same id and moves it to the end.
[[nodiscard]] AppResult<void> import_repository(SyncData& data, Repository repository);
[[nodiscard]] AppResult<void> mark_key_saved(SyncData& data, std::string_view repository_id, std::int64_t now);
// Refused while a plan uses the repository (uses_repository).
[[nodiscard]] AppResult<void> forget_repository(SyncData& data, std::string_view repository_id,
                                                const StorageEndpoints& endpoints);

[[nodiscard]] AppResult<Reporting> save_reporting(SyncData& data, std::optional<model::KelPlace> place,
                                                  std::string machine_name);
[[nodiscard]] AppResult<void> give_machine_id(SyncData& data);
// A publication's outcome: its time on success, its error text otherwise.
[[nodiscard]] AppResult<void> record_publication(SyncData& data, std::optional<std::string> error,
                                                 std::int64_t published_at);

// A restore's record, or any other run kept only in the history.
[[nodiscard]] AppResult<void> record_run(SyncData& data, model::RunRecord record);

// A collector that now reports another id: its link and the plans that name it follow.
[[nodiscard]] AppResult<void> rename_collector(SyncData& data, std::string_view stored_id,
                                               std::string_view reported_id, std::string_view host_name);
[[nodiscard]] AppResult<void> forget_collector(SyncData& data, std::string_view collector_id);
// Pairing again keeps the first pairing time.
[[nodiscard]] AppResult<void> save_link(SyncData& data, model::CollectorLink link);

[[nodiscard]] AppResult<void> mark_saved_jobs_migrated(SyncData& data);
// Appends converted plans after the stored ones, within the plan limit;
// answers how many were dropped by the limit.
[[nodiscard]] AppResult<std::size_t> merge_migrated_jobs(SyncData& data, std::vector<model::SyncJob> jobs);

// Records still "running" from a run that the end of the application cut off.
[[nodiscard]] bool has_interrupted_runs(const SyncData& data);
// Ends them as failed and schedules their destinations again.
void mark_interrupted_runs(SyncData& data, std::int64_t now);

}  // namespace syncjobs::store
