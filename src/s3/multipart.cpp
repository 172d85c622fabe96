#include "s3/multipart.hpp"

#include <algorithm>
#include <string>

namespace s3::multipart {

namespace {

constexpr std::uint64_t divide_up(std::uint64_t n, std::uint64_t d) { return n / d + (n % d != 0 ? 1 : 0); }

}  // namespace

AppResult<MultipartPlan> plan_multipart_upload(std::uint64_t size) {
    if (size == 0) return std::unexpected(AppError::config("Cannot create a multipart upload for an empty object"));
    if (size > max_object_size)
        return std::unexpected(AppError::config("Object size " + std::to_string(size) +
                                                " bytes exceeds the S3 multipart object limit of 50000000000000 bytes"));
    const auto part_size =
        divide_up(std::max(divide_up(size, max_parts), min_part_size), part_size_granularity) * part_size_granularity;
    MultipartPlan plan{{}, part_size};
    const auto count = divide_up(size, part_size);
    plan.parts.reserve(count);
    for (std::uint64_t n = 1; n <= count; ++n) {
        const auto offset = (n - 1) * part_size;
        plan.parts.push_back({offset, std::min(part_size, size - offset), static_cast<std::uint32_t>(n)});
    }
    return plan;
}

}  // namespace s3::multipart
