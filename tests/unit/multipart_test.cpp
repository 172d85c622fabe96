/*
 * Checks how an upload is split into parts, which errors count as transient, and that an upload
 * guard cleans up after itself. Plans and error rules are plain tables of input and expected
 * result. The guard test needs a runtime and a transport that records requests, because the abort
 * is observed from outside as a DELETE request.
 */
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "s3/multipart.hpp"
#include <condition_variable>
#include <mutex>

using s3::multipart::plan_multipart_upload;

TEST(MultipartPlan, PartSizesAndCounts) {
    constexpr std::uint64_t MiB = 1'048'576;
    // Small objects use parts of 128 MiB. The larger rows match the size divided by 10,000 and
    // rounded up to a whole MiB: 2,000,000,000,000 bytes need at least 200,000,000 a part, which
    // becomes 191 MiB or 200,278,016.
    const struct {
        std::uint64_t size;
        std::uint64_t part_size;
        std::size_t parts;
        std::uint64_t last_length;
    } cases[] = {
        {1, 128 * MiB, 1, 1},
        {3 * 1024 * MiB, 128 * MiB, 24, 128 * MiB},
        {128 * MiB + 1, 128 * MiB, 2, 1},
        {2'000'000'000'000, 200'278'016, 9'987, 2'000'000'000'000 - 9'986ull * 200'278'016},
        {50'000'000'000'000, 5'000'658'944, 9'999, 3'411'877'888},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const auto plan = plan_multipart_upload(c.size).value();
        EXPECT_EQ(plan.part_size, c.part_size);
        ASSERT_EQ(plan.parts.size(), c.parts);
        EXPECT_EQ(plan.parts.back().length, c.last_length);
        // Part numbers start at 1, so the last one equals the count.
        EXPECT_EQ(plan.parts.back().part_number, c.parts);
        // Walks the parts to show that they leave no gap, do not overlap and end exactly at the
        // object's size.
        std::uint64_t next = 0;
        for (const auto& part : plan.parts) {
            EXPECT_EQ(part.offset, next);
            next += part.length;
        }
        EXPECT_EQ(next, c.size);
    }
}

TEST(MultipartPlan, RefusesEmptyAndOversizedObjects) {
    EXPECT_EQ(plan_multipart_upload(0).error().display(),
              "Configuration error: Cannot create a multipart upload for an empty object");
    // One byte more than the largest size planned above, so the limit itself is allowed.
    EXPECT_EQ(plan_multipart_upload(50'000'000'000'001).error().display(),
              "Configuration error: Object size 50000000000001 bytes exceeds the S3 multipart object limit of "
              "50000000000000 bytes");
}

TEST(TransientErrors, Rule) {
    using s3::Error;
    // A status such as 503 or 429 is enough without a code, while a 400 is transient just for
    // certain codes. Codes are compared with their case: SlowDown qualifies, slowdown does not.
    const struct {
        Error error;
        bool transient;
    } cases[] = {
        {Error(Error::Kind::Timeout, ""), true},
        {Error(Error::Kind::Dispatch, "connection refused"), true},
        {Error(Error::Kind::Response, ""), true},
        {Error(Error::Kind::Construction, ""), false},
        {Error::cancelled(), false},
        {Error::service(503, "", ""), true},
        {Error::service(429, "", ""), true},
        {Error::service(400, "SlowDown", ""), true},
        {Error::service(400, "RequestTimeout", ""), true},
        {Error::service(400, "slowdown", ""), false},
        {Error::service(403, "AccessDenied", ""), false},
        {Error::service(404, "", ""), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.report());
        EXPECT_EQ(s3::multipart::is_transient(c.error), c.transient);
    }
}

namespace {

// Records each request's method and URL and lets the test wait for them.
class RecordingTransport final : public s3::http::Transport {
public:
    std::expected<void, s3::http::Failure> send(const s3::http::Request& request,
                                                const s3::http::ResponseSink& sink) override {
        {
            // Requests may arrive on a runtime thread while the test thread reads the list, so
            // both sides take the lock.
            std::lock_guard lock(mutex_);
            sent_.push_back(request.method + " " + request.url);
        }
        changed_.notify_all();
        // 204 is what S3 answers to a successful abort. The callback may be empty, and calling an
        // empty std::function would throw.
        if (sink.on_head) sink.on_head(204, {});
        return {};
    }

    std::vector<std::string> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        // The predicate covers a request that came before the wait began. On timeout the list is
        // returned as it stands, so the caller's assertion fails instead of the test hanging.
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return sent_.size() >= count; });
        return sent_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> sent_;
};

}  // namespace

TEST(MultipartGuard, DroppedArmedGuardAbortsOnceAndDisarmedNever) {
    runtime::Runtime runtime(1, 1);
    auto transport = std::make_shared<RecordingTransport>();
    s3::Client client(s3::ClientConfig{"us-east-1", {"AK", "SK"}, "http://127.0.0.1:9", true}, transport);
    {
        // Both guards die at the end of this block. The separate upload ids tell which of them
        // sent the request: u1 must be aborted, u0 must not.
        s3::multipart::MultipartUploadGuard disarmed(&runtime, client, "b", "k", "u0");
        disarmed.disarm();
        s3::multipart::MultipartUploadGuard armed(&runtime, client, "b", "k", "u1");
        EXPECT_EQ(armed.upload_id(), "u1");
    }
    const auto sent = transport->wait_for(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].starts_with("DELETE ")) << sent[0];
    EXPECT_NE(sent[0].find("uploadId=u1"), std::string::npos) << sent[0];
}
