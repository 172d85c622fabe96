#pragma once

#include <filesystem>
#include <memory>
#include <optional>

namespace runtime {
class Runtime;
}
namespace shell {
class Shell;
}
namespace util {
template <class T>
class AsyncRwLock;
}
namespace credentials::manager {
class ProfileManager;
}

namespace run {

// The managed state of the running application: one owner for each
// long-lived object, looked up by commands and callbacks. Objects registered
// by the setup hook are empty until then.
struct App {
    App(runtime::Runtime& runtime, shell::Shell& shell) : runtime(runtime), shell(shell) {}

    runtime::Runtime& runtime;
    shell::Shell& shell;
    // The data directory, chosen by the setup hook.
    std::optional<std::filesystem::path> data_dir;
    // The profile manager behind its read-write lock, opened by credentials::init.
    std::shared_ptr<util::AsyncRwLock<credentials::manager::ProfileManager>> profile_state;
};

}  // namespace run
