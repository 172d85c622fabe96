/*
 * Checks how backup plans, their run state, places and connections are read from JSON and written
 * back, including older forms that are converted while reading. Texts that must be valid go
 * through test::must_read; where a failure or its message matters, test::read_json returns the
 * result to inspect. test::compact gives the written form, so those comparisons fix key order and
 * defaults too. Other tests work on the model directly: matching states to destinations, folder
 * containment and the connections a source uses.
 */
#include <gtest/gtest.h>

#include "syncjobs/plans/connection.hpp"
#include "syncjobs/plans/plan.hpp"
#include "syncjobs_support.hpp"

using namespace syncjobs::model;

namespace {

const std::string local_place = R"({"kind":"local","path":"/home/ann/data"})";
const std::string storage_place = R"({"kind":"storage","profile_id":"p1","bucket":"b","prefix":"backup/"})";

// The targets text is pasted in unchanged, so it must be a complete JSON array. Having both
// "source" and "targets" is what makes this the current form.
std::string current_spec(std::string_view targets) {
    return std::string(R"({"name":"Docs","source":)") + local_place + R"(,"targets":)" + std::string(targets) + "}";
}

}  // namespace

TEST(PlanJson, TargetWithOnlyPlaceAndScheduleTakesEveryDefault) {
    // "prefix" is left out as well, so the nested place has to supply its own default.
    const auto target = test::must_read<Target>(
        R"({"destination":{"kind":"storage","profile_id":"p","bucket":"b"},"schedule":{"kind":"manual"}})");
    // The id stays empty after reading; ids are given out separately by assign_target_ids. A
    // schedule of kind manual writes no further keys.
    EXPECT_EQ(test::compact(target),
              R"({"id":"","destination":{"kind":"storage","profile_id":"p","bucket":"b","prefix":""},)"
              R"("schedule":{"kind":"manual"},"engine":"files","mode":"copy","skip_existing":false,)"
              R"("retention":{"last":0,"daily":7,"weekly":4,"monthly":12,"yearly":5},"keep":14,"bandwidth_kib":0})");
}

TEST(PlanJson, ReadingFaultsAndDefaultsOfNestedRecords) {
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    };
    // Field names are appended from the inside out: hour 256, one above the u8 limit of 255, is
    // reported for `hour` and then for `schedule`. An unknown or missing "kind" is reported
    // against the field that holds the object. A repeated key is an error, so the later value does
    // not silently win.
    const std::vector<Case> cases{
        {R"({"destination":)" + storage_place + R"(,"schedule":{"kind":"daily","hour":2,"minute":30},"retention":{"daily":3}})", ""},
        {R"({"destination":)" + storage_place + R"(,"schedule":{"kind":"daily","hour":256,"minute":0}})",
         "invalid value: integer `256`, expected u8 for field `hour` for field `schedule`"},
        {R"({"destination":)" + storage_place + R"(,"schedule":{"kind":"hourly"}})",
         "unknown variant `hourly`, expected one of `manual`, `interval`, `daily`, `weekly`, `monthly`, `yearly` for field `schedule`"},
        {R"({"destination":)" + storage_place + R"(,"schedule":{"kind":"manual"},"mode":"Mirror"})",
         "unknown variant `Mirror`, expected one of `copy`, `mirror` for field `mode`"},
        {R"({"schedule":{"kind":"manual"}})", "missing field `destination`"},
        {R"({"destination":{"kind":"local"},"schedule":{"kind":"manual"}})", "missing field `path` for field `destination`"},
        {R"({"destination":{"path":"/x"},"schedule":{"kind":"manual"}})", "missing field `kind` for field `destination`"},
        {R"({"destination":{"kind":"cloud"},"schedule":{"kind":"manual"}})",
         "unknown variant `cloud`, expected one of `local`, `connection`, `storage` for field `destination`"},
        {R"({"destination":)" + storage_place + R"(,"schedule":{"kind":"manual"},"keep":1,"keep":2})", "duplicate key `keep`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = test::read_json<Target>(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(read) << read.error().message;
            // A retention object that is present but incomplete gets 0 for its missing counts.
            // Leaving out the whole object gives 0, 7, 4, 12, 5 instead, so {"daily":3} does not
            // inherit the weekly, monthly or yearly defaults.
            EXPECT_EQ(read->retention, (Retention{0, 3, 0, 0, 0}));
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message, c.error);
        }
    }
}

TEST(PlanJson, SpecFormsAndTheirMessages) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Either "source" or "targets" alone marks the current form, and its message speaks of
    // destinations in the plural. With neither, the older form is assumed, which needs both "kel"
    // and "other". An empty targets list is accepted. A guard may be left out, but once given it
    // needs both limits, and 300 does not fit the u8 percentage.
    const std::vector<Case> cases{
        {R"({"name":"a","source":)" + local_place + "}", "a plan needs a source and its destinations"},
        {R"({"name":"a","targets":[]})", "a plan needs a source and its destinations"},
        {R"({"name":"a"})", "a plan needs a source and a destination"},
        {R"({"name":"a","direction":"to_kel","kel":{"profile_id":"p","bucket":"b"}})", "a plan needs a source and a destination"},
        {current_spec("[]") + "", ""},
        {R"({"name":"a","source":)" + local_place + R"(,"targets":[],"guard":{"max_changed_percent":20}})",
         "missing field `max_changed_files` for field `guard`"},
        {R"({"name":"a","source":)" + local_place + R"(,"targets":[],"guard":{"max_changed_percent":300,"max_changed_files":1}})",
         "invalid value: integer `300`, expected u8 for field `max_changed_percent` for field `guard`"},
        // Older keys beside the current form are read, so a broken one still fails.
        {R"({"name":"a","source":)" + local_place + R"(,"targets":[],"direction":"sideways"})",
         "unknown variant `sideways`, expected one of `to_kel`, `from_kel` for field `direction`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = test::read_json<JobSpec>(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(read) << read.error().message;
            // With no guard in the text, the limits are 20 percent and 500 files, not zero.
            EXPECT_EQ(read->guard, (GuardSettings{20, 500}));
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message, c.error);
        }
    }
}

TEST(PlanJson, OlderOneDestinationFormBecomesDestinationMain) {
    // Holds both ends of an older plan without the surrounding braces, so the same pair can be
    // read in either direction.
    const std::string kel = R"("kel":{"profile_id":"p","bucket":"b","prefix":"x/"},"other":)" + local_place;
    const auto up = test::must_read<JobSpec>(R"({"name":"Old","direction":"to_kel",)" + kel + "}");
    // For to_kel, "other" becomes the source and "kel" the single destination, with the fixed id
    // "main". The older text has no schedule, so the destination gets a manual one, and the
    // remaining settings take the usual defaults.
    EXPECT_EQ(test::compact(up),
              R"({"name":"Old","source":{"kind":"local","path":"/home/ann/data"},"targets":[{"id":"main",)"
              R"("destination":{"kind":"storage","profile_id":"p","bucket":"b","prefix":"x/"},"schedule":{"kind":"manual"},)"
              R"("engine":"files","mode":"copy","skip_existing":false,"retention":{"last":0,"daily":7,"weekly":4,)"
              R"("monthly":12,"yearly":5},"keep":14,"bandwidth_kib":0}],"include":[],"exclude":[],)"
              R"("guard":{"max_changed_percent":20,"max_changed_files":500},"data_kind":"business_data",)"
              R"("before_command":"","use_vss":false})");

    // from_kel swaps the two ends: the bucket is now the source and the local folder the
    // destination. The plan-wide mode moves to that destination.
    const auto down = test::must_read<JobSpec>(R"({"name":"Old","direction":"from_kel","mode":"mirror",)" + kel + "}");
    EXPECT_EQ(down.source, (Source{KelPlace{"p", "b", "x/"}}));
    ASSERT_EQ(down.targets.size(), 1u);
    EXPECT_EQ(down.targets[0].destination, (Place{LocalFolder{"/home/ann/data"}}));
    EXPECT_EQ(down.targets[0].mode, Mode::mirror);
}

TEST(PlanJson, OlderPerPlanStateMovesToTheFirstDestination) {
    // The target_id here matches neither destination, which shows below whether conversion keeps
    // or replaces it.
    const std::string record =
        R"({"id":"r1","target_id":"elsewhere","name":"n","trigger":"schedule","started_at":5,"status":"completed","message":"ok"})";
    const std::string spec = current_spec(R"([{"id":"t1","destination":)" + storage_place +
                                          R"(,"schedule":{"kind":"manual"}},{"id":"t2","destination":)" + storage_place +
                                          R"(,"schedule":{"kind":"manual"}}])");
    // Left without its closing brace so that each case can add its own state keys.
    const std::string head = R"({"id":"j","spec":)" + spec + R"(,"enabled":true,"created_at":1,"updated_at":2)";

    const auto older = test::must_read<SyncJob>(head + R"(,"next_run":99,"last_success_at":7,"last_run":)" + record + "}");
    ASSERT_EQ(older.targets.size(), 2u);
    EXPECT_EQ(older.targets[0].target_id, "t1");
    EXPECT_EQ(older.targets[0].next_run, 99);
    EXPECT_EQ(older.targets[0].last_success_at, 7);
    ASSERT_TRUE(older.targets[0].last_run);
    // The record is relabelled from "elsewhere" to "t1"; otherwise the run would point at a
    // destination the plan does not have.
    EXPECT_EQ(older.targets[0].last_run->target_id, "t1");
    // Only the first destination inherits the older state; the second starts with nothing but its
    // id.
    EXPECT_EQ(older.targets[1], TargetState{.target_id = "t2"});

    // With "targets" the older keys are ignored; a missing state is made fresh.
    const auto current = test::must_read<SyncJob>(head + R"(,"next_run":99,"targets":[{"target_id":"t2","next_run":3}]})");
    // The text lists a state for t2 only, yet the result has two. States are put in the order of
    // the destinations, so t1 comes first with a fresh state, without the 99, and t2 keeps its 3
    // at index 1.
    ASSERT_EQ(current.targets.size(), 2u);
    EXPECT_EQ(current.targets[0], TargetState{.target_id = "t1"});
    EXPECT_EQ(current.targets[1].next_run, 3);
    // Writing, reading and writing again must give the same text, so the filled-in states survive
    // a save.
    EXPECT_EQ(test::compact(test::must_read<SyncJob>(test::compact(current))), test::compact(current));

    // With no destinations there is nowhere to put the older next_run; it is dropped and reading
    // still succeeds.
    const auto empty = test::must_read<SyncJob>(R"({"id":"j","spec":)" + current_spec("[]") +
                                                R"(,"enabled":true,"created_at":1,"updated_at":2,"next_run":4})");
    EXPECT_TRUE(empty.targets.empty());
}

TEST(PlanModel, StatesFollowDestinationsByIdAndNewOnesGetIds) {
    SyncJob job;
    job.spec.targets = {Target{.id = "a"}, Target{.id = "b"}, Target{.id = "c"}};
    // Each state carries a different next_run, so it can be recognised after the destinations are
    // reordered.
    job.targets = {TargetState{.target_id = "a", .next_run = 1}, TargetState{.target_id = "b", .next_run = 2},
                   TargetState{.target_id = "c", .next_run = 3}};
    // c and a swap ends, b is gone, and a destination without an id stands between them.
    job.spec.targets = {Target{.id = "c"}, Target{.id = ""}, Target{.id = "a"}};
    // Ids have to be assigned before matching, because states are found by id. In the other order,
    // the new destination's state would be made while its id was still empty.
    job.spec.assign_target_ids();
    job.match_targets();
    ASSERT_EQ(job.targets.size(), 3u);
    EXPECT_EQ(job.targets[0].next_run, 3);
    // The generated id is 12 lower-case hexadecimal digits, and the fresh state must carry the
    // same one.
    const auto& fresh = job.spec.targets[1].id;
    EXPECT_EQ(fresh.size(), 12u);
    EXPECT_EQ(fresh.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(job.targets[1], TargetState{.target_id = fresh});
    EXPECT_EQ(job.targets[2].next_run, 1);
    // The state of a removed destination is discarded, and looking up an id without a state gives
    // a null pointer.
    EXPECT_EQ(job.state("b"), nullptr);
}

TEST(RunJson, RecordDefaultsNullsAndEnumerations) {
    const auto record = test::must_read<RunRecord>(
        R"({"id":"r","name":"n","trigger":"restore_test","started_at":1,"status":"running","message":"m"})");
    // Absent optional values are written as null and absent counters as 0, so each key appears
    // even in a record of a run still under way.
    EXPECT_EQ(test::compact(record),
              R"({"id":"r","job_id":null,"target_id":null,"name":"n","trigger":"restore_test","started_at":1,)"
              R"("finished_at":null,"status":"running","message":"m","copied_files":0,"copied_bytes":0,)"
              R"("archived_files":0,"deleted_files":0,"errors":0,"verify_mismatches":0,"guard":null,"snapshot_id":null})");
    // The nulls just written must read back as absent values, not as errors.
    EXPECT_EQ(test::must_read<RunRecord>(test::compact(record)), record);
    // Enumeration names are matched by exact case, so "Manual" is refused; the next text fails
    // because "message" has no default.
    EXPECT_FALSE(test::read_json<RunRecord>(R"({"id":"r","name":"n","trigger":"Manual","started_at":1,"status":"failed","message":"m"})"));
    EXPECT_FALSE(test::read_json<RunRecord>(R"({"id":"r","name":"n","trigger":"manual","started_at":1,"status":"failed"})"));
    EXPECT_EQ(test::compact(test::must_read<TargetState>(R"({"target_id":"t"})")),
              R"({"target_id":"t","next_run":null,"last_run":null,"last_success_at":null,"last_source_bytes":null,"blocked":null})");

    // create takes the status into account: a running record has no finish time, while one created
    // as failed gets it at once.
    EXPECT_FALSE(RunRecord::create("r", "j", "n", Trigger::manual, 5, RunStatus::running, "m").finished_at);
    EXPECT_TRUE(RunRecord::create("r", "j", "n", Trigger::manual, 5, RunStatus::failed, "m").finished_at);
}

TEST(PlaceJson, SourcesWriteEveryKey) {
    // "kind" may come after other keys in the text, though it is written first. The keys of an
    // image source are written even when empty or unused by its platform.
    EXPECT_EQ(test::compact(test::must_read<Source>(R"({"platform":"collector","kind":"image"})")),
              R"({"kind":"image","platform":"collector","connection_id":"","machines":[],"temp_dir":"","sudo":false,)"
              R"("snapshot_size":"","auth_url":"","credential_id":"","region":"","tls_insecure":false,"collector_id":"","exclude":[]})");
    const auto db = test::must_read<Source>(R"({"kind":"database","engine":"mysql","host":"h","port":3306})");
    EXPECT_EQ(std::get<DatabaseSource>(db.what).tls, TlsMode::prefer);
    // 70000 is above 65535, the highest port number, so it must be refused rather than wrapped.
    // The next text fails because a database source needs a host.
    EXPECT_FALSE(test::read_json<Source>(R"({"kind":"database","engine":"mysql","host":"h","port":70000})"));
    EXPECT_FALSE(test::read_json<Source>(R"({"kind":"database","engine":"mysql","port":1})"));
    EXPECT_EQ(test::compact(test::must_read<Place>(R"({"kind":"connection","connection_id":"c"})")),
              R"({"kind":"connection","connection_id":"c","path":""})");
}

TEST(PlaceModel, ContainsFollowsFolderRules) {
    const auto local = [](std::string path) { return Place{LocalFolder{std::move(path)}}; };
    const auto on = [](std::string id, std::string path) { return Place{ConnectionFolder{std::move(id), std::move(path)}}; };
    const auto bucket = [](std::string prefix, std::string name = "b") {
        return Place{KelPlace{"p", std::move(name), std::move(prefix)}};
    };
    struct Case {
        Place outer;
        Place inner;
        bool contains;
    };
    // Paths are compared by whole folder names, so Photos does not contain Photos2024, and a place
    // contains itself. Local paths ignore case, beyond ASCII too; connection and bucket paths do
    // not. Leading and trailing slashes make no difference: "/data" contains "data/x", and "a/"
    // contains "a". An empty path or prefix covers everything on the same connection or in the
    // same bucket, but nothing in another one. In prefixes, a backslash separates folders like a
    // slash. Places of different kinds never contain each other, even with equal paths.
    const std::vector<Case> cases{
        {local("/Users/Ann/Photos"), local("/users/ann/photos/2024"), true},
        {local("/Users/Ann/Photos"), local("/Users/Ann/Photos/"), true},
        {local("/Users/Ann/Photos"), local("/Users/Ann/Photos2024"), false},
        {local("/"), local("/anything/at/all"), true},
        {local("/DATEN/ÜBER"), local("/daten/über/x"), true},  // beyond ASCII
        {local("/STRASSE/Ǆ"), local("/strasse/ǆ"), true},
        {on("c1", "/data"), on("c1", "data/x"), true},
        {on("c1", "/data"), on("c1", "data"), true},
        {on("c1", "/data"), on("c2", "data/x"), false},
        {on("c1", ""), on("c1", "/deep/down"), true},
        {on("c1", "/Data"), on("c1", "/data/x"), false},
        {bucket("a/"), bucket("a/b/"), true},
        {bucket("a/"), bucket("a"), true},
        {bucket(""), bucket("z/y/"), true},
        {bucket("A/"), bucket("a/b/"), false},
        {bucket(""), bucket("a/", "other"), false},
        {bucket("a\\b"), bucket("a\\b\\c"), true},
        {bucket("a/b"), bucket("a/b\\c"), true},
        {local("a"), on("", "a"), false},
    };
    for (const auto& c : cases) {
        // Both places are put into the trace, as the cases have no labels of their own.
        SCOPED_TRACE(test::compact(c.outer) + " / " + test::compact(c.inner));
        EXPECT_EQ(c.outer.contains(c.inner), c.contains);
    }
}

TEST(PlaceModel, SourcePlacesAndConnections) {
    ImageSource openstack{.platform = ImagePlatform::openstack};
    // An image source with no connection set lists none, whereas the connection folder below lists
    // its id even though it is empty.
    EXPECT_TRUE(Source{openstack}.connection_ids().empty());
    ImageSource kvm{.platform = ImagePlatform::kvm, .connection_id = "c9"};
    EXPECT_EQ(Source{kvm}.connection_ids(), std::vector<std::string>{"c9"});
    EXPECT_EQ((Source{ConnectionFolder{"", "/x"}}.connection_ids()), std::vector<std::string>{""});
    // A database is not a folder or bucket, so it has no place to compare with a destination;
    // callers must handle the empty result.
    EXPECT_FALSE(Source{DatabaseSource{}}.place());
    EXPECT_EQ(Source{LocalFolder{"/a"}}.place(), (Place{LocalFolder{"/a"}}));
}

TEST(ConnectionJson, KindsReadWithTheirDefaults) {
    // The unset key file and host keys are written as null, so an SFTP connection shows that they
    // were not given.
    EXPECT_EQ(test::compact(test::must_read<ConnectionKind>(R"({"type":"sftp","host":"h","port":22,"user":"u"})")),
              R"({"type":"sftp","host":"h","port":22,"user":"u","key_file":null,"host_keys":null})");
    // The account is a variant, so std::get also checks that "type" selected the right
    // alternative; it throws if another one is held.
    EXPECT_EQ(std::get<Smb>(test::must_read<ConnectionKind>(R"({"type":"smb","host":"h","port":445,"user":""})").account).domain, "");
    EXPECT_FALSE(std::get<Ftps>(test::must_read<ConnectionKind>(R"({"type":"ftps","host":"h","port":21,"user":"u"})").account).implicit_tls);
    EXPECT_FALSE(std::get<GoogleDrive>(test::must_read<ConnectionKind>(R"({"type":"google_drive","account":"a","read_only":false})").account)
                     .shared_drive_id);
    // read_only has no default: leaving it out is an error, so a drive cannot end up writable or
    // read-only by omission.
    const auto onedrive = test::read_json<ConnectionKind>(
        R"({"type":"onedrive","account":"a","drive_id":"d","drive_type":"personal","drive_name":"n"})");
    ASSERT_FALSE(onedrive);
    EXPECT_EQ(onedrive.error().message, "missing field `read_only`");
    // The unknown type is reported with the list of accepted ones, not the missing port or user.
    // Without any "type", as in the text after it, reading fails too.
    const auto ftp = test::read_json<ConnectionKind>(R"({"type":"ftp","host":"h"})");
    ASSERT_FALSE(ftp);
    EXPECT_EQ(ftp.error().message,
              "unknown variant `ftp`, expected one of `sftp`, `smb`, `webdav`, `ftps`, `onedrive`, `google_drive`");
    EXPECT_FALSE(test::read_json<ConnectionKind>(R"({"host":"h"})"));
    const auto connection = test::must_read<Connection>(
        R"({"id":"c","name":"n","kind":{"type":"webdav","url":"https://x","vendor":"other","user":""},"created_at":1,"updated_at":2})");
    // Compares the objects rather than the text, so a value lost in writing would show even if the
    // JSON looked plausible.
    EXPECT_EQ(test::must_read<Connection>(test::compact(connection)), connection);
}
