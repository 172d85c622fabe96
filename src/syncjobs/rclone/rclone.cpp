/*
 * Runs the rclone program as a child process and turns its log and exit into a result callers can
 * report. Engine::run writes the configuration to a private file, starts rclone with it and parses
 * standard error line by line: JSON records go to the caller's handler, while error texts gather
 * in a short list guarded by a mutex. Finished then carries that list, the output and the way the
 * process ended. output and obscure build on run, and the free functions find the program, build
 * arguments and handle configuration text.
 */
#include "syncjobs/rclone/rclone.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "credentials/data_dir.hpp"
#include "core/process.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace syncjobs::rclone {

namespace {

constexpr std::string_view missing_engine =
    "The sync engine (rclone) is missing from this installation. Reinstall K-EL Secure Data.";

bool usable(const std::filesystem::path& path, bool needs_content) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return false;
    return !needs_content || std::filesystem::file_size(path, error) > 0;
}

// Takes PATH apart at the colons and stops at the first usable file. With "/a::/b" it tries /a,
// skips the empty entry and then tries /b.
std::optional<std::filesystem::path> search_path(std::string_view name, bool needs_content) {
    const char* search = std::getenv("PATH");
    if (search == nullptr) return std::nullopt;
    std::string_view rest(search);
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        if (!folder.empty()) {
            const auto candidate = std::filesystem::path(std::string(folder)) / name;
            if (usable(candidate, needs_content)) return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

// An absent key leaves out at its default and still counts as read. False is for a value that is
// negative, floating-point or not a number.
template <class T>
bool read_unsigned(const json::Value& stats, const char* key, T& out) {
    const auto it = stats.find(key);
    if (it == stats.end()) return true;
    if (it->is_number_unsigned()) {
        out = it->get<std::uint64_t>();
        return true;
    }
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        out = static_cast<std::uint64_t>(it->get<std::int64_t>());
        return true;
    }
    return false;
}

// One bad counter rejects the whole set, and LogLine::parse in turn rejects the line that carried
// it. Missing counters stay 0.
std::optional<Stats> read_stats(const json::Value& value) {
    if (!value.is_object()) return std::nullopt;
    Stats stats;
    const bool ok = read_unsigned(value, "bytes", stats.bytes) && read_unsigned(value, "totalBytes", stats.total_bytes) &&
                    read_unsigned(value, "transfers", stats.transfers) &&
                    read_unsigned(value, "totalTransfers", stats.total_transfers) &&
                    read_unsigned(value, "errors", stats.errors) && read_unsigned(value, "deletes", stats.deletes) &&
                    read_unsigned(value, "checks", stats.checks) &&
                    read_unsigned(value, "totalChecks", stats.total_checks);
    if (!ok) return std::nullopt;
    // rclone writes a speed of nothing as the integer 0.
    if (const auto it = value.find("speed"); it != value.end()) {
        if (!it->is_number()) return std::nullopt;
        stats.speed = it->get<double>();
    }
    return stats;
}

bool read_text(const json::Value& object, const char* key, std::optional<std::string>& out, bool null_allowed) {
    const auto it = object.find(key);
    if (it == object.end() || (null_allowed && it->is_null())) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

}  // namespace

// Rejects the line at the first field of a wrong type instead of keeping the rest, and run then
// treats it as plain text. A missing level or msg becomes an empty string, and a record without a
// level is no error.
std::optional<LogLine> LogLine::parse(std::string_view line) {
    const std::string_view text = util::trim(line);
    if (text.empty() || text.front() != '{') return std::nullopt;
    auto value = json::parse_strict(text);
    if (!value || !value->is_object()) return std::nullopt;
    LogLine out;
    std::optional<std::string> level;
    std::optional<std::string> msg;
    if (!read_text(*value, "level", level, false) || !read_text(*value, "msg", msg, false) ||
        !read_text(*value, "object", out.object, true) || !read_text(*value, "skipped", out.skipped, false))
        return std::nullopt;
    out.level = level.value_or("");
    out.msg = msg.value_or("");
    if (const auto it = value->find("size"); it != value->end()) {
        if (!it->is_number_integer()) return std::nullopt;
        // An unsigned value above INT64_MAX would not fit the signed size, so it is refused before
        // the conversion.
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        out.size = it->get<std::int64_t>();
    }
    if (const auto it = value->find("stats"); it != value->end()) {
        out.stats = read_stats(*it);
        if (!out.stats) return std::nullopt;
    }
    return out;
}

bool LogLine::is_error() const {
    return level == "error" || level == "critical" || level == "alert" || level == "emergency";
}

// A signal takes precedence over the kept lines. run leaves it unset after a cancel or a timeout,
// so a timeout is reported through the last kept line instead.
std::string Finished::error_message(std::string_view step) const {
    if (signal) return fmt::format("{} failed: the sync engine was stopped by signal {}.", step, *signal);
    if (!lines.empty()) return fmt::format("{} failed: {}", step, lines.back());
    return fmt::format("{} failed (rclone exit code {}).", step, code ? std::to_string(*code) : std::string("unknown"));
}

// A moved-from object has an empty path, so only the current owner removes the file. A failed
// removal is ignored.
PrivateFile::~PrivateFile() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

AppResult<Engine> Engine::available(const std::filesystem::path& data_dir) {
    auto program = locate();
    if (!program) return std::unexpected(sync_error(std::string(missing_engine)));
    return Engine(*program, data_dir / "sync-run", data_dir / "sync-cache");
}

AppResult<PrivateFile> Engine::private_file(std::string_view prefix, std::string_view text,
                                            std::string_view suffix) const {
    std::error_code error;
    std::filesystem::create_directories(run_dir_, error);
    if (error) return std::unexpected(AppError::from_io(error));
    for (int attempt = 0;; ++attempt) {
        auto path = run_dir_ / (std::string(prefix) + util::random_alnum(6) + std::string(suffix));
        // O_EXCL fails when the name is taken, even by a symbolic link, so an existing file is
        // never overwritten. O_CLOEXEC closes the descriptor in programs started meanwhile.
        util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd) {
            // A taken name gets a new random one. Attempts 0 to 15 may retry; a 17th collision is
            // returned as an error.
            if (errno == EEXIST && attempt < 16) continue;
            return std::unexpected(AppError::from_errno(errno));
        }
        // Owning the path from here on means that each error return below also removes the partly
        // written file.
        PrivateFile config(std::move(path));
        // The umask can take bits away from the mode given to open; fchmod sets exactly 0600.
        if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(AppError::from_errno(errno));
        std::size_t at = 0;
        // write may take fewer bytes than asked or be interrupted, so the loop goes on from at
        // until all the text is out.
        while (at < text.size()) {
            const ssize_t n = ::write(fd.get(), text.data() + at, text.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(AppError::from_errno(errno));
            at += static_cast<std::size_t>(n);
        }
        return config;
    }
}

// The configuration file lives until this function returns. An rclone that ran but failed still
// gives a Finished, with success false; the error side is for a private file that could not be
// made or a process that could not be run.
AppResult<Finished> Engine::run(const Invocation& invocation, std::optional<std::string> stdin_text,
                                std::optional<Cancel> cancel, std::optional<std::chrono::steady_clock::duration> limit,
                                const LineHandler& on_line) const {
    auto config = private_file("run-", invocation.config, ".conf");
    if (!config) return std::unexpected(config.error());

    process::Command command;
    command.program = program_;
    command.args = {"--config", config->path().string(), "--cache-dir", cache_dir_.string()};
    command.args.insert(command.args.end(), invocation.args.begin(), invocation.args.end());
    // AWS_* too: a CA bundle set for other tools breaks every S3 remote of rclone.
    command.drop_prefixes = {"RCLONE_", "AWS_"};
    command.env = invocation.env;
    command.stdin_text = std::move(stdin_text);
    command.umask = invocation.umask;

    std::mutex lines_mutex;
    std::vector<std::string> lines;
    process::Options options;
    options.cancel = std::move(cancel);
    options.limit = limit;
    // The log is read line by line; a long copy must not pile it up in memory.
    options.keep_stderr_tail = 0;
    options.on_stderr_line = [&](std::string_view raw) {
        if (auto record = LogLine::parse(raw)) {
            if (record->is_error()) {
                std::string msg(util::trim(record->msg));
                // The file name is put in front only when the message lacks it: object "a.txt"
                // with "denied" gives "a.txt: denied", while "a.txt: denied" stays as it is.
                std::string kept = !record->object || msg.find(*record->object) != std::string::npos
                                       ? msg
                                       : fmt::format("{}: {}", *record->object, msg);
                std::lock_guard lock(lines_mutex);
                push_bounded(lines, std::move(kept));
            }
            if (on_line) on_line(*record);
            return;
        }
        // Text that did not parse as a record is kept only when it contains "error", "failed" or
        // "fatal" in upper or lower case, and it does not reach on_line.
        const std::string_view line = util::trim(raw);
        if (line.empty() || line.starts_with("Usage:")) return;
        const std::string lower = util::to_ascii_lower(line);
        if (lower.find("error") == std::string::npos && lower.find("failed") == std::string::npos &&
            lower.find("fatal") == std::string::npos)
            return;
        std::lock_guard lock(lines_mutex);
        push_bounded(lines, strip_log_prefix(line));
    };

    auto ran = process::run(command, options);
    if (!ran) {
        if (ran.error().kind == process::Failure::Kind::start)
            return std::unexpected(
                sync_error(fmt::format("Could not start the sync engine ({}): {}", program_.string(), ran.error().text)));
        return std::unexpected(AppError::io(ran.error().text));
    }

    Finished finished;
    finished.stdout_bytes = std::move(ran->out);
    {
        // rclone can rewrite its configuration during a run, for instance with a renewed access
        // token, so the text is read back before the file is removed on return.
        std::ifstream file(config->path(), std::ios::binary);
        std::ostringstream text;
        if (file) text << file.rdbuf();
        finished.config = text.str();
    }
    std::lock_guard lock(lines_mutex);
    finished.lines = std::move(lines);
    // Added last so that error_message, which takes the last line, reports the timeout rather than
    // an earlier error.
    if (ran->timed_out) push_bounded(finished.lines, "the operation timed out");
    finished.code = ran->code;
    if (!ran->cancelled && !ran->timed_out) finished.signal = ran->signal;
    finished.cancelled = ran->cancelled;
    finished.success = ran->clean_exit && !ran->cancelled && !ran->timed_out;
    return finished;
}

AppResult<std::string> Engine::output(const Invocation& invocation, std::string_view step,
                                      std::chrono::steady_clock::duration limit) const {
    auto finished = run(invocation, std::nullopt, std::nullopt, limit, nullptr);
    if (!finished) return std::unexpected(finished.error());
    if (!finished->success) return std::unexpected(sync_error(finished->error_message(step)));
    const std::string text = util::utf8_lossy(finished->stdout_bytes);
    std::string_view first(text);
    first = first.substr(0, first.find('\n'));
    if (first.ends_with('\r')) first.remove_suffix(1);
    return std::string(util::trim(first));
}

// The secret goes in on standard input, which "-" tells rclone to read, so it does not appear
// among the process arguments. Empty output counts as a failure even when rclone exits well.
AppResult<std::string> Engine::obscure(std::string_view secret) const {
    constexpr std::string_view step = "Preparing the saved password";
    auto finished = run(Invocation::of({"obscure", "-"}), std::string(secret), std::nullopt, std::chrono::seconds(30),
                        nullptr);
    if (!finished) return std::unexpected(finished.error());
    std::string text(util::trim(util::utf8_lossy(finished->stdout_bytes)));
    if (!finished->success || text.empty()) return std::unexpected(sync_error(finished->error_message(step)));
    return text;
}

// A new prefix given to private_file needs an entry in this table, or its leftover files stay. A
// run folder that does not exist yet gives 0.
std::size_t remove_stale_run_files(const std::filesystem::path& data_dir) {
    // Prefix, 6 random letters or digits, suffix: as private_file names them, and as the database
    // tools' option files (which hold passwords) are named.
    constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kinds{
        {{"run-", ".conf"},
         {"verify-", ""},
         {"incomplete-", ""},
         {"known-hosts-", ""},
         {"restic-rclone-", ".conf"},
         {"mysql-", ""},
         {"mongo-", ""}}};
    // The length must match exactly before the six middle characters are cut out.
    // "run-Ab3dE9.conf" fits with 4 + 6 + 5 = 15 characters; "run-notes.conf" has 14 and stays.
    const auto is_stale = [&](std::string_view name) {
        return std::ranges::any_of(kinds, [name](const auto& kind) {
            const auto& [prefix, suffix] = kind;
            if (name.size() != prefix.size() + 6 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
                return false;
            return std::ranges::all_of(name.substr(prefix.size(), 6), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            });
        });
    };
    std::size_t removed = 0;
    std::error_code error;
    for (const auto& file : std::filesystem::directory_iterator(data_dir / "sync-run", error)) {
        if (!is_stale(file.path().filename().string()) || !file.is_regular_file(error)) continue;
        if (std::filesystem::remove(file.path(), error)) ++removed;
    }
    return removed;
}

std::optional<std::filesystem::path> locate() { return find_program("KEL_RCLONE", "kel-rclone", "rclone", true); }

std::optional<std::filesystem::path> on_search_path(std::string_view name) { return search_path(name, false); }

// A variable that is unset, empty or names an unusable file does not end the search; the next
// place is tried.
std::optional<std::filesystem::path> find_program(const char* variable, std::string_view helper,
                                                  std::string_view on_path, bool needs_content) {
    if (const char* named = std::getenv(variable); named != nullptr && *named != '\0' && usable(named, needs_content))
        return std::filesystem::path(named);
    if (const auto dir = credentials::executable_dir(); dir && usable(*dir / helper, needs_content)) return *dir / helper;
    return search_path(on_path, needs_content);
}

// Line breaks become spaces so that a value cannot start another option or section in the INI
// text.
std::string config_value(std::string_view value) {
    std::string out(value);
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

// Returns the first match; section and key are compared with their case. Only the first equals
// sign splits a line, so "token = a=b" gives "a=b".
std::optional<std::string> config_option(std::string_view ini, std::string_view section, std::string_view key) {
    bool inside = false;
    std::size_t start = 0;
    while (start <= ini.size()) {
        const auto end = ini.find('\n', start);
        const std::string_view line = util::trim(ini.substr(start, end == std::string_view::npos ? end : end - start));
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            inside = line.substr(1, line.size() - 2) == section;
        } else if (inside) {
            if (const auto eq = line.find('='); eq != std::string_view::npos && util::trim(line.substr(0, eq)) == key)
                return std::string(util::trim(line.substr(eq + 1)));
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

// rclone reads a remote's options from variables of this form. Only ASCII letters change: "dst"
// and "access_key" give RCLONE_CONFIG_DST_ACCESS_KEY.
std::string env_key(std::string_view remote, std::string_view option) {
    std::string out = fmt::format("RCLONE_CONFIG_{}_{}", remote, option);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Cuts off what stands before the message: "10:00 ERROR : a.txt: denied" gives "a.txt: denied".
// "Failed to " is kept because it begins the sentence itself. A line without a marker comes back
// whole.
std::string strip_log_prefix(std::string_view line) {
    for (const std::string_view marker : {std::string_view("ERROR : "), std::string_view("CRITICAL: "),
                                          std::string_view("Failed to ")}) {
        const auto at = line.find(marker);
        if (at == std::string_view::npos) continue;
        std::string_view kept = line.substr(at);
        if (marker != "Failed to ") kept.remove_prefix(marker.size());
        return std::string(util::trim(kept));
    }
    return std::string(line);
}

// When the list is full the oldest line goes, so the 21st push removes the first and the newest
// stays last, where error_message looks for it.
void push_bounded(std::vector<std::string>& lines, std::string line) {
    if (line.empty()) return;
    if (lines.size() >= max_kept_lines) lines.erase(lines.begin());
    lines.push_back(std::move(line));
}

AppError sync_error(std::string text) { return AppError::sync(std::move(text)); }

}  // namespace syncjobs::rclone

namespace syncjobs {

// LogLine::parse depends on the JSON log, and the statistics are logged at INFO, so a stricter log
// level would silence the progress records sent every 2 seconds.
std::vector<std::string> copy_args(std::string_view source, std::string_view destination, std::uint32_t bandwidth_kib) {
    std::vector<std::string> args{"copy",        std::string(source),  std::string(destination),
                                  "--use-json-log", "--log-level",     "INFO",
                                  "--stats",     "2s",                 "--stats-log-level",
                                  "INFO",        "--retries",          "3",
                                  "--low-level-retries", "10",         "--no-traverse"};
    // 0 means no limit; 512 adds "--bwlimit" and "512k".
    if (bandwidth_kib != 0) {
        args.emplace_back("--bwlimit");
        args.push_back(fmt::format("{}k", bandwidth_kib));
    }
    return args;
}

// --metadata carries the permissions over; the two --metadata-set pairs override the owner and
// group that would come with them.
std::vector<std::string> keep_modes_args() {
    // -1 leaves the owner and group as made: copying another user's file must not fail on chown.
    return {"--metadata", "--metadata-set", "uid=-1", "--metadata-set", "gid=-1"};
}

}  // namespace syncjobs
