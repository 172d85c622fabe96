#pragma once

#include <cstdint>
#include <vector>

#include "error.hpp"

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

}  // namespace s3::multipart
