#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "syncjobs/rclone/cancel.hpp"
#include "util/json.hpp"

// The copy engine: the rclone program run as a child with a private
// configuration file, its JSON log read from standard error.
namespace syncjobs::rclone {

inline constexpr std::size_t max_kept_lines = 20;

struct Stats {
    std::uint64_t bytes = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t transfers = 0;
    std::uint64_t total_transfers = 0;
    std::uint64_t errors = 0;
    double speed = 0;
    std::uint64_t deletes = 0;
    std::uint64_t checks = 0;
    std::uint64_t total_checks = 0;
};

// One record of the JSON log.
struct LogLine {
    std::string level;
    std::string msg;
    // The file concerned, relative to the run's root.
    std::optional<std::string> object;
    // In a dry run, the action that would have been taken: "copy" or "delete".
    std::optional<std::string> skipped;
    std::optional<std::int64_t> size;
    std::optional<Stats> stats;

    // Nothing for a line that is not one readable JSON object.
    [[nodiscard]] static std::optional<LogLine> parse(std::string_view line);
    [[nodiscard]] bool is_error() const;
};

struct Invocation {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string config;
    // rclone's file mode mask; none keeps the application's.
    std::optional<mode_t> umask = std::nullopt;

    [[nodiscard]] static Invocation of(std::vector<std::string> args) { return Invocation{std::move(args), {}, {}}; }
};

struct Finished {
    std::string stdout_bytes;
    std::vector<std::string> lines;
    std::string config;
    std::optional<std::int32_t> code;
    // The signal that ended rclone when it was not our own kill.
    std::optional<int> signal;
    bool success = false;
    bool cancelled = false;

    // "{step} failed: {last kept line}", or the exit code when none was kept; first, a signal that stopped it.
    [[nodiscard]] std::string error_message(std::string_view step) const;
};

// A private file of one run (its configuration, a known-hosts or check list); removed when dropped.
class PrivateFile {
public:
    explicit PrivateFile(std::filesystem::path path) : path_(std::move(path)) {}
    PrivateFile(PrivateFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    PrivateFile& operator=(PrivateFile&&) = delete;
    ~PrivateFile();
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

using LineHandler = std::function<void(const LogLine&)>;

class Engine {
public:
    [[nodiscard]] static AppResult<Engine> available(const std::filesystem::path& data_dir);

    // A new 0600 file in the run folder, named prefix + 6 random characters + suffix.
    [[nodiscard]] AppResult<PrivateFile> private_file(std::string_view prefix, std::string_view text,
                                                      std::string_view suffix = "") const;
    // Runs rclone to its end (blocking; the handler is called from the reader thread).
    [[nodiscard]] AppResult<Finished> run(const Invocation& invocation, std::optional<std::string> stdin_text,
                                          std::optional<Cancel> cancel,
                                          std::optional<std::chrono::steady_clock::duration> limit,
                                          const LineHandler& on_line) const;
    // The first line of standard output of a short command.
    [[nodiscard]] AppResult<std::string> output(const Invocation& invocation, std::string_view step,
                                                std::chrono::steady_clock::duration limit) const;
    // rclone's reversible obscuring of a saved password, fed on standard input.
    [[nodiscard]] AppResult<std::string> obscure(std::string_view secret) const;

    [[nodiscard]] const std::filesystem::path& program() const { return program_; }
    // "sync-run": the private files of runs.
    [[nodiscard]] const std::filesystem::path& run_dir() const { return run_dir_; }

private:
    Engine(std::filesystem::path program, std::filesystem::path run_dir, std::filesystem::path cache_dir)
        : program_(std::move(program)), run_dir_(std::move(run_dir)), cache_dir_(std::move(cache_dir)) {}

    std::filesystem::path program_;
    std::filesystem::path run_dir_;
    std::filesystem::path cache_dir_;
};

// Removes the private files (configurations, check lists) that runs cut off by a kill left in the run
// folder; called before this copy of the application starts any run. Answers how many went.
std::size_t remove_stale_run_files(const std::filesystem::path& data_dir);
// KEL_RCLONE, then kel-rclone beside the executable, then rclone on PATH.
[[nodiscard]] std::optional<std::filesystem::path> locate();
// The first file of that name in a folder of PATH.
[[nodiscard]] std::optional<std::filesystem::path> on_search_path(std::string_view name);
// The file the variable names, else helper beside the executable, else on_path on PATH; with
// needs_content, empty files do not count.
[[nodiscard]] std::optional<std::filesystem::path> find_program(const char* variable, std::string_view helper,
                                                              std::string_view on_path, bool needs_content);
// A one-line INI value.
[[nodiscard]] std::string config_value(std::string_view value);
[[nodiscard]] std::optional<std::string> config_option(std::string_view ini, std::string_view section,
                                                       std::string_view key);
[[nodiscard]] std::string env_key(std::string_view remote, std::string_view option);
[[nodiscard]] std::string strip_log_prefix(std::string_view line);
void push_bounded(std::vector<std::string>& lines, std::string line);
[[nodiscard]] AppError sync_error(std::string text);

}  // namespace syncjobs::rclone

namespace syncjobs {
// The arguments of a plain copy.
[[nodiscard]] std::vector<std::string> copy_args(std::string_view source, std::string_view destination,
                                                 std::uint32_t bandwidth_kib);
// A copy between local folders keeps each file's permissions; the copies stay owned by this user.
[[nodiscard]] std::vector<std::string> keep_modes_args();
}  // namespace syncjobs

