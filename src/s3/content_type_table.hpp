#pragma once

#include <array>
#include <string_view>

#include "s3/content_type_table_size.hpp"

namespace s3::content_type {

struct ExtensionType {
    std::string_view extension;  // lower case
    std::string_view media_type;
};

// Sorted by extension.
extern const std::array<ExtensionType, extension_type_count> extension_types;

}  // namespace s3::content_type
