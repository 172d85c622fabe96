/*
 * Follows quick uploads from the command line to a submitted request. parse_upload_args turns
 * arguments into paths and a destination, intake gathers them into requests, and plan_uploads maps
 * files to object keys. PinStore keeps recently used destinations in a JSON file, and
 * normalize_prefix gives folder paths one spelling, so that equal destinations can be recognized.
 * The later tests drive the same parts through app commands and look at the events these send.
 */
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "commands/quick_upload.hpp"
#include "credentials/manager.hpp"
#include "fake_secret_backend.hpp"

#include <thread>

namespace fs = std::filesystem;
using namespace commands::quick_upload;

namespace {

TEST(QuickUpload, NormalizePrefix) {
    const std::vector<std::pair<std::string, std::string>> accepted{
        {"", ""}, {"/", ""}, {"///", ""}, {"photos", "photos/"}, {"/photos/", "photos/"}, {"photos\\", "photos/"},
        {"  photos\\2024\\ ", "photos/2024/"}, {"a / b", "a / b/"}, {"é/x", "é/x/"},
    };
    for (const auto& [given, expected] : accepted) {
        auto normalized = normalize_prefix(given);
        ASSERT_TRUE(normalized) << given;
        EXPECT_EQ(*normalized, expected) << given;
    }
    // The NUL case needs its explicit length, or the string would end at "a" and be accepted. C2
    // 9F is the UTF-8 form of U+009F, a control character outside ASCII.
    for (const std::string refused : std::vector<std::string>{"a//b", "a/../b", "..", "./a", "a/\nb", std::string("a\0b", 3), "a\xC2\x9F"}) {
        auto normalized = normalize_prefix(refused);
        ASSERT_FALSE(normalized) << refused;
        EXPECT_EQ(normalized.error().display(), "Configuration error: \"" + refused + "\" is not a valid folder path");
    }
}

TEST(QuickUpload, ParseUploadArgs) {
    const fs::path cwd = "/home/u/work";
    // nullopt means the arguments do not ask for an upload.
    struct Case {
        std::vector<std::string> args;
        std::optional<UploadArgs> expected;
    };
    // Relative paths are joined to cwd, and an empty argument names cwd itself. The last --dest
    // wins, an empty one counts as none, and other arguments starting with a dash are skipped. In
    // `--upload --dest x` the x is taken as the destination, which leaves no path and so no
    // upload.
    const std::vector<Case> cases{
        {{"kel-data", "--upload", "a.txt", "/abs/b"}, UploadArgs{{"/home/u/work/a.txt", "/abs/b"}, std::nullopt}},
        {{"kel-data", "--upload", "--dest", "abc", "x"}, UploadArgs{{"/home/u/work/x"}, "abc"}},
        {{"kel-data", "--dest=abc", "x", "--upload"}, UploadArgs{{"/home/u/work/x"}, "abc"}},
        {{"kel-data", "--upload", "--dest=", "x"}, UploadArgs{{"/home/u/work/x"}, std::nullopt}},
        {{"kel-data", "--upload", "x", "--dest"}, UploadArgs{{"/home/u/work/x"}, std::nullopt}},
        {{"kel-data", "--upload", "--dest", "", "x"}, UploadArgs{{"/home/u/work/x"}, std::nullopt}},
        {{"kel-data", "--upload", "--dest", "one", "--dest=two", "x"}, UploadArgs{{"/home/u/work/x"}, "two"}},
        {{"kel-data", "--upload", "--hidden", "-v", ""}, UploadArgs{{"/home/u/work/"}, std::nullopt}},
        // The program path is never a path to upload.
        {{"--upload", "x"}, std::nullopt},
        {{"kel-data", "a.txt", "b.txt"}, std::nullopt},
        {{"kel-data", "--upload"}, std::nullopt},
        {{"kel-data", "--upload", "--dest", "x"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The brackets keep empty arguments visible in the trace.
        std::string line;
        for (const auto& arg : c.args) line += "[" + arg + "]";
        SCOPED_TRACE(line);
        EXPECT_EQ(parse_upload_args(c.args, cwd), c.expected);
    }
}

TEST(QuickUpload, PinStoreKeepsFiveNewestAndMergesSameDestination) {
    test::TempDir dir;
    auto store = PinStore::open(dir.path());
    EXPECT_TRUE(store.pins.empty());
    // The last argument is the time of use. Passing it in makes the order of the pins predictable
    // without waiting.
    auto first = store.pin("p1", "bucket", "photos", 100);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id.size(), 12u);
    EXPECT_EQ(first->id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // "/photos\" normalizes to "photos/" just as "photos" does, so this is the same destination:
    // the id stays and the time moves from 100 to 200.
    auto again = store.pin("p1", "bucket", "/photos\\", 200);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, first->id);
    EXPECT_EQ(again->prefix, "photos/");
    ASSERT_EQ(store.pins.size(), 1u);
    EXPECT_EQ(store.pins[0].last_used_at, 200);
    // Not trimmed, so another destination; and another prefix is another one too.
    ASSERT_TRUE(store.pin("p1", " bucket", "photos", 300));
    ASSERT_TRUE(store.pin("p1", "bucket", "", 400));
    ASSERT_TRUE(store.pin("p1", "bucket", "b", 500));
    ASSERT_TRUE(store.pin("p1", "bucket", "c", 600));
    EXPECT_EQ(store.pins.size(), 5u);
    // This is the sixth destination. The one used longest ago goes, which is photos/ at 200,
    // although it was used twice.
    ASSERT_TRUE(store.pin("p1", "bucket", "d", 700));
    ASSERT_EQ(store.pins.size(), 5u);
    EXPECT_EQ(store.pins.front().prefix, "d/");
    EXPECT_FALSE(store.get(first->id));  // the oldest one went

    // A bucket of blanks is refused, though " bucket" above was accepted with its blank. In the
    // next call both values are bad and the prefix is the one reported.
    EXPECT_EQ(store.pin("p1", "  ", "x", 1).error().display(), "Configuration error: Choose a bucket");
    EXPECT_EQ(store.pin("p1", "", "a//b", 1).error().display(),
              "Configuration error: \"a//b\" is not a valid folder path");

    // Nothing is saved by hand: each change has already been written, so a second store opened on
    // the folder sees the same pins.
    const auto reread = PinStore::open(dir.path());
    EXPECT_EQ(reread.pins, store.pins);
    const std::string text = test::read_file(dir / "pinned-destinations.json");
    EXPECT_NE(text.find("\n  {\n    \"id\": "), std::string::npos) << text;
    // The file may be read and written by its owner and by nobody else.
    EXPECT_EQ(fs::status(dir / "pinned-destinations.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // The last pin is the least recently used one, " bucket" at 300. Touching it at 900 moves it
    // to the front.
    auto touched_id = store.pins.back().id;
    ASSERT_TRUE(store.touch(touched_id, 900));
    EXPECT_EQ(store.pins.front().id, touched_id);
    // Touching an unknown id still succeeds, while unpinning one tells through false that nothing
    // was removed.
    EXPECT_TRUE(store.touch("missing", 1000));
    EXPECT_EQ(store.unpin("missing").value(), false);
    EXPECT_EQ(store.unpin(touched_id).value(), true);
    EXPECT_EQ(store.pins.size(), 4u);
}

TEST(QuickUpload, PinFileIsReadAsStoredOrNotAtAll) {
    test::TempDir dir;
    // `n` serves as both id and time of use, so a higher number is a more recent pin. `extra` is
    // placed between two members and must end in a comma.
    const auto record = [](int n, std::string extra = "") {
        return "{\"id\":\"id" + std::to_string(n) + "\",\"profile_id\":\"p\",\"bucket\":\"b\",\"prefix\":\"\"," + extra +
               "\"last_used_at\":" + std::to_string(n) + "}";
    };
    std::string seven = "[";
    // Seven records are more than the store keeps after a pin, and they run from oldest to newest,
    // the reverse of its own order. The first also carries an unknown key.
    for (int n = 1; n <= 7; ++n) seven += (n > 1 ? "," : "") + record(n, n == 1 ? "\"note\":1," : "");
    test::write_file(dir / "pinned-destinations.json", seven + "]");
    auto store = PinStore::open(dir.path());
    ASSERT_EQ(store.pins.size(), 7u);
    EXPECT_EQ(store.pins[0].id, "id1");  // unsorted until the next change
    ASSERT_TRUE(store.unpin("id2"));
    EXPECT_EQ(store.pins.size(), 6u);  // unpinning neither sorts nor cuts
    // Pinning does sort and cut: the six left plus this one make seven, and the five newest stay.
    ASSERT_TRUE(store.pin("p", "b", "new", 100));
    EXPECT_EQ(store.pins.size(), 5u);
    // Rewriting the file drops keys the store does not know.
    EXPECT_EQ(test::read_file(dir / "pinned-destinations.json").find("note"), std::string::npos);

    // One record without last_used_at is enough for the whole file to count as empty, and so is a
    // file that holds no list.
    test::write_file(dir / "pinned-destinations.json", R"([{"id":"a","profile_id":"p","bucket":"b","prefix":""}])");
    EXPECT_TRUE(PinStore::open(dir.path()).pins.empty());
    test::write_file(dir / "pinned-destinations.json", "{}");
    EXPECT_TRUE(PinStore::open(dir.path()).pins.empty());
}

// Puts the profile state and the quick upload state on the same temporary folder. No profile is
// added here, because the tests first check what happens with an unknown one.
struct Fixture : test::AppFixture {
    Fixture() {
        app.profile_state = std::make_shared<credentials::manager::ProfileState>(
            credentials::manager::ProfileManager::create(dir.path(), false, std::make_shared<test::FakeSecretBackend>())
                .value());
        app.quick_upload = std::make_shared<QuickUpload>(dir.path());
    }
    std::string add_profile() {
        auto added = call("add_profile", R"({"profile":{"name":"Lab","credential_type":{"type":"CustomEndpoint",
            "endpoint_url":"http://127.0.0.1:9","access_key_id":"AK","secret_access_key":"S"},"is_default":false}})");
        return added.value()["id"].get<std::string>();
    }
};

TEST(QuickUpload, PinCommandsAnswerAndAnnounceChanges) {
    Fixture f;
    EXPECT_EQ(f.call("pin_destination", R"({"profileId":"nope","bucket":"b","prefix":""})").error(),
              json::Ordered("Profile not found: nope"));
    const std::string id = f.add_profile();
    // The raw string holds a JSON escape, so the command receives a\b and stores a/b/.
    auto pinned = f.call("pin_destination", R"({"profileId":")" + id + R"(","bucket":"b","prefix":"a\\b"})");
    ASSERT_TRUE(pinned) << pinned.error();
    EXPECT_EQ((*pinned)["prefix"], "a/b/");
    auto events = f.shell.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "pinned-destinations-changed");
    // The event carries the full list of pins, not just the new one, so a listener can replace
    // what it shows.
    EXPECT_EQ(events.back().payload, json::Ordered::array({*pinned}));
    EXPECT_EQ(f.call("list_pinned_destinations", "{}").value(), json::Ordered::array({*pinned}));

    // Unpinning an unknown id changes nothing, so it must not send an event either.
    const auto before = f.shell.events().size();
    EXPECT_EQ(f.call("unpin_destination", R"({"id":"missing"})").value(), false);
    EXPECT_EQ(f.shell.events().size(), before);
    EXPECT_EQ(f.call("unpin_destination", R"({"id":")" + (*pinned)["id"].get<std::string>() + "\"}").value(), true);
    EXPECT_EQ(f.shell.events().back().payload, json::Ordered::array());
    // The bad prefix ends the call, so nothing has to answer at the profile's endpoint.
    EXPECT_EQ(f.call("list_destination_folders", R"({"profileId":")" + id + R"(","bucket":"b","prefix":"a/../b"})").error(),
              json::Ordered("Configuration error: \"a/../b\" is not a valid folder path"));
}

}  // namespace

namespace {

TEST(QuickUpload, PlanUploadsKeysGroupsAndRefusals) {
    test::TempDir dir;
    test::write_file(dir / "a.jpg", "a");
    test::write_file(dir / "trip/x.jpg", "x");
    test::write_file(dir / "trip/sub/y.jpg", "yy");
    // A file's key is the prefix plus its name; files in a folder also keep the folder's name and
    // their path below it, as in photos/trip/sub/y.jpg.
    auto plan = plan_uploads({dir / "a.jpg", dir / "trip"}, "photos/", "b");
    ASSERT_TRUE(plan) << plan.error().display();
    std::vector<std::string> keys;
    for (const auto& upload : *plan) keys.push_back(upload.key);
    // Sorted because the order in which a folder is walked is not fixed.
    std::ranges::sort(keys);
    EXPECT_EQ(keys, (std::vector<std::string>{"photos/a.jpg", "photos/trip/sub/y.jpg", "photos/trip/x.jpg"}));
    for (const auto& upload : *plan) {
        // A file chosen on its own belongs to no group. Files from a folder share one, whose
        // second part is the folder's target without a trailing slash.
        if (upload.key == "photos/a.jpg") EXPECT_FALSE(upload.group);
        else EXPECT_EQ(upload.group.value().second, "s3://b/photos/trip");
    }

    // As shell completion writes a folder, and as an empty argument names the working folder.
    for (const auto& [arg, cwd] : std::vector<std::pair<std::string, fs::path>>{{"trip/", dir.path()},
                                                                                 {"", dir / "trip"},
                                                                                 {"./trip/.", dir.path()}}) {
        SCOPED_TRACE(arg);
        // Each of these paths ends in an empty or dot component, so its plain file name is not
        // "trip". The keys must still start with photos/trip/.
        const auto args = parse_upload_args({"kel-data", "--upload", arg}, cwd);
        ASSERT_TRUE(args);
        auto slashed = plan_uploads(args->paths, "photos/", "b");
        ASSERT_TRUE(slashed) << slashed.error().display();
        keys.clear();
        // value() throws for an upload without a group, so this also checks that each file still
        // belongs to its folder.
        for (const auto& upload : *slashed) keys.push_back(upload.key + " " + upload.group.value().second);
        std::ranges::sort(keys);
        EXPECT_EQ(keys, (std::vector<std::string>{"photos/trip/sub/y.jpg s3://b/photos/trip",
                                                  "photos/trip/x.jpg s3://b/photos/trip"}));
    }

    // Both files would become the key a.jpg. The plan is refused, as otherwise one upload would
    // overwrite the other.
    test::write_file(dir / "other/a.jpg", "a2");
    EXPECT_EQ(plan_uploads({dir / "a.jpg", dir / "other/a.jpg"}, "", "b").error().display(), "IO error: Multiple files map to a.jpg");
    // The link points to an ordinary file and is refused all the same.
    fs::create_symlink(dir / "a.jpg", dir / "link");
    EXPECT_EQ(plan_uploads({dir / "link"}, "", "b").error().display(),
              "IO error: " + (dir / "link").string() + " is a symbolic link. Select its target instead.");
    // A folder without files is no error; it just yields no uploads.
    fs::create_directories(dir / "empty");
    auto empty = plan_uploads({dir / "empty"}, "", "b");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // Missing paths and repeats are dropped.
    EXPECT_EQ(dedupe_existing({dir / "a.jpg", dir / "gone", dir / "a.jpg"}), std::vector<fs::path>{dir / "a.jpg"});
}

TEST(QuickUpload, IntakeGathersCloseArrivalsIntoOneRequest) {
    Fixture f;
    test::write_file(f.dir / "in/one.txt", "1");
    test::write_file(f.dir / "in/two.txt", "2");
    fs::create_directories(f.dir / "in/folder");
    // The first batch has one file, one empty folder and no destination.
    intake(f.app, UploadArgs{{f.dir / "in/one.txt", f.dir / "in/folder"}, std::nullopt});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // These paths name another destination, so they cannot join the first batch.
    intake(f.app, UploadArgs{{f.dir / "in/two.txt", f.dir / "in/one.txt", f.dir / "in/missing"}, "unknown-pin"});
    // Same destination as the call before, so this joins its batch, where two.txt is already
    // present.
    intake(f.app, UploadArgs{{f.dir / "in/two.txt"}, "unknown-pin"});
    // No further arrival closes the second batch, so the wait has to outlast the time in which
    // paths are gathered. With a shorter one, the list below could miss it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1'200));

    auto listed = f.call("list_quick_upload_requests", "{}").value();
    ASSERT_EQ(listed.size(), 2u) << listed.dump();
    // The first batch was flushed when paths for another destination arrived.
    EXPECT_EQ(listed[0]["files"], 1);
    EXPECT_EQ(listed[0]["folders"], 1);
    EXPECT_EQ(listed[1]["items"].size(), 2u);  // two.txt once, one.txt; the missing path dropped
    // Each request must be announced once, however many calls fed into it.
    std::size_t requests = 0;
    for (const auto& event : f.shell.events()) requests += event.name == "quick-upload-request";
    EXPECT_EQ(requests, 2u);

    const std::string id = listed[0]["request_id"].get<std::string>();
    // The profile "p" is unknown too, but the missing request is what gets reported.
    EXPECT_EQ(f.call("submit_quick_upload", R"({"requestId":"nope","profileId":"p","bucket":"b","prefix":"","pin":false})").error(),
              json::Ordered("Configuration error: This upload request is no longer available"));
    // A refused submission must not use up the request: the same id is submitted successfully
    // below.
    EXPECT_EQ(f.call("submit_quick_upload", R"({"requestId":")" + id + R"(","profileId":"p","bucket":"b","prefix":"","pin":false})")
                  .error(),
              json::Ordered("Profile not found: p"));
    const std::string profile = f.add_profile();
    auto submitted = f.call("submit_quick_upload", R"({"requestId":")" + id + R"(","profileId":")" + profile +
                                                       R"(","bucket":"b","prefix":"up","pin":true})");
    ASSERT_TRUE(submitted) << submitted.error();
    // The answer is 1 for one.txt; the empty folder adds no upload.
    EXPECT_EQ(*submitted, 1);
    EXPECT_EQ(f.call("list_pinned_destinations", "{}").value()[0]["prefix"], "up/");
    // Submitting took the request off the list, so there is nothing left to cancel. The second
    // request is still open and can be cancelled, which empties the list.
    EXPECT_EQ(f.call("cancel_quick_upload", R"({"requestId":")" + id + "\"}").value(), false);
    EXPECT_EQ(f.call("cancel_quick_upload", R"({"requestId":")" + listed[1]["request_id"].get<std::string>() + "\"}").value(), true);
    EXPECT_EQ(f.call("list_quick_upload_requests", "{}").value(), json::Ordered::array());
}

}  // namespace
