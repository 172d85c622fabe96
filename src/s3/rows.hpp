#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "s3/model.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

// The bucket and object rows the interface receives.
namespace s3::client {

struct BucketInfo {
    std::string name;
    std::optional<std::string> region;
    std::optional<std::string> creation_date;  // RFC 3339, UTC, "Z"
    std::optional<std::uint64_t> object_count;
    std::optional<std::uint64_t> total_size;
    std::optional<std::string> total_size_formatted;
    friend bool operator==(const BucketInfo&, const BucketInfo&) = default;
};

struct S3Object {
    std::string key;
    std::optional<util::SystemTime> last_modified;  // sent as RFC 3339, UTC, "Z"
    std::int64_t size = 0;
    std::optional<std::string> storage_class;
    friend bool operator==(const S3Object&, const S3Object&) = default;
};

// The row of a listed object: what the browser shows of it.
[[nodiscard]] S3Object row_of(Object object);

void to_json(json::Ordered& out, const BucketInfo& bucket);
void to_json(json::Ordered& out, const S3Object& object);

// A byte count for people: "1023 B", "1.50 KB", "1.00 GB".
[[nodiscard]] std::string format_size(std::uint64_t bytes);

}  // namespace s3::client
