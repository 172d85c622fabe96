/*
 * Uploads one local file to S3 in parts and completes them into an object, continuing an earlier
 * upload when its saved state still fits the file. multipart_upload_file plans the parts, settles
 * whether to continue or to create an upload, lets upload_parts_and_complete do the transfer, and
 * then aborts the upload or checks the stored object. Parts run as coroutines of their own and
 * report through a channel, so the map of completed parts is changed only by the coroutine that
 * waits for them. For a resumable job the host keeps the saved state, which is written before the
 * first part starts and cleared once the upload is completed or given up.
 */
#include "transfer/multipart_upload.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <system_error>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "s3/versions.hpp"
#include "transfer/s3_calls.hpp"
#include "transfer/upload.hpp"
#include "util/digest.hpp"
#include "util/text.hpp"

namespace transfer::manager {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr std::string_view log_target = "kel_data_lib::transfer::manager";
// Limit for the requests that carry no file data; parts get theirs from upload_timeout_for. The
// timeout messages below spell out 60s as plain text, so they have to change together with this
// value.
constexpr auto request_limit = seconds(60);
constexpr std::string_view no_response =
    " with no response from S3 (check the endpoint, region, network/proxy, and TLS configuration)";

std::string where(const StepJob& job) { return "s3://" + job.bucket + "/" + job.key; }

// Gives a call both ways to end early, the time limit and the job's cancel flag. The flag comes
// from job.progress, which is dereferenced here and so must be set.
s3::CallOptions limited(const StepJob& job, seconds limit) {
    return s3::CallOptions{std::chrono::duration_cast<std::chrono::milliseconds>(limit), job.progress->cancel_flag()};
}

// stat follows symbolic links, so this is the time of the file whose bytes are read. With no time,
// a saved upload cannot be matched to the file and multipart_upload_file starts again.
std::optional<std::int64_t> file_modified(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return modified_ms(info);
}

// The answer to a HEAD request has no body to carry an error code, so the bare 404 status counts
// as well as the codes. An error that did not come from the service is no proof that the object is
// missing.
bool is_not_found(const s3::Error& error) {
    return error.is_service() && (error.status() == 404 || error.code() == "NoSuchKey" || error.code() == "NotFound");
}

// Size, part size and file time are what multipart_upload_file compares before it continues an
// upload, so they must be the values the parts were planned with. The parts are saved in ascending
// number, the order of the map.
MultipartResume saved_state(const std::string& upload_id, const s3::multipart::MultipartPlan& plan, std::uint64_t size,
                            std::optional<std::int64_t> modified, const CompletedParts& completed) {
    MultipartResume state{upload_id, plan.part_size, size, modified, {}};
    for (const auto& [number, etag] : completed) state.completed.push_back({number, etag});
    return state;
}

// Builds an outcome without an ETag. used_up marks a part whose attempts ran out, the one kind of
// failure after which a resumable upload is kept; number 0 stands for a failure of the upload as a
// whole.
PartOutcome part_failure(std::int32_t number, AppError error, bool used_up = false) {
    return PartOutcome{number, std::nullopt, std::move(error), used_up};
}

// Aborts an upload the run no longer wants; answers the abort's failure, if any.
asio::awaitable<std::optional<AppError>> abort_upload(TransferHost& host, const s3::Client& client, const StepJob& job,
                                                      const std::string& upload_id) {
    // This guard serves only the explicit abort below. multipart_upload_file disarms its own guard
    // before coming here, so that the same upload is not aborted a second time when that guard
    // goes out of scope.
    s3::multipart::MultipartUploadGuard guard(&host.runtime(), client, job.bucket, job.key, upload_id);
    auto abort = guard.abort_multipart_upload();  // named: no temporaries in a co_await (g++ 12)
    auto aborted = co_await std::move(abort);
    if (!aborted) co_return aborted.error();
    co_return std::nullopt;
}

// Gone also covers a listing the service refused for good: the upload is given up and a new one
// started. Failed ends the run but leaves the saved state in place for a later one.
enum class Listing { Listed, Gone, Failed };

// parts is filled only with Listed and error is set only with Failed. The caller moves *error
// without testing it, so each Failed result must carry one.
struct ListedParts {
    Listing outcome = Listing::Listed;
    std::vector<s3::Part> parts;
    std::optional<AppError> error;
};

// Follows the part number markers from page to page. A failure on a later page drops what earlier
// pages gave, so the caller does not take part of a list for the whole.
asio::awaitable<ListedParts> list_saved_parts(TransferHost& host, const s3::Client& client, const StepJob& job,
                                              const std::string& upload_id) {
    ListedParts listed;
    std::optional<int> marker;
    // A plan has at most 10,000 parts; more pages than that can only be a loop.
    for (int page = 0; page < 10'000; ++page) {
        s3::ListPartsInput input{job.bucket, job.key, upload_id, std::nullopt, marker};
        const auto deadline = Clock::now() + request_limit;
        auto call = calls::bind(client, &s3::Client::list_parts, input, limited(job, request_limit));
        auto answer = co_await host.runtime().blocking(std::move(call));
        if (!answer) {
            const auto& error = answer.error();
            // A timeout or a transient error says nothing about the upload itself, so it must not
            // lead to Gone, which would throw away parts that may still be stored. The 404 test
            // comes before the transient one because a missing upload does not come back.
            if (calls::limit_reached(error, deadline))
                co_return ListedParts{Listing::Failed, {},
                                      AppError::s3("Listing uploaded parts timed out after 60s for " + where(job))};
            if (error.code() == "NoSuchUpload" || error.status() == 404) co_return ListedParts{Listing::Gone, {}, {}};
            if (s3::multipart::is_transient(error))
                co_return ListedParts{Listing::Failed, {},
                                      AppError::s3("Could not list uploaded parts for " + where(job) + ": " +
                                                   error.report())};
            logging::warn(log_target, "Cannot read the uploaded parts of {}; the upload will start again: {}", where(job),
                          error.report());
            co_return ListedParts{Listing::Gone, {}, {}};
        }
        // An entry without a number, size or ETag cannot be compared with the plan or named in the
        // completion. It is left out, and that part is uploaded again.
        for (auto& part : answer->parts)
            if (part.part_number && part.size && part.etag) listed.parts.push_back(std::move(part));
        if (!answer->is_truncated.value_or(false) || !answer->next_part_number_marker) break;
        // A marker that does not advance would fetch the same page again, so the loop ends with
        // the parts read so far.
        if (answer->next_part_number_marker == marker) break;
        marker = answer->next_part_number_marker;
    }
    co_return listed;
}

// Runs one part on the executor and posts its outcome; made outside the coroutines (g++ 12).
using PartChannel = asio::experimental::concurrent_channel<void(std::error_code, PartOutcome)>;

// The outcome is posted by the completion handler, so a coroutine that ends by an exception
// reports too; otherwise the receiving loop would wait for it forever. In that case asio passes a
// default-made outcome, which is why the number is captured separately.
void spawn_part(const asio::any_io_executor& executor, asio::awaitable<PartOutcome> part, std::int32_t number,
                std::shared_ptr<PartChannel> done) {
    asio::co_spawn(executor, std::move(part), [done, number](std::exception_ptr failure, PartOutcome outcome) {
        if (failure) outcome = part_failure(number, AppError::s3("Part " + std::to_string(number) + " stopped unexpectedly"));
        (void)done->try_send(std::error_code{}, std::move(outcome));
    });
}

// The job's key as the service holds it now, within the request limit.
asio::awaitable<s3::Result<s3::ObjectHead>> head_of_key(TransferHost& host, const s3::Client& client,
                                                        const StepJob& job) {
    s3::HeadObjectInput input{job.bucket, job.key, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    auto call = calls::bind(client, &s3::Client::head_object, input, limited(job, request_limit));
    co_return co_await host.runtime().blocking(std::move(call));
}

// The destination must still be what the job expects right before completing:
// some services ignore the conditions of CompleteMultipartUpload.
asio::awaitable<AppResult<void>> check_destination(TransferHost& host, const s3::Client& client, const StepJob& job) {
    auto heading = head_of_key(host, client, job);
    auto head = co_await std::move(heading);
    const std::string prefix = "Could not complete multipart upload for " + where(job) + ": ";
    // With no expected ETag the key has to be absent, so only a not-found answer passes. With one,
    // the stored ETag must be the same; quotes are removed on both sides because they are not part
    // of the value.
    if (!job.expected_etag) {
        if (!head && is_not_found(head.error())) co_return AppResult<void>{};
        if (head)
            co_return std::unexpected(AppError::s3(
                prefix + "an object of this name was stored while the parts were uploading; nothing was replaced."));
    } else {
        // An object that comes back without an ETag cannot be shown to be the expected one, so it
        // falls through to the next test and counts as changed.
        if (head && head->etag && s3::unquoted_etag(*head->etag) == s3::unquoted_etag(*job.expected_etag)) co_return AppResult<void>{};
        if (head || is_not_found(head.error()))
            co_return std::unexpected(AppError::s3(
                prefix + "the object was changed or deleted while the parts were uploading; nothing was replaced."));
    }
    // Only a failed HEAD other than not found gets here, so head.error() can be read. Completing
    // without knowing the destination might replace something, so the doubt ends the upload.
    co_return std::unexpected(AppError::s3(prefix + "the destination could not be checked: " + head.error().report()));
}

// The ETag a service gives the object completed from these parts: the MD5 of
// their binary MD5s, a dash and their count. None when a part's ETag is no MD5.
std::optional<std::string> multipart_etag(const CompletedParts& parts) {
    // The digest depends on the order of the parts, which the map gives by number. Three parts
    // feed it 3 * 16 = 48 bytes, and the result ends in "-3".
    auto digest = util::Digest::md5();
    for (const auto& [number, etag] : parts) {
        const auto hex = s3::unquoted_etag(etag);
        // An MD5 in hex has exactly 32 digits. The test also keeps the indexes 2 * i and 2 * i +
        // 1, which go up to 31, inside the string.
        if (hex.size() != 32) return std::nullopt;
        unsigned char bytes[16];
        for (std::size_t i = 0; i < 16; ++i) {
            const int high = util::hex_value(hex[2 * i]);
            const int low = util::hex_value(hex[2 * i + 1]);
            if (high < 0 || low < 0) return std::nullopt;
            // Two hex digits make one byte: "9e" gives 9 * 16 + 14 = 158.
            bytes[i] = static_cast<unsigned char>(high * 16 + low);
        }
        digest.update(bytes, sizeof bytes);
    }
    return digest.hex() + "-" + std::to_string(parts.size());
}

// Whether the destination holds the object these parts complete to: a
// completion whose answer was lost took effect, and sending it again would
// only meet the object it made.
asio::awaitable<bool> stored_from_parts(TransferHost& host, const s3::Client& client, const StepJob& job,
                                        std::uint64_t size, const CompletedParts& parts) {
    // When the ETag cannot be worked out, the object cannot be recognised as ours. The answer is
    // then no, so the callers go on as if the completion had not taken effect instead of reporting
    // a success they cannot show.
    const auto expected = multipart_etag(parts);
    if (!expected) co_return false;
    auto heading = head_of_key(host, client, job);
    auto head = co_await std::move(heading);
    if (!head || !head->etag || !head->content_length) co_return false;
    // The sign is tested before the cast, which would turn a negative length into a huge unsigned
    // number. Length and ETag must both agree.
    co_return *head->content_length >= 0 && static_cast<std::uint64_t>(*head->content_length) == size &&
        s3::unquoted_etag(*head->etag) == *expected;
}

// Every part of the plan, from a saved state; none when some are missing.
std::optional<CompletedParts> all_parts(const MultipartResume& saved, const s3::multipart::MultipartPlan& plan) {
    // A repeated number keeps its last ETag. As the numbers are distinct, the right count with
    // first 1 and last N leaves no room for a gap: for a plan of three, {1, 3} fails on the count
    // and {1, 2, 4} on the last number. An empty map fails on the count before begin() is read,
    // provided the plan has a part.
    CompletedParts parts;
    for (const auto& part : saved.completed) parts[part.number] = part.etag;
    if (parts.size() != plan.parts.size() || parts.begin()->first != 1 ||
        parts.rbegin()->first != static_cast<std::int32_t>(plan.parts.size()))
        return std::nullopt;
    return parts;
}

// The ids of the key's unfinished uploads; none when the service does not list them.
asio::awaitable<std::optional<std::set<std::string>>> uploads_of_key(TransferHost& host, const s3::Client& client,
                                                                      const StepJob& job) {
    std::set<std::string> ids;
    s3::ListMultipartUploadsInput input{job.bucket, job.key, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    for (int page = 0; page < 100; ++page) {
        auto call = calls::bind(client, &s3::Client::list_multipart_uploads, input, limited(job, request_limit));
        auto answer = co_await host.runtime().blocking(std::move(call));
        if (!answer) {
            logging::info(log_target, "Cannot list the unfinished uploads of {}: {}", where(job), answer.error().report());
            co_return std::nullopt;
        }
        // The answer can include other keys that begin with this one, such as a.txt.bak beside
        // a.txt. The exact comparison matters because create_multipart_upload aborts uploads on
        // the strength of these ids.
        for (const auto& upload : answer->uploads)
            if (upload.key == job.key && upload.upload_id) ids.insert(*upload.upload_id);
        if (!answer->is_truncated.value_or(false) || !answer->next_key_marker) break;
        // Both markers have to stand still before the loop gives up, since one key can have
        // several uploads and then only the upload id marker moves.
        if (input.key_marker == answer->next_key_marker && input.upload_id_marker == answer->next_upload_id_marker) break;
        input.key_marker = answer->next_key_marker;
        input.upload_id_marker = answer->next_upload_id_marker;
    }
    co_return ids;
}

}  // namespace

// Gives whole milliseconds, or none for a time before 1970 or one too large to hold. The time
// saved with an upload and the time compared with it later both come from here, so they are cut in
// the same way.
std::optional<std::int64_t> modified_ms(const struct stat& info) {
    const std::int64_t secs = info.st_mtim.tv_sec;
    if (secs < 0) return std::nullopt;
    // Leaves room for the multiplication by 1000 and for up to 999 milliseconds added after it, so
    // the result cannot overflow.
    if (secs > (std::numeric_limits<std::int64_t>::max() - 999) / 1000) return std::nullopt;
    // The rest is cut off, not rounded: 5 seconds and 1,999,999 nanoseconds give 5001.
    return secs * 1000 + static_cast<std::int64_t>(info.st_mtim.tv_nsec) / 1'000'000;
}

// An absent head means that no answer came in time. Only evidence against the upload makes it
// fail, namely a wrong length or a missing object; a check that itself goes wrong is logged and
// passes, because the service has already accepted the upload.
AppResult<void> check_stored(const std::string& bucket, const std::string& key, std::uint64_t size,
                             const std::optional<s3::Result<s3::ObjectHead>>& head) {
    const std::string object = "s3://" + bucket + "/" + key;
    if (!head) {
        logging::warn(log_target, "Could not check {} after uploading it: no response within 60s", object);
        return {};
    }
    if (*head) {
        const auto& length = (*head)->content_length;
        // An answer without a length is accepted, as it contradicts nothing. A negative length is
        // caught before the cast to unsigned could hide it.
        if (length && (*length < 0 || static_cast<std::uint64_t>(*length) != size))
            return std::unexpected(AppError::s3("S3 accepted the upload, but " + object + " holds " +
                                                std::to_string(*length) + " bytes instead of " + std::to_string(size) +
                                                ". Upload it again."));
        return {};
    }
    if (is_not_found(head->error()))
        return std::unexpected(AppError::s3(
            "S3 accepted the upload, but " + object +
            " is not in the bucket. Upload it again; if this repeats, check the bucket's lifecycle rules and the storage "
            "service."));
    logging::warn(log_target, "Could not check {} after uploading it: {}", object, head->error().report());
    return {};
}

// Asked before an upload is created, so that a conflict already visible costs no transfer of
// parts. A job with an expected ETag means to replace an object, and its destination is compared
// by check_destination just before completing.
asio::awaitable<AppResult<void>> check_destination_free(TransferHost& host, const s3::Client& client,
                                                        const StepJob& job) {
    if (job.expected_etag) co_return AppResult<void>{};
    auto heading = head_of_key(host, client, job);
    auto head = co_await std::move(heading);
    // Any other failure is left to the write, whose own condition still holds.
    if (!head) co_return AppResult<void>{};
    co_return std::unexpected(
        AppError::s3("An object already exists at " + where(job) + " and was not replaced."));
}

asio::awaitable<AppResult<std::string>> create_multipart_upload(TransferHost& host, const s3::Client& client,
                                                                const StepJob& job, const std::string& content_type,
                                                                const std::optional<s3::ObjectSettings>& attributes) {
    s3::CreateMultipartUploadInput input{job.bucket, job.key, {}};
    // Given attributes replace the settings as a whole, so content_type counts only when there are
    // none.
    input.settings.content_type = content_type;
    if (attributes) input.settings = *attributes;
    // A Create whose answer was cut is sent again by the client and the first upload stays
    // unseen: an upload of the key that appears meanwhile, other than the one answered, is ours.
    auto listing = uploads_of_key(host, client, job);
    // Taken before the request is sent: ids already present may belong to other runs and must be
    // told apart from those that appear with it.
    const auto before = co_await std::move(listing);
    const auto deadline = Clock::now() + request_limit;
    const auto options = limited(job, request_limit);
    auto send = calls::send_write(host.runtime(), client, &s3::Client::create_multipart_upload, input, options,
                                  attributes.has_value());
    auto answer = co_await std::move(send);
    // Runs after a failed start as well, since an attempt whose answer was lost may have left an
    // upload behind. Without the earlier list an older upload would look new, so nothing is
    // aborted then.
    if (before) {
        auto relisting = uploads_of_key(host, client, job);
        const auto after = co_await std::move(relisting);
        // A second listing that fails reads as empty and aborts nothing. With A listed before, C
        // answered and A, B and C listed now, only B is aborted.
        for (const auto& id : after.value_or(std::set<std::string>{})) {
            if (before->contains(id) || (answer && id == *answer)) continue;
            logging::info(log_target, "Aborting the upload of {} left by a repeated start", where(job));
            auto abort = abort_upload(host, client, job, id);
            if (auto failed = co_await std::move(abort)) logging::warn(log_target, "{}", failed->display());
        }
    }
    if (!answer) {
        if (calls::limit_reached(answer.error(), deadline))
            co_return std::unexpected(AppError::s3("Starting multipart upload timed out after 60s for " + where(job) +
                                                   std::string(no_response)));
        co_return std::unexpected(
            AppError::s3("Could not start multipart upload for " + where(job) + ": " + answer.error().report()));
    }
    // Parts, completion and abort all name the upload by its id, so an empty one is an error even
    // though the request succeeded.
    if (answer->empty()) co_return std::unexpected(AppError::s3("S3 did not return an upload ID for " + where(job)));
    co_return std::move(*answer);
}

// Repeats one part until it is stored, fails in a way that a retry would not mend, or has used up
// its attempts. It is spawned as a coroutine of its own and therefore holds its client, part and
// id by value and shares the job and counters; host is a plain reference and must outlive it.
asio::awaitable<PartOutcome> upload_part_with_retry(TransferHost& host, s3::Client client,
                                                   std::shared_ptr<const StepJob> job, s3::multipart::MultipartPart part,
                                                   std::size_t index, std::size_t part_count,
                                                   std::shared_ptr<speed::PartCounters> counters,
                                                   std::string upload_id) {
    const auto number = static_cast<std::int32_t>(part.part_number);
    const std::string object = where(*job);
    for (int attempt = 1;; ++attempt) {
        // Asked again on each attempt, because during the pause the job may have stopped or
        // another part may have failed and abandoned the counters.
        auto check = host.ensure_active(job->id);
        if (auto active = co_await std::move(check); !active) co_return part_failure(number, active.error());
        if (counters->abandoned()) co_return part_failure(number, AppError::s3("Transfer cancelled"));

        // Each attempt gets a new body, as the one before may have been read partway. Opening it
        // here reports an unreadable file as a local error at once, before any request is made.
        auto file = s3::http::file_body(job->local_path, part.offset, part.length);
        if (auto probe = file->open(); !probe)
            co_return part_failure(number, AppError::io("Could not read part " + std::to_string(number) + " from '" +
                                                        job->local_path.string() + "': " + probe.error()));
        const auto limit = upload_timeout_for(part.length, job->bandwidth_limit);
        s3::UploadPartInput input{job->bucket, job->key, upload_id, number,
                                  speed::track_part(file, job->progress, counters, job->bandwidth_limit, index)};
        const auto deadline = Clock::now() + limit;
        auto call = calls::bind(client, &s3::Client::upload_part, input, limited(*job, limit));
        auto answer = co_await host.runtime().blocking(std::move(call));
        if (answer) {
            // The completion must give an ETag for each part, so a part answered without one
            // cannot be used and fails without a retry.
            if (!answer->etag)
                co_return part_failure(number, AppError::s3("S3 did not return an ETag for multipart part " +
                                                            std::to_string(number) + " of " + object));
            // Puts the part at its full length in the counters, the same value
            // upload_parts_and_complete enters for parts stored by an earlier run.
            counters->set_finished(index, part.length);
            co_return PartOutcome{number, std::move(answer->etag), std::nullopt, false};
        }

        const auto& error = answer.error();
        const bool timed_out = calls::limit_reached(error, deadline);
        AppError failure = timed_out ? AppError::s3("Multipart upload timed out after " + std::to_string(limit.count()) +
                                                    "s at part " + std::to_string(number) + " of " +
                                                    std::to_string(part_count) + " for " + object +
                                                    std::string(no_response))
                                     : AppError::s3("Multipart upload failed at part " + std::to_string(number) + " of " +
                                                    std::to_string(part_count) + " for " + object + ": " +
                                                    error.report());
        // A timeout is retried whatever kind of error it came as; other errors must be transient.
        // A failure returned here does not count as used up, so the caller aborts the upload
        // instead of keeping it.
        if (!timed_out && !s3::multipart::is_transient(error)) co_return part_failure(number, std::move(failure));
        // Another try later may still succeed, so the flag lets a resumable job keep the parts it
        // has stored.
        if (attempt >= part_attempts) co_return part_failure(number, std::move(failure), true);

        // Asked before the pause too, so that a stopped job ends now, with its own reason, and
        // does not wait first.
        auto again = host.ensure_active(job->id);
        if (auto active = co_await std::move(again); !active) co_return part_failure(number, active.error());
        // The wait doubles from one second and stops growing at eight: failed attempts 1, 2, 3, 4
        // and 5 would wait 1, 2, 4, 8 and 8 seconds, as far as part_attempts allows that many.
        const seconds delay(1LL << std::min(attempt - 1, 3));
        logging::warn(log_target, "Part {} of {} failed (attempt {} of {}); retrying in {}s: {}", number, object, attempt,
                      part_attempts, delay.count(), failure.display());
        auto pause = host.retry_pause(delay, job->progress, counters);
        co_await std::move(pause);
    }
}

// Uploads the parts not yet in completed, then turns them all into the object. completed goes both
// ways: it arrives with the parts known to be stored, gains each new one, and after a failure
// tells the caller how many there are. The error is a PartOutcome so that attempts_used_up reaches
// the caller.
asio::awaitable<std::expected<void, PartOutcome>> upload_parts_and_complete(
    TransferHost& host, const s3::Client& client, const StepJob& job, const s3::multipart::MultipartPlan& plan,
    const std::string& upload_id, std::optional<std::int64_t> modified, CompletedParts& completed) {
    // For failures that belong to no single part. attempts_used_up stays false, so
    // multipart_upload_file aborts the upload after them, even for a resumable job.
    const auto fail = [](AppError error) { return std::unexpected(part_failure(0, std::move(error))); };
    auto first = host.ensure_active(job.id);
    if (auto active = co_await std::move(first); !active) co_return fail(active.error());

    const std::size_t count = plan.parts.size();
    auto counters = std::make_shared<speed::PartCounters>(count, job.byte_base);
    // Parts stored earlier count as done from the start, so progress goes on from where it stood:
    // a byte_base of 100 and two stored parts of 50 bytes show 200.
    for (std::size_t i = 0; i < count; ++i)
        if (completed.contains(static_cast<std::int32_t>(plan.parts[i].part_number)))
            counters->set_finished(i, plan.parts[i].length);
    if (!completed.empty()) {
        auto shown = host.set_processed_bytes(job.id, job.byte_base + counters->sum());
        co_await std::move(shown);
    }

    // Each part is given the job's whole bandwidth limit, so two at once could together exceed it;
    // limited jobs send one at a time. Otherwise the host's number is held between 1 and 16. Zero
    // would start no part and leave the loop below waiting for an outcome that cannot come.
    const unsigned parallel =
        job.bandwidth_limit != 0 ? 1u : std::clamp(host.part_concurrency(), 1u, 16u);
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < count; ++i)
        if (!completed.contains(static_cast<std::int32_t>(plan.parts[i].part_number))) pending.push_back(i);

    auto executor = co_await asio::this_coro::executor;
    // There is room for one outcome from each part that may run at once. spawn_part does not look
    // at a refused send, so with less room an outcome could be lost and the loop would not end.
    auto done = std::make_shared<PartChannel>(executor, parallel);
    auto shared_job = std::make_shared<const StepJob>(job);
    std::size_t next = 0;
    std::size_t running = 0;
    std::optional<PartOutcome> failure;
    // Fills the free places, then waits for one outcome and fills again. After a failure no
    // further part starts, but the loop goes on until the running ones have reported, so none is
    // still sending when the caller aborts the upload.
    while (running > 0 || (!failure && next < pending.size())) {
        while (!failure && running < parallel && next < pending.size()) {
            const std::size_t index = pending[next++];
            const auto& part = plan.parts[index];
            spawn_part(executor,
                       upload_part_with_retry(host, client, shared_job, part, index, count, counters, upload_id),
                       static_cast<std::int32_t>(part.part_number), done);
            ++running;
        }
        auto outcome = co_await done->async_receive(asio::use_awaitable);
        --running;
        if (failure) continue;  // draining the parts that were given up
        if (outcome.error) {
            // The first failure is the one reported. abandon() makes the other parts give up at
            // their next attempt, and their "Transfer cancelled" outcomes are drained above
            // without replacing the real cause.
            failure = std::move(outcome);
            counters->abandon();
            continue;
        }
        // An outcome without an error carries an ETag; upload_part_with_retry keeps to that, and
        // the dereference relies on it.
        completed[outcome.number] = *outcome.etag;
        // Recorded part by part, so that a run cut short leaves the ETags behind. If the upload is
        // gone by the next run, all_parts and stored_from_parts use them to find out whether it
        // had been completed.
        if (job.resumable) {
            auto recorded = host.record_uploaded_part(job.id, outcome.number, *outcome.etag);
            co_await std::move(recorded);
        }
    }
    if (failure) co_return std::unexpected(std::move(*failure));

    auto before = host.ensure_active(job.id);
    if (auto active = co_await std::move(before); !active) co_return fail(active.error());
    const std::string path_text = job.local_path.string();
    // The parts were read at different times, so a file changed in between could give an object
    // that mixes old and new content. It is looked at once more after the last part and before
    // anything becomes visible under the key.
    struct stat info {};
    if (::stat(job.local_path.c_str(), &info) != 0)
        co_return fail(AppError::io("Cannot read upload file '" + path_text +
                                    "': " + system_message(std::error_code(errno, std::system_category()))));
    const auto& last = plan.parts.back();
    const auto now_modified = modified_ms(info);
    // The end of the last part is the size the plan was made for. A time known at the start must
    // be known and equal now; if it was unknown then, the size alone decides.
    if (static_cast<std::uint64_t>(info.st_size) != last.offset + last.length ||
        (modified && (!now_modified || *now_modified != *modified)))
        co_return fail(AppError::io("'" + path_text +
                                    "' changed while it was uploading. Upload it again once nothing is writing to it."));
    s3::CompleteMultipartUploadInput input{job.bucket, job.key, upload_id, {}, std::nullopt, std::nullopt};
    // S3 wants the parts in ascending number, which is the order of the map.
    for (const auto& [number, etag] : completed) input.parts.push_back({number, etag});
    // The restore is validated only now, after the long transfer, so that its answer is recent.
    // The job may have been stopped during that request, so it is asked about again.
    if (job.restore_guard) {
        auto check = s3::versions::validate_restore(host.runtime(), client, job.bucket, job.key, *job.restore_guard);
        if (auto valid = co_await std::move(check); !valid) co_return fail(valid.error());
        auto still = host.ensure_active(job.id);
        if (auto active = co_await std::move(still); !active) co_return fail(active.error());
    }
    auto destination = check_destination(host, client, job);
    if (auto unchanged = co_await std::move(destination); !unchanged) co_return fail(unchanged.error());

    // The check above leaves a short gap before the completion takes effect. The condition covers
    // it on services that honour it: replace only the expected object, or with "*" create only
    // where there is none.
    if (job.expected_etag) input.if_match = job.expected_etag;
    else input.if_none_match = "*";
    const auto deadline = Clock::now() + request_limit;
    auto call = calls::bind(client, &s3::Client::complete_multipart_upload, input, limited(job, request_limit));
    auto answer = co_await host.runtime().blocking(std::move(call));
    if (!answer) {
        // A completion that took effect but lost its answer is repeated as 412 or NoSuchUpload.
        auto check = stored_from_parts(host, client, job, last.offset + last.length, completed);
        // Counted as success, because reporting a failure here would make the caller abort and the
        // user upload a file that is already stored.
        if (co_await std::move(check)) {
            logging::info(log_target, "The completion of {} took effect though its answer was lost: {}", where(job),
                          answer.error().report());
            co_return std::expected<void, PartOutcome>{};
        }
        if (calls::limit_reached(answer.error(), deadline))
            co_return fail(AppError::s3("Completing multipart upload timed out after 60s for " + where(job) +
                                        std::string(no_response)));
        co_return fail(
            AppError::s3("Could not complete multipart upload for " + where(job) + ": " + answer.error().report()));
    }
    co_return std::expected<void, PartOutcome>{};
}

// Success means that the parts were completed into the object and the final HEAD did not
// contradict it. On failure the upload is aborted, except when a resumable job can still go on
// from its stored parts or the parts of a saved upload could not be listed.
asio::awaitable<AppResult<void>> multipart_upload_file(TransferHost& host, const s3::Client& client, const StepJob& job,
                                                       const std::string& content_type, std::uint64_t size,
                                                       const std::optional<s3::ObjectSettings>& attributes) {
    auto first = host.ensure_active(job.id);
    if (auto active = co_await std::move(first); !active) co_return std::unexpected(active.error());
    auto planned = s3::multipart::plan_multipart_upload(size);
    if (!planned) co_return std::unexpected(planned.error());
    const auto& plan = *planned;
    const auto modified = file_modified(job.local_path);

    std::optional<MultipartResume> saved;
    if (job.resumable) {
        // The state held by the host comes first; the copy that came with the job is used only
        // when the host has none.
        auto held = host.saved_multipart(job.id);
        saved = co_await std::move(held);
        if (!saved) saved = job.multipart;
    }

    std::optional<std::string> upload_id;
    CompletedParts completed;
    // Passed to set_multipart to drop the saved state. It has a name so that no temporary goes
    // into the coroutine.
    const std::optional<MultipartResume> cleared;
    if (saved) {
        // Stored parts fit only if they were cut from the same content at the same offsets. Size
        // and part size settle the offsets, and the file time stands for the content; when it is
        // unknown on either side, the upload starts again.
        const bool matches = saved->file_size == size && saved->part_size == plan.part_size && saved->modified_ms &&
                             modified && *saved->modified_ms == *modified;
        bool start_again = !matches;
        if (!matches) {
            logging::info(log_target, "'{}' changed since its multipart upload began; starting again",
                          job.local_path.string());
            // Stored parts stay in the bucket until their upload is aborted or completed. A failed
            // abort is only logged, since it does not hinder the new upload.
            auto abort = abort_upload(host, client, job, saved->upload_id);
            if (auto failed = co_await std::move(abort)) logging::warn(log_target, "{}", failed->display());
        } else {
            auto listing = list_saved_parts(host, client, job, saved->upload_id);
            auto listed = co_await std::move(listing);
            // The saved state is left as it is, so a later run can still continue once the listing
            // works.
            if (listed.outcome == Listing::Failed) co_return std::unexpected(std::move(*listed.error));
            const auto saved_parts = all_parts(*saved, plan);
            if (listed.outcome == Listing::Gone && saved_parts) {
                // Every part was stored: the upload may be gone because its completion took effect.
                auto check = stored_from_parts(host, client, job, size, *saved_parts);
                if (co_await std::move(check)) {
                    logging::info(log_target, "The saved multipart upload of {} was completed before", where(job));
                    // The object is already there, so nothing is sent. The state is dropped and
                    // progress set to the full size, as it would stand after an ordinary run.
                    auto clear = host.set_multipart(job.id, cleared);
                    co_await std::move(clear);
                    auto done = host.set_processed_bytes(job.id, job.byte_base + size);
                    co_await std::move(done);
                    co_return AppResult<void>{};
                }
            }
            if (listed.outcome == Listing::Gone) {
                start_again = true;
                logging::info(log_target, "Saved multipart upload for {} cannot be continued; starting again", where(job));
                // Gone can also mean that only the listing was refused, so the upload may still
                // exist and is aborted anyway. Failure is likely when it is really gone, hence the
                // lower log level.
                auto abort = abort_upload(host, client, job, saved->upload_id);
                if (auto failed = co_await std::move(abort)) logging::info(log_target, "{}", failed->display());
            } else {
                // What the service lists decides which parts are kept, not the saved list. Number
                // n is compared with plan entry n - 1: in a plan of three, number 3 must have the
                // length of entry 2, and number 4 is passed over. A part of the wrong length is
                // sent again under its number and replaces the stored one.
                for (const auto& part : listed.parts) {
                    const int n = *part.part_number;
                    const auto length = static_cast<std::uint64_t>(std::max<std::int64_t>(*part.size, 0));
                    if (n >= 1 && static_cast<std::size_t>(n) <= plan.parts.size() &&
                        length == plan.parts[static_cast<std::size_t>(n) - 1].length)
                        completed[n] = *part.etag;
                }
                logging::info(log_target, "Continuing multipart upload of {}: {} of {} parts already uploaded", where(job),
                              completed.size(), plan.parts.size());
                upload_id = saved->upload_id;
            }
        }
        // Dropped before a new upload is created, so that a failure in between leaves no state
        // that names the abandoned one.
        if (start_again) {
            auto clear = host.set_multipart(job.id, cleared);
            co_await std::move(clear);
        }
    }
    // Has to be noted before upload_id is filled below; afterwards a new upload and a continued
    // one look the same.
    const bool started_here = !upload_id;
    if (!upload_id) {
        auto free = check_destination_free(host, client, job);
        if (auto checked = co_await std::move(free); !checked) co_return std::unexpected(checked.error());
        auto create = create_multipart_upload(host, client, job, content_type, attributes);
        auto created = co_await std::move(create);
        if (!created) co_return std::unexpected(created.error());
        upload_id = std::move(*created);
    }

    // A plain upload's guard is disarmed at once: its upload stays for the next run.
    s3::multipart::MultipartUploadGuard guard(&host.runtime(), client, job.bucket, job.key, *upload_id);
    if (job.resumable) {
        guard.disarm();
        // Written for a continued upload as well, because the parts the service listed may differ
        // from the ones saved before.
        auto save = host.set_multipart(job.id, saved_state(*upload_id, plan, size, modified, completed));
        co_await std::move(save);
        // On disk before the first part: a run killed from here on still finds its upload.
        if (started_here) {
            auto written = host.flush_journal();
            co_await std::move(written);
        }
    }

    auto parts = upload_parts_and_complete(host, client, job, plan, *upload_id, modified, completed);
    auto finished = co_await std::move(parts);
    if (!finished) {
        PartOutcome failure = std::move(finished.error());
        auto check = host.ensure_active(job.id);
        const bool running = (co_await std::move(check)).has_value();
        // The upload and its state are kept only if the job is resumable, still active, and failed
        // by running out of attempts. A stopped job, a changed file or a refused completion goes
        // on to the abort below.
        if (job.resumable && running && failure.attempts_used_up) {
            // The part's own text already carries its kind; it is shown once.
            co_return std::unexpected(AppError::s3(failure.error->text() + " " + std::to_string(completed.size()) +
                                                   " of " + std::to_string(plan.parts.size()) +
                                                   " parts are uploaded; retry to continue from there."));
        }
        // The abort is made explicitly so that its failure can be logged, and the guard is
        // disarmed first so that it does not repeat it.
        guard.disarm();
        auto abort = abort_upload(host, client, job, *upload_id);
        if (auto failed = co_await std::move(abort)) logging::error(log_target, "{}", failed->display());
        // The state goes together with the upload it names; left behind, it would send the next
        // run after parts that were given up.
        if (job.resumable) {
            auto clear = host.set_multipart(job.id, cleared);
            co_await std::move(clear);
        }
        co_return std::unexpected(std::move(*failure.error));
    }
    // The upload id ended with the completion, so there is nothing left to abort and the saved
    // state no longer names anything.
    guard.disarm();
    if (job.resumable) {
        auto clear = host.set_multipart(job.id, cleared);
        co_await std::move(clear);
    }

    const auto deadline = Clock::now() + request_limit;
    auto heading = head_of_key(host, client, job);
    auto head = co_await std::move(heading);
    std::optional<s3::Result<s3::ObjectHead>> outcome;
    // After a timeout outcome stays empty, which check_stored reads as no response. Any other
    // error is handed over, because a not-found answer there means the upload has to be reported
    // as failed.
    if (head || !calls::limit_reached(head.error(), deadline)) outcome = std::move(head);
    co_return check_stored(job.bucket, job.key, size, outcome);
}

}  // namespace transfer::manager
