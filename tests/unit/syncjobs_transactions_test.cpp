/*
 * Tests the functions that edit SyncData, from saving plans to reserving and finishing runs, and
 * the conversion of saved jobs into plans. Most tests work on a SyncData in memory and pass in the
 * time, so time stamps can be compared exactly; the migration tests go through a SyncStore on
 * disk. A run goes from reserve, which records it as running, to finish, which replaces that
 * record by its id and settles the destination's state. stored_plan supplies plans that already
 * hold a stopped run and a source size, so a test can see what an operation keeps or clears.
 */
#include <gtest/gtest.h>

#include "syncjobs/plans/migration.hpp"
#include "syncjobs/plans/transactions.hpp"
#include "syncjobs_support.hpp"
#include "test_support.hpp"

using namespace syncjobs::model;
using namespace syncjobs::store;
namespace fs = std::filesystem;

namespace {

// A fixed time in seconds. Intervals are in minutes, so a 60-minute schedule counted from here
// gives now + 3600.
constexpr std::int64_t now = 1'750'000'000;

Target destination(std::string id, std::string folder, Schedule schedule = {Interval{60}}) {
    Target target;
    target.id = std::move(id);
    target.destination = Place{LocalFolder{std::move(folder)}};
    target.schedule = schedule;
    return target;
}

// Two destinations let a test change one and check that the other's state is left alone. Both are
// local folders, so no connection has to be stored first.
JobSpec spec_named(std::string name) {
    JobSpec spec;
    spec.name = std::move(name);
    spec.source = Source{LocalFolder{"/src"}};
    spec.targets = {destination("t1", "/dst1"), destination("t2", "/dst2")};
    return spec;
}

GuardReport report_of(std::uint64_t source_bytes) {
    GuardReport report;
    report.blocked = true;
    report.reasons = {"r"};
    report.source_bytes = source_bytes;
    return report;
}

// A stored plan whose first destination holds a stopped run and a source size.
std::string stored_plan(SyncData& data, JobSpec spec = spec_named("Docs")) {
    auto job = save_job(data, std::nullopt, std::move(spec), now);
    EXPECT_TRUE(job);
    // A new plan is added at the end of the list, so back() is the one just saved. The state is
    // set by hand because save_job does not create a stopped run.
    auto* state = data.jobs.back().state_mut("t1");
    state->blocked = BlockedRun{"old", 5, report_of(1)};
    state->last_source_bytes = 42;
    return job->id;
}

// The start, the end and now are three different times, which shows where a field was taken from.
// The record's job id "j" matches no stored plan; finish finds the plan through its own argument.
RunRecord final_record(std::string id, RunStatus status, std::optional<GuardReport> guard = std::nullopt) {
    auto record = RunRecord::create(std::move(id), "j", "Docs", Trigger::schedule, now - 100, status, "done");
    record.finished_at = now - 10;
    record.guard = std::move(guard);
    return record;
}

Connection connection_with_id(std::string id) {
    return Connection{.id = std::move(id), .name = "n", .kind = {Sftp{"h", 22, "u"}}};
}

}  // namespace

TEST(Transactions, ListLimits) {
    SyncData data;
    for (std::size_t i = 0; i < max_plans; ++i) ASSERT_TRUE(save_job(data, std::nullopt, spec_named("p"), now));
    EXPECT_EQ(save_job(data, std::nullopt, spec_named("p"), now).error().display(), "At most 100 backup plans can be saved.");
    // The limit applies to new plans only; saving under an existing id still works when the list
    // is full. The connections below follow the same rule.
    EXPECT_TRUE(save_job(data, data.jobs[3].id, spec_named("edited"), now));

    for (std::size_t i = 0; i < max_connections; ++i) ASSERT_TRUE(save_connection(data, connection_with_id(std::to_string(i))));
    auto renamed = connection_with_id("7");
    renamed.name = "renamed";
    EXPECT_TRUE(save_connection(data, renamed));
    EXPECT_EQ(data.connections[7].name, "renamed");
    EXPECT_EQ(save_connection(data, connection_with_id("new")).error().display(), "At most 100 connections can be saved.");

    for (std::size_t i = 0; i < max_repositories; ++i) ASSERT_TRUE(add_repository(data, Repository{.id = std::to_string(i)}));
    // Importing a known id replaces the old record and puts the new one at the end: "again" is at
    // back() while the count stays at the limit.
    EXPECT_TRUE(import_repository(data, Repository{.id = "3", .name = "again"}));
    EXPECT_EQ(data.repositories.back().name, "again");
    EXPECT_EQ(data.repositories.size(), max_repositories);
    EXPECT_EQ(add_repository(data, Repository{.id = "x"}).error().display(), "At most 200 encrypted backups can be known.");

    for (std::size_t i = 0; i < max_collectors; ++i)
        ASSERT_TRUE(save_link(data, CollectorLink{.id = std::to_string(i), .paired_at = 10}));
    // Pairing again under the same id takes the new name but keeps the first pairing time, so
    // paired_at stays 10 and does not become 99.
    EXPECT_TRUE(save_link(data, CollectorLink{.id = "0", .name = "again", .paired_at = 99}));
    EXPECT_EQ(data.collectors[0].paired_at, 10);
    EXPECT_EQ(data.collectors[0].name, "again");
    EXPECT_EQ(save_link(data, CollectorLink{.id = "x"}).error().display(), "At most 200 servers can be paired.");
}

TEST(Transactions, ReserveChecksTheDestinationAndTheStoppedRun) {
    SyncData data;
    const auto id = stored_plan(data);
    EXPECT_EQ(reserve(data, "nope", "t1", Trigger::manual, "r", now).error().display(), "Backup plan not found. Refresh the list.");
    EXPECT_EQ(reserve(data, id, "t9", Trigger::manual, "r", now).error().display(), "This destination is no longer in the plan.");
    // Continuing needs a stopped run on that very destination. stored_plan sets one on t1 alone,
    // so t2 is refused.
    EXPECT_EQ(reserve(data, id, "t2", Trigger::approved, "r", now).error().display(), "There is no stopped run to continue.");

    auto reserved = reserve(data, id, "t1", Trigger::approved, "run-1", now);
    ASSERT_TRUE(reserved);
    // While the run is going the destination has no next run, so the schedule cannot make it due
    // again. The stopped run stays recorded until finish decides about it.
    const auto* state = reserved->state("t1");
    ASSERT_TRUE(state->last_run);
    EXPECT_EQ(state->last_run->status, RunStatus::running);
    EXPECT_EQ(state->last_run->message, "Waiting to start.");
    EXPECT_EQ(state->last_run->target_id, "t1");
    EXPECT_FALSE(state->last_run->finished_at);
    EXPECT_FALSE(state->next_run);
    EXPECT_TRUE(state->blocked);
    // The history holds the same record as the destination; finish has to bring both up to date.
    EXPECT_EQ(data.history.back(), *state->last_run);
}

TEST(Transactions, FinishByOutcome) {
    SyncData data;
    const auto id = stored_plan(data);
    ASSERT_TRUE(reserve(data, id, "t1", Trigger::manual, "run-1", now));

    ASSERT_TRUE(finish(data, id, "t1", final_record("run-1", RunStatus::completed), now));
    // This pointer is used to the end of the test, so it relies on finish and set_job_enabled
    // editing the state in place.
    auto* state = data.jobs[0].state_mut("t1");
    EXPECT_FALSE(state->blocked);
    // This run carried no guard report, so there is no new size and the earlier 42 stays.
    EXPECT_EQ(state->last_source_bytes, 42);
    EXPECT_EQ(state->last_success_at, now - 10);
    EXPECT_EQ(state->next_run, now - 100 + 3600);  // anchored on the run's start
    // Still one entry: the completed record took the place of the running one, as both have the id
    // run-1. The later runs were not reserved and are added as new entries.
    EXPECT_EQ(data.history.size(), 1u);
    EXPECT_EQ(data.history[0].status, RunStatus::completed);

    ASSERT_TRUE(finish(data, id, "t1", final_record("run-2", RunStatus::blocked, report_of(7)), now));
    ASSERT_TRUE(state->blocked);
    // The stopped run now comes from run-2, with that run's end as its time, instead of the "old"
    // one from stored_plan.
    EXPECT_EQ(state->blocked->run_id, "run-2");
    EXPECT_EQ(state->blocked->at, now - 10);
    EXPECT_EQ(state->last_success_at, now - 10);

    // A failed run settles nothing about the stopped one, so it can still be continued afterwards.
    ASSERT_TRUE(finish(data, id, "t1", final_record("run-3", RunStatus::failed), now));
    EXPECT_TRUE(state->blocked);
    // A blocked run without a report leaves nothing to continue, so the earlier stopped run is
    // cleared and not replaced.
    ASSERT_TRUE(finish(data, id, "t1", final_record("run-4", RunStatus::blocked), now));
    EXPECT_FALSE(state->blocked);
    // A run that ends with a warning still updates the source size from its report, here from 42
    // to 900.
    ASSERT_TRUE(finish(data, id, "t1", final_record("run-5", RunStatus::warning, report_of(900)), now));
    EXPECT_EQ(state->last_source_bytes, 900);

    // With the plan switched off, a finished run must not plan a next one.
    ASSERT_TRUE(set_job_enabled(data, id, false, now));
    ASSERT_TRUE(finish(data, id, "t1", final_record("run-6", RunStatus::completed), now));
    EXPECT_FALSE(state->next_run);
    // The destination or the whole plan may disappear while a run is going. Finishing still
    // succeeds and the record goes into the history, which therefore holds run-1 to run-8.
    ASSERT_TRUE(finish(data, id, "gone", final_record("run-7", RunStatus::completed), now));
    ASSERT_TRUE(finish(data, "deleted", "t1", final_record("run-8", RunStatus::completed), now));
    EXPECT_EQ(data.history.size(), 8u);
}

TEST(Transactions, SavingAPlanClearsWhatTheEditInvalidates) {
    // The two flags tell whether t1's stopped run and source size are still there after the edit.
    struct Case {
        std::string label;
        std::function<void(JobSpec&)> edit;
        bool t1_blocked;
        bool t1_bytes;
    };
    // An edit to t1 itself or to the source drops the stopped run, as the run was stopped under
    // other settings. The source size survives a new schedule but not a new source or destination
    // place. Changing t2 touches nothing on t1, and swapping the two shows that state is matched
    // by id, not by position.
    const std::vector<Case> cases{
        {"schedule only", [](JobSpec& s) { s.targets[0].schedule = {Daily{1, 0}}; }, false, true},
        {"destination place", [](JobSpec& s) { s.targets[0].destination = Place{LocalFolder{"/elsewhere"}}; }, false, false},
        {"source", [](JobSpec& s) { s.source = Source{LocalFolder{"/other"}}; }, false, false},
        {"other destination", [](JobSpec& s) { s.targets[1].keep = 3; }, true, true},
        {"reordered", [](JobSpec& s) { std::swap(s.targets[0], s.targets[1]); }, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SyncData data;
        const auto id = stored_plan(data);
        auto spec = data.jobs[0].spec;
        c.edit(spec);
        auto saved = save_job(data, id, spec, now + 5);
        ASSERT_TRUE(saved);
        const auto* state = saved->state("t1");
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(state->blocked.has_value(), c.t1_blocked);
        EXPECT_EQ(state->last_source_bytes.has_value(), c.t1_bytes);
        // An edit moves updated_at to the time of saving and keeps the time of creation.
        EXPECT_EQ(saved->updated_at, now + 5);
        EXPECT_EQ(saved->created_at, now);
    }
    SyncData data;
    const auto id = stored_plan(data);
    auto spec = data.jobs[0].spec;
    // Removes t1 and adds a destination with an empty id. assign_target_ids has to run before
    // save_job, since state is tied to a destination by its id.
    spec.targets.erase(spec.targets.begin());
    spec.targets.push_back(destination("", "/dst3"));
    spec.assign_target_ids();
    auto saved = save_job(data, id, spec, now);
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->targets.size(), 2u);
    // The states follow the order of the spec: t2 moves up, t1's state is gone, and the new
    // destination is scheduled at once.
    EXPECT_EQ(saved->targets[0].target_id, "t2");
    EXPECT_EQ(saved->targets[1].target_id, spec.targets[1].id);
    EXPECT_TRUE(saved->targets[1].next_run);
}

TEST(Transactions, SwitchingAPlanOnNeedsASchedule) {
    SyncData data;
    auto spec = spec_named("Manual");
    // Both destinations are made manual, since a single one with a schedule would be enough to
    // give the plan something to run.
    for (auto& target : spec.targets) target.schedule = {Manual{}};
    const auto id = stored_plan(data, spec);
    EXPECT_EQ(set_job_enabled(data, id, true, now).error().display(), "This plan has no schedule. Edit it to add one.");
    const auto scheduled = stored_plan(data);
    ASSERT_TRUE(set_job_enabled(data, scheduled, false, now));
    // This is the second stored plan, hence index 1. Switching off clears the next run of its
    // destinations, and switching on counts a full interval from now: 60 minutes gives now + 3600.
    for (const auto& state : data.jobs[1].targets) EXPECT_FALSE(state.next_run);
    ASSERT_TRUE(set_job_enabled(data, scheduled, true, now));
    for (const auto& state : data.jobs[1].targets) EXPECT_EQ(state.next_run, now + 3600);
}

TEST(Transactions, ThingsInUseCannotBeRemoved) {
    SyncData data;
    auto first = spec_named("Alpha");
    // The connection serves once as a source and once as a destination; either use must prevent
    // its removal. The plans are stored before the connection itself, which save_job accepts.
    first.source = Source{ConnectionFolder{"c1", "/x"}};
    auto second = spec_named("Beta");
    second.targets[1].destination = Place{ConnectionFolder{"c1", "/y"}};
    auto third = spec_named("Gamma");
    third.targets[0].destination = Place{KelPlace{"p", "b", "r/"}};
    stored_plan(data, first);
    stored_plan(data, second);
    const auto files_only = stored_plan(data, third);
    ASSERT_TRUE(save_connection(data, connection_with_id("c1")));

    // The message names the plans in the order in which they are stored.
    EXPECT_EQ(delete_connection(data, "c1").error().display(), "Used by Alpha, Beta. Delete or change those plans first.");
    // Removing an unknown connection succeeds, whereas an unknown backup or plan is an error, as
    // the checks below show.
    EXPECT_TRUE(delete_connection(data, "unknown"));

    ASSERT_TRUE(add_repository(data, Repository{.id = "r", .place = Place{KelPlace{"p", "b", "r/"}}}));
    EXPECT_TRUE(forget_repository(data, "r", {}));  // only a files destination lies there
    EXPECT_EQ(forget_repository(data, "r", {}).error().display(), "Encrypted backup not found. Refresh the list.");

    ASSERT_TRUE(add_repository(data, Repository{.id = "r", .place = Place{KelPlace{"p", "b", "r/"}}}));
    // The place is the same as before; only the engine differs. A destination counts as using an
    // encrypted backup when it writes there with the encrypted engine. The edit goes straight into
    // the stored plan, past save_job.
    data.job_mut(files_only).value()->spec.targets[0].engine = BackupEngine::encrypted;
    EXPECT_EQ(forget_repository(data, "r", {}).error().display(), "Used by Gamma. Delete or change those plans first.");
    EXPECT_TRUE(delete_job(data, files_only));
    EXPECT_EQ(delete_job(data, files_only).error().display(), "Backup plan not found. Refresh the list.");
}

// The plan's folder or bucket written another way is still the backup's, so removing the backup is refused.
TEST(Transactions, APlanWritingTheBackupsPlaceAnotherWayStillUsesIt) {
    const test::TempDir dir;
    const std::string root = dir.path().string();
    fs::create_directories(dir / "spelled");
    // The folders have to exist, because a path through a symbolic link can only be matched by
    // asking the file system.
    fs::create_directory_symlink(dir / "spelled", dir / "link");
    SyncData data;
    ASSERT_TRUE(save_connection(data, connection_with_id("c1")));
    // One backup for each kind of place. The ids are what the cases below name as the backup in
    // use.
    for (auto [id, place] : {std::pair{"folder", Place{LocalFolder{root + "/spelled"}}},
                             std::pair{"bucket", Place{KelPlace{"p", "b", "r/"}}},
                             std::pair{"server", Place{ConnectionFolder{"c1", "/vault/repo"}}}})
        ASSERT_TRUE(add_repository(data, Repository{.id = id, .place = place}));
    // Two profiles of one server.
    const syncjobs::StorageEndpoints endpoints{{"p", "https://s3.example.com"}, {"p2", "https://s3.example.com/"}};

    // Only the lower-case folder was created. If the upper-case name is found as well, the file
    // system ignores letter case and the plan does use the backup; otherwise it is another folder.
    const bool letter_case_counts = !fs::exists(dir / "SPELLED");
    // The text beside each place is the id of the backup it belongs to, or empty for none.
    // spelled2 and r2/ make sure that a common beginning is not enough. Profile p2 matches because
    // its address differs from that of p by a final slash only, and vault//repo/ matches in spite
    // of its missing, doubled and trailing slashes.
    const std::pair<Place, std::string> cases[] = {
        {Place{LocalFolder{root + "/other/../spelled"}}, "folder"},
        {Place{LocalFolder{root + "/spelled/"}}, "folder"},
        {Place{LocalFolder{root + "/link"}}, "folder"},
        {Place{LocalFolder{root + "/SPELLED"}}, letter_case_counts ? "" : "folder"},
        {Place{LocalFolder{root + "/spelled2"}}, ""},
        {Place{KelPlace{"p2", "b", "r"}}, "bucket"},
        {Place{KelPlace{"p", "b", "r2/"}}, ""},
        {Place{ConnectionFolder{"c1", "vault//repo/"}}, "server"},
    };
    for (const auto& [place, user] : cases) {
        SCOPED_TRACE(json::dump_compact(place.to_json()));
        // A fresh copy for each case keeps the plan under test the only one, so it is at index 0
        // and earlier cases cannot add a use.
        SyncData planned = data;
        auto spec = spec_named("Spelled");
        spec.targets[1].destination = place;
        spec.targets[1].engine = BackupEngine::encrypted;
        stored_plan(planned, spec);
        // Each place is compared with all three backups, so a match with the wrong one shows up as
        // well as a missed one.
        for (const auto& repository : data.repositories) {
            SCOPED_TRACE(repository.id);
            const bool used = repository.id == user;
            EXPECT_EQ(uses_repository(planned, planned.jobs[0], repository, endpoints), used);
            // Forgetting succeeds for an unused backup and removes it, so it works on yet another
            // copy.
            SyncData changed = planned;
            const auto forgotten = forget_repository(changed, repository.id, endpoints);
            EXPECT_EQ(forgotten ? "" : forgotten.error().display(),
                      used ? "Used by Spelled. Delete or change those plans first." : "");
        }
    }
}

TEST(Transactions, ReportingCollectorsAndMerging) {
    SyncData data;
    // Saving the reporting settings must clear an error left over from the settings before.
    data.reporting.last_error = "failed";
    auto first = save_reporting(data, std::nullopt, "Laptop");
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->last_error);
    EXPECT_EQ(first->machine_id.size(), 36u);
    auto second = save_reporting(data, KelPlace{"p", "b", ""}, "Laptop");
    // The machine id is created by the first save and kept by later ones, even when the place
    // changes; otherwise one machine would look like two.
    EXPECT_EQ(second->machine_id, first->machine_id);
    ASSERT_TRUE(record_publication(data, std::string("down"), 5));
    // The success after the failure records its own time, 9, and removes the error.
    ASSERT_TRUE(record_publication(data, std::nullopt, 9));
    EXPECT_EQ(data.reporting.last_published_at, 9);
    EXPECT_FALSE(data.reporting.last_error);

    auto image = spec_named("Server");
    image.source = Source{ImageSource{.platform = ImagePlatform::collector, .collector_id = "old"}};
    stored_plan(data, image);
    ASSERT_TRUE(save_link(data, CollectorLink{.id = "old", .name = "host"}));
    ASSERT_TRUE(rename_collector(data, "old", "new", "renamed-host"));
    EXPECT_EQ(data.collectors[0].id, "new");
    EXPECT_EQ(data.collectors[0].name, "renamed-host");
    // Plans refer to a collector by its id, so the rename has to reach into them or they would
    // point at nothing.
    EXPECT_EQ(std::get<ImageSource>(data.jobs[0].spec.source.what).collector_id, "new");
    // Reporting an id that is paired already leaves one record under it, with the plans.
    ASSERT_TRUE(save_link(data, CollectorLink{.id = "other", .name = "second"}));
    ASSERT_TRUE(rename_collector(data, "new", "other", "x"));
    ASSERT_EQ(data.collectors.size(), 1u);
    // The record already stored under the id wins: it keeps its own name, and the "x" passed in is
    // dropped.
    EXPECT_EQ(data.collectors[0].name, "second");
    EXPECT_EQ(std::get<ImageSource>(data.jobs[0].spec.source.what).collector_id, "other");

    SyncData full;
    // 95 plans leave room for 5 under the limit of 100. Of the ten offered, converted-0 to
    // converted-4 are taken in order and the other 5 are counted as dropped.
    for (int i = 0; i < 95; ++i) ASSERT_TRUE(save_job(full, std::nullopt, spec_named("kept"), now));
    std::vector<SyncJob> converted(10);
    for (int i = 0; i < 10; ++i) converted[i].id = "converted-" + std::to_string(i);
    auto dropped = merge_migrated_jobs(full, converted);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(*dropped, 5u);
    ASSERT_EQ(full.jobs.size(), 100u);
    EXPECT_EQ(full.jobs.back().id, "converted-4");
    // The migration counts as done even though some plans did not fit.
    EXPECT_TRUE(full.migrated_saved_jobs);
}

namespace {

// The order of the members matters. saved and store are built from dir, so dir has to come first;
// destruction runs backwards, so the store is closed before the folder goes.
struct MigrationFixture {
    test::TempDir dir;
    fs::path saved = dir / "saved-jobs.json";
    SyncStore store = SyncStore::open(dir / "sync.json").value();
};

// The extra text is pasted in after the prefix, so it must be empty or begin with a comma. The
// name is not escaped and must not contain quotes.
std::string legacy_job(std::string name, std::string extra, bool enabled = true) {
    return std::string(R"({"enabled":)") + (enabled ? "true" : "false") + R"(,"config":{"name":")" + name +
           R"(","local_path":"/home/a","profile_id":"p","bucket":"b","prefix":"x/")" + extra + "}}";
}

}  // namespace

TEST(Migration, ConvertsOnceAndMovesTheFileAside) {
    MigrationFixture f;
    // The values lie on and beyond the limits of the new form: an interval too short and one too
    // long, a job without any, and bandwidths from below one KiB to far above the maximum.
    test::write_file(f.saved, R"({"jobs":[)" + legacy_job("Five", R"(,"interval_minutes":5,"bandwidth":500)") + "," +
                                  legacy_job("Long", R"(,"interval_minutes":20000,"bandwidth":2048)") + "," +
                                  legacy_job("Manual", R"(,"bandwidth":10485760)") + "," +
                                  legacy_job("Off", R"(,"interval_minutes":60,"bandwidth":2000000000000)", false) + "," +
                                  legacy_job("", R"(,"interval_minutes":60)") + "]}");
    auto migrated = migrate_saved_jobs(f.store, f.saved, now);
    ASSERT_TRUE(migrated) << migrated.error().display();
    EXPECT_EQ(migrated->converted, 4u);  // the nameless job is skipped
    EXPECT_EQ(migrated->over_limit, 0u);
    EXPECT_FALSE(fs::exists(f.saved));
    EXPECT_TRUE(fs::exists(f.dir / "saved-jobs.migrated.json"));

    const auto& jobs = f.store.data().jobs;
    ASSERT_EQ(jobs.size(), 4u);
    struct Expect {
        Schedule schedule;
        std::uint32_t bandwidth;
        bool enabled;
    };
    // Intervals are held between 15 and 10,080 minutes, so 5 and 20000 move to those ends.
    // Bandwidth is divided by 1024: 500 gives 0, 2048 gives 2 and is raised to 64, 10485760 gives
    // 10,240, and the largest is cut to 1,048,576. "Manual" was enabled but has no interval, so it
    // arrives switched off.
    const std::vector<Expect> expected{{{Interval{15}}, 0, true},
                                       {{Interval{10'080}}, 64, true},
                                       {{Manual{}}, 10'240, false},
                                       {{Interval{60}}, 1'048'576, false}};
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(jobs[i].spec.name);
        const auto& target = jobs[i].spec.targets.at(0);
        EXPECT_EQ(target.id, "main");
        EXPECT_EQ(target.destination, (Place{KelPlace{"p", "b", "x/"}}));
        EXPECT_EQ(target.schedule, expected[i].schedule);
        EXPECT_EQ(target.bandwidth_kib, expected[i].bandwidth);
        EXPECT_EQ(jobs[i].enabled, expected[i].enabled);
        // Only a plan that is switched on gets a next run; "Off" has an interval but must not
        // start by itself.
        EXPECT_EQ(jobs[i].targets.at(0).next_run.has_value(), expected[i].enabled);
    }
    // The first run is counted with the corrected interval of 15 minutes, not with the 5 from the
    // file.
    EXPECT_EQ(jobs[0].targets[0].next_run, now + 15 * 60);

    // A file that turns up at the old path later is not converted, because the store remembers
    // that the migration was done.
    test::write_file(f.saved, R"({"jobs":[)" + legacy_job("Later", "") + "]}");
    EXPECT_EQ(migrate_saved_jobs(f.store, f.saved, now)->converted, 0u);
    EXPECT_EQ(f.store.data().jobs.size(), 4u);
}

TEST(Migration, MissingEmptyAndUnreadableFiles) {
    {
        MigrationFixture f;
        // Having no file is not an error. The migration is still marked as done, so later starts
        // need not look again.
        auto migrated = migrate_saved_jobs(f.store, f.saved, now);
        ASSERT_TRUE(migrated);
        EXPECT_EQ(migrated->converted, 0u);
        EXPECT_TRUE(f.store.data().migrated_saved_jobs);
    }
    {
        MigrationFixture f;
        test::write_file(f.saved, R"({"jobs":[]})");
        EXPECT_EQ(migrate_saved_jobs(f.store, f.saved, now)->converted, 0u);
        // A file without jobs is moved aside just like one with jobs.
        EXPECT_TRUE(fs::exists(f.dir / "saved-jobs.migrated.json"));
    }
    {
        MigrationFixture f;
        // This job lacks fields that legacy_job writes, the bucket among them. Unlike a job with
        // an empty name, which is skipped, it makes the whole migration fail.
        test::write_file(f.saved, R"({"jobs":[{"config":{"name":"n","local_path":"/a","profile_id":"p"}}]})");
        auto migrated = migrate_saved_jobs(f.store, f.saved, now);
        ASSERT_FALSE(migrated);
        EXPECT_EQ(migrated.error().display(), "Jobs saved by an earlier version could not be read.");
        // The mark stays unset and the file stays in place, so a later start can try again.
        EXPECT_FALSE(f.store.data().migrated_saved_jobs);
        EXPECT_TRUE(fs::exists(f.saved));
    }
}

TEST(Migration, PlansLeftOutByTheLimitAreNotCountedAsConverted) {
    MigrationFixture f;
    // The plans are added inside one change, so the file is written once for all 95, and a failed
    // save undoes the lot.
    ASSERT_TRUE(f.store.change([](SyncData& data) -> AppResult<void> {
        for (int i = 0; i < 95; ++i)
            if (auto saved = save_job(data, std::nullopt, spec_named("kept"), now); !saved) return std::unexpected(saved.error());
        return {};
    }));
    std::string jobs;
    for (int i = 0; i < 10; ++i) jobs += (i ? "," : "") + legacy_job("Job " + std::to_string(i), "");
    test::write_file(f.saved, R"({"jobs":[)" + jobs + "]}");
    auto migrated = migrate_saved_jobs(f.store, f.saved, now);
    ASSERT_TRUE(migrated);
    // Ten jobs meet five free places: 5 are converted and 5 are reported as over the limit. The
    // first in the file are kept, so the last plan is "Job 4".
    EXPECT_EQ(migrated->converted, 5u);
    EXPECT_EQ(migrated->over_limit, 5u);
    EXPECT_EQ(f.store.data().jobs.back().spec.name, "Job 4");
}
