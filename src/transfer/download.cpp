/*
 * Downloads an S3 object into a temporary file beside its target and renames it into place once it
 * is complete. DownloadDestination holds an open root folder and the checked path below it;
 * begin() creates the folders and the temporary file and hands them to a PendingDownload, which
 * must go through write(), finish() and commit() in that order. download_object drives this for a
 * job: the request and the file writes run on the blocking pool, while a watch coroutine raises a
 * shared stop flag on cancellation or silence. Until the commit, dropping the PendingDownload
 * removes the temporary file.
 */
#include "transfer/download.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "transfer/controls.hpp"
#include "util/files.hpp"
#include "util/random.hpp"

namespace transfer::download {

namespace {

// Small chunks are gathered up to this size, so that each one does not cost a system call.
constexpr std::size_t buffer_limit = 1024 * 1024;
// Written data is handed to the disk every few MiB, so that the sync at the end
// waits for the last stretch only, not for the whole file.
constexpr std::uint64_t writeback_step = 8 * 1024 * 1024;

AppError io(std::string text) { return AppError::io(std::move(text)); }
// Reads errno, so it must be called before anything else that may change it.
AppError last_error() { return AppError::from_errno(errno); }

// Any entry counts, a link to nothing among them: the final rename would refuse it.
bool exists_at(const util::UniqueFd& folder, const std::string& name) {
    struct stat existing {};
    return ::fstatat(folder.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
}

// A folder below the root, never through a link: one planted inside the chosen folder would
// send the download somewhere else.
util::UniqueFd open_below(const util::UniqueFd& folder, const std::string& name) {
    // O_NOFOLLOW guards only the last part of a path, which is why callers pass one component at a
    // time.
    return util::UniqueFd(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Used after open_below has failed, to tell a link from other causes and give a clearer message.
bool is_link_at(const util::UniqueFd& folder, const std::string& name) {
    struct stat entry {};
    return ::fstatat(folder.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(entry.st_mode);
}

AppError link_refused(const std::string& name) {
    return io("The download folder holds a symbolic link named '" + name + "', and downloads never write through links.");
}

}  // namespace

AppResult<util::UniqueFd> DownloadDestination::open_root(const std::filesystem::path& folder) {
    // Without O_NOFOLLOW here, the chosen folder may itself be reached through a link; only what
    // lies below it may not.
    util::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(last_error());
    return fd;
}

AppResult<DownloadDestination> DownloadDestination::create(const util::UniqueFd& root,
                                                           const std::filesystem::path& relative, bool replace) {
    const std::string text = relative.string();
    if (text.find('\0') != std::string::npos)
        return std::unexpected(io("The download path must not contain a NUL character"));
    std::vector<std::string> components;
    bool valid = !text.empty() && text.front() != '/';
    for (std::size_t start = 0; valid && start <= text.size();) {
        const auto end = std::min(text.find('/', start), text.size());
        const auto name = text.substr(start, end - start);
        // Empty parts are dropped, so "a//b" and "a/b" give the same components, while "." or ".."
        // makes the whole path invalid. No component can therefore lead out of the root.
        if (name == "." || name == "..") valid = false;
        else if (!name.empty()) components.push_back(name);
        start = end + 1;
    }
    if (!valid || components.empty()) return std::unexpected(io("Invalid download destination"));
    // The destination owns a duplicate descriptor, so the caller may close root afterwards. It
    // still refers to the same folder if that is renamed meanwhile.
    util::UniqueFd copy(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy) return std::unexpected(last_error());
    return DownloadDestination(std::move(copy), std::move(components), replace);
}

AppResult<DownloadDestination> DownloadDestination::from_path(const std::filesystem::path& file, bool replace) {
    // The system call would end the path at the NUL and write somewhere else.
    if (file.native().find('\0') != std::string::npos)
        return std::unexpected(io("The download path must not contain a NUL character"));
    const auto parent = file.parent_path();
    // A bare name, or a root ("/"), which is its own parent: no folder to download into.
    if (parent.empty() || !file.has_relative_path()) return std::unexpected(io("Choose a download directory"));
    // A path that ends in a slash, such as "/music/", has an empty filename and is refused here.
    const auto name = file.filename();
    if (name.empty() || name == "." || name == "..") return std::unexpected(io("Choose a download filename"));
    auto root = open_root(parent);
    if (!root) return std::unexpected(root.error());
    return create(*root, name, replace);
}

// An early answer that creates nothing. The target can still appear later, so begin() tests again
// and the rename in commit() decides.
AppResult<void> DownloadDestination::check() const {
    if (replace_) return {};
    // Walks the folders that exist without creating any; a missing one means a free target.
    util::UniqueFd folder(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
    if (!folder) return std::unexpected(last_error());
    for (std::size_t i = 0; i + 1 < components_.size(); ++i) {
        auto next = open_below(folder, components_[i]);
        // The link test comes before the missing-folder case, because a link also makes open_below
        // fail and would otherwise pass as a free target.
        if (!next && is_link_at(folder, components_[i])) return std::unexpected(link_refused(components_[i]));
        if (!next) return {};
        folder = std::move(next);
    }
    if (exists_at(folder, components_.back())) return std::unexpected(io("The download destination already exists"));
    return {};
}

// The shape must stay in step with is_temporary_name, which begin() and remove_leftover() use to
// accept a name.
std::string DownloadDestination::new_temporary_name() { return ".kel-data-" + util::uuid_v4() + ".part"; }

bool DownloadDestination::is_temporary_name(std::string_view name) {
    constexpr std::string_view head = ".kel-data-", tail = ".part";
    // The length is 10 + 36 + 5 = 51 bytes. Testing it first means head and tail cannot overlap
    // and exactly 36 characters lie between them.
    if (name.size() != head.size() + 36 + tail.size() || !name.starts_with(head) || !name.ends_with(tail)) return false;
    const auto uuid = name.substr(head.size(), 36);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        const char c = uuid[i];
        // Dashes of the 8-4-4-4-12 grouping. Only lowercase hex digits pass elsewhere, so an
        // uppercase UUID is refused.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

AppResult<PendingDownload> DownloadDestination::begin() const { return begin(new_temporary_name()); }

// Takes the name from the caller so that it can be recorded before the file exists.
AppResult<PendingDownload> DownloadDestination::begin(const std::string& temporary) const {
    if (!is_temporary_name(temporary)) return std::unexpected(io("Invalid download temporary name"));
    // Walks on a duplicate, because each step replaces the descriptor and root_ must stay usable
    // for another begin().
    util::UniqueFd folder(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
    if (!folder) return std::unexpected(last_error());
    for (std::size_t i = 0; i + 1 < components_.size(); ++i) {
        // An existing entry is fine at this point; open_below then decides whether it is a real
        // folder. Folders made here stay even if a later step fails.
        if (::mkdirat(folder.get(), components_[i].c_str(), 0777) != 0 && errno != EEXIST)
            return std::unexpected(last_error());
        auto next = open_below(folder, components_[i]);
        if (!next) {
            // Saved first, since the fstatat in is_link_at may overwrite errno.
            const auto failure = last_error();
            return std::unexpected(is_link_at(folder, components_[i]) ? link_refused(components_[i]) : failure);
        }
        folder = std::move(next);
    }
    const std::string& final_name = components_.back();
    // Fails before any data is fetched. The rename without replacing covers a target that appears
    // after this test.
    if (!replace_ && exists_at(folder, final_name)) return std::unexpected(io("The download destination already exists"));

    // O_EXCL refuses an existing entry, links included, so the data goes to a newly created file.
    // It sits in the target's folder, which keeps the later rename within one folder.
    util::UniqueFd file(::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!file) return std::unexpected(last_error());
    return PendingDownload(std::move(folder), std::move(file), std::move(temporary), final_name, replace_);
}

PendingDownload::PendingDownload(util::UniqueFd folder, util::UniqueFd file, std::string temporary_name,
                                 std::string final_name, bool replace)
    : folder_(std::move(folder)),
      file_(std::move(file)),
      temporary_name_(std::move(temporary_name)),
      final_name_(std::move(final_name)),
      replace_(replace) {}

PendingDownload::~PendingDownload() {
    // An empty folder_ marks a moved-from object. committed_ is also set when commit() failed, as
    // that path has already removed the file.
    if (!folder_ || committed_) return;  // moved from, or in place
    file_.reset();
    remove_temporary();
}

void PendingDownload::remove_temporary() {
    // A file that is already gone is the wanted result, so ENOENT is not logged.
    if (::unlinkat(folder_.get(), temporary_name_.c_str(), 0) != 0 && errno != ENOENT)
        logging::warn("kel_data_lib::transfer::download", "Could not remove download temporary file: {}",
                      AppError::from_errno(errno).text());
}

AppResult<void> PendingDownload::flush_buffer() {
    std::string_view rest = buffer_;
    while (!rest.empty()) {
        // One write may take only part of the data, so the loop goes on with the rest; an
        // interrupted call is simply repeated.
        const auto written = ::write(file_.get(), rest.data(), rest.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    written_ += buffer_.size();
    buffer_.clear();
    // With flushes of exactly 1 MiB this is reached on every eighth one, and the range covers just
    // the bytes since the last hint.
    if (written_ - handed_to_disk_ >= writeback_step) {
        // Only a hint: a file system without it still syncs everything in finish().
        (void)::sync_file_range(file_.get(), static_cast<off_t>(handed_to_disk_),
                                static_cast<off_t>(written_ - handed_to_disk_), SYNC_FILE_RANGE_WRITE);
        handed_to_disk_ = written_;
    }
    return {};
}

AppResult<void> PendingDownload::write(std::string_view chunk) {
    if (!file_) return std::unexpected(io("Download is closed"));
    // The chunk is appended before the size test, so the buffer can pass the limit by nearly one
    // chunk.
    buffer_.append(chunk);
    if (buffer_.size() >= buffer_limit) return flush_buffer();
    return {};
}

// Afterwards file_ is empty, which makes write() refuse more data and tells commit() that the file
// is complete. If the flush or the sync fails, file_ stays open and commit() will refuse.
AppResult<void> PendingDownload::finish() {
    if (!file_) return std::unexpected(io("Download is closed"));
    if (auto flushed = flush_buffer(); !flushed) return flushed;
    // The data must be on disk before the rename; otherwise a crash could leave the final name on
    // an incomplete file.
    if (::fsync(file_.get()) != 0) return std::unexpected(last_error());
    // release() gives up ownership first, so the descriptor is not closed a second time by the
    // destructor. A close can still report a failed write, hence the test.
    if (::close(file_.release()) != 0) return std::unexpected(last_error());
    return {};
}

AppResult<void> PendingDownload::commit() && {
    // A file that is still open was not finished, so it is discarded rather than renamed.
    if (file_) {
        file_.reset();
        remove_temporary();
        committed_ = true;
        return std::unexpected(io("Download has not finished writing"));
    }
    const int folder = folder_.get();
    // renameat swaps an existing target in one step, while rename_no_replace fails if the name is
    // taken, even by an entry created during the download.
    const int renamed = replace_ ? ::renameat(folder, temporary_name_.c_str(), folder, final_name_.c_str())
                                 : util::rename_no_replace(folder, temporary_name_.c_str(), folder, final_name_.c_str());
    // Set whatever the outcome, since the failure branch removes the file itself and the
    // destructor must not try again.
    committed_ = true;
    if (renamed != 0) {
        // Taken before remove_temporary(), whose unlinkat may change errno.
        auto failure = last_error();
        remove_temporary();
        return std::unexpected(std::move(failure));
    }
    return {};
}

}  // namespace transfer::download

namespace transfer::download {

void remove_leftover(const std::filesystem::path& part) {
    // Deletes only an absolute path whose filename has the exact temporary shape, so a damaged
    // record cannot cost the user another file.
    if (!part.is_absolute() || !DownloadDestination::is_temporary_name(part.filename().native())) {
        logging::warn("kel_data_lib::transfer::download", "Not removing '{}': it is not a download's temporary file",
                      part.string());
        return;
    }
    if (::unlink(part.c_str()) != 0 && errno != ENOENT)
        logging::warn("kel_data_lib::transfer::download", "Could not remove download temporary file: {}",
                      AppError::from_errno(errno).text());
}

// Takes the pending download by value: when the job is gone or no longer in progress, returning
// destroys it and so removes the temporary file.
AppResult<void> commit_for_job(PendingDownload pending, bool job_exists, bool job_in_progress) {
    if (!job_exists) return std::unexpected(io("Download was removed"));
    if (!job_in_progress) return std::unexpected(io("Download was cancelled"));
    return std::move(pending).commit();
}

}  // namespace transfer::download

namespace transfer::manager {

namespace {

using Clock = std::chrono::steady_clock;

AppError cancelled() { return AppError::config("Multipart upload was cancelled"); }

// Wakes every 250 ms until done is set, so a cancellation reaches the stop flag within about that
// time. The shared pointers are held by the coroutine itself, which keeps the state alive after
// the caller has returned.
asio::awaitable<void> watch(std::shared_ptr<DownloadWatch> state, std::shared_ptr<speed::Progress> progress) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    while (!state->done) {
        timer.expires_after(std::chrono::milliseconds(250));
        co_await timer.async_wait(asio::use_awaitable);
        // last_activity holds a steady clock tick count, so it has to be turned back into a time
        // point before subtracting.
        const auto idle = Clock::now() - Clock::time_point(Clock::duration(state->last_activity.load()));
        if (progress->cancelled()) state->stop->store(true);
        if (idle > download_answer_limit) {
            // Set before the stop flag, so that whoever sees the request stopped by silence can
            // also see why.
            state->expired = true;
            state->stop->store(true);
        }
    }
}

// Outcome of the blocking call. pending is set once the temporary file exists, and because it
// lives here, dropping the result on a failure path also removes that file.
struct Fetched {
    std::optional<download::PendingDownload> pending;
    std::optional<s3::Error> request_error;
    std::optional<AppError> local_error;
    std::uint64_t written = 0;
};

// The request and the file writes, on the blocking pool.
auto fetch_call(s3::Client client, s3::GetObjectInput input, std::shared_ptr<const download::DownloadDestination> where,
                std::string temporary, std::shared_ptr<DownloadWatch> state, std::shared_ptr<speed::Progress> progress,
                std::uint64_t limit) {
    // Captures by copy, shared pointers included, because the callable runs on another thread and
    // must not lean on the caller's locals.
    return [=]() -> Fetched {
        Fetched out;
        auto begun = where->begin(temporary);
        if (!begun) {
            out.local_error = AppError::io(begun.error().text());
            return out;
        }
        out.pending.emplace(std::move(*begun));
        auto last_shown = Clock::now();
        // Returning false ends the transfer; the cause is left in local_error.
        const s3::BodySink sink = [&](std::string_view chunk) {
            state->answered = true;
            state->touch();
            // Working in pieces lets pacing and cancellation act inside a large chunk instead of
            // once after it.
            for (std::size_t at = 0; at < chunk.size(); at += download_piece) {
                const auto piece = chunk.substr(at, download_piece);
                if (auto paced = pace_download(*progress, limit, piece.size()); !paced) {
                    out.local_error = paced.error();
                    return false;
                }
                if (auto wrote = out.pending->write(piece); !wrote) {
                    out.local_error = AppError::io(wrote.error().text());
                    return false;
                }
                // Touched after each piece, so time spent waiting for the bandwidth limit or the
                // disk is not added up over a chunk and taken for silence.
                state->touch();
            }
            out.written += chunk.size();
            // Limits progress updates to about ten a second; download_object sets the exact count
            // at the end.
            if (Clock::now() - last_shown >= std::chrono::milliseconds(100)) {
                progress->set_processed(out.written);
                last_shown = Clock::now();
            }
            return true;
        };
        auto head = client.get_object(input, sink, s3::CallOptions{std::chrono::milliseconds(0), state->stop});
        state->answered = true;
        // Comes before the request's own error, which may be no more than the result of the sink
        // returning false.
        if (out.local_error) return out;
        if (!head) {
            out.request_error = std::move(head.error());
            return out;
        }
        // Skipping finish() leaves the file open, so it cannot be committed and is removed with
        // the result.
        if (progress->cancelled() || state->expired) return out;
        if (auto finished = out.pending->finish(); !finished) out.local_error = AppError::io(finished.error().text());
        return out;
    };
}

}  // namespace

// Started outside the coroutine: g++ 12 mishandles lambdas made inside one.
void start_watch(runtime::Runtime& runtime, std::shared_ptr<DownloadWatch> state,
                 std::shared_ptr<speed::Progress> progress) {
    // Detached, so nothing waits for it: the caller must set done, or the watch keeps running.
    asio::co_spawn(runtime.io(), watch(std::move(state), std::move(progress)), asio::detached);
}

// Delays the caller until the bytes counted so far fit the limit. It blocks its thread, so it
// belongs on the blocking pool. A limit of 0 still gets the cancellation test but no wait.
AppResult<void> pace_download(speed::Progress& progress, std::uint64_t limit, std::uint64_t bytes) {
    if (auto valid = controls::validate_bandwidth(limit); !valid) return std::unexpected(valid.error());
    if (progress.cancelled()) return std::unexpected(cancelled());
    if (limit == 0) return {};
    std::optional<Clock::time_point> deadline;
    const bool fits = progress.with([&](speed::ProgressState& state) {
        if (!state.paced_since) state.paced_since = Clock::now();
        // Tests for overflow before adding, so a refused call leaves the count as it was.
        if (state.paced_bytes > std::numeric_limits<std::uint64_t>::max() - bytes) return false;
        state.paced_bytes += bytes;
        // Computed from the running total, not this piece, so rounding and slow writes even out.
        // At 65,536 bytes per second, a total of 131,072 bytes is due 2 s after paced_since.
        deadline = *state.paced_since + std::chrono::duration_cast<Clock::duration>(
                                            controls::delay(state.paced_bytes, limit));
        return true;
    });
    if (!fits) return std::unexpected(AppError::io("Download length overflow"));
    // Sleeps outside the callback that updates the progress state, and returns early when the job
    // is cancelled.
    if (!speed::sleep_until(*deadline, [&] { return progress.cancelled(); })) return std::unexpected(cancelled());
    return {};
}

// Runs one download from recording the temporary name to the commit. The flag repeated changes
// only the wording of two messages.
asio::awaitable<std::expected<void, DownloadFailure>> download_object(
    TransferHost& host, const s3::Client& client, const StepJob& job,
    const std::shared_ptr<const download::DownloadDestination>& destination, bool repeated) {
    using Failed = std::unexpected<DownloadFailure>;
    if (!destination)
        co_return Failed(DownloadFailure{AppError::io("Missing download destination. Queue the download again.")});

    // Recorded first, so that a run that ends without removing it leaves the next start its name.
    const auto temporary = download::DownloadDestination::new_temporary_name();
    auto record = host.record_download_part(job.id, (job.local_path.parent_path() / temporary).string());
    co_await std::move(record);
    auto state = std::make_shared<DownloadWatch>();
    start_watch(host.runtime(), state, job.progress);
    s3::GetObjectInput input{job.bucket, job.key, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    auto call = fetch_call(client, input, destination, temporary, state, job.progress, job.bandwidth_limit);
    auto fetched = co_await host.runtime().blocking(std::move(call));
    // Set before any of the returns below, so that the watch ends on success and failure alike.
    state->done = true;

    const std::string object = "s3://" + job.bucket + "/" + job.key;
    // The order of these tests matters: a local error, a cancellation or an expiry can make the
    // request fail as well, so the request's own error is looked at last.
    if (fetched.local_error) co_return Failed(DownloadFailure{std::move(*fetched.local_error)});
    if (job.progress->cancelled()) {
        auto check = host.ensure_active(job.id);
        auto active = co_await std::move(check);
        // If the job is no longer active, the host's own reason is reported instead of the general
        // cancellation.
        co_return Failed(DownloadFailure{active ? cancelled() : active.error()});
    }
    if (state->expired) {
        // Separates a transfer that stopped midway from one that got no answer; only the latter
        // sets the third field of the failure.
        if (fetched.written > 0 || (fetched.request_error && fetched.request_error->kind() == s3::Error::Kind::Streaming))
            co_return Failed(DownloadFailure{AppError::s3("Download stalled for 60 seconds. Check the connection and retry.")});
        co_return Failed(DownloadFailure{
            AppError::s3(std::string(repeated ? "Retry download" : "Download") + " timed out after 60s for " + object +
                         " with no response from S3 (check the endpoint, region, network/proxy, and TLS configuration)"),
            false, true});
    }
    if (fetched.request_error) {
        const auto& error = *fetched.request_error;
        // Once body bytes were written the request itself had succeeded.
        if (error.kind() == s3::Error::Kind::Streaming)
            co_return Failed(DownloadFailure{
                AppError::s3("The connection dropped during the download. Select Retry to download it again.")});
        if (fetched.written > 0) co_return Failed(DownloadFailure{AppError::s3(error.report())});
        // Only a request that failed before any chunk was written sets the second field of the
        // failure.
        co_return Failed(DownloadFailure{AppError::s3((repeated ? "Retry download failed: " : "") + error.report()), true});
    }

    // The sink reports at intervals, so the last bytes may not have been shown yet.
    auto shown = host.set_processed_bytes(job.id, fetched.written);
    co_await std::move(shown);
    // A total of 0 means no size was set beforehand, so the number of bytes received becomes the
    // total.
    if (job.total_bytes == 0) {
        auto total = host.set_total_bytes(job.id, fetched.written);
        co_await std::move(total);
    }
    // Ownership moves to the host here. pending is set, because a failed begin() would have
    // returned as a local error above.
    auto commit = host.commit_download(job.id, std::move(*fetched.pending));
    if (auto committed = co_await std::move(commit); !committed) co_return Failed(DownloadFailure{committed.error()});
    co_return std::expected<void, DownloadFailure>{};
}

}  // namespace transfer::manager
