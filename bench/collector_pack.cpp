// Reads one raw disk (default: 4 GiB, half holes, the rest mixed text and random
// data) through the test collector over loopback mutual TLS into a qcow2 set, and
// beside it reads the same file with `cat` and packs it with `qemu-img convert -c`;
// prints time and peak memory side by side.
//
//   collector-pack [RAW_FILE]    (scratch files go under /var/tmp)

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "collector/pack.hpp"
#include "common.hpp"

namespace {

namespace tls = kel_collector_proto::tls;
using Json = nlohmann::json;
constexpr std::uint64_t gib = 1ULL << 30;

// A file that is missing or not yet written reads as an empty string, and the wait for the
// collector's pid file relies on that.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

int main(int argc, char** argv) {
    // The process id in the name keeps two runs at the same time out of each other's files.
    const std::filesystem::path work = std::filesystem::path("/var/tmp") / fmt::format("kel-bench-collector-{}", ::getpid());
    const auto home = work / "home";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(work / "staging");
    std::error_code ignored;
    // Atomic because the clean-up reads it on the interrupt thread. 0 means no child, and must not
    // reach kill(), where it would signal this program's whole process group.
    std::atomic<pid_t> collector = 0;
    const bench::OnInterrupt clean_up([&work, &collector] {
        if (collector > 0) ::kill(collector, SIGKILL);
        std::error_code ignored;
        std::filesystem::remove_all(work, ignored);
    });
    // A disk named by the caller is read where it lies; only a generated one is put in the work
    // folder, which goes at the end.
    const std::filesystem::path raw = argc > 1 ? std::filesystem::path(argv[1]) : work / "disk.raw";
    if ((argc <= 1 && !bench::make_disk(raw, 4 * gib)) || !bench::on_path("qemu-img")) {
        std::fprintf(stderr, "could not make the test disk in %s, or qemu-img (qemu-utils) is missing\n", work.c_str());
        std::filesystem::remove_all(work, ignored);
        return 1;
    }
    // Gives a port from 20000 to 39999: process 45123 takes 20000 + 5123 = 25123.
    const int port = 20000 + ::getpid() % 20000;
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before the collector is started.
    std::ofstream(home / "config.json") << Json{{"port", port}, {"listen", "127.0.0.1"}}.dump();
    std::ofstream(home / "scenario.json")
        << Json{{"hostname", "bench"}, {"collector_id", "bench"}, {"disks", {{{"id", "vda"}, {"path", raw.string()}}}}}.dump();
    // Each side has to know the other's certificate: this one's fingerprint goes into trusted.json
    // before the start, the collector's is read from its home folder afterwards.
    const auto me = *tls::Identity::generate("K-EL Secure Data");
    std::ofstream(home / "trusted.json")
        << Json::array({{{"fingerprint", tls::fingerprint(me.cert)}, {"name", "bench"}, {"paired_at", 0}}}).dump();
    collector = ::fork();
    if (collector == 0) {
        ::execl(KEL_TEST_COLLECTOR, KEL_TEST_COLLECTOR, "serve", "--home", home.c_str(), nullptr);
        ::_exit(127);
    }
    // Waits at most 100 x 50 ms = 5 s for the pid file to have text, then goes on either way; a
    // collector that never came up shows as a failed pack.
    for (int i = 0; i < 100 && read_text(home / "pid").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    syncjobs::model::CollectorLink link;
    link.name = "bench";
    link.host = "127.0.0.1";
    link.port = static_cast<std::uint16_t>(port);
    link.fingerprint = tls::fingerprint(tls::Identity::from_pem(read_text(home / "identity.pem"))->cert);
    syncjobs::model::ImageSource source;
    source.platform = syncjobs::model::ImagePlatform::collector;
    syncjobs::rclone::Cancel cancel;

    auto start = bench::Clock::now();
    auto packed = syncjobs::collector::pack(link, me, source, work / "staging",
                                            [](const std::string&, std::uint64_t, std::uint64_t) {}, cancel,
                                            work / "jobs");
    const double our_time = bench::seconds_since(start);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in KiB. The figure is the peak since this program started, so making
    // the disk counts too, but child processes do not.
    const double our_mib = static_cast<double>(usage.ru_maxrss) / 1024;
    ::kill(collector, SIGTERM);
    ::waitpid(collector, nullptr, 0);
    // Once waited for, the process id may be given to another process, so the clean-up must no
    // longer see it.
    collector = 0;

    start = bench::Clock::now();
    // The time covers both steps, and && keeps qemu-img from packing a copy that cat did not
    // finish.
    const auto theirs = bench::run_quietly(fmt::format(
        "cat {0} > {1} && qemu-img convert -c -f raw -O qcow2 {1} {2}", bench::quoted(raw.string()),
        bench::quoted((work / "copy.raw").string()), bench::quoted((work / "qemu.qcow2").string())));
    const double their_time = bench::seconds_since(start);
    if (!packed || !theirs || *theirs != 0) {
        std::fprintf(stderr, "a packing failed: %s\n", packed ? "cat or qemu-img" : packed.error().display().c_str());
        std::filesystem::remove_all(work, ignored);
        return 1;
    }
    const auto image = std::filesystem::path(packed->path) / "vda.qcow2";
    // Exit status 0 means equal contents. The check stands outside both timings, and a failure to
    // run it also counts as "no".
    const auto same = bench::run_quietly(
        fmt::format("qemu-img compare -q {} {}", bench::quoted(raw.string()), bench::quoted(image.string())));

    bench::Table table(fmt::format("a disk through the collector ({} bytes)", std::filesystem::file_size(raw)));
    table.add("collector into qcow2", fmt::format("{:.2f} s", our_time),
              fmt::format("<= {:.2f} s (1.5x cat + qemu-img)", 1.5 * their_time), our_time <= 1.5 * their_time);
    table.add("cat, then qemu-img convert -c", fmt::format("{:.2f} s", their_time));
    table.add("peak memory of this program", fmt::format("{:.0f} MiB", our_mib), "< 256 MiB", our_mib < 256);
    table.add("image equals the disk", same && *same == 0 ? "yes" : "no", "yes", same && *same == 0);
    table.print();
    std::filesystem::remove_all(work, ignored);
    return 0;
}
