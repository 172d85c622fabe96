/*
 * Packs virtual machines and LVM volumes of the image host over SSH and checks what is left behind
 * on it. A test connects as one of the host's users, has prepare_run_dir make the run folder,
 * calls pack_kvm or pack_lvm, and then looks at the result, the host's logs and its state files
 * directly, since host.dir is reachable from here as a local folder. The machine web, the volume
 * vg0/root and the logs are shared between tests, so a test that changes a disk chain has to put
 * it back. Changing owners and mounting file systems need root.
 */
#include <pwd.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "image_host.hpp"
#include "syncjobs/images/image_hosts.hpp"
#include "core/process.hpp"
#include "syncjobs/rclone/rclone.hpp"
#include "../unit/test_support.hpp"
#include "util/random.hpp"

namespace syncjobs::images {
// Record entries in failures as their lines.
void PrintTo(const Made& made, std::ostream* out) { *out << host_record_line("", made); }
}  // namespace syncjobs::images

namespace {

using namespace syncjobs;
using images::PackedSet;

// Runs a program on this computer, not over SSH. The result is its exit code, or -1 when it could
// not be run or ended without one, so a comparison with 0 also fails for a missing program. A name
// not found on the search path is tried as it is.
int tool(const std::string& program, std::vector<std::string> args, const std::optional<std::filesystem::path>& cwd = {}) {
    process::Command command{.program = rclone::on_search_path(program).value_or(program), .args = std::move(args)};
    command.cwd = cwd;
    auto result = process::run(command, {.limit = std::chrono::seconds(60)});
    return result ? result->code.value_or(-1) : -1;
}

// GoogleTest builds a new object for each test, so source, run_id, record and in_progress start
// afresh, while the files below host.dir and in /dev carry over. The callbacks host_run hands out
// point back to this object, so a HostRun must not outlive its test.
class ImagePackers : public test::images::ImageHostTest {
protected:
    void SetUp() override {
        ImageHostTest::SetUp();
        // The trailing slash and the blanks in the snapshot size are spellings the packers have to
        // accept; tests that keep these defaults put them to use.
        source.temp_dir = (host.dir / "tmp" / util::random_alnum(6)).string() + "/";
        source.snapshot_size = " 1G ";
        source.sudo = true;
        // The first eight characters are fixed, because names on the host are built from them and
        // the tests spell those out: ".kel-1a2b3c4d" on an overlay, "root-kel1a2b3c4d" for a
        // volume's snapshot. The random group tells the run ids of different tests apart.
        run_id = "1a2b3c4d-" + util::random_alnum(4) + "-4c1d-9e2f-0a1b2c3d4e5f";
    }

    images::HostRun host_run(ssh::Ssh& session, const std::filesystem::path& work) {
        // The run folder is worked out from source.temp_dir at this moment, so a test that wants
        // another temporary folder sets it before calling host_run. in_progress, by contrast, is
        // looked up when the run asks, so ids added later count too.
        return images::HostRun{.session = session, .source = source, .run_id = run_id,
                               .run_dir = images::server_run_dir(source, run_id), .work_dir = work, .cancel = {},
                               .report = [this](const std::string& phase, std::uint64_t, std::uint64_t) {
                                   phases.push_back(phase);
                               },
                               .record = record,
                               .in_progress = [this](std::string_view id) { return in_progress.contains(std::string(id)); }};
    }

    ssh::Ssh connect(const std::string& user) {
        // sudo is handed over when connecting. A test that switches source.sudo needs a new
        // session for the change to reach the server.
        auto session = ssh::Ssh::connect(host.connection(user), host.password, source.sudo);
        EXPECT_TRUE(session.has_value()) << (session ? "" : session.error().text());
        return std::move(*session);
    }

    // Gives the whole log at the time of the call. Nothing here empties it, so tests that care
    // about their own calls first note its size, a count or the last position.
    std::string log(const std::string& name) { return test::read_file(host.dir / "state" / name); }

    std::string web_disk(const std::string& target) { return (host.dir / "disks" / ("web-" + target + ".img")).string(); }
    // The file a disk of web runs on, as the host's virsh keeps it.
    std::string top_of(const std::string& target) {
        // The chain file lists the layers of a disk, top first, one path to a line; without the
        // file the machine runs on the disk itself. For "b\na\n" the result is "b".
        const auto chain = host.dir / "state" / ("web." + target + ".overlay");
        if (!std::filesystem::exists(chain)) return web_disk(target);
        const auto text = test::read_file(chain);
        return text.substr(0, text.find('\n'));
    }
    // An external snapshot of web taken on the host by someone else: its user, or another backup.
    void snapshot_on_host(const std::vector<std::pair<std::string, std::string>>& overlays) {
        // With --atomic either all listed disks are switched or none, and --no-metadata leaves no
        // snapshot object behind in libvirt, just the files. The assertion at the end leaves this
        // helper when it fails, not the test that called it.
        std::vector<std::string> args{"-c", "qemu:///system", "snapshot-create-as", "web", "elsewhere",
                                      "--disk-only", "--atomic", "--no-metadata"};
        for (const auto& [target, file] : overlays) {
            args.emplace_back("--diskspec");
            args.push_back(target + ",snapshot=external,file=" + file);
        }
        ASSERT_EQ(tool((host.dir / "bin" / "virsh").string(), args), 0);
    }
    // Puts web back on its own disks, whatever chains a test left.
    void restore_web() {
        // Deletes the layers without merging them, so whatever they hold is dropped and the disk
        // images stay as they are. A disk without a chain file is skipped, which makes a second
        // call harmless. Tests read the tops and chains they want to check before calling this.
        for (const std::string target : {"vda", "vdb"}) {
            const auto chain = host.dir / "state" / ("web." + target + ".overlay");
            if (!std::filesystem::exists(chain)) continue;
            std::istringstream lines(test::read_file(chain));
            for (std::string line; std::getline(lines, line);) std::filesystem::remove(line);
            std::filesystem::remove(chain);
        }
    }

    model::ImageSource source;
    std::string run_id;
    std::vector<std::string> phases;
    test::TempDir data;
    // Has to stay below data: members are initialised in the order they are declared, and the path
    // is taken from that folder. The second value names the server, and a record of another
    // installation has to use the same one to be about the same host.
    images::HostRecord record{data / "image-hosts.record", "127.0.0.1:host"};
    // Run ids that count as still going; what such runs noted must be left alone.
    std::set<std::string> in_progress;
};

// Comparing complete lists is what proves the second half of the name: a snapshot listed as one
// more row would fail the test, where a search for the expected rows would not.
TEST_F(ImagePackers, ListsMachinesAndVolumesButNoSnapshots) {
    auto kvm = connect("kelimg-kvm");
    auto machines = images::list_host(kvm, model::ImagePlatform::kvm);
    ASSERT_TRUE(machines.has_value()) << machines.error().text();
    EXPECT_EQ(*machines, (std::vector<images::MachineInfo>{{"web", "running"}, {"db", "shut off"}}));
    auto lvm = connect("kelimg-lvm");
    auto volumes = images::list_host(lvm, model::ImagePlatform::lvm);
    ASSERT_TRUE(volumes.has_value()) << volumes.error().text();
    EXPECT_EQ(*volumes, (std::vector<images::MachineInfo>{{"vg0/root", "20.00g"}}));

    // Without sudo the LVM tools refuse, and the listing says which step failed.
    source.sudo = false;
    // The sessions above were opened with sudo and keep it, so the refusal needs a session of its
    // own.
    auto plain = connect("kelimg-sudo");
    EXPECT_EQ(images::list_host(plain, model::ImagePlatform::lvm).error().text(),
              "Listing the volumes failed: /dev/mapper/control: open failed: Permission denied");
}

TEST_F(ImagePackers, RefusesATemporaryFolderOthersCouldChange) {
    auto session = connect("kelimg-sudo");
    const auto shared = host.dir / "tmp" / ("shared-" + util::random_alnum(4));
    std::filesystem::create_directories(shared);
    ::chmod(shared.c_str(), 01777);
    // The sticky bit does not excuse the folder: with mode 01777 others cannot delete foreign
    // entries, but they can add their own, and it is refused all the same.
    source.temp_dir = shared.string();
    auto refused = images::prepare_run_dir(session, source, images::server_run_dir(source, run_id), {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().text().starts_with("The temporary folder " + shared.string() +
                                                   " on the server can be changed by other users."));
    // Owned by another user.
    ::chmod(shared.c_str(), 0755);
    // The mode is 0755 by now, so the owner is the one thing left to object to.
    ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(images::prepare_run_dir(session, source, images::server_run_dir(source, run_id), {}).has_value());

    source.temp_dir = "relative/tmp";
    EXPECT_FALSE(images::prepare_run_dir(session, source, "relative/tmp/kel-data-x", {}).has_value());

    source.temp_dir = (host.dir / "tmp" / util::random_alnum(6)).string();
    const auto run_dir = images::server_run_dir(source, run_id);
    // The random folder does not exist yet, so the call has to make it as well as the run folder
    // in it.
    ASSERT_TRUE(images::prepare_run_dir(session, source, run_dir, {}).has_value());
    struct stat info {};
    ASSERT_EQ(::stat(run_dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // A run folder that is already there was not made by this run.
    EXPECT_FALSE(images::prepare_run_dir(session, source, run_dir, {}).has_value());
}

TEST_F(ImagePackers, RefusesATemporaryFolderBelowAFolderOthersCouldChangeAndWritesNothing) {
    namespace fs = std::filesystem;
    auto session = connect("kelimg-sudo");
    const passwd* other = ::getpwnam("kelimg-pw");
    ASSERT_NE(other, nullptr);
    // getpwnam may return the same static storage each time, so the first uid is copied before the
    // second lookup overwrites it. user is read through its pointer down to the end of the test; a
    // further lookup would need its fields copied first.
    const uid_t other_uid = other->pw_uid;
    const passwd* user = ::getpwnam("kelimg-sudo");
    ASSERT_NE(user, nullptr);
    // base gets mode 0755 whatever the umask is, so a refusal comes from what a case puts below it
    // and not from base.
    const fs::path base = host.dir / "tmp" / ("parents-" + util::random_alnum(6));
    fs::create_directories(base);
    ::chmod(base.c_str(), 0755);
    // A folder with its owner and mode, or a link to another one.
    const auto folder = [&](const fs::path& path, uid_t owner, mode_t mode) {
        // A folder that exists keeps its contents and just gets the owner and mode, which lets a
        // case set up the parent first and then the folder in it. Setting the mode with chmod
        // keeps the umask out of it, so 0775 and 0777 really are writable by group or others.
        fs::create_directories(path);
        ASSERT_EQ(::chown(path.c_str(), owner, owner == user->pw_uid ? user->pw_gid : owner), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    };
    // The advice differs by culprit: this ending is for a folder above the temporary one, the next
    // for the temporary folder itself. Both begin with a blank because they follow a path.
    const std::string above = " on the server can be changed by other users. Choose a temporary folder whose parent "
                              "folders only the SSH user or root can change.";
    const std::string nobody_else = " on the server can be changed by other users. Choose a folder that only the SSH "
                                    "user or root can write to.";
    // One arrangement with the exact message it must lead to. arrange runs just before its own
    // check, when the folders of earlier cases are still there, so each case uses names of its own
    // below base.
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string temp_dir;
        std::string refusal;  // empty: accepted
        fs::path untouched;   // a folder that must stay empty
    };
    const auto at = [&](const std::string& relative) { return (base / relative).string(); };
    // Two missing levels, outside base because this case is about creating folders directly below
    // the host's tmp folder.
    const fs::path fresh = host.dir / "tmp" / ("new-" + util::random_alnum(6)) / "kel";
    // In the first three cases the inner folder belongs to the SSH user with mode 0700 and would
    // pass alone, so the refusal has to come from the parent. For a missing temporary folder the
    // parent is what must stay empty, and for a link it is the link's target.
    const std::vector<Case> cases = {
        {"a parent of another user",
         [&] {
             folder(at("other"), 65534, 0755);
             folder(at("other/kel"), user->pw_uid, 0700);
         },
         at("other/kel"), "The folder " + at("other") + " above the temporary folder " + at("other/kel") + above,
         at("other/kel")},
        {"a group-writable parent",
         [&] {
             folder(at("team"), 0, 0775);
             folder(at("team/kel"), user->pw_uid, 0700);
         },
         at("team/kel"), "The folder " + at("team") + " above the temporary folder " + at("team/kel") + above,
         at("team/kel")},
        {"the temporary folder in a folder open to all",
         [&] {
             folder(at("shared"), 0, 0777);
             folder(at("shared/kel"), user->pw_uid, 0700);
         },
         at("shared/kel"), "The folder " + at("shared") + " above the temporary folder " + at("shared/kel") + above,
         at("shared/kel")},
        {"a sticky parent of another user", [&] { folder(at("sticky"), 65534, 01777); }, at("sticky/kel"),
         "The folder " + at("sticky") + " above the temporary folder " + at("sticky/kel") + above, at("sticky")},
        {"a link on the way",
         [&] {
             folder(at("real"), user->pw_uid, 0700);
             fs::create_directory_symlink(at("real"), at("link"));
         },
         at("link/kel"),
         "The temporary folder " + at("link/kel") + " on the server is reached through the symbolic link " +
             at("link") + ". Choose a folder reached without symbolic links.",
         at("real")},
        {"the temporary folder a link",
         [&] {
             folder(at("mine"), user->pw_uid, 0700);
             fs::create_directory_symlink(at("mine"), at("kel"));
         },
         at("kel"),
         "The temporary folder " + at("kel") +
             " on the server is a symbolic link. Choose a folder reached without symbolic links.",
         at("mine")},
        {"the temporary folder of another SSH user", [&] { folder(at("theirs"), other_uid, 0700); }, at("theirs"),
         "The temporary folder " + at("theirs") +
             " on the server belongs to the user kelimg-pw; each SSH user needs a temporary folder of its own, so "
             "choose another one.",
         at("theirs")},
        {"the temporary folder open to all, even sticky", [&] { folder(at("open"), 0, 01777); },
         at("open"), "The temporary folder " + at("open") + nobody_else, at("open")},
        {"missing folders below a sticky folder of root", [] {}, fresh.string(), "", {}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        item.arrange();
        source.temp_dir = item.temp_dir;
        const auto run_dir = images::server_run_dir(source, run_id);
        auto prepared = images::prepare_run_dir(session, source, run_dir, {});
        if (item.refusal.empty()) {
            ASSERT_TRUE(prepared.has_value()) << prepared.error().text();
            // Both missing levels and the run folder must belong to the SSH user, although the
            // session uses sudo. lstat looks at the entry itself, so a link to a suitable folder
            // would not pass, and the mask 07777 also rules out sticky and set-id bits.
            for (const auto& made : {fresh.parent_path().string(), fresh.string(), run_dir}) {
                struct stat info {};
                ASSERT_EQ(::lstat(made.c_str(), &info), 0) << made;
                EXPECT_EQ(info.st_uid, user->pw_uid) << made;
                EXPECT_EQ(info.st_mode & 07777, 0700u) << made;
            }
            continue;
        }
        ASSERT_FALSE(prepared.has_value());
        EXPECT_EQ(prepared.error().text(), item.refusal);
        // The refusal must come before anything is created: a run folder made first and complained
        // about later would show up here.
        EXPECT_TRUE(test::names_in(item.untouched).empty());
    }
}

// The plain case: snapshot both disks, copy them, merge the overlays back and hand over a complete
// set. The checks cover the set first and then the host, which must look as if no backup had taken
// place.
TEST_F(ImagePackers, PacksARunningMachineAndReturnsItToItsDisks) {
    auto session = connect("kelimg-pw");
    test::TempDir work;
    auto run = host_run(session, work.path());
    ASSERT_TRUE(images::prepare_run_dir(session, source, run.run_dir, {}).has_value());
    auto set = images::pack_kvm(run, "web");
    ASSERT_TRUE(set.has_value()) << set.error().text();
    EXPECT_EQ(set->location, PackedSet::Location::server);
    EXPECT_EQ(set->path, run.run_dir + "/web");
    EXPECT_EQ(set->notes, std::vector<std::string>{
                              "web: file systems were not frozen (no qemu-guest-agent); the image is crash-consistent."});
    EXPECT_EQ(test::names_in(set->path), (std::vector<std::string>{"SHA256SUMS", "domain.xml", "vda.qcow2", "vdb.qcow2"}));
    // bytes is the sum of all four files, the checksum list and the machine definition included,
    // not just of the disk images.
    EXPECT_EQ(set->bytes, std::filesystem::file_size(set->path + "/vda.qcow2") +
                              std::filesystem::file_size(set->path + "/vdb.qcow2") +
                              std::filesystem::file_size(set->path + "/domain.xml") +
                              std::filesystem::file_size(set->path + "/SHA256SUMS"));
    // The list holds bare file names, so sha256sum has to run inside the set's folder.
    EXPECT_EQ(tool("sha256sum", {"-c", "--quiet", "SHA256SUMS"}, std::filesystem::path(set->path)), 0);
    for (const std::string disk : {"vda", "vdb"}) {
        // check looks at the qcow2 structure, compare at the contents a guest would see. compare
        // returns 0 for equal contents even when one side is a raw image and the other qcow2, and
        // 1 when they differ.
        EXPECT_EQ(tool("qemu-img", {"check", set->path + "/" + disk + ".qcow2"}), 0);
        EXPECT_EQ(tool("qemu-img", {"compare", "-q", (host.dir / "disks" / ("web-" + disk + ".img")).string(),
                                    set->path + "/" + disk + ".qcow2"}),
                  0);
    }
    // The sudo user took the images over, and the overlays are merged and gone.
    struct stat info {};
    ASSERT_EQ(::stat((set->path + "/vda.qcow2").c_str(), &info), 0);
    EXPECT_NE(info.st_uid, 0u);
    // The overlay's name is the disk's path, ".kel-" and the first eight characters of the run id.
    // Naming it with --top limits the merge to the run's own layer, whatever else may have been
    // put on the disk.
    EXPECT_NE(log("virsh.log").find("blockcommit web vdb --top " + web_disk("vdb") +
                                    ".kel-1a2b3c4d --active --shallow --pivot --wait"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(host.dir / "state" / "web.vda.overlay"));
    EXPECT_FALSE(std::filesystem::exists(host.dir / "disks" / ("web-vda.img.kel-1a2b3c4d")));
}

TEST_F(ImagePackers, AFailedMergeKeepsTheOverlayAndSaysWhatToDo) {
    auto session = connect("kelimg-kvm");
    test::TempDir work;
    auto run = host_run(session, work.path());
    ASSERT_TRUE(images::prepare_run_dir(session, source, run.run_dir, {}).has_value());
    // While this file exists, merging vdb fails. It is taken away straight after packing, before
    // the first assertion that could leave the test and pass the fault on to others.
    const auto fault = host.dir / "state" / "fail-commit-vdb";
    test::write_file(fault, "");
    auto set = images::pack_kvm(run, "web");
    std::filesystem::remove(fault);
    // One disk that could not be merged makes the whole backup fail, since the machine goes on
    // writing to the overlay. That file holds what was written since the snapshot, so it has to
    // survive and be named in the message.
    ASSERT_FALSE(set.has_value());
    const auto overlay = host.dir / "disks" / "web-vdb.img.kel-1a2b3c4d";
    EXPECT_TRUE(set.error().text().starts_with("IMPORTANT: virtual machine web still writes to its snapshot files: vdb (" +
                                               overlay.string() + "): Merging the snapshot failed:"))
        << set.error().text();
    EXPECT_TRUE(std::filesystem::exists(overlay));
    // The failure on vdb must not keep vda from being merged.
    EXPECT_FALSE(std::filesystem::exists(host.dir / "disks" / "web-vda.img.kel-1a2b3c4d"));
    // Put the machine back on its disk for the other tests.
    std::filesystem::remove(overlay);
    std::filesystem::remove(host.dir / "state" / "web.vdb.overlay");
}

TEST_F(ImagePackers, PacksAVolumeOnTheServerOrHereAndAlwaysRemovesTheSnapshot) {
    const auto volume = host.dir / "disks" / "vg0-root.img";
    // lvcreate gets the plan's size as plain digits and its unit.
    const std::vector<std::tuple<std::string, std::string, std::string>> runs = {
        {"kelimg-lvm", " 1.5G ", "--size 1.5G "}, {"kelimg-noqemu", "+2e3m", "--size 2000m "}};
    for (const auto& [user, size, handed] : runs) {
        SCOPED_TRACE(user);
        source.snapshot_size = size;
        // The run id is the same in both rounds and a run folder that exists is refused, so each
        // round needs a new temporary folder.
        source.temp_dir = (host.dir / "tmp" / util::random_alnum(6)).string();
        auto session = connect(user);
        test::TempDir work;
        auto run = host_run(session, work.path());
        ASSERT_TRUE(images::prepare_run_dir(session, source, run.run_dir, {}).has_value());
        auto set = images::pack_lvm(run, "vg0/root");
        ASSERT_TRUE(set.has_value()) << set.error().text();
        EXPECT_EQ(set->folder, "vg0-root");
        const auto image = std::filesystem::path(set->path) / "vg0-root.qcow2";
        EXPECT_EQ(tool("qemu-img", {"compare", "-q", volume.string(), image.string()}), 0);
        EXPECT_EQ(tool("sha256sum", {"-c", "--quiet", "SHA256SUMS"}, std::filesystem::path(set->path)), 0);
        // Without qemu-img on the server the volume is packed here, into the work folder. The
        // image then holds a whole disk of the server on this computer, hence the check that its
        // owner alone can read it.
        if (user == "kelimg-noqemu") {
            EXPECT_EQ(set->location, PackedSet::Location::local);
            EXPECT_EQ(set->notes,
                      std::vector<std::string>{"vg0/root was packed on this computer (no qemu-img on the server)."});
            struct stat info {};
            ASSERT_EQ(::stat(image.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0600u);
        } else {
            EXPECT_EQ(set->location, PackedSet::Location::server);
            EXPECT_TRUE(set->notes.empty());
        }
        EXPECT_NE(log("lvm.log").find("lvremove -f vg0/root-kel1a2b3c4d"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists("/dev/vg0/root-kel1a2b3c4d"));
        EXPECT_NE(log("lvm.log").rfind("lvcreate --snapshot " + handed), std::string::npos);
        // What qemu-img wrote as root on the server goes with the run folder.
        EXPECT_EQ(images::remove_run_folder(session, run.run_dir).value_or(false), true);
        EXPECT_FALSE(std::filesystem::exists(run.run_dir));
    }

    // A cancel once the snapshot exists still removes it.
    source.temp_dir = (host.dir / "tmp" / util::random_alnum(6)).string();
    auto session = connect("kelimg-noqemu");
    test::TempDir work;
    auto run = host_run(session, work.path());
    ASSERT_TRUE(images::prepare_run_dir(session, source, run.run_dir, {}).has_value());
    const auto removals = [&] {
        const auto text = log("lvm.log");
        std::size_t count = 0;
        for (auto at = text.find("lvremove"); at != std::string::npos; at = text.find("lvremove", at + 1)) ++count;
        return count;
    };
    // The position of the last lvcreate in the log. The log grows at its end, so a changed
    // position means a new snapshot command has been logged.
    const auto creations = [&] { return log("lvm.log").rfind("lvcreate"); };
    const auto before = removals();
    const auto created_before = creations();
    // Works on a copy of run.cancel and counts on it reaching the run. It waits at most 500 times
    // 5 ms, or 2.5 seconds, for the new lvcreate and then cancels anyway, so packing is cancelled
    // even when no snapshot appears.
    std::jthread canceller([&, cancel = run.cancel] {
        for (int i = 0; i < 500 && creations() == created_before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cancel.cancel();
    });
    EXPECT_EQ(images::pack_lvm(run, "vg0/root").error().text(), "Cancelled.");
    canceller.join();
    // Exactly one more removal: none would leave the snapshot to fill up, and two would mean it
    // was removed twice.
    EXPECT_EQ(removals(), before + 1);
    EXPECT_FALSE(std::filesystem::exists("/dev/vg0/root-kel1a2b3c4d"));

    // A cancelled run stays cancelled, so without a fresh value the calls below would end with
    // that instead of their own messages.
    run.cancel = {};
    EXPECT_EQ(images::pack_lvm(run, "root").error().text(), "Enter each volume as group/volume, such as vg0/root.");
    EXPECT_EQ(images::pack_lvm(run, "vg0/missing").error().text(),
              "Reading volume vg0/missing failed: Failed to find logical volume \"vg0/missing\"");
    // A size a plan file holds that lvcreate would read otherwise never reaches it.
    source.snapshot_size = "0x10G";
    EXPECT_EQ(images::pack_lvm(run, "vg0/root").error().text(),
              "Enter the snapshot size as a number with G or M, such as 10G.");
}

// A file system mounted in a run folder (another disk, or a folder bound there) is neither entered nor
// emptied by the clean-up, and the warning names it.
TEST_F(ImagePackers, TheCleanUpLeavesWhatIsMountedInARunFolderAndNamesIt) {
    namespace fs = std::filesystem;
    auto session = connect("kelimg-kvm");
    // The folder the bind mounts show inside a run folder. A clean-up that went into the mount
    // would delete notes.txt here, outside the run folder.
    const fs::path outside = host.dir / "tmp" / ("bound-" + util::random_alnum(6));
    test::write_file(outside / "notes.txt", "mine");
    struct Case {
        std::string name;
        std::vector<std::string> mount;  // mount's arguments before the mount point
        std::string at = "mnt";          // the mount point's name, as the mount table escapes it or not
    };
    // The mount table writes a blank as \040 and a backslash as \134. So "m nt" is listed as
    // m\040nt, while the folder really called m\040nt is listed as m\134040nt. Decoding too little
    // or twice would mix the two up and name the wrong folder in the warning.
    const std::vector<Case> cases = {{"a tmpfs", {"-t", "tmpfs", "kel-test"}},
                                     {"a bind mount of the same file system", {"--bind", outside.string()}},
                                     {"a bind mount at a name with a blank", {"--bind", outside.string()}, "m nt"},
                                     {"a bind mount at a name spelt as an escape", {"--bind", outside.string()},
                                      "m\\040nt"}};
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        source.temp_dir = (host.dir / "tmp" / util::random_alnum(6)).string();
        const auto run_dir = images::server_run_dir(source, run_id);
        ASSERT_TRUE(images::prepare_run_dir(session, source, run_dir, {}).has_value());
        test::write_file(fs::path(run_dir) / "web" / "vda.qcow2", "image");
        const auto point = fs::path(run_dir) / "web" / item.at;
        fs::create_directories(point);
        auto args = item.mount;
        args.push_back(point.string());
        ASSERT_EQ(tool("mount", args), 0);
        {
            // Unmounted whatever the checks below find.
            const std::unique_ptr<const fs::path, std::function<void(const fs::path*)>> mounted(
                &point, [](const fs::path* at) { tool("umount", {at->string()}); });
            // A new tmpfs is empty and needs its own file; the bind mounts already show the one in
            // outside.
            if (item.mount.front() == "-t") test::write_file(point / "notes.txt", "mine");
            auto removed = images::remove_run_folder(session, run_dir);
            ASSERT_FALSE(removed.has_value());
            EXPECT_EQ(images::left_on_server(run_dir, removed.error()),
                      run_dir + " is left on the server (a file system is mounted at " + point.string() +
                          " in it, which the clean-up does not enter; unmount it first); remove it there.");
            EXPECT_EQ(test::read_file(point / "notes.txt"), "mine");
        }
        // Once unmounted, it goes.
        EXPECT_EQ(images::remove_run_folder(session, run_dir).value_or(false), true);
        EXPECT_FALSE(fs::exists(run_dir));
    }
    // Looked at again after the last run folder went, mount point and all.
    EXPECT_EQ(test::read_file(outside / "notes.txt"), "mine");
}

// Only what this installation recorded that it made goes, and never what a run still going uses: not
// another installation's, nor the user's own folders and snapshots named like ours.
TEST_F(ImagePackers, ClearsOnlyWhatThisInstallationRecordedAndNoRunInProgressUses) {
    namespace fs = std::filesystem;
    using images::Made;
    // Through the rules the plan editor offers: one user for the machines, one for the volumes.
    auto session = connect("kelimg-kvm");
    auto volumes = connect("kelimg-lvm");
    test::TempDir work;
    // Four earlier runs: one that died, one still going, one of another installation and one whose
    // folder turned into a link. Names further down use the first eight characters, so the first
    // run's snapshot is root-kel0dd0dd0d.
    const std::string killed = "0dd0dd0d-d0dd-4c1d-9e2f-0a1b2c3d4e5f";
    const std::string going = "feedf00d-5eed-4c1d-9e2f-0a1b2c3d4e5f";
    const std::string theirs = "0a0a0a0a-0a0a-4c1d-9e2f-0a1b2c3d4e5f";
    const std::string linked = "11111111-1111-4c1d-9e2f-0a1b2c3d4e5f";
    in_progress = {going};
    auto run = host_run(session, work.path());
    ASSERT_TRUE(images::prepare_run_dir(session, source, run.run_dir, {}).has_value());
    test::TempDir other_data;
    // A second record file about the same server plays the other installation. The runs here are
    // not given it, so they cannot learn from it whose the folder is.
    const images::HostRecord other{other_data / "image-hosts.record", record.server()};
    const auto note = [](const images::HostRecord& in, const Made& made) { ASSERT_TRUE(in.note(made).has_value()); };

    // Run folders: a killed run's, a running one's, another installation's, one of ours that a link
    // has replaced since, and the user's own.
    const auto folder = [&](const std::string& id) { return fs::path(images::server_run_dir(source, id)); };
    const std::string root = images::temp_root(source);
    // Named like run folders, yet they have to stay. The third is noted further down under an id
    // of the wrong form and is taken from here by its index, so the order matters.
    const std::vector<fs::path> kept = {folder(going), folder(theirs), root + "/kel-data-notes2026dec",
                                        root + "/kel-data-ABCDEF123456"};
    for (const auto& made : kept) test::write_file(made / "web" / "vda.qcow2", "image");
    test::write_file(folder(killed) / "web" / "vda.qcow2", "image");
    const auto elsewhere = host.dir / "tmp" / ("kept-" + util::random_alnum(6));
    test::write_file(elsewhere / "notes.txt", "mine");
    // A removal that followed the link would empty the folder it points to.
    fs::create_directory_symlink(elsewhere, folder(linked));
    for (const auto& id : {killed, going, linked})
        note(record, {.kind = Made::Kind::folder, .run_id = id, .path = folder(id).string()});
    note(other, {.kind = Made::Kind::folder, .run_id = theirs, .path = folder(theirs).string()});
    // Lines added to the record by hand: a folder of the killed run's name outside the temporary folder,
    // and the user's own folder under a run id this program never gives.
    const fs::path outside = host.dir / "tmp" / ("other-" + util::random_alnum(6)) / folder(killed).filename();
    test::write_file(outside / "notes.txt", "mine");
    // Collects the lines that must still be in the record at the end, in the order they were
    // noted: two folders here, then two snapshots, then two overlays. The final comparison splits
    // the list by these positions.
    std::vector<Made> look_alikes = {{.kind = Made::Kind::folder, .run_id = killed, .path = outside.string()},
                                     {.kind = Made::Kind::folder, .run_id = "notes2026dec", .path = kept[2].string()}};
    for (const auto& made : look_alikes) note(record, made);
    // Without sudo the SSH user cannot remove what root made there: the run says what it left.
    source.sudo = false;
    auto plain = connect("kelimg-kvm");
    auto plain_run = host_run(plain, work.path());
    images::clear_earlier_run_dirs(plain_run);
    // Of all the noted folders just the killed run's is tried and reported; the others are passed
    // over without a word. It stops here on failure because the next lines read the first entry.
    ASSERT_EQ(plain_run.left.size(), 1u);
    EXPECT_TRUE(plain_run.left[0].starts_with(folder(killed).string() + " is left on the server (Cleaning up failed: "))
        << plain_run.left[0];
    EXPECT_TRUE(plain_run.left[0].ends_with("); remove it there.")) << plain_run.left[0];
    EXPECT_TRUE(plain_run.cleared.empty());
    source.sudo = true;
    // That this attempt succeeds also shows that the failed one above kept its line in the record;
    // otherwise the folder would no longer be known.
    images::clear_earlier_run_dirs(run);
    EXPECT_TRUE(run.left.empty()) << run.left.front();
    EXPECT_FALSE(fs::exists(folder(killed)));
    EXPECT_TRUE(fs::exists(outside / "notes.txt"));
    for (const auto& made : kept) EXPECT_TRUE(fs::exists(made / "web" / "vda.qcow2")) << made;
    // The path now holds a link and not the folder the run made, so both the link and its target
    // are left.
    EXPECT_TRUE(fs::is_symlink(folder(linked)));
    EXPECT_TRUE(fs::exists(elsewhere / "notes.txt"));
    EXPECT_TRUE(fs::exists(run.run_dir));

    // Snapshots of the volume: a killed run's fills up if left; the others are not ours to end.
    fs::create_directories("/dev/vg0");
    const auto origin = host.dir / "disks" / "vg0-root.img";
    const std::vector<std::string> snapshots = {"root-kel0dd0dd0d", "root-kelfeedf00d", "root-kel0a0a0a0a",
                                                "root-kelbackup01"};
    // Links in /dev/vg0 take the place of the snapshots' device entries, so a removed snapshot
    // shows as a missing link.
    for (const auto& name : snapshots) fs::create_symlink(origin, "/dev/vg0/" + name);
    const auto snapshot = [](const std::string& id, const std::string& name) {
        return Made{.kind = Made::Kind::snapshot, .run_id = id, .path = "vg0/" + name, .machine = "vg0/root"};
    };
    note(record, snapshot(killed, "root-kel0dd0dd0d"));
    note(record, snapshot(going, "root-kelfeedf00d"));
    note(other, snapshot(theirs, "root-kel0a0a0a0a"));
    // Noted by a run killed before its lvcreate: nothing there to remove, nothing to say.
    note(record, snapshot(linked, "root-kel11111111"));
    // The user's snapshot and another installation's, added to the record under runs that did not take them.
    for (const auto& made : {snapshot(killed, "root-kelbackup01"), snapshot(linked, "root-kel0a0a0a0a")}) {
        // The eight characters in each name do not match the run it is noted under: backup01 is
        // not 0dd0dd0d, and 0a0a0a0a is not 11111111. That mismatch must be enough to leave them.
        note(record, made);
        look_alikes.push_back(made);
    }
    // The volume user's run has a folder of its own.
    const auto machines_temp = source.temp_dir;
    source.temp_dir = (host.dir / "tmp" / util::random_alnum(6)).string();
    auto volume_run = host_run(volumes, work.path());
    ASSERT_TRUE(images::prepare_run_dir(volumes, source, volume_run.run_dir, {}).has_value());
    // Put back at once: the machine's run was prepared below this folder, and folder() builds the
    // paths in later checks from source.temp_dir.
    source.temp_dir = machines_temp;
    auto volume = images::pack_lvm(volume_run, "vg0/root");
    // What is left is listed and the links are deleted before the first assertion, so that a
    // failure does not leave them in /dev for other tests.
    std::vector<std::string> left;
    for (const auto& name : snapshots)
        if (fs::is_symlink("/dev/vg0/" + name)) left.push_back(name);
    for (const auto& name : left) fs::remove("/dev/vg0/" + name);
    ASSERT_TRUE(volume.has_value()) << volume.error().text();
    EXPECT_EQ(left, (std::vector<std::string>{"root-kelfeedf00d", "root-kel0a0a0a0a", "root-kelbackup01"}));

    // A machine a killed run left on its overlay (vda), and on a snapshot of the user's own (vdb): only the
    // first is merged back, before the new snapshot. Neither the user's snapshot nor a root-only file
    // named like an overlay, both added to the record, is merged or removed.
    const auto overlay = web_disk("vda") + ".kel-0dd0dd0d";
    // Named like an overlay of another run, as a user may name a snapshot.
    const auto users = web_disk("vdb") + ".kel-snap" + util::random_alnum(4);
    snapshot_on_host({{"vda", overlay}, {"vdb", users}});
    // A name that contains ".kel-" and a line in the record are both there, but this is no overlay
    // of web. Taking either as proof would delete a file that has nothing to do with backups.
    const auto config = host.dir / "tmp" / ("etc-" + util::random_alnum(6)) / "sshd_config.kel-old";
    test::write_file(config, "PermitRootLogin no\n");
    ::chmod(config.c_str(), 0600);
    note(record, {.kind = Made::Kind::overlay, .run_id = killed, .path = overlay, .machine = "web", .disk = "vda"});
    for (const auto& made : {Made{.kind = Made::Kind::overlay, .run_id = killed, .path = users, .machine = "web", .disk = "vdb"},
                             Made{.kind = Made::Kind::overlay, .run_id = killed, .path = config.string(), .machine = "web"}}) {
        note(record, made);
        look_alikes.push_back(made);
    }
    // From this offset on, the log holds the calls of the coming pack alone.
    const auto virsh_before = log("virsh.log").size();
    auto machine = images::pack_kvm(run, "web");
    // Read before restore_web, which deletes the layers and the chain files these values come
    // from.
    const std::vector<std::string> tops = {top_of("vda"), top_of("vdb")};
    const bool users_kept = fs::exists(users);
    restore_web();
    ASSERT_TRUE(machine.has_value()) << machine.error().text();
    const auto calls = log("virsh.log").substr(virsh_before);
    // The old layer has to go before the new snapshot, or the new overlay would be stacked on it.
    // A call that is missing gives npos, the largest value, so a missing call on the left side
    // fails the comparison.
    EXPECT_LT(calls.find("blockcommit web vda --top " + overlay + " --active --shallow --pivot --wait"),
              calls.find("snapshot-create-as"));
    EXPECT_LT(calls.find("snapshot-create-as"), calls.find("blockcommit web vdb"));
    EXPECT_FALSE(fs::exists(overlay));
    EXPECT_TRUE(users_kept);
    // vda is back on its own disk, while vdb keeps the user's snapshot as its top: just the layer
    // this run put above it was merged.
    EXPECT_EQ(tops, (std::vector<std::string>{web_disk("vda"), users}));
    EXPECT_EQ(test::read_file(config), "PermitRootLogin no\n");
    EXPECT_EQ(tool("qemu-img", {"compare", "-q", web_disk("vda"), machine->path + "/vda.qcow2"}), 0);

    // The messages of the two runs are joined into one list. The machine's run reported the folder
    // first and the merge last, so the volume's message goes in after the first entry.
    run.cleared.insert(run.cleared.begin() + 1, volume_run.cleared.begin(), volume_run.cleared.end());
    EXPECT_TRUE(run.left.empty() && volume_run.left.empty());
    EXPECT_EQ(run.cleared,
              (std::vector<std::string>{
                  "Removed " + folder(killed).string() + " on the server, which an interrupted earlier run left behind.",
                  "Removed the snapshot vg0/root-kel0dd0dd0d on the server, which an interrupted earlier run left behind.",
                  "web: disk vda was merged back from " + overlay + ", which an interrupted earlier run left."}));
    // What is left noted is what the running run still uses, and the lines that name nothing their run made.
    std::vector<Made> still = {{.kind = Made::Kind::folder, .run_id = going, .path = folder(going).string()}};
    still.insert(still.end(), look_alikes.begin(), look_alikes.begin() + 2);
    still.push_back(snapshot(going, "root-kelfeedf00d"));
    still.insert(still.end(), look_alikes.begin() + 2, look_alikes.end());
    // The callback says that no run is in progress, so the running run's lines are returned as
    // well. The comparison includes the order, which is the order of noting.
    EXPECT_EQ(record.left([](std::string_view) { return false; }), still);
    fs::remove(folder(linked));
}

// A machine that already runs on a snapshot ends on it again: only the layer the run added is merged
// back, and a disk on another backup's overlay is not snapshotted again, also when that backup snapshots
// the machine between the run's look at its disks and the run's own snapshot.
TEST_F(ImagePackers, AMachineThatRunsOnASnapshotEndsOnItAgain) {
    namespace fs = std::filesystem;
    using images::Made;
    auto session = connect("kelimg-sudo");
    const std::string theirs = "0a0a0a0a-0a0a-4c1d-9e2f-0a1b2c3d4e5f";
    const std::string going = "feedf00d-5eed-4c1d-9e2f-0a1b2c3d4e5f";
    in_progress = {going};
    test::TempDir other_data;
    const images::HostRecord other{other_data / "image-hosts.record", record.server()};
    // A run's overlays of both disks, noted in a record as that run does.
    const auto backup_on_host = [&](const images::HostRecord& in, const std::string& id) {
        std::vector<std::pair<std::string, std::string>> overlays;
        for (const std::string target : {"vda", "vdb"}) {
            overlays.emplace_back(target, web_disk(target) + ".kel-" + id.substr(0, 8));
            ASSERT_TRUE(in.note({.kind = Made::Kind::overlay, .run_id = id, .path = overlays.back().second,
                                 .machine = "web", .disk = target})
                            .has_value());
        }
        snapshot_on_host(overlays);
    };
    // refused_on names the overlay the refusal must mention. It is vda's even where both disks are
    // affected, as the message names one disk.
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string refused_on;  // empty: packed
        bool between = false;    // arranged while the run holds the disk listing it acts on
    };
    // The expected results turn on the file name: a ".mine-" layer is a user's snapshot and gets
    // packed, while ".kel-" and a run's eight characters means another backup and is refused. It
    // makes no difference whether that backup is in this installation's record or in another
    // one's.
    const std::vector<Case> cases = {
        {"a user's external snapshot",
         [&] { snapshot_on_host({{"vda", web_disk("vda") + ".mine-" + util::random_alnum(4)}}); }, ""},
        {"another installation's run held after its snapshot", [&] { backup_on_host(other, theirs); },
         web_disk("vda") + ".kel-0a0a0a0a"},
        {"a second connection of this installation to the same server", [&] { backup_on_host(record, going); },
         web_disk("vda") + ".kel-feedf00d"},
        {"a user's external snapshot after the run read the disks",
         [&] { snapshot_on_host({{"vdb", web_disk("vdb") + ".mine-" + util::random_alnum(4)}}); }, "", true},
        {"another installation's snapshot after the run read the disks", [&] { backup_on_host(other, theirs); },
         web_disk("vda") + ".kel-0a0a0a0a", true},
    };
    // While the hold file exists the host's disk listing waits, and the held file tells that it
    // has got there. Together they let the test change the disks at one exact point of the run.
    const auto hold = host.dir / "state" / "hold-domblklist";
    const auto held = host.dir / "state" / "held-domblklist";
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        restore_web();
        std::vector<std::string> before;
        std::jthread elsewhere;
        if (item.between) {
            // A marker left from an earlier case would send the thread ahead too soon, so it goes
            // before the hold is set and the thread starts.
            fs::remove(held);
            test::write_file(hold, "");
            elsewhere = std::jthread([&] {
                // Waits up to 3000 times 10 ms, or 30 seconds, and then goes on regardless, so a
                // run that never lists its disks cannot block the test.
                for (int i = 0; i < 3000 && !fs::exists(held); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                item.arrange();
                before = {top_of("vda"), top_of("vdb")};
                // Lets the run continue with a listing that is out of date by now; it has to
                // notice the change without being told.
                fs::remove(hold);
            });
        } else {
            item.arrange();
            before = {top_of("vda"), top_of("vdb")};
        }
        source.temp_dir = (host.dir / "tmp" / util::random_alnum(6)).string();
        test::TempDir work;
        auto run = host_run(session, work.path());
        ASSERT_TRUE(images::prepare_run_dir(session, source, run.run_dir, {}).has_value());
        auto packed = images::pack_kvm(run, "web");
        // before is filled in by the thread in these cases, so it must have ended before the value
        // is used.
        if (elsewhere.joinable()) elsewhere.join();
        fs::remove(held);
        const std::vector<std::string> after = {top_of("vda"), top_of("vdb")};
        // The other backup ends: it merges back its own layer, the top one.
        bool others_merged = true;
        // blockcommit without --top merges the layer the machine runs on. Had the refused run left
        // a layer of its own, that one would be merged here in place of the other backup's, and
        // the check of ended would fail.
        if (!item.refused_on.empty())
            for (const std::string target : {"vda", "vdb"})
                others_merged = others_merged &&
                                tool((host.dir / "bin" / "virsh").string(),
                                     {"-c", "qemu:///system", "blockcommit", "web", target, "--active", "--shallow",
                                      "--pivot", "--wait"}) == 0;
        const std::vector<std::string> ended = {top_of("vda"), top_of("vdb")};
        restore_web();
        // Layers the step above merged are no longer in a chain file, so restore_web does not know
        // them and their files are deleted here. The disks themselves must be spared, and a file
        // that has already gone is no error.
        for (const auto& file : before)
            if (file != web_disk("vda") && file != web_disk("vdb")) fs::remove(file);
        // The central rule: whatever the machine ran on before the run, or at the moment of the
        // change, it runs on afterwards, whether the run packed it or refused.
        EXPECT_EQ(after, before);
        // Nothing of this run is left: no overlay on the host, none noted.
        EXPECT_FALSE(fs::exists(web_disk("vda") + ".kel-1a2b3c4d"));
        for (const auto& made : record.left([](std::string_view) { return false; }))
            EXPECT_NE(made.run_id, run_id) << made.path;
        if (item.refused_on.empty()) {
            ASSERT_TRUE(packed.has_value()) << packed.error().text();
            // Nothing writes to web during the test, so the layers add no changes and the packed
            // image must equal the base disk.
            EXPECT_EQ(tool("qemu-img", {"compare", "-q", web_disk("vda"), packed->path + "/vda.qcow2"}), 0);
        } else {
            EXPECT_TRUE(others_merged);
            EXPECT_EQ(ended, (std::vector<std::string>{web_disk("vda"), web_disk("vdb")}));
            ASSERT_FALSE(packed.has_value());
            EXPECT_EQ(packed.error().text(),
                      "Virtual machine web runs on " + item.refused_on +
                          ", a snapshot file of another backup that has not merged it back yet, so it is not backed up "
                          "until that backup has finished; if no backup is running for it any more, merge it on the "
                          "host with virsh blockcommit web vda --active --shallow --pivot --wait.");
        }
    }
}

// A snapshot taken on top of the run's overlay while it packs (by the machine's user, or another backup) is
// that snapshot's owner's: the run merges back only its own layer, and never removes a file the machine runs on.
TEST_F(ImagePackers, ASnapshotTakenOnTopOfTheOverlayDuringTheRunIsLeftToItsOwner) {
    namespace fs = std::filesystem;
    auto session = connect("kelimg-kvm");
    const auto hold = host.dir / "state" / "hold-snapshot";
    const auto held = host.dir / "state" / "held-snapshot";
    const auto ours = web_disk("vda") + ".kel-1a2b3c4d";
    // theirs is the file put on top of the run's overlay. The flags move the moment: it can be
    // merged away again while the run looks, or arrive between the run's last look and its merge.
    struct Case {
        std::string name;
        std::string theirs;
        std::string also;               // what the warning adds
        bool merged_meanwhile = false;  // as a backup does that finds its snapshot on top of another's
        bool at_merge = false;          // taken after the run read the disks to merge back, before it merges
    };
    const auto backups = web_disk("vda") + ".kel-0a0a0a0a";
    const std::vector<Case> cases = {
        {"the user's", web_disk("vda") + ".theirs-" + util::random_alnum(4), ""},
        // Killed before it merged back, for all this run knows.
        {"another backup's", backups,
         " Once no backup is running for " + backups +
             ", merge that with virsh blockcommit web vda --active --shallow --pivot --wait."},
        {"another backup's, merged back as the run looks", backups, "", true},
        {"another backup's, as the run goes to merge", backups,
         " Once no backup is running for " + backups +
             ", merge that with virsh blockcommit web vda --active --shallow --pivot --wait.",
         false, true},
    };
    // Returns after 30 seconds at the latest and does not say which way it ended; if the marker
    // did not come, the checks after packing show it.
    const auto wait_for = [](const fs::path& file) {
        for (int i = 0; i < 3000 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        restore_web();
        source.temp_dir = (host.dir / "tmp" / util::random_alnum(6)).string();
        test::TempDir work;
        auto run = host_run(session, work.path());
        ASSERT_TRUE(images::prepare_run_dir(session, source, run.run_dir, {}).has_value());
        // A snapshot during packing needs a stop at the run's own snapshot. One that comes just
        // before the merge needs a stop at the disk listing, which the run asks for twice.
        const auto step_hold = item.at_merge ? host.dir / "state" / "hold-domblklist" : hold;
        const auto step_held = item.at_merge ? host.dir / "state" / "held-domblklist" : held;
        fs::remove(step_held);
        test::write_file(step_hold, "");
        const auto& theirs = item.theirs;
        // Searches start from here, so a snapshot call of an earlier case is not taken for this
        // one's.
        const auto start = log("virsh.log").size();
        std::jthread elsewhere([&] {
            wait_for(step_held);
            if (item.at_merge) {
                // Past the listing before the snapshot; held again at the one before the merge.
                fs::remove(step_held);
                fs::remove(step_hold);
                for (int i = 0; i < 3000 && log("virsh.log").find("snapshot-create-as", start) == std::string::npos; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                // Set again once the run's snapshot call is in the log, so the next listing to
                // stop is the one that precedes the merge.
                test::write_file(step_hold, "");
                wait_for(step_held);
            }
            // Their snapshot as the host's virsh takes one: a qcow2 file on the disk's top, now the top.
            const auto chain = host.dir / "state" / "web.vda.overlay";
            tool("qemu-img", {"create", "-q", "-f", "qcow2", "-F", "qcow2", "-b", top_of("vda"), theirs});
            // The new layer goes in as the first line: "ours" becomes "theirs" followed by "ours",
            // and top_of then answers theirs.
            test::write_file(chain, theirs + "\n" + test::read_file(chain));
            // Measured while the run is still held, so a listing found after this point was made
            // with their layer on top.
            const auto calls = log("virsh.log").size();
            fs::remove(step_hold);
            if (!item.merged_meanwhile) return;
            // Once the run has seen it on top, as it goes to merge its own.
            for (int i = 0; i < 3000 && log("virsh.log").find("domblklist", calls) == std::string::npos; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // Gives the run time to act on what it has just read before that changes under it.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            // Merges their layer down into the run's overlay, which becomes the top again. Their
            // file is deleted afterwards because this thread created it.
            tool((host.dir / "bin" / "virsh").string(),
                 {"-c", "qemu:///system", "blockcommit", "web", "vda", "--active", "--shallow", "--pivot", "--wait"});
            fs::remove(theirs);
        });
        auto packed = images::pack_kvm(run, "web");
        elsewhere.join();
        fs::remove(step_held);
        // Tops, chain and the overlay's presence are all taken before restore_web deletes them, so
        // the assertions below can fail without leaving web on a foreign layer.
        const std::vector<std::string> tops = {top_of("vda"), top_of("vdb")};
        const auto chain = test::read_file(host.dir / "state" / "web.vda.overlay");
        const bool ours_kept = fs::exists(ours);
        restore_web();
        if (item.merged_meanwhile) {
            // Their layer went, so ours is merged back as usual.
            EXPECT_EQ(tops, (std::vector<std::string>{web_disk("vda"), web_disk("vdb")}));
            EXPECT_FALSE(ours_kept);
            ASSERT_TRUE(packed.has_value()) << packed.error().text();
            EXPECT_TRUE(run.left.empty()) << run.left.front();
            EXPECT_TRUE(record.left([](std::string_view) { return false; }).empty());
            continue;
        }
        // vdb had nothing on top of the run's overlay and was merged as usual; the obstacle on vda
        // must not hold it up.
        EXPECT_EQ(tops, (std::vector<std::string>{theirs, web_disk("vdb")}));
        EXPECT_EQ(chain, theirs + "\n" + ours + "\n");
        EXPECT_TRUE(ours_kept);
        // The images are good; the run warns of the file it keeps.
        ASSERT_TRUE(packed.has_value()) << packed.error().text();
        EXPECT_EQ(tool("qemu-img", {"compare", "-q", web_disk("vda"), packed->path + "/vda.qcow2"}), 0);
        // ours lies in the middle of the chain now, so the advice names it with --top and leaves
        // out --active and --pivot, which are for the layer the machine writes to. Deleting the
        // file would break the layer above, which reads through it.
        EXPECT_EQ(run.left, std::vector<std::string>{
                                ours + " is kept on the server: virtual machine web runs on " + theirs +
                                ", a snapshot taken on top of it during the backup. Merge it there with virsh "
                                "blockcommit web vda --top " + ours + " --shallow --wait; do not remove it." +
                                item.also});
        // Still noted, with the disk it went on.
        const images::Made noted{.kind = images::Made::Kind::overlay, .run_id = run_id, .path = ours, .machine = "web",
                                 .disk = "vda"};
        // Exactly one line: the overlay of vdb was merged, so its line is gone.
        EXPECT_EQ(record.left([](std::string_view) { return false; }), std::vector<images::Made>{noted});
        // The record and the run id are the same for all cases, so a line left here would be found
        // by the next run and spoil the comparison there.
        record.strike(noted);
    }
}

}  // namespace
