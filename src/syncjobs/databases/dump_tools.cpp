/*
 * Finds the command-line tools of the database engines, builds their commands with the login
 * details, and runs them with their output going to a file, a gzip file or memory. The search goes
 * from a folder named in the environment through the shipped one to the system's own folders. The
 * calls feed one another: find_tool gives a path, tool_credentials turns the source into options
 * for that tool, command joins both with the caller's arguments, and run executes the result. The
 * verdicts on which tools start are the one changing state shared between calls, kept under a
 * mutex for the life of the process.
 */
#include "syncjobs/databases/dump_tools.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"

namespace syncjobs::dumps {

namespace {

constexpr std::string_view log_target = "kel_data_lib::syncjobs::dumps";
// Output kept in memory when no file is asked for, 4 MiB; what follows is read and counted but not
// kept.
constexpr std::size_t memory_cap = 4'194'304;
constexpr std::size_t write_buffer = 8'192;

struct Engine {
    std::string_view label;
    // Both the folder name below a tool root and the key locate_installed compares; empty means
    // the engine has no command-line tool.
    std::string_view family;
    std::string_view dump_tool;
    std::string_view query_tool;
};

// The views point at string literals, so the result may outlive the call. MySQL and MongoDB name
// their dump tool as the query tool too, so find_tool gives the same program for either kind.
Engine engine_of(model::DatabaseEngine engine) {
    switch (engine) {
        case model::DatabaseEngine::postgres:
            return {"PostgreSQL", "postgresql", "pg_dump", "psql"};
        case model::DatabaseEngine::mysql:
            return {"MySQL / MariaDB", "mysql", "mysqldump", "mysqldump"};
        case model::DatabaseEngine::mongodb:
            return {"MongoDB", "mongodb", "mongodump", "mongodump"};
        case model::DatabaseEngine::sqlserver:
            break;
    }
    return {"SQL Server", "", "", ""};
}

// A regular file with content, links followed; permissions are the tool's own affair.
bool usable(const std::filesystem::path& path) {
    std::error_code error;
    // file_size reports a failure as the largest possible number, which passes the > 0 test; the
    // check of error at the end is what rejects it.
    return std::filesystem::is_regular_file(path, error) && std::filesystem::file_size(path, error) > 0 && !error;
}

// Whether the tool answers "--version" within 15 s; asked once per path and process.
bool starts(const std::filesystem::path& path) {
    static std::mutex mutex;
    static std::map<std::filesystem::path, bool> verdicts;
    {
        // The lock is released before the probe, so a slow tool does not hold up lookups of
        // others. Two threads may then probe the same path at once, and each simply stores its own
        // verdict.
        std::lock_guard lock(mutex);
        if (const auto found = verdicts.find(path); found != verdicts.end()) return found->second;
    }
    process::Command probe = command(path);
    probe.args = {"--version"};
    process::Options options;
    options.limit = std::chrono::seconds(15);
    options.keep_stdout_tail = 0;
    options.keep_stderr_tail = 0;
    const auto ran = process::run(probe, options);
    // A tool that hangs counts as not starting. The verdict is kept either way, so a tool repaired
    // at the same path is only seen after the process restarts.
    const bool works = ran && ran->clean_exit && !ran->timed_out;
    if (!works) logging::warn(log_target, "{} does not start on this computer", path.string());
    std::lock_guard lock(mutex);
    verdicts[path] = works;
    return works;
}

// The layouts accepted below a root, in order of preference: for root /t and pg_dump these are
// /t/bin/pg_dump, /t/postgresql/bin/pg_dump and /t/postgresql/pg_dump.
std::vector<std::filesystem::path> candidates(const std::filesystem::path& root, std::string_view family,
                                              std::string_view tool) {
    return {root / "bin" / tool, root / family / "bin" / tool, root / family / tool};
}

// The version folders of a pattern such as /usr/lib/postgresql/*/bin, newest by number first.
std::vector<std::filesystem::path> version_dirs(const std::filesystem::path& parent) {
    std::vector<std::pair<std::vector<long>, std::filesystem::path>> found;
    std::error_code error;
    // A missing or unreadable parent makes the iterator the end at once, so the result is empty
    // rather than an error.
    for (std::filesystem::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
        std::vector<long> number;
        const std::string name = it->path().filename().string();
        // Splits the name at its dots: "9.6" gives {9, 6} and "16" gives {16}. A name without
        // leading digits gives {0} and stops there, since strtol consumes nothing, so it sorts
        // behind the real versions.
        for (std::size_t at = 0; at < name.size();) {
            char* stop = nullptr;
            number.push_back(std::strtol(name.c_str() + at, &stop, 10));
            at = static_cast<std::size_t>(stop - name.c_str());
            if (at < name.size() && name[at] != '.') break;
            ++at;
        }
        found.emplace_back(std::move(number), it->path() / "bin");
    }
    // Compares the number lists element by element, so 16 comes before 9.6; as text, "9.6" would
    // win.
    std::ranges::sort(found, std::greater<>{});
    std::vector<std::filesystem::path> out;
    for (auto& [number, path] : found) out.push_back(std::move(path));
    return out;
}

// The child's standard output on its way into a file, through gzip when asked.
class FileSink {
public:
    FileSink(util::UniqueFd fd, bool gzip) : fd_(std::move(fd)), gzip_(gzip) {
        if (gzip_) {
            stream_ = z_stream{};
            // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer
            // instead of its own format.
            if (deflateInit2(&stream_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
                error_ = "the compressor did not start";
        }
    }
    // zlib's internal state points back at the z_stream it was set up with, so a copied sink would
    // break it; run builds the sink in place inside its optional.
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;
    // Frees the compressor and writes nothing: bytes still pending are lost unless finish was
    // called first.
    ~FileSink() {
        if (gzip_) deflateEnd(&stream_);
    }

    // False tells the process layer to refuse further output; the reason is then in error().
    bool take(std::string_view piece) {
        if (error_) return false;
        return gzip_ ? deflate_piece(piece, Z_NO_FLUSH) : buffer(piece);
    }
    // Completes the gzip stream and writes what is buffered.
    bool finish() {
        if (error_) return false;
        if (gzip_ && !deflate_piece({}, Z_FINISH)) return false;
        return flush();
    }
    [[nodiscard]] const std::optional<std::string>& error() const { return error_; }

private:
    // Gathers small pieces into writes of up to 8,192 bytes. With 8,000 pending and 500 arriving,
    // the 8,000 are written first and the 500 kept. A piece of 8,192 or more goes straight to the
    // file, and order holds because anything pending has been flushed by then.
    bool buffer(std::string_view bytes) {
        if (pending_.size() + bytes.size() > write_buffer && !flush()) return false;
        if (bytes.size() >= write_buffer) return write_all(bytes);
        pending_.append(bytes);
        return true;
    }
    bool flush() {
        const bool written = write_all(pending_);
        // Cleared after a failed write as well; error_ is set by then, so take and finish accept
        // nothing more.
        pending_.clear();
        return written;
    }
    bool write_all(std::string_view bytes) {
        while (!bytes.empty()) {
            // write may take only part of the bytes, so the loop goes on with the remainder; a
            // signal's interruption is no error and is tried again.
            const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error_ = std::error_code(errno, std::generic_category()).message();
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    bool deflate_piece(std::string_view piece, int mode) {
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
        stream_.avail_in = static_cast<uInt>(piece.size());
        char out[65'536];
        int status = Z_OK;
        // A full output block means deflate may hold more, so it is called again. If the input
        // ended exactly at the block's edge, that extra call yields nothing and returns
        // Z_BUF_ERROR, which is harmless and ends the loop. With Z_FINISH the loop runs until
        // Z_STREAM_END, when the gzip trailer is out.
        do {
            stream_.next_out = reinterpret_cast<Bytef*>(out);
            stream_.avail_out = sizeof out;
            status = deflate(&stream_, mode);
            if (status == Z_STREAM_ERROR) {
                error_ = "the compressor failed";
                return false;
            }
            if (!buffer(std::string_view(out, sizeof out - stream_.avail_out))) return false;
        } while (stream_.avail_out == 0 || (mode == Z_FINISH && status != Z_STREAM_END));
        return true;
    }

    util::UniqueFd fd_;
    bool gzip_;
    z_stream stream_{};
    std::string pending_;
    // The reason of the failure; once set, take and finish refuse to go on.
    std::optional<std::string> error_;
};

}  // namespace

AppResult<std::filesystem::path> find_tool(const std::optional<std::filesystem::path>& shipped,
                                           model::DatabaseEngine engine, ToolKind kind) {
    const Engine info = engine_of(engine);
    if (info.family.empty()) return std::unexpected(AppError::sync(fmt::format("{} needs no tool.", info.label)));
    const std::string_view tool = kind == ToolKind::query ? info.query_tool : info.dump_tool;
    if (auto found = locate(shipped, info.family, tool)) return std::move(*found);
    // Nothing usable was found anywhere. If the shipped file is nevertheless there, it failed its
    // start probe, and the message says so instead of calling it missing.
    if (shipped)
        for (const auto& candidate : candidates(*shipped, info.family, tool))
            if (usable(candidate))
                return std::unexpected(AppError::sync(
                    fmt::format("The {} that comes with K-EL Secure Data cannot start on this computer{}. Install "
                                "the {} client tools here, or update the system.",
                                tool, "", info.label)));
    return std::unexpected(AppError::sync(fmt::format(
        "{} ({}) was not found. Reinstall K-EL Secure Data, or install the {} client tools on this computer.", tool,
        info.label, info.label)));
}

// A tool below the environment's folder or the shipped one must pass the start probe, so one that
// cannot run here gives way to the next. An installed tool is taken on its file alone.
std::optional<std::filesystem::path> locate(const std::optional<std::filesystem::path>& shipped,
                                            std::string_view family, std::string_view tool) {
    std::vector<std::filesystem::path> roots;
    if (const char* named = std::getenv("KEL_DBTOOLS_DIR"); named != nullptr && *named != '\0') roots.emplace_back(named);
    if (shipped) roots.push_back(*shipped);
    for (const auto& root : roots)
        for (const auto& candidate : candidates(root, family, tool))
            if (usable(candidate) && starts(candidate)) return candidate;
    return locate_installed(family, tool);
}

std::optional<std::filesystem::path> locate_installed(std::string_view family, std::string_view tool,
                                                      std::string_view except) {
    std::vector<std::filesystem::path> dirs;
    if (const char* path = std::getenv("PATH"); path != nullptr) {
        std::string_view rest(path);
        while (!rest.empty()) {
            // Empty entries are skipped, so "/a::/b" gives /a and /b; a shell would read the gap
            // as the current folder.
            const auto colon = rest.find(':');
            if (const auto dir = rest.substr(0, colon); !dir.empty()) dirs.emplace_back(dir);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    // Debian-style systems keep each PostgreSQL version in its own folder outside PATH. PATH still
    // goes first, then the newest version.
    if (family == "postgresql")
        for (auto& dir : version_dirs("/usr/lib/postgresql")) dirs.push_back(std::move(dir));
    dirs.emplace_back("/usr/local/bin");
    dirs.emplace_back("/usr/bin");
    for (const auto& dir : dirs) {
        const auto candidate = dir / tool;
        // except is compared as text, so another spelling of the same path or a link to it is not
        // excluded.
        if (usable(candidate) && candidate.string() != except) return candidate;
    }
    return std::nullopt;
}

process::Command command(const std::filesystem::path& tool) {
    process::Command out;
    out.program = tool;
    // The prefixes of the variables through which these tools take settings from the environment,
    // such as PGHOST or MYSQL_PWD, which could otherwise compete with the plan's own values.
    out.drop_prefixes = {"PG", "MYSQL", "SQLCMD", "MONGO"};
    out.drop_any_case = true;
    return out;
}

process::Command command(const std::filesystem::path& tool, const ToolCredentials& credentials,
                         const std::vector<std::string>& args) {
    process::Command out = command(tool);
    out.env = credentials.env;
    // The credentials' arguments must stay in front: the MySQL tools accept --defaults-extra-file
    // only as their first option.
    out.args = credentials.args;
    out.args.insert(out.args.end(), args.begin(), args.end());
    return out;
}

// Takes the first word that begins with a digit and has a dot, after dropping any leading v:
// "pg_dump (PostgreSQL) 16.4" gives "pg_dump 16.4". "Ver" becomes "er" and is passed over. Without
// such a word the tool's name stands alone.
std::string version_text(const std::filesystem::path& tool, std::string_view output) {
    const std::string name = tool.stem().string();
    std::string_view rest = output;
    constexpr std::string_view blanks = " \t\r\n\f\v";
    while (!rest.empty()) {
        const auto start = rest.find_first_not_of(blanks);
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        std::string_view word = rest.substr(0, rest.find_first_of(blanks));
        rest.remove_prefix(word.size());
        while (word.starts_with('v') || word.starts_with('V')) word.remove_prefix(1);
        if (word.empty() || word[0] < '0' || word[0] > '9' || !word.contains('.')) continue;
        while (word.ends_with(',') || word.ends_with(';')) word.remove_suffix(1);
        return fmt::format("{} {}", name, word);
    }
    return name;
}

namespace {

std::optional<process::Result> version_output(const std::filesystem::path& tool) {
    process::Command probe = command(tool);
    probe.args = {"--version"};
    process::Options options;
    options.limit = std::chrono::seconds(60);
    options.keep_stdout_tail = 65'536;
    options.keep_stderr_tail = 65'536;
    auto ran = process::run(probe, options);
    // The exit code is not looked at; whatever the tool printed is still of use to the callers.
    if (!ran || ran->timed_out) return std::nullopt;
    return std::move(*ran);
}

}  // namespace

std::string tool_version(const std::filesystem::path& tool) {
    const auto ran = version_output(tool);
    if (!ran) return version_text(tool, "");
    return version_text(tool, util::utf8_lossy(ran->out) + util::utf8_lossy(ran->err));
}

// A probe that fails reads as false, so tool_credentials then writes the MySQL form of the TLS
// option.
bool is_mariadb(const std::filesystem::path& mysqldump) {
    const auto ran = version_output(mysqldump);
    return ran && util::utf8_lossy(ran->out).contains("MariaDB");
}

// An error result means the process layer failed, for instance at starting the tool. Trouble after
// that, or with opening the dump file, comes back as a ToolOutput whose lines say what happened.
AppResult<ToolOutput> run(const process::Command& command, const Sink& sink,
                          std::chrono::steady_clock::duration limit, const std::optional<rclone::Cancel>& cancel) {
    ToolOutput out;
    std::vector<std::string> own;
    std::optional<FileSink> file;
    std::string memory;
    const std::filesystem::path* target = nullptr;
    if (const auto* plain = std::get_if<ToFile>(&sink)) target = &plain->path;
    if (const auto* packed = std::get_if<ToGzipFile>(&sink)) target = &packed->path;
    if (target != nullptr) {
        // Owner-only: a dump holds the whole database.
        util::UniqueFd fd(::open(target->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) {
            out.lines.push_back(fmt::format("could not write the dump: {}",
                                            std::error_code(errno, std::generic_category()).message()));
            return out;
        }
        file.emplace(std::move(fd), std::holds_alternative<ToGzipFile>(sink));
    }

    process::Options options;
    options.cancel = cancel;
    options.limit = limit;
    options.keep_stderr_tail = 0;
    options.on_stderr_line = [&out](std::string_view line) {
        auto kept = error_line(line);
        if (!kept) return;
        // Keeps the latest lines: once the limit is reached, the oldest one makes room.
        if (out.lines.size() == max_kept_lines) out.lines.erase(out.lines.begin());
        out.lines.push_back(std::move(*kept));
    };
    options.on_stdout = [&](std::string_view piece) {
        // Counts what the tool produced, before compression, so it differs from the size of a gzip
        // file.
        out.bytes += piece.size();
        if (file) return file->take(piece);
        // The cap is tested before the piece is added, so the text may end up longer by part of
        // one piece. Returning true past the cap lets the tool run to its end.
        if (memory.size() < memory_cap) memory.append(piece);
        return true;
    };
    auto ran = process::run(command, options);
    if (!ran) {
        if (ran.error().kind == process::Failure::Kind::start)
            return std::unexpected(AppError::sync(fmt::format("Could not start the database tool: {}", ran.error().text)));
        return std::unexpected(AppError::io(ran.error().text));
    }
    // Only output that came through to its end is completed; after a cancel or timeout the gzip
    // stream stays without its trailer. The result can be dropped here because the next line reads
    // the sink's error.
    if (file && !ran->stdout_refused && !ran->cancelled && !ran->timed_out) static_cast<void>(file->finish());
    if (file && file->error()) own.push_back(fmt::format("could not write the dump: {}", *file->error()));
    out.stdout_text = util::utf8_lossy(memory);
    out.cancelled = ran->cancelled;
    out.lines.insert(out.lines.end(), own.begin(), own.end());
    if (ran->timed_out) out.lines.emplace_back("the tool did not finish in time");
    // A clean exit alone is not enough: the lines are judged too, after the write failure and the
    // timeout have been added to them.
    out.ok = ran->clean_exit && !ran->cancelled && !ran->timed_out && ToolOutput::errors_ok(out.lines);
    return out;
}

// Host and user are trimmed, the password is used exactly as given, and an empty one counts as
// none. A private file made here moves into the result, so its ownership passes to the caller with
// the credentials.
AppResult<ToolCredentials> tool_credentials(const std::filesystem::path& work_dir, const model::DatabaseSource& source,
                                            const std::optional<std::string>& secret,
                                            const std::filesystem::path& tool) {
    const std::string host(util::trim(source.host));
    const std::string user(util::trim(source.user));
    const std::string port = std::to_string(source.port);
    const bool has_password = secret && !secret->empty();
    using model::TlsMode;
    // Option files hold one value a line: a line break would start an option of its own.
    if (source.engine != model::DatabaseEngine::postgres &&
        (util::has_control_chars(host) || util::has_control_chars(user) ||
         util::has_control_chars(source.auth_database) || (has_password && util::has_control_chars(*secret))))
        return std::unexpected(AppError::sync(
            "The server address, user name and password cannot contain line breaks or other control characters."));
    ToolCredentials out;
    switch (source.engine) {
        case model::DatabaseEngine::postgres: {
            // -w forbids a password prompt, so a missing password fails at once instead of leaving
            // an unattended run waiting.
            out.args = {"-h", host, "-p", port, "-U", user, "-w"};
            // Indexed by the value of TlsMode, as are the two MySQL tables below; a change in the
            // order or number of its modes must be made in all three.
            constexpr std::array<std::string_view, 4> modes{"disable", "prefer", "require", "verify-full"};
            out.env = {{"PGSSLMODE", std::string(modes[static_cast<std::size_t>(source.tls)])},
                       {"PGCONNECT_TIMEOUT", "20"},
                       {"PGAPPNAME", "kel-data"}};
            if (has_password) out.env.emplace_back("PGPASSWORD", *secret);
            return out;
        }
        case model::DatabaseEngine::mysql: {
            // The two families spell TLS differently, and an option the client does not know in
            // the file makes it stop. This starts the tool once per call.
            const bool mariadb = is_mariadb(tool);
            std::string text = fmt::format("[client]\nhost={}\nport={}\nuser={}\n", ini_value(host), port, ini_value(user));
            if (has_password) text += fmt::format("password={}\n", ini_value(*secret));
            constexpr std::array<std::string_view, 4> mysql_lines{"ssl-mode=DISABLED\n", "ssl-mode=PREFERRED\n",
                                                                  "ssl-mode=REQUIRED\n", "ssl-mode=VERIFY_IDENTITY\n"};
            constexpr std::array<std::string_view, 4> mariadb_lines{"skip-ssl\n", "", "ssl\n",
                                                                    "ssl\nssl-verify-server-cert\n"};
            text += (mariadb ? mariadb_lines : mysql_lines)[static_cast<std::size_t>(source.tls)];
            auto file = private_file(work_dir, "mysql-", text);
            if (!file) return std::unexpected(file.error());
            out.args = {fmt::format("--defaults-extra-file={}", file->path().string())};
            out.file.emplace(std::move(*file));
            return out;
        }
        case model::DatabaseEngine::mongodb: {
            out.args = {"--host", host, "--port", port};
            // Without a user no login options are given, and a password is ignored.
            if (!user.empty()) {
                const std::string auth(util::trim(source.auth_database));
                out.args.insert(out.args.end(),
                                {"--username", user, "--authenticationDatabase", auth.empty() ? "admin" : auth});
                if (has_password) {
                    // The password travels in a config file, so it does not appear among the
                    // process's arguments.
                    auto file = private_file(work_dir, "mongo-", fmt::format("password: {}\n", yaml_value(*secret)));
                    if (!file) return std::unexpected(file.error());
                    out.args.push_back(fmt::format("--config={}", file->path().string()));
                    out.file.emplace(std::move(*file));
                }
            }
            // Require asks for encryption and accepts any certificate and host name; verify leaves
            // the tool's own checks on. The other modes add no option.
            if (source.tls == TlsMode::require)
                out.args.insert(out.args.end(), {"--ssl", "--sslAllowInvalidCertificates", "--sslAllowInvalidHostnames"});
            if (source.tls == TlsMode::verify) out.args.emplace_back("--ssl");
            return out;
        }
        case model::DatabaseEngine::sqlserver:
            break;
    }
    return out;
}

}  // namespace syncjobs::dumps
