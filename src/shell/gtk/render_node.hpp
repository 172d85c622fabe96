#pragma once

#include <unistd.h>

#include <filesystem>

namespace shell::gtk {

// A GPU the session may draw with: a DRM render node this user can open.
[[nodiscard]] inline bool has_gpu_render_node() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error))
        if (entry.path().filename().string().starts_with("renderD") && ::access(entry.path().c_str(), R_OK | W_OK) == 0)
            return true;
    return false;
}

}  // namespace shell::gtk
