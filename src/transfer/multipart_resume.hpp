#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

// The saved state of an unfinished multipart upload, kept in its job and the
// transfer journal so that a later run continues with the parts already stored.
namespace transfer {

struct UploadedPart {
    std::int32_t number = 0;
    std::string etag;

    [[nodiscard]] json::Ordered to_json() const;
    [[nodiscard]] static json::Result<UploadedPart> from_json(const json::Value& value);
    friend bool operator==(const UploadedPart&, const UploadedPart&) = default;
};

struct MultipartResume {
    std::string upload_id;
    std::uint64_t part_size = 0;
    std::uint64_t file_size = 0;
    std::optional<std::int64_t> modified_ms;  // of the local file when the upload began
    std::vector<UploadedPart> completed;

    [[nodiscard]] json::Ordered to_json() const;
    // A missing "completed" reads as no parts; the other keys but modified_ms are required.
    [[nodiscard]] static json::Result<MultipartResume> from_json(const json::Value& value);
    friend bool operator==(const MultipartResume&, const MultipartResume&) = default;
};

}  // namespace transfer

namespace json {
template <>
struct Decoder<transfer::UploadedPart> {
    static Result<transfer::UploadedPart> decode(const Value& value) { return transfer::UploadedPart::from_json(value); }
};
template <>
struct Decoder<transfer::MultipartResume> {
    static Result<transfer::MultipartResume> decode(const Value& value) {
        return transfer::MultipartResume::from_json(value);
    }
};
}  // namespace json
