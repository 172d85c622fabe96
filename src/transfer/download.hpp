#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "s3/s3_client.hpp"
#include "transfer/host.hpp"
#include "transfer/speed.hpp"
#include "util/fd.hpp"

// Where a download goes, and the hidden temporary file it is written to
// before it is moved into place. An existing file is never replaced unless
// the caller asked for it.
namespace transfer::download {

class PendingDownload;

class DownloadDestination {
public:
    // Opens a folder to download into; the system's error is returned unchanged.
    [[nodiscard]] static AppResult<util::UniqueFd> open_root(const std::filesystem::path& folder);
    // A relative path of plain names under root ("a/b.txt"; no "/", ".", "..").
    [[nodiscard]] static AppResult<DownloadDestination> create(const util::UniqueFd& root,
                                                               const std::filesystem::path& relative, bool replace);
    [[nodiscard]] static AppResult<DownloadDestination> from_path(const std::filesystem::path& file, bool replace);

    // Refuses an existing target (a dangling link too) unless replacing; changes nothing.
    [[nodiscard]] AppResult<void> check() const;
    // Creates missing folders, refuses an existing target unless replacing, and
    // opens ".kel-data-{uuid}.part" beside it (the given name, or a new one).
    [[nodiscard]] AppResult<PendingDownload> begin() const;
    [[nodiscard]] AppResult<PendingDownload> begin(const std::string& temporary) const;

    // A new ".kel-data-{uuid}.part" name, and whether a name is one.
    [[nodiscard]] static std::string new_temporary_name();
    [[nodiscard]] static bool is_temporary_name(std::string_view name);

    [[nodiscard]] const std::vector<std::string>& components() const { return components_; }

private:
    DownloadDestination(util::UniqueFd root, std::vector<std::string> components, bool replace)
        : root_(std::move(root)), components_(std::move(components)), replace_(replace) {}

    util::UniqueFd root_;
    std::vector<std::string> components_;
    bool replace_;
};

class PendingDownload {
public:
    PendingDownload(PendingDownload&&) noexcept = default;
    PendingDownload& operator=(PendingDownload&&) noexcept = default;
    ~PendingDownload();

    [[nodiscard]] AppResult<void> write(std::string_view chunk);
    // Flushes, syncs to disk and closes the file. Blocking: call on the blocking pool.
    [[nodiscard]] AppResult<void> finish();
    // Moves the finished file to its final name (never over an existing one
    // unless replacing). On failure the temporary file is removed.
    [[nodiscard]] AppResult<void> commit() &&;

    [[nodiscard]] const std::string& temporary_name() const { return temporary_name_; }
    [[nodiscard]] const std::string& final_name() const { return final_name_; }

private:
    friend class DownloadDestination;
    PendingDownload(util::UniqueFd folder, util::UniqueFd file, std::string temporary_name, std::string final_name,
                    bool replace);
    AppResult<void> flush_buffer();
    void remove_temporary();

    util::UniqueFd folder_;
    util::UniqueFd file_;
    std::string temporary_name_;
    std::string final_name_;
    bool replace_ = false;
    bool committed_ = false;
    std::string buffer_;
    std::uint64_t written_ = 0;
    std::uint64_t handed_to_disk_ = 0;
};

}  // namespace transfer::download

namespace transfer::download {

// Removes the hidden file an interrupted download left (a path the journal recorded); a path
// whose name is not a download's temporary name is refused and left alone.
void remove_leftover(const std::filesystem::path& part);

// The commit of a job's download, made by the queue under its job map's lock:
// a job that was removed or is no longer running never gets its file moved into place.
[[nodiscard]] AppResult<void> commit_for_job(PendingDownload pending, bool job_exists, bool job_in_progress);

}  // namespace transfer::download

namespace transfer::manager {

inline constexpr std::size_t download_piece = 16'384;
inline constexpr auto download_answer_limit = std::chrono::seconds(60);

// Shared by a blocking read of an object and the watch beside it: the read touches it whenever the
// service sends something and sets `done` when it returns; the watch sets `stop` (the read's cancel
// flag) on the job's cancel, or with `expired` after download_answer_limit of silence.
struct DownloadWatch {
    using Clock = std::chrono::steady_clock;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::atomic<std::int64_t> last_activity{Clock::now().time_since_epoch().count()};
    std::atomic<bool> answered{false};  // the first piece of the body, or the end, arrived
    std::atomic<bool> expired{false};
    std::atomic<bool> done{false};

    void touch() { last_activity = Clock::now().time_since_epoch().count(); }
};

void start_watch(runtime::Runtime& runtime, std::shared_ptr<DownloadWatch> state,
                 std::shared_ptr<speed::Progress> progress);

// Why a download ended without its file: `request_failed` when GetObject itself
// failed before any of the body arrived (the caller may try the bucket's real
// region once), `timed_out` when no answer came within 60 s.
struct DownloadFailure {
    AppError error;
    bool request_failed = false;
    bool timed_out = false;
};

// Sends GetObject for the job's bucket and key and streams the body, paced to
// the job's limit, into a hidden ".part" file beside the destination; syncs it
// and has the queue commit it (host.commit_download). Waits 60 s for the answer
// and 60 s for each further piece. `repeated` words the texts of a second
// request made in another region. On any failure the temporary file is removed.
[[nodiscard]] asio::awaitable<std::expected<void, DownloadFailure>> download_object(
    TransferHost& host, const s3::Client& client, const StepJob& job,
    const std::shared_ptr<const download::DownloadDestination>& destination, bool repeated);

// Blocks the calling (blocking-pool) thread until the job may write `bytes`
// more under `limit` bytes per second, measured from its first paced piece;
// fails when the limit is not valid or the job was cancelled meanwhile.
[[nodiscard]] AppResult<void> pace_download(speed::Progress& progress, std::uint64_t limit, std::uint64_t bytes);

}  // namespace transfer::manager
