/*
 * Runs one child process to its end and returns its output, its exit status and whether it was
 * cancelled or ran out of time. The child is spawned with pipes on its output streams, and
 * detached threads then move the bytes while a poll loop waits for exit, cancel or the time limit.
 * Those threads share their state with the run through Reader and Writer, each behind its own
 * mutex. The child is reaped before the output is taken, so the readers normally meet the end of
 * their pipes at once.
 */
#include "syncjobs/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "error.hpp"
#include "util/fd.hpp"

extern char** environ;

namespace syncjobs::process {

namespace {

std::string errno_text(int error_number) { return system_message(std::error_code(error_number, std::generic_category())); }

struct Pipe {
    util::UniqueFd read;
    util::UniqueFd write;
};

// Close-on-exec keeps these descriptors out of the child; the copies that dup2 makes at 0, 1 and 2
// do not carry the flag and stay open there.
std::optional<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    return Pipe{util::UniqueFd(fds[0]), util::UniqueFd(fds[1])};
}

// Inherited variables come first, without those that the command sets itself or that start with a
// dropped prefix. The prefixes do not touch the command's own variables: with prefix "A_" and
// A_X=1 in the command, an inherited A_X=0 and A_Y=2 both go and A_X=1 is added.
std::vector<std::string> environment(const Command& command) {
    std::set<std::string> replaced;
    for (const auto& [name, value] : command.env) replaced.insert(name);
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        bool dropped = replaced.contains(std::string(name));
        for (const auto& prefix : command.drop_prefixes) dropped = dropped || name.starts_with(prefix);
        if (!dropped) out.emplace_back(text);
    }
    for (const auto& [name, value] : command.env) out.push_back(name + "=" + value);
    return out;
}

// What a reader thread collected; shared, because a reader may outlive the run
// when a background child keeps its pipe open.
struct Reader {
    std::mutex mutex;
    std::string bytes;
    std::promise<void> done;
};

void read_stream(std::shared_ptr<Reader> reader, util::UniqueFd fd, std::function<void(std::string_view)> on_line,
                 std::optional<std::size_t> keep_tail) {
    std::string pending;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const std::string_view chunk(buffer, static_cast<std::size_t>(n));
        {
            std::lock_guard lock(reader->mutex);
            reader->bytes.append(chunk);
            // Cutting only above twice the tail spares moving the bytes on each read: with a tail
            // of 1000, the text grows past 2000 before it shrinks to its last 1000. The exact cut
            // follows at the end of the stream, so a text taken before then can hold up to 2000
            // bytes.
            if (keep_tail && reader->bytes.size() > 2 * *keep_tail)
                reader->bytes.erase(0, reader->bytes.size() - *keep_tail);
        }
        if (on_line) {
            pending.append(chunk);
            std::size_t start = 0;
            // A line may be spread over several reads, so the rest after the last line break stays
            // in pending: "ab\ncd" followed by "e\n" gives "ab" and then "cde". The callback runs
            // on this thread, outside the lock.
            for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
                std::string_view line(pending.data() + start, end - start);
                if (line.ends_with('\r')) line.remove_suffix(1);
                on_line(line);
            }
            pending.erase(0, start);
        }
    }
    if (on_line && !pending.empty()) on_line(pending);
    if (keep_tail) {
        std::lock_guard lock(reader->mutex);
        if (reader->bytes.size() > *keep_tail) reader->bytes.erase(0, reader->bytes.size() - *keep_tail);
    }
    reader->done.set_value();
}

struct Writer {
    std::mutex mutex;
    std::optional<std::string> error;
    bool finished = false;
};

void write_stdin(std::shared_ptr<Writer> writer, util::UniqueFd fd, std::string text) {
    // A child that closed its input must not end this process with SIGPIPE.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // The mask belongs to this thread alone, which ends with the write, so it is not restored.
    // With the signal blocked, a closed pipe shows up as an EPIPE error from write.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    std::size_t at = 0;
    std::optional<std::string> error;
    while (at < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno_text(errno);
            break;
        }
        at += static_cast<std::size_t>(n);
    }
    // Closing the pipe is what tells the child that its input has ended; a child reading to the
    // end would wait forever otherwise.
    fd.reset();
    std::lock_guard lock(writer->mutex);
    writer->error = std::move(error);
    writer->finished = true;
}

// Waits for the reader up to the given time and then takes what is there. The lock is needed even
// so, as a reader that missed the deadline may still be appending.
std::string take(const std::shared_ptr<Reader>& reader, std::future<void>& done,
                 std::chrono::steady_clock::time_point until) {
    done.wait_until(until);
    std::lock_guard lock(reader->mutex);
    return std::move(reader->bytes);
}

// Owns the spawn attributes and file actions for the length of one spawn.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::expected<Result, Failure> run(const Command& command, const Options& options) {
    auto out_pipe = make_pipe();
    auto err_pipe = make_pipe();
    std::optional<Pipe> in_pipe;
    if (command.stdin_text) in_pipe = make_pipe();
    if (!out_pipe || !err_pipe || (command.stdin_text && !in_pipe))
        return std::unexpected(Failure{Failure::Kind::start, errno_text(errno)});

    SpawnSetup setup;
    // A child without input text reads end of file at once from /dev/null, instead of sharing the
    // standard input of this process.
    if (in_pipe) posix_spawn_file_actions_adddup2(&setup.actions, in_pipe->read.get(), 0);
    else posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out_pipe->write.get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err_pipe->write.get(), 2);
    std::error_code ignored;
    if (command.cwd && std::filesystem::is_directory(*command.cwd, ignored))
        posix_spawn_file_actions_addchdir_np(&setup.actions, command.cwd->c_str());
    // Its own process group, so a kill reaches everything the child started.
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    // A blocked or ignored signal would be passed on to the child through exec. The empty mask and
    // the default action for SIGPIPE give it a plain start, and each of these attributes takes
    // effect only through its flag below.
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
    posix_spawnattr_setsigdefault(&setup.attributes, &default_signals);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv_text{command.program.string()};
    argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
    // The pointers lead into argv_text, which must be complete before they are taken and stay
    // unchanged until the spawn: growing it could move the strings. The same holds for env_text
    // and envp.
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = environment(command);
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, command.program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
    // As long as this process holds a write end, the readers see no end of file, even after the
    // child is gone. The ends are closed before the spawn result is checked, which comes as an
    // error number of its own and not in errno.
    out_pipe->write.reset();
    err_pipe->write.reset();
    if (in_pipe) in_pipe->read.reset();
    if (spawned != 0) return std::unexpected(Failure{Failure::Kind::start, errno_text(spawned)});

    // Both readers run before anything is written to standard input: a child
    // that fills a pipe before it reads its input would otherwise never read it.
    auto out_reader = std::make_shared<Reader>();
    auto err_reader = std::make_shared<Reader>();
    auto out_done = out_reader->done.get_future();
    auto err_done = err_reader->done.get_future();
    std::thread(read_stream, out_reader, std::move(out_pipe->read), nullptr, options.keep_stdout_tail).detach();
    std::thread(read_stream, err_reader, std::move(err_pipe->read), options.on_stderr_line, options.keep_stderr_tail).detach();
    auto writer = std::make_shared<Writer>();
    // The thread gets its own copy of the text, since it may still be blocked on a full pipe when
    // the run has returned.
    if (in_pipe) std::thread(write_stdin, writer, std::move(in_pipe->write), *command.stdin_text).detach();

    // A pidfd becomes readable when the child exits, so one poll can wait for exit and cancel
    // together. Where the call fails the descriptor is negative, which poll skips.
    util::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    std::optional<rclone::Cancel::Subscription> cancelled_fd;
    if (options.cancel) cancelled_fd.emplace(options.cancel->subscribe());
    const auto started = std::chrono::steady_clock::now();

    Result result;
    for (;;) {
        pollfd fds[2] = {{pidfd.get(), POLLIN, 0}, {cancelled_fd ? cancelled_fd->fd() : -1, POLLIN, 0}};
        int timeout_ms = -1;
        if (options.limit) {
            const auto left = *options.limit - (std::chrono::steady_clock::now() - started);
            // Rounded up, so that 0.4 ms left waits 1 ms; rounded down it would be 0 and the loop
            // would spin until the limit. With 250 ms left and no pidfd, the wait is then
            // shortened to 100 ms.
            timeout_ms = left <= std::chrono::steady_clock::duration::zero()
                             ? 0
                             : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        // Without a pidfd only cancel and time wake the poll; the child is looked at every 100 ms.
        if (!pidfd && (timeout_ms < 0 || timeout_ms > 100)) timeout_ms = 100;
        const int ready = ::poll(fds, 2, timeout_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        // Looked at before the child's exit: when both are ready in the same poll, the run counts
        // as cancelled.
        if (fds[1].revents != 0) {
            result.cancelled = true;
            break;
        }
        if (fds[0].revents != 0) break;
        if (ready == 0 && options.limit && std::chrono::steady_clock::now() - started >= *options.limit) {
            result.timed_out = true;
            break;
        }
        if (!pidfd) {
            // WNOWAIT leaves the child to be reaped by waitpid below, which needs its status. With
            // WNOHANG the call also succeeds while the child still runs, and only si_pid, zeroed
            // beforehand, tells the two apart.
            siginfo_t info{};
            if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
        }
    }
    // The negative number addresses the process group, whose id equals the child's pid because of
    // the group setting at the spawn.
    if (result.cancelled || result.timed_out) ::kill(-pid, SIGKILL);

    int status = 0;
    pid_t waited;
    do waited = ::waitpid(pid, &status, 0);
    while (waited < 0 && errno == EINTR);
    // Kept now, because the calls that follow may change errno before it is reported.
    const int wait_errno = errno;
    if (result.cancelled || result.timed_out) ::kill(-pid, SIGKILL);

    // One deadline for both readers, so together they add at most reader_wait, and only where
    // something still holds a pipe open.
    const auto until = std::chrono::steady_clock::now() + options.reader_wait;
    result.out = take(out_reader, out_done, until);
    result.err = take(err_reader, err_done, until);
    if (waited < 0) return std::unexpected(Failure{Failure::Kind::wait, errno_text(wait_errno)});
    // Exit code 3 sets code to 3 and leaves clean_exit false; a child ended by a signal is not
    // clean either, but has no exit code, so code keeps its initial value.
    result.clean_exit = status == 0;
    if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
    // in_pipe still tells that there was input, although its ends have been moved out or closed. A
    // writer that has not finished is not waited for, and no error is reported for it.
    if (in_pipe) {
        std::lock_guard lock(writer->mutex);
        if (writer->finished && writer->error) return std::unexpected(Failure{Failure::Kind::stdin_write, *writer->error});
    }
    return result;
}

}  // namespace syncjobs::process
