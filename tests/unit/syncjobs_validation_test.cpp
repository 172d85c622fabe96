/*
 * Runs tables of small cases through validate() for backup plans and for connections, and compares
 * each refusal with the exact message a user would read. The builder functions make plans that
 * pass, and each row changes a private copy to break one rule or to sit right on a limit. Plan
 * rows go through a shared loop that builds, validates and compares; connection rows hold a
 * finished value and have a loop of their own. An empty expected message means the value must be
 * accepted. The helpers that check LVM volume names and snapshot sizes are also called directly.
 */
#include <gtest/gtest.h>

#include <functional>

#include "syncjobs/plans/connection.hpp"
#include "syncjobs/plans/plan.hpp"
#include "syncjobs/plans/validation.hpp"

using namespace syncjobs::model;

namespace {

// The default prefix ends in a slash because a bucket folder without one is refused. Calling this
// twice with the same prefix gives equal destinations, which a plan may not have, so rows that add
// a target pass another prefix unless the duplicate is what they test.
Target to_bucket(std::string prefix = "backup/") {
    Target target;
    target.destination = Place{KelPlace{"p", "bucket", std::move(prefix)}};
    // A schedule that passes, so that a row about another rule is not answered with a schedule
    // message.
    target.schedule.when = Daily{2, 0};
    return target;
}

// The smallest plan the tests treat as valid; the database and image builders start from it and
// replace only the source. If it stopped passing, rows throughout the plan tables would fail for
// reasons unrelated to their labels.
JobSpec folder_plan() {
    JobSpec spec;
    spec.name = "Documents";
    // Rows about overlapping folders depend on this path: /data/backup lies inside it and /
    // contains it, and both must be refused as destinations.
    spec.source = Source{LocalFolder{"/data"}};
    // One target must be present, since many edits write to targets[0] without checking the size.
    spec.targets = {to_bucket()};
    return spec;
}

// Host, port and user are filled in for every engine, so a row can empty one of them and see only
// that rule fail. The port stays 5432 whatever the engine. The folder SQL Server writes to is not
// set here, so each sqlserver row sets it itself.
JobSpec database_plan(DatabaseEngine engine) {
    JobSpec spec = folder_plan();
    spec.source = Source{DatabaseSource{.engine = engine, .host = "db.local", .port = 5432, .user = "backup"}};
    return spec;
}

// Fills in the fields of all platforms at once, so one builder serves each of them and a row
// changes just what it tests. The machine name web1 does not fit every platform: LVM expects
// group/volume, so the lvm rows put in their own value, such as vg0/root.
JobSpec image_plan(ImagePlatform platform) {
    JobSpec spec = folder_plan();
    spec.source = Source{ImageSource{.platform = platform,
                                     .connection_id = "c1",
                                     .machines = {"web1"},
                                     .temp_dir = "/var/tmp/kel-data",
                                     .snapshot_size = "10G",
                                     .auth_url = "https://keystone.example:5000/v3",
                                     .credential_id = "cred",
                                     .collector_id = "col-1"}};
    return spec;
}

// Returns a reference into the plan, so assigning through it changes the plan itself. std::get
// throws if the source holds another alternative, so use it only on plans from database_plan.
DatabaseSource& db(JobSpec& spec) { return std::get<DatabaseSource>(spec.source.what); }
// Same contract as db, for plans from image_plan.
ImageSource& image(JobSpec& spec) { return std::get<ImageSource>(spec.source.what); }

// One row of a plan table. The label is only for failure output and takes no part in the check.
struct Case {
    std::string label;
    // Builds the plan when called, not when the table is filled, so the edit runs inside the loop,
    // where the row's label is already in the trace.
    std::function<JobSpec()> make;
    std::string error;  // empty: valid
};

// Makes the plan, changed by edit.
std::function<JobSpec()> with(JobSpec spec, std::function<void(JobSpec&)> edit) {
    // The closure owns copies of the plan and the edit, so rows that share a base cannot affect
    // each other. It must be mutable because the edit changes the stored plan in place. Call it
    // once: a second call would edit the plan already edited, so a row that adds ten targets to
    // one would give 11 and then 21.
    return [spec, edit]() mutable {
        edit(spec);
        return spec;
    };
}

// Must return void, because ASSERT_FALSE leaves the function with a plain return.
void expect_outcomes(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // Adds the label to any failure reported in this pass of the loop; without it, every row
        // would report the same source line.
        SCOPED_TRACE(c.label);
        const auto result = c.make().validate();
        if (c.error.empty()) {
            // The streamed part is evaluated only when the expectation fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(result) << result.error().text();
        } else {
            // Stops here if the plan was accepted, because the checks below read an error that
            // would not exist. This also skips the remaining rows of the table.
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), AppError::Kind::Sync);
            // Compares the whole text, so a change of wording in the validator has to be made in
            // the tables too.
            EXPECT_EQ(result.error().display(), c.error);
        }
    }
}

}  // namespace

// Each refused row expects one message, so where an edit touches several rules the row also fixes
// which is reported. For example, prefixes "a/" and "a" in the same bucket must give the message
// about the folder's form, not the one about duplicates. Destination numbers in messages count
// from 1, so targets[1] is destination 2.
TEST(PlanValidation, FirstFailingRuleNamesTheProblem) {
    // Each call to with() takes its own copy, so this plan stays unchanged for the whole table.
    const auto base = folder_plan();
    const std::string nothing;
    // Limits are tested on both sides where it matters. An interval of 14 minutes fails and 15
    // passes; 10,080 passes, being 7 × 24 × 60, and 10,081 fails. Names are counted in characters,
    // not bytes: 120 times "é" is 240 bytes in UTF-8 and still passes. The filter limit covers
    // both lists together, so 50 + 50 passes and 50 + 51 fails.
    const std::vector<Case> cases{
        {"valid folder plan", with(base, [](JobSpec&) {}), nothing},
        {"name of 120 letters", with(base, [](JobSpec& s) { s.name = std::string(120, 'a'); }), nothing},
        {"name of 120 two-byte characters", with(base, [](JobSpec& s) { s.name.clear(); for (int i = 0; i < 120; ++i) s.name += "é"; }), nothing},
        {"name of 121", with(base, [](JobSpec& s) { s.name = std::string(121, 'a'); }), "Use a plan name of 1 to 120 characters."},
        {"blank name", with(base, [](JobSpec& s) { s.name = "   "; }), "Use a plan name of 1 to 120 characters."},
        {"tab in the name", with(base, [](JobSpec& s) { s.name = "a\tb"; }), "Use a plan name of 1 to 120 characters."},
        {"name with blanks around", with(base, [](JobSpec& s) { s.name = "  x  "; }), nothing},
        {"relative source", with(base, [](JobSpec& s) { s.source = Source{LocalFolder{"data"}}; }),
         "Choose a folder on this computer to back up."},
        {"storage source with leading slash", with(base, [](JobSpec& s) { s.source = Source{KelPlace{"p", "b", "/x/"}}; }),
         "Choose a storage profile, bucket and folder to back up."},
        {"connection destination without connection",
         with(base, [](JobSpec& s) { s.targets[0].destination = Place{ConnectionFolder{"", "/x"}}; }),
         "Choose a connection and a folder on it for destination 1."},
        {"no destination", with(base, [](JobSpec& s) { s.targets.clear(); }), "Add at least one destination."},
        {"eleven destinations",
         with(base, [](JobSpec& s) { for (int i = 0; i < 10; ++i) s.targets.push_back(to_bucket("d" + std::to_string(i) + "/")); }),
         "A plan can have at most 10 destinations."},
        {"interval 14", with(base, [](JobSpec& s) { s.targets[0].schedule.when = Interval{14}; }), "Repeat every 15 minutes to 7 days."},
        {"interval 10,081", with(base, [](JobSpec& s) { s.targets[0].schedule.when = Interval{10'081}; }),
         "Repeat every 15 minutes to 7 days."},
        {"interval 15", with(base, [](JobSpec& s) { s.targets[0].schedule.when = Interval{15}; }), nothing},
        {"interval 10,080", with(base, [](JobSpec& s) { s.targets[0].schedule.when = Interval{10'080}; }), nothing},
        {"monthly day 29", with(base, [](JobSpec& s) { s.targets[0].schedule.when = Monthly{29, 1, 0}; }),
         "Choose a valid time for the schedule."},
        {"retention over 1,000", with(base, [](JobSpec& s) { s.targets[0].retention.weekly = 1001; }),
         "Keep at most 1,000 snapshots per period."},
        {"bandwidth 63", with(base, [](JobSpec& s) { s.targets[0].bandwidth_kib = 63; }),
         "Bandwidth must be unlimited, or 64 to 1,048,576 KiB/s."},
        {"bandwidth 64", with(base, [](JobSpec& s) { s.targets[0].bandwidth_kib = 64; }), nothing},
        {"bandwidth 1,048,576", with(base, [](JobSpec& s) { s.targets[0].bandwidth_kib = 1'048'576; }), nothing},
        {"mirror with skip existing",
         with(base, [](JobSpec& s) { s.targets[0].mode = Mode::mirror; s.targets[0].skip_existing = true; }),
         "\"Only add missing files\" works with Copy, not Mirror."},
        {"destination inside the source", with(base, [](JobSpec& s) { s.targets[0].destination = Place{LocalFolder{"/data/backup"}}; }),
         "Destination 1 is the source folder, or inside it. Choose another folder."},
        {"destination containing the source", with(base, [](JobSpec& s) { s.targets.push_back(to_bucket("x/")); s.targets[1].destination = Place{LocalFolder{"/"}}; }),
         "Destination 2 is the source folder, or inside it. Choose another folder."},
        {"same destination twice", with(base, [](JobSpec& s) { s.targets.push_back(to_bucket()); }),
         "Destination 2 is the same as an earlier one."},
        {"bucket prefix without a trailing slash", with(base, [](JobSpec& s) { s.targets = {to_bucket("a/"), to_bucket("")}; s.targets[1].destination = Place{KelPlace{"p", "bucket", "a"}}; }),
         "Choose a storage profile, bucket and folder for destination 2."},
        {"repeated id", with(base, [](JobSpec& s) { s.targets.push_back(to_bucket("other/")); s.targets[0].id = s.targets[1].id = "x"; }),
         "Destinations need different ids."},
        {"id of 65 bytes", with(base, [](JobSpec& s) { s.targets[0].id = std::string(65, 'a'); }), "Destinations need different ids."},
        {"encrypted from a bucket", with(base, [](JobSpec& s) { s.source = Source{KelPlace{"p", "src", ""}}; s.targets[0].engine = BackupEngine::encrypted; }),
         "Encrypted snapshots are made from a folder on this computer or a database. Keep files as they are for this source."},
        {"encrypted keeping nothing", with(base, [](JobSpec& s) { s.targets[0].engine = BackupEngine::encrypted; s.targets[0].retention = {0, 0, 0, 0, 0}; }),
         "Keep at least one snapshot: set how many to keep per day, week, month or year."},
        {"encrypted at the bucket root", with(base, [](JobSpec& s) { s.targets[0] = to_bucket(""); s.targets[0].engine = BackupEngine::encrypted; }),
         "Choose a folder in the bucket for the encrypted backup, not the bucket root."},
        {"encrypted at a server's top", with(base, [](JobSpec& s) { s.targets[0].destination = Place{ConnectionFolder{"c", "//"}}; s.targets[0].engine = BackupEngine::encrypted; }),
         "Choose a folder on the server for the encrypted backup, not its top folder."},
        {"101 filters", with(base, [](JobSpec& s) { s.include.assign(50, "*.doc"); s.exclude.assign(51, "tmp/"); }),
         "Filters must be at most 100 patterns, each 1 to 1,024 characters with forward slashes."},
        {"100 filters", with(base, [](JobSpec& s) { s.include.assign(50, "*.doc"); s.exclude.assign(50, "tmp/"); }), nothing},
        {"filter with backslash", with(base, [](JobSpec& s) { s.exclude = {"a\\b"}; }),
         "Filters must be at most 100 patterns, each 1 to 1,024 characters with forward slashes."},
        {"include with encrypted", with(base, [](JobSpec& s) { s.include = {"*.doc"}; s.targets[0].engine = BackupEngine::encrypted; }),
         "Encrypted backups take the whole folder; use \"Skip these files\" to leave files out."},
        {"command with a tab", with(base, [](JobSpec& s) { s.before_command = "echo\tx"; }), nothing},
        {"command with a line feed", with(base, [](JobSpec& s) { s.before_command = "echo\nx"; }),
         "The command to run first must be one line of at most 4,096 characters."},
        {"guard 0 %", with(base, [](JobSpec& s) { s.guard.max_changed_percent = 0; }),
         "The ransomware guard needs a limit of 1–100% and 1–1,000,000 files."},
        {"guard 0 files", with(base, [](JobSpec& s) { s.guard.max_changed_files = 0; }),
         "The ransomware guard needs a limit of 1–100% and 1–1,000,000 files."},
        {"guard at its maximum", with(base, [](JobSpec& s) { s.guard = {100, 1'000'000}; }), nothing},
    };
    expect_outcomes(cases);
}

// Some fields are required only in certain settings, and the rows fix where. A user name is needed
// for postgres, but not for mongodb or for SQL Server with Windows sign-in. An empty machine list
// is accepted for a collector.
TEST(PlanValidation, DatabaseAndImageSources) {
    const auto pg = database_plan(DatabaseEngine::postgres);
    const auto sql = database_plan(DatabaseEngine::sqlserver);
    const std::string nothing;
    // This is the expected message, not a path; the plan field of the same name is set inside the
    // rows. With the escapes read, D:\, \\nas\sql and / are accepted as folders, while D: alone
    // and a path with a single quote are refused.
    const std::string server_folder =
        "Enter the folder SQL Server writes backups to, such as D:\\SQLBackup or \\\\nas\\sqlbackup.";
    const std::vector<Case> cases{
        {"postgres", with(pg, [](JobSpec&) {}), nothing},
        {"host with a leading blank", with(pg, [](JobSpec& s) { db(s).host = " db"; }), "Enter the database server address and port."},
        {"port 0", with(pg, [](JobSpec& s) { db(s).port = 0; }), "Enter the database server address and port."},
        {"postgres without user", with(pg, [](JobSpec& s) { db(s).user = ""; }), "Enter the database user name."},
        {"mongodb without user", with(database_plan(DatabaseEngine::mongodb), [](JobSpec& s) { db(s).user = ""; }), nothing},
        {"sqlserver windows sign-in without user",
         with(sql, [](JobSpec& s) { db(s).user = ""; db(s).windows_auth = true; db(s).server_folder = "/b"; }), nothing},
        {"database name with a quote", with(pg, [](JobSpec& s) { db(s).databases = {"a\"b"}; }),
         "Database names must be 1 to 128 characters, without slashes or quotes."},
        {"sqlserver drive letter alone", with(sql, [](JobSpec& s) { db(s).server_folder = "D:"; }), server_folder},
        {"sqlserver drive and folder", with(sql, [](JobSpec& s) { db(s).server_folder = "D:\\"; }), nothing},
        {"sqlserver share", with(sql, [](JobSpec& s) { db(s).server_folder = "\\\\nas\\sql"; }), nothing},
        {"sqlserver root", with(sql, [](JobSpec& s) { db(s).server_folder = "/"; }), nothing},
        {"sqlserver quote", with(sql, [](JobSpec& s) { db(s).server_folder = "D:\\it's"; }), server_folder},
        {"sqlserver local folder", with(sql, [](JobSpec& s) { db(s).server_folder = "/b"; db(s).local_folder = "C:\\x"; }),
         "Enter the same folder as this computer sees it, or leave it empty."},
        {"database keeps 0 copies", with(pg, [](JobSpec& s) { s.targets[0].keep = 0; }), "Keep 1 to 1,000 copies at each destination."},
        {"lvm volume", with(image_plan(ImagePlatform::lvm), [](JobSpec& s) { image(s).machines = {"vg0/root"}; }), nothing},
        {"lvm plain name", with(image_plan(ImagePlatform::lvm), [](JobSpec& s) { image(s).machines = {"root"}; }),
         "Enter each volume as group/volume, such as vg0/root."},
        {"lvm without snapshot size", with(image_plan(ImagePlatform::lvm), [](JobSpec& s) { image(s).machines = {"vg0/root"}; image(s).snapshot_size = ""; }),
         "Enter the snapshot size as a number with G or M, such as 10G."},
        {"lvm snapshot size with a point", with(image_plan(ImagePlatform::lvm), [](JobSpec& s) { image(s).machines = {"vg0/root"}; image(s).snapshot_size = "1.5G"; }), nothing},
        {"lvm snapshot size with blank", with(image_plan(ImagePlatform::lvm), [](JobSpec& s) { image(s).machines = {"vg0/root"}; image(s).snapshot_size = "10 G"; }),
         "Enter the snapshot size as a number with G or M, such as 10G."},
        {"kvm machine with a semicolon", with(image_plan(ImagePlatform::kvm), [](JobSpec& s) { image(s).machines = {"a;rm"}; }),
         "Choose the virtual machines to back up."},
        {"kvm without connection", with(image_plan(ImagePlatform::kvm), [](JobSpec& s) { image(s).connection_id = ""; }),
         "Choose the SSH (SFTP) connection of the server."},
        {"kvm temp folder with a blank", with(image_plan(ImagePlatform::kvm), [](JobSpec& s) { image(s).temp_dir = "/var/my tmp"; }),
         "Enter a folder on the server for the images while they are copied, such as /var/backups/kel."},
        // Private clouds serve their identity service over plain http.
        {"openstack over http", with(image_plan(ImagePlatform::openstack), [](JobSpec& s) { image(s).auth_url = "http://keystone.example.com:5000/v3"; }), nothing},
        {"openstack over ftp", with(image_plan(ImagePlatform::openstack), [](JobSpec& s) { image(s).auth_url = "ftp://k/v3"; }),
         "The identity address must start with https://."},
        {"openstack without credential", with(image_plan(ImagePlatform::openstack), [](JobSpec& s) { image(s).credential_id = " "; }),
         "Enter the application credential ID."},
        {"image kept encrypted", with(image_plan(ImagePlatform::kvm), [](JobSpec& s) { s.targets[0].engine = BackupEngine::encrypted; }),
         "Server images are kept as compressed qcow2 files, not encrypted snapshots."},
        {"collector", with(image_plan(ImagePlatform::collector), [](JobSpec& s) { image(s).machines = {}; image(s).exclude = {"/var/cache", "C:\\Temp"}; }), nothing},
        {"collector disk with a slash", with(image_plan(ImagePlatform::collector), [](JobSpec& s) { image(s).machines = {"sda/1"}; }),
         "Choose the disks to back up."},
        {"collector relative exclude", with(image_plan(ImagePlatform::collector), [](JobSpec& s) { image(s).machines = {}; image(s).exclude = {"cache"}; }),
         "Enter each folder to leave out as a full path, such as /var/cache."},
    };
    expect_outcomes(cases);
    // LVM does not allow a name to begin with a hyphen, so the part after the slash is checked
    // too, not just the presence of a slash.
    EXPECT_FALSE(valid_volume("vg0/-root"));

    // A decimal number and a unit; lvcreate is handed the same number in plain digits, which it reads alike.
    const std::vector<std::pair<std::string, std::optional<std::string>>> sizes = {
        {"10G", "10G"},         {" 512m ", "512m"},    {"1.5G", "1.5G"},       {"1000000G", "1000000G"},
        {"1e3G", "1000G"},      {"+10G", "10G"},       {".5M", "0.5M"},        {"2.E-1g", "0.2g"},
        {"1000001G", {}},       {"0G", {}},            {"-1G", {}},            {"0x10G", {}},
        {"10 G", {}},           {"10", {}},            {"G", {}},              {"10T", {}},
        {"infG", {}},           {"nanG", {}},          {"1e999G", {}},         {"1.5.0G", {}},
        {"99999999999999999999G", {}},
    };
    // An empty second value means the size is refused. Otherwise it is the text handed on:
    // "2.E-1g" is 2 × 0.1, so it becomes "0.2g", with the unit's case kept. Blanks around the size
    // are dropped, but one before the unit is refused. 1000000G is the largest accepted in the
    // table and 1000001G is already too much.
    for (const auto& [size, handed] : sizes) {
        SCOPED_TRACE(size);
        EXPECT_EQ(lvm_snapshot_size(size), handed);
        // Both functions must agree on every size, so that a size passing validation can also be
        // turned into a value for lvcreate.
        EXPECT_EQ(snapshot_size(size), handed.has_value());
    }
    // Exactly one slash is allowed: a group and a volume, with nothing below.
    EXPECT_FALSE(valid_volume("a/b/c"));
}

// Covers connection settings by themselves, without a plan around them.
TEST(ConnectionValidation, RulesOfEachKind) {
    // Shared by the sftp, smb and ftps rows: a bad host, port or user gives this same text, so
    // only the label tells which field a row is about.
    const std::string server = "Enter the server address, port and user name.";
    const std::string webdav_type = "Choose the WebDAV server type.";
    const std::string library = "Choose a OneDrive or SharePoint library.";
    // Separate from Case because it holds a ready value to validate, with no base plan to edit.
    struct KindCase {
        std::string label;
        ConnectionKind kind;
        std::string error;
    };
    // Host and user lengths are counted in bytes: 255 passes and 256 fails for a host, and a user
    // of 513 is refused. An sftp key file may be left out, but one that is given must be an
    // absolute path, so both "~/.ssh/id" and an empty path fail. The scheme of a WebDAV address
    // may be in capitals, while the vendor must match in case: "nextcloud" passes and "Nextcloud"
    // does not.
    const std::vector<KindCase> cases{
        {"sftp", {Sftp{"h", 22, "u"}}, ""},
        {"sftp key file ~", {Sftp{"h", 22, "u", "~/.ssh/id"}}, "Choose the private key file."},
        {"sftp empty key file", {Sftp{"h", 22, "u", ""}}, "Choose the private key file."},
        {"sftp absolute key file", {Sftp{"h", 22, "u", "/home/u/.ssh/id"}}, ""},
        {"sftp port 0", {Sftp{"h", 0, "u"}}, server},
        {"sftp blank user", {Sftp{"h", 22, "  "}}, server},
        {"smb host with blank", {Smb{"my host", 445, "", ""}}, server},
        {"smb host with slash", {Smb{"h/x", 445, "", ""}}, server},
        {"smb host of 256 bytes", {Smb{std::string(256, 'h'), 445, "", ""}}, server},
        {"smb host of 255 bytes", {Smb{std::string(255, 'h'), 445, "", ""}}, ""},
        {"smb blank host", {Smb{"   ", 445, "", ""}}, server},
        {"smb no-break space in host", {Smb{"a\u00A0b", 445, "", ""}}, server},
        {"smb user of 513 bytes", {Smb{"h", 445, std::string(513, 'u'), ""}}, server},
        {"smb domain of 512 bytes", {Smb{"h", 445, "", std::string(512, 'd')}}, ""},
        {"ftps blank user", {Ftps{"h", 21, " "}}, server},
        {"webdav without scheme", {WebDav{"cloud.example.com/dav", "other", ""}}, "Enter the WebDAV address, starting with https://."},
        {"webdav over http", {WebDav{"http://cloud.example.com/dav", "other", ""}},
         "Use an https:// WebDAV address so passwords and files are encrypted in transit."},
        {"webdav scheme in capitals", {WebDav{"HTTPS://cloud.example.com/dav", "nextcloud", ""}}, ""},
        {"webdav vendor Nextcloud", {WebDav{"https://cloud.example.com", "Nextcloud", ""}}, webdav_type},
        {"webdav user with tab", {WebDav{"https://cloud.example.com", "other", "a\tb"}}, webdav_type},
        {"onedrive Personal", {OneDrive{"a", "d", "Personal", "n", false}}, library},
        {"onedrive without drive id", {OneDrive{"a", "", "personal", "n", false}}, library},
        {"onedrive library", {OneDrive{"a", "d", "documentLibrary", "n", true}}, ""},
        {"google drive", {GoogleDrive{}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto result = c.kind.validate();
        if (c.error.empty()) EXPECT_TRUE(result) << result.error().text();
        else EXPECT_EQ(result ? std::string() : result.error().display(), c.error);
    }
}
