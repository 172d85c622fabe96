/*
 * Tests database dumps from naming to the journal, without a database server. Names become file
 * stems, stems become folders at the destination, and dated file names in those folders decide
 * which dumps expire. Tool handling is tested with small shell scripts that play the client
 * programs: they are found, asked for their version, given credentials and run with output to a
 * file, a gzip file or memory. What the folder rules know comes from the destination's listing and
 * from the record passed in.
 */
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "syncjobs/databases/database_check.hpp"
#include "syncjobs/databases/database_run.hpp"
#include "syncjobs/databases/dump_tools.hpp"
#include "syncjobs/databases/dumps.hpp"
#include "syncjobs/databases/mysql.hpp"
#include "test_support.hpp"

namespace {

namespace dumps = syncjobs::dumps;
namespace model = syncjobs::model;
using namespace std::chrono_literals;

// Writes an executable shell script that plays a client tool, so each test chooses its output,
// exit code and running time. The name matters too, as version labels are made from it.
std::filesystem::path tool(const test::TempDir& dir, const std::string& name, const std::string& body) {
    const auto path = dir.path() / name;
    test::write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

std::string gunzip(const std::string& packed) {
    z_stream stream{};
    // 15 is the largest window and the added 16 makes zlib accept only a gzip header, so raw or
    // zlib data fails.
    inflateInit2(&stream, 15 + 16);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    stream.avail_in = static_cast<uInt>(packed.size());
    std::string out;
    char buffer[65536];
    int status = Z_OK;
    // Ends on the stream's end or on any error. Cut-off input cannot hang it: once inflate makes
    // no progress it returns Z_BUF_ERROR, and the caller gets the broken marker.
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    inflateEnd(&stream);
    return status == Z_STREAM_END ? out : "<broken gzip>";
}

TEST(DumpNames, FileStems) {
    // Letters, accented ones included, digits, hyphen, underscore and dot stay; the other
    // characters here and invalid bytes become underscores, and dots at either end are dropped. So
    // ../etc loses its dots and turns into _etc, and a name with nothing left becomes database.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"sales/2024 (EU)", "sales_2024__EU_"}, {"...", "database"},       {"", "database"},
        {".hidden.", "hidden"},                 {"Thư mục", "Thư_mục"},    {"a\nb", "a_b"},
        {"ok-name_1.x", "ok-name_1.x"},         {"bad\xff", "bad_"},        {"../etc", "_etc"},
    };
    for (const auto& [name, stem] : cases) EXPECT_EQ(dumps::file_stem(name), stem) << name;
}

TEST(DumpNames, NamesSharingAStemGetRanks) {
    // Results follow the list, but the plain stem goes by sorted name: the space in "a b" sorts
    // before the underscore, so it gets a_b although it stands second.
    EXPECT_EQ(dumps::unique_stems({"a_b", "a b", "x"}), (std::vector<std::string>{"a_b_2", "a_b", "x"}));
    // A name whose own stem is a rank keeps it; the colliding one takes the next free rank.
    EXPECT_EQ(dumps::unique_stems({"a b", "a_b", "a_b_2"}), (std::vector<std::string>{"a_b", "a_b_3", "a_b_2"}));
}

TEST(DumpNames, ADatabaseKeepsTheStemItWasGiven) {
    struct Case {
        std::vector<std::string> names;
        // Maps a database name to the stem recorded for it earlier.
        std::map<std::string, std::string> known;
        std::vector<std::string> stems;
    };
    // Without the record the first case would come out the other way round, since "a b" sorts
    // first. In the fourth, the newcomer a_b_2 finds its own stem taken and is ranked again,
    // giving a_b_2_2. A recorded stem that is neither the name's own stem nor a proper rank of it
    // is ignored, as with shop for app, ../x and y_02.
    const std::vector<Case> cases{
        // A newcomer sharing the stem takes a rank, wherever it stands in the list.
        {{"a b", "a_b"}, {{"a_b", "a_b"}}, {"a_b_2", "a_b"}},
        {{"a_b", "a b"}, {{"a b", "a_b"}}, {"a_b_2", "a_b"}},
        // A database left out of the list keeps its folder from newcomers.
        {{"a_b"}, {{"a b", "a_b"}}, {"a_b_2"}},
        {{"a b", "a_b", "a_b_2"}, {{"a b", "a_b"}, {"a_b", "a_b_2"}}, {"a_b", "a_b_2", "a_b_2_2"}},
        // A damaged record never hands out another database's folder or a path.
        {{"app", "shop"}, {{"app", "shop"}, {"shop", "shop"}}, {"app", "shop"}},
        {{"x", "y"}, {{"x", "../x"}, {"y", "y_02"}}, {"x", "y"}},
    };
    for (const auto& [names, known, stems] : cases) EXPECT_EQ(dumps::unique_stems(names, known), stems) << names[0];
}

TEST(DumpNames, TheDestinationSaysWhoseAFolderIs) {
    const std::string one = "postgres://127.0.0.1:5432";
    const std::string two = "postgres://127.0.0.1:5433";
    // "folder/" and its mark for the database of a server (one by default).
    const auto marked = [&](const std::string& folder, const std::string& name, const std::string& source = {}) {
        // The folder is part of the mark as well as of the listing line, so a mark copied
        // elsewhere no longer fits.
        return folder + "/\n" + folder + "/" + dumps::folder_mark(source.empty() ? one : source, name, folder) + "\n";
    };
    const auto name_marked = [](const std::string& folder, const std::string& name) {
        return folder + "/\n" + folder + "/" + dumps::name_mark(name) + "\n";
    };
    struct Case {
        const char* what;
        std::vector<std::string> names;
        std::string listing;
        std::map<std::string, std::string> record;
        std::vector<std::string> folders;
        // Empty stands for server one.
        std::string source;
    };
    const std::string both = marked("a_b", "a_b") + marked("a_b_2", "a b");
    // Marks in the listing win over the record, and the record over a fresh choice. In the first
    // two cases a_b is marked for "a_b" and a_b_2 for "a b", so that is the answer even where the
    // record says the reverse. A folder whose owner cannot be told is left alone and the next rank
    // is used: two unmarked folders of a colliding pair push both names on to a_b_3 and a_b_4.
    const std::vector<Case> cases{
        {"a lost record", {"a b", "a_b"}, both, {}, {"a_b_2", "a_b"}},
        {"a damaged record", {"a b", "a_b"}, both, {{"a b", "a_b"}, {"a_b", "a_b_2"}}, {"a_b_2", "a_b"}},
        {"a database no longer listed keeps its folder", {"a b"}, marked("a_b", "a_b"), {}, {"a_b_2"}},
        {"a new destination", {"a_b", "a b"}, "", {}, {"a_b_2", "a_b"}},
        {"a folder marked for two is nobody's", {"x"},
         marked("x", "x") + "x/" + dumps::folder_mark(one, "y", "x") + "\n", {}, {"x_2"}},
        {"a mark in another stem's folder", {"x"}, marked("y", "x"), {}, {"x"}},
        // Folders made before marks: the record speaks for them, or the stem where nothing could share it.
        {"an unmarked folder in the record", {"a b", "a_b"}, "a_b/\na_b_2/\n", {{"a_b", "a_b"}, {"a b", "a_b_2"}},
         {"a_b_2", "a_b"}},
        {"an unmarked folder of one database", {"sales"}, "sales/\n", {}, {"sales"}},
        {"unmarked folders of a collision", {"a b", "a_b"}, "a_b/\na_b_2/\n", {}, {"a_b_3", "a_b_4"}},
        {"an unmarked folder beside a marked rank", {"a_b", "a b"}, "a_b/\n" + marked("a_b_2", "a b"), {},
         {"a_b", "a_b_2"}},
        {"a record naming a path", {"app"}, "app/\nnotes.txt\n", {{"app", "../app"}}, {"app"}},
        // Two servers' databases of one name each have a folder of their own, whatever the records say.
        {"another server's database of the name", {"app"}, marked("app", "app"), {}, {"app_2"}, two},
        {"another server's, recorded", {"app"}, marked("app", "app"), {{"app", "app"}}, {"app_2"}, two},
        {"each server's own", {"app"}, marked("app", "app") + marked("app_2", "app", two), {{"app", "app"}}, {"app_2"},
         two},
        {"the first server's own", {"app"}, marked("app", "app") + marked("app_2", "app", two), {{"app", "app_2"}},
         {"app"}},
        // A folder marked for the name alone: the plan that recorded it keeps it, and then it is marked for its server.
        {"a name's mark in the record", {"app"}, name_marked("app", "app"), {{"app", "app"}}, {"app"}},
        {"a name's mark without the record", {"app"}, name_marked("app", "app"), {}, {"app_2"}},
        {"a name's mark, kept by the first server", {"app"},
         name_marked("app", "app") + "app/" + dumps::folder_mark(one, "app", "app") + "\n", {}, {"app"}},
        {"a name's mark, kept from the second server", {"app"},
         name_marked("app", "app") + "app/" + dumps::folder_mark(one, "app", "app") + "\n", {{"app", "app"}},
         {"app_2"}, two},
        {"a name's mark beside another name's", {"app"},
         name_marked("app", "app") + "app/" + dumps::name_mark("app.") + "\n", {{"app", "app"}}, {"app_2"}},
        // A mark planted in another database's folder (its dumps are app_2-*) never hands it to app.
        {"a mark copied into a rank", {"app"}, marked("app", "app") + "app_2/\napp_2/" +
                                                   dumps::folder_mark(two, "app", "app") + "\n",
         {}, {"app_3"}, two},
        {"a name's mark planted in a rank", {"app"}, marked("app", "app") + name_marked("app_2", "app"), {},
         {"app_3"}, two},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dumps::destination_folders(c.names, c.source.empty() ? one : c.source,
                                             dumps::DestinationFolders::parse(c.listing), c.record),
                  c.folders)
            << c.what;
}

TEST(DumpNames, AServerIsItsEngineHostAndPort) {
    const auto key = [](model::DatabaseEngine engine, std::string host, std::uint16_t port) {
        return dumps::source_key(model::DatabaseSource{.engine = engine, .host = std::move(host), .port = port});
    };
    // The host is trimmed, lowercased and freed of IPv6 brackets, so one server written in several
    // ways keeps one key and its folders.
    EXPECT_EQ(key(model::DatabaseEngine::postgres, " DB.Example.com ", 5432), "postgres://db.example.com:5432");
    EXPECT_EQ(key(model::DatabaseEngine::mysql, "[::1]", 3306), "mysql://::1:3306");
    // The user, the password or the databases chosen do not change whose a folder is.
    model::DatabaseSource other{.engine = model::DatabaseEngine::postgres, .host = "db.example.com", .port = 5432};
    other.user = "backup";
    other.databases = {"app"};
    EXPECT_EQ(dumps::source_key(other), "postgres://db.example.com:5432");
    EXPECT_NE(dumps::folder_mark("postgres://a:1", "app", "app"), dumps::folder_mark("postgres://a:2", "app", "app"));
    EXPECT_NE(dumps::folder_mark("postgres://a:1", "app", "app"), dumps::folder_mark("postgres://a:1", "app", "app_2"));
    // The marks the version before servers wrote, which folders at destinations still hold.
    EXPECT_EQ(dumps::name_mark("app"),
              ".kel-database-a172cedcae47474b615c54d510a5d84a8dea3032e958587430b413538be3f333");
}

TEST(DumpNames, StoredNamesAndTimes) {
    const std::int64_t new_year_eve = 1'735'689'599;  // 2024-12-31 23:59:59 UTC
    EXPECT_EQ(dumps::stored_name("shop", "sql.gz", new_year_eve), "shop-2024-12-31T235959Z.sql.gz");
    EXPECT_EQ(dumps::stored_time("shop", "shop-2024-12-31T235959Z.sql.gz"), new_year_eve);
    // Refused in turn: no extension, no time, no Z, a 31st of February, another stem, and no dot
    // before the extension.
    for (const std::string other : {"shop-2024-12-31T235959Z", "shop-latest.sql.gz", "shop-2024-12-31T235959.sql.gz",
                                    "shop-2024-02-31T235959Z.dump", "shop2-2024-12-31T235959Z.dump", "shop-2024-12-31T235959Zdump"})
        EXPECT_EQ(dumps::stored_time("shop", other), std::nullopt) << other;
}

TEST(DumpNames, ExpiryKeepsTheNewest) {
    const std::vector<std::string> listed{"app-2024-01-03T000000Z.dump", "notes.txt", "app-2024-01-01T000000Z.dump",
                                          "app-2024-01-04T000000Z.dump", "app-2024-01-02T000000Z.dump"};
    // Only the four dated dumps count, so keeping three drops one, and notes.txt is neither
    // counted nor named. The result runs from oldest to newest, whatever the order of the listing.
    EXPECT_EQ(dumps::expired("app", listed, 3), (std::vector<std::string>{"app-2024-01-01T000000Z.dump"}));
    EXPECT_EQ(dumps::expired("app", listed, 2),
              (std::vector<std::string>{"app-2024-01-01T000000Z.dump", "app-2024-01-02T000000Z.dump"}));
    EXPECT_EQ(dumps::expired("app", listed, 0).size(), 4U);
    EXPECT_TRUE(dumps::expired("app", listed, 4).empty());
    // The same second: the name sorting first goes first.
    EXPECT_EQ(dumps::expired("app", {"app-2024-01-01T000000Z.sql.gz", "app-2024-01-01T000000Z.dump"}, 1),
              (std::vector<std::string>{"app-2024-01-01T000000Z.dump"}));
}

TEST(DumpTexts, ErrorLines) {
    // Progress and warnings give nothing, so they cannot be shown as the cause of a failure. The
    // tool's prefix is removed even when repeated: the doubled "pg_dump: error:" leaves
    // "connection failed", without its trailing space.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"  ", std::nullopt},
        {"Processed 1000 rows", std::nullopt},
        {"pg_dump: reading schemas", std::nullopt},
        {"mysqldump: [Warning] Using a password on the command line interface can be insecure.", std::nullopt},
        {"2024 done dumping shop.items (2 documents)", std::nullopt},
        {"pg_dump: error: pg_dump: error: connection failed ", "connection failed"},
        {"mysqldump: Got error: 1049: Unknown database 'x'", "Got error: 1049: Unknown database 'x'"},
        {"pg_dump: dump", "pg_dump: dump"},
    };
    for (const auto& [line, kept] : cases) EXPECT_EQ(dumps::error_line(line), kept) << line;
}

TEST(DumpTexts, OutcomesValuesAndFolders) {
    dumps::ToolOutput out;
    // The text follows a ranking: cancelled beats the tool's lines, and the last line beats the
    // bare sentence.
    EXPECT_EQ(out.error("Dumping app"), "Dumping app failed.");
    out.lines = {"first", "last"};
    EXPECT_EQ(out.error("Dumping app"), "Dumping app failed: last");
    out.cancelled = true;
    EXPECT_EQ(out.error("Dumping app"), "Dumping app was cancelled.");
    EXPECT_FALSE(dumps::ToolOutput::errors_ok({"could not write the dump: No space left on device"}));

    // Each target has its own quoting: an option file wraps the value in double quotes and escapes
    // quotes and backslashes, and a libpq connection string does the same with single quotes. Left
    // unescaped, a quote would end the value early.
    EXPECT_EQ(dumps::ini_value("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(dumps::pg_dbname_arg("it's\\x"), "--dbname=dbname='it\\'s\\\\x'");
    EXPECT_EQ(dumps::sqlserver_join("C:\\Backups\\", "db.bak"), "C:\\Backups\\db.bak");
    EXPECT_EQ(dumps::sqlserver_join("/var/opt/mssql/backup/", "db.bak"), "/var/opt/mssql/backup/db.bak");
    EXPECT_EQ(dumps::sqlserver_subfolder("/data/staging/plan/1a2b"), "kel-data-1a2b");

    dumps::DumpSet set;
    set.tool = "pg_dump 15.18";
    set.files = {dumps::DumpFile{"a", "a.dump", "dump", 1024, "a"}, dumps::DumpFile{"b", "b.dump", "dump", 1024, "b"}};
    // Two files of 1,024 bytes give 2.00 KB. The start is set back from now, so 125 s shows as
    // whole minutes, 2, while 119 s is still told in seconds.
    set.started = std::chrono::steady_clock::now() - 125s;
    EXPECT_EQ(set.summary(), "Dumped 2 database(s) (2.00 KB, pg_dump 15.18) in 2 min.");
    set.started = std::chrono::steady_clock::now() - 119s;
    EXPECT_TRUE(set.summary().ends_with("in 119 s.")) << set.summary();
}

TEST(DumpTexts, PsqlAnswerKeepsNamesWhole) {
    using namespace std::string_literals;
    // Fields are separated by zero bytes, with an empty one after the version; the s suffix keeps
    // those zeros in the string. Newlines are legal in database names, so the one inside
    // "two\nlines" stays and only the final one is removed.
    const auto answer = "PostgreSQL 16.2 (Homebrew) on aarch64-apple-darwin23.2.0, compiled by clang\0\0app\0two\nlines\0postgres\n"s;
    const auto info = dumps::read_psql_answer(answer);
    EXPECT_EQ(info.version, "PostgreSQL 16.2");
    EXPECT_EQ(info.databases, (std::vector<std::string>{"app", "two\nlines", "postgres"}));
}

TEST(DumpTools, VersionTexts) {
    // The label takes its name from the path and its number from the first dotted version in the
    // output, past a leading V and before a comma. A bare 15 has no dot and is left out.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"pg_dump (PostgreSQL) 16.2", "pg_dump 16.2"},
        {"mysqldump  Ver 8.0.36 for macos14.2 on arm64", "pg_dump 8.0.36"},
        {"tool V15.4, more", "pg_dump 15.4"},
        {"no number here 15", "pg_dump"},
    };
    for (const auto& [output, label] : cases) EXPECT_EQ(dumps::version_text("/usr/bin/pg_dump", output), label);
    test::TempDir dir;
    EXPECT_EQ(dumps::tool_version(tool(dir, "mongodump", "echo 'mongodump version: 100.9.4'")), "mongodump 100.9.4");
    // Only standard output is read, and the spelling has to be MariaDB: here the right word goes
    // to standard error and the wrong case to output.
    EXPECT_FALSE(dumps::is_mariadb(tool(dir, "quiet", "echo 'MariaDB' >&2; echo 'mariadb'")));
    EXPECT_TRUE(dumps::is_mariadb(tool(dir, "loud", "echo 'Ver 10.19 Distrib 10.11.19-MariaDB'")));
}

TEST(DumpTools, ShippedToolThatDoesNotStart) {
    test::TempDir dir;
    test::ScopedEnv no_named("KEL_DBTOOLS_DIR", nullptr);
    // PATH points to a folder with no mongodump at its top, so one installed on the machine cannot
    // change the result.
    test::ScopedEnv no_path("PATH", dir.path().c_str());
    tool(dir, "mongodb/bin/mongodump", "exit 1");
    auto found = dumps::find_tool(dir.path(), model::DatabaseEngine::mongodb);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().display(), "The mongodump that comes with K-EL Secure Data cannot start on this computer. "
                                       "Install the MongoDB client tools here, or update the system.");
    found = dumps::find_tool(std::nullopt, model::DatabaseEngine::mongodb);
    EXPECT_EQ(found.error().display(), "mongodump (MongoDB) was not found. Reinstall K-EL Secure Data, or install the "
                                       "MongoDB client tools on this computer.");
    EXPECT_EQ(dumps::find_tool(std::nullopt, model::DatabaseEngine::sqlserver).error().display(),
              "SQL Server needs no tool.");
}

TEST(DumpTools, CredentialsPerEngineAndTlsMode) {
    test::TempDir dir;
    model::DatabaseSource source;
    source.host = " db.example ";
    source.port = 5432;
    source.user = " ad\"min ";
    source.tls = model::TlsMode::verify;
    // The empty password counts as none, so no password variable is set, and -w keeps pg_dump from
    // waiting at a prompt nobody answers.
    auto pg = dumps::tool_credentials(dir.path(), source, std::string(), "pg_dump");
    ASSERT_TRUE(pg);
    EXPECT_EQ(pg->args, (std::vector<std::string>{"-h", "db.example", "-p", "5432", "-U", "ad\"min", "-w"}));
    EXPECT_EQ(pg->env, (std::vector<std::pair<std::string, std::string>>{
                           {"PGSSLMODE", "verify-full"}, {"PGCONNECT_TIMEOUT", "20"}, {"PGAPPNAME", "kel-data"}}));

    source.engine = model::DatabaseEngine::mysql;
    source.port = 3306;
    const auto mysql = tool(dir, "mysqldump", "echo 'mysqldump  Ver 8.0.36'");
    const auto mariadb = tool(dir, "mariadb-dump", "echo 'mysqldump  Ver 10.19 Distrib 10.11.19-MariaDB'");
    // The client's own version output decides the dialect: MySQL takes ssl-mode, MariaDB takes ssl
    // and ssl-verify-server-cert. Preferring TLS adds no line for MariaDB.
    const std::vector<std::tuple<std::filesystem::path, model::TlsMode, std::string>> tls_cases{
        {mysql, model::TlsMode::prefer, "ssl-mode=PREFERRED\n"},
        {mysql, model::TlsMode::off, "ssl-mode=DISABLED\n"},
        {mariadb, model::TlsMode::prefer, ""},
        {mariadb, model::TlsMode::verify, "ssl\nssl-verify-server-cert\n"},
    };
    for (const auto& [path, mode, lines] : tls_cases) {
        source.tls = mode;
        auto made = dumps::tool_credentials(dir / "run", source, std::string("p\\w"), path);
        ASSERT_TRUE(made);
        ASSERT_EQ(made->args.size(), 1U);
        // The password travels in a file because command-line arguments can be seen by other
        // processes. The path is copied first, as the handle owns the file and deletes it on
        // reset.
        const auto file = made->file->path();
        EXPECT_EQ(made->args[0], "--defaults-extra-file=" + file.string());
        EXPECT_EQ(test::read_file(file), "[client]\nhost=\"db.example\"\nport=3306\nuser=\"ad\\\"min\"\npassword=\"p\\\\w\"\n" + lines);
        EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        made->file.reset();
        EXPECT_FALSE(std::filesystem::exists(file));
    }

    // In an option file a line break ends the value, so the rest would be read as an option of its
    // own.
    auto injected = dumps::tool_credentials(dir / "run", source, std::string("x\nresult-file=/tmp/kel-x"), mysql);
    ASSERT_FALSE(injected);
    EXPECT_EQ(injected.error().display(),
              "The server address, user name and password cannot contain line breaks or other control characters.");
    EXPECT_TRUE(std::filesystem::is_empty(dir / "run"));

    source.engine = model::DatabaseEngine::mongodb;
    source.tls = model::TlsMode::require;
    // Without a user the password has no use, so no file is made for it. The port is still 3306
    // from the MySQL part.
    source.user = "";
    auto mongo = dumps::tool_credentials(dir.path(), source, std::string("secret"), "mongodump");
    EXPECT_EQ(mongo->args, (std::vector<std::string>{"--host", "db.example", "--port", "3306", "--ssl",
                                                     "--sslAllowInvalidCertificates", "--sslAllowInvalidHostnames"}));
    EXPECT_FALSE(mongo->file);
}

TEST(DumpRun, GzipLimitsAndWriteFailures) {
    test::TempDir dir;
    const auto file = dir / "out.sql.gz";
    // Thirty lines go to standard error and 18 bytes to standard output; the two must not mix, or
    // the dump would be spoilt.
    const auto talker = tool(dir, "talker", "for i in $(seq 1 30); do echo \"line $i\" >&2; done; printf 'CREATE DATABASE x;'");
    auto ran = dumps::run(dumps::command(talker), dumps::ToGzipFile{file}, 60s, std::nullopt);
    ASSERT_TRUE(ran);
    EXPECT_TRUE(ran->ok);
    EXPECT_EQ(ran->bytes, 18U);
    EXPECT_EQ(gunzip(test::read_file(file)), "CREATE DATABASE x;");
    // Only the last 20 lines are kept, 11 to 30, so a talkative tool cannot fill the memory.
    ASSERT_EQ(ran->lines.size(), 20U);
    EXPECT_EQ(ran->lines.front(), "line 11");
    EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    ran = dumps::run(dumps::command(tool(dir, "slow", "sleep 30")), dumps::ToMemory{}, 200ms, std::nullopt);
    EXPECT_FALSE(ran->ok);
    EXPECT_EQ(ran->error("Dumping x"), "Dumping x failed: the tool did not finish in time");

    // A full disk: the tool is stopped though it would have exited cleanly.
    ran = dumps::run(dumps::command(tool(dir, "big", "head -c 20000000 /dev/zero")), dumps::ToFile{"/dev/full"}, 60s,
                     std::nullopt);
    EXPECT_FALSE(ran->ok);
    EXPECT_TRUE(ran->lines.back().starts_with("could not write the dump: ")) << ran->lines.back();

    // All 10 MiB are read and counted, so the tool can finish, but the text kept stays near 4 MiB.
    // The bound allows 262,144 bytes above that.
    ran = dumps::run(dumps::command(tool(dir, "huge", "head -c 10485760 /dev/zero")), dumps::ToMemory{}, 60s, std::nullopt);
    EXPECT_TRUE(ran->ok);
    EXPECT_EQ(ran->bytes, 10'485'760U);
    EXPECT_LE(ran->stdout_text.size(), 4'194'304U + 262'144U);

    // Cancelled before the start, so the test does not depend on timing.
    syncjobs::rclone::Cancel cancel;
    cancel.cancel();
    ran = dumps::run(dumps::command(tool(dir, "long", "sleep 30")), dumps::ToMemory{}, 60s, cancel);
    EXPECT_TRUE(ran->cancelled);
    EXPECT_FALSE(ran->ok);
}

TEST(DumpRun, StagingIsOwnerOnlyAndTheEnvironmentIsTheTools) {
    test::TempDir dir;
    ASSERT_TRUE(dumps::fresh_dir(dir / "staging/plan/target"));
    EXPECT_EQ(std::filesystem::status(dir / "staging/plan/target").permissions(), std::filesystem::perms::owner_all);
    // PostgreSQL clients read PGHOST as a connection setting, so one left in place could redirect
    // the dump. The variable is dropped although its case differs, while the unrelated one passes
    // through.
    test::ScopedEnv steering("pgHOST", "127.0.0.9");
    test::ScopedEnv kept("KEL_KEPT", "yes");
    auto ran = dumps::run(dumps::command(tool(dir, "env", "env")), dumps::ToMemory{}, 60s, std::nullopt);
    EXPECT_FALSE(ran->stdout_text.contains("pgHOST"));
    EXPECT_TRUE(ran->stdout_text.contains("KEL_KEPT=yes"));
}

TEST(DumpRun, SourceDatabasesAreTrimmedAndSingle) {
    model::DatabaseSource source;
    // Trimming comes before comparing, so the padded app and the later one count as the same.
    source.databases = {" app ", "", "  ", "app", "shop"};
    EXPECT_EQ(dumps::source_databases(source), (std::vector<std::string>{"app", "shop"}));
}

TEST(MySqlCheck, LabelsAndDatabases) {
    EXPECT_EQ(syncjobs::mysql::version_label("10.11.6-MariaDB-log"), "MariaDB 10.11.6");
    EXPECT_EQ(syncjobs::mysql::version_label("8.0.36"), "MySQL 8.0.36");
    EXPECT_TRUE(syncjobs::mysql::user_databases({"information_schema", "mysql", "performance_schema", "sys"}).empty());
    // The comparison is case-sensitive: Mysql is a user's database, mysql is the server's.
    EXPECT_EQ(syncjobs::mysql::user_databases({"Mysql", "shop"}), (std::vector<std::string>{"Mysql", "shop"}));
    model::DatabaseSource source;
    source.host = " h ";
    const auto options = syncjobs::mysql::options(source, std::string(), syncjobs::mysql::Tls::none);
    EXPECT_EQ(options.port, 3306U);
    EXPECT_EQ(options.host, "h");
    EXPECT_FALSE(options.password);
}

}  // namespace

namespace {

TEST(DumpJournal, NamesOnlyDumpsOfItsDestination) {
    const std::string text = syncjobs::dump_journal("dst:backups", {"dst:backups/app/app-2024-01-01T000000Z.dump"});
    EXPECT_EQ(syncjobs::journal_paths(text, "dst:backups"),
              (std::vector<std::string>{"dst:backups/app/app-2024-01-01T000000Z.dump"}));
    // A journal written for another destination gives nothing, so its dumps cannot be mistaken for
    // this one's.
    EXPECT_TRUE(syncjobs::journal_paths(text, "dst:elsewhere").empty());
    EXPECT_TRUE(syncjobs::journal_paths("", "dst:backups").empty());
    // The first line names the destination and each later line a path. One path lies in another
    // destination and one climbs out with .., so only the third is returned.
    EXPECT_EQ(syncjobs::journal_paths("dst:backups\ndst:other/x\ndst:backups/../x\ndst:backups/a/a-1", "dst:backups"),
              (std::vector<std::string>{"dst:backups/a/a-1"}));
}

}  // namespace
