/*
 * Connects to a MySQL or MariaDB server, asks for its version and database names, and closes the
 * connection again when the check returns. check turns the TLS mode into an ordered list of
 * candidates, builds the options for each and tries them until one connects or an error ends the
 * search. Both queries then run on that one connection, and their raw answers pass through
 * version_label and user_databases. Failures travel as ClientError values, whose from_server and
 * timed_out flags decide whether another candidate is tried and how the message reads.
 */
#include "syncjobs/databases/mysql.hpp"

#include <mysql.h>

#include <chrono>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "util/text.hpp"

namespace syncjobs::mysql {

namespace {

// Used both as the library's timeout and as the threshold in error_of, so a client failure counts
// as a timeout only while the two agree.
constexpr unsigned limit_seconds = 30;

struct Closer {
    void operator()(MYSQL* handle) const { mysql_close(handle); }
};
using Handle = std::unique_ptr<MYSQL, Closer>;

struct ResultFree {
    void operator()(MYSQL_RES* result) const { mysql_free_result(result); }
};

// Must run while the handle is still open and before another call on it, because number and text
// are read from the handle. A timeout is inferred from elapsed time: a client failure after 31
// seconds counts as one, the same failure after 2 seconds does not. A server error never does,
// however late it comes.
ClientError error_of(MYSQL* handle, std::chrono::steady_clock::time_point started) {
    const unsigned number = mysql_errno(handle);
    ClientError out;
    // Server errors are numbered below 2000; the client library's own from 2000 on.
    out.from_server = number != 0 && number < 2000;
    out.text = std::string(util::trim(mysql_error(handle)));
    out.timed_out = !out.from_server && std::chrono::steady_clock::now() - started >= std::chrono::seconds(limit_seconds);
    return out;
}

std::expected<Handle, ClientError> connect(const Options& options) {
    // mysql_init would set up the library by itself, but not in a thread-safe way, so the first
    // connection does it under a once_flag.
    static std::once_flag library;
    std::call_once(library, [] { mysql_library_init(0, nullptr, nullptr); });
    Handle handle(mysql_init(nullptr));
    if (!handle) return std::unexpected(ClientError{false, "out of memory", false});
    const unsigned seconds = limit_seconds;
    mysql_optionsv(handle.get(), MYSQL_OPT_CONNECT_TIMEOUT, &seconds);
    mysql_optionsv(handle.get(), MYSQL_OPT_READ_TIMEOUT, &seconds);
    mysql_optionsv(handle.get(), MYSQL_OPT_WRITE_TIMEOUT, &seconds);
    // Never the option files of this computer's user: the plan's settings alone.
    const my_bool on = 1;
    const my_bool off = 0;
    if (options.tls != Tls::none) {
        mysql_optionsv(handle.get(), MYSQL_OPT_SSL_ENFORCE, &on);
        mysql_optionsv(handle.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, options.tls == Tls::verified ? &on : &off);
    }
    const auto started = std::chrono::steady_clock::now();
    // A null pointer stands for no password; the text stays owned by options, which outlives the
    // call.
    const char* password = options.password ? options.password->c_str() : nullptr;
    if (mysql_real_connect(handle.get(), options.host.c_str(), options.user.c_str(), password, nullptr, options.port,
                           nullptr, 0) == nullptr)
        return std::unexpected(error_of(handle.get(), started));
    return handle;
}

// Returns the first field of each row. The whole result is stored on the client before the loop,
// so a null row there means the end of the data. A statement that yields no result set takes the
// error path too.
std::expected<std::vector<std::string>, ClientError> column(MYSQL* handle, std::string_view query) {
    const auto started = std::chrono::steady_clock::now();
    if (mysql_real_query(handle, query.data(), query.size()) != 0) return std::unexpected(error_of(handle, started));
    std::unique_ptr<MYSQL_RES, ResultFree> result(mysql_store_result(handle));
    if (!result) return std::unexpected(error_of(handle, started));
    std::vector<std::string> out;
    while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
        // The lengths belong to the row just fetched, so they are read anew each time round. Using
        // them keeps a value with an embedded zero byte whole.
        const unsigned long* lengths = mysql_fetch_lengths(result.get());
        if (mysql_num_fields(result.get()) == 0 || row[0] == nullptr) continue;
        out.emplace_back(row[0], lengths[0]);
    }
    return out;
}

}  // namespace

// prefer and require give the same encrypted but unchecked level; what sets prefer apart is the
// second candidate that check adds. A value outside the enum falls through to the strictest level.
Tls tls_options(model::TlsMode mode) {
    switch (mode) {
        case model::TlsMode::off:
            return Tls::none;
        case model::TlsMode::prefer:
        case model::TlsMode::require:
            return Tls::unchecked;
        case model::TlsMode::verify:
            return Tls::verified;
    }
    return Tls::verified;
}

// Host and user lose surrounding blanks, the password is kept exactly as given. An empty password
// is treated like a missing one, and port 0 means 3306.
Options options(const model::DatabaseSource& source, const std::optional<std::string>& password, Tls tls) {
    Options out;
    out.host = std::string(util::trim(source.host));
    out.port = source.port == 0 ? 3306 : source.port;
    out.user = std::string(util::trim(source.user));
    if (password && !password->empty()) out.password = *password;
    out.tls = tls;
    return out;
}

std::string version_label(std::string_view version) {
    const std::string_view product = util::to_ascii_lower(version).contains("mariadb") ? "MariaDB" : "MySQL";
    // Everything from the first hyphen on is dropped: "10.11.6-MariaDB-log" becomes "MariaDB
    // 10.11.6". Without a hyphen, find gives npos and the whole text stays.
    return fmt::format("{} {}", product, util::trim(version.substr(0, version.find('-'))));
}

// The comparison is exact and case-sensitive, and the server's order is kept.
std::vector<std::string> user_databases(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& name : names)
        if (name != "information_schema" && name != "performance_schema" && name != "mysql" && name != "sys")
            out.push_back(name);
    return out;
}

AppResult<CheckResult> check(const model::DatabaseSource& source, const std::optional<std::string>& password) {
    std::vector<Tls> candidates{tls_options(source.tls)};
    if (source.tls == model::TlsMode::prefer) candidates.push_back(Tls::none);
    std::optional<Handle> connected;
    std::string last;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        auto attempt = connect(options(source, password, candidates[i]));
        if (attempt) {
            connected.emplace(std::move(*attempt));
            break;
        }
        // A timeout ends the search, since the next candidate could cost the same wait again.
        if (attempt.error().timed_out) {
            last = fmt::format("no answer within {} seconds", limit_seconds);
            break;
        }
        // Overwritten by each failed attempt, so with prefer the user sees the reason of the last
        // one tried.
        last = attempt.error().text;
        // A refused password is not tried again without TLS.
        if (attempt.error().from_server) break;
    }
    if (!connected) return std::unexpected(AppError::sync(fmt::format("Connecting to MySQL failed: {}", last)));

    const auto failed = [](const ClientError& error) {
        if (error.timed_out) return AppError::sync("MySQL did not answer in time.");
        return AppError::sync(fmt::format("MySQL: {}", error.text));
    };
    auto version = column(connected->get(), "SELECT VERSION()");
    if (!version) return std::unexpected(failed(version.error()));
    auto names = column(connected->get(), "SHOW DATABASES");
    if (!names) return std::unexpected(failed(names.error()));
    CheckResult out;
    out.version = version_label(version->empty() ? std::string() : version->front());
    out.databases = user_databases(*names);
    return out;
}

}  // namespace syncjobs::mysql
