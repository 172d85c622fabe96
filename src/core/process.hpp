#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.hpp"

// The child processes of backup runs: every engine and the command to run
// first go through here, so each one runs in a process group of its own that
// is killed on cancel or time-out and ends with the run (or, when the caller
// asks, outlives an exit of the child's own), also when the application dies
// while the child runs; it inherits no descriptor but its three streams, and
// is always reaped.
namespace process {

struct Command {
    std::filesystem::path program;
    std::vector<std::string> args;
    // Inherited variables whose name starts with one of these are left out.
    std::vector<std::string> drop_prefixes;
    // The prefixes match names in any ASCII case.
    bool drop_any_case = false;
    // Set after the inherited ones are filtered, in order.
    std::vector<std::pair<std::string, std::string>> env;
    // Used when it is an existing folder; otherwise the application's own.
    std::optional<std::filesystem::path> cwd;
    // Written to a pipe and closed; none means /dev/null.
    std::optional<std::string> stdin_text;
    // The child's file mode mask; none keeps the application's.
    std::optional<mode_t> umask;
};

struct Options {
    std::optional<runtime::Cancel> cancel;
    std::optional<std::chrono::steady_clock::duration> limit;
    // Called from the standard-error reader with every line, without its line end.
    std::function<void(std::string_view)> on_stderr_line;
    // The same for standard output, from its own reader.
    std::function<void(std::string_view)> on_stdout_line;
    // Takes standard output as it comes instead of keeping it; false when a piece could not be
    // taken, which ends the run with the child killed.
    std::function<bool(std::string_view)> on_stdout;
    // Only the end of a stream is kept when set (0: nothing).
    std::optional<std::size_t> keep_stdout_tail;
    std::optional<std::size_t> keep_stderr_tail;
    // How long a normal exit waits for the readers (a background child may keep the pipes open).
    std::chrono::steady_clock::duration reader_wait = std::chrono::seconds(10);
    // What the child leaves in its group lives on once the child exits by itself (the command to run
    // first may start a helper for the run, whose later output is read and dropped); a cancel, a time-out and the
    // application's death end it.
    bool group_outlives_exit = false;
    // Test seam, unset elsewhere: called in this process right after the child is let go to run
    // its program, with the child's id, before its start is known.
    std::function<void(pid_t)> after_go_for_tests;
};

struct Result {
    std::string out;
    std::string err;
    // The exit code after a normal exit; none after a signal.
    std::optional<int> code;
    // The signal that ended the child; none after a normal exit.
    std::optional<int> signal;
    // The raw wait status was zero.
    bool clean_exit = false;
    bool cancelled = false;
    bool timed_out = false;
    // on_stdout refused a piece.
    bool stdout_refused = false;
};

struct Failure {
    enum class Kind : std::uint8_t { start, stdin_write, wait };
    Kind kind;
    // The system's error text.
    std::string text;
};

// Runs the command to its end, on the calling thread (use the blocking pool).
[[nodiscard]] std::expected<Result, Failure> run(const Command& command, const Options& options);

}  // namespace process
