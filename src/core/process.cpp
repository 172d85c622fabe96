#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <future>
#include <set>
#include <system_error>
#include <thread>

#include "core/error.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"

extern char** environ;

namespace process {

namespace {

std::string errno_text(int error_number) { return system_message(std::error_code(error_number, std::generic_category())); }

struct Pipe {
    util::UniqueFd read;
    util::UniqueFd write;
};

std::optional<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    return Pipe{util::UniqueFd(fds[0]), util::UniqueFd(fds[1])};
}

std::vector<std::string> environment(const Command& command) {
    std::set<std::string> replaced;
    for (const auto& [name, value] : command.env) replaced.insert(name);
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        bool dropped = replaced.contains(std::string(name));
        const std::string folded = command.drop_any_case ? util::to_ascii_lower(name) : std::string(name);
        for (const auto& prefix : command.drop_prefixes)
            dropped = dropped || std::string_view(folded).starts_with(
                                     command.drop_any_case ? util::to_ascii_lower(prefix) : prefix);
        if (!dropped) out.emplace_back(text);
    }
    for (const auto& [name, value] : command.env) out.push_back(name + "=" + value);
    return out;
}

// True when fd is ready for events; false once the run hangs up stop_fd.
bool wait_ready(int fd, short events, int stop_fd) {
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || fds[1].revents != 0) return false;
        if (fds[0].revents != 0) return true;
    }
}

// What a reader thread collected; looked at by the run only after the thread ended.
struct Reader {
    std::string bytes;
    bool refused = false;
    std::promise<void> done;
};

void read_stream(Reader& reader, int fd, int stop_fd, const std::function<void(std::string_view)>& on_line,
                 std::optional<std::size_t> keep_tail, const std::function<bool(std::string_view)>& on_chunk = nullptr,
                 int refused_fd = -1) {
    std::string pending;
    // Dumps stream whole databases through here: large reads keep the copy cheap.
    std::vector<char> buffer(on_chunk ? 262'144 : 65'536);
    bool refused = false;
    while (wait_ready(fd, POLLIN, stop_fd)) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
        if (on_chunk) {
            // After a refusal the rest is read and dropped until the child is killed.
            if (!refused && !on_chunk(chunk)) {
                refused = true;
                reader.refused = true;
                const char byte = 1;
                static_cast<void>(::write(refused_fd, &byte, 1));
            }
            continue;
        }
        reader.bytes.append(chunk);
        if (keep_tail && reader.bytes.size() > 2 * *keep_tail) reader.bytes.erase(0, reader.bytes.size() - *keep_tail);
        if (on_line) {
            pending.append(chunk);
            std::size_t start = 0;
            for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
                std::string_view line(pending.data() + start, end - start);
                if (line.ends_with('\r')) line.remove_suffix(1);
                on_line(line);
            }
            pending.erase(0, start);
        }
    }
    if (on_line && !pending.empty()) on_line(pending);
    if (keep_tail && reader.bytes.size() > *keep_tail) reader.bytes.erase(0, reader.bytes.size() - *keep_tail);
    reader.done.set_value();
}

// A helper the child left running for the run may write to its streams long after the run stopped reading them:
// what it writes is read here and dropped until it closes them, so that such a write does not end it (SIGPIPE).
void drain_later(util::UniqueFd out, util::UniqueFd err) {
    try {
        std::thread([out = std::move(out), err = std::move(err)] {
            std::array<char, 4096> buffer{};
            pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
            while (fds[0].fd >= 0 || fds[1].fd >= 0) {
                if (::poll(fds, 2, -1) < 0) {
                    if (errno == EINTR) continue;
                    return;
                }
                for (auto& fd : fds) {
                    if (fd.fd < 0 || fd.revents == 0) continue;
                    const ssize_t n = ::read(fd.fd, buffer.data(), buffer.size());
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) fd.fd = -1;
                }
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the streams close, as they would without one.
    }
}

// The system's error text when writing failed.
std::optional<std::string> write_stdin(int fd, int stop_fd, std::string_view text) {
    // A child that closed its input must not end this process with SIGPIPE.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    std::size_t at = 0;
    while (at < text.size() && wait_ready(fd, POLLOUT, stop_fd)) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return errno_text(errno);
        at += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

// The threads serving the child's pipes. They are stopped and joined on every
// way out of run(), so none outlives the callback or the buffers it fills. Each
// thread owns its pipe end and closes it when it ends: the child sees the end of
// its input as soon as the writer is done.
class PipeThreads {
public:
    explicit PipeThreads(Pipe stop) : stop_(std::move(stop)) {}
    PipeThreads(const PipeThreads&) = delete;
    PipeThreads& operator=(const PipeThreads&) = delete;
    ~PipeThreads() { stop(); }

    template <typename Work>
    void start(util::UniqueFd fd, Work work) {
        // Non-blocking: a write into a full pipe must not hold the thread past the stop.
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
        threads_.emplace_back([work = std::move(work), fd = std::move(fd), stop_fd = stop_.read.get()]() mutable {
            work(fd.get(), stop_fd);
            fd.reset();
        });
    }

    void stop() {
        stop_.write.reset();
        for (auto& thread : threads_) thread.join();
        threads_.clear();
    }

private:
    Pipe stop_;
    std::vector<std::thread> threads_;
};

// What the child needs between fork and exec, all made beforehand: after the fork
// only async-signal-safe calls are allowed, since other threads may hold any lock.
struct ChildSetup {
    const char* program;
    char** argv;
    char** envp;
    const char* cwd;
    int stdin_fd;
    int stdout_fd;
    int stderr_fd;
    // -1 keeps the inherited mask.
    int umask = -1;
    // Filled in by spawn(): the pipe that carries the errno of a failed start back
    // (closed by a successful exec), this process and the highest descriptor to close.
    int report_fd = -1;
    // The pipe on which the child waits for its guard: read end and the parent's end.
    int go_fd = -1;
    int go_hold_fd = -1;
    pid_t parent = 0;
    int max_fd = 0;
};

// Writes the errno of the failed step where the parent reads it, and ends the child.
[[noreturn]] void fail_start(int report_fd) {
    const int error_number = errno;
    static_cast<void>(::write(report_fd, &error_number, sizeof error_number));
    ::_exit(127);
}

// Between fork and exec: a SIGPIPE ignored by the application would stay ignored
// across exec, and the signals blocked for the fork would stay blocked.
void default_signals() {
    struct sigaction default_action{};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &default_action, nullptr);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
}

[[noreturn]] void start_child(const ChildSetup& setup) {
    // Its own process group, so a kill reaches everything the child started.
    ::setpgid(0, 0);
    // The child goes when this thread goes, even when the application is killed.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_start(setup.report_fd);
    if (::getppid() != setup.parent) ::_exit(127);
    // Nothing runs before the guard is in the group: whatever the program starts must end with it.
    ::close(setup.go_hold_fd);
    char go = 0;
    ssize_t got;
    do got = ::read(setup.go_fd, &go, 1);
    while (got < 0 && errno == EINTR);
    if (got != 1) ::_exit(127);
    // Lifted past 3 first, so no source is also a target of the moves below.
    const int sources[] = {setup.stdin_fd, setup.stdout_fd, setup.stderr_fd, setup.report_fd};
    int lifted[4];
    for (int i = 0; i < 4; ++i)
        if ((lifted[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, 4)) < 0) fail_start(setup.report_fd);
    for (int target = 0; target < 3; ++target)
        if (::dup2(lifted[target], target) < 0) fail_start(setup.report_fd);
    constexpr int report_fd = 3;
    if (::dup3(lifted[3], report_fd, O_CLOEXEC) < 0) fail_start(setup.report_fd);
    // Only the three streams reach the program: no socket, file or pipe of the application.
    if (::syscall(SYS_close_range, 4U, ~0U, 0U) != 0)
        for (int fd = 4; fd < setup.max_fd; ++fd) ::close(fd);
    if (setup.cwd != nullptr && ::chdir(setup.cwd) != 0) fail_start(report_fd);
    if (setup.umask >= 0) ::umask(static_cast<mode_t>(setup.umask));
    default_signals();
    ::execve(setup.program, setup.argv, setup.envp);
    fail_start(report_fd);
}

// A process in the child's group whose one task is to end that group once this
// process lets go of its pipe: when the run is over (unless it is released first),
// and also when the application dies, however it dies, since the pipe closes with
// it. The parent-death signal reaches only the child itself, not what the child
// started. Being a member, the guard keeps the group's id from going to anyone
// else while the group is killed.
class GroupGuard {
public:
    GroupGuard() = default;
    GroupGuard(const GroupGuard&) = delete;
    GroupGuard& operator=(const GroupGuard&) = delete;
    ~GroupGuard() { end(); }

    void watch(pid_t group, int null_fd) {
        auto hold = make_pipe();
        if (!hold) return;
        // Made before the fork: after it only async-signal-safe calls are allowed.
        static char shell[] = "/bin/sh";
        static char name[] = "sh";
        static char dash_c[] = "-c";
        static char script[] = "read -r _; kill -s KILL 0";
        static char* const argv[] = {name, dash_c, script, nullptr};
        static char* const envp[] = {nullptr};
        sigset_t all_signals;
        sigset_t previous;
        sigfillset(&all_signals);
        pthread_sigmask(SIG_SETMASK, &all_signals, &previous);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Outside the group, "kill 0" would reach the application's own group.
            if (::setpgid(0, group) != 0) ::_exit(0);
            // Lifted past 2 first, so no source is also a target of the moves below.
            const int input = ::fcntl(hold->read.get(), F_DUPFD, 3);
            const int output = ::fcntl(null_fd, F_DUPFD, 3);
            if (input < 0 || output < 0 || ::dup2(input, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(output, 2) < 0)
                ::_exit(0);
            if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0)
                for (int fd = 3; fd < 1024; ++fd) ::close(fd);
            default_signals();
            ::execve(shell, argv, envp);
            ::_exit(0);
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (pid < 0) return;
        // Also from here, so the guard is a member before the child can be reaped, however they are scheduled.
        ::setpgid(pid, group);
        pid_ = pid;
        hold_ = std::move(hold->write);
    }

    // Kills what is left of the group and reaps the guard.
    void end() {
        hold_.reset();
        reap();
    }

    // Leaves what is left of the group running: the guard is killed and reaped before its pipe closes.
    void release() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
        reap();
        hold_.reset();
    }

private:
    void reap() {
        if (pid_ <= 0) return;
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    pid_t pid_ = -1;
    util::UniqueFd hold_;
};

// Forks and execs the child, with guard in its group before the child runs a thing; the errno
// of a failed start otherwise.
std::expected<pid_t, int> spawn(ChildSetup setup, GroupGuard& guard, int null_fd,
                                const std::function<void(pid_t)>& after_go) {
    auto report = make_pipe();
    if (!report) return std::unexpected(errno);
    auto go = make_pipe();
    if (!go) return std::unexpected(errno);
    setup.go_fd = go->read.get();
    setup.go_hold_fd = go->write.get();
    setup.report_fd = report->write.get();
    setup.parent = ::getpid();
    rlimit files{};
    setup.max_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                       ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                       : 1 << 16;
    // No handler of the application may run in the child before its exec.
    sigset_t all_signals;
    sigset_t previous;
    sigfillset(&all_signals);
    pthread_sigmask(SIG_SETMASK, &all_signals, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) start_child(setup);
    const int fork_errno = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return std::unexpected(fork_errno);
    ::setpgid(pid, pid);
    guard.watch(pid, null_fd);
    static constexpr char start = 1;
    while (::write(go->write.get(), &start, 1) < 0 && errno == EINTR) {
    }
    if (after_go) after_go(pid);
    go.reset();
    report->write.reset();
    int child_errno = 0;
    ssize_t n;
    do n = ::read(report->read.get(), &child_errno, sizeof child_errno);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return pid;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(child_errno);
}

}  // namespace

std::expected<Result, Failure> run(const Command& command, const Options& options) {
    auto out_pipe = make_pipe();
    auto err_pipe = make_pipe();
    std::optional<Pipe> in_pipe;
    if (command.stdin_text) in_pipe = make_pipe();
    auto stop_pipe = make_pipe();
    auto refused_pipe = make_pipe();
    if (!out_pipe || !err_pipe || !stop_pipe || !refused_pipe || (command.stdin_text && !in_pipe))
        return std::unexpected(Failure{Failure::Kind::start, errno_text(errno)});

    std::vector<std::string> argv_text{command.program.string()};
    argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = environment(command);
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    util::UniqueFd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_device) return std::unexpected(Failure{Failure::Kind::start, errno_text(errno)});
    std::error_code ignored;
    const bool in_folder = command.cwd && std::filesystem::is_directory(*command.cwd, ignored);
    GroupGuard group;
    const auto spawned = spawn(ChildSetup{.program = command.program.c_str(),
                                          .argv = argv.data(),
                                          .envp = envp.data(),
                                          .cwd = in_folder ? command.cwd->c_str() : nullptr,
                                          .stdin_fd = in_pipe ? in_pipe->read.get() : null_device.get(),
                                          .stdout_fd = out_pipe->write.get(),
                                          .stderr_fd = err_pipe->write.get(),
                                          .umask = command.umask ? static_cast<int>(*command.umask) : -1},
                               group, null_device.get(), options.after_go_for_tests);
    out_pipe->write.reset();
    err_pipe->write.reset();
    if (in_pipe) in_pipe->read.reset();
    if (!spawned) return std::unexpected(Failure{Failure::Kind::start, errno_text(spawned.error())});
    const pid_t pid = *spawned;
    null_device.reset();

    // Both readers run before anything is written to standard input: a child
    // that fills a pipe before it reads its input would otherwise never read it.
    Reader out_reader;
    Reader err_reader;
    auto out_done = out_reader.done.get_future();
    auto err_done = err_reader.done.get_future();
    std::optional<std::string> write_error;
    // Second read ends, for what may outlive the child: see drain_later.
    util::UniqueFd out_later;
    util::UniqueFd err_later;
    if (options.group_outlives_exit) {
        out_later.reset(::fcntl(out_pipe->read.get(), F_DUPFD_CLOEXEC, 0));
        err_later.reset(::fcntl(err_pipe->read.get(), F_DUPFD_CLOEXEC, 0));
    }
    PipeThreads threads(std::move(*stop_pipe));
    threads.start(std::move(out_pipe->read), [&](int fd, int stop_fd) {
        read_stream(out_reader, fd, stop_fd, options.on_stdout_line, options.keep_stdout_tail, options.on_stdout,
                    refused_pipe->write.get());
    });
    threads.start(std::move(err_pipe->read), [&](int fd, int stop_fd) {
        read_stream(err_reader, fd, stop_fd, options.on_stderr_line, options.keep_stderr_tail);
    });
    if (in_pipe)
        threads.start(std::move(in_pipe->write),
                      [&](int fd, int stop_fd) { write_error = write_stdin(fd, stop_fd, *command.stdin_text); });

    util::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    std::optional<runtime::Cancel::Subscription> cancelled_fd;
    if (options.cancel) cancelled_fd.emplace(options.cancel->subscribe());
    const auto started = std::chrono::steady_clock::now();

    Result result;
    for (;;) {
        pollfd fds[3] = {{pidfd.get(), POLLIN, 0},
                         {cancelled_fd ? cancelled_fd->fd() : -1, POLLIN, 0},
                         {refused_pipe->read.get(), POLLIN, 0}};
        int timeout_ms = -1;
        if (options.limit) {
            const auto left = *options.limit - (std::chrono::steady_clock::now() - started);
            timeout_ms = left <= std::chrono::steady_clock::duration::zero()
                             ? 0
                             : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        // Without a pidfd only cancel and time wake the poll; the child is looked at every 100 ms.
        if (!pidfd && (timeout_ms < 0 || timeout_ms > 100)) timeout_ms = 100;
        const int ready = ::poll(fds, 3, timeout_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (fds[1].revents != 0) {
            result.cancelled = true;
            break;
        }
        if (fds[2].revents != 0) {
            result.stdout_refused = true;
            break;
        }
        if (fds[0].revents != 0) break;
        if (ready == 0 && options.limit && std::chrono::steady_clock::now() - started >= *options.limit) {
            result.timed_out = true;
            break;
        }
        if (!pidfd) {
            siginfo_t info{};
            if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
        }
    }
    const bool killed = result.cancelled || result.timed_out || result.stdout_refused;
    if (killed) ::kill(-pid, SIGKILL);

    int status = 0;
    pid_t waited;
    do waited = ::waitpid(pid, &status, 0);
    while (waited < 0 && errno == EINTR);
    const int wait_errno = errno;
    if (killed) ::kill(-pid, SIGKILL);
    // Whatever the child left running in its group ends with it, unless the caller keeps it after an exit of its own.
    const bool released = options.group_outlives_exit && !killed && waited >= 0;
    if (released)
        group.release();
    else
        group.end();

    // A background child may keep the pipes open: past the wait its output is not waited for.
    const auto until = std::chrono::steady_clock::now() + options.reader_wait;
    const bool out_open = out_done.wait_until(until) != std::future_status::ready;
    const bool err_open = err_done.wait_until(until) != std::future_status::ready;
    threads.stop();
    if (released && (out_open || err_open)) drain_later(std::move(out_later), std::move(err_later));
    result.out = std::move(out_reader.bytes);
    result.stdout_refused = result.stdout_refused || out_reader.refused;
    result.err = std::move(err_reader.bytes);
    if (waited < 0) return std::unexpected(Failure{Failure::Kind::wait, errno_text(wait_errno)});
    result.clean_exit = status == 0;
    if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    if (write_error) return std::unexpected(Failure{Failure::Kind::stdin_write, *write_error});
    return result;
}

}  // namespace process
