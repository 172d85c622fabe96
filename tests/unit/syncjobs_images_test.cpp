#include <sys/stat.h>

#include <gtest/gtest.h>

#include "syncjobs/rclone/copy_journal.hpp"
#include "syncjobs/images/image_hosts.hpp"
#include "syncjobs/images/image_run.hpp"
#include "syncjobs/images/images.hpp"
#include "syncjobs/images/ssh.hpp"
#include "app_fixture.hpp"
#include "test_support.hpp"

namespace {

using namespace syncjobs;

TEST(SshHelpers, QuotingWrappingAndErrorSentences) {
    EXPECT_EQ(ssh::quote("it's"), "'it'\\''s'");
    EXPECT_EQ(ssh::quote(""), "''");
    EXPECT_EQ(ssh::quote("a b;$(x)"), "'a b;$(x)'");

    using Wrapped = std::pair<std::string, std::optional<std::string>>;
    EXPECT_EQ(ssh::privileged_command("cat /etc/hostname", false, "pw"), Wrapped("cat /etc/hostname", std::nullopt));
    EXPECT_EQ(ssh::privileged_command("cat /etc/hostname", true, std::nullopt),
              Wrapped("sudo -n cat /etc/hostname", std::nullopt));
    // With a password, the shell takes its line off standard input before sudo runs, and sudo gets it from
    // its askpass helper, through a pipe the command never has, only if it asks.
    EXPECT_EQ(ssh::privileged_command("cat '/etc/host name'", true, "pw"),
              Wrapped("IFS= read -r p && printf '%s\\n' \"$p\" | sh -c '(exec </dev/null; "
                      "SUDO_ASKPASS=\"$(command -v cat)\" LC_ALL=C sudo -A -p \"/proc/$$/fd/0\" "
                      "cat '\\''/etc/host name'\\''); exit $?'",
                      "pw\n"));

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

    EXPECT_EQ(ssh::known_keys("# comment\n\n127.0.0.1 ssh-ed25519\n"
                              "[127.0.0.1]:2222 ssh-ed25519 AAAAC3Nza comment here\n"),
              std::vector<std::string>{"ssh-ed25519 AAAAC3Nza"});
    EXPECT_TRUE(ssh::known_keys("").empty());
}

TEST(ImageHelpers, ReadsWhatVirshAndLvsPrint) {
    const auto vms = images::parse_vm_list(
        " Id   Name   State\n"
        "-----------------------\n"
        " 1    web    running\n"
        " -    db     shut off\n"
        "\n");
    EXPECT_EQ(vms, (std::vector<images::MachineInfo>{{"web", "running"}, {"db", "shut off"}}));
    EXPECT_TRUE(images::parse_vm_list("Id Name State\n1 web running\n").empty());

    const auto volumes = images::parse_lvs(
        "  vg0|root|20.00g|-wi-ao----\n"
        "  vg0|root-kel1a2b3c4d|2.00g|swi-a-s---\n"
        "  vg0|broken\n");
    EXPECT_EQ(volumes, (std::vector<images::MachineInfo>{{"vg0/root", "20.00g"}}));

    const auto disks = images::parse_disks(
        " Type   Device   Target   Source\n"
        "------------------------------------------------\n"
        " file   disk     vda      /var/lib/libvirt/images/my disk.qcow2\n"
        " block  disk     vdb      /dev/vg0/data\n"
        " file   cdrom    sdb      -\n"
        " file   disk     vdc      -\n");
    EXPECT_EQ(disks, (std::vector<images::VmDisk>{{"file", "vda", "/var/lib/libvirt/images/my disk.qcow2"},
                                                  {"block", "vdb", "/dev/vg0/data"}}));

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
        const auto line = images::host_record_line("host:22", made);
        EXPECT_EQ(images::read_host_record(line + "\n", "host:22").size(), kept ? 1u : 0u);
        EXPECT_TRUE(images::read_host_record(line + "\n", "other:22").empty());
    }

    test::TempDir dir;
    const images::HostRecord record(dir / "record", "host:22");
    const images::HostRecord other(dir / "record", "other:22");
    const Made folder = cases[0].first;
    const Made going{.kind = Made::Kind::folder, .run_id = "feedf00d", .path = "/var/tmp/kel-data-feedf00d"};
    ASSERT_TRUE(record.note(folder).has_value());
    ASSERT_TRUE(record.note(going).has_value());
    ASSERT_TRUE(other.note(folder).has_value());
    const auto running = [](std::string_view id) { return id == "feedf00d"; };
    EXPECT_EQ(record.left(running), std::vector<Made>{folder});
    record.strike(folder);
    EXPECT_TRUE(record.left(running).empty());
    EXPECT_EQ(other.left(running), std::vector<Made>{folder});
    EXPECT_EQ(record.left([](std::string_view) { return false; }), std::vector<Made>{going});
}

// Only "<root>/<machine folder>/<stamp>" is ever removed: at, beside or outside the destination, an
// entry is refused, for a folder here as for one on a server or in a bucket.
TEST(ImageHelpers, TheSetJournalNamesUnverifiedSetsBelowItsDestinationOnly) {
    const std::string key = R"({"kind":"local","path":"/backup"})";
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"/backup", "/backup/web/2025-01-01T000000Z", true},
        {"/backup/", "/backup/web/2025-01-01T000000Z", true},
        {"dst:bucket/images", "dst:bucket/images/web/2025-01-01T000000Z", true},
        {"dst:/srv/backup", "dst:/srv/backup/web/2025-01-01T000000Z", true},
        {"dst:", "dst:web/2025-01-01T000000Z", true},
        // At the destination, or beside the sets.
        {"/backup", "/backup", false},
        {"/backup", "/backup/", false},
        {"/backup", "/backup/web", false},
        {"/backup", "/backup/web/2025-01-01T000000Z/vda.qcow2", false},
        {"dst:bucket/images", "dst:bucket/images", false},
        {"dst:bucket/images", "dst:bucket/images/web", false},
        {"dst:", "dst:web", false},
        // Outside it.
        {"/backup", "/backupx/web/1", false},
        {"/backup", "/etc/web/1", false},
        {"/backup", "/backup/../etc/1", false},
        {"/backup", "/backup/web/../../etc", false},
        {"/backup", "/backup/web\n/etc", false},
        {"/backup", "/backup//web/1", false},
        {"dst:bucket/images", "dst:bucket/other/web/1", false},
        {"dst:bucket/images", "dst:bucket/imagesx/web/1", false},
        // No root: nothing is below it.
        {"", "/backup/web/1", false},
        {"", "dst:bucket/images/web/1", false},
    };
    for (const auto& [root, folder, kept] : cases) {
        SCOPED_TRACE(root + " | " + folder);
        const auto text = runner::set_journal_text(key, {folder});
        EXPECT_EQ(runner::read_set_journal(text, key, root), kept ? std::vector<std::string>{folder}
                                                                  : std::vector<std::string>{});
    }
    const std::string root = "/backup";
    const auto text = runner::set_journal_text(key, {"/backup/web/2025-01-01T000000Z", "/backup/db/2025-01-01T000000Z"});
    EXPECT_EQ(runner::read_set_journal(text, key, root),
              (std::vector<std::string>{"/backup/web/2025-01-01T000000Z", "/backup/db/2025-01-01T000000Z"}));
    // Another destination's journal, a damaged head.
    EXPECT_TRUE(runner::read_set_journal(text, R"({"kind":"local","path":"/other"})", root).empty());
    EXPECT_TRUE(runner::read_set_journal("{\"destin", key, root).empty());
    // A line cut by a kill is skipped.
    const auto remote = runner::set_journal_text(key, {"dst:web/1", "dst:web/2"});
    EXPECT_EQ(runner::read_set_journal(remote.substr(0, remote.size() - 4), key, "dst:"),
              std::vector<std::string>{"dst:web/1"});

    // Noted sets outlive the run that noted them, until they are settled.
    test::TempDir dir;
    const auto file = dir / "sets";
    {
        runner::SetJournal journal(file, key, root);
        EXPECT_TRUE(journal.unverified().empty());
        ASSERT_TRUE(journal.add("/backup/web/1").has_value());
        ASSERT_TRUE(journal.add("/backup/db/1").has_value());
        journal.settle("/backup/db/1");
    }
    runner::SetJournal next(file, key, root);
    EXPECT_EQ(next.unverified(), std::vector<std::string>{"/backup/web/1"});
    EXPECT_TRUE(runner::SetJournal(file, R"({"kind":"local","path":"/other"})", "/other").unverified().empty());
    next.settle("/backup/web/1");
    EXPECT_FALSE(std::filesystem::exists(file));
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
    EXPECT_EQ(test::read_file(dir / "SHA256SUMS"), "\n");
    test::write_file(dir / "b.qcow2", "abc");
    test::write_file(dir / "a.txt", "");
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
    EXPECT_FALSE(failed.result.get().has_value());
    EXPECT_FALSE(failed.queue->push("data"));
}

TEST(ImageHelpers, OpenStackAnswers) {
    EXPECT_EQ(images::tokens_url(" https://cloud.example/v3/ "), "https://cloud.example/v3/auth/tokens");
    EXPECT_EQ(images::tokens_url("https://cloud.example/identity"), "https://cloud.example/identity/v3/auth/tokens");

    const auto catalog = json::Value::parse(R"([
        {"type": "image", "endpoints": [{"interface": "public", "region_id": "one", "url": "https://img/"}]},
        {"type": "compute", "endpoints": [
            {"interface": "internal", "region_id": "one", "url": "https://internal"},
            {"interface": "public", "region_id": "two", "url": "https://two//"},
            {"interface": "public", "region": "one", "url": "https://one"}]}])");
    EXPECT_EQ(images::catalog_endpoint(catalog, "compute", ""), "https://two");
    EXPECT_EQ(images::catalog_endpoint(catalog, "compute", "one"), "https://one");
    EXPECT_EQ(images::catalog_endpoint(catalog, "network", ""), std::nullopt);

    EXPECT_EQ(images::api_error("Finding the instance", 404,
                                R"({"itemNotFound": {"message": "Instance could not be found", "code": 404}})")
                  .text(),
              "Finding the instance failed (404 Not Found): Instance could not be found");
    const std::string html = "<html>" + std::string(294, 'x');
    EXPECT_EQ(images::api_error("Signing in", 500, html).text(),
              "Signing in failed (500 Internal Server Error): " + html.substr(0, 200));

    EXPECT_TRUE(images::looks_like_id("3f2a9c1e-77b0-4c1d-9e2f-0a1b2c3d4e5f"));
    EXPECT_FALSE(images::looks_like_id("3f2a9c1e-77b0-4c1d-9e2f-0a1b2c3d4e5g"));
    EXPECT_TRUE(images::looks_like_id(std::string(36, '-')));
    EXPECT_EQ(images::regex_escape("web.1 (old)"), "web\\.1 \\(old\\)");
}

}  // namespace
