#pragma once

#include <string>
#include <string_view>

#include "s3/s3_client.hpp"

// Where a request goes: the endpoint's scheme and host, and whether a bucket can name its own host.
namespace s3::addressing {

struct Endpoint {
    std::string scheme;
    std::string host;  // with ":port" when one was given
};

// The configured endpoint, or the region's own when none is set.
[[nodiscard]] Endpoint parse_endpoint(const ClientConfig& config);

// Names that can be the first label of a host name; others go in the path.
[[nodiscard]] bool virtual_host_compatible(std::string_view bucket, std::string_view scheme);

}  // namespace s3::addressing
