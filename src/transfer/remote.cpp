/*
 * Stages the source object of a copy or restore on local disk before anything is uploaded.
 * stage_remote_source creates the temporary file and starts a watch, then runs read_source on the
 * blocking pool, which streams the object through a sink into that file. The sink and the checks
 * after the request together make sure that the staged bytes belong to the ETag, size and version
 * recorded when the job was queued. Cancellation, pacing and stall detection go through the job's
 * progress and the shared watch.
 */
#include "transfer/remote.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "core/runtime.hpp"
#include "s3/multipart.hpp"
#include "transfer/download.hpp"
#include "transfer/manager.hpp"
#include "util/fd.hpp"

namespace transfer::remote {

AppResult<void> RemoteSource::validate_profiles(const credentials::manager::Profile& source,
                                                const credentials::manager::Profile& destination) const {
    // Both identities must still equal those recorded with the job, so an edited profile cannot
    // redirect a queued copy. The prepared flag is not among the fields to_json writes, so a
    // record loaded from JSON does not bring it back.
    if (prepared && source.cache_identity() == profile_identity && destination.cache_identity() == destination_identity)
        return {};
    return std::unexpected(
        AppError::config("Copy profile settings changed or the app restarted. Copy the objects again."));
}

AppResult<TempFile> TempFile::create() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kel-data-copy-XXXXXX").string();
    // mkstemp replaces the X characters in place, so pattern holds the real path afterwards. The
    // file already exists when create returns, and the reader opens it again by that path.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return std::unexpected(AppError::from_errno(errno));
    ::close(fd);
    return TempFile(std::filesystem::path(pattern));
}

TempFile::~TempFile() {
    // A moved-from TempFile has an empty path, so only the current owner removes the file.
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

AppResult<std::pair<std::string, std::uint64_t>> validate_head(const s3::ObjectHead& head) {
    // Reading an SSE-C object needs the customer's key with each request, and the copy carries
    // none.
    if (head.sse_customer_algorithm)
        return std::unexpected(AppError::config("SSE-C objects cannot be copied or restored by this workflow."));
    // The ETag is what later ties the download to this exact object, so a copy without one is
    // refused.
    if (!head.etag || head.etag->empty())
        return std::unexpected(AppError::s3("Source has no ETag; safe copy is unavailable."));
    if (!head.content_length || *head.content_length < 0)
        return std::unexpected(AppError::s3("Source has no valid content length."));
    const auto size = static_cast<std::uint64_t>(*head.content_length);
    // An empty object needs no parts; any other size must be one the multipart planner accepts.
    if (size > 0)
        if (auto plan = s3::multipart::plan_multipart_upload(size); !plan) return std::unexpected(plan.error());
    return std::pair{*head.etag, size};
}

s3::ObjectSettings source_attributes(const s3::ObjectHead& head) {
    s3::ObjectSettings settings;
    settings.content_type = head.content_type;
    settings.cache_control = head.cache_control;
    settings.content_disposition = head.content_disposition;
    settings.content_encoding = head.content_encoding;
    settings.content_language = head.content_language;
    settings.metadata = head.metadata;
    return settings;
}

}  // namespace transfer::remote

namespace transfer::manager {

namespace {

// Runs on the blocking pool: the whole GetObject, written piece by piece.
AppResult<s3::ObjectSettings> read_source(const s3::Client& client, const TransferJob& job,
                                          const std::filesystem::path& path, DownloadWatch& watch) {
    const auto& source = *job.remote_source;
    // Without O_CREAT the open fails if the temporary file has disappeared, rather than making a
    // new one.
    util::UniqueFd out(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!out) return std::unexpected(AppError::from_errno(errno));
    std::uint64_t received = 0;
    // Carries the sink's reason out of the callback, since returning false can only stop the
    // transfer.
    std::optional<AppError> failed;
    const std::uint64_t limit = job.bandwidth_limit.value_or(0);
    auto sink = [&](std::string_view chunk) {
        watch.answered = true;
        watch.touch();
        if (job.progress->cancelled()) {
            failed = AppError::config("Multipart upload was cancelled");
            return false;
        }
        // Unsigned addition wraps on overflow, so a sum below received means the size comparison
        // that follows could not be trusted.
        if (received + chunk.size() < received) {
            failed = AppError::s3("Source length overflow");
            return false;
        }
        // Checked before writing, so the file never grows past the queued size.
        if (received + chunk.size() > source.size) {
            failed = AppError::s3("Source exceeded its declared size.");
            return false;
        }
        while (!chunk.empty()) {
            // Small pieces let pacing spread a large chunk over time instead of delaying it as a
            // whole.
            const auto piece = chunk.substr(0, download_piece);
            if (auto paced = pace_download(*job.progress, limit, piece.size()); !paced) {
                failed = paced.error();
                return false;
            }
            std::size_t written = 0;
            while (written < piece.size()) {
                // write may accept fewer bytes than asked or be interrupted by a signal, so the
                // loop continues from what was written.
                const auto n = ::write(out.get(), piece.data() + written, piece.size() - written);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    failed = AppError::from_errno(errno);
                    return false;
                }
                written += static_cast<std::size_t>(n);
            }
            chunk.remove_prefix(piece.size());
            received += piece.size();
            watch.touch();  // time spent pacing is not the source's silence
        }
        job.progress->set_processed(received);
        return true;
    };
    // if_match makes the service refuse the read when the object no longer has the queued ETag.
    s3::GetObjectInput input{.bucket = source.bucket, .key = source.key, .version_id = source.version_id,
                             .if_match = source.etag};
    s3::CallOptions options{.cancel = watch.stop};
    auto head = client.get_object(input, sink, options);
    // The sink's own failure comes first, then the watch's expiry, because either one also ends
    // the request and its general error would hide the cause.
    if (failed) return std::unexpected(*failed);
    if (watch.expired)
        return std::unexpected(AppError::s3(watch.answered ? "Source download stalled for 60 seconds."
                                                               : "Reading the source timed out."));
    if (!head) return std::unexpected(AppError::s3("Cannot read source object: " + head.error().report()));
    // The answer is compared as well; the version is compared only when the job names one.
    if (head->etag != source.etag || !head->content_length ||
        static_cast<std::uint64_t>(*head->content_length) != source.size ||
        (source.version_id && head->version_id != source.version_id))
        return std::unexpected(AppError::s3("Source changed since the copy was queued. Copy again."));
    if (received != source.size)
        return std::unexpected(AppError::s3("Source download was incomplete; nothing was uploaded."));
    // Forces the data to disk so that a delayed write error shows up here and not during the
    // upload.
    if (::fsync(out.get()) != 0) return std::unexpected(AppError::from_errno(errno));
    return remote::source_attributes(*head);
}

}  // namespace

asio::awaitable<AppResult<remote::StagedSource>> stage_remote_source(TransferManager& manager,
                                                                    const s3::Client& source, const TransferJob& job) {
    if (!job.remote_source) co_return std::unexpected(AppError::config("Missing remote source."));
    if (auto active = manager.check_active(job.id); !active) co_return std::unexpected(active.error());
    auto file = remote::TempFile::create();
    if (!file) co_return std::unexpected(file.error());
    const auto path = file->path();
    auto watch = std::make_shared<DownloadWatch>();
    start_watch(manager.runtime(), watch, job.progress);
    // The captured references stay valid because this coroutine's frame waits until the read
    // returns.
    auto attributes = co_await manager.runtime().blocking([&] { return read_source(source, job, path, *watch); });
    // Set before the result is examined, so the watch ends after a failure too.
    watch->done = true;
    if (!attributes) co_return std::unexpected(attributes.error());
    // Moving the file hands over its removal; on the earlier error returns, it is deleted when
    // this coroutine ends.
    co_return remote::StagedSource{std::move(*file), std::move(*attributes)};
}

}  // namespace transfer::manager
