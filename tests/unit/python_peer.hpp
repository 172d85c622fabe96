#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "test_support.hpp"

extern char** environ;

namespace test {

// A test server of tests/peers written in Python, started with a port file and
// stopped by its pid.
class PythonPeer {
public:
    // Answers the port it listens on, or an empty text when it did not start.
    std::string start(const std::string& script, const std::filesystem::path& folder) {
        const std::string port_file = (folder / "port").string();
        const char* argv[] = {"python3", script.c_str(), port_file.c_str(), nullptr};
        if (posix_spawnp(&pid_, "python3", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return "";
        for (int i = 0; i < 100 && !std::filesystem::exists(port_file); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return read_file(port_file);
    }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
};

}  // namespace test
