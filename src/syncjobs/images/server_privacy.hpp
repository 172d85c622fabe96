#pragma once

#include <optional>
#include <string>

#include "syncjobs/plans/connection.hpp"
#include "syncjobs/runs/server_privacy.hpp"

// The modes of what a run puts on an SFTP server, set with SFTP requests over the application's own SSH
// connection (the one image runs sign in with), one connection for each step.
namespace syncjobs::images {

[[nodiscard]] ServerPrivacy server_privacy(const model::Connection& connection,
                                           const std::optional<std::string>& secret);

}  // namespace syncjobs::images
