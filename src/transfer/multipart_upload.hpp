#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <sys/stat.h>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "s3/model.hpp"
#include "s3/multipart.hpp"
#include "s3/s3_client.hpp"
#include "transfer/host.hpp"
#include "transfer/speed.hpp"

// Multipart upload of a large file: parts in parallel with up to five attempts
// each, a plain upload continued from its stored parts after a failure or a
// restart, a conditional completion and a check of what was stored.
namespace transfer::manager {

inline constexpr int part_attempts = 5;

// Part number -> ETag of every part known to be stored, ascending.
using CompletedParts = std::map<std::int32_t, std::string>;

// The result of one part: its ETag, or the failure and whether it came after
// all five attempts failed transiently.
struct PartOutcome {
    std::int32_t number = 0;
    std::optional<std::string> etag{};
    std::optional<AppError> error{};
    bool attempts_used_up = false;
};

// The file's modification time in Unix milliseconds; none before the epoch or when it does not fit.
[[nodiscard]] std::optional<std::int64_t> modified_ms(const struct stat& info);

// Judges the HEAD made after completing (none: it got no answer in time): a
// different stored length or a missing object fails; a HEAD that could not be
// made only logs a warning.
[[nodiscard]] AppResult<void> check_stored(const std::string& bucket, const std::string& key, std::uint64_t size,
                                           const std::optional<s3::Result<s3::ObjectHead>>& head);

// Uploads job.local_path (`size` bytes, at least 100 MiB) in parts: continues
// the job's saved upload when the file is unchanged, else starts a new one;
// keeps the saved state of a plain upload in the queue after every part;
// completes only when the destination is still what the job expects; checks
// the stored size.
[[nodiscard]] asio::awaitable<AppResult<void>> multipart_upload_file(TransferHost& host, const s3::Client& client,
                                                                     const StepJob& job,
                                                                     const std::string& content_type,
                                                                     std::uint64_t size,
                                                                     const std::optional<s3::ObjectSettings>& attributes);

// Before the first byte of a job that must create its object: refuses a
// destination that already holds one. A destination that cannot be checked is
// left to the write's own condition.
[[nodiscard]] asio::awaitable<AppResult<void>> check_destination_free(TransferHost& host, const s3::Client& client,
                                                                      const StepJob& job);

// CreateMultipartUpload within 60 s, once more without grants when the service
// does not support them; answers the upload id. An upload of the key that
// appeared while it ran (a start the client repeated) is aborted.
[[nodiscard]] asio::awaitable<AppResult<std::string>> create_multipart_upload(
    TransferHost& host, const s3::Client& client, const StepJob& job, const std::string& content_type,
    const std::optional<s3::ObjectSettings>& attributes);

// Sends the parts missing from `completed`, checks the file and the destination,
// and completes the upload. A failure says whether a part used up its attempts.
[[nodiscard]] asio::awaitable<std::expected<void, PartOutcome>> upload_parts_and_complete(
    TransferHost& host, const s3::Client& client, const StepJob& job, const s3::multipart::MultipartPlan& plan,
    const std::string& upload_id, std::optional<std::int64_t> modified, CompletedParts& completed);

// One part with up to five attempts, waiting 1, 2, 4 and 8 s between them.
[[nodiscard]] asio::awaitable<PartOutcome> upload_part_with_retry(TransferHost& host, s3::Client client,
                                                                 std::shared_ptr<const StepJob> job,
                                                                 s3::multipart::MultipartPart part, std::size_t index,
                                                                 std::size_t part_count,
                                                                 std::shared_ptr<speed::PartCounters> counters,
                                                                 std::string upload_id);

}  // namespace transfer::manager
