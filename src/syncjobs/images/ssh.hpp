#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "syncjobs/rclone/cancel.hpp"
#include "syncjobs/images/chunk_queue.hpp"
#include "syncjobs/plans/connection.hpp"

struct ssh_session_struct;

// Commands on Linux servers over SSH, through a saved SFTP connection whose
// recorded host keys are the only ones accepted. Every call blocks: run them
// on the blocking pool, one at a time per session.
namespace syncjobs::ssh {

struct Output {
    std::string stdout_bytes;
    std::string stderr_text;
    std::optional<std::uint32_t> exit_status;

    [[nodiscard]] std::string text() const;
    // "{context} failed: {last standard-error line}", or the exit code when there is none.
    [[nodiscard]] std::string error(std::string_view context) const;
};

// One single-quoted word of a POSIX shell.
[[nodiscard]] std::string quote(std::string_view value);
// "algorithm base64" of every usable known-hosts line.
[[nodiscard]] std::vector<std::string> known_keys(std::string_view saved);
// The one of those that names the server in what is kept per server, whichever address reached it
// when they were recorded: the strongest kind, then the first in text order. Empty when none is usable.
[[nodiscard]] std::string pinned_key(std::string_view saved);

// A command wrapped for sudo: with a password it goes on standard input, never on the command line, and
// reaches only sudo's askpass helper when sudo asks for it, never the command or its environment.
[[nodiscard]] std::pair<std::string, std::optional<std::string>> privileged_command(
    std::string_view command, bool sudo, const std::optional<std::string>& password);

// Takes each block of standard output; an error ends the command.
using Sink = std::function<AppResult<void>(std::string_view)>;

inline constexpr std::size_t stdout_cap = 16 * 1024 * 1024;
inline constexpr std::size_t stderr_cap = 64 * 1024;

class Ssh {
public:
    // With sudo and a password sign-in, sudo is asked once whether it takes that password (when it wants
    // one at all); a refusal fails the connection, so the password is never tried again.
    [[nodiscard]] static AppResult<Ssh> connect(const model::Connection& connection,
                                                const std::optional<std::string>& password, bool sudo);

    Ssh(Ssh&&) noexcept;
    Ssh& operator=(Ssh&&) noexcept;
    ~Ssh();

    // Every command runs in the server's /bin/sh, whatever the SSH user's login shell is.
    [[nodiscard]] AppResult<Output> run(std::string_view command, const std::optional<std::string>& stdin_text,
                                        const std::optional<rclone::Cancel>& cancel,
                                        std::chrono::steady_clock::duration limit, const Sink& sink = {});
    // Through sudo when the session asks for it, 600 s; a non-zero exit is an error.
    [[nodiscard]] AppResult<std::string> run_privileged(std::string_view command, std::string_view action,
                                                        const std::optional<rclone::Cancel>& cancel);
    // Passes standard output into the queue as it arrives, without a time limit.
    [[nodiscard]] AppResult<Output> stream(std::string_view command, const std::optional<std::string>& stdin_text,
                                           const rclone::Cancel& cancel, ChunkQueue& queue,
                                           const std::function<void(std::uint64_t)>& progress);
    // As run and stream, through sudo when the session asks for it. The password goes only to a sudo that
    // asks for it: where a rule lets the program run without one, the program never sees it.
    [[nodiscard]] AppResult<Output> run_as_root(std::string_view command, const std::optional<rclone::Cancel>& cancel,
                                                std::chrono::steady_clock::duration limit, const Sink& sink = {});
    [[nodiscard]] AppResult<Output> stream_as_root(std::string_view command, const rclone::Cancel& cancel,
                                                   ChunkQueue& queue, const std::function<void(std::uint64_t)>& progress);

    // The command to run and what to send on its standard input (a sudo password never
    // goes on the command line).
    [[nodiscard]] std::pair<std::string, std::optional<std::string>> privileged(std::string_view command) const;

    [[nodiscard]] bool sudo() const { return sudo_; }
    [[nodiscard]] bool holds_sudo_password() const { return sudo_password_.has_value(); }
    [[nodiscard]] const std::string& host() const { return host_; }
    // The signed-in session, for SFTP requests beside the commands.
    [[nodiscard]] ssh_session_struct* session() const { return session_.get(); }
    void disconnect();

private:
    struct Free {
        void operator()(ssh_session_struct* session) const;
    };
    Ssh(std::unique_ptr<ssh_session_struct, Free> session, std::string host, bool sudo);

    AppResult<Output> exchange(std::string_view command, const std::optional<std::string>& stdin_text,
                               const std::optional<rclone::Cancel>& cancel,
                               std::optional<std::chrono::steady_clock::time_point> deadline, const Sink& sink,
                               const std::function<void(std::uint64_t)>& progress);

    std::unique_ptr<ssh_session_struct, Free> session_;
    std::string host_;
    bool sudo_ = false;
    std::optional<std::string> sudo_password_;
};

}  // namespace syncjobs::ssh
