/*
 * Runs whole imaging jobs against a test collector and checks what remains after success, failure
 * and cancellation. The fixture writes a small disk and a scenario with faults, starts the peer,
 * and lets pack() pull the disks into a staging folder. Results are judged by the returned set or
 * error text, by the peer's calls.log, and by the files left behind. Tests that run several cases
 * stop the peer and delete the log between them, so that no case passes on an entry of the one
 * before.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "collector/pack.hpp"
#include "collector_peer.hpp"

namespace {

namespace collector = syncjobs::collector;
namespace pb = keldata::collector::v1;
namespace tls = kel_collector_proto::tls;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

using test::free_port;

// This is 3145728 bytes; the expected error texts spell the number out, so they must change along
// with it.
constexpr std::uint64_t disk_size = 3ull << 20;

// The test collector with one 3 MiB disk, trusting this test's identity; each case adds its faults.
class Packing : public ::testing::Test {
protected:
    // Keys in faults replace the scenario's defaults, because update() runs after those are set.
    // The identity is new on each start and goes to both the peer and pack(), so the two agree.
    void start(json faults, json disks = nullptr) {
        const int port = free_port();
        std::ofstream(home / "config.json") << json{{"port", port}, {"listen", "127.0.0.1"}}.dump();
        std::ofstream disk(dir / "disk.img", std::ios::binary);
        // Zero stands at each multiple of 251 and the other bytes run through 1 to 7, so no
        // stretch of the disk is empty.
        for (std::uint64_t i = 0; i < disk_size; ++i) disk.put(static_cast<char>(i % 251 == 0 ? 0 : i % 7 + 1));
        disk.close();
        if (disks.is_null()) disks = json::array({{{"id", "vda"}, {"path", (dir / "disk.img").string()}}});
        json scenario{{"hostname", "db1"}, {"collector_id", "c-1"}, {"disks", disks}};
        scenario.update(faults);
        std::ofstream(home / "scenario.json") << scenario.dump();
        me = *tls::Identity::generate("K-EL Secure Data");
        peer.serve(home, port, me);
        link = peer.link;
        link.name = "db1";
        fs::create_directories(base);
    }
    // Some tests also call this between cases; the framework then calls it once more at the end,
    // so stop() must bear being repeated.
    void TearDown() override { peer.stop(); }
    // An empty machine list makes a plan that names no disk. Progress reports are dropped, and the
    // file "jobs" holds the notes of jobs not yet ended.
    AppResult<syncjobs::images::PackedSet> pack(std::vector<std::string> machines = {}) {
        syncjobs::model::ImageSource source;
        source.platform = syncjobs::model::ImagePlatform::collector;
        source.collector_id = "c-1";
        source.machines = std::move(machines);
        return collector::pack(link, me, source, base, [](const std::string&, std::uint64_t, std::uint64_t) {}, cancel,
                               dir / "jobs");
    }

    // home and base are built from dir, and members are initialized in the order they are
    // declared, so dir must stay first.
    test::TempDir dir;
    fs::path home = [this] {
        fs::create_directories(dir / "home");
        return dir / "home";
    }();
    fs::path base = dir / "staging";
    test::CollectorPeer peer;
    tls::Identity me;
    syncjobs::model::CollectorLink link;
    syncjobs::rclone::Cancel cancel;
};

TEST_F(Packing, AFaultyStreamCancelsTheJobAndLeavesNoFolder) {
    struct Case {
        const char* name;
        json faults;
        std::string error;
    };
    // The failure reported by the server wins over the byte count: that case is also one byte
    // short, yet the job's own sentence is expected. The largest image is 2^51 bytes; a job's size
    // is also held against the described one, so 2^40 is refused for a disk of 3145728.
    const std::vector<Case> cases{
        {"one byte short", {{"short_by", 1}}, "vda: the collector stopped after 3145727 of 3145728 bytes."},
        // Refused before the writer sees a byte past the disk.
        {"past the end", {{"long_by", 1}}, "vda: the collector stopped after 3145729 of 3145728 bytes."},
        {"out of order", {{"offset_skew", 4096}}, "vda: the collector sent the disk out of order."},
        {"a job that failed on the server",
         {{"job_fails", "The snapshot ran out of space."}, {"short_by", 1}, {"chunk_pause_ms", 400}},
         "The snapshot ran out of space."},
        // A claimed size is refused before any disk is read, whatever it would cost to write.
        {"2^54 bytes in Info and the job", {{"disk_size", 1ull << 54}, {"zeros_stream", true}},
         "vda: the collector reports 18014398509481984 bytes for this disk, more than the largest image K-EL Secure "
         "Data can write (2251799813685248 bytes)."},
        {"the largest size there is", {{"disk_size", ~0ull}, {"zeros_stream", true}},
         "vda: the collector reports 18446744073709551615 bytes for this disk, more than the largest image K-EL Secure "
         "Data can write (2251799813685248 bytes)."},
        {"a job larger than the described disk", {{"start_size", 1ull << 40}, {"zeros_stream", true}},
         "vda: the collector reports 1099511627776 bytes for this disk, but described it with 3145728 bytes."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.faults);
        auto packed = pack();
        ASSERT_FALSE(packed);
        EXPECT_EQ(packed.error().display(), c.error);
        // Whatever the fault, the job must be cancelled at the collector and the staging folder
        // left empty.
        EXPECT_NE(test::read_file(home / "calls.log").find("cancelled "), std::string::npos);
        EXPECT_TRUE(fs::is_empty(base));
        TearDown();
        fs::remove(home / "calls.log");
    }
}

TEST_F(Packing, TheJobOfAKilledRunIsCancelledByTheNextAndNoJobStaysNoted) {
    // The pause slows the stream, so that the watcher, which looks every 10 ms, can see the job's
    // note while the job runs.
    start({{"chunk_pause_ms", 50}});
    // What a run killed during the disk stream leaves: its job noted, never ended.
    test::write_file(dir / "jobs", "job-of-a-killed-run\n");
    std::atomic<bool> done = false;
    std::string noted_meanwhile;
    // Keeps the last note seen that does not start with the old job's name. The string has no
    // lock, so it may be read only after join().
    std::thread watch([&] {
        while (!done) {
            if (auto text = test::read_file(dir / "jobs"); !text.empty() && !text.starts_with("job-of"))
                noted_meanwhile = text;
            std::this_thread::sleep_for(10ms);
        }
    });
    auto packed = pack();
    done = true;
    // Joined before the first ASSERT, which returns early on failure: destroying a thread that was
    // not joined ends the process.
    watch.join();
    ASSERT_TRUE(packed) << packed.error().display();
    const auto calls = test::read_file(home / "calls.log");
    EXPECT_FALSE(noted_meanwhile.empty());
    // The note is compared together with its newline, so the log line must end with the same job
    // id.
    EXPECT_NE(calls.find("finished " + noted_meanwhile), std::string::npos) << calls;
    EXPECT_NE(calls.find("cancelled job-of-a-killed-run\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("finished "), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "jobs"));

    // A run that fails cancels its own job and forgets it too.
    TearDown();
    fs::remove(home / "calls.log");
    start({{"short_by", 1}});
    ASSERT_FALSE(pack());
    EXPECT_NE(test::read_file(home / "calls.log").find("cancelled "), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "jobs"));
}

TEST_F(Packing, DisksSavedUnderOneFileNameAreRefused) {
    // The slash of md/0 is replaced by a dash in the file name, so both disks would be written to
    // one file. The error names the second.
    start(json::object(), json::array({{{"id", "md/0"}, {"path", (dir / "disk.img").string()}},
                                       {{"id", "md-0"}, {"path", (dir / "disk.img").string()}}}));
    auto packed = pack();
    ASSERT_FALSE(packed);
    EXPECT_EQ(packed.error().display(), "md-0: another disk of this server would be saved under the same file name.");
    EXPECT_TRUE(fs::is_empty(base));
}

// A plan naming some disks gets those: a job listing others is refused before any disk is read.
TEST_F(Packing, OnlyTheDisksThePlanNamesAreImaged) {
    const auto two = json::array({{{"id", "vda"}, {"path", (dir / "disk.img").string()}},
                                  {{"id", "vdb"}, {"path", (dir / "disk.img").string()}}});
    // Makes the collector list both disks, though the plan below names one.
    start({{"job_lists_all", true}}, two);
    auto packed = pack({"vda"});
    ASSERT_FALSE(packed);
    EXPECT_EQ(packed.error().display(), "vdb: the collector lists this disk to image, but the plan does not name it.");
    const auto calls = test::read_file(home / "calls.log");
    // The refusal has to come from the job's list alone, before any disk content is asked for.
    EXPECT_EQ(calls.find("call ReadDisk"), std::string::npos) << calls;
    EXPECT_NE(calls.find("cancelled "), std::string::npos);
    EXPECT_TRUE(fs::is_empty(base));
    // A plan that names no disk takes every disk the collector has.
    packed = pack();
    ASSERT_TRUE(packed) << packed.error().display();
    EXPECT_TRUE(fs::exists(fs::path(packed->path) / "vdb.qcow2"));
}

// A job that leaves out a disk of the plan would pass for a whole backup of the server.
TEST_F(Packing, AJobMissingADiskThePlanTakesIsRefusedBeforeAnyIsRead) {
    const auto two = json::array({{{"id", "vda"}, {"path", (dir / "disk.img").string()}},
                                  {{"id", "vdb"}, {"path", (dir / "disk.img").string()}}});
    struct Case {
        const char* name;
        std::vector<std::string> machines;
        std::size_t listed;
        std::string missing;
    };
    // The number is how many disks the job lists, counted from the first. The error names the
    // first one left out: vda when none is listed, vdb when one is.
    const std::vector<Case> cases{
        {"fewer disks than the plan names", {"vda", "vdb"}, 1, "vdb"},
        {"an empty job for a plan naming two", {"vda", "vdb"}, 0, "vda"},
        // A plan naming none takes every supported disk the collector described.
        {"fewer disks than the server has", {}, 1, "vdb"},
        {"an empty job for a plan naming none", {}, 0, "vda"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start({{"job_lists_only", c.listed}}, two);
        auto packed = pack(c.machines);
        // An unexpected success is turned into text as well, so the failure message shows where
        // the set was written.
        EXPECT_EQ(packed ? "a set at " + packed->path : packed.error().display(),
                  c.missing + ": the plan names this disk, but the collector's job does not list it.");
        const auto calls = test::read_file(home / "calls.log");
        EXPECT_EQ(calls.find("call ReadDisk"), std::string::npos) << calls;
        EXPECT_NE(calls.find("cancelled "), std::string::npos);
        EXPECT_TRUE(fs::is_empty(base));
        TearDown();
        fs::remove(home / "calls.log");
        // Removes anything an unexpected success left, so the next case starts empty; start()
        // makes the folder again.
        fs::remove_all(base);
    }
    // A disk the collector cannot image is not one it left out.
    auto odd = two;
    // Marked as unsupported, vdb is not expected in the job, so a set with vda alone is complete.
    odd[1]["supported"] = false;
    start(json::object(), odd);
    auto packed = pack();
    ASSERT_TRUE(packed) << packed.error().display();
    EXPECT_TRUE(fs::exists(fs::path(packed->path) / "vda.qcow2"));
}

TEST_F(Packing, TheDisksOfOneServerAreBoundedBeforeAnyIsRead) {
    const auto disks = [&](int count) {
        json out = json::array();
        for (int i = 0; i < count; ++i)
            out.push_back({{"id", "vd" + std::to_string(i)}, {"path", (dir / "disk.img").string()}});
        return out;
    };
    // A run of zeros for the whole disk costs the collector nothing to send, and this end an image's tables.
    const auto zeros_of = [](std::uint64_t size) { return json{{"disk_size", size}, {"zeros_stream", true}}; };
    struct Case {
        const char* name;
        int disks;
        json faults;
        std::string error;
    };
    // The size limit holds for the sum: 16 times 2^51 is 36028797018963968. Twice 2^50 + 1 is
    // 2251799813685250, two bytes over 2^51, though each of those disks would be allowed alone.
    // The number of disks has its own limit of 128.
    const std::vector<Case> cases{
        {"129 disks", 129, json::object(),
         "The collector lists 129 disks of this server to image, more than the 128 that K-EL Secure Data images of "
         "one server."},
        {"16 disks of the largest image", 16, zeros_of(1ull << 51),
         "The collector reports 36028797018963968 bytes for the disks of this server together, more than K-EL Secure "
         "Data images of one server (2251799813685248 bytes)."},
        {"two disks one byte over together", 2, zeros_of((1ull << 50) + 1),
         "The collector reports 2251799813685250 bytes for the disks of this server together, more than K-EL Secure "
         "Data images of one server (2251799813685248 bytes)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.faults, disks(c.disks));
        auto packed = pack();
        ASSERT_FALSE(packed);
        EXPECT_EQ(packed.error().display(), c.error);
        const auto calls = test::read_file(home / "calls.log");
        EXPECT_EQ(calls.find("call ReadDisk"), std::string::npos);
        EXPECT_NE(calls.find("cancelled "), std::string::npos);
        EXPECT_TRUE(fs::is_empty(base));
        TearDown();
        fs::remove(home / "calls.log");
    }
    // Exactly at the limit: twice 2^50 is 2^51, which is still accepted.
    start(zeros_of(1ull << 50), disks(2));
    auto packed = pack();
    ASSERT_TRUE(packed) << packed.error().display();
    EXPECT_TRUE(fs::exists(fs::path(packed->path) / "vd1.qcow2"));
}

TEST_F(Packing, CancelEndsARunHeldByASilentCollector) {
    // The answer is held back for 20 seconds and the cancel comes after 0.3, so ending within 5
    // shows that cancelling interrupts the wait itself.
    start({{"info_delay_ms", 20000}});
    std::thread raise([this] {
        std::this_thread::sleep_for(300ms);
        cancel.cancel();
    });
    const auto began = std::chrono::steady_clock::now();
    auto packed = pack();
    // Joined before the assertions, since a failing ASSERT would leave the function with the
    // thread still joinable.
    raise.join();
    ASSERT_FALSE(packed);
    EXPECT_EQ(packed.error().display(), "Cancelled.");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

TEST(CollectorDisks, RowsShowTheSizeInGigabytesAndWhyADiskIsLeftOut) {
    pb::HostInfo info;
    auto* big = info.add_disks();
    big->set_id("nvme0n1");
    // Gigabytes are decimal: 500107862016 divided by 10^9 is shown as 500.1.
    big->set_size(500'107'862'016);
    big->set_supported(true);
    auto* odd = info.add_disks();
    odd->set_id("sdb");
    // Just under 0.05 GB, so one decimal place gives 0.0. This disk is not marked as supported,
    // and its row adds the reason after the size.
    odd->set_size(49'999'999);
    odd->set_reason("a software RAID member");
    const auto rows = collector::disk_rows(info);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].detail, "500.1 GB");
    EXPECT_EQ(rows[1].detail, "0.0 GB \u00b7 a software RAID member");
}

}  // namespace
