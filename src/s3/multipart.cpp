/*
 * Supplies what multipart transfers share: cutting a size into parts, aborting an unfinished
 * upload and telling passing failures from lasting ones. The guard's upload ID doubles as its
 * armed state, and aborting, moving from or disarming the guard empties it, so one ID is not
 * aborted twice. A guard dropped while armed hands its ID to a new guard in a background
 * coroutine, which then takes the ordinary awaited abort.
 */
#include "s3/multipart.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "core/logging.hpp"
#include "core/runtime.hpp"

namespace s3::multipart {

namespace {

// Adding the remainder test, rather than d - 1 beforehand, cannot overflow for large n. Dividing 7
// by 3 gives 3; d must not be zero.
constexpr std::uint64_t divide_up(std::uint64_t n, std::uint64_t d) { return n / d + (n % d != 0 ? 1 : 0); }

}  // namespace

AppResult<MultipartPlan> plan_multipart_upload(std::uint64_t size) {
    if (size == 0) return std::unexpected(AppError::config("Cannot create a multipart upload for an empty object"));
    if (size > max_object_size)
        return std::unexpected(AppError::config("Object size " + std::to_string(size) +
                                                " bytes exceeds the S3 multipart object limit of 50000000000000 bytes"));
    // Takes the smallest size that fits 10,000 parts, raises it to the minimum, then rounds up to
    // whole MiB. For 2,000,000,000,000 bytes that is 200,000,000, rounded up to 191 MiB or
    // 200,278,016, which makes 9,987 parts.
    const auto part_size =
        divide_up(std::max(divide_up(size, max_parts), min_part_size), part_size_granularity) * part_size_granularity;
    MultipartPlan plan{{}, part_size};
    const auto count = divide_up(size, part_size);
    plan.parts.reserve(count);
    for (std::uint64_t n = 1; n <= count; ++n) {
        const auto offset = (n - 1) * part_size;
        // The last part takes what is left and may be below the minimum: 200,000,000 bytes give
        // parts of 134,217,728 and 65,782,272.
        plan.parts.push_back({offset, std::min(part_size, size - offset), static_cast<std::uint32_t>(n)});
    }
    return plan;
}

namespace {

constexpr std::string_view target = "kel_data_lib::s3::multipart";

// Made outside the coroutine and kept in a named variable there: g++ 12 destroys
// lambdas made inside a coroutine, and temporaries inside a co_await, twice.
auto abort_call(Client client, std::string bucket, std::string key, std::string upload_id,
                std::chrono::milliseconds limit) {
    // Captures copies, so the call does not depend on the guard or the coroutine still existing.
    return [=](std::shared_ptr<std::atomic<bool>> cancel) {
        return client.abort_multipart_upload(bucket, key, upload_id, CallOptions{limit, cancel});
    };
}

}  // namespace

MultipartUploadGuard::MultipartUploadGuard(runtime::Runtime* runtime, Client client, std::string bucket,
                                           std::string key, std::string upload_id)
    : runtime_(runtime),
      client_(std::move(client)),
      bucket_(std::move(bucket)),
      key_(std::move(key)),
      upload_id_(std::move(upload_id)) {}

MultipartUploadGuard::MultipartUploadGuard(MultipartUploadGuard&& other) noexcept
    : runtime_(other.runtime_),
      client_(other.client_),
      bucket_(std::move(other.bucket_)),
      key_(std::move(other.key_)),
      upload_id_(std::exchange(other.upload_id_, std::nullopt)) {}

MultipartUploadGuard::~MultipartUploadGuard() {
    auto upload_id = std::exchange(upload_id_, std::nullopt);
    if (!upload_id) return;
    if (runtime_ == nullptr) {
        logging::error(target, "Could not schedule abort for multipart upload {}: no asynchronous runtime is available",
                       *upload_id);
        return;
    }
    // Captures nothing: the guard and this lambda are gone before the coroutine ends, whereas
    // parameters are copied into its own frame.
    auto task = [](runtime::Runtime* runtime, Client client, std::string bucket, std::string key,
                   std::string id) -> asio::awaitable<void> {
        // Strings are copied here because the error log below still needs them.
        MultipartUploadGuard guard(runtime, std::move(client), bucket, key, id);
        if (auto aborted = co_await guard.abort_multipart_upload(); !aborted)
            logging::error(target, "Best-effort abort failed for multipart upload {} at s3://{}/{}: {}", id, bucket, key,
                           aborted.error().display());
    };
    asio::co_spawn(runtime_->io(), task(runtime_, client_, bucket_, key_, std::move(*upload_id)), asio::detached);
}

asio::awaitable<AppResult<void>> MultipartUploadGuard::abort_multipart_upload() {
    // Emptied before the first await, so a failure or time-out does not make the destructor start
    // a second abort.
    auto upload_id = std::exchange(upload_id_, std::nullopt);
    if (!upload_id) co_return AppResult<void>{};
    constexpr auto limit = std::chrono::seconds(60);
    auto call = abort_call(client_, bucket_, key_, *upload_id, limit);  // named: see abort_call
    // An empty answer means the time ran out, and an error within the answer means the request
    // itself failed. An armed guard needs a non-null runtime_ here.
    auto answer = co_await runtime_->blocking_within(limit, std::move(call));
    if (!answer)
        co_return std::unexpected(AppError::s3("Aborting multipart upload " + *upload_id + " timed out after 60 seconds"));
    if (!*answer)
        co_return std::unexpected(AppError::s3("Failed to abort multipart upload " + *upload_id + " for s3://" + bucket_ +
                                               "/" + key_ + ": " + answer->error().report()));
    co_return AppResult<void>{};
}

bool is_transient(const Error& error) {
    // A cancel is the user's choice, not a passing failure.
    if (error.is_cancelled()) return false;
    switch (error.kind()) {
        case Error::Kind::Timeout:
        case Error::Kind::Dispatch:
        case Error::Kind::Response: return true;
        // The request could not be built, so repeating it would fail the same way.
        case Error::Kind::Construction: return false;
        default: break;
    }
    if (!error.is_service()) return false;
    if (error.status() >= 500 || error.status() == 429) return true;
    // Catches passing errors sent under other statuses, such as RequestTimeout, which S3 sends
    // with 400.
    static constexpr std::array<std::string_view, 6> codes{"SlowDown",         "Throttling",         "InternalError",
                                                           "RequestTimeout",   "ServiceUnavailable", "ThrottlingException"};
    return std::find(codes.begin(), codes.end(), error.code()) != codes.end();
}

}  // namespace s3::multipart
