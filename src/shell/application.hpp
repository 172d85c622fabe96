#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/bridge.hpp"

namespace shell {

class Shell;

struct WindowEvent {
    enum class Kind { CloseRequested, Other };
    Kind kind = Kind::Other;
    // Set by the handler to keep the window open.
    bool close_prevented = false;
};

struct RunEvent {
    enum class Kind { Opened, Other };
    Kind kind = Kind::Other;
    // Opened: the addresses of the files opened with the application.
    std::vector<std::string> urls;
};

// What start-up gives the desktop. Every hook runs on the main thread.
struct Hooks {
    // Runs once, when the event loop is ready; an error stops the application.
    std::function<std::expected<void, std::string>()> setup;
    // A second start of the program handed over its arguments (valid UTF-8 ones) and folder.
    std::function<void(std::vector<std::string> args, std::filesystem::path cwd)> second_instance;
    std::function<void(const RunEvent&)> run_event;
    std::function<void(std::string_view label, WindowEvent&)> window_event;
    // An item of the window's menu bar, or of the tray icon's menu, by id.
    std::function<void(std::string_view id)> menu_event;
    std::function<void(std::string_view id)> tray_menu_event;
    // A named command from the page; the answer may come from any thread.
    std::function<void(std::string_view command, json::Value args, bridge::AnswerFn answer)> invoke;
};

// The desktop application: the window, its page and the event loop.
class Application {
public:
    virtual ~Application() = default;
    [[nodiscard]] virtual Shell& shell() = 0;
    // Runs the event loop on the calling (main) thread until the application ends.
    virtual int run(int argc, char** argv) = 0;
};

// The generated application context: the compiled-in configuration and assets.
class Context {
public:
    virtual ~Context() = default;
};

// How kel_data_lib::run reaches a desktop implementation.
struct Desktop {
    // Builds the context; runs on a thread of its own and may throw on a faulty build.
    std::function<std::shared_ptr<const Context>()> make_context;
    std::function<std::expected<std::unique_ptr<Application>, std::string>(std::shared_ptr<const Context>, Hooks)> build;
};

}  // namespace shell
