#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "s3/s3_client.hpp"

namespace runtime {
class Runtime;
}

// Pieces shared by every multipart transfer.
namespace s3::multipart {

inline constexpr std::uint64_t max_object_size = 50'000'000'000'000;
inline constexpr std::uint64_t max_parts = 10'000;
inline constexpr std::uint64_t min_part_size = 134'217'728;  // 128 MiB
inline constexpr std::uint64_t part_size_granularity = 1'048'576;

struct MultipartPart {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint32_t part_number = 0;  // from 1
    friend bool operator==(const MultipartPart&, const MultipartPart&) = default;
};

struct MultipartPlan {
    std::vector<MultipartPart> parts;
    std::uint64_t part_size = 0;
};

// Cuts an object of `size` bytes into at most 10,000 parts of whole MiB, at least 128 MiB each.
[[nodiscard]] AppResult<MultipartPlan> plan_multipart_upload(std::uint64_t size);

// Owned by the code running one multipart upload: unless disarmed after the
// upload completed, the upload is aborted, in the background when dropped.
class MultipartUploadGuard {
public:
    // runtime null: a dropped guard cannot schedule its abort (it logs instead).
    MultipartUploadGuard(runtime::Runtime* runtime, Client client, std::string bucket, std::string key,
                         std::string upload_id);
    MultipartUploadGuard(MultipartUploadGuard&& other) noexcept;
    MultipartUploadGuard& operator=(MultipartUploadGuard&&) = delete;
    MultipartUploadGuard(const MultipartUploadGuard&) = delete;
    ~MultipartUploadGuard();

    [[nodiscard]] const std::optional<std::string>& upload_id() const { return upload_id_; }
    void disarm() { upload_id_.reset(); }
    // Aborts now, within 60 seconds; disarmed in every case.
    [[nodiscard]] asio::awaitable<AppResult<void>> abort_multipart_upload();

private:
    runtime::Runtime* runtime_;
    Client client_;
    std::string bucket_;
    std::string key_;
    std::optional<std::string> upload_id_;
};

// Whether repeating a failed request may succeed: time-outs, connection and
// reading failures, HTTP 5xx and 429, and the throttling error codes.
[[nodiscard]] bool is_transient(const Error& error);

}  // namespace s3::multipart
