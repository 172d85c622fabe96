#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "collector/client.hpp"
#include "collector/install_steps.hpp"
#include "collector/program.hpp"
#include "syncjobs/plans/connection.hpp"

// Putting the collector on a server over SSH: copy the program into a private
// folder, trust this computer, run its installer as root, and read its report.
namespace syncjobs::collector {

struct Installed {
    InstallReport report;
    // The collector's description, when one of the tries reached it.
    std::optional<pb::HostInfo> info;
    // Why it could not be reached, otherwise.
    std::string warning;
};

struct InstallRequest {
    model::Connection connection;
    std::optional<std::string> password;
    bool sudo = false;
    std::uint16_t port = 0;
    ProgramPlaces places;
};

// Blocks for the whole installation; the SSH session is closed before it returns.
[[nodiscard]] AppResult<Installed> install_over_ssh(const InstallRequest& request, const tls::Identity& identity);

}  // namespace syncjobs::collector
