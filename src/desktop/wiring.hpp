#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

namespace runtime {
class Runtime;
}
namespace shell {
class Shell;
}
namespace transfer::manager {
class TransferManager;
}

namespace shell_integration {
struct Pin;
// A pinned destination with the name of its profile.
using ProfilePin = std::pair<std::string, Pin>;
}  // namespace shell_integration

namespace desktop {

class Desktop;

// What the desktop integration is handed by the application that makes it: the
// shell it draws the tray and menus with, the slots it reads (empty until the
// application opens them), and what the tray's items start.
struct Wiring {
    runtime::Runtime& runtime;
    shell::Shell& shell;
    const std::shared_ptr<Desktop>& desktop;
    const std::shared_ptr<transfer::manager::TransferManager>& transfer_state;
    // The pinned quick-upload destinations of existing profiles, for the file manager's menu.
    std::function<asio::awaitable<std::vector<shell_integration::ProfilePin>>()> pinned;
    // A backup plan's tray item: runs the plan now.
    std::function<void(std::string job_id)> run_plan;
};

}  // namespace desktop
