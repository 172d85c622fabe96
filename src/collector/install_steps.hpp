#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

// What the installation reads back from the server: the system uname names,
// the private folder the copy made, and the installer's report.
namespace syncjobs::collector {

// The architecture name for the output of "uname -sm", or why the server is not one for the collector.
[[nodiscard]] AppResult<std::string> server_arch(std::string_view uname_output);

// The folder the copy step printed: the last line, /tmp/kel-data-collector.*; none otherwise.
[[nodiscard]] std::optional<std::string> copied_folder(std::string_view output);

struct InstallReport {
    std::string version;
    std::string collector_id;
    std::string fingerprint;
    std::uint16_t port = 0;
    std::vector<std::string> notes;
};

// The last line starting with "{" (after leading white space), read strictly; its
// fingerprint must be 64 hex digits, as every link is pinned to it.
[[nodiscard]] AppResult<InstallReport> install_report(std::string_view output);

}  // namespace syncjobs::collector
