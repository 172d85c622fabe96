#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

// The Content-Type of objects: guessed from a file name for uploads, and
// checked when the user types one.
namespace s3::content_type {

// The media type for a file name or key by its last extension, else
// "application/octet-stream". Never fails.
[[nodiscard]] std::string infer_content_type(std::string_view name);

// The typed value as the media type to store (lower-cased type, subtype,
// parameter names and charset), or a ConfigError saying what is wrong.
[[nodiscard]] AppResult<std::string> validate_content_type(std::string_view text);

}  // namespace s3::content_type
