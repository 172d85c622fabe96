#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "s3/versions.hpp"
#include "transfer/multipart_resume.hpp"
#include "transfer/source_records.hpp"
#include "transfer/speed.hpp"
#include "util/json.hpp"

namespace transfer::download {
class DownloadDestination;
}

namespace transfer {

enum class TransferType { Upload, Download };

// The state of a job. Completed, Failed and Cancelled are final; Paused is
// only ever read from a stored record.
struct TransferStatus {
    enum class Kind { Pending, InProgress, Completed, Failed, Paused, Cancelled };
    Kind kind = Kind::Pending;
    std::string failure;  // the display text of a Failed job

    static TransferStatus pending() { return {Kind::Pending, {}}; }
    static TransferStatus in_progress() { return {Kind::InProgress, {}}; }
    static TransferStatus completed() { return {Kind::Completed, {}}; }
    static TransferStatus failed(std::string text) { return {Kind::Failed, std::move(text)}; }
    static TransferStatus cancelled() { return {Kind::Cancelled, {}}; }

    [[nodiscard]] bool is(Kind k) const { return kind == k; }
    [[nodiscard]] bool is_terminal() const {
        return kind == Kind::Completed || kind == Kind::Failed || kind == Kind::Cancelled;
    }
    // The variant's name; a failure with its text quoted: Failed("...").
    [[nodiscard]] std::string diagnostic() const;

    [[nodiscard]] json::Ordered to_json() const;
    [[nodiscard]] static json::Result<TransferStatus> from_json(const json::Value& value);
    friend bool operator==(const TransferStatus&, const TransferStatus&) = default;
};

// One entry of the transfer queue.
struct TransferJob {
    std::optional<url_import::UrlSource> url_import;
    std::optional<MultipartResume> multipart;
    std::optional<std::string> phase;
    std::string id;
    std::string profile_id;
    std::string bucket;
    std::optional<std::string> bucket_region;
    std::string key;
    std::string local_path;
    // The hidden file a download is being written to, until it is in place or removed.
    std::optional<std::string> download_part;
    std::optional<sync::SyncSource> sync_source;
    std::optional<remote::RemoteSource> remote_source;
    std::optional<s3::versions::RestoreGuard> restore_guard;
    std::optional<std::uint64_t> bandwidth_limit;
    TransferType transfer_type = TransferType::Upload;
    TransferStatus status;
    std::uint64_t total_bytes = 0;
    std::uint64_t processed_bytes = 0;
    double bytes_per_second = 0;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> finished_at;
    std::optional<std::string> parent_group_id;
    std::optional<std::string> group_name;
    bool is_group_root = false;

    // In memory only, shared by clones: the byte counter with the one cancel
    // flag every loop and request of the job checks, and a download's destination.
    std::shared_ptr<speed::Progress> progress = std::make_shared<speed::Progress>();
    std::shared_ptr<const download::DownloadDestination> download_destination;

    [[nodiscard]] static TransferJob create(TransferType type, std::string profile_id, std::string bucket,
                                            std::optional<std::string> bucket_region, std::string key,
                                            const std::filesystem::path& local_path, std::uint64_t total_bytes);
    [[nodiscard]] TransferJob with_group(std::string group_id, std::string group_name) &&;

    // The ETag the destination must still have, if the job may replace an object.
    [[nodiscard]] std::optional<std::string> destination_etag() const;

    [[nodiscard]] json::Ordered to_json() const;
    [[nodiscard]] static json::Result<TransferJob> from_json(const json::Value& value);
};

// The payload of "transfer-update".
[[nodiscard]] json::Ordered transfer_event(const TransferJob& job);

[[nodiscard]] std::int64_t now_ms();

}  // namespace transfer

namespace json {
template <>
struct Decoder<transfer::TransferJob> {
    static Result<transfer::TransferJob> decode(const Value& v) { return transfer::TransferJob::from_json(v); }
};
template <>
struct Decoder<transfer::TransferStatus> {
    static Result<transfer::TransferStatus> decode(const Value& v) { return transfer::TransferStatus::from_json(v); }
};
template <>
struct Decoder<transfer::TransferType> {
    static Result<transfer::TransferType> decode(const Value& v);
};
}  // namespace json
