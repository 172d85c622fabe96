/*
 * Carries jobs from the older saved file into the plan store. The Legacy types mirror the old
 * JSON, convert maps one old job to a plan with a single destination, and migrate_saved_jobs
 * drives the whole run. It reads and converts everything before touching the store, then adds the
 * plans in one change and renames the file last. A flag in the store makes later calls return at
 * once, while a failure before that change leaves both flag and file as they were.
 */
#include "syncjobs/plans/migration.hpp"

#include <algorithm>

#include "credentials/private_file.hpp"
#include "core/logging.hpp"
#include "syncjobs/plans/transactions.hpp"
#include "util/random.hpp"

namespace syncjobs::store {

namespace {

struct LegacyOptions {
    std::vector<std::string> include;
    std::vector<std::string> exclude;
    bool skip_existing = false;

    static json::Result<LegacyOptions> from_json(const json::Value& value) {
        LegacyOptions out;
        wire::Reader reader(value, "struct LegacyOptions");
        reader.or_default("include", out.include).or_default("exclude", out.exclude).or_default("skip_existing", out.skip_existing);
        return reader.finish(std::move(out));
    }
};

// The name, folder, profile and bucket must be present; the other fields fall back to the initial
// values given here.
struct LegacyConfig {
    std::string name;
    std::string local_path;
    std::string profile_id;
    std::string bucket;
    std::string prefix;
    LegacyOptions options;
    std::uint64_t bandwidth = 0;
    // Empty for a job without a timetable, which becomes a manual plan that is never enabled.
    std::optional<std::uint32_t> interval_minutes;

    static json::Result<LegacyConfig> from_json(const json::Value& value) {
        LegacyConfig out;
        wire::Reader reader(value, "struct LegacyConfig");
        reader.required("name", out.name)
            .required("local_path", out.local_path)
            .required("profile_id", out.profile_id)
            .required("bucket", out.bucket)
            .or_default("prefix", out.prefix)
            .or_default("options", out.options)
            .or_default("bandwidth", out.bandwidth)
            .optional("interval_minutes", out.interval_minutes);
        return reader.finish(std::move(out));
    }
};

struct LegacyJob {
    // A job that does not say whether it was enabled comes over switched off.
    bool enabled = false;
    LegacyConfig config;

    static json::Result<LegacyJob> from_json(const json::Value& value) {
        LegacyJob out;
        wire::Reader reader(value, "struct LegacyJob");
        reader.or_default("enabled", out.enabled).required("config", out.config);
        return reader.finish(std::move(out));
    }
};

struct LegacyJournal {
    std::vector<LegacyJob> jobs;

    static json::Result<LegacyJournal> from_json(const json::Value& value) {
        LegacyJournal out;
        wire::Reader reader(value, "struct LegacyJournal");
        reader.or_default("jobs", out.jobs);
        return reader.finish(std::move(out));
    }
};

// Turns bytes per second into whole KiB per second within 64 to 1,048,576. For example 10,240
// gives 10 and is raised to 64, and 2,000,000 gives 1,953. Anything under 1,024, including 0,
// stays 0 instead of being raised.
std::uint32_t bandwidth_kib(std::uint64_t bytes_per_second) {
    const auto kib = bytes_per_second / 1024;
    if (kib == 0) return 0;
    // Clamping happens in 64 bits, so the narrowing cast cannot cut off a large value.
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(kib, 64, 1'048'576));
}

model::JobSpec convert(const LegacyConfig& config) {
    model::Target target;
    // The same fixed id that JobSpec::from_json gives the destination of a one-destination plan.
    target.id = "main";
    target.destination = model::Place{model::KelPlace{config.profile_id, config.bucket, config.prefix}};
    if (config.interval_minutes)
        target.schedule.when = model::Interval{std::clamp<std::uint32_t>(*config.interval_minutes, 15, 10'080)};
    else
        target.schedule.when = model::Manual{};
    target.skip_existing = config.options.skip_existing;
    target.bandwidth_kib = bandwidth_kib(config.bandwidth);

    model::JobSpec spec;
    spec.name = config.name;
    spec.source = model::Source{model::LocalFolder{config.local_path}};
    spec.targets.push_back(std::move(target));
    spec.include = config.options.include;
    spec.exclude = config.options.exclude;
    return spec;
}

}  // namespace

AppResult<MigratedJobs> migrate_saved_jobs(SyncStore& store, const std::filesystem::path& saved_jobs, std::int64_t now) {
    if (store.error()) return std::unexpected(model::invalid(*store.error()));
    // Both counts are zero here, the same answer as for a missing file.
    if (store.data().migrated_saved_jobs) return MigratedJobs{};

    std::error_code code;
    if (!std::filesystem::exists(saved_jobs, code)) {
        // exists() also returns false when the check itself fails. That case must not set the
        // flag, or jobs in a file that was only briefly unreachable would never be converted.
        if (code) return std::unexpected(AppError::from_io(code));
        // With nothing to convert the flag is still set, so a file that turns up later is not
        // imported.
        auto flagged = store.change([](SyncData& data) { return mark_saved_jobs_migrated(data); });
        if (!flagged) return std::unexpected(flagged.error());
        return MigratedJobs{};
    }
    auto text = credentials::read_state_file(saved_jobs);
    if (!text) return std::unexpected(text.error());
    auto value = json::parse_strict(*text);
    auto journal = value ? LegacyJournal::from_json(*value) : std::unexpected(value.error());
    // Returning before any store change keeps the file and the flag, so a later call tries again.
    if (!journal) return std::unexpected(model::invalid("Jobs saved by an earlier version could not be read."));

    std::vector<model::SyncJob> plans;
    for (const auto& legacy : journal->jobs) {
        auto spec = convert(legacy.config);
        if (auto valid = spec.validate(); !valid) {
            logging::warn("syncjobs", "Skipped a saved job that could not be converted: {}", valid.error().display());
            // One bad job does not stop the rest. It is only logged and appears in neither of the
            // returned counts.
            continue;
        }
        model::SyncJob job{.id = util::uuid_v4(),
                           .spec = std::move(spec),
                           .enabled = legacy.enabled && legacy.config.interval_minutes.has_value(),
                           .created_at = now,
                           .updated_at = now};
        // Creates the run state for the one destination; targets.front() below relies on it.
        job.match_targets();
        if (job.enabled) job.targets.front().next_run = schedule::next_run(job.spec.targets.front().schedule, now, std::nullopt);
        plans.push_back(std::move(job));
    }

    // Taken now because the change moves the plans out of this vector.
    const auto built = plans.size();
    auto dropped = store.change([&plans](SyncData& data) { return merge_migrated_jobs(data, std::move(plans)); });
    if (!dropped) return std::unexpected(dropped.error());
    auto moved = saved_jobs;
    moved.replace_extension("migrated.json");
    std::filesystem::rename(saved_jobs, moved, code);  // the flag already keeps the file from being read again
    // The change returns how many plans did not fit: 10 built and 3 dropped gives 7 converted and
    // 3 over the limit.
    return MigratedJobs{built - *dropped, *dropped};
}

}  // namespace syncjobs::store
