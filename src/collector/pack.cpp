/*
 * Images the disks of a paired server into qcow2 files in a local folder, with a machine.json and
 * checksums beside them. pack drives it: it cancels jobs left by an interrupted run, has the
 * collector check the request, starts a job and notes its id on disk. A Watcher thread then
 * follows the job's state into Slots while read_disk streams one disk at a time through a bounded
 * queue to a writer thread. The job is finished on the server after the last disk. A failure while
 * the disks are read or the job is finished cancels the job and removes the folder.
 */
#include "collector/pack.hpp"

#include <algorithm>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "collector/links.hpp"
#include "collector/views.hpp"
#include "core/logging.hpp"
#include "credentials/private_file.hpp"
#include "syncjobs/images/chunk_queue.hpp"
#include "syncjobs/images/qcow2.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace syncjobs::collector {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

AppError sync(std::string text) { return AppError::sync(std::move(text)); }

constexpr std::string_view log_target = "kel_data_lib::collector";

// A run killed during the stream never cancels its job; the record it keeps lets the next run do it.
void cancel_recorded_jobs(Client& client, const std::filesystem::path& record) {
    std::error_code error;
    if (record.empty() || !std::filesystem::exists(record, error)) return;
    auto text = credentials::read_state_file(record);
    // A record that cannot be read is left in place, so a later run can try again.
    if (!text) return;
    bool unreachable = false;
    std::istringstream lines(*text);
    for (std::string id; std::getline(lines, id);) {
        if (id.empty()) continue;
        pb::JobRef ref;
        ref.set_id(id);
        auto cancelled = client.cancel(ref);
        if (cancelled) logging::info(log_target, "Cancelled the job {} that an interrupted earlier run left", id);
        else if (cancelled.error().code == grpc::Code::unavailable) unreachable = true;
    }
    // The record stays when a cancel found the collector unavailable, so the next run can repeat
    // it. Any other refusal, such as for a job the collector no longer knows, does not hold it
    // back.
    if (!unreachable) std::filesystem::remove(record, error);
}

// A failed write is logged and the run goes on: the cost is that a later run could not cancel this
// job if this one were killed. The id stands on a line of its own because cancel_recorded_jobs
// reads line by line. An empty path turns the record off.
void record_job(const std::filesystem::path& record, const std::string& id) {
    if (record.empty()) return;
    if (auto written = credentials::write_private_file(record, id + "\n"); !written)
        logging::warn(log_target, "Could not note the job {}: {}", id, written.error().display());
}

void forget_job(const std::filesystem::path& record) {
    std::error_code ignored;
    if (!record.empty()) std::filesystem::remove(record, ignored);
}

// A run of zero bytes passed on as its length, so a large empty stretch takes one place in the
// queue and no buffer.
struct Zeros {
    std::uint64_t count = 0;
};
using Piece = std::variant<std::string, Zeros>;

// Between the stream reader and the disk writer: a full channel holds the reader,
// and so the collector, back.
using Pieces = BlockQueue<Piece>;
// The limit counts pieces and not bytes, so the memory held in the queue grows with the size of
// the chunks the collector sends.
constexpr std::size_t channel_pieces = 8;

// Runs on its own thread, started by read_disk, and takes pieces until pop reports the end. The
// work sits in an inner function so that its early returns still reach close_receiving below.
// Pieces carry no offsets: the writer appends them in the order they come, and read_disk vouches
// for that order.
AppResult<std::uint64_t> write_disk(const std::filesystem::path& file, std::uint64_t size, Pieces& pieces) {
    auto written = [&]() -> AppResult<std::uint64_t> {
        auto writer = qcow2::Writer::create(file, size);
        if (!writer) return std::unexpected(writer.error());
        while (auto piece = pieces.pop()) {
            auto step = std::holds_alternative<std::string>(*piece) ? writer->write(std::get<std::string>(*piece))
                                                                    : writer->zeros(std::get<Zeros>(*piece).count);
            if (!step) return std::unexpected(step.error());
        }
        return std::move(*writer).finish();
    }();
    // Whatever ended the writer, the reader's next send fails rather than waits.
    pieces.close_receiving();
    return written;
}

// What the job watcher saw last: the phase and counters, and an error the job reported.
struct Slots {
    std::mutex mutex;
    std::optional<std::tuple<std::string, std::uint64_t, std::uint64_t>> phase;
    // Set apart from phase, so a later message that moves the phase on does not wipe the reason
    // for a failure.
    std::optional<std::string> error;
};

// Follows the job on a thread of its own and leaves what it learns in the slots. If the watch
// cannot be started there is no thread, and the run goes on without the job's phases or its own
// error text.
class Watcher {
public:
    Watcher(Client& client, const std::string& job_id, std::shared_ptr<Slots> slots) {
        pb::JobRef ref;
        ref.set_id(job_id);
        auto call = client.watch(ref);
        if (!call) return;
        call_ = *call;
        // The thread holds its own shares of the call and the slots and does not touch the Watcher
        // object.
        thread_ = std::thread([call = call_, slots = std::move(slots)] {
            for (;;) {
                auto message = call->next();
                // An error and the end of the stream both end the thread quietly; read_disk finds
                // out for itself whether the disks arrived.
                if (!message || !*message) return;
                pb::Job job;
                if (!job.ParseFromString(**message)) return;
                const std::lock_guard lock(slots->mutex);
                if (job.state() == "failed" && !job.error().empty()) slots->error = job.error();
                slots->phase.emplace(job.phase(), job.done(), job.total());
            }
        });
    }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;
    ~Watcher() { stop(); }

    // Cancelling comes first because the thread may be blocked in next; joining first could wait
    // as long as the job runs. A second stop is harmless, which matters as pack calls it and the
    // destructor calls it again.
    void stop() {
        if (call_) call_->cancel();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::shared_ptr<grpc::Call> call_;
    std::thread thread_;
};

// What stays the same for the disks of one run. It holds references only, so it must not outlive
// the locals of pack it is built from.
struct DiskRead {
    Client& client;
    const std::string& job_id;
    const model::CollectorLink& link;
    const images::Reporter& report;
    const rclone::Cancel& cancel;
    Slots& slots;
};

void report_progress(const DiskRead& run) {
    std::optional<std::tuple<std::string, std::uint64_t, std::uint64_t>> phase;
    {
        // The phase is copied under the lock and reported after it is released, so a slow reporter
        // does not hold up the watcher.
        const std::lock_guard lock(run.slots.mutex);
        phase = run.slots.phase;
    }
    if (!phase) return;
    const auto& [text, done, total] = *phase;
    run.report(text.empty() ? "Packing " + run.link.name : fmt::format("{}: {}", run.link.name, text), done, total);
}

// Reads the stream on the calling thread while write_disk runs on another. position counts the
// bytes accepted so far and never passes size; a chunk stands for its data followed by its zeros.
// Every failure in the loop sets failed and breaks, so the shutdown below it is the same whatever
// went wrong.
AppResult<std::uint64_t> read_disk(const DiskRead& run, const pb::DiskImage& image, const std::filesystem::path& file) {
    const std::string& id = image.disk_id();
    const std::uint64_t size = image.size();
    run.report(fmt::format("Packing {} of {}", id, run.link.name), 0, size);
    pb::ReadDiskRequest request;
    request.set_job_id(run.job_id);
    request.set_disk_id(id);
    auto started = run.client.read_disk(request);
    if (!started) return std::unexpected(status_error("Reading " + id, started.error()));
    auto& call = **started;

    Pieces pieces(channel_pieces);
    // The writer needs a real thread. A deferred one would not start before get, and the reader
    // would block for good once the queue was full.
    auto writer = std::async(std::launch::async, [&] { return write_disk(file, size, pieces); });
    const auto stopped_at = [&](std::uint64_t p) {
        return sync(fmt::format("{}: the collector stopped after {} of {} bytes.", id, p, size));
    };
    std::optional<AppError> failed;
    std::uint64_t position = 0;
    auto last_report = Clock::now();
    for (;;) {
        // Progress goes out at most once a second, however many chunks arrive.
        if (Clock::now() - last_report >= 1s) {
            last_report = Clock::now();
            report_progress(run);
        }
        // Waiting in steps of 100 ms lets a cancel be noticed even while the collector sends
        // nothing.
        while (!call.wait(100ms) && !run.cancel.is_cancelled()) {
        }
        if (run.cancel.is_cancelled()) {
            failed = sync("Cancelled.");
            break;
        }
        auto message = call.next();
        if (!message) {
            failed = status_error("Reading " + id, message.error());
            break;
        }
        if (!*message) {
            // A stream that ends without an error is still a failure if it ends short, since the
            // image would lack the rest of the disk.
            if (position != size) failed = stopped_at(position);
            break;
        }
        pb::DiskChunk chunk;
        if (!chunk.ParseFromString(**message)) {
            failed = sync(fmt::format("{}: the collector's reply could not be read.", id));
            break;
        }
        // Refuses gaps, repeats and reordering alike. After a first chunk with 4096 data bytes and
        // 4096 zeros, the next offset must be 8192.
        if (chunk.offset() != position) {
            failed = sync(fmt::format("{}: the collector sent the disk out of order.", id));
            break;
        }
        // A piece that would run past the disk is refused before anything of it is written.
        const std::uint64_t data = chunk.data().size();
        // Written as subtractions because sums could wrap. position is at most size, and the
        // second test runs only when data fits, so neither subtraction goes below zero. With size
        // 100, position 90, data 6 and zeros 5, the 6 fits in 10 but the 5 exceeds the 4 left, and
        // the chunk is refused.
        if (data > size - position || chunk.zeros() > size - position - data) {
            // The total for the message stops at the largest 64-bit value where the sum would wrap
            // to a small, misleading number. In the example above it is 101.
            failed = stopped_at(data > std::numeric_limits<std::uint64_t>::max() - position ||
                                        chunk.zeros() > std::numeric_limits<std::uint64_t>::max() - position - data
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : position + data + chunk.zeros());
            break;
        }
        position += data + chunk.zeros();
        // Data goes before zeros, as they lie on the disk. push fails once the writer has closed
        // its end. Moving the bytes out is fine here because their count was taken into data
        // beforehand.
        if ((data > 0 && !pieces.push(std::move(*chunk.mutable_data()))) ||
            (chunk.zeros() > 0 && !pieces.push(Zeros{chunk.zeros()}))) {
            failed = sync("The image could not be written.");
            break;
        }
    }
    if (failed) call.cancel();
    // Closing must come before writer.get(), as the writer waits in pop until it learns that no
    // more pieces come. After a good stream it writes what is still queued and finishes the file.
    pieces.close_sending();
    if (failed) pieces.close_receiving();
    AppResult<std::uint64_t> written;
    try {
        written = writer.get();
    } catch (const std::exception& crash) {
        // A writer that died says why, in place of whatever the reader saw.
        return std::unexpected(sync(fmt::format("Packing {} failed: {}", id, crash.what())));
    }
    if (failed) return std::unexpected(*failed);
    // Reached when the stream itself ended well but the file did not, for example when finishing
    // it failed.
    if (!written) return std::unexpected(sync(fmt::format("Packing {} failed: {}", id, written.error().text())));
    return *written;
}

// A call ended by the user's cancel reads as "Cancelled."; the same status without that cancel
// came from elsewhere and is reported as an ordinary error of the step.
AppError call_failed(std::string_view step, const grpc::Status& status, const rclone::Cancel& cancel) {
    if (status.code == grpc::Code::cancelled && cancel.is_cancelled()) return sync("Cancelled.");
    return status_error(step, status);
}

// The job's size of a disk is what the writer is built for, so it must be the one the server described
// and one an image can hold; a claim of petabytes would otherwise cost memory and file in proportion.
std::optional<AppError> size_refused(const pb::HostInfo& info, const pb::DiskImage& image) {
    const auto described = std::ranges::find(info.disks(), image.disk_id(), &pb::Disk::id);
    if (described == info.disks().end())
        return sync(fmt::format("{}: the collector did not describe this disk when it described the server.",
                                image.disk_id()));
    if (described->size() != image.size())
        return sync(fmt::format("{}: the collector reports {} bytes for this disk, but described it with {} bytes.",
                                image.disk_id(), image.size(), described->size()));
    if (image.size() > qcow2::max_disk_size)
        return sync(fmt::format("{}: the collector reports {} bytes for this disk, more than the largest image "
                                "K-EL Secure Data can write ({} bytes).",
                                image.disk_id(), image.size(), qcow2::max_disk_size));
    return std::nullopt;
}

// Every disk costs an image file and its tables however little the collector sends for it, so the disks of
// one server are bounded in number and in their summed size as each one is in its own.
constexpr int max_disks = 128;
// The disks of one server together may take no more than the largest single image, so one disk at
// that limit leaves no room for another.
constexpr std::uint64_t max_server_size = qcow2::max_disk_size;

// Holds the started job against the plan and the description, and returns the first mismatch. pack
// calls it before it creates the folder, so a refused job leaves nothing on the local disk.
std::optional<AppError> disks_refused(const pb::HostInfo& info, const pb::ImageRequest& request,
                                      const pb::Job& job) {
    // Only the disks the plan names (all of them when it names none) are the plan's to image.
    const auto& named = request.machines();
    for (const auto& image : job.disks())
        if (!named.empty() && std::ranges::find(named, image.disk_id()) == named.end())
            return sync(fmt::format("{}: the collector lists this disk to image, but the plan does not name it.",
                                    image.disk_id()));
    // And all of them, every supported one the collector described for a plan naming none: a set without
    // one would pass for a whole backup of the server.
    std::vector<std::string> wanted(named.begin(), named.end());
    if (named.empty())
        for (const auto& disk : info.disks())
            if (disk.supported()) wanted.push_back(disk.id());
    for (const auto& id : wanted)
        if (std::ranges::find(job.disks(), id, &pb::DiskImage::disk_id) == job.disks().end())
            return sync(fmt::format("{}: the plan names this disk, but the collector's job does not list it.", id));
    // The count is checked before the sizes are added up, as the sum below relies on there being
    // few disks.
    if (job.disks_size() > max_disks)
        return sync(fmt::format("The collector lists {} disks of this server to image, more than the {} that K-EL "
                                "Secure Data images of one server.",
                                job.disks_size(), max_disks));
    // Two disks written to one file would silently keep only the last.
    std::set<std::string> files;
    std::uint64_t total = 0;
    for (const auto& image : job.disks()) {
        if (auto refused = size_refused(info, image)) return refused;
        // A job that lists the same id twice is caught here as well, since both entries give the
        // same file name.
        if (!files.insert(images::folder_name(image.disk_id())).second)
            return sync(fmt::format("{}: another disk of this server would be saved under the same file name.",
                                    image.disk_id()));
        // Cannot overflow: each disk is within the largest image, and there are few of them.
        total += image.size();
    }
    if (total > max_server_size)
        return sync(fmt::format("The collector reports {} bytes for the disks of this server together, more than "
                                "K-EL Secure Data images of one server ({} bytes).",
                                total, max_server_size));
    return std::nullopt;
}

// The space goes in front of a part once there is text before it, so "a" and "b" give "a b" with
// none at either end.
std::string joined(const google::protobuf::RepeatedPtrField<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : " ") + part;
    return out;
}

}  // namespace

// Describes the image set as JSON. The list of disks follows the job, while model, table and
// partitions come from the server's description, matched by id; a disk without a match keeps empty
// values for them.
std::string machine_json(const pb::HostInfo& info, const pb::Job& job, const std::vector<std::string>& notes,
                         std::string_view packed_at) {
    json::Value disks = json::Value::array();
    for (const auto& image : job.disks()) {
        const pb::Disk* match = nullptr;
        for (const auto& disk : info.disks())
            if (disk.id() == image.disk_id()) {
                match = &disk;
                break;
            }
        json::Value partitions = json::Value::array();
        if (match != nullptr)
            for (const auto& partition : match->partitions()) {
                const auto view = partition_view(partition);
                json::Value out = json::Value::object();
                // The keys are named one by one, so a field added to partition_view does not reach
                // the stored file unless it is added here too.
                for (const char* key : {"fs", "label", "method", "mount", "number", "size", "start"}) out[key] = view[key];
                partitions.push_back(std::move(out));
            }
        // The file name must be built just as pack builds it for read_disk, or the description
        // would point at a file that is not there.
        disks.push_back({{"file", images::folder_name(image.disk_id()) + ".qcow2"},
                         {"id", image.disk_id()},
                         {"model", match != nullptr ? match->model() : ""},
                         {"partitions", std::move(partitions)},
                         {"size", image.size()},
                         {"table", match != nullptr ? match->table() : ""}});
    }
    const json::Value out{
        {"collector", {{"id", info.collector_id()}, {"version", info.version()}}},
        {"disks", std::move(disks)},
        {"format", "k-el-data-collector-image"},
        {"notes", notes},
        {"packed_at", packed_at},
        {"server",
         {{"arch", info.arch()}, {"hostname", info.hostname()}, {"kernel", info.kernel()}, {"os", info.os()},
          {"os_name", info.os_name()}}},
        {"version", 1},
    };
    return out.dump(2);
}

std::vector<images::MachineInfo> disk_rows(const pb::HostInfo& info) {
    std::vector<images::MachineInfo> rows;
    for (const auto& disk : info.disks()) {
        // Uses decimal gigabytes: 500107862016 bytes show as "500.1 GB". An unsupported disk stays
        // in the list with its reason behind the size.
        std::string detail = fmt::format("{:.1f} GB", static_cast<double>(disk.size()) / 1e9);
        if (!disk.supported()) detail += " \u00b7 " + disk.reason();
        rows.push_back({disk.id(), std::move(detail)});
    }
    return rows;
}

// Once the job has started, failures up to its finish run through one cleanup that cancels the job
// and deletes the folder, so a partial set does not stay behind to pass for a backup.
AppResult<images::PackedSet> pack(const model::CollectorLink& link, const tls::Identity& identity,
                                  const model::ImageSource& source, const std::filesystem::path& base,
                                  const images::Reporter& report, const rclone::Cancel& cancel,
                                  const std::filesystem::path& job_record) {
    report("Connecting to " + link.name, 0, 0);
    auto connected = connect(link, identity);
    if (!connected) return std::unexpected(connected.error());
    Client plain = std::move(*connected);
    // Two clients share the work. The one tied to cancel makes the ordinary calls, while plain can
    // still reach the collector to cancel the job after the user has stopped the run. The disk
    // streams use plain too, as read_disk polls cancel itself.
    Client client = plain.racing(cancel);
    // Must come before record_job, which notes the new job in the same file.
    cancel_recorded_jobs(plain, job_record);

    auto info = client.info();
    if (!info) return std::unexpected(call_failed("Reading the server", info.error(), cancel));
    if (auto bounded = check_description(*info, address(link.host, link.port)); !bounded)
        return std::unexpected(bounded.error());
    const auto request = image_request(source);
    auto checked = client.check(request);
    if (!checked) return std::unexpected(call_failed("Checking the server", checked.error(), cancel));
    if (!checked->ok()) return std::unexpected(sync(joined(checked->problems())));
    report("Taking snapshots on the server", 0, 0);
    auto job = client.start_image(request);
    if (!job) return std::unexpected(call_failed("Starting on the server", job.error(), cancel));
    // Noted as soon as the id is known, so that a run killed from here on leaves the next one
    // something to cancel.
    record_job(job_record, job->id());

    auto slots = std::make_shared<Slots>();
    auto watcher = std::make_unique<Watcher>(plain, job->id(), slots);
    const std::string host_name(util::trim(info->hostname()));
    // A host name of nothing but white space counts as missing, and the folder is then named after
    // the link.
    const std::string folder = images::folder_name(host_name.empty() ? link.name : info->hostname());
    const auto run_folder = base / folder;

    std::vector<std::string> notes;
    std::uint64_t total = 0;
    // An inner function, so that each early return lands in the cleanup after it and not in the
    // caller.
    auto packed = [&]() -> AppResult<void> {
        if (auto refused = disks_refused(*info, request, *job)) return std::unexpected(std::move(*refused));
        std::error_code error;
        std::filesystem::create_directories(run_folder, error);
        if (error) return std::unexpected(AppError::io(error.message()));
        const DiskRead run{plain, job->id(), link, report, cancel, *slots};
        for (const auto& image : job->disks()) {
            auto bytes = read_disk(run, image, run_folder / (images::folder_name(image.disk_id()) + ".qcow2"));
            if (!bytes) {
                const std::lock_guard lock(slots->mutex);
                // The job's own error, if the watcher has seen one, is preferred: the broken
                // stream is often just its consequence.
                if (slots->error) return std::unexpected(sync(*slots->error));
                return std::unexpected(bytes.error());
            }
            total += *bytes;
        }
        pb::JobRef ref;
        ref.set_id(job->id());
        // Called after the last disk has been read in full; the notes for machine.json come from
        // its reply.
        auto finished = client.finish(ref);
        if (!finished) return std::unexpected(call_failed("Finishing on the server", finished.error(), cancel));
        notes.assign(finished->notes().begin(), finished->notes().end());
        return {};
    }();
    // Joins the thread on success and failure alike, before the job is cancelled or the results
    // are put together.
    watcher->stop();
    if (!packed) {
        pb::JobRef ref;
        ref.set_id(job->id());
        // The record is dropped only when the cancel went through; otherwise it stays for
        // cancel_recorded_jobs in the next run.
        if (plain.cancel(ref)) forget_job(job_record);
        std::error_code ignored;
        std::filesystem::remove_all(run_folder, ignored);
        return std::unexpected(packed.error());
    }

    // The server has finished the job, so there is nothing left for a later run to cancel, even if
    // the local writes below fail.
    forget_job(job_record);
    const std::string described = machine_json(*info, *job, notes, util::to_rfc3339_grouped(util::now()));
    if (auto written = credentials::write_private_file(run_folder / "machine.json", described); !written)
        return std::unexpected(written.error());
    // Comes after machine.json and the images are written, so those files are in place when the
    // checksums are taken.
    if (auto sums = images::write_local_checksums(run_folder); !sums) return std::unexpected(sums.error());
    return images::PackedSet{.location = images::PackedSet::Location::local,
                             .path = run_folder.string(),
                             .folder = folder,
                             .notes = std::move(notes),
                             .bytes = total};
}

}  // namespace syncjobs::collector
