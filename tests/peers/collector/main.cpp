// A stand-in collector agent for tests: serves the collector protocol on
// 127.0.0.1 with its own self-signed certificate, pairs by code, installs
// (detached) from the command line, and images local files as its disks.
// A scenario file in its home folder scripts what it reports and its faults.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "collector.pb.h"
#include "pairing.hpp"
#include "server.hpp"
#include "tls.hpp"

namespace fs = std::filesystem;
namespace pb = keldata::collector::v1;
namespace tls = kel_collector_proto::tls;
using nlohmann::json;
using test_collector::Code;
using test_collector::Reply;
using test_collector::Status;

namespace {

// The default for host_info, where a scenario can override it; the install report uses it as it
// is.
constexpr std::string_view version = "0.9.1-test";
// handle cuts this prefix off a request path, so "/keldata.collector.v1.Collector/Info" becomes
// "Info".
constexpr std::string_view service = "/keldata.collector.v1.Collector/";

// Set once in main before any thread starts, then only read. The commands run as separate
// processes and share their state through the files in this folder.
fs::path home;
// Guards jobs, the call log and each read-change-write of a JSON file among the threads of one
// process. It is not recursive: log_call, is_trusted and job_of take it themselves and must not be
// called with it held, while trust leaves the locking to its caller.
std::mutex state_mutex;

// A missing file gives an empty string, just like an empty one. collector_id, stop_running and the
// Pair branch read that as "nothing stored".
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Streams run on threads of their own: each write has a temporary name of its own, so two streams
// noting their progress at once never rename each other's file away.
void write_text(const fs::path& path, const std::string& text) {
    static std::atomic<unsigned> writes{0};
    const fs::path temporary = path.string() + ".tmp" + std::to_string(++writes);
    {
        // The inner scope closes the file, so its text is complete before the rename. The rename
        // then swaps the target in one step, and readers that take no lock see either the old
        // content or the whole new one.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
    }
    fs::rename(temporary, path);
}

// Falls back both when the file is missing and when it does not parse, so a broken scenario file
// acts like an empty one, without a message.
json read_json(const fs::path& path, json fallback) {
    if (!fs::exists(path)) return fallback;
    try {
        return json::parse(read_text(path));
    } catch (const std::exception&) {
        return fallback;
    }
}

std::string random_hex(std::size_t bytes) {
    std::random_device device;
    std::string out;
    static constexpr std::string_view hex = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes; ++i) {
        // Keeps one byte of each random number; its upper and lower four bits pick one digit each.
        // 0x3f becomes "3f", and the result has twice as many characters as bytes asked for.
        const auto b = device() & 0xff;
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

// Loads the stored key and certificate, or makes and stores them on first use. Clients know the
// agent by this certificate's fingerprint, so it has to stay the same from one run to the next.
tls::Identity identity() {
    const fs::path path = home / "identity.pem";
    if (auto stored = tls::Identity::from_pem(read_text(path))) return *stored;
    auto made = tls::Identity::generate("kel-data-collector");
    if (!made) {
        std::cerr << "no certificate: " << made.error() << "\n";
        std::exit(1);
    }
    write_text(path, made->to_pem());
    return *made;
}

// Made once, 32 hex digits from 16 random bytes, and read back from its file afterwards.
std::string collector_id() {
    const fs::path path = home / "collector-id";
    std::string id = read_text(path);
    if (id.empty()) {
        id = random_hex(16);
        write_text(path, id);
    }
    return id;
}

// Read anew at every call, so a test can change reports and faults while the agent runs. One
// request may read it several times and see a change between two reads.
json scenario() { return read_json(home / "scenario.json", json::object()); }
// These defaults apply only when the file is missing or unreadable as a whole. They are not merged
// into a file that lacks some keys; such gaps get the fallback of the value() call that reads
// them.
json config() {
    return read_json(home / "config.json", json{{"port", 19644}, {"listen", "127.0.0.1"}, {"cpu_percent", 50},
                                                {"memory_bytes", 1073741824}, {"min_free_percent", 10},
                                                {"work_dir", (home / "work").string()}});
}
// With no file the list is empty, so nobody is trusted until a pairing or an install adds an
// entry.
json trusted() { return read_json(home / "trusted.json", json::array()); }

// The file is opened and closed for each line, so a test can read the log while the agent runs.
void log_call(const std::string& line) {
    std::lock_guard lock(state_mutex);
    std::ofstream(home / "calls.log", std::ios::app) << line << "\n";
}

// Adds a client once: a fingerprint that is already listed keeps its old name and pairing time.
// While the server's threads run, the caller must hold state_mutex, or two changes at once could
// lose one.
void trust(const std::string& fingerprint, const std::string& name) {
    json list = trusted();
    for (auto& client : list)
        if (client["fingerprint"] == fingerprint) return;
    list.push_back({{"fingerprint", fingerprint}, {"name", name}, {"paired_at", std::time(nullptr)}});
    write_text(home / "trusted.json", list.dump());
}

// Reads the list from disk at each call, so a removed client is refused from its next request on.
bool is_trusted(const std::string& fingerprint) {
    std::lock_guard lock(state_mutex);
    for (const auto& client : trusted())
        if (tls::same_fingerprint(client.value("fingerprint", ""), fingerprint)) return true;
    return false;
}

// One disk of the scenario: path is the local file that supplies its bytes, and spec keeps the
// whole entry for fill_disk to read the rest from.
struct DiskFile {
    std::string id;
    fs::path path;
    json spec;
};

std::vector<DiskFile> disk_files() {
    std::vector<DiskFile> out;
    for (const auto& disk : scenario().value("disks", json::array()))
        out.push_back({disk.value("id", ""), disk.value("path", ""), disk});
    return out;
}

// The real length of the file, or 0 if it cannot be read. read_disk sends data by this length
// while messages carry the claimed one, which is how the two can be made to differ.
std::uint64_t size_of(const DiskFile& disk) {
    std::error_code error;
    const auto size = fs::file_size(disk.path, error);
    return error ? 0 : size;
}

// A hostile collector claims a size of its own for every disk, in Info and in StartImage.
std::uint64_t claimed_size(const DiskFile& disk) { return scenario().value("disk_size", size_of(disk)); }

// Fills what the entry leaves out with defaults, so an entry with just an id and a path becomes a
// supported gpt disk without partitions.
void fill_disk(pb::Disk& out, const DiskFile& disk) {
    out.set_id(disk.id);
    out.set_model(disk.spec.value("model", "Test disk"));
    out.set_size(claimed_size(disk));
    out.set_table(disk.spec.value("table", "gpt"));
    out.set_supported(disk.spec.value("supported", true));
    out.set_reason(disk.spec.value("reason", ""));
    for (const auto& partition : disk.spec.value("partitions", json::array())) {
        auto* p = out.add_partitions();
        p->set_number(partition.value("number", 1u));
        // value() returns the type of its fallback, so the ull suffix keeps 64 bits here; with a
        // plain int, offsets and sizes beyond 2 GiB would be cut.
        p->set_start(partition.value("start", 1048576ull));
        p->set_size(partition.value("size", 0ull));
        p->set_fs(partition.value("fs", "ext4"));
        p->set_mount(partition.value("mount", ""));
        p->set_label(partition.value("label", ""));
        p->set_used(partition.value("used", 0ull));
        p->set_method(partition.value("method", "used blocks"));
        for (const auto& volume : partition.value("volumes", json::array())) {
            auto* v = p->add_volumes();
            v->set_group(volume.value("group", ""));
            v->set_name(volume.value("name", ""));
        }
    }
}

// Built from the stored settings and not from a request, so the reply to SetConfig also shows the
// values that the request left alone.
pb::Config config_message() {
    const json c = config();
    pb::Config out;
    out.set_port(c.value("port", 0u));
    out.set_listen(c.value("listen", ""));
    out.mutable_limits()->set_cpu_percent(c.value("cpu_percent", 0u));
    out.mutable_limits()->set_memory_bytes(c.value("memory_bytes", 0ull));
    out.mutable_limits()->set_min_free_percent(c.value("min_free_percent", 0u));
    out.set_work_dir(c.value("work_dir", ""));
    return out;
}

pb::HostInfo host_info() {
    const json s = scenario();
    pb::HostInfo info;
    // The fallback is evaluated even when the scenario sets an id, so the id file is created by
    // the first call either way.
    info.set_collector_id(s.value("collector_id", collector_id()));
    info.set_version(s.value("version", std::string(version)));
    // gethostname may leave a cut-off name without its closing zero. The array starts out zeroed
    // and its last byte is held back, so the name always ends.
    std::array<char, 256> name{};
    ::gethostname(name.data(), name.size() - 1);
    info.set_hostname(s.value("hostname", std::string(name.data())));
    info.set_os("linux");
    info.set_os_name(s.value("os_name", "Debian GNU/Linux 12 (bookworm)"));
    info.set_arch("x86_64");
    info.set_kernel("6.1.0-test");
    for (const auto& disk : disk_files()) fill_disk(*info.add_disks(), disk);
    *info.mutable_config() = config_message();
    struct statvfs space {};
    // Free blocks times block size: 1000 blocks of 4096 bytes give 4096000. If the call fails, the
    // field stays at 0.
    if (::statvfs(home.c_str(), &space) == 0) info.set_work_free(std::uint64_t{space.f_bavail} * space.f_frsize);
    for (const auto& problem : s.value("problems", json::array())) info.add_problems(problem.get<std::string>());
    info.set_protocol(1);
    return info;
}

// The message that clients see, together with the disks chosen at the start. read_disk looks them
// up here, so a later change to the scenario's disk list does not alter a job that is under way.
struct Job {
    pb::Job job;
    std::vector<DiskFile> disks;
};
// Keyed by job id and guarded by state_mutex. Entries stay after a job has ended, so Watch and
// ReadDisk still find it.
std::map<std::string, Job> jobs;

// A request that names no machines gets every supported disk. A named disk is taken even if it is
// marked unsupported, and an unknown one adds a problem while the rest are still returned. The
// caller decides what problems mean: check lists them all, start_image refuses with the first.
std::vector<DiskFile> selected(const pb::ImageRequest& request, std::vector<std::string>& problems) {
    std::vector<DiskFile> out;
    const auto all = disk_files();
    if (request.machines().empty()) {
        for (const auto& disk : all)
            if (disk.spec.value("supported", true)) out.push_back(disk);
        return out;
    }
    for (const auto& wanted : request.machines()) {
        auto it = std::ranges::find(all, wanted, &DiskFile::id);
        if (it == all.end()) problems.push_back("There is no disk " + wanted + " on this server.");
        else out.push_back(*it);
    }
    return out;
}

void check(const pb::ImageRequest& request, Reply& reply) {
    std::vector<std::string> problems;
    const auto disks = selected(request, problems);
    const json s = scenario().value("check", json::object());
    pb::CheckReply out;
    for (const auto& problem : s.value("problems", json::array())) problems.push_back(problem);
    // ok follows from the problem list unless the scenario sets it, so a test can get "ok" with
    // problems listed, or a refusal with none.
    out.set_ok(s.value("ok", problems.empty()));
    for (const auto& problem : problems) out.add_problems(problem);
    std::uint64_t work = 0;
    for (const auto& disk : disks) {
        fill_disk(*out.add_disks(), disk);
        // A tenth of each disk's real size, rounded down per disk: 1000 and 505 bytes give 100 +
        // 50 = 150.
        work += size_of(disk) / 10;
    }
    out.set_work_needed(s.value("work_needed", work));
    reply.send(out);
}

void start_image(const pb::ImageRequest& request, Reply& reply) {
    std::vector<std::string> problems;
    Job job;
    job.disks = selected(request, problems);
    // A collector that images every disk it has, whatever it was asked for.
    if (scenario().value("job_lists_all", false)) job.disks = disk_files();
    // One that leaves out disks it was asked for and that its check listed: only the first N (0: an empty job).
    if (const auto only = scenario().value("job_lists_only", job.disks.size()); only < job.disks.size())
        job.disks.resize(only);
    // The overrides above replace the disks but not the problems, so an unknown disk refuses the
    // job even under job_lists_all.
    if (!problems.empty()) return reply.finish(Status{Code::failed_precondition, problems.front()});
    job.job.set_id(random_hex(8));
    job.job.set_state("running");
    job.job.set_phase("Snapshots taken");
    job.job.set_started_at(std::time(nullptr));
    for (const auto& disk : job.disks) {
        // "start_size" differs from what Info said; "disk_size" lies in both.
        const std::uint64_t size = scenario().value("start_size", claimed_size(disk));
        auto* image = job.job.add_disks();
        image->set_disk_id(disk.id);
        image->set_size(size);
        image->set_data(size);
        job.job.set_total(job.job.total() + size);
    }
    // The failed job is still stored and sent as an ordinary reply; the failure is in its state,
    // not in the status of the call. Watch then sends it once and stops.
    if (const auto failure = scenario().value("job_fails", ""); !failure.empty()) {
        job.job.set_state("failed");
        job.job.set_error(failure);
    }
    // The job enters the map before its reply goes out, so a client that knows the id can be sure
    // to find the job.
    std::lock_guard lock(state_mutex);
    jobs[job.job.id()] = job;
    reply.send(job.job);
}

// Returns a copy made under the lock, so watch does not hold the lock while it sends to a slow
// client.
std::optional<pb::Job> job_of(const std::string& id) {
    std::lock_guard lock(state_mutex);
    const auto it = jobs.find(id);
    if (it == jobs.end()) return std::nullopt;
    return it->second.job;
}

// Shared by Cancel and Finish, which differ in the state they set; only "finished" adds the note.
// The log line is written before the lock is taken, because log_call takes the same mutex. A job
// that has already ended is not refused: it just gets the new state.
void end_job(const pb::JobRef& ref, std::string_view state, Reply& reply) {
    log_call(std::string(state) + " " + ref.id());
    std::lock_guard lock(state_mutex);
    const auto it = jobs.find(ref.id());
    if (it == jobs.end()) return reply.finish(Status{Code::not_found, "There is no job " + ref.id() + "."});
    it->second.job.set_state(std::string(state));
    if (state == "finished") it->second.job.add_notes("Snapshots removed.");
    reply.send(it->second.job);
}

// Sends the job at once and then every 200 ms while it runs. The state is tested after sending, so
// the client also receives the final one. A running job changes only through Cancel or Finish, so
// without either the stream goes on.
void watch(const pb::JobRef& ref, Reply& reply) {
    for (;;) {
        auto job = job_of(ref.id());
        if (!job) return reply.finish(Status{Code::not_found, "There is no job " + ref.id() + "."});
        // Once sending fails the loop ends; otherwise a watcher that has left would keep its
        // thread busy for as long as the job runs.
        if (!reply.send(*job)) return;
        if (job->state() != "running") return;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

void read_disk(const pb::ReadDiskRequest& request, Reply& reply) {
    std::optional<DiskFile> disk;
    {
        // The disk is copied out and the lock released before any data moves, as a transfer can
        // take long and other requests need the same lock.
        std::lock_guard lock(state_mutex);
        const auto it = jobs.find(request.job_id());
        if (it == jobs.end()) return reply.finish(Status{Code::not_found, "There is no job " + request.job_id() + "."});
        for (const auto& d : it->second.disks)
            if (d.id == request.disk_id()) disk = d;
    }
    if (!disk) return reply.finish(Status{Code::not_found, "The job has no disk " + request.disk_id() + "."});
    const json s = scenario();
    // The whole claimed disk as one run of zeros: costs the collector nothing to send.
    if (s.value("zeros_stream", false)) {
        pb::DiskChunk chunk;
        chunk.set_offset(0);
        // Picks the size in the same order as start_image, so the run is as long as the job
        // announced.
        chunk.set_zeros(s.value("start_size", claimed_size(*disk)));
        reply.send(chunk);
        return;
    }
    const std::uint64_t size = size_of(*disk);
    const std::uint64_t short_by = s.value("short_by", 0ull);
    // short_by ends the stream early. If it exceeds the file's size, the end is 0 and no data is
    // sent; a plain unsigned subtraction would wrap to a huge number.
    const std::uint64_t end = size > short_by ? size - short_by : 0;
    const auto pause = std::chrono::milliseconds(s.value("chunk_pause_ms", 0));
    const bool note_progress = s.value("note_progress", false);
    std::ifstream in(disk->path, std::ios::binary);
    std::vector<char> buffer(std::size_t{1} << 20);
    std::uint64_t offset = 0;
    while (offset < end) {
        // The last block is cut to what remains: an end of 2500000 takes two blocks of 1048576
        // bytes and one of 402848.
        const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(buffer.size(), end - offset));
        in.read(buffer.data(), want);
        const auto got = static_cast<std::uint64_t>(in.gcount());
        // The file may have shrunk since it was measured. Without this exit the offset would stand
        // still and the loop would never end.
        if (got == 0) break;
        pb::DiskChunk chunk;
        // A skew moves every chunk after the first, as a collector that loses its place would.
        chunk.set_offset(offset > 0 ? offset + s.value("offset_skew", 0ull) : offset);
        // Zero runs travel as a count, as the real agent sends unused blocks.
        std::uint64_t data_end = got;
        while (data_end > 0 && buffer[data_end - 1] == 0) --data_end;
        // Only zeros at the end of a block are counted: zeros between data travel as data, and a
        // block of nothing but zeros has empty data. The two fields together cover exactly the
        // bytes read.
        chunk.set_data(std::string(buffer.data(), data_end));
        chunk.set_zeros(got - data_end);
        if (!reply.send(chunk)) return;
        // Moves on by what was read, without the skew, so each later chunk is off by the same
        // distance and the errors do not add up.
        offset += got;
        // Written after the send, so a test that watches this file never sees a count ahead of the
        // chunks passed to send.
        if (note_progress) write_text(home / "sent", std::to_string(offset));
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    // A stream that runs on past the disk's end.
    if (const std::uint64_t long_by = s.value("long_by", 0ull); long_by > 0) {
        pb::DiskChunk extra;
        extra.set_offset(offset);
        extra.set_zeros(long_by);
        reply.send(extra);
    }
}

pb::ClientList client_list() {
    pb::ClientList out;
    for (const auto& client : trusted()) {
        auto* c = out.add_clients();
        c->set_fingerprint(client.value("fingerprint", ""));
        c->set_name(client.value("name", ""));
        c->set_paired_at(client.value("paired_at", 0ll));
    }
    return out;
}

// On failure the reply is already finished, so the caller must return without sending anything
// more.
template <class Message>
bool parse(const std::string& body, Message& message, Reply& reply) {
    if (message.ParseFromString(body)) return true;
    reply.finish(Status{Code::invalid_argument, "The request could not be read."});
    return false;
}

// Takes one request from its path to its reply. Pair comes before the trust test because a client
// that is pairing is not trusted yet; everything after it needs a known fingerprint. The call is
// logged first, so refused calls show up in the log too.
void handle(const std::string& path, const std::string& body, Reply& reply) {
    if (!path.starts_with(service)) return reply.finish(Status{Code::unimplemented, "Unknown service."});
    const std::string method = path.substr(service.size());
    log_call("call " + method);
    if (method == "Pair") {
        pb::PairRequest request;
        if (!parse(body, request, reply)) return;
        const std::string expected = read_text(home / "pair-secret");
        // No stored secret means that no pairing is open. The test for empty matters: a request
        // with an empty secret would otherwise equal the missing file.
        if (expected.empty() || request.secret() != expected)
            return reply.finish(Status{Code::permission_denied, "The pairing code is wrong or has expired."});
        {
            std::lock_guard lock(state_mutex);
            trust(reply.client_fingerprint(), request.name());
            // Uses the code up: a later Pair finds no secret and is refused until the pair command
            // writes a new one.
            fs::remove(home / "pair-secret");
        }
        pb::PairReply out;
        if (!scenario().value("pair_without_info", false)) *out.mutable_info() = host_info();
        reply.send(out);
        return;
    }
    if (!is_trusted(reply.client_fingerprint()))
        return reply.finish(Status{Code::unauthenticated, "This computer is not trusted by the collector. Pair it first."});
    if (method == "Info") {
        // Sleeps without holding the lock, so other connections are served meanwhile.
        if (auto delay = scenario().value("info_delay_ms", 0); delay > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        reply.send(host_info());
    } else if (method == "Check") {
        pb::ImageRequest request;
        if (parse(body, request, reply)) check(request, reply);
    } else if (method == "StartImage") {
        pb::ImageRequest request;
        if (parse(body, request, reply)) start_image(request, reply);
    } else if (method == "Watch") {
        pb::JobRef request;
        if (parse(body, request, reply)) watch(request, reply);
    } else if (method == "Cancel") {
        pb::JobRef request;
        if (parse(body, request, reply)) end_job(request, "cancelled", reply);
    } else if (method == "Finish") {
        pb::JobRef request;
        if (parse(body, request, reply)) end_job(request, "finished", reply);
    } else if (method == "ReadDisk") {
        pb::ReadDiskRequest request;
        if (parse(body, request, reply)) read_disk(request, reply);
    } else if (method == "SetConfig") {
        pb::Config request;
        if (!parse(body, request, reply)) return;
        {
            // The lock spans reading and writing, so two requests at once cannot undo each other's
            // change. Port 0 and empty texts leave the stored value alone, while the three limits
            // are taken as they come, 0 included.
            std::lock_guard lock(state_mutex);
            json c = config();
            if (request.port() != 0) c["port"] = request.port();
            if (!request.listen().empty()) c["listen"] = request.listen();
            c["cpu_percent"] = request.limits().cpu_percent();
            c["memory_bytes"] = request.limits().memory_bytes();
            c["min_free_percent"] = request.limits().min_free_percent();
            if (!request.work_dir().empty()) c["work_dir"] = request.work_dir();
            write_text(home / "config.json", c.dump());
        }
        reply.send(config_message());
    } else if (method == "RemoveClient") {
        pb::ClientRef request;
        if (!parse(body, request, reply)) return;
        // client_list takes no lock, so it can be called here with the lock held. A fingerprint
        // that is not listed changes nothing, and the reply is still the current list.
        std::lock_guard lock(state_mutex);
        json kept = json::array();
        for (const auto& client : trusted())
            if (!tls::same_fingerprint(client.value("fingerprint", ""), request.fingerprint())) kept.push_back(client);
        write_text(home / "trusted.json", kept.dump());
        reply.send(client_list());
    } else {
        reply.finish(Status{Code::unimplemented, "Unknown method " + method + "."});
    }
}

// Returns the listening socket, or -1 if the port cannot be had. A failed socket() ends there as
// well, since bind refuses its descriptor.
int listen_on(const std::string& address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets a restarted agent bind its port at once, while connections of the previous run are
    // still winding down in the kernel.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    // Tests only ever reach loopback.
    (void)address;
    ::inet_pton(AF_INET, "127.0.0.1", &where.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Accepts on this thread and serves each connection on a detached one, until the process is killed
// or a port cannot be opened. SIGPIPE is ignored because a write to a client that has left would
// otherwise end the whole process.
int serve() {
    ::signal(SIGPIPE, SIG_IGN);
    const auto me = identity();
    auto ctx = tls::server_config(me);
    if (!ctx) {
        std::cerr << ctx.error() << "\n";
        return 1;
    }
    // stop_running, called in another process, finds the server through this file.
    write_text(home / "pid", std::to_string(::getpid()));
    std::uint16_t port = config().value("port", 19644);
    int fd = listen_on("127.0.0.1", port);
    if (fd < 0) {
        std::cerr << "cannot listen on port " << port << "\n";
        return 1;
    }
    for (;;) {
        // A hostile or broken server: takes the connection and drops it before the handshake.
        const bool drop = scenario().value("close_at_once", false);
        pollfd p{fd, POLLIN, 0};
        // The 200 ms timeout brings the loop round even without clients, so a new port is noticed
        // on an idle server too. drop was read before the wait, so a change to it may take one
        // round to apply.
        if (::poll(&p, 1, 200) > 0) {
            const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0 && drop) {
                ::close(client);
            } else if (client >= 0) {
                // The thread gets only a raw pointer to the TLS context. ctx belongs to serve and
                // lives as long as this loop, so it must not be moved into a narrower scope.
                std::thread([client, raw = ctx->get()] {
                    auto stream = tls::accept(client, raw);
                    if (stream) test_collector::serve_connection(std::move(*stream), handle);
                }).detach();
            }
        }
        // A port change by SetConfig takes effect here, after its reply went out.
        const std::uint16_t wanted = config().value("port", port);
        if (wanted != port) {
            // The pause gives the SetConfig reply time to leave. Closing the listening socket
            // afterwards does not touch accepted connections, so their threads carry on.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ::close(fd);
            port = wanted;
            fd = listen_on("127.0.0.1", port);
            if (fd < 0) return 1;
        }
    }
}

// Joins a random secret of 8 characters and a part taken from the certificate's fingerprint, then
// splits the text into groups of four: 8 + 8 characters fill all four. Pair compares the secret
// half alone. The secret goes through a file because the server is another process, and a new code
// replaces the one before it.
std::string pairing_code() {
    const auto fingerprint = tls::fingerprint(identity().cert);
    std::string secret;
    std::random_device device;
    // The remainder gives an index from 0 to 31, so the alphabet must have at least 32 characters.
    // 32 divides the generator's range evenly, which makes each of them equally likely.
    for (int i = 0; i < 8; ++i) secret.push_back(kel_collector_proto::pairing::alphabet[device() % 32]);
    write_text(home / "pair-secret", secret);
    const std::string code = secret + *kel_collector_proto::pairing::fingerprint_part(fingerprint);
    return code.substr(0, 4) + "-" + code.substr(4, 4) + "-" + code.substr(8, 4) + "-" + code.substr(12, 4);
}

// Asks the recorded process to end and waits up to 5 s, 50 times 100 ms, for it to go. Signal 0
// delivers nothing and only tells whether the process still exists. Without a pid file, or if the
// signal cannot be sent, it returns at once.
void stop_running() {
    const std::string pid = read_text(home / "pid");
    if (pid.empty()) return;
    const pid_t running = std::stoi(pid);
    if (::kill(running, SIGTERM) != 0) return;
    for (int i = 0; i < 50 && ::kill(running, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Tests by connecting. The server sees a connection that closes before any handshake, so a probe
// reaches no request handler and leaves no line in the call log.
bool port_answers(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &where.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
    ::close(fd);
    return ok;
}

// Installs into the home folder, starts detached, and prints the report as its last "{" line.
int install(std::uint16_t port, const std::string& trust_file, const std::string& name, bool as_json) {
    // Read before anything is changed, so a bad trust file leaves a running collector and its
    // settings as they were.
    const auto client = tls::read_pem_block(read_text(trust_file), "CERTIFICATE");
    if (!client) {
        std::cerr << "The trust file holds no certificate.\n";
        return 2;
    }
    // The old server has to go before the port is written: it rereads config.json in its loop and
    // would move to the new port itself, in the way of the new one.
    stop_running();
    fs::create_directories(home / "work");
    // Only the port is replaced; other settings from an earlier install stay.
    json c = config();
    c["port"] = port;
    write_text(home / "config.json", c.dump());
    // This process has a single thread, so trust can be called without the lock.
    trust(tls::fingerprint(*client), name);
    // Loaded before the fork, so the certificate is on disk by then and the child serves the one
    // whose fingerprint is reported below.
    const auto me = identity();
    // Names the running program itself, so the child starts the same binary whatever path or
    // folder this one was called from.
    const std::string self = fs::read_symlink("/proc/self/exe");
    const pid_t child = ::fork();
    // setsid takes the child out of the caller's session. Moving its output to the log also
    // matters to a caller that reads this program through a pipe: the pipe would otherwise stay
    // open for as long as the server runs. _exit is reached only if execl fails, and skips the
    // cleanup that belongs to the parent.
    if (child == 0) {
        ::setsid();
        const int log = ::open((home / "serve.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::execl(self.c_str(), self.c_str(), "serve", "--home", home.c_str(), nullptr);
        ::_exit(127);
    }
    // Tries up to 100 times, 50 ms apart, so a caller can normally connect as soon as it has read
    // the report.
    for (int i = 0; i < 100 && !port_answers(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::cout << "Installed the collector as a service on port " << port << ".\n";
    const json report{{"version", version},
                      {"collector_id", collector_id()},
                      {"fingerprint", tls::fingerprint(me.cert)},
                      {"port", port},
                      {"notes", json::array({"The collector runs as a test service."})}};
    if (as_json) std::cout << report.dump() << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << "usage: collector serve|pair|install|stop|fingerprint [--home DIR] ...\n";
        return 2;
    }
    std::map<std::string, std::string> options;
    bool as_json = false;
    // Stores "--port 19644" as options["port"] = "19644" and steps over the value, so a value that
    // begins with dashes is not taken for an option. --json stands alone, and an option without a
    // value at the very end is passed over.
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--json") as_json = true;
        else if (args[i].starts_with("--") && i + 1 < args.size()) {
            options[args[i].substr(2)] = args[i + 1];
            ++i;
        }
    }
    // The option wins over the environment variable, which wins over a folder below HOME or /tmp.
    // This has to be settled before any command runs, as all of them work on files in that folder.
    if (options.contains("home")) home = options["home"];
    else if (const char* env = std::getenv("KEL_TEST_COLLECTOR_HOME")) home = env;
    else home = fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/tmp") / ".kel-test-collector";
    fs::create_directories(home);
    const std::string& command = args[0];
    if (command == "serve") return serve();
    if (command == "pair") {
        std::cout << "Pairing code: " << pairing_code() << "\n";
        return 0;
    }
    if (command == "fingerprint") {
        std::cout << tls::fingerprint(identity().cert) << "\n";
        return 0;
    }
    if (command == "stop") {
        stop_running();
        return 0;
    }
    if (command == "install")
        return install(static_cast<std::uint16_t>(std::stoi(options["port"])), options["trust"], options["name"], as_json);
    std::cerr << "unknown command " << command << "\n";
    return 2;
}
