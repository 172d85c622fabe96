#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace syncjobs {

// Owner-only folders and files at an SFTP destination, through the application's own connection to the server:
// rclone leaves what it makes there as open as the server's mask. Paths are the copy engine's ("dst:folder").
struct ServerPrivacy {
    // Makes each folder, and any missing folder above it, owner-only before a copy fills it.
    std::function<AppResult<void>(const std::vector<std::string>& folders)> private_folders;
    // Leaves each folder and everything under it owner-only once a copy has filled it; only logs what fails.
    std::function<void(const std::vector<std::string>& folders)> make_private;
};

}  // namespace syncjobs
