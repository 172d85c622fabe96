/*
 * Checks the status records a machine publishes to a bucket: the keys and rows they are built
 * from, the rules for reading them, and the listing that reads many machines back. Small builders
 * make places, targets and plans, which most tests pass straight to the reporting functions and
 * compare as exact text. The MachineListing tests run a client over ReportsFolder, a transport
 * that makes up listing pages and status bodies and counts requests from several threads; the
 * tests read its counters after the listing has returned. The last test drives scheduler passes
 * with a clock held in a local variable.
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "fake_secret_backend.hpp"
#include "s3/s3_client.hpp"
#include "syncjobs/runs/scheduler.hpp"
#include "syncjobs/runs/service.hpp"
#include "syncjobs/plans/host_name.hpp"
#include "syncjobs/reports/reporting.hpp"
#include "syncjobs_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace model = syncjobs::model;
namespace reporting = syncjobs::reporting;

model::Place local(std::string path) { return {model::LocalFolder{std::move(path)}}; }
model::Place in_bucket(std::string bucket, std::string prefix) {
    return {model::KelPlace{"profile", std::move(bucket), std::move(prefix)}};
}
model::Place on_connection(std::string id, std::string path) {
    return {model::ConnectionFolder{std::move(id), std::move(path)}};
}

// The engine keeps its default, which the status rows write as "files". Tests of encrypted
// destinations set it on the returned target.
model::Target destination(std::string id, model::Place place) {
    model::Target out;
    out.id = std::move(id);
    out.destination = std::move(place);
    return out;
}

// Fills in only the id, name, source and targets. The rest keeps the model's defaults, and
// RowsOfTheStatusRecord depends on them: it expects a manual schedule, an enabled plan and the
// data kind business_data.
model::SyncJob plan(std::string id, model::Source source, std::vector<model::Target> targets) {
    model::SyncJob out;
    out.id = std::move(id);
    // Reads out.id, because id itself was moved from just above and no longer reliably holds the
    // text.
    out.spec.name = "Plan " + out.id;
    out.spec.source = std::move(source);
    out.spec.targets = std::move(targets);
    return out;
}

// The engine is left at its default, which source_text writes as PostgreSQL.
model::Source database(std::vector<std::string> names) {
    model::DatabaseSource out;
    out.host = "db.local";
    out.port = 5432;
    out.databases = std::move(names);
    return {out};
}

// The id is the same for each run, so the keys in the first test all end in "-run.json" and differ
// only by their start time.
model::RunRecord run_started(std::int64_t at) {
    model::RunRecord out;
    out.id = "run";
    out.started_at = at;
    return out;
}

TEST(MachineReports, RunKeysUseTheUtcStartWhateverTheZone) {
    const char* before = std::getenv("TZ");
    // The value is copied before setenv, since the pointer from getenv may no longer be valid once
    // the variable changes. An unset TZ also gives an empty copy, so the pointer is kept as the
    // flag that tells the two apart.
    const std::string saved = before ? before : "";
    ::setenv("TZ", "Asia/Ho_Chi_Minh", 1);
    ::tzset();
    const model::KelPlace place{"profile", "bucket", "reports/"};
    struct Case {
        std::int64_t started_at;
        std::string key;
    };
    // 1'717'200'000 is midnight UTC on 1 June 2024, and one second less falls on 31 May, so both
    // the month folder and the day change. The largest 64-bit number is no printable date and
    // falls back to the start of 1970 instead of failing.
    for (const Case& c : {
             Case{1'717'200'000, "reports/machines/m/runs/2024/06/20240601T000000Z-run.json"},
             Case{1'717'199'999, "reports/machines/m/runs/2024/05/20240531T235959Z-run.json"},
             // 00:30 on 1 July in Ho Chi Minh City is still June in UTC.
             Case{1'719'768'600, "reports/machines/m/runs/2024/06/20240630T173000Z-run.json"},
             Case{std::numeric_limits<std::int64_t>::max(), "reports/machines/m/runs/1970/01/19700101T000000Z-run.json"},
         }) {
        SCOPED_TRACE(c.started_at);
        EXPECT_EQ(reporting::run_key(place, "m", run_started(c.started_at)), c.key);
    }
    // An empty prefix adds nothing, not even a slash, so the key starts directly with "machines/".
    EXPECT_EQ(reporting::status_key(model::KelPlace{"profile", "bucket", ""}, "m"), "machines/m/status.json");
    // The time zone belongs to the whole process, so it is put back for the tests that run after
    // this one. Only the null check uses the old pointer; the text comes from the copy.
    if (before) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

TEST(MachineReports, PlaceAndSourceTexts) {
    syncjobs::store::SyncData data;
    model::Connection office;
    office.id = "c1";
    office.name = "Office";
    // The account type supplies the "(SFTP)" after the connection's name in the expected texts.
    office.kind.account = model::Sftp{"host", 22, "me", std::nullopt, std::nullopt};
    data.connections = {office};
    struct Case {
        model::Place place;
        std::string text;
    };
    // Paths on a connection are shown with exactly one leading slash: "backup" gains one, "//x/y"
    // loses one and an empty path becomes "/". An id that matches no connection is not an error;
    // the word "connection" takes the place of the name and account type.
    for (const Case& c : {Case{local("/home/me/Documents"), "/home/me/Documents"},
                          Case{in_bucket("b", "backups/"), "b/backups/"}, Case{in_bucket("b", ""), "b/"},
                          Case{on_connection("c1", "backup"), "Office (SFTP): /backup"},
                          Case{on_connection("gone", "//x/y"), "connection: /x/y"},
                          Case{on_connection("gone", ""), "connection: /"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(reporting::place_text(c.place, data), c.text);
    }

    model::ImageSource images;
    images.platform = model::ImagePlatform::openstack;
    model::DatabaseSource mongo;
    mongo.engine = model::DatabaseEngine::mongodb;
    mongo.host = "m";
    // No databases are named for this source, which is why its text says "all databases" instead
    // of giving an empty list.
    mongo.port = 27017;
    struct SourceCase {
        model::Source source;
        std::string text;
    };
    images.machines = {"web", "mail"};
    // The default ImageSource has no machines, so its text is the platform name followed by a bare
    // space. The last row shows that a connection as a source is worded just like a connection as
    // a destination.
    for (const SourceCase& c : {SourceCase{database({"sales", "hr"}), "PostgreSQL db.local:5432 (sales, hr)"},
                                SourceCase{{mongo}, "MongoDB m:27017 (all databases)"},
                                SourceCase{{images}, "Openstack web, mail"},
                                SourceCase{{model::ImageSource{}}, "Kvm "},
                                SourceCase{{model::ConnectionFolder{"c1", "/srv"}}, "Office (SFTP): /srv"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(reporting::source_text(plan("p", c.source, {}), data), c.text);
    }
}

TEST(MachineReports, SecondCopies) {
    const model::Source documents{model::LocalFolder{"/home/me/Documents"}};
    const model::Source inside{model::LocalFolder{"/home/me/Documents/Work"}};
    struct Case {
        std::string name;
        std::vector<model::SyncJob> plans;
        // One flag per destination, so the number of flags must equal the number of targets over
        // all plans of the case.
        std::vector<bool> rows;  // every destination of every plan, in order
    };
    // A second copy needs the same data at a different place. Two targets with the same path do
    // not count, and neither do two databases on one server with different names. In the last case
    // plan a writes to /mnt/usb/docs and plan b copies /mnt/usb to a bucket, so a's data exists
    // twice. The bucket is the only place that holds b's source, so b's flag is false.
    const std::vector<Case> cases{
        {"two places of one plan",
         {plan("a", documents, {destination("t1", local("/mnt/usb")), destination("t2", in_bucket("b", ""))})},
         {true, true}},
        {"one place twice",
         {plan("a", documents, {destination("t1", local("/mnt/usb")), destination("t2", local("/mnt/usb"))})},
         {false, false}},
        {"a subfolder backed up by another plan",
         {plan("a", documents, {destination("t1", local("/mnt/usb"))}),
          plan("b", inside, {destination("t1", in_bucket("b", ""))})},
         {true, true}},
        {"databases that differ in their list",
         {plan("a", database({"sales"}), {destination("t1", local("/mnt/usb"))}),
          plan("b", database({"hr"}), {destination("t1", in_bucket("b", ""))})},
         {false, false}},
        {"the same databases",
         {plan("a", database({"sales"}), {destination("t1", local("/mnt/usb"))}),
          plan("b", database({"sales"}), {destination("t1", in_bucket("b", ""))})},
         {true, true}},
        {"another plan backs up what a destination holds",
         {plan("a", documents, {destination("t1", local("/mnt/usb/docs"))}),
          plan("b", model::Source{model::LocalFolder{"/mnt/usb"}}, {destination("t1", in_bucket("b", ""))})},
         {true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<bool> rows;
        // The plans are walked in their own order, with the targets inside, which is the order of
        // the expected flags. Each call gets the full list of plans, because a second copy can
        // come from another plan.
        for (const auto& job : c.plans)
            for (const auto& target : job.spec.targets) rows.push_back(reporting::has_second_copy(job, target, c.plans));
        EXPECT_EQ(rows, c.rows);
    }
}

TEST(MachineReports, RowsOfTheStatusRecord) {
    syncjobs::store::SyncData data;
    data.reporting.machine_id = "m";
    // This target never gets a TargetState, so its row shows what is reported for a destination
    // that has not run.
    auto encrypted = destination("t2", in_bucket("b", "enc/"));
    encrypted.engine = model::BackupEngine::encrypted;
    auto job = plan("p", model::Source{model::LocalFolder{"/src"}}, {destination("t1", local("/dest")), encrypted});
    job.created_at = 100;
    model::TargetState running;
    // The state is tied to its destination by this id; with another id the first row would have no
    // last run.
    running.target_id = "t1";
    running.last_run = model::RunRecord::create("r", "p", "Plan p", model::Trigger::manual, 200,
                                                model::RunStatus::running, "Waiting to start.");
    job.targets = {running};
    data.jobs = {job, plan("empty", model::Source{model::LocalFolder{"/x"}}, {})};
    syncjobs::store::Repository repository;
    // The repository has the same place as the encrypted target, which is how the row finds its
    // key state. key_saved_at is still unset here, so the first report says the key is not saved.
    repository.place = encrypted.destination;
    data.repositories = {repository};

    // The third argument is the time of publication in the record, and the fourth holds the
    // storage endpoints, which this test leaves empty.
    auto report = reporting::machine_report(data, "Office PC", 300, {});
    auto head = report.to_json();
    // The plans are taken out so that the head can be compared on its own; the rows are checked
    // one by one below.
    head.erase("plans");
    // The system text comes from build_os, because it depends on the machine the test is built
    // for.
    EXPECT_EQ(json::dump_compact(head),
              R"({"format":"kel-data-machine-status","version":1,"machine_id":"m","machine_name":"Office PC","os":")" +
                  reporting::build_os() + R"(","app_version":"0.1.2","published_at":300})");
    // Rows stand for destinations, not plans: "p" gives two and "empty", which has no targets,
    // gives none.
    ASSERT_EQ(report.plans.size(), 2u);
    // The run that started at 200 sets last_run_at, but last_success_at stays null while it is
    // still running. Retention and key_saved are null because this destination uses the files
    // engine. second_copy is true because t2 receives the same source.
    EXPECT_EQ(json::dump_compact(report.plans[0].to_json()),
              R"({"id":"p","target_id":"t1","name":"Plan p","data_kind":"business_data","engine":"files",)"
              R"("source_kind":"local","schedule":{"kind":"manual"},"enabled":true,"created_at":100,"source":"/src",)"
              R"("destination":"/dest","destination_kind":"local","bucket":"","prefix":"","last_status":"running",)"
              R"("last_run_at":200,"last_success_at":null,"blocked":false,"second_copy":true,"retention":null,)"
              R"("key_saved":null})");
    const auto& never_ran = report.plans[1];
    EXPECT_EQ(never_ran.last_status, std::nullopt);
    EXPECT_EQ(never_ran.last_run_at, std::nullopt);
    EXPECT_EQ(never_ran.bucket + "|" + never_ran.prefix, "b|enc/");
    // An encrypted destination reports a retention even when none was set, namely the default one,
    // where a files destination reports null.
    EXPECT_EQ(never_ran.retention, model::Retention{});
    EXPECT_EQ(never_ran.key_saved, false);
    data.repositories[0].key_saved_at = 250;
    // Setting the time the key was saved is enough to turn the flag; the report is built anew from
    // the data on each call.
    EXPECT_EQ(reporting::machine_report(data, "Office PC", 300, {}).plans[1].key_saved, true);
}

// An encrypted destination that writes its backup's place another way reports that backup's key.
TEST(MachineReports, TheKeyOfABackupWrittenAnotherWay) {
    const test::TempDir dir;
    const std::string root = dir.path().string();
    std::filesystem::create_directories(dir / "spelled");
    syncjobs::store::SyncData data;
    // Both repositories have a saved key, so a false in the result can only mean that no
    // repository was matched.
    for (auto [id, place] :
         {std::pair{"folder", local(root + "/spelled")}, std::pair{"bucket", in_bucket("b", "enc/")}})
        data.repositories.push_back({.id = id, .place = place, .key_saved_at = 250});
    std::vector<model::Target> targets;
    // The first path leads through "other", a folder the test never creates, and still has to
    // match "/spelled". The second lacks the closing slash of "enc/". The third merely begins with
    // the same letters as a known folder and must not match.
    for (const auto& place : {local(root + "/other/../spelled"), in_bucket("b", "enc"), local(root + "/spelled2")}) {
        targets.push_back(destination("t" + std::to_string(targets.size()), place));
        targets.back().engine = model::BackupEngine::encrypted;
    }
    data.jobs = {plan("p", model::Source{model::LocalFolder{"/src"}}, targets)};
    // Gives the storage address behind the profile id that the bucket places use.
    const syncjobs::StorageEndpoints endpoints{{"profile", "https://s3.example.com"}};

    std::vector<std::optional<bool>> saved;
    for (const auto& row : reporting::machine_report(data, "Office PC", 300, endpoints).plans)
        saved.push_back(row.key_saved);
    EXPECT_EQ(saved, (std::vector<std::optional<bool>>{true, true, false}));
}

TEST(MachineReports, ReadingRules) {
    const std::string row =
        R"({"id":"p","target_id":"t","name":"N","data_kind":"database","engine":"encrypted","source_kind":"database",)"
        R"("schedule":{"kind":"daily","hour":2,"minute":30},"enabled":false,"created_at":1,"source":"s",)"
        R"("destination":"d","destination_kind":"storage","bucket":"b","prefix":"","last_status":"failed",)"
        R"("last_run_at":5,"last_success_at":null,"blocked":true,"second_copy":false,)"
        R"("retention":{"last":1,"daily":2,"weekly":3,"monthly":4,"yearly":5},"key_saved":true})";
    // Kept without braces and without a closing comma, so the cases below can cut members out of
    // it or add others after it.
    const std::string head = R"("format":"kel-data-machine-status","version":1,"machine_id":"m","machine_name":"x",)"
                             R"("os":"linux x86_64","app_version":"0.1.2")";
    const std::string record = "{" + head + R"(,"published_at":9,"plans":[)" + row + "]}";
    const auto read = reporting::read_status(record);
    ASSERT_TRUE(read);
    // The members of the record are written in the order to_json uses, so reading and writing it
    // again must give the same text, byte for byte.
    EXPECT_EQ(json::dump_compact(read->to_json()), record);

    struct Case {
        std::string name;
        std::string text;
        bool readable;
    };
    // Unknown members, a higher version number and any order of members are accepted, while a
    // missing, repeated or wrongly typed member makes the whole record unreadable, also inside a
    // single plan row. A record may also be an array that gives the values by position: eight of
    // them, so the one with seven lacks its plans.
    const std::vector<Case> cases{
        {"an extra member", "{" + head + R"(,"published_at":9,"plans":[],"extra":[1])" + "}", true},
        {"version 2", "{" + std::string(R"("version":2,)") + head.substr(head.find("\"machine_id\"")) +
                          R"(,"format":"kel-data-machine-status","published_at":9,"plans":[]})",
         true},
        {"no published_at", "{" + head + R"(,"plans":[]})", false},
        {"a member twice", "{" + head + R"(,"published_at":9,"published_at":9,"plans":[]})", false},
        {"another format", R"({"format":"kel-data-machine-statuses")" + head.substr(head.find(",\"version\"")) +
                               R"(,"published_at":9,"plans":[]})",
         false},
        {"the array form", R"(["kel-data-machine-status",1,"m","x","linux x86_64","0.1.2",9,[)" + row + "]]", true},
        {"an array of 7", R"(["kel-data-machine-status",1,"m","x","linux x86_64","0.1.2",9])", false},
        {"a plan row without bucket, in the array form",
         "{" + head + R"(,"published_at":9,"plans":[["p","t","N","database","files","local",{"kind":"manual"},)"
                      R"(true,1,"s","d","storage",null,"",null,null,null,false,false,null,null]]})",
         true},
        {"a plan row without a name", "{" + head + R"(,"published_at":9,"plans":[{"id":"p"}]})", false},
        {"a wrong type", "{" + head + R"(,"published_at":"9","plans":[]})", false},
        {"not JSON", R"({"format":)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reporting::read_status(c.text).has_value(), c.readable);
    }
    // Index 7 is the array row whose bucket is null, so a new case has to go after it or this
    // number must change. The null is read as an empty bucket.
    const auto array_row = reporting::read_status(cases[7].text);
    ASSERT_TRUE(array_row);
    EXPECT_EQ(array_row->plans.at(0).bucket, "");
}

TEST(MachineReports, ComputerNames) {
    std::string three_hundred;
    // Each of these letters takes two bytes in UTF-8, so the text has 600 bytes but 300
    // characters. It is accepted, and one more letter is refused, which shows that the limit
    // counts characters.
    for (int i = 0; i < 300; ++i) three_hundred += "é";
    struct Case {
        std::string given;
        std::optional<std::string> kept;
    };
    // Outer spaces are cut off and an empty name is allowed, but control characters inside the
    // name are refused, including the delete character 7F. Its escape ends at the "t" only because
    // that is no hex digit; a letter from a to f would be taken into the number.
    for (const Case& c : {Case{"  Office  ", "Office"}, Case{"", ""}, Case{three_hundred, three_hundred},
                          Case{three_hundred + "é", std::nullopt}, Case{"one\ttwo", std::nullopt},
                          Case{"one\ntwo", std::nullopt}, Case{"one\x7Ftwo", std::nullopt}}) {
        // Twenty bytes keep the trace short for the 300-letter names and end between two of the
        // two-byte letters.
        SCOPED_TRACE(c.given.substr(0, 20));
        const auto kept = syncjobs::short_text(c.given, "Computer name");
        EXPECT_EQ(kept ? std::optional(*kept) : std::nullopt, c.kept);
        if (!kept) {
            EXPECT_EQ(kept.error().display(), "Computer name: use at most 300 characters on one line.");
        }
    }
    syncjobs::store::Reporting settings;
    // A name of spaces counts as no name, so host_name falls back to the same system name it gives
    // without settings.
    settings.machine_name = "   ";
    const auto system = syncjobs::host_name(std::nullopt);
    EXPECT_FALSE(system.empty());
    EXPECT_EQ(syncjobs::host_name(settings), system);
    settings.machine_name = " Office ";
    EXPECT_EQ(syncjobs::host_name(settings), "Office");
}

// A reports folder of numbered machines, answered from several threads at once.
class ReportsFolder final : public s3::http::Transport {
public:
    int machines = 0;
    int page_size = 1'000;
    std::set<int> huge;  // machines whose status is over the size limit
    std::size_t padding = 0;  // spaces before every other status

    // Also serves as the number of the next page, see list_page.
    std::atomic<int> lists{0};
    std::atomic<int> gets{0};
    // Raised in send for each status request and lowered in finished, so every way out of send
    // after the increment has to go through finished.
    std::atomic<int> in_flight{0};
    std::atomic<int> most_in_flight{0};
    // The most bytes a reader accepted from any single status, which shows whether reading stops
    // at the size limit.
    std::atomic<std::size_t> largest_taken{0};

    std::expected<void, s3::http::Failure> send(const s3::http::Request& request,
                                                const s3::http::ResponseSink& sink) override {
        const auto& url = request.url;
        // Listings return before the counters below, so gets and in_flight cover status requests
        // alone.
        if (url.find("list-type=2") != std::string::npos) return answer(sink, list_page());
        ++gets;
        const int now = ++in_flight;
        // Raises the maximum without a lock. When another thread changes the value first, the
        // failed exchange loads the new one into seen, and the loop ends once that is at least as
        // large as now.
        for (int seen = most_in_flight; now > seen && !most_in_flight.compare_exchange_weak(seen, now);) {
        }
        // Holds the request open long enough for the other readers to start theirs; without the
        // pause the peak of eight might never be seen.
        std::this_thread::sleep_for(2ms);
        // "/machines/m" has 11 characters, so at points to the first digit. stoi stops at the
        // slash that follows the number.
        const auto at = url.find("/machines/m") + 11;
        const int number = std::stoi(url.substr(at));
        // Spaces before a JSON value are allowed, so a padded status still parses and only its
        // size changes. A machine in huge gets 5 MiB of them.
        std::string body =
            std::string(huge.contains(number) ? 5 * 1'048'576 : padding, ' ') + status(number);
        if (!sink.on_head(200, {})) return finished();
        std::size_t taken = 0;
        // Sent in pieces of 64 KiB, so the reader can refuse in the middle of a body. The piece it
        // refuses is not added to taken.
        for (std::size_t offset = 0; offset < body.size(); offset += 65'536) {
            const auto chunk = std::string_view(body).substr(offset, 65'536);
            if (!sink.on_body(chunk)) break;
            taken += chunk.size();
        }
        for (auto seen = largest_taken.load(); taken > seen && !largest_taken.compare_exchange_weak(seen, taken);) {
        }
        return finished();
    }

private:
    std::expected<void, s3::http::Failure> finished() {
        --in_flight;
        return {};
    }

    static std::expected<void, s3::http::Failure> answer(const s3::http::ResponseSink& sink, const std::string& body) {
        // Does not call finished, because a listing was never counted as in flight.
        if (sink.on_head(200, {})) sink.on_body(body);
        return {};
    }

    static std::string status(int number) {
        return R"({"format":"kel-data-machine-status","version":1,"machine_id":"m)" + std::to_string(number) +
               R"(","machine_name":"m)" + std::to_string(number) +
               R"(","os":"linux x86_64","app_version":"0.1.2","published_at":1,"plans":[]})";
    }

    std::string list_page() {
        // The page follows from the count of listings so far, and the token in the request is not
        // looked at. This works as long as the pages are asked for one after another. With 1'200
        // machines in pages of 300, the second call gives m300 to m599.
        const int page = lists++;
        const int first = page * page_size;
        const int last = std::min(machines, first + page_size);
        std::string body = "<ListBucketResult><Prefix>r/machines/</Prefix>";
        for (int i = first; i < last; ++i)
            body += "<CommonPrefixes><Prefix>r/machines/m" + std::to_string(i) + "/</Prefix></CommonPrefixes>";
        // The token is sent only while machines remain. With 30 machines in pages of 10, the third
        // page ends at 30 and closes the listing.
        if (last < machines)
            body += "<IsTruncated>true</IsTruncated><NextContinuationToken>t" + std::to_string(page + 1) +
                    "</NextContinuationToken>";
        return body + "</ListBucketResult>";
    }
};

// Requests go to the given transport, so the endpoint is only text in the URL. The callback that
// takes a duration does nothing.
s3::Client client_of(std::shared_ptr<s3::http::Transport> transport) {
    s3::ClientConfig config;
    config.credentials = {"AK", "SK", std::nullopt};
    config.endpoint = "http://127.0.0.1:9000";
    config.path_style = true;
    return s3::Client(std::move(config), std::move(transport), [](std::chrono::milliseconds) {});
}

TEST(MachineListing, ReadsTheFirst500FoldersEightAtATime) {
    struct Case {
        int machines;
        int page_size;
        int lists;
        int gets;
    };
    // Reading stops at 500 folders: pages of 300 need two listings to reach that number, and a
    // page of 1'000 needs one. An empty folder still costs one listing.
    for (const Case& c : {Case{1'200, 1'000, 1, 500}, Case{1'200, 300, 2, 500}, Case{30, 10, 3, 30}, Case{0, 10, 1, 0}}) {
        SCOPED_TRACE(testing::Message() << c.machines << " in pages of " << c.page_size);
        auto folder = std::make_shared<ReportsFolder>();
        folder->machines = c.machines;
        folder->page_size = c.page_size;
        // Machine 3 is over the size limit. It is still requested, so it counts in gets, but it is
        // missing from the machines: 500 requests give 499.
        folder->huge = {3};
        const auto listed =
            reporting::list_machines_blocking(client_of(folder), model::KelPlace{"profile", "bucket", "r/"});
        ASSERT_TRUE(listed) << listed.error().display();
        EXPECT_EQ(folder->lists.load(), c.lists);
        EXPECT_EQ(folder->gets.load(), c.gets);
        EXPECT_EQ(listed->machines.size(), c.gets > 3 ? c.gets - 1 : c.gets);
        EXPECT_EQ(listed->cut, c.machines > 500);
        // unread is for computers skipped because the total was spent; a status that is too large
        // does not appear there.
        EXPECT_TRUE(listed->unread.empty());
        if (c.gets > 8) EXPECT_EQ(folder->most_in_flight.load(), 8);
        EXPECT_LE(folder->largest_taken.load(), reporting::max_status_bytes);
        // The reads overlap, yet the result keeps the order of the listing.
        if (listed->machines.size() > 2)
            EXPECT_EQ(listed->machines[0].machine_name + " " + listed->machines[1].machine_name, "m0 m1");
    }
}

// 81 records just under 4 MiB each: the overview stops reading at its total and names the rest.
TEST(MachineListing, ReadsAtMostItsTotalAndNamesTheComputersLeftUnread) {
    auto folder = std::make_shared<ReportsFolder>();
    folder->machines = 81;
    // The status text adds roughly 160 bytes, so each body stays below the limit for one record
    // and only the total can stop the reading.
    folder->padding = reporting::max_status_bytes - 1'000;
    const auto listed = reporting::list_machines_blocking(client_of(folder), model::KelPlace{"profile", "bucket", "r/"});
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_FALSE(listed->cut);
    // The number of complete records that fit into the total, with the status text rounded up to
    // 200 bytes. Up to reads_in_flight fewer are accepted, since readers running side by side
    // share the total.
    const std::size_t whole = reporting::max_overview_bytes / (reporting::max_status_bytes - 1'000 + 200);
    EXPECT_GE(listed->machines.size(), whole - reporting::reads_in_flight);
    EXPECT_LE(listed->machines.size(), whole);
    EXPECT_EQ(listed->machines.size() + listed->unread.size(), 81u);
    // Unread computers are named by their folders, in listing order.
    ASSERT_FALSE(listed->unread.empty());
    EXPECT_EQ(listed->unread.back(), "m80");
    // Compared by number, because as text "m10" would come before "m9".
    EXPECT_TRUE(std::ranges::is_sorted(listed->unread, {}, [](const std::string& name) { return std::stoi(name.substr(1)); }));
    // A reader that found the total spent asks for nothing more.
    EXPECT_LE(static_cast<std::size_t>(folder->gets.load()), whole + 2 * reporting::reads_in_flight);
}

TEST(MachineReports, TheSchedulerRecordsAFailedPublicationAndWaitsHalfAnHour) {
    test::AppFixture fixture;
    auto service = syncjobs::SyncService::open(fixture.dir.path(), true, std::make_shared<test::FakeSecretBackend>());
    fixture.app.sync_service = service;
    // Saving accepts a profile id that does not exist; the failure only shows when the scheduler
    // tries to publish.
    const auto saved = fixture.call(
        "backup_save_reporting", R"({"place":{"profile_id":"gone","bucket":"b","prefix":""},"machineName":""})");
    ASSERT_TRUE(saved) << saved.error().dump();
    std::int64_t now = 2'000'000'000;
    // The service reads the local variable through a reference, so a test step moves the clock by
    // assigning to now.
    service->now = [&now] { return now; };
    const auto pass_at = [&](std::int64_t at) {
        now = at;
        fixture.runtime.block_on(syncjobs::scheduler_pass(fixture.app.sync_wiring, service));
        auto settings = fixture.call("backup_get_settings", "{}");
        // dump gives JSON text, which is why the expected message below carries its own quotes.
        return settings ? settings->at("reporting").at("last_error").dump() : settings.error().dump();
    };
    EXPECT_EQ(pass_at(now), R"("The storage profile of this backup no longer exists.")");
    EXPECT_EQ(service->report_attempt(), now);
    // Exactly 1'800 seconds later is still too early, so the recorded attempt stays at
    // 2'000'000'000. One second more, at 2'000'001'801, a new attempt is made.
    pass_at(now + 1'800);
    EXPECT_EQ(service->report_attempt(), 2'000'000'000);
    pass_at(2'000'001'801);
    EXPECT_EQ(service->report_attempt(), 2'000'001'801);
}

}  // namespace
