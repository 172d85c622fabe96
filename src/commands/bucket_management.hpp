#pragma once

#include <string_view>

#include "error.hpp"

namespace commands::bucket_management {

// 3 to 63 bytes of lower-case letters, digits, "." and "-", starting and ending
// with a letter or digit, no "..", and not an IPv4 address.
[[nodiscard]] AppResult<void> validate_bucket_name(std::string_view name);

}  // namespace commands::bucket_management
