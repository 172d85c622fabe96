#include "core/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "core/app_config.hpp"
#include "util/fd.hpp"

namespace logging {

namespace {

std::mutex logger_mutex;
std::shared_ptr<spdlog::logger> logger;  // guarded by logger_mutex
std::atomic<bool> ready{false};

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "INFO";
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Error: return spdlog::level::err;
        case Level::Warn: return spdlog::level::warn;
        case Level::Info: return spdlog::level::info;
        case Level::Debug: return spdlog::level::debug;
        case Level::Trace: return spdlog::level::trace;
    }
    return spdlog::level::info;
}

// The log is a data file like the others (owner only), and no child process may write to it.
spdlog::file_event_handlers private_log_file() {
    spdlog::file_event_handlers handlers;
    handlers.before_open = [](const spdlog::filename_t& name) {
        // Created here, so the library's open finds it and keeps the mode; an older 0644 file is narrowed.
        if (util::UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)); fd)
            ::fchmod(fd.get(), 0600);
    };
    handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
        ::fcntl(::fileno(file), F_SETFD, FD_CLOEXEC);
    };
    return handlers;
}

}  // namespace

std::string log_file_name() { return std::string(app_config::product_name) + ".log"; }

std::expected<void, std::string> setup(const Options& options) {
    try {
        std::filesystem::create_directories(options.log_dir);
        std::vector<spdlog::sink_ptr> sinks;
        // max_files 0: at the size limit the file is begun anew, nothing is kept.
        sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            (options.log_dir / log_file_name()).string(), max_file_bytes, 0, false, private_log_file()));
        if (options.to_stdout) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
        auto created = std::make_shared<spdlog::logger>("kel_data", sinks.begin(), sinks.end());
        // The target and level are part of the message; the formatter adds the UTC time.
        created->set_formatter(std::make_unique<spdlog::pattern_formatter>("[%Y-%m-%d][%H:%M:%S]%v",
                                                                           spdlog::pattern_time_type::utc));
        created->set_level(spdlog::level::info);
        created->flush_on(spdlog::level::info);
        std::lock_guard lock(logger_mutex);
        logger = std::move(created);
        ready.store(true, std::memory_order_release);
        return {};
    } catch (const std::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

bool enabled(Level level) {
    return ready.load(std::memory_order_acquire) && static_cast<int>(level) <= static_cast<int>(Level::Info);
}

void write(Level level, std::string_view target, std::string_view message) {
    if (!enabled(level)) return;
    std::shared_ptr<spdlog::logger> current;
    {
        std::lock_guard lock(logger_mutex);
        current = logger;
    }
    if (!current) return;
    try {
        current->log(to_spdlog(level), "[{}][{}] {}", target, level_name(level), message);
    } catch (...) {
        // A log write failure never reaches the program.
    }
}

void flush() {
    std::shared_ptr<spdlog::logger> current;
    {
        std::lock_guard lock(logger_mutex);
        current = logger;
    }
    if (current) current->flush();
}

}  // namespace logging
