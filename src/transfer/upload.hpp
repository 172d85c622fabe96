#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "s3/model.hpp"
#include "s3/s3_client.hpp"
#include "transfer/host.hpp"

// The upload step of a transfer job: one conditional PutObject for a file
// below 100 MiB, a multipart upload from there on.
namespace transfer::manager {

inline constexpr std::uint64_t multipart_threshold = 104'857'600;  // 100 MiB

// Time limit of one upload request of `bytes` (a whole PutObject, or one part's
// attempt): 60 s to 1,800 s by size, longer when the bandwidth limit needs it.
[[nodiscard]] std::chrono::seconds upload_timeout_for(std::uint64_t bytes, std::uint64_t limit);

// Uploads the job's local file to its bucket and key with `content_type`.
[[nodiscard]] asio::awaitable<AppResult<void>> upload_file(TransferHost& host, const s3::Client& client,
                                                           const StepJob& job, const std::string& content_type);

// Uploads job.local_path as it is now: a file of 100 MiB or more goes to
// multipart_upload_file, a smaller one is sent as one PutObject that only
// creates the object (If-None-Match "*") or only replaces the expected ETag
// (If-Match). `attributes`, when given, are the complete settings of the new
// object (those of the object it replaces); a service that refuses their grants
// with AccessControlListNotSupported gets the request once more without them.
[[nodiscard]] asio::awaitable<AppResult<void>> upload_prepared(TransferHost& host, const s3::Client& client,
                                                               const StepJob& job, const std::string& content_type,
                                                               const std::optional<s3::ObjectSettings>& attributes);

}  // namespace transfer::manager
