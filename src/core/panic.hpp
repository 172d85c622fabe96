#pragma once

#include <filesystem>
#include <source_location>
#include <string_view>

// The last crash of the process, kept in panic.log in the application data
// folder (also in portable mode) with a backtrace.
namespace run {

// Installs the terminate handler and the fatal-signal handlers.
void install_panic_hook(std::filesystem::path app_data_dir);

// Records an unrecoverable failure and ends the process with code 101.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

// The text written for a panic (without the backtrace lines), for tests.
[[nodiscard]] std::string panic_text(std::string_view location, std::string_view message, std::string_view backtrace);

}  // namespace run
