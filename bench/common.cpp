/*
 * Times, runs and tabulates what the benchmark programs measure, and builds their test disk. An
 * interrupt travels from the signal handler through a pipe to a waiting thread, which runs the
 * registered clean-ups under a mutex and ends the process. Shell commands go through one runner
 * that reports exit statuses and passes on an interrupt that ended the command. Table rows are
 * collected first and printed together, since the column widths depend on all of them.
 */
#include "common.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include <fmt/format.h>

namespace bench {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sorts its own copy, so the caller's values keep the order measured. {4, 1, 3, 2} gives (2 + 3) /
// 2 = 2.5, and no values give 0, which callers can take as "no figure".
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::ranges::sort(values);
    const auto middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

namespace {

std::mutex interrupt_mutex;
// Ids only grow, so walking the map backwards runs the newest clean-up first.
std::map<int, std::function<void()>> interrupt_clean_ups;  // by the order they came
int interrupt_next = 0;
int interrupt_pipe[2] = {-1, -1};

// Only hands the signal on: the clean-up runs on a thread of its own, where anything may be called.
void on_interrupt_signal(int signal) {
    // One byte is enough for the two signals handled: SIGINT is 2, SIGTERM is 15.
    const char number = static_cast<char>(signal);
    [[maybe_unused]] const auto written = ::write(interrupt_pipe[1], &number, 1);
}

void clean_up_after_interrupt() {
    char number = 0;
    // Sleeps here for the life of the program unless a signal arrives; a read broken off by
    // another signal is taken up again.
    while (::read(interrupt_pipe[0], &number, 1) < 0 && errno == EINTR) {
    }
    // Held until the process ends, so no clean-up can be added or withdrawn meanwhile. A clean-up
    // must therefore not create or destroy an OnInterrupt itself: it would wait for this lock
    // forever.
    std::lock_guard lock(interrupt_mutex);
    for (auto it = interrupt_clean_ups.rbegin(); it != interrupt_clean_ups.rend(); ++it) it->second();
    // Leaves without running static destructors, which could pull objects from under threads still
    // at work. SIGINT gives 128 + 2 = 130.
    std::_Exit(128 + number);
}

}  // namespace

OnInterrupt::OnInterrupt(std::function<void()> clean_up) {
    static std::once_flag installed;
    std::call_once(installed, [] {
        // Close-on-exec keeps the pipe out of the commands the benchmarks start. Without a pipe no
        // handler is installed, and the signals keep the action they had.
        if (::pipe2(interrupt_pipe, O_CLOEXEC) != 0) return;
        struct sigaction action {};
        action.sa_handler = on_interrupt_signal;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
        std::thread(clean_up_after_interrupt).detach();
    });
    std::lock_guard lock(interrupt_mutex);
    id_ = interrupt_next++;
    interrupt_clean_ups.emplace(id_, std::move(clean_up));
}

OnInterrupt::~OnInterrupt() {
    // Waits while clean-ups run, so locals that a clean-up holds by reference stay alive if they
    // were declared before this object.
    std::lock_guard lock(interrupt_mutex);
    interrupt_clean_ups.erase(id_);
}

std::optional<int> run_quietly(const std::string& command_line) {
    // The parentheses make the redirection cover the whole line, including every part of a pipe or
    // an && chain.
    const int status = std::system(("( " + command_line + " ) >/dev/null 2>&1").c_str());
    // system() ignores SIGINT while the command runs; a Ctrl-C that ended the command ends the benchmark.
    if (status != -1 && WIFSIGNALED(status) && (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGTERM))
        std::raise(WTERMSIG(status));
    if (status == -1 || !WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

// Only standard output is collected; error messages still reach the terminal. A command that exits
// with anything but 0 gives nothing, even if it printed something.
std::optional<std::string> capture(const std::string& command_line) {
    FILE* pipe = ::popen(command_line.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
    const int status = ::pclose(pipe);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

std::string quoted(std::string_view text) {
    std::string out = "'";
    // A single quote cannot stand inside single quotes, so the word is closed, an escaped quote
    // added and the word opened again: it's becomes 'it'\''s'.
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool on_path(std::string_view program) {
    return run_quietly("command -v " + quoted(program)) == 0;
}

// The first matching line wins, and the "=" must follow the key at once, so a longer key with the
// same beginning does not match. KEY=a=b gives "a=b".
std::optional<std::string> env_value(const std::string& path, std::string_view key) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == '=')
            return line.substr(key.size() + 1);
    return std::nullopt;
}

void Table::add(std::string what, std::string measured, std::string target, std::optional<bool> met) {
    rows_.push_back({std::move(what), std::move(measured), std::move(target),
                     met ? (*met ? "met" : "MISSED") : ""});
}

void Table::print() const {
    // The least widths are the lengths of the headings "what", "measured" and "target".
    std::size_t widths[3] = {4, 8, 6};
    for (const auto& row : rows_) {
        widths[0] = std::max(widths[0], row.what.size());
        widths[1] = std::max(widths[1], row.measured.size());
        widths[2] = std::max(widths[2], row.target.size());
    }
    std::cout << "\n" << title_ << "\n";
    std::cout << fmt::format("| {:<{}} | {:>{}} | {:<{}} | {:<6} |\n", "what", widths[0], "measured", widths[1],
                             "target", widths[2], "");
    // Two more dashes than the column is wide, for the spaces on both sides of a cell.
    std::cout << fmt::format("|{:-<{}}|{:-<{}}|{:-<{}}|{:-<8}|\n", "", widths[0] + 2, "", widths[1] + 2, "",
                             widths[2] + 2, "");
    for (const auto& row : rows_)
        std::cout << fmt::format("| {:<{}} | {:>{}} | {:<{}} | {:<6} |\n", row.what, widths[0], row.measured,
                                 widths[1], row.target, widths[2], row.verdict);
    std::cout << std::flush;
}

std::string format_seconds(double seconds) { return fmt::format("{:.2f} s", seconds); }
std::string format_ms(double seconds) { return fmt::format("{:.2f} ms", seconds * 1000); }

std::string format_runs(const std::vector<double>& seconds) {
    std::string out = "[";
    for (const double value : seconds) out += fmt::format("{}{:.3g}", out.size() > 1 ? " " : "", value);
    return out + "]";
}

bool make_disk(const std::filesystem::path& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    // A fixed seed, so each run packs the same bytes and its figures can be compared with earlier
    // ones.
    std::mt19937_64 generator(7);
    std::string block(4 << 20, '\0');
    const std::string words = "backup plan disk image cluster table header refcount snapshot volume ";
    // Every other 4 MiB block stays a hole (zeros); the others are three parts text, one part random.
    for (std::uint64_t at = 0; at < size; at += block.size()) {
        if ((at / block.size()) % 2 == 1) continue;
        for (std::size_t i = 0; i < block.size(); i += 8) {
            // Works in stretches of 64 KiB: in each 256 KiB the bytes from 192 KiB on are random.
            const bool random = (i / 65536) % 4 == 3;
            const std::uint64_t value = random ? generator() : 0;
            // The at / 4096 term shifts the text from block to block, so that they are not copies
            // of one another: the block at 8 MiB starts 2048 letters further on, which is letter
            // 47 of the 69.
            for (std::size_t j = 0; j < 8; ++j)
                block[i + j] = random ? static_cast<char>(value >> (8 * j)) : words[(i + j + at / 4096) % words.size()];
        }
        if (::pwrite(fd, block.data(), block.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(block.size())) {
            ::close(fd);
            return false;
        }
    }
    // Sets the exact length. At 4 GiB the last block is a hole that was never written, so the file
    // would end 4 MiB short; for a size that is no multiple of 4 MiB it cuts off the excess.
    const bool sized = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    ::close(fd);
    return sized;
}

}  // namespace bench
