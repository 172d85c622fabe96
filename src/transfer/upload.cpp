/*
 * Sends a job's local file to its bucket and key, as one conditional PutObject or, from
 * multipart_threshold on, through multipart_upload_file. upload_file only supplies empty
 * attributes and hands over to upload_prepared, which does the work. There the order matters: the
 * file is measured first, then the restore guard and the destination are checked, and the write
 * goes out with a time limit computed from the size. A 412 to an If-Match write leads through
 * rewrite_allowed to at most one further send without the condition.
 */
#include "transfer/upload.hpp"

#include <limits>
#include <system_error>

#include <sys/stat.h>

#include "core/runtime.hpp"
#include "s3/versions.hpp"
#include "transfer/multipart_upload.hpp"
#include "transfer/s3_calls.hpp"
#include "transfer/speed.hpp"

namespace transfer::manager {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds up without forming n + d - 1, which could wrap. d must not be 0; upload_timeout_for
// returns before dividing by a limit of 0.
std::uint64_t divide_up(std::uint64_t n, std::uint64_t d) { return n / d + (n % d != 0 ? 1 : 0); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// max / a rounds down, so b above it means exactly that the product would not fit; a of 0 is
// tested first to avoid dividing by zero.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

std::string target_of(const StepJob& job) { return "s3://" + job.bucket + "/" + job.key; }

// After a 412 to the conditional write: whether it may go once more without the condition.
// A restore (which needs enabled versioning) passes its own check again or fails with it.
asio::awaitable<AppResult<bool>> rewrite_allowed(TransferHost& host, const s3::Client& client, const StepJob& job,
                                                 std::string etag) {
    if (job.restore_guard) {
        auto check = s3::versions::validate_restore(host.runtime(), client, job.bucket, job.key, *job.restore_guard);
        if (auto valid = co_await std::move(check); !valid) co_return std::unexpected(valid.error());
        co_return true;
    }
    auto check = s3::versions::may_rewrite_unconditionally(host.runtime(), client, job.bucket, job.key, std::move(etag));
    co_return co_await std::move(check);
}

}  // namespace

// A file of 52,428,800 bytes gets 52,428,800 / 102,400 = 512 s. With a limit of 102,400 bytes per
// second the pacing needs 512 s too, so paced is 4 * 512 + 60 = 2,108 s and wins over the base. A
// limit can only lengthen the time, and the result may then pass 1,800 s.
std::chrono::seconds upload_timeout_for(std::uint64_t bytes, std::uint64_t limit) {
    const std::uint64_t base = std::clamp<std::uint64_t>(divide_up(bytes, 102'400), 60, 1'800);
    if (limit == 0) return std::chrono::seconds(base);
    const std::uint64_t paced = saturating_add(saturating_mul(4, divide_up(bytes, limit)), 60);
    const std::uint64_t seconds = std::max(base, paced);
    // chrono's seconds hold a signed 64-bit count.
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max());
    // Capped before the cast, as a saturated count would otherwise become negative.
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(seconds, most)));
}

asio::awaitable<AppResult<void>> upload_file(TransferHost& host, const s3::Client& client, const StepJob& job,
                                             const std::string& content_type) {
    // A folder-sync job's snapshot and the replaced object's settings join here
    // with the folder-sync apply step; every other upload goes straight on.
    const std::optional<s3::ObjectSettings> no_attributes;  // named: no temporaries in a co_await (g++ 12)
    co_return co_await upload_prepared(host, client, job, content_type, no_attributes);
}

asio::awaitable<AppResult<void>> upload_prepared(TransferHost& host, const s3::Client& client, const StepJob& job,
                                                 const std::string& content_type,
                                                 const std::optional<s3::ObjectSettings>& attributes) {
    const std::string path_text = job.local_path.string();
    struct stat info {};
    if (::stat(job.local_path.c_str(), &info) != 0)
        co_return std::unexpected(AppError::io("Cannot read upload file '" + path_text +
                                               "': " + system_message(std::error_code(errno, std::system_category()))));
    if (!S_ISREG(info.st_mode))
        co_return std::unexpected(AppError::io("Upload source '" + path_text + "' is not a regular file"));
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (!job.has_remote_source && size != job.total_bytes) {
        auto total = host.set_total_bytes(job.id, size);  // named: see s3_calls.hpp
        co_await std::move(total);
    }

    // A file of exactly the threshold goes this way too. The checks below belong to the single
    // request and are not run first.
    if (size >= multipart_threshold) co_return co_await multipart_upload_file(host, client, job, content_type, size, attributes);

    if (job.restore_guard) {
        auto check = s3::versions::validate_restore(host.runtime(), client, job.bucket, job.key, *job.restore_guard);
        if (auto valid = co_await std::move(check); !valid) co_return std::unexpected(valid.error());
        auto still = host.ensure_active(job.id);
        if (auto active = co_await std::move(still); !active) co_return std::unexpected(active.error());
    }

    // An early check only: the object may still appear or change before the write, which the
    // condition on the request catches.
    auto free = check_destination_free(host, client, job);
    if (auto checked = co_await std::move(free); !checked) co_return std::unexpected(checked.error());

    auto file = s3::http::file_body(job.local_path, 0, size);
    // Opened here so that an unreadable file is reported as a local I/O error and no request is
    // sent.
    if (auto probe = file->open(); !probe) co_return std::unexpected(AppError::io(probe.error()));
    const auto limit = upload_timeout_for(size, job.bandwidth_limit);

    s3::PutObjectInput input;
    input.bucket = job.bucket;
    input.key = job.key;
    input.body = speed::track_limited(file, job.progress, job.byte_base, job.bandwidth_limit);
    input.settings.content_type = content_type;
    // Replaces the whole settings, content type included, so it must come after the line above.
    if (attributes) input.settings = *attributes;
    // One of the two conditions is set, not both. The 412 branch below tests if_match, so a create
    // that finds an existing object is not sent again.
    if (job.expected_etag) input.if_match = job.expected_etag;
    else input.if_none_match = "*";

    const auto deadline = Clock::now() + limit;
    const s3::CallOptions options{std::chrono::duration_cast<std::chrono::milliseconds>(limit),
                                  job.progress->cancel_flag()};
    auto send = calls::send_write(host.runtime(), client, &s3::Client::put_object, input, options, attributes.has_value());
    auto answer = co_await std::move(send);
    // RGW answers 412 to every If-Match on PutObject in a versioned bucket, even a matching one.
    // There the replaced object stays as an older version: once the object is checked unchanged,
    // the write goes once more without the condition.
    if (!answer && input.if_match && answer.error().status() == 412) {
        auto check = rewrite_allowed(host, client, job, *input.if_match);
        auto allowed = co_await std::move(check);
        if (!allowed) co_return std::unexpected(allowed.error());
        if (*allowed) {
            // if_none_match is unset here, so the second request carries no condition.
            input.if_match.reset();
            auto again = calls::send_write(host.runtime(), client, &s3::Client::put_object, input, options,
                                           attributes.has_value());
            answer = co_await std::move(again);
        }
    }
    if (!answer) {
        if (calls::limit_reached(answer.error(), deadline))
            co_return std::unexpected(AppError::s3(
                "Single-part upload timed out after " + std::to_string(limit.count()) + "s for " + target_of(job) +
                " with no response from S3 (check the endpoint, region, network/proxy, and TLS configuration)"));
        co_return std::unexpected(
            AppError::s3("Single-part upload failed for " + target_of(job) + ": " + answer.error().report()));
    }
    // With byte_base 1,000 and a file of 500 bytes the job stands at 1,500.
    auto done = host.set_processed_bytes(job.id, job.byte_base + size);
    co_await std::move(done);
    co_return AppResult<void>{};
}

}  // namespace transfer::manager
