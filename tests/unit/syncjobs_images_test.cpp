/*
 * Covers the helpers behind packing images of virtual machines and volumes: building and reading
 * remote commands, parsing tool output, naming folders, and talking to OpenStack. Much of it
 * concerns two line-based files that outlive a killed run. HostRecord notes what a run made on a
 * server and strikes it once it is gone; SetJournal claims a set's folder before it is written and
 * settles it afterwards. Both hide the entries of runs still in progress from `left`, ignore lines
 * of other servers or destinations, and delete their file with its last line. The tests use
 * temporary folders and a stub sudo, so no server is contacted.
 */
#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "syncjobs/rclone/copy_journal.hpp"
#include "syncjobs/rclone/remotes.hpp"
#include "syncjobs/images/image_hosts.hpp"
#include "syncjobs/images/image_run.hpp"
#include "syncjobs/images/images.hpp"
#include "syncjobs/images/ssh.hpp"
#include "syncjobs/plans/same_repository.hpp"
#include "app_fixture.hpp"
#include "test_support.hpp"

namespace {

using namespace syncjobs;

TEST(SshHelpers, QuotingWrappingAndErrorSentences) {
    // A single quote cannot be escaped inside single quotes, so it closes the string, adds an
    // escaped quote and opens the string again. The empty string must become '' or the shell would
    // drop the argument.
    EXPECT_EQ(ssh::quote("it's"), "'it'\\''s'");
    EXPECT_EQ(ssh::quote(""), "''");
    EXPECT_EQ(ssh::quote("a b;$(x)"), "'a b;$(x)'");

    using Wrapped = std::pair<std::string, std::optional<std::string>>;
    // Without sudo the command passes unchanged and the password is ignored. With sudo but no
    // password, -n makes sudo fail at once instead of waiting for a prompt that nobody can answer.
    EXPECT_EQ(ssh::privileged_command("cat /etc/hostname", false, "pw"), Wrapped("cat /etc/hostname", std::nullopt));
    EXPECT_EQ(ssh::privileged_command("cat /etc/hostname", true, std::nullopt),
              Wrapped("sudo -n cat /etc/hostname", std::nullopt));

    // The sentence uses the last line of stderr that has text and does not come from sudo's own
    // prompt. If none is left it falls back to the exit code, or to "unknown" when the server sent
    // none.
    const std::vector<std::tuple<std::string, std::optional<std::uint32_t>, std::string>> errors = {
        {"[sudo] password for kel:\r\nbash: lvs: command not found\n\n\n", 127,
         "Listing the volumes failed: bash: lvs: command not found"},
        {"", 127, "Listing the volumes failed (exit code 127)."},
        {"  \n[sudo] notice\n", std::nullopt, "Listing the volumes failed (exit code unknown)."},
    };
    for (const auto& [stderr_text, status, expected] : errors) {
        ssh::Output output{.stdout_bytes = "", .stderr_text = stderr_text, .exit_status = status};
        EXPECT_EQ(output.error("Listing the volumes"), expected);
    }

    // Host and trailing comment are cut away, leaving type and key, so the same key compares equal
    // under different addresses. A line without key data, like the first one here, is skipped.
    EXPECT_EQ(ssh::known_keys("# comment\n\n127.0.0.1 ssh-ed25519\n"
                              "[127.0.0.1]:2222 ssh-ed25519 AAAAC3Nza comment here\n"),
              std::vector<std::string>{"ssh-ed25519 AAAAC3Nza"});
    EXPECT_TRUE(ssh::known_keys("").empty());
}

// The wrapped command as /bin/sh runs it on the server, under a sudo that asks its askpass helper twice and
// then runs the command: the helper gets the password once, the command nothing on its input.
TEST(SshHelpers, SudoGetsThePasswordOnceAndTheCommandNothing) {
    const test::TempDir dir;
    test::write_file(dir / "sudo", "#!/bin/sh\n"
                                   "[ \"$1\" = -A ] && [ \"$2\" = -p ] || exit 90\n"
                                   "first=$(\"$SUDO_ASKPASS\" \"$3\"); again=$(\"$SUDO_ASKPASS\" \"$3\"); shift 3\n"
                                   "printf '[%s][%s]\\n' \"$first\" \"$again\"\n"
                                   "exec \"$@\"\n");
    // The shell passes over files in PATH that are not executable, so without this the real sudo
    // could run instead of the stub.
    std::filesystem::permissions(dir / "sudo", std::filesystem::perms::owner_all);
    // The second password holds characters that a shell would expand or unquote, the third looks
    // like an option and an escape to some versions of echo. Both must reach sudo unchanged.
    for (const std::string password : {"pw", "a\\b $x 'q\" `id` -n", "-e \\c"}) {
        SCOPED_TRACE(password);
        const auto [command, input] = ssh::privileged_command("cat; echo \"[$?]\"", true, password);
        ASSERT_TRUE(input.has_value());
        test::write_file(dir / "input", *input);
        // The folder comes first in PATH so that `sudo` finds the stub, while cat and the other
        // tools still come from the system. The input file plays the part of the data sent over
        // the connection.
        const std::string run = "cd " + ssh::quote(dir.path().string()) + " && PATH=\"$PWD:$PATH\" /bin/sh -c " +
                                ssh::quote(command) + " <input >output";
        ASSERT_EQ(std::system(run.c_str()), 0);
        // The first pair of brackets holds the password and the second is empty, since the helper
        // answers once. The line [0] follows directly because cat found its input at the end; a
        // leaked password would show between the two lines.
        EXPECT_EQ(test::read_file(dir / "output"), "[" + password + "][]\n[0]\n");
    }
}

TEST(ImageHelpers, ReadsWhatVirshAndLvsPrint) {
    const auto vms = images::parse_vm_list(
        " Id   Name   State\n"
        "-----------------------\n"
        " 1    web    running\n"
        " -    db     shut off\n"
        "\n");
    EXPECT_EQ(vms, (std::vector<images::MachineInfo>{{"web", "running"}, {"db", "shut off"}}));
    // Rows count only after the dashed rule, so a table without it gives no machines, rather than
    // a machine called "Name".
    EXPECT_TRUE(images::parse_vm_list("Id Name State\n1 web running\n").empty());

    // The second row is a snapshot with the program's own kel suffix and is left out, so that it
    // is not offered as a volume to back up. The third has too few fields and is skipped.
    const auto volumes = images::parse_lvs(
        "  vg0|root|20.00g|-wi-ao----\n"
        "  vg0|root-kel1a2b3c4d|2.00g|swi-a-s---\n"
        "  vg0|broken\n");
    EXPECT_EQ(volumes, (std::vector<images::MachineInfo>{{"vg0/root", "20.00g"}}));

    // Only rows of device "disk" with a real source remain: the cdrom and the drive without a
    // medium ("-") go. The source is the rest of the line, which keeps the space in "my
    // disk.qcow2".
    const auto disks = images::parse_disks(
        " Type   Device   Target   Source\n"
        "------------------------------------------------\n"
        " file   disk     vda      /var/lib/libvirt/images/my disk.qcow2\n"
        " block  disk     vdb      /dev/vg0/data\n"
        " file   cdrom    sdb      -\n"
        " file   disk     vdc      -\n");
    EXPECT_EQ(disks, (std::vector<images::VmDisk>{{"file", "vda", "/var/lib/libvirt/images/my disk.qcow2"},
                                                  {"block", "vdb", "/dev/vg0/data"}}));

    // A progress display rewrites its line with carriage returns, so one chunk can hold several
    // values and the last one counts. Text without the opening bracket or without a number gives
    // no value, not 0.
    const std::vector<std::pair<std::string, std::optional<double>>> percents = {
        {"    (12.50/100%)", 12.5}, {"\r    (0.00/100%)\r    (100.00/100%)\r", 100.0},
        {"no progress here", std::nullopt}, {"(abc/100%)", std::nullopt}, {"12/100%)", std::nullopt}};
    for (const auto& [line, expected] : percents) {
        SCOPED_TRACE(line);
        EXPECT_EQ(images::qemu_percent(line), expected);
    }
}

TEST(ImageHelpers, NamesOfRunFoldersAndMachineFolders) {
    model::ImageSource source;
    source.temp_dir = " /var/backups/kel/ ";
    // The folder name takes the first 12 hex digits of the run id without hyphens: 3f2a9c1e-77b0
    // becomes 3f2a9c1e77b0. Spaces around the configured folder and its trailing slash are removed
    // before joining.
    EXPECT_EQ(images::server_run_dir(source, "3f2a9c1e-77b0-4c1d-9e2f-0a1b2c3d4e5f"),
              "/var/backups/kel/kel-data-3f2a9c1e77b0");

    EXPECT_EQ(images::folder_name("web"), "web");
    EXPECT_EQ(images::folder_name("my_vm"), "my_vm");
    EXPECT_EQ(images::folder_name("vg0/root"), "vg0-root");
    // Names that would share one folder stay apart, and keep their folder on every run.
    const std::vector<std::pair<std::string, std::string>> apart = {{"my vm", "my_vm"}, {"vg0/a-b", "vg0-a/b"},
                                                                    {".web", "web"}, {"a/b/c", "a-b/c"}};
    for (const auto& [one, other] : apart) {
        SCOPED_TRACE(one);
        EXPECT_NE(images::folder_name(one), images::folder_name(other));
        EXPECT_EQ(images::folder_name(one), images::folder_name(one));
        EXPECT_EQ(images::folder_name(one).find('/'), std::string::npos);
    }
    EXPECT_TRUE(images::folder_name("my vm").starts_with("my_vm-"));

    EXPECT_FALSE(images::refuse_entry("web").has_value());
    // Entries end up in commands, so line breaks, NUL bytes and a leading dash, which tools would
    // read as an option, are refused along with blank names. The explicit length of 3 is needed
    // because the literal would otherwise end at its NUL.
    const std::vector<std::string> refused = {"", "  ", "web\nrm -rf /", std::string("a\0b", 3), "--help"};
    for (const auto& bad : refused) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(images::refuse_entry(bad).has_value());
    }
}

// The record answers only what this program names and makes, of this server, and of runs not going.
TEST(ImageHelpers, TheHostRecordAnswersWhatThisInstallationMadeOnly) {
    using images::Made;
    const std::string run = "0a1b2c3d-77b0-4c1d-9e2f-0a1b2c3d4e5f";
    // The accepted paths show the four shapes: a run folder, a volume snapshot, an overlay beside
    // a file disk, and an overlay in the temporary folder for a disk that is not a file. The
    // refused ones break one rule each, such as a relative path, an empty run id, a line break or
    // a name that starts with a dash.
    const std::vector<std::pair<Made, bool>> cases = {
        {{.kind = Made::Kind::folder, .run_id = run, .path = "/var/tmp/kel-data-0a1b2c3d77b0"}, true},
        {{.kind = Made::Kind::snapshot, .run_id = run, .path = "vg0/root-kel0a1b2c3d", .machine = "vg0/root"}, true},
        {{.kind = Made::Kind::overlay, .run_id = run, .path = "/images/web.qcow2.kel-0a1b2c3d", .machine = "web",
          .disk = "vda"},
         true},
        {{.kind = Made::Kind::overlay, .run_id = run, .path = "/var/tmp/kel-overlay-0a1b2c3d-web-vdb.qcow2",
          .machine = "web"},
         true},
        // An edited record cannot name what this program never makes, nor leave the folder it names.
        {{.kind = Made::Kind::folder, .run_id = run, .path = "/var/tmp"}, false},
        {{.kind = Made::Kind::folder, .run_id = run, .path = "/var/tmp/kel-data-x/../../etc"}, false},
        {{.kind = Made::Kind::folder, .run_id = run, .path = "var/tmp/kel-data-0a1b2c3d77b0"}, false},
        {{.kind = Made::Kind::folder, .run_id = "", .path = "/var/tmp/kel-data-0a1b2c3d77b0"}, false},
        {{.kind = Made::Kind::folder, .run_id = run, .path = "/var/tmp/kel-data-a\n/etc"}, false},
        {{.kind = Made::Kind::overlay, .run_id = run, .path = "/etc/shadow", .machine = "web"}, false},
        {{.kind = Made::Kind::overlay, .run_id = run, .path = "/images/web.kel-1", .machine = "--help"}, false},
        {{.kind = Made::Kind::snapshot, .run_id = run, .path = "vg0/-root", .machine = "vg0/root"}, false},
        {{.kind = Made::Kind::snapshot, .run_id = run, .path = "vg0/a/b", .machine = "vg0/root"}, false},
    };
    for (const auto& [made, kept] : cases) {
        SCOPED_TRACE(made.path);
        // The line is written by the program's own writer, so a refusal comes from the reader's
        // check of the entry and not from a malformed line. An entry that passes must still be
        // invisible to another server.
        const auto line = images::host_record_line("host:22", made);
        EXPECT_EQ(images::read_host_record(line + "\n", {"host:22"}).size(), kept ? 1u : 0u);
        EXPECT_TRUE(images::read_host_record(line + "\n", {"other:22"}).empty());
    }

    test::TempDir dir;
    // Both objects work on one file and differ only in the server they answer for. The same folder
    // is noted under both, which shows below that striking it for one server leaves the other's
    // line alone.
    const images::HostRecord record(dir / "record", "host:22");
    const images::HostRecord other(dir / "record", "other:22");
    const Made folder = cases[0].first;
    const Made going{.kind = Made::Kind::folder, .run_id = "feedf00d", .path = "/var/tmp/kel-data-feedf00d"};
    ASSERT_TRUE(record.note(folder).has_value());
    ASSERT_TRUE(record.note(going).has_value());
    ASSERT_TRUE(other.note(folder).has_value());
    // `left` asks this callback whether a run is still in progress and holds back that run's
    // entries. With a callback that says no, as at the end, the entry of feedf00d appears as well.
    const auto running = [](std::string_view id) { return id == "feedf00d"; };
    EXPECT_EQ(record.left(running), std::vector<Made>{folder});
    record.strike(folder);
    EXPECT_TRUE(record.left(running).empty());
    EXPECT_EQ(other.left(running), std::vector<Made>{folder});
    EXPECT_EQ(record.left([](std::string_view) { return false; }), std::vector<Made>{going});
}

// Root on the server removes, merges or deletes only what the entry's own run would have made there,
// from its run id and the plan's temporary folder, volume and disk: never what merely looks like it.
TEST(ImageHelpers, TheHostRecordIsActedOnOnlyWhereItsRunWouldHaveMadeIt) {
    using images::Made;
    using images::VmDisk;
    model::ImageSource source;
    source.temp_dir = "/var/tmp/kel/";
    const std::string run = "0a1b2c3d-77b0-4c1d-9e2f-0a1b2c3d4e5f";
    // The kind of disk decides where an overlay belongs: beside the image for a file, but in the
    // plan's temporary folder for a block device, where /dev is no place for a new file.
    const VmDisk file{"file", "vda", "/images/web.qcow2"};
    const VmDisk block{"block", "vdb", "/dev/vg0/web-data"};
    const auto folder = [&](std::string id, std::string path) {
        return Made{.kind = Made::Kind::folder, .run_id = std::move(id), .path = std::move(path)};
    };
    const auto snapshot = [&](std::string path, std::string volume = "vg0/root") {
        return Made{.kind = Made::Kind::snapshot, .run_id = run, .path = std::move(path), .machine = std::move(volume)};
    };
    const auto overlay = [&](std::string path, std::string disk) {
        return Made{.kind = Made::Kind::overlay, .run_id = run, .path = std::move(path), .machine = "web",
                    .disk = std::move(disk)};
    };
    struct Case {
        std::string name;
        Made made;
        VmDisk below;
        bool exact;
    };
    // The expected names carry the first 8 digits of the run id for snapshots and overlays and the
    // first 12 for folders. The id itself must have the form this program gives: "notes2026dec"
    // would match its folder by digits alone and is still refused. An empty disk name marks an
    // overlay already merged back, so the path has to match the disk below it.
    const std::vector<Case> cases = {
        {"the run's folder", folder(run, "/var/tmp/kel/kel-data-0a1b2c3d77b0"), {}, true},
        {"a folder of that name outside the temporary folder", folder(run, "/var/kel-data-0a1b2c3d77b0"), {}, false},
        {"a folder of another run", folder(run, "/var/tmp/kel/kel-data-feedf00d77b0"), {}, false},
        {"the user's folder, for a run id this program never gives", folder("notes2026dec", "/var/tmp/kel/kel-data-notes2026dec"),
         {}, false},
        {"the run's snapshot", snapshot("vg0/root-kel0a1b2c3d"), {}, true},
        {"a user's snapshot of the volume", snapshot("vg0/root-kelbackup01"), {}, false},
        {"the run's name in another group", snapshot("vg1/root-kel0a1b2c3d"), {}, false},
        {"the run's name for another volume", snapshot("vg0/home-kel0a1b2c3d"), {}, false},
        {"the run's overlay of a file disk", overlay("/images/web.qcow2.kel-0a1b2c3d", "vda"), file, true},
        {"the same, merged back", overlay("/images/web.qcow2.kel-0a1b2c3d", ""), file, true},
        {"the run's overlay of a block disk", overlay("/var/tmp/kel/kel-overlay-0a1b2c3d-web-vdb.qcow2", "vdb"), block, true},
        {"a user's snapshot file of the disk", overlay("/images/web.qcow2.snap1", "vda"), file, false},
        {"a file beside a disk of another name", overlay("/etc/ssh/sshd_config.kel-old", ""), file, false},
        {"the run's name on another file", overlay("/etc/ssh/sshd_config.kel-0a1b2c3d", ""), file, false},
        {"an overlay of another disk", overlay("/images/web.qcow2.kel-0a1b2c3d", "vdb"), file, false},
        {"a block overlay in another folder", overlay("/tmp/kel-overlay-0a1b2c3d-web-vdb.qcow2", "vdb"), block, false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // The path is worked out anew from the run id, the plan and the disk, and the noted one is
        // only compared with it. The record can therefore confirm a path but never supply one.
        EXPECT_EQ(images::derived_path(item.made, source, item.below) == item.made.path, item.exact);
    }

    // This check goes by the form of the name alone, without a run to compare with. The suffix
    // must be 8 hex digits, so "usersnap" fails despite its 8 letters, and there must be a file
    // name in front of it.
    EXPECT_TRUE(images::overlay_named("/images/web.qcow2.kel-0a1b2c3d"));
    EXPECT_TRUE(images::overlay_named("/var/tmp/kel-overlay-0a1b2c3d-web-vdb.qcow2"));
    for (const std::string other : {"/images/web.qcow2.snap1", "/images/web.qcow2.kel-usersnap", "/images/web.qcow2",
                                    "/images/.kel-0a1b2c3d", "/var/tmp/kel-overlay-web-vdb.qcow2"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(images::overlay_named(other));
    }
}

// What is kept per server follows its pinned host key, whatever address reached it: a connection whose
// address was edited, or a second one written differently, finds what the first noted.
TEST(ImageHelpers, TheHostRecordFollowsTheServerNotItsAddress) {
    using images::Made;
    const std::string ed = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIK";
    const std::string rsa = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQAB";
    // One key has to stand for the server, and the choice must not depend on the order of the
    // lines: ed25519 is taken before rsa wherever it stands. Without any key the result is empty.
    EXPECT_EQ(ssh::pinned_key("127.0.0.1 " + rsa + "\n127.0.0.1 " + ed + "\n"), ed);
    EXPECT_EQ(ssh::pinned_key("# saved\n[localhost]:2222 " + ed + " host\nlocalhost " + rsa + "\n"), ed);
    EXPECT_EQ(ssh::pinned_key("10.0.0.5 " + rsa + "\n"), rsa);
    EXPECT_EQ(ssh::pinned_key("# nothing\n"), "");

    test::TempDir dir;
    const auto file = dir / "record";
    const Made killed{.kind = Made::Kind::snapshot, .run_id = "0a1b2c3d-77b0-4c1d-9e2f-0a1b2c3d4e5f",
                      .path = "vg0/root-kel0a1b2c3d", .machine = "vg0/root"};
    const Made later{.kind = Made::Kind::folder, .run_id = "feedf00d-77b0-4c1d-9e2f-0a1b2c3d4e5f",
                     .path = "/var/tmp/kel-data-feedf00d77b0"};
    // Noted by the previous version under the address as typed.
    test::write_file(file, images::host_record_line("127.0.0.1:22", killed) + "\n");
    // The second argument is the name new lines are written under; the third lists further names
    // whose lines are read as well. Here that joins what was noted by address with what is noted
    // by key.
    const images::HostRecord record(file, "key " + ed, {"127.0.0.1:22"});
    const auto none = [](std::string_view) { return false; };
    EXPECT_EQ(record.left(none), std::vector<Made>{killed});
    ASSERT_TRUE(record.note(later).has_value());
    EXPECT_NE(test::read_file(file).find(images::host_record_line("key " + ed, later)), std::string::npos);
    // Under another address now: the key still finds what it noted.
    EXPECT_EQ(images::HostRecord(file, "key " + ed, {"localhost:22"}).left(none), std::vector<Made>{later});
    // Striking has to cover the additional names too: `killed` is filed under the address, and if
    // its line stayed, the file would not disappear.
    record.strike(killed);
    record.strike(later);
    EXPECT_FALSE(std::filesystem::exists(file));
}

// A connection saved again with other keys of the same server still finds what a killed run noted under
// any key it recorded then, or under its address before keys.
TEST(ImageHelpers, TheHostRecordAnswersEveryKeyTheConnectionRecorded) {
    using images::Made;
    const std::string ed = "127.0.0.1 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIK\n";
    const std::string rsa = "127.0.0.1 ssh-rsa AAAAB3NzaC1yc2EAAAADAQAB\n";
    const std::string ecdsa = "127.0.0.1 ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTY\n";
    const auto connection = [](std::optional<std::string> keys, std::string host = "127.0.0.1") {
        return model::Connection{.id = "c1", .name = "host",
                                 .kind = {model::Sftp{.host = std::move(host), .port = 22, .user = "backup",
                                                      .host_keys = std::move(keys)}}};
    };
    struct Case {
        std::string name;
        model::Connection then;
        model::Connection now;
        bool found;
    };
    // `then` is the connection when the entry was noted and `now` the one that looks for it. One
    // key in common is enough, in any order or number. A matching address helps only for entries
    // noted without keys: once a key was recorded, the same address with a different key or with
    // none finds nothing, since another machine may answer there.
    const std::vector<Case> cases = {
        {"one more, stronger key saved", connection(rsa), connection(rsa + ed), true},
        {"one more, weaker key saved", connection(ed), connection(ed + rsa), true},
        {"a third key saved", connection(rsa + ecdsa), connection(rsa + ecdsa + ed), true},
        {"the keys saved in another order", connection(rsa + ed), connection(ed + rsa), true},
        {"keys saved where there were none", connection(std::nullopt), connection(rsa), true},
        {"the key noted then is gone", connection(rsa), connection(ed), false},
        {"another server at the address, without keys", connection(rsa), connection(std::nullopt), false},
        {"another address, no key in common", connection(rsa, "10.0.0.5"), connection(ed, "localhost"), false},
    };
    const Made killed{.kind = Made::Kind::snapshot, .run_id = "0a1b2c3d-77b0-4c1d-9e2f-0a1b2c3d4e5f",
                      .path = "vg0/root-kel0a1b2c3d", .machine = "vg0/root"};
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        test::TempDir dir;
        ASSERT_TRUE(images::host_record(dir / "record", item.then).note(killed).has_value());
        const auto now = images::host_record(dir / "record", item.now);
        EXPECT_EQ(now.left([](std::string_view) { return false; }),
                  item.found ? std::vector<Made>{killed} : std::vector<Made>{});
        now.strike(killed);
        // Striking an entry this connection cannot see must change nothing. The file thus remains
        // where the entry was not found, and goes where it was the only line.
        EXPECT_EQ(std::filesystem::exists(dir / "record"), !item.found);
    }
}

// A record or journal that is not a regular file is refused with a sentence naming it, never waited on or
// read without end.
TEST(ImageHelpers, AHostRecordThatIsNoRegularFileIsRefused) {
    test::TempDir dir;
    // A missing file reads as an empty record and not as an error, otherwise a first run could
    // never start. The fallback "x" tells the two apart.
    EXPECT_EQ(images::read_host_record_file(dir / "missing").value_or("x"), "");
    // Opening a pipe for reading waits until something opens it for writing, so the file type has
    // to be checked without blocking. The test would hang here rather than fail.
    const auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto folder = dir / "folder";
    std::filesystem::create_directory(folder);
    const auto large = dir / "large";
    // Blank lines hold no entry, so only the size, 5 MiB against a limit of 4, can be the reason
    // for refusing this file.
    test::write_file(large, std::string(5 * 1024 * 1024, '\n'));
    const std::vector<std::pair<std::filesystem::path, std::string>> refused = {
        {fifo, "is not a regular file"}, {folder, "is not a regular file"}, {large, "is larger than 4 MiB"}};
    for (const auto& [path, why] : refused) {
        SCOPED_TRACE(path.string());
        const images::HostRecord record(path, "host:22");
        const images::Made made{.kind = images::Made::Kind::folder, .run_id = "0a1b2c3d-77b0-4c1d-9e2f-0a1b2c3d4e5f",
                                .path = "/var/tmp/kel-data-0a1b2c3d77b0"};
        auto noted = record.note(made);
        ASSERT_FALSE(noted.has_value());
        EXPECT_EQ(noted.error().text(), "The image host record " + path.string() + " " + why +
                                            ". Move it away; the next run starts a new one.");
        // `left` has no way to report an error and gives an empty list. A caller that needs to
        // know why must look at the result of `note`, as above.
        EXPECT_TRUE(record.left([](std::string_view) { return false; }).empty());
        // The image sets' journal likewise, so that a run can refuse it before it makes anything.
        const runner::SetJournal journal(path, "place-a", "/backup", "run", [](std::string_view, std::string_view) {
            return true;
        });
        const auto sets = journal.unverified();
        ASSERT_FALSE(sets.has_value());
        EXPECT_EQ(sets.error().display(), "The image sets' journal " + path.string() + " " + why +
                                              ". Move it away; the next run starts a new one.");
    }
    // Refusing must not replace or delete what lies at the path; both are still there after the
    // attempts to write.
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
}

// Only "<root>/<machine folder of the plan>/<stamp>" is ever removed: at, beside or outside the
// destination, or another plan's machine, an entry is refused, for a folder here as for one on a server
// or in a bucket.
TEST(ImageHelpers, TheSetJournalNamesUnverifiedSetsOfThePlanBelowItsDestinationOnly) {
    const std::string key = R"({"kind":"local","path":"/backup"})";
    const std::string run = "2025-01-01T000000Z";
    // The journal leaves it to the plan to say what counts as a set: here one of two machines,
    // with a folder name that is a valid run stamp. A stamp without its Z or with month 13 does
    // not qualify.
    const runner::SetName is_set = [](std::string_view machine, std::string_view name) {
        return (machine == "web" || machine == "db") && images::is_run_stamp(name);
    };
    // A root with or without a trailing slash gives the same result, and a bare "dst:" is joined
    // without a slash. The comparison works on whole path components, which is why "/backupx" is
    // not below "/backup", and doubled slashes or ".." are refused instead of being resolved.
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"/backup", "/backup/web/" + run, true},
        {"/backup/", "/backup/web/" + run, true},
        {"dst:bucket/images", "dst:bucket/images/web/" + run, true},
        {"dst:/srv/backup", "dst:/srv/backup/web/" + run, true},
        {"dst:", "dst:web/" + run, true},
        // At the destination, or beside the sets.
        {"/backup", "/backup", false},
        {"/backup", "/backup/", false},
        {"/backup", "/backup/web", false},
        {"/backup", "/backup/web/" + run + "/vda.qcow2", false},
        {"/backup", "/backup/web/notes", false},
        {"/backup", "/backup/web/2025-01-01T000000", false},
        {"/backup", "/backup/web/2025-13-01T000000Z", false},
        {"/backup", "/backup/other/" + run, false},
        {"dst:bucket/images", "dst:bucket/images", false},
        {"dst:bucket/images", "dst:bucket/images/web", false},
        {"dst:", "dst:web", false},
        // Outside it.
        {"/backup", "/backupx/web/" + run, false},
        {"/backup", "/etc/web/" + run, false},
        {"/backup", "/backup/../etc/" + run, false},
        {"/backup", "/backup/web/../../etc", false},
        {"/backup", "/backup/web\n/etc", false},
        {"/backup", "/backup//web/" + run, false},
        {"dst:bucket/images", "dst:bucket/other/web/" + run, false},
        {"dst:bucket/images", "dst:bucket/imagesx/web/" + run, false},
        // No root: nothing is below it.
        {"", "/backup/web/" + run, false},
        {"", "dst:bucket/images/web/" + run, false},
    };
    for (const auto& [root, folder, kept] : cases) {
        SCOPED_TRACE(root + " | " + folder);
        const auto text = runner::set_journal_text(key, {folder});
        EXPECT_EQ(runner::read_set_journal(text, key, root, is_set),
                  kept ? std::vector<std::string>{folder} : std::vector<std::string>{});
    }
    const std::string root = "/backup";
    const auto text = runner::set_journal_text(key, {"/backup/web/" + run, "/backup/db/" + run});
    EXPECT_EQ(runner::read_set_journal(text, key, root, is_set),
              (std::vector<std::string>{"/backup/web/" + run, "/backup/db/" + run}));
    // Another destination's journal, a damaged head.
    EXPECT_TRUE(runner::read_set_journal(text, R"({"kind":"local","path":"/other"})", root, is_set).empty());
    EXPECT_TRUE(runner::read_set_journal("{\"destin", key, root, is_set).empty());
    // A line cut by a kill is skipped.
    const auto remote = runner::set_journal_text(key, {"dst:web/" + run, "dst:web/2025-01-02T000000Z"});
    EXPECT_EQ(runner::read_set_journal(remote.substr(0, remote.size() - 4), key, "dst:", is_set),
              std::vector<std::string>{"dst:web/" + run});

}

// The runs of every plan into one destination, however each spells it, note their sets in one journal:
// a folder is one run's, and what a run left is known to the others.
TEST(ImageHelpers, TheSetJournalIsSharedByEveryPlanIntoOneDestination) {
    test::TempDir dir;
    const auto file = dir / "image-sets.journal";
    const std::string s1 = "2025-01-01T000000Z", s2 = "2025-01-02T000000Z";
    const runner::SetName web_and_db = [](std::string_view machine, std::string_view name) {
        return (machine == "web" || machine == "db") && images::is_run_stamp(name);
    };
    const runner::SetName mail_only = [](std::string_view machine, std::string_view name) {
        return machine == "mail" && images::is_run_stamp(name);
    };
    // The place decides which lines belong together, not the spelling of the root or the run.
    // `elsewhere` has the same root as `daily` but another place, and `mail` shares the place but
    // accepts other machines.
    runner::SetJournal daily(file, "place-a", "/backup", "run-daily", web_and_db);
    runner::SetJournal weekly(file, "place-a", "/backup/", "run-weekly", web_and_db);
    runner::SetJournal elsewhere(file, "place-b", "/backup", "run-other", web_and_db);
    runner::SetJournal mail(file, "place-a", "/backup", "run-mail", mail_only);
    // A claim has three outcomes: true when the folder is now this run's, false when another run
    // holds it, and an error when the path is no set of this plan. The caller may write into the
    // folder only after true.
    ASSERT_EQ(daily.claim("/backup/web/" + s1), true);
    EXPECT_EQ(weekly.claim("/backup/web/" + s1), false);
    ASSERT_EQ(weekly.claim("/backup/web/" + s2), true);
    EXPECT_EQ(elsewhere.claim("/backup/web/" + s1), true);
    EXPECT_FALSE(daily.claim("/backup/web").has_value());
    EXPECT_FALSE(daily.claim("/backup/web/notes").has_value());
    // A plan of other machines keeps its line through the others' changes, and sees none of theirs.
    ASSERT_EQ(mail.claim("/backup/mail/" + s1), true);
    EXPECT_EQ(mail.unverified(), std::vector<std::string>{"/backup/mail/" + s1});
    // `unverified` covers the sets of all runs into the place, in progress or not, as far as the
    // plan's machines reach. `left` narrows that to runs which have ended.
    EXPECT_EQ(daily.unverified(), (std::vector<std::string>{"/backup/web/" + s1, "/backup/web/" + s2}));
    EXPECT_EQ(elsewhere.unverified(), std::vector<std::string>{"/backup/web/" + s1});
    // Only what runs no longer in progress left is theirs to remove.
    const auto daily_runs = [](std::string_view id) { return id == "run-daily"; };
    EXPECT_EQ(daily.left(daily_runs), std::vector<std::string>{"/backup/web/" + s2});
    // The set was claimed by the weekly run, yet the daily one may settle it: settling goes by
    // destination and folder, so that any later run can clear up after a killed one.
    daily.settle("/backup/web/" + s2);
    EXPECT_TRUE(daily.left(daily_runs).empty());
    EXPECT_EQ(weekly.unverified(), std::vector<std::string>{"/backup/web/" + s1});
    EXPECT_EQ(mail.left(daily_runs), std::vector<std::string>{"/backup/mail/" + s1});
    mail.settle("/backup/mail/" + s1);

    // One plan's journal of an earlier version: its sets below the destination are left by an ended run.
    const std::string key = R"({"kind":"local","path":"/backup"})";
    const auto older = dir / "plan.image-sets";
    const auto nobody = [](std::string_view) { return false; };
    // Only the first folder lies below the destination. The entry under /etc must be lost while
    // folding in, or it would later be offered for removal.
    test::write_file(older, runner::set_journal_text(key, {"/backup/db/" + s1, "/etc/db/" + s1}));
    ASSERT_TRUE(weekly.fold_in(older, key).has_value());
    EXPECT_FALSE(std::filesystem::exists(older));
    // The folded-in entry belongs to no run in progress and is reported at once, while web/s1
    // stays hidden because run-daily still counts as running.
    EXPECT_EQ(daily.left(daily_runs), std::vector<std::string>{"/backup/db/" + s1});
    // A journal for another destination adds nothing, but its file is removed all the same, so
    // that it is not looked at again on the next run.
    test::write_file(older, runner::set_journal_text(R"({"kind":"local","path":"/other"})", {"/backup/db/" + s2}));
    ASSERT_TRUE(weekly.fold_in(older, key).has_value());
    EXPECT_FALSE(std::filesystem::exists(older));
    EXPECT_EQ(daily.left(nobody), (std::vector<std::string>{"/backup/web/" + s1, "/backup/db/" + s1}));

    const auto noted = daily.unverified();
    ASSERT_TRUE(noted.has_value());
    // The file disappears only when no place has a line in it. The mail entry was settled further
    // up and the one of `place-b` follows here; forgetting either would make the last check fail.
    for (const auto& folder : *noted) weekly.settle(folder);
    elsewhere.settle("/backup/web/" + s1);
    EXPECT_FALSE(std::filesystem::exists(file));
}

// Local folders whose names differ only in letter case are two destinations in the journal: a plan into one
// never removes or skips a set of the other. What an earlier version noted under the case-folded name stays
// the folder's where no other folder is spelt so ignoring case.
TEST(ImageHelpers, TheSetJournalKeepsTheLetterCaseOfLocalFolders) {
    test::TempDir dir;
    const auto file = dir / "image-sets.journal";
    const std::string s1 = "2025-01-01T000000Z";
    const runner::SetName web = [](std::string_view machine, std::string_view name) {
        return machine == "web" && images::is_run_stamp(name);
    };
    // The first name is the one new lines are written under. The rest are passed on as additional
    // names to read, so the journal also finds lines noted under another identity of the folder.
    const auto journal_into = [&](const std::string& folder, std::string run) {
        auto names = local_folder_names(folder);
        std::string name = names.front();
        names.erase(names.begin());
        return runner::SetJournal(file, std::move(name), folder, std::move(run), web, std::move(names));
    };
    const std::string upper = (dir / "Backup").string(), lower = (dir / "backup").string(),
                      solo = (dir / "Solo").string();
    // This needs a file system that distinguishes letter case; elsewhere the first two paths would
    // be one folder and the test would not hold.
    for (const auto& folder : {upper, lower, solo}) std::filesystem::create_directory(folder);
    auto into_upper = journal_into(upper, "run-upper");
    auto into_lower = journal_into(lower, "run-lower");
    ASSERT_EQ(into_lower.claim(lower + "/web/" + s1), true);
    EXPECT_EQ(into_upper.claim(upper + "/web/" + s1), true);
    const auto ended = [](std::string_view) { return false; };
    EXPECT_EQ(into_upper.left(ended), std::vector<std::string>{upper + "/web/" + s1});
    EXPECT_EQ(into_lower.left(ended), std::vector<std::string>{lower + "/web/" + s1});
    into_upper.settle(upper + "/web/" + s1);
    EXPECT_EQ(into_lower.unverified(), std::vector<std::string>{lower + "/web/" + s1});
    into_lower.settle(lower + "/web/" + s1);
    EXPECT_FALSE(std::filesystem::exists(file));

    // Lines of an earlier version, noted under the folder's identity with its case folded.
    const auto earlier = [&](const std::string& folder) {
        const auto key = repository_identity(model::Place{model::LocalFolder{folder}}, std::nullopt, nullptr);
        json::Ordered line;
        line["destination"] = key;
        // An empty run id matches no run in progress, so the entry counts as left behind. The set
        // is stored relative to the destination, which lets each reader put its own root in front.
        line["run"] = "";
        line["set"] = "web/" + s1;
        test::write_file(file, json::dump_compact(line) + "\n");
    };
    auto into_solo = journal_into(solo, "run-solo");
    earlier(solo);
    EXPECT_EQ(into_solo.left(ended), std::vector<std::string>{solo + "/web/" + s1});
    into_solo.settle(solo + "/web/" + s1);
    EXPECT_FALSE(std::filesystem::exists(file));
    // Which of two folders such a line was of cannot be told: neither takes it.
    earlier(upper);
    EXPECT_TRUE(into_upper.left(ended).empty());
    EXPECT_TRUE(into_lower.left(ended).empty());
    // Neither journal sees the line, so neither can settle it. It has to be removed by hand to
    // give the loop below an empty start.
    std::filesystem::remove(file);

    // Other spellings of one folder read its lines, and only its.
    std::filesystem::create_directory_symlink(upper, dir / "link");
    for (const auto& spelling : {upper + "/", lower + "/../Backup", (dir / "link").string(), upper + "/./"}) {
        SCOPED_TRACE(spelling);
        auto into_spelling = journal_into(spelling, "run-spelling");
        // Joined as a run joins its destination and the set's name.
        ASSERT_EQ(into_spelling.claim(remotes::join(remotes::join(spelling, "web"), s1)), true);
        // The set was claimed through another spelling but comes back in the form of the reader's
        // own root. Settling it through `into_upper` then empties the file, which shows that there
        // was one entry and not two.
        EXPECT_EQ(into_upper.left(ended), std::vector<std::string>{upper + "/web/" + s1});
        EXPECT_TRUE(into_lower.left(ended).empty());
        into_upper.settle(upper + "/web/" + s1);
        EXPECT_FALSE(std::filesystem::exists(file));
    }
}

// What a clean-up left on the server is in the run's message, and a run that left something is no success.
TEST(ImageHelpers, TheRunSaysWhatItLeftOnTheServer) {
    test::AppFixture fixture;
    model::SyncJob job;
    job.id = "plan";
    model::Target target;
    target.id = "main";
    const std::string left = "/var/tmp/kel/kel-data-3f2a9c1e77b0 is left on the server (Cleaning up failed: rm: "
                             "cannot remove: Permission denied); remove it there.";
    struct Case {
        std::string name;
        bool cancelled;
        std::vector<std::string> failures;
        std::vector<std::string> left;
        model::RunStatus status;
        std::string message;
    };
    // The status follows the most serious event: cancelled before failed, failed before warning,
    // and a leftover alone turns success into a warning. The leftover text is appended last in
    // each case, while the "Packed and copied" sentence is absent after a failure or a
    // cancellation.
    const std::vector<Case> cases = {
        {"packed and clean", false, {}, {}, model::RunStatus::completed, "Packed and copied 1 image set(s) (0 B). Verified."},
        {"packed, folder left", false, {}, {left}, model::RunStatus::warning,
         "Packed and copied 1 image set(s) (0 B). Verified. " + left},
        {"failed, folder left", false, {"web: Reading web failed: no"}, {left}, model::RunStatus::failed,
         "web: Reading web failed: no " + left},
        {"cancelled, folder left", true, {}, {left}, model::RunStatus::cancelled, "Cancelled. " + left},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        runtime::Cancel cancel;
        if (item.cancelled) cancel.cancel();
        RunContext context(fixture.app.sync_wiring, nullptr, job, target, "run", model::Trigger::manual, 1, cancel);
        images::RunTotals totals;
        totals.failures = item.failures;
        totals.left = item.left;
        const auto record = images::summary(context, 1, totals);
        EXPECT_EQ(record.status, item.status);
        EXPECT_EQ(record.message, item.message);
    }
}

TEST(ImageHelpers, ExpiredRunsKeepTheNewest) {
    // Five of the eight names are valid stamps, with or without a trailing slash. The others,
    // among them month 13 and the stamp without Z, are neither counted nor returned, so they are
    // never deleted as old runs. Keeping 3 of the 5 leaves the two oldest, given without the
    // slash.
    const std::vector<std::string> listed = {"2025-01-03T000000Z/", "notes/", "2025-01-01T000000Z/",
                                             "2025-01-01T000000/", "2025-01-04T000000Z/", "2025-01-02T000000Z/",
                                             "2025-13-01T000000Z/", "2025-01-05T000000Z"};
    EXPECT_EQ(images::expired_runs(listed, 3),
              (std::vector<std::string>{"2025-01-01T000000Z", "2025-01-02T000000Z"}));
    EXPECT_EQ(images::expired_runs(listed, 5), std::vector<std::string>{});
    EXPECT_EQ(images::expired_runs(listed, 0).size(), 5u);
}

TEST(ImageHelpers, LocalChecksumListsAndThePackingTask) {
    test::TempDir dir;
    EXPECT_TRUE(images::write_local_checksums(dir.path()).has_value());
    // An empty folder still gets a checksum file, holding just a line break, so that its presence
    // can be relied on.
    EXPECT_EQ(test::read_file(dir / "SHA256SUMS"), "\n");
    test::write_file(dir / "b.qcow2", "abc");
    test::write_file(dir / "a.txt", "");
    // The old list must be replaced and must not appear in the new one: its own checksum would be
    // wrong as soon as it was written. The entries are sorted by name, in the format that
    // sha256sum reads.
    test::write_file(dir / "SHA256SUMS", "old");
    ASSERT_TRUE(images::write_local_checksums(dir.path()).has_value());
    EXPECT_EQ(test::read_file(dir / "SHA256SUMS"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  a.txt\n"
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad  b.qcow2\n");

    // Exactly the disk's size finishes the image; a stream cut short is refused.
    auto whole = images::spawn_writer(dir / "whole.qcow2", 100000);
    EXPECT_TRUE(whole.queue->push(std::string(60000, 'x')));
    EXPECT_TRUE(whole.queue->push(std::string(40000, 'y')));
    whole.queue->close_sending();
    EXPECT_GT(whole.result.get().value_or(0), 0u);

    auto cut = images::spawn_writer(dir / "cut.qcow2", 100000);
    EXPECT_TRUE(cut.queue->push(std::string(70000, 'x')));
    cut.queue->close_sending();
    EXPECT_EQ(cut.result.get().error().text(), "the disk ended after 70000 of 100000 bytes");

    // A writer that cannot start closes its queue: the sender learns at its next block.
    auto failed = images::spawn_writer(dir / "missing" / "x.qcow2", 10);
    // Fetching the result first makes sure that the writer has given up and closed its queue. A
    // push before that could still be accepted, and the check below would depend on timing.
    EXPECT_FALSE(failed.result.get().has_value());
    EXPECT_FALSE(failed.queue->push("data"));
}

TEST(ImageHelpers, OpenStackAnswers) {
    // The version is added only where the address lacks it, so /v3 does not appear twice.
    // Surrounding spaces and the trailing slash are removed first.
    EXPECT_EQ(images::tokens_url(" https://cloud.example/v3/ "), "https://cloud.example/v3/auth/tokens");
    EXPECT_EQ(images::tokens_url("https://cloud.example/identity"), "https://cloud.example/identity/v3/auth/tokens");

    const auto catalog = json::Value::parse(R"([
        {"type": "image", "endpoints": [{"interface": "public", "region_id": "one", "url": "https://img/"}]},
        {"type": "compute", "endpoints": [
            {"interface": "internal", "region_id": "one", "url": "https://internal"},
            {"interface": "public", "region_id": "two", "url": "https://two//"},
            {"interface": "public", "region": "one", "url": "https://one"}]}])");
    // Without a region the first public endpoint wins, which is region two here because the
    // internal one is passed over. The region may be given as either "region_id" or "region", and
    // trailing slashes are cut so that paths can be appended.
    EXPECT_EQ(images::catalog_endpoint(catalog, "compute", ""), "https://two");
    EXPECT_EQ(images::catalog_endpoint(catalog, "compute", "one"), "https://one");
    EXPECT_EQ(images::catalog_endpoint(catalog, "network", ""), std::nullopt);

    EXPECT_EQ(images::api_error("Finding the instance", 404,
                                R"({"itemNotFound": {"message": "Instance could not be found", "code": 404}})")
                  .text(),
              "Finding the instance failed (404 Not Found): Instance could not be found");
    // The body is 6 + 294 = 300 characters long and not JSON, so it is quoted as it stands but cut
    // to 200. This keeps a whole error page out of the message.
    const std::string html = "<html>" + std::string(294, 'x');
    EXPECT_EQ(images::api_error("Signing in", 500, html).text(),
              "Signing in failed (500 Internal Server Error): " + html.substr(0, 200));

    EXPECT_TRUE(images::looks_like_id("3f2a9c1e-77b0-4c1d-9e2f-0a1b2c3d4e5f"));
    EXPECT_FALSE(images::looks_like_id("3f2a9c1e-77b0-4c1d-9e2f-0a1b2c3d4e5g"));
    // The check looks at length and characters, 36 of hex digits or hyphens, and not at where the
    // hyphens stand. A name of this form would therefore be taken for an id.
    EXPECT_TRUE(images::looks_like_id(std::string(36, '-')));
    EXPECT_EQ(images::regex_escape("web.1 (old)"), "web\\.1 \\(old\\)");
}

}  // namespace
