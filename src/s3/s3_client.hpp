#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "s3/request_error.hpp"
#include "s3/http.hpp"
#include "s3/model.hpp"
#include "s3/sigv4.hpp"

namespace s3::client {
struct S3Object;
}

namespace s3 {

// Repeats for transient failures: attempts in all, and the ceiling of the
// exponential backoff (each pause is a random part of it).
struct RetryPolicy {
    int max_attempts = 3;
    std::chrono::milliseconds base_delay{1000};
    std::chrono::milliseconds max_delay{20000};
};

struct ClientConfig {
    std::string region = "us-east-1";
    sigv4::Credentials credentials;
    // "http(s)://host[:port]"; none: the service's own endpoint for the region.
    std::optional<std::string> endpoint;
    bool path_style = false;
    RetryPolicy retry;
    http::TransportOptions transport;
};

// Per call: a time limit for the whole call, repeats included (0: none), and a
// flag that cancels the transfer. A call that passes its limit fails as a time-out.
struct CallOptions {
    std::chrono::milliseconds timeout{0};
    std::shared_ptr<const std::atomic<bool>> cancel{};
};

// Receives an object's body chunk by chunk; returning false stops reading.
using BodySink = std::function<bool(std::string_view chunk)>;

// One S3 endpoint, region and set of credentials. A cheap handle: copies share
// the configuration and the pooled connections. Every call blocks its thread;
// asynchronous code awaits it on the runtime's blocking pool:
//     auto buckets = co_await runtime.blocking([=] { return client.list_buckets({.timeout = 10s}); });
// Bound a call with CallOptions rather than asio's `||`, which would still
// wait for the blocking call to return.
class Client {
public:
    explicit Client(ClientConfig config);
    // For tests: another transport and a way to wait between attempts.
    Client(ClientConfig config, std::shared_ptr<http::Transport> transport,
           std::function<void(std::chrono::milliseconds)> sleep = {});

    [[nodiscard]] const ClientConfig& config() const;

    // Buckets
    [[nodiscard]] Result<ListBucketsOutput> list_buckets(const CallOptions& options = {}) const;
    // The location constraint; empty for the service's first region.
    [[nodiscard]] Result<std::string> get_bucket_location(const std::string& bucket, const CallOptions& options = {}) const;
    [[nodiscard]] Result<HeadBucketOutput> head_bucket(const std::string& bucket, const CallOptions& options = {}) const;
    // Without a location constraint the request carries no configuration.
    [[nodiscard]] Result<void> create_bucket(const std::string& bucket, const std::optional<std::string>& location_constraint,
                                             const CallOptions& options = {}) const;
    [[nodiscard]] Result<void> delete_bucket(const std::string& bucket, const CallOptions& options = {}) const;
    [[nodiscard]] Result<std::string> get_bucket_policy(const std::string& bucket, const CallOptions& options = {}) const;
    [[nodiscard]] Result<void> put_bucket_policy(const std::string& bucket, std::string policy,
                                                 const CallOptions& options = {}) const;
    [[nodiscard]] Result<void> delete_bucket_policy(const std::string& bucket, const CallOptions& options = {}) const;
    [[nodiscard]] Result<VersioningConfiguration> get_bucket_versioning(const std::string& bucket,
                                                                        const CallOptions& options = {}) const;
    // status: "Enabled" or "Suspended".
    [[nodiscard]] Result<void> put_bucket_versioning(const std::string& bucket, const std::string& status,
                                                     const CallOptions& options = {}) const;
    [[nodiscard]] Result<ObjectLockConfiguration> get_object_lock_configuration(const std::string& bucket,
                                                                                const CallOptions& options = {}) const;

    // Listings
    [[nodiscard]] Result<ListObjectsV2Output> list_objects_v2(const ListObjectsV2Input& input,
                                                              const CallOptions& options = {}) const;
    // The same page read into browser rows, appended to `rows`; nothing is appended on failure.
    [[nodiscard]] Result<ListPage> list_object_rows(const ListObjectsV2Input& input, std::vector<client::S3Object>& rows,
                                                    const CallOptions& options = {}) const;
    // The same page's XML text, for a caller that reads it while asking for the next one;
    // `text`'s capacity is reused, so that a long listing reads every page into the same buffers.
    [[nodiscard]] Result<void> list_objects_v2_text(const ListObjectsV2Input& input, std::string& text,
                                                    const CallOptions& options = {}) const;
    [[nodiscard]] Result<ListObjectVersionsOutput> list_object_versions(const ListObjectVersionsInput& input,
                                                                        const CallOptions& options = {}) const;

    // Objects
    [[nodiscard]] Result<ObjectHead> head_object(const HeadObjectInput& input, const CallOptions& options = {}) const;
    // The head of the answer, after its body went to the sink (or the sink stopped it).
    [[nodiscard]] Result<ObjectHead> get_object(const GetObjectInput& input, const BodySink& sink,
                                                const CallOptions& options = {}) const;
    [[nodiscard]] Result<PutObjectOutput> put_object(const PutObjectInput& input, const CallOptions& options = {}) const;
    [[nodiscard]] Result<CopyObjectOutput> copy_object(const CopyObjectInput& input, const CallOptions& options = {}) const;
    [[nodiscard]] Result<DeleteObjectOutput> delete_object(const DeleteObjectInput& input,
                                                           const CallOptions& options = {}) const;
    // Sends Content-MD5, which the service requires for this request.
    [[nodiscard]] Result<DeleteObjectsOutput> delete_objects(const DeleteObjectsInput& input,
                                                             const CallOptions& options = {}) const;
    [[nodiscard]] Result<AccessControlPolicy> get_object_acl(const std::string& bucket, const std::string& key,
                                                             const std::optional<std::string>& version_id = {},
                                                             const CallOptions& options = {}) const;
    [[nodiscard]] Result<void> put_object_acl(const PutObjectAclInput& input, const CallOptions& options = {}) const;
    [[nodiscard]] Result<GetObjectTaggingOutput> get_object_tagging(const std::string& bucket, const std::string& key,
                                                                    const std::optional<std::string>& version_id = {},
                                                                    const CallOptions& options = {}) const;
    // Replaces the object's whole tag set.
    [[nodiscard]] Result<void> put_object_tagging(const std::string& bucket, const std::string& key,
                                                  const std::optional<std::string>& version_id,
                                                  const std::vector<Tag>& tags, const CallOptions& options = {}) const;

    // Multipart uploads
    // Answers the upload id.
    [[nodiscard]] Result<std::string> create_multipart_upload(const CreateMultipartUploadInput& input,
                                                              const CallOptions& options = {}) const;
    [[nodiscard]] Result<UploadPartOutput> upload_part(const UploadPartInput& input, const CallOptions& options = {}) const;
    [[nodiscard]] Result<CopyPartOutput> upload_part_copy(const UploadPartCopyInput& input,
                                                          const CallOptions& options = {}) const;
    [[nodiscard]] Result<ListPartsOutput> list_parts(const ListPartsInput& input, const CallOptions& options = {}) const;
    [[nodiscard]] Result<CompleteMultipartUploadOutput> complete_multipart_upload(
        const CompleteMultipartUploadInput& input, const CallOptions& options = {}) const;
    [[nodiscard]] Result<void> abort_multipart_upload(const std::string& bucket, const std::string& key,
                                                      const std::string& upload_id, const CallOptions& options = {}) const;
    [[nodiscard]] Result<ListMultipartUploadsOutput> list_multipart_uploads(const ListMultipartUploadsInput& input,
                                                                            const CallOptions& options = {}) const;

    // A GetObject link signed in its query string, valid from `now` for
    // expires_in (at most one week); fails with a construction error otherwise.
    [[nodiscard]] Result<std::string> presign_get_object(const PresignGetObjectInput& input,
                                                         std::optional<util::SystemTime> now = {}) const;

    struct State;

private:
    std::shared_ptr<const State> state_;
};

// Whether a failure is worth repeating as is: connection failures, time-outs,
// unreadable answers, HTTP 5xx and 429, and the service's throttling codes.
[[nodiscard]] bool is_retryable(const Error& error);

}  // namespace s3
