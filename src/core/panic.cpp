#include "core/panic.hpp"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/logging.hpp"

namespace run {

namespace {

constexpr std::string_view target = "kel_data_lib";

// Set once by install_panic_hook; read by the handlers. Kept as a plain
// character buffer so the signal handler needs no allocation to use it.
char panic_path[4096] = {};
std::atomic<bool> panicking{false};

std::string capture_backtrace() {
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    char** symbols = ::backtrace_symbols(frames, count);
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += fmt::format("  {:>2}: {}\n", i, symbols != nullptr ? symbols[i] : "?");
    }
    std::free(symbols);
    return out;
}

void write_all(int fd, const char* text);

void record(std::string_view location, std::string_view message) {
    const std::string text = panic_text(location, message, capture_backtrace());
    // Also on standard error: a failure before the log and the data folder exist is seen nowhere else.
    write_all(STDERR_FILENO, text.c_str());
    logging::error(target, "{}", text);
    logging::flush();
    if (panic_path[0] == '\0') return;
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(panic_path).parent_path(), ignored);
    std::ofstream out(panic_path, std::ios::binary | std::ios::trunc);
    out << text;
}

void on_terminate() {
    if (panicking.exchange(true)) std::_Exit(101);
    std::string message = "terminate called without an active exception";
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& error) {
            message = std::string("uncaught exception: ") + error.what();
        } catch (...) {
            message = "uncaught exception of an unknown type";
        }
    }
    record("unknown location", message);
    std::_Exit(101);
}

void write_all(int fd, const char* text) {
    auto length = std::strlen(text);
    while (length > 0) {
        const auto written = ::write(fd, text, length);
        if (written <= 0) return;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

void write_signal_report(int fd, int signal_number) {
    write_all(fd, "Panic at unknown location: fatal signal ");
    write_all(fd, sigabbrev_np(signal_number) != nullptr ? sigabbrev_np(signal_number) : "?");
    write_all(fd, "\nBacktrace:\n");
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, fd);
}

// Only async-signal-safe calls here: open, write, backtrace_symbols_fd.
void on_fatal_signal(int signal_number) {
    if (!panicking.exchange(true) && panic_path[0] != '\0') {
        const int fd = ::open(panic_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            write_signal_report(fd, signal_number);
            ::close(fd);
        }
    }
    write_signal_report(STDERR_FILENO, signal_number);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

}  // namespace

std::string panic_text(std::string_view location, std::string_view message, std::string_view backtrace) {
    return fmt::format("Panic at {}: {}\nBacktrace:\n{}", location, message, backtrace);
}

void install_panic_hook(std::filesystem::path app_data_dir) {
    const auto path = (app_data_dir / "panic.log").string();
    std::strncpy(panic_path, path.c_str(), sizeof panic_path - 1);
    // The signal handler can only open a file, not make its folder (in portable mode nothing else makes it).
    std::error_code ignored;
    std::filesystem::create_directories(app_data_dir, ignored);
    std::set_terminate(on_terminate);
    // Warm up backtrace() now: its first call may allocate, which a signal handler must not.
    void* frame[1];
    ::backtrace(frame, 1);
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    for (int signal_number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaction(signal_number, &action, nullptr);
}

void panic(std::string_view message, std::source_location where) {
    panicking.store(true);
    record(fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column()), message);
    std::_Exit(101);
}

}  // namespace run
