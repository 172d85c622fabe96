/*
 * Asks a database server for its version and its databases and adds the version of the tool that
 * will dump them. check chooses the way by engine: SQL Server is queried over a client connection,
 * MySQL through its own module, and PostgreSQL and MongoDB by running a command-line tool with
 * credentials prepared in the work folder. Failures come back as errors, so a DatabaseInfo is
 * returned only after the server has answered.
 */
#include "syncjobs/databases/database_check.hpp"

#include "syncjobs/databases/dump_tools.hpp"
#include "syncjobs/databases/mysql.hpp"
#include "util/text.hpp"

namespace syncjobs::dumps {

namespace {

// Bounds each run of psql or mongodump, so a server that does not answer cannot hold the check up
// for longer.
constexpr auto check_limit = std::chrono::seconds(60);

// psql asks both questions in one call, and the version comes first because read_psql_answer takes
// the first record for it. The -X option keeps a user's psqlrc from changing the output. The tool
// version returned is that of pg_dump, which makes the dumps, not that of psql.
AppResult<DatabaseInfo> check_postgres(const std::filesystem::path& work_dir, const model::DatabaseSource& source,
                                       const std::optional<std::filesystem::path>& shipped,
                                       const std::optional<std::string>& secret, const std::filesystem::path& pg_dump) {
    auto psql = find_tool(shipped, source.engine, ToolKind::query);
    if (!psql) return std::unexpected(psql.error());
    auto credentials = tool_credentials(work_dir, source, secret, *psql);
    if (!credentials) return std::unexpected(credentials.error());
    // Records end with a NUL, so a database name holding a line feed stays one name.
    const auto child =
        command(*psql, *credentials,
                {"-d", "postgres", "-X", "-A", "-t", "-0", "-c", "select version()", "-c",
                 "select datname from pg_database where datallowconn and not datistemplate order by 1"});
    auto ran = run(child, ToMemory{}, check_limit, std::nullopt);
    if (!ran) return std::unexpected(ran.error());
    if (!ran->ok) return std::unexpected(AppError::sync(ran->error("Connecting to PostgreSQL")));
    DatabaseInfo out = read_psql_answer(ran->stdout_text);
    out.tool = tool_version(pg_dump);
    return out;
}

// An --archive without a file name goes to standard output; it is collected in memory and dropped,
// since only the tool's success counts. The list of databases stays empty, which is why dump does
// not ask here for the names of a MongoDB source.
AppResult<DatabaseInfo> check_mongodb(const std::filesystem::path& work_dir, const model::DatabaseSource& source,
                                      const std::optional<std::filesystem::path>& shipped,
                                      const std::optional<std::string>& secret) {
    auto mongodump = find_tool(shipped, source.engine, ToolKind::query);
    if (!mongodump) return std::unexpected(mongodump.error());
    auto credentials = tool_credentials(work_dir, source, secret, *mongodump);
    if (!credentials) return std::unexpected(credentials.error());
    const auto child =
        command(*mongodump, *credentials, {"--db", "admin", "--collection", "kel_data_connection_check", "--archive", "--quiet"});
    auto ran = run(child, ToMemory{}, check_limit, std::nullopt);
    if (!ran) return std::unexpected(ran.error());
    if (!ran->ok) return std::unexpected(AppError::sync(ran->error("Connecting to MongoDB")));
    return DatabaseInfo{"MongoDB", {}, tool_version(*mongodump)};
}

AppResult<DatabaseInfo> check_sqlserver(const model::DatabaseSource& source, const std::optional<std::string>& secret,
                                        const sqlserver::Opener& open) {
    auto client = sqlserver::connect(source, secret, open);
    if (!client) return std::unexpected(client.error());
    // SERVERPROPERTY returns a sql_variant, so each value is cast to text. The order of the three
    // columns is the order of the arguments to version_label below.
    auto version = sqlserver::rows(**client,
                                   "SELECT CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(128)), "
                                   "CAST(SERVERPROPERTY('Edition') AS nvarchar(128)), "
                                   "CAST(SERVERPROPERTY('ProductMajorVersion') AS nvarchar(16))");
    if (!version) return std::unexpected(version.error());
    DatabaseInfo out{"SQL Server", {}, ""};
    if (!version->empty()) {
        const auto& row = version->front();
        // A row with fewer columns than expected gives empty text instead of a read past its end.
        const auto at = [&](std::size_t i) { return i < row.size() ? std::string_view(row[i]) : std::string_view(); };
        out.version = sqlserver::version_label(at(0), at(1), at(2));
    }
    // Ids 1 to 4 belong to the system databases master, tempdb, model and msdb; state 0 means the
    // database is online.
    auto names = sqlserver::rows(**client, "SELECT name FROM sys.databases WHERE database_id > 4 AND state = 0 ORDER BY name");
    if (!names) return std::unexpected(names.error());
    for (const auto& row : *names)
        if (!row.empty() && !row.front().empty()) out.databases.push_back(row.front());
    return out;
}

}  // namespace

// Take the records "PostgreSQL 16.2 (Debian 16.2-1) on x86_64", "app" and "shop", each ended by a
// NUL, then a line feed. The first is cut at " on " and then at " (", leaving "PostgreSQL 16.2";
// app and shop become databases; the lone line feed is stripped to nothing and skipped.
DatabaseInfo read_psql_answer(std::string_view output) {
    DatabaseInfo out;
    bool first = true;
    while (!output.empty()) {
        const auto end = output.find('\0');
        std::string_view record = output.substr(0, end);
        // A last record without its NUL is still taken: the whole rest is consumed and the loop
        // ends.
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
        // psql ends its last record with a line feed as well.
        if (first) record = util::trim(record);
        else if (record.ends_with('\n') && output.empty()) record.remove_suffix(1);
        // Blank records are skipped before first is looked at, so the version is the first record
        // that holds text.
        if (util::trim(record).empty()) continue;
        if (first) {
            std::string_view version = record.substr(0, record.find(" on "));
            version = version.substr(0, version.find(" ("));
            out.version = std::string(util::trim(version));
            first = false;
            continue;
        }
        // The name is kept as the server gave it, with its spaces, because it has to match the
        // real database name.
        out.databases.emplace_back(record);
    }
    return out;
}

AppResult<DatabaseInfo> check(const std::filesystem::path& work_dir, const model::DatabaseSource& source,
                              const std::optional<std::filesystem::path>& shipped_tools,
                              const std::optional<std::string>& secret, const sqlserver::Opener& open_sqlserver) {
    // Handled before find_tool, because SQL Server makes its backups itself and has no dump
    // program to look for.
    if (source.engine == model::DatabaseEngine::sqlserver) return check_sqlserver(source, secret, open_sqlserver);
    // A missing dump tool is reported before the server is contacted: a server that answers is of
    // no use if it cannot be dumped.
    auto tool = find_tool(shipped_tools, source.engine, ToolKind::dump);
    if (!tool) return std::unexpected(tool.error());
    switch (source.engine) {
        case model::DatabaseEngine::mysql: {
            auto answer = mysql::check(source, secret);
            if (!answer) return std::unexpected(answer.error());
            return DatabaseInfo{std::move(answer->version), std::move(answer->databases), tool_version(*tool)};
        }
        case model::DatabaseEngine::postgres:
            return check_postgres(work_dir, source, shipped_tools, secret, *tool);
        case model::DatabaseEngine::mongodb:
            return check_mongodb(work_dir, source, shipped_tools, secret);
        // Already answered above; the case is listed so that the switch names this engine too.
        case model::DatabaseEngine::sqlserver:
            break;
    }
    return std::unexpected(AppError::sync("SQL Server needs no tool."));
}

}  // namespace syncjobs::dumps
