#pragma once

// Helpers the benchmark programs share: timing, child commands, tables.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

[[nodiscard]] double seconds_since(Clock::time_point start);
[[nodiscard]] double median(std::vector<double> values);

// While one lives, SIGINT or SIGTERM runs its clean_up (the newest first, each once) and then
// ends the program with 128 + the signal, so that a benchmark stopped midway leaves no server,
// child process or test data behind. The normal way out cleans up by itself.
class OnInterrupt {
public:
    explicit OnInterrupt(std::function<void()> clean_up);
    ~OnInterrupt();
    OnInterrupt(const OnInterrupt&) = delete;
    OnInterrupt& operator=(const OnInterrupt&) = delete;

private:
    int id_;
};

// Runs a shell command line; its output is discarded unless captured. Answers
// the exit status, or nothing when the shell could not be started. A command
// ended by SIGINT or SIGTERM passes the signal on to this program.
[[nodiscard]] std::optional<int> run_quietly(const std::string& command_line);
[[nodiscard]] std::optional<std::string> capture(const std::string& command_line);
// Single quotes for a shell word.
[[nodiscard]] std::string quoted(std::string_view text);
[[nodiscard]] bool on_path(std::string_view program);

// The KEY=VALUE lines of a file.
[[nodiscard]] std::optional<std::string> env_value(const std::string& path, std::string_view key);

// A table of rows "what | measured | target | verdict" printed at the end.
class Table {
public:
    explicit Table(std::string title) : title_(std::move(title)) {}
    void add(std::string what, std::string measured, std::string target = {}, std::optional<bool> met = {});
    void print() const;

private:
    struct Row {
        std::string what, measured, target, verdict;
    };
    std::string title_;
    std::vector<Row> rows_;
};

// A raw disk of size bytes: every other 4 MiB block a hole, the rest three parts text, one part random.
[[nodiscard]] bool make_disk(const std::filesystem::path& path, std::uint64_t size);

[[nodiscard]] std::string format_seconds(double seconds);
[[nodiscard]] std::string format_ms(double seconds);
// Each run's figure in the order measured, for a table row beside its median: "[1.30 1.27 1.28]".
[[nodiscard]] std::string format_runs(const std::vector<double>& seconds);

}  // namespace bench
