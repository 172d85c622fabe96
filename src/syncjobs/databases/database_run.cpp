/*
 * Dumps the databases of a plan, sends the dumps to its destination and deletes older ones there.
 * back_up_databases leads the run: dumps::dump writes the files and describes them in a DumpSet,
 * the encrypted engine or store_dumps takes that set, and the local files are cleaned up last.
 * store_dumps resolves the destination and lets store_dumps_with copy, verify and only then
 * expire. Two files beside the staging folder last between runs: the record of the folder name
 * given to each database, and the journal of dumps sent but not yet verified.
 */
#include "syncjobs/databases/database_run.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include <fmt/format.h>

#include "credentials/private_file.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "syncjobs/databases/database_check.hpp"
#include "syncjobs/databases/dump_tools.hpp"
#include "syncjobs/rclone/private_copies.hpp"
#include "syncjobs/runs/service.hpp"
#include "util/text.hpp"

namespace syncjobs {

namespace {

constexpr std::string_view log_target = "kel_data_lib::syncjobs::dumps";

using model::RunStatus;

// A file that cannot be opened reads as empty text, which the callers treat as holding nothing.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stems the record keeps by database name; an unreadable record keeps none.
std::map<std::string, std::string> read_stems(const std::filesystem::path& record) {
    std::map<std::string, std::string> out;
    std::error_code error;
    // An empty path means that the caller keeps no record; a record not written yet is no error
    // either.
    if (record.empty() || !std::filesystem::exists(record, error)) return out;
    auto parsed = json::parse_strict(read_text(record));
    if (!parsed || !parsed->is_object()) return out;
    // An entry whose value is not text is left out alone, so the others still count.
    for (const auto& [name, stem] : parsed->items())
        if (stem.is_string()) out[name] = stem.get<std::string>();
    return out;
}

// Writes the record when the stems of names differ from what it knows.
AppResult<void> keep_stems(const std::filesystem::path& path, std::map<std::string, std::string> known,
                           const std::vector<std::string>& names, const std::vector<std::string>& stems) {
    // known is this function's own copy, and names and stems must have the same length, with
    // stems[i] belonging to names[i]. Databases absent from names keep their entries, so leaving
    // one out of a run does not lose its folder name. A newcomer starts as empty text through
    // operator[], differs from its stem and so marks the record as changed.
    bool changed = false;
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto& kept = known[names[i]];
        if (kept != stems[i]) {
            kept = stems[i];
            changed = true;
        }
    }
    // An unchanged record is not rewritten, so a usual run does not touch the file.
    if (!changed || path.empty()) return {};
    json::Ordered record = json::Ordered::object();
    for (const auto& [name, stem] : known) record[name] = stem;
    auto written = credentials::write_private_file(path, record.dump());
    if (!written) return std::unexpected(written.error());
    return {};
}

// rclone's exit status for a folder that is not there.
constexpr int rclone_missing = 3;

// A folder's mark is no dump: it does not count as a copied file.
bool is_mark(std::string_view object) {
    // For "app/x" the slash is at 3 and the test starts at 4. Without a slash rfind gives npos,
    // and npos + 1 wraps to 0, so a bare name is tested from its start.
    return object.substr(object.rfind('/') + 1).starts_with(dumps::mark_prefix);
}

// Where the folders given to the databases of this plan destination are recorded.
std::filesystem::path stems_record_of(const RunContext& context) {
    // The record is a sibling of the staging folder, since that folder is prepared anew and
    // cleaned up with each run while the record must last: a staging folder named 7 gives
    // 7.dump-stems in the same parent.
    const auto staging = context.service->staging_dir(context.job.id, context.target.id);
    return staging.parent_path() / (staging.filename().string() + ".dump-stems");
}

// Deletes the dumps a journal names at the destination; true when every one went.
bool delete_journaled(runner::Runner& runner, const std::filesystem::path& journal, std::string_view destination) {
    // One failed deletion does not stop the others. A journal that yields no path, such as one
    // written for another destination, leaves this true, so the caller may drop it.
    bool all = true;
    for (const auto& path : journal_paths(read_text(journal), destination)) {
        auto removed = runner.call({"deletefile", "--use-json-log", path}, std::chrono::seconds(600), nullptr);
        if (removed && removed->success) logging::info(log_target, "Removed {}, which a copy left unverified", path);
        else all = false;
    }
    return all;
}

}  // namespace

// The destination comes first so that journal_paths can tell whether the list belongs to the place
// it is about to delete from; each path then takes one line.
std::string dump_journal(std::string_view destination, const std::vector<std::string>& paths) {
    std::string out = std::string(destination) + "\n";
    for (const auto& path : paths) out += path + "\n";
    return out;
}

// With destination r:b and the lines r:b, r:b/app/a.dump and s:c/x, the first line matches and is
// dropped, the second is returned, and the third is erased because it does not start with r:b.
std::vector<std::string> journal_paths(std::string_view text, std::string_view destination) {
    std::vector<std::string> lines;
    for (std::string_view rest = text; !rest.empty();) {
        const std::string_view line = rest.substr(0, rest.find('\n'));
        // The last line may lack its line feed; line.size() + 1 is then one more than what is
        // left, and min keeps remove_prefix within the text.
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        if (!line.empty()) lines.emplace_back(line);
    }
    // After a plan has moved to another destination, an old journal names nothing, so its paths
    // are not deleted through the new remote.
    if (lines.empty() || lines.front() != destination) return {};
    lines.erase(lines.begin());
    // Only the dumps under this destination: a damaged journal never names anything else.
    std::erase_if(lines, [&](const std::string& path) {
        // The prefix alone is not enough: destination/../other starts with the destination and yet
        // lies outside it.
        return !path.starts_with(destination) || path.contains("/../") || path.ends_with("/..");
    });
    return lines;
}

namespace dumps {

namespace {

// A size that cannot be read counts as 0 and does not fail the dump; it only goes into the byte
// totals of the run.
std::uint64_t size_of(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

// A tool that writes its own file gets one that is owner-only from the start.
AppResult<void> private_target(const std::filesystem::path& path) {
    // The file is made under a temporary name and renamed within the same folder, so the final
    // name appears with its narrow permissions already set and the rename never crosses a file
    // system. The tool then opens a file that exists instead of creating one with default
    // permissions.
    auto made = private_file(path.parent_path(), ".new-", "");
    if (!made) return std::unexpected(made.error());
    std::error_code error;
    std::filesystem::rename(made->path(), path, error);
    if (error) return std::unexpected(AppError::from_io(error));
    return {};
}

// Dumps one database with the tool; the file is then owner-only whatever the tool did.
AppResult<ToolOutput> run_tool(const process::Command& child, const Sink& sink, const std::filesystem::path& file,
                               const DumpRequest& request) {
    auto ran = run(child, sink, dump_limit, request.cancel);
    // Done before the result is looked at, so a partial file left by a failed or cancelled tool is
    // narrowed too. The return value is ignored, because there may be no file after a failure.
    static_cast<void>(::chmod(file.c_str(), 0600));
    return ran;
}

// The dump program in use with its version text. Both are replaced together, so that the version
// reported belongs to the program that made the dumps. For SQL Server both stay empty.
struct Tools {
    std::filesystem::path path;
    std::string version;
};

// pg_dump writes each file itself in its custom format (-Fc), so what ToMemory collects is not the
// dump. tool is a reference because a switch to another pg_dump has to hold for the databases that
// follow; otherwise each of them would fail once before its second try.
AppResult<void> dump_postgres(const DumpRequest& request, Tools& tool, const ToolCredentials& credentials,
                              const std::vector<std::string>& names, const std::vector<std::string>& stems,
                              DumpSet& set) {
    if (auto fresh = fresh_dir(request.staging); !fresh) return fresh;
    for (std::size_t i = 0; i < names.size(); ++i) {
        request.phase(fmt::format("Dumping {}", names[i]));
        const auto file = request.staging / (stems[i] + ".dump");
        if (auto made = private_target(file); !made) return made;
        // The arguments are built for a given program, so a second pg_dump gets exactly the same
        // ones.
        const auto build = [&](const std::filesystem::path& program) {
            return command(program, credentials, {"-Fc", "-f", file.string(), pg_dbname_arg(names[i])});
        };
        auto ran = run_tool(build(tool.path), ToMemory{}, file, request);
        if (!ran) return std::unexpected(ran.error());
        // pg_dump refuses a server of a newer major version than its own with this message. It is
        // the one failure that another installed pg_dump may cure, so others are reported without
        // a second try.
        const bool mismatch = std::ranges::any_of(
            ran->lines, [](const std::string& line) { return line.contains("server version mismatch"); });
        if (!ran->ok && mismatch && !ran->cancelled) {
            if (auto other = locate_installed("postgresql", "pg_dump", tool.path.string())) {
                // The same file is the target again, so whatever the first program left there is
                // replaced.
                auto again = run_tool(build(*other), ToMemory{}, file, request);
                if (!again) return std::unexpected(again.error());
                if (again->ok) {
                    // Taken over only after a success, so a program that failed as well is not
                    // used for the next database.
                    tool = Tools{*other, tool_version(*other)};
                    set.tool = tool.version;
                }
                // The second result counts even when it failed: the error below is then that of
                // the last program tried. When no other pg_dump is installed, the first error
                // stays.
                ran = std::move(again);
            }
        }
        if (!ran->ok) return std::unexpected(AppError::sync(ran->error(fmt::format("Dumping {}", names[i]))));
        set.files.push_back(DumpFile{names[i], file, "dump", size_of(file), stems[i]});
    }
    return {};
}

// mysqldump writes to standard output and the sink compresses it into the file, unlike the other
// two tools, which write their files themselves; that is why private_target is not called here.
AppResult<void> dump_mysql(const DumpRequest& request, const Tools& tool, const ToolCredentials& credentials,
                           const std::vector<std::string>& names, const std::vector<std::string>& stems, DumpSet& set) {
    if (auto fresh = fresh_dir(request.staging); !fresh) return fresh;
    const bool mariadb = is_mariadb(tool.path);
    for (std::size_t i = 0; i < names.size(); ++i) {
        request.phase(fmt::format("Dumping {}", names[i]));
        const auto file = request.staging / (stems[i] + ".sql.gz");
        // --single-transaction reads InnoDB tables from one snapshot without locking them, and
        // --quick fetches rows one by one instead of holding a whole table in memory. Routines and
        // events are named because mysqldump leaves them out by default. --no-tablespaces spares
        // the account the PROCESS privilege.
        std::vector<std::string> args{"--single-transaction", "--quick",  "--routines",      "--triggers",
                                      "--events",             "--hex-blob", "--no-tablespaces"};
        // MariaDB's program does not know these two options and would stop at them. The first
        // keeps a newer mysqldump from asking for column statistics that older servers lack; the
        // second leaves out the GTID statements that get in the way when restoring to another
        // server.
        if (!mariadb) args.insert(args.end(), {"--column-statistics=0", "--set-gtid-purged=OFF"});
        // After "--" a name is only ever a database, never an option.
        args.insert(args.end(), {"--databases", "--", names[i]});
        const auto child = command(tool.path, credentials, args);
        auto ran = run_tool(child, ToGzipFile{file}, file, request);
        if (!ran) return std::unexpected(ran.error());
        if (!ran->ok) return std::unexpected(AppError::sync(ran->error(fmt::format("Dumping {}", names[i]))));
        set.files.push_back(DumpFile{names[i], file, "sql.gz", size_of(file), stems[i]});
    }
    return {};
}

// mongodump writes the compressed archive itself, so its file is made in advance by
// private_target. With no names it runs once without --db.
AppResult<void> dump_mongodb(const DumpRequest& request, const Tools& tool, const ToolCredentials& credentials,
                             const std::vector<std::string>& names, const std::vector<std::string>& stems,
                             DumpSet& set) {
    if (auto fresh = fresh_dir(request.staging); !fresh) return fresh;
    // Without named databases, one dump of the whole server.
    const std::vector<std::string> labels = names.empty() ? std::vector<std::string>{"all"} : names;
    // Goes in step with labels, so the loop can index both. The label all also becomes the
    // database name in the DumpSet, and storing treats it like any other name.
    const std::vector<std::string> label_stems = names.empty() ? std::vector<std::string>{"all"} : stems;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        request.phase(fmt::format("Dumping {}", labels[i]));
        const auto file = request.staging / (label_stems[i] + ".archive.gz");
        if (auto made = private_target(file); !made) return made;
        std::vector<std::string> args{"--archive=" + file.string(), "--gzip", "--quiet"};
        // names is tested, not labels: the label all must not turn into --db=all, which would look
        // for a database of that name.
        if (!names.empty()) args.push_back("--db=" + names[i]);
        const auto child = command(tool.path, credentials, args);
        auto ran = run_tool(child, ToMemory{}, file, request);
        if (!ran) return std::unexpected(ran.error());
        if (!ran->ok) return std::unexpected(AppError::sync(ran->error(fmt::format("Dumping {}", labels[i]))));
        set.files.push_back(DumpFile{labels[i], file, "archive.gz", size_of(file), label_stems[i]});
    }
    return {};
}

// The server writes the backups, and this computer reads them through its own path to the same
// folder. With server folder D:\backup and local folder /mnt/backup, run_server and run_local are
// the same subfolder seen from the two sides: the server is told the first, and the DumpSet holds
// the second.
AppResult<void> dump_sqlserver(const DumpRequest& request, const std::vector<std::string>& names,
                               const std::vector<std::string>& stems, DumpSet& set) {
    const std::string server_folder(util::trim(request.source.server_folder));
    std::string local_folder(util::trim(request.source.local_folder));
    // Without a local folder, both sides are taken to reach the backup folder by the same path.
    if (local_folder.empty()) local_folder = server_folder;
    const std::string subfolder = sqlserver_subfolder(request.staging);
    const std::filesystem::path run_local = std::filesystem::path(local_folder) / subfolder;
    const std::string run_server = sqlserver_join(server_folder, subfolder);
    // The dumps are not in the staging folder for this engine, so storing and cleaning up must go
    // by set.dir and not by request.staging.
    set.dir = run_local;
    // The server writes here too: the folder keeps the permissions its parent allows.
    if (auto fresh = fresh_dir(run_local, true); !fresh)
        return std::unexpected(AppError::sync(fmt::format(
            "Could not prepare {}: {}. This computer needs write access to the SQL Server backup folder.",
            run_local.string(), fresh.error().text())));
    for (std::size_t i = 0; i < names.size(); ++i) {
        request.phase(fmt::format("Dumping {}", names[i]));
        const std::string name = stems[i] + ".bak";
        // Each database gets a connection of its own, opened just before its backup and let go
        // right after it.
        auto client = sqlserver::connect(request.source, request.secret, request.open_sqlserver);
        if (!client) return std::unexpected(client.error());
        auto done = sqlserver::backup(**client, names[i], sqlserver_join(run_server, name), dump_limit, request.cancel);
        if (!done) return std::unexpected(done.error());
        client->reset();
        const auto local = run_local / name;
        std::error_code error;
        // size_of will not do here: an error must fail the run, since finding the file is the
        // proof that the two folder settings lead to the same place.
        const auto size = std::filesystem::file_size(local, error);
        if (error)
            return std::unexpected(AppError::sync(fmt::format(
                "SQL Server wrote the backup of {}, but this computer cannot read {}. Check that both folders are the "
                "same.",
                names[i], local.string())));
        set.files.push_back(DumpFile{names[i], local, "bak", size, stems[i]});
    }
    return {};
}

// The run's stems, with those of newcomers added to the record before anything is dumped.
AppResult<std::vector<std::string>> stems_for(const DumpRequest& request, const std::vector<std::string>& names) {
    // The known stems go into the choice, so names given in earlier runs are taken into account.
    // With no record path, known is empty and nothing is written; the names then serve this run's
    // files only, and storing picks the folders later.
    const auto known = read_stems(request.stems_record);
    std::vector<std::string> stems = unique_stems(names, known);
    if (auto written = keep_stems(request.stems_record, known, names, stems); !written)
        return std::unexpected(written.error());
    return stems;
}

}  // namespace

// Names are trimmed, empty ones dropped, and of equal names the first is kept in its place: " app
// ", "shop", "", "app" becomes app, shop. Each name left stands for one dump, so a repeated name
// would be dumped twice.
std::vector<std::string> source_databases(const model::DatabaseSource& source) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& name : source.databases) {
        std::string trimmed(util::trim(name));
        // The test for empty text comes first, so an empty name never enters the set.
        if (trimmed.empty() || !seen.insert(trimmed).second) continue;
        out.push_back(std::move(trimmed));
    }
    return out;
}

// Builds a libpq connection string, in which a quoted value escapes quotes and backslashes with a
// backslash: o'neil becomes --dbname=dbname='o\'neil'. Given as a bare name, a database called
// host=x would be read as a connection setting.
std::string pg_dbname_arg(std::string_view database) {
    std::string quoted;
    for (const char c : database) {
        if (c == '\\' || c == '\'') quoted.push_back('\\');
        quoted.push_back(c);
    }
    return fmt::format("--dbname=dbname='{}'", quoted);
}

// Blocking. The tool is looked up first, so a missing one fails before the server is asked. Then
// the names are settled, their stems are recorded, the credentials are prepared, and one function
// per engine fills the set. Any error ends the whole run, also when some databases have already
// been dumped.
AppResult<DumpSet> dump(const DumpRequest& request) {
    DumpSet set;
    set.dir = request.staging;
    set.started = std::chrono::steady_clock::now();
    const auto engine = request.source.engine;
    const bool sqlserver = engine == model::DatabaseEngine::sqlserver;
    Tools tool;
    if (!sqlserver) {
        auto found = find_tool(request.shipped_tools, engine);
        if (!found) return std::unexpected(found.error());
        tool.path = std::move(*found);
    }
    std::vector<std::string> names = source_databases(request.source);
    // MongoDB is left out because an empty list has a meaning there: one dump of the whole server.
    if (names.empty() && engine != model::DatabaseEngine::mongodb) {
        auto info = check(request.tool_dir, request.source, request.shipped_tools, request.secret,
                          request.open_sqlserver);
        if (!info) return std::unexpected(info.error());
        // The server's list goes through source_databases like a typed one, so both get the same
        // trimming and removal of repeats. The request is const, hence the copy.
        model::DatabaseSource listed = request.source;
        listed.databases = std::move(info->databases);
        names = source_databases(listed);
        if (names.empty()) return std::unexpected(AppError::sync("The server has no database to back up."));
    }
    // stems[i] belongs to names[i] from here on, and the dump functions index both with one
    // counter. For a MongoDB source without names both are empty.
    auto given = stems_for(request, names);
    if (!given) return std::unexpected(given.error());
    const std::vector<std::string>& stems = *given;
    ToolCredentials credentials;
    if (!sqlserver) {
        auto made = tool_credentials(request.tool_dir, request.source, request.secret, tool.path);
        if (!made) return std::unexpected(made.error());
        credentials = std::move(*made);
        tool.version = tool_version(tool.path);
        set.tool = tool.version;
    }
    AppResult<void> dumped;
    switch (engine) {
        case model::DatabaseEngine::postgres:
            dumped = dump_postgres(request, tool, credentials, names, stems, set);
            break;
        case model::DatabaseEngine::mysql:
            dumped = dump_mysql(request, tool, credentials, names, stems, set);
            break;
        case model::DatabaseEngine::mongodb:
            dumped = dump_mongodb(request, tool, credentials, names, stems, set);
            break;
        case model::DatabaseEngine::sqlserver:
            dumped = dump_sqlserver(request, names, stems, set);
            break;
    }
    // The set is dropped with the error, but files already written stay on disk until the caller
    // cleans up the staging folder.
    if (!dumped) return std::unexpected(dumped.error());
    return set;
}

}  // namespace dumps

// Blocking; whatever happens, the outcome is told in a RunRecord. The order matters: leftovers of
// an earlier run go first, folders are chosen from a listing, the files are arranged as they shall
// lie at the destination, the journal is written, and then come copying, verifying and expiring.
// From the start of the copy until the dumps are verified or deleted, the journal is what tells a
// later run which files may be cut short.
model::RunRecord store_dumps_with(const StoreRun& run, const dumps::DumpSet& set) {
    const auto failed = [&](std::string text) { return run.record(RunStatus::failed, std::move(text)); };
    const auto progress = [&](std::string phase, const rclone::Stats* stats) {
        if (run.on_progress) run.on_progress(runner::progress_of(run.plan_id, run.run_id, std::move(phase), stats));
    };

    // Dumps that an earlier run sent but never saw verified may be cut short under their real names.
    if (!run.journal.empty()) {
        std::error_code error;
        if (std::filesystem::exists(run.journal, error)) {
            static_cast<void>(delete_journaled(run.runner, run.journal, run.destination));
            std::filesystem::remove(run.journal, error);
        }
    }

    // Whose a folder is, is read at the destination; the record speaks only for folders made before it could be.
    auto listed = run.runner.call({"lsf", "-R", "--max-depth", "2", "--use-json-log", "--include",
                                   fmt::format("/*/{}*", dumps::mark_prefix), run.destination},
                                  std::chrono::seconds(300), nullptr);
    // No result at all ends the run here; a listing that ran but reported a failure is judged
    // below.
    if (!listed) return failed(listed.error().display());
    if (listed->cancelled) return run.record(RunStatus::cancelled, "Cancelled while copying the dumps.");
    // A destination that takes files but may not be listed (a drop box) still gets the dumps, in the folders the
    // record and the stems give, and nothing is expired. Their mark goes too: a folder that turns out to be another
    // plan's then holds a mark not its own, so that plan moves on instead of expiring dumps it never made.
    const bool seen = listed->success || listed->code == rclone_missing;
    // A destination folder that does not exist yet counts as seen and empty, so a first run goes
    // the normal way. The listing is limited to marks one folder down, which is all that parse
    // needs to tell whose folders they are.
    const auto at = listed->success ? dumps::DestinationFolders::parse(util::utf8_lossy(listed->stdout_bytes))
                                    : dumps::DestinationFolders{};
    // folders below follows the order of databases, and so that of set.files: folders[i] is the
    // folder for set.files[i].
    std::vector<std::string> databases;
    for (const auto& file : set.files) databases.push_back(file.database);
    const auto known = read_stems(run.stems_record);
    const std::vector<std::string> folders = seen ? dumps::destination_folders(databases, run.source, at, known)
                                                  : dumps::unique_stems(databases, known);
    // Recorded before anything is sent, so a run that stops halfway has already noted which folder
    // each database was given.
    if (auto kept = keep_stems(run.stems_record, known, databases, folders); !kept)
        return failed(fmt::format("Could not prepare the dumps: {}", kept.error().display()));

    // This tree mirrors what the destination is to receive, one folder per database, so that a
    // single copy and a single check cover all dumps. It lies within set.dir and is cleaned up
    // with it.
    const auto upload = set.dir / ".upload";
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < set.files.size(); ++i) {
        const auto& file = set.files[i];
        const auto folder = upload / folders[i];
        const std::string stored = dumps::stored_name(folders[i], file.ext, run.started_at);
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        // Each step runs only if the one before it worked, so error still holds the first failure
        // when it is tested below.
        if (!error) std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
        // Moving the dump needs no second copy of it on disk. From here on file.path no longer
        // leads to the file, which is why the byte total later uses the size measured while
        // dumping.
        if (!error) std::filesystem::rename(file.path, folder / stored, error);
        if (error) return failed(fmt::format("Could not prepare the dumps: {}", error.message()));
        // The mark travels with the dumps and tells later runs whose folder this is: its name is
        // made from the source, the database and the folder, and its content names the source and
        // the database.
        const std::string mark = dumps::folder_mark(run.source, file.database, folders[i]);
        if (auto marked = credentials::write_private_file(folder / mark, run.source + "\n" + file.database + "\n");
            !marked)
            return failed(fmt::format("Could not prepare the dumps: {}", marked.error().display()));
        // Only the dumps go on this list, not the marks, so a clean-up by the journal leaves the
        // folders marked.
        sent.push_back(remotes::join(remotes::join(run.destination, folders[i]), stored));
    }
    // Written before the first byte is sent: if the program ends during the copy, the next run
    // learns from it which files to delete. When it cannot be written, nothing is sent.
    if (!run.journal.empty())
        if (auto noted = credentials::write_private_file(run.journal, dump_journal(run.destination, sent)); !noted)
            return failed(fmt::format("Could not prepare the dumps: {}", noted.error().display()));
    static_cast<void>(::chmod(upload.c_str(), 0700));
    std::vector<std::string> at_destination;
    for (const auto& folder : folders) at_destination.push_back(remotes::join(run.destination, folder));
    // The folders are made private before the copy, since those that rclone would make get default
    // permissions and the dumps could be read while they arrive. make_private goes over the
    // folders again after the copy, when the files are there.
    if (run.local)
        for (const auto& folder : folders)
            if (auto made = private_copies::private_folder(std::filesystem::path(run.destination) / folder); !made)
                return failed(fmt::format("Could not prepare the dumps: {}", made.error().text()));
    if (run.server)
        if (auto made = run.server->private_folders(at_destination); !made)
            return failed(fmt::format("Could not prepare the dumps: {}", made.error().display()));

    progress("Copying", nullptr);
    std::uint64_t copied_count = 0;
    auto args = copy_args(upload.string(), run.destination, run.bandwidth_kib);
    // rclone then does not ask for each object again after uploading it; the check further down
    // compares the copy.
    if (run.bucket) args.emplace_back("--s3-no-head");
    auto copied = run.runner.call(args, std::nullopt,
                                  [&](const rclone::LogLine& line) {
                                      // A line with statistics only moves the progress on; the
                                      // others are counted by their message. "Multi-thread Copied"
                                      // is what rclone reports for a large file sent in several
                                      // streams.
                                      if (line.stats) progress("Copying", &*line.stats);
                                      else if ((line.msg.starts_with("Copied") || line.msg.starts_with("Multi-thread Copied")) &&
                                               !(line.object && is_mark(*line.object)))
                                          ++copied_count;
                                  });
    if (!copied || !copied->success) {
        // A cut or empty dump must not wait for the next run under its real name, even after a cancel.
        runner::Runner cleaner = run.runner;
        // cleaner is a copy, so the run's own runner keeps its cancel flag. With the flag still
        // set, the deletions would be cancelled like the copy was.
        cleaner.cancel.reset();
        std::error_code ignored;
        // The journal goes only when every dump it names was deleted; otherwise it stays, and the
        // next run tries again.
        if (!run.journal.empty() && delete_journaled(cleaner, run.journal, run.destination))
            std::filesystem::remove(run.journal, ignored);
    }
    if (!copied) return failed(copied.error().display());
    // Tested before success, because a cancelled copy has not succeeded either and would be
    // recorded as failed.
    if (copied->cancelled) return run.record(RunStatus::cancelled, "Cancelled while copying the dumps.");
    if (!copied->success) return failed(copied->error_message("Copying the dumps"));
    // Unseen, the copy cannot be checked, and no dump there is ever expired: what the copy sent whole stays.
    if (!seen && !run.journal.empty()) {
        std::error_code ignored;
        std::filesystem::remove(run.journal, ignored);
    }
    // The privacy step comes after the copy because the files themselves exist only now.
    if (run.local)
        for (const auto& folder : folders) private_copies::make_private(std::filesystem::path(run.destination) / folder);
    if (run.server) run.server->make_private(at_destination);

    auto out = run.record(RunStatus::completed, "");
    // Fewer messages may be counted than files sent: with 2 counted and 3 dumps in the set, the
    // record says 3.
    out.copied_files = std::max<std::uint64_t>(copied_count, set.files.size());
    for (const auto& file : set.files) out.copied_bytes += file.size;
    std::vector<std::string> notes{fmt::format("Copied {} dump file(s) to {}.", set.files.size(),
                                               runner::display_path(run.destination))};

    progress("Verifying", nullptr);
    // With --one-way only the files of the upload tree are looked for at the destination, so older
    // dumps lying there are no differences. The tree must therefore still exist, which is why
    // cleaning up waits until the storing is over.
    std::vector<std::string> check{"check", upload.string(), run.destination, "--one-way", "--use-json-log",
                                   "--log-level", "NOTICE"};
    // Without hashes to compare, equal sizes have to do; a cut dump still shows.
    if (!run.hashes) check.emplace_back("--size-only");
    std::uint64_t mismatches = 0;
    auto checked = run.runner.call(check, std::nullopt, [&](const rclone::LogLine& line) {
        // Only errors that name an object are counted, so a closing summary line does not add to
        // the number.
        if (line.is_error() && line.object) ++mismatches;
    });
    bool verified = false;
    if (!checked) {
        // The copy itself went through, so a check that could not run gives a warning and not a
        // failure. verified stays false, and with it the older dumps stay.
        out.status = RunStatus::warning;
        notes.push_back(fmt::format("Could not verify the copy: {}", checked.error().display()));
    } else if (checked->success) {
        verified = true;
        notes.emplace_back("Verified.");
        std::error_code ignored;
        // The dumps are proven whole; a journal left behind would make the next run delete them.
        if (!run.journal.empty()) std::filesystem::remove(run.journal, ignored);
    } else if (!seen) {
        // What cannot be listed cannot be compared: that is no dump that differs.
        out.status = RunStatus::warning;
        notes.emplace_back("Could not verify the copy: the destination cannot be listed.");
    } else {
        // The journal is left in place, so where there is one the next run deletes these dumps
        // before it sends new ones.
        out.status = RunStatus::warning;
        // The check can fail without an error line that names an object; the record then still
        // shows one mismatch and not none.
        out.verify_mismatches = std::max<std::uint64_t>(mismatches, 1);
        notes.emplace_back("Some dumps did not match after copying; they are made again next run.");
    }

    // Only dumps known to have arrived may take the place of older ones.
    std::uint64_t removed = 0;
    // Both are needed: verified says that the new dumps are whole, and seen that the folders were
    // chosen from what the destination really holds.
    if (verified && seen) {
        progress("Cleaning up", nullptr);
        for (const auto& stem : folders) {
            const std::string folder = remotes::join(run.destination, stem);
            auto listed = run.runner.call({"lsf", "--files-only", "--use-json-log", folder}, std::chrono::seconds(300),
                                          nullptr);
            // A folder that cannot be listed is passed over; its old dumps stay, and the run keeps
            // its status.
            if (!listed || !listed->success) continue;
            std::vector<std::string> names;
            const std::string text = util::utf8_lossy(listed->stdout_bytes);
            for (std::string_view rest = text; !rest.empty();) {
                std::string_view line = rest.substr(0, rest.find('\n'));
                rest.remove_prefix(std::min(rest.size(), line.size() + 1));
                if (line.ends_with('\r')) line.remove_suffix(1);
                if (!line.empty()) names.emplace_back(line);
            }
            // names holds all files directly in the folder, while stem and run.keep decide which
            // of them may go.
            for (const auto& name : dumps::expired(stem, names, run.keep)) {
                const std::string path = remotes::join(folder, name);
                auto deleted = run.runner.call({"deletefile", "--use-json-log", path}, std::chrono::seconds(600), nullptr);
                // A deletion that fails is only logged. The new dumps are in place, and the old
                // one is still there to be listed in a later run.
                if (!deleted) logging::warn(log_target, "Removing {}: {}", path, deleted.error().display());
                else if (!deleted->success)
                    logging::warn(log_target, "{}", deleted->error_message(fmt::format("Removing {}", path)));
                else ++removed;
            }
        }
    }
    if (removed > 0)
        notes.push_back(
            fmt::format("Removed {} old dump(s), keeping the newest {} of each database.", removed, run.keep));
    // Only deletions that worked are counted; dumps removed through a journal are not among them.
    out.deleted_files = removed;
    std::string message;
    // The notes are joined by single spaces, with none before the first: "Copied 2 dump file(s) to
    // ..." is followed by " Verified.".
    for (const auto& note : notes) message += (message.empty() ? "" : " ") + note;
    out.message = std::move(message);
    return out;
}

// Turns the plan's destination into a StoreRun and waits for store_dumps_with on a blocking
// thread. Whatever can fail before the first transfer, a missing rclone engine or a destination
// that cannot be resolved, is recorded here as a failure.
asio::awaitable<model::RunRecord> store_dumps(RunContext& context, const dumps::DumpSet& set) {
    const auto* database = std::get_if<model::DatabaseSource>(&context.job.spec.source.what);
    auto engine = rclone::Engine::available(context.service->data_dir());
    if (!engine) co_return context.failure(engine.error().display());
    auto lookup = place_remote(context.wiring, context.service, *engine, "dst", context.target.destination, true);
    auto destination = co_await std::move(lookup);
    if (!destination) co_return context.failure(destination.error().display());
    // A destination with an OAuth sign-in hands its token to the runner. A token refreshed during
    // the run comes back through the callback below and is saved for the connection, so the new
    // sign-in is not lost when the run ends.
    std::vector<runner::OAuthToken> tokens;
    if (destination->token) tokens.push_back(*destination->token);
    auto service = context.service;
    runner::Runner runner(std::move(destination->config), std::move(tokens), *engine,
                          [service](std::string_view connection_id, std::string_view token) {
                              save_refreshed_sign_in(*service, connection_id, token);
                          },
                          context.cancel);
    // The callbacks in run use this pointer from the blocking thread. context outlives them
    // because the caller waits for this coroutine, and this coroutine waits for the work.
    RunContext* sink = &context;
    // run refers to the local runner and does not copy it, so the runner must live until the work
    // is done.
    StoreRun run{.runner = runner,
                       .destination = destination->path,
                       .hashes = destination->hashes,
                       .keep = context.target.keep,
                       .bandwidth_kib = context.target.bandwidth_kib,
                       .started_at = context.started_at,
                       .plan_id = context.job.id,
                       .run_id = context.run_id,
                       .record = [sink](RunStatus status, std::string text) {
                           if (status == RunStatus::failed) return sink->failure(std::move(text));
                           return sink->record(status, std::move(text));
                       },
                       .on_progress = [sink](const runner::Progress& progress) { sink->report(progress); },
                       .journal = {},
                       .local = context.target.destination.kind() == model::PlaceKind::local,
                       .bucket = context.target.destination.kind() == model::PlaceKind::storage,
                       .server = destination->privacy,
                       .stems_record = stems_record_of(context),
                       .source = database ? dumps::source_key(*database) : std::string()};
    // Buckets and cloud drives take a file whole; every other destination is written in place.
    if (context.target.destination.kind() != model::PlaceKind::storage && !destination->token) {
        const auto staging = context.service->staging_dir(context.job.id, context.target.id);
        // Beside the staging folder and not in it, so the journal survives the clean-up. Where it
        // stays empty, store_dumps_with skips each step that concerns a journal.
        run.journal = staging.parent_path() / (staging.filename().string() + ".dumps-journal");
    }
    // The work gets pointers to run and set and no copies. Both stay valid only because the
    // coroutine is suspended here until the work ends, so it must not be started without waiting
    // for it.
    const StoreRun* inputs = &run;
    const dumps::DumpSet* dumped = &set;
    auto work = [inputs, dumped] { return store_dumps_with(*inputs, *dumped); };
    co_return co_await context.wiring.runtime.blocking(work);
}

// Runs the whole backup of a database source: dump, store, clean up. A failed dump returns early
// after its own clean-up; past that point every path runs on to the clean-up at the end, so the
// dumps do not stay on this computer whether storing worked or not.
asio::awaitable<model::RunRecord> back_up_databases(RunContext& context) {
    const auto* source = std::get_if<model::DatabaseSource>(&context.job.spec.source.what);
    if (source == nullptr) co_return context.failure("This source has no folder to copy.");
    context.progress("Dumping");
    RunContext* sink = &context;
    dumps::DumpRequest request{.source = *source,
                               .secret = context.service->source_secret(context.job.id),
                               .staging = context.service->staging_dir(context.job.id, context.target.id),
                               // The files engine names folders from what the destination holds, when storing.
                               .stems_record = context.target.engine == model::BackupEngine::encrypted
                                                   ? stems_record_of(context)
                                                   : std::filesystem::path(),
                               .tool_dir = context.service->data_dir() / "sync-run",
                               .shipped_tools = context.service->db_tools_dir,
                               .phase = [sink](std::string phase) { sink->progress(std::move(phase)); },
                               .cancel = context.cancel};
    // As in store_dumps, the work reads request through a pointer, which holds because the
    // coroutine waits for it; the staging path is also needed again afterwards.
    const dumps::DumpRequest* inputs = &request;
    auto work = [inputs] { return dumps::dump(*inputs); };
    auto dumped = co_await context.wiring.runtime.blocking(work);
    if (!dumped) {
        // There is no DumpSet after an error, so one that names only the staging folder is made
        // for the clean-up.
        dumps::clean_up(dumps::DumpSet{.dir = request.staging});
        co_return context.failure(dumped.error().display());
    }

    model::RunRecord record;
    if (context.target.engine == model::BackupEngine::encrypted) {
        const auto& encrypted = context.service->ways.encrypted_folder;
        // There is no early return in this case, since the dumps already exist and must still be
        // cleaned up below.
        if (!encrypted) {
            record = context.failure("This kind of backup cannot run in this version of K-EL Secure Data.");
        } else {
            // The dumps are new files each run: the change guard has nothing to judge.
            auto task = encrypted(dumped->dir.string(), context, false);
            record = co_await std::move(task);
        }
    } else {
        auto task = store_dumps(context, *dumped);
        record = co_await std::move(task);
    }
    // The dump summary is put in front only when the dumps were stored; a failed or cancelled run
    // keeps its own message, so the reason stands first.
    if (record.status == RunStatus::completed || record.status == RunStatus::warning)
        record.message = fmt::format("{} {}", dumped->summary(), record.message);
    // Only now may the files go: the copy and the check, or the encrypted engine, have read them
    // from this folder until here.
    dumps::clean_up(*dumped);
    // A SQL Server run leaves its dumps in the server's folder; the run's staging folder goes too.
    if (dumped->dir != request.staging) dumps::clean_up(dumps::DumpSet{.dir = request.staging});
    co_return record;
}

}  // namespace syncjobs
