// The SQL Server client of this build: FreeTDS's DB-Library over TDS 7.4.
#include <sybdb.h>

#include <mutex>

#include <fmt/format.h>

#include "syncjobs/databases/sqlserver.hpp"
#include "util/text.hpp"

namespace syncjobs::sqlserver {

namespace {

// What the library reported on this thread during one call; its handlers are process-wide.
struct Reported {
    // The error the finished call will return; a server message in it is not replaced by a later
    // library error.
    std::optional<ClientError> error;
    // Borrowed from the caller of query and set only while a statement runs, so it must be cleared
    // before that caller's Wait goes away.
    const Wait* wait = nullptr;
    bool stopped_by_wait = false;
    // Set by wait_over; query gives it precedence over an error recorded during the same call.
    std::optional<Stopped> stop;
};
// The handlers get no pointer to the client that is calling, so they leave their findings here.
// Being thread-local, it keeps statements on different threads from mixing up their errors, but it
// has to be reset before each call.
thread_local Reported reported;

// Cancellation is tested first, so a statement that is both cancelled and past its deadline is
// reported as cancelled.
bool wait_over(const Wait& wait) {
    if (wait.cancel && wait.cancel->is_cancelled()) {
        reported.stop = Stopped::cancelled;
        return true;
    }
    if (std::chrono::steady_clock::now() >= wait.deadline) {
        reported.stop = Stopped::timed_out;
        return true;
    }
    return false;
}

// Called by the library from inside its own functions, for its own errors as opposed to messages
// from the server. INT_CANCEL makes the library call that was running fail, and query or the
// opener then picks up the recorded error.
int on_error(DBPROCESS*, int, int number, int, char* text, char* system_text) {
    // The library's one-second tick while a statement runs: go on waiting unless the wait is over.
    if (number == SYBETIME) return reported.wait != nullptr && wait_over(*reported.wait) ? INT_TIMEOUT : INT_CONTINUE;
    // The library's texts call every server by one product name; to the user it is just the server.
    std::string message = util::replace_all(text != nullptr ? text : "", "Adaptive Server", "the server");
    if (system_text != nullptr && *system_text != '\0') message += fmt::format(" ({})", system_text);
    // The kind is judged on the lowercased text including the system's part, and TLS is tested
    // before the transport codes. A connection failure that mentions "ssl" is therefore of kind
    // tls, which lets connect try its next encryption level.
    const std::string lower = util::to_ascii_lower(message);
    ClientError error;
    const bool transport = number == SYBECONN || number == SYBEFCON || number == SYBEREAD || number == SYBEWRIT;
    error.kind = lower.contains("tls") || lower.contains("ssl") ? ClientError::Kind::tls
                 : transport                                     ? ClientError::Kind::io
                                                                 : ClientError::Kind::protocol;
    error.message = message;
    // The server's own message, when it sent one, says more.
    if (!reported.error || reported.error->kind != ClientError::Kind::server) reported.error = std::move(error);
    return INT_CANCEL;
}

// Receives the messages the server sends. Those above severity 10 are recorded with their number,
// which backup looks at; the return value 0 is what the library expects from a message handler.
int on_message(DBPROCESS*, DBINT number, int, int severity, char* text, char*, char*, int) {
    // Severity 10 and below is information (such as "Changed database context").
    if (severity <= 10) return 0;
    reported.error = ClientError{ClientError::Kind::server, static_cast<int>(number), text != nullptr ? text : ""};
    return 0;
}

// dbinit has to come before any other library call. The handlers and the one-second time setting
// apply to the whole process, so they are installed once, on first use.
void init_library() {
    static std::once_flag once;
    std::call_once(once, [] {
        dbinit();
        dberrhandle(on_error);
        dbmsghandle(on_message);
        // Statements are polled every second so that a cancel or the time limit takes effect.
        dbsettime(1);
    });
}

struct LoginFree {
    void operator()(LOGINREC* login) const { dbloginfree(login); }
};

// Owns one DBPROCESS and closes it on destruction. Copying is deleted because two copies would
// close the same connection twice.
class FreeTdsClient final : public Client {
public:
    explicit FreeTdsClient(DBPROCESS* process) : process_(process) {}
    FreeTdsClient(const FreeTdsClient&) = delete;
    FreeTdsClient& operator=(const FreeTdsClient&) = delete;
    ~FreeTdsClient() override { dbclose(process_); }

    // Sends the statement and goes through its results, keeping rows of the first one that has
    // columns. Outcomes are judged in a fixed order: a stop by the wait, then a failure or
    // recorded error, then the rows.
    QueryResult query(std::string_view statement, const Wait& wait) override {
        reported = Reported{};
        reported.wait = &wait;
        // dbcmd needs a zero-terminated string, which a string_view does not promise.
        const std::string text(statement);
        Rows out;
        bool first = true;
        RETCODE status = dbcmd(process_, text.c_str());
        if (status == SUCCEED) status = dbsqlexec(process_);
        while (status == SUCCEED) {
            const RETCODE result = dbresults(process_);
            if (result == NO_MORE_RESULTS) break;
            if (result != SUCCEED) {
                status = FAIL;
                break;
            }
            const int columns = dbnumcols(process_);
            while (dbnextrow(process_) != NO_MORE_ROWS) {
                // Rows of later results are fetched and dropped, because a result has to be read
                // through before the next one can be reached.
                if (!first || columns == 0) continue;
                std::vector<std::string> row;
                for (int column = 1; column <= columns; ++column) row.push_back(text_of(column));
                out.push_back(std::move(row));
            }
            // A result without columns does not count as the first, so in a batch such as a SET
            // followed by a SELECT the rows of the SELECT are returned.
            if (columns > 0) first = false;
        }
        reported.wait = nullptr;
        if (reported.stop) {
            // Discards what is left of the statement, so that the connection is not stuck on its
            // unread results.
            dbcancel(process_);
            return std::unexpected(*reported.stop);
        }
        // A recorded error fails the call even if the library reported success, so rows read
        // before the error are not returned as if complete.
        if (status != SUCCEED || reported.error)
            return std::unexpected(reported.error.value_or(ClientError{ClientError::Kind::other, 0, "the statement failed"}));
        return out;
    }

private:
    // Columns are counted from 1. Character data is copied unchanged, blanks included, while other
    // types are converted to text by the library and then trimmed. NULL and a failed conversion
    // both come back as an empty string.
    std::string text_of(int column) {
        BYTE* data = dbdata(process_, column);
        const DBINT length = dbdatlen(process_, column);
        if (data == nullptr) return {};
        const int type = dbcoltype(process_, column);
        if (type == SYBCHAR || type == SYBVARCHAR || type == SYBTEXT)
            return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
        // Leaves room for text longer than the binary value: a 4-byte integer gets 4 * 4 + 64 = 80
        // bytes.
        std::string out(static_cast<std::size_t>(length) * 4 + 64, '\0');
        const DBINT converted = dbconvert(process_, type, data, length, SYBCHAR, reinterpret_cast<BYTE*>(out.data()),
                                          static_cast<DBINT>(out.size()));
        if (converted < 0) return {};
        out.resize(static_cast<std::size_t>(converted));
        return std::string(util::trim(out));
    }

    DBPROCESS* process_;
};

}  // namespace

Opener library_opener() {
    return [](const Config& config, std::chrono::steady_clock::duration limit)
               -> std::expected<std::unique_ptr<Client>, std::variant<ClientError, Stopped>> {
        init_library();
        // This library cannot check the server's certificate: a source that asks for the check is not
        // connected without it.
        if (!config.trust_certificate)
            return std::unexpected(ClientError{ClientError::Kind::other, 0,
                                               "certificate checks are not available here; choose Require encryption."});
        // Clears what an earlier call on this thread left behind; otherwise a failed dbopen could
        // return the error of the previous attempt.
        reported = Reported{};
        std::unique_ptr<LOGINREC, LoginFree> login(dblogin());
        if (!login) return std::unexpected(ClientError{ClientError::Kind::other, 0, "out of memory"});
        DBSETLUSER(login.get(), config.user.c_str());
        DBSETLPWD(login.get(), config.password.c_str());
        DBSETLAPP(login.get(), config.application.c_str());
        DBSETLCHARSET(login.get(), "UTF-8");
        DBSETLDBNAME(login.get(), config.database.c_str());
        DBSETLVERSION(login.get(), DBVERSION_74);
        // on and required are treated alike here; only not_supported leaves the encryption request
        // out.
        if (config.encryption != Encryption::not_supported) DBSETLENCRYPT(login.get(), TRUE);
        dbsetlogintime(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
        // With an instance the name is "db1\SQLEXPRESS" and the port is not used; otherwise it is
        // "db1:1433".
        const std::string server = config.instance ? fmt::format("{}\\{}", config.host, *config.instance)
                                                   : fmt::format("{}:{}", config.host, config.port);
        const auto started = std::chrono::steady_clock::now();
        DBPROCESS* process = dbopen(login.get(), server.c_str());
        if (process == nullptr) {
            // dbopen signals every failure with a null pointer, so a timeout is recognised by the
            // time that passed.
            if (std::chrono::steady_clock::now() - started >= limit) return std::unexpected(Stopped::timed_out);
            return std::unexpected(
                reported.error.value_or(ClientError{ClientError::Kind::io, 0, "could not resolve to any address"}));
        }
        return std::make_unique<FreeTdsClient>(process);
    };
}

}  // namespace syncjobs::sqlserver
