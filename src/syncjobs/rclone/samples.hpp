#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "syncjobs/rclone/guard.hpp"

// The few files whose first bytes the change guard inspects, and what those
// bytes say about them.
namespace syncjobs::guard {

[[nodiscard]] bool is_text_type(std::string_view extension);
// Has an extension with known leading bytes, or a plain-text one.
[[nodiscard]] bool is_sampleable(std::string_view path);
// Up to 12 replaced files, then up to 6 new ones, evenly spaced.
[[nodiscard]] std::vector<std::string> pick_samples(const Plan& plan, const Listing& destination);
[[nodiscard]] std::vector<std::string> pick_snapshot_samples(const std::vector<std::string>& new_files,
                                                             const std::vector<std::string>& changed_files);
// "not a valid .pdf file", "random-looking content in a .txt file", or nothing.
[[nodiscard]] std::optional<std::string> inspect_header(std::string_view path, std::span<const std::uint8_t> head);
// Shannon entropy in bits per byte.
[[nodiscard]] double entropy(std::span<const std::uint8_t> bytes);

}  // namespace syncjobs::guard
