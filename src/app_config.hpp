#pragma once

#include <string_view>

// The application's fixed configuration, compiled in; nothing here is read
// from disk or changed at run time.
namespace app_config {

inline constexpr std::string_view product_name = "K-EL Secure Data";
inline constexpr std::string_view version = "0.1.2";
inline constexpr std::string_view identifier = "cloud.kel.data";
// Data left under this identifier by earlier builds is copied once at start.
inline constexpr std::string_view earlier_identifier = "cloud.kel.s3client";
inline constexpr std::string_view package_description =
    "K-EL Cloud desktop client for K-EL Object Storage (S3-compatible).";
inline constexpr std::string_view executable_name = "kel-data";

}  // namespace app_config
