#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

// The log file and standard output. Records below Info are dropped, and
// nothing is written before setup (start-up holds its early messages).
namespace logging {

enum class Level { Error, Warn, Info, Debug, Trace };

inline constexpr std::size_t max_file_bytes = 40'000;

struct Options {
    std::filesystem::path log_dir;
    bool to_stdout = true;
};

// The log file's name: the product name followed by ".log".
[[nodiscard]] std::string log_file_name();

// Opens the log file in options.log_dir; returns the system's message on failure.
[[nodiscard]] std::expected<void, std::string> setup(const Options& options);

[[nodiscard]] bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);
void flush();

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(Level::Error)) write(Level::Error, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(Level::Warn)) write(Level::Warn, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(Level::Info)) write(Level::Info, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(Level::Debug)) write(Level::Debug, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace logging
