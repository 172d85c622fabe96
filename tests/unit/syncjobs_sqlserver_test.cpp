/*
 * Checks the SQL Server backup code without a server: how an address turns into a connection
 * config, what text goes into a BACKUP statement, when connecting or backing up is tried a second
 * time, and how failures are worded. Two fakes stand in for the client. ScriptedClient replays a
 * queue of outcomes and keeps the statements it got, while the opener from writing_server creates
 * the file named in the statement, so a whole dump can run inside a temporary folder. The
 * connection test passes in an opener that notes the encryption of each attempt.
 */
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "syncjobs/databases/database_run.hpp"
#include "syncjobs/databases/sqlserver.hpp"
#include "test_support.hpp"

namespace {

namespace sqlserver = syncjobs::sqlserver;
namespace model = syncjobs::model;
using namespace std::chrono_literals;
using sqlserver::ClientError;

// A server that answers each statement with the next scripted outcome and notes what it was sent.
class ScriptedClient final : public sqlserver::Client {
public:
    explicit ScriptedClient(std::deque<sqlserver::QueryResult> answers) : answers_(std::move(answers)) {}
    // Outcomes are handed out in order and the wait is ignored. The queue must hold one outcome
    // for each statement the tested code sends, because front() on an empty deque is undefined
    // behaviour.
    sqlserver::QueryResult query(std::string_view statement, const sqlserver::Wait&) override {
        sent.emplace_back(statement);
        auto next = std::move(answers_.front());
        answers_.pop_front();
        return next;
    }
    std::vector<std::string> sent;

private:
    std::deque<sqlserver::QueryResult> answers_;
};

// The blanks around the user are deliberate input: the config test expects plain "sa" back. A port
// of 0 stands for "no port given".
model::DatabaseSource source_at(std::string host, std::uint16_t port) {
    model::DatabaseSource source;
    source.engine = model::DatabaseEngine::sqlserver;
    source.host = std::move(host);
    source.port = port;
    source.user = " sa ";
    return source;
}

TEST(SqlServer, ConfigOfHostsInstancesAndPorts) {
    struct Case {
        std::string host;
        std::uint16_t port;
        std::string want_host;
        std::optional<std::string> instance;
        std::uint16_t want_port;
    };
    // A given port wins over an instance name: with 1444 the SQLEXPRESS part is dropped, while
    // with 0 it is kept and the port reads 1433. An empty name after the backslash counts as no
    // instance. The tcp: prefix and outer blanks never reach the host.
    const std::vector<Case> cases{
        {"tcp:db1\\SQLEXPRESS", 0, "db1", "SQLEXPRESS", 1433},
        {"tcp:db1\\SQLEXPRESS", 1444, "db1", std::nullopt, 1444},
        {"db1\\", 0, "db1", std::nullopt, 1433},
        {" db2 ", 1500, "db2", std::nullopt, 1500},
    };
    for (const auto& c : cases) {
        auto config = sqlserver::config(source_at(c.host, c.port), std::string("pw"), sqlserver::Encryption::on);
        ASSERT_TRUE(config) << c.host;
        EXPECT_EQ(config->host, c.want_host);
        EXPECT_EQ(config->instance, c.instance);
        EXPECT_EQ(config->port, c.want_port);
        EXPECT_EQ(config->user, "sa");
        EXPECT_EQ(config->database, "master");
        EXPECT_TRUE(config->trust_certificate);
    }
    // Once the prefix and the blanks are taken off, no host is left, so this must fail rather than
    // give a config with an empty host.
    EXPECT_EQ(sqlserver::config(source_at(" tcp: ", 0), std::nullopt, sqlserver::Encryption::on).error().display(),
              "Enter the address of the SQL Server.");
    // The outcome depends on the platform the program runs on; the expected refusal is the one for
    // a platform other than Windows.
    auto windows = source_at("db1", 0);
    windows.windows_auth = true;
    EXPECT_EQ(sqlserver::config(windows, std::nullopt, sqlserver::Encryption::on).error().display(),
              "Windows sign-in works only when K-EL Secure Data runs on Windows. Use a SQL Server login.");
}

TEST(SqlServer, LabelsAndStatements) {
    // The year follows from the major version given as the third argument: "16" gives 2022 and "
    // 15 " gives 2019 despite its blanks. "9" yields no year, so the label goes without one. An
    // empty version number leaves out the parentheses.
    EXPECT_EQ(sqlserver::version_label("16.0.1000.6", "Developer Edition (64-bit)", "16"),
              "SQL Server 2022 Developer Edition (16.0.1000.6)");
    EXPECT_EQ(sqlserver::version_label("9.0.1", "", "9"), "SQL Server (9.0.1)");
    EXPECT_EQ(sqlserver::version_label("", "Express Edition", " 15 "), "SQL Server 2019 Express Edition");
    // The statement needs two escapes. A closing bracket is doubled inside the [name], and a
    // single quote is doubled inside the N'...' path, so a]b becomes [a]]b] and it's becomes
    // it''s. Backslashes stay as they are.
    EXPECT_EQ(sqlserver::backup_statement("a]b", "C:\\it's\\a.bak", true),
              "BACKUP DATABASE [a]]b] TO DISK = N'C:\\it''s\\a.bak' WITH COPY_ONLY, COMPRESSION, CHECKSUM, INIT, FORMAT");
    EXPECT_EQ(sqlserver::backup_statement("db", "/b/db.bak", false),
              "BACKUP DATABASE [db] TO DISK = N'/b/db.bak' WITH COPY_ONLY, CHECKSUM, INIT, FORMAT");
    // Both messages mention TLS, but only the protocol error counts. An answer from the server
    // itself, such as a refused login, must not be taken for a failed handshake.
    EXPECT_TRUE(sqlserver::is_tls(ClientError{ClientError::Kind::protocol, 0, "TLS handshake failed"}));
    EXPECT_FALSE(sqlserver::is_tls(ClientError{ClientError::Kind::server, 18456, "Login failed (tls)"}));
}

TEST(SqlServer, EncryptionIsRetriedOnlyAfterATlsFailure) {
    std::vector<sqlserver::Encryption> tried;
    // Builds an opener that fails on the first call and succeeds on later ones. It tells the calls
    // apart by the size of tried, so tried has to be cleared before each further connect.
    const auto failing_with = [&](std::variant<ClientError, sqlserver::Stopped> first) {
        return [&tried, first](const sqlserver::Config& config, std::chrono::steady_clock::duration)
                   -> std::expected<std::unique_ptr<sqlserver::Client>, std::variant<ClientError, sqlserver::Stopped>> {
            tried.push_back(config.encryption);
            if (tried.size() == 1) return std::unexpected(first);
            return std::make_unique<ScriptedClient>(std::deque<sqlserver::QueryResult>{});
        };
    };
    auto prefer = source_at("db1", 0);
    prefer.tls = model::TlsMode::prefer;
    // A TLS failure under prefer leads to one more attempt with encryption not_supported, and the
    // result of that second attempt is what connect returns.
    EXPECT_TRUE(sqlserver::connect(prefer, std::nullopt, failing_with(ClientError{ClientError::Kind::tls, 0, "bad record"})));
    EXPECT_EQ(tried, (std::vector{sqlserver::Encryption::on, sqlserver::Encryption::not_supported}));

    tried.clear();
    // A second attempt would succeed with this opener, so getting an error back shows that a
    // timeout ends the connecting at once.
    auto timed_out = sqlserver::connect(prefer, std::nullopt, failing_with(sqlserver::Stopped::timed_out));
    EXPECT_EQ(timed_out.error().display(), "Connecting to SQL Server failed: no answer within 30 seconds");
    EXPECT_EQ(tried.size(), 1U);

    tried.clear();
    // The server's own text goes into the message with its outer blanks removed.
    auto refused = sqlserver::connect(prefer, std::nullopt,
                                      failing_with(ClientError{ClientError::Kind::server, 18456, " Login failed for user 'sa'. "}));
    EXPECT_EQ(refused.error().display(), "Connecting to SQL Server failed: Login failed for user 'sa'.");
    EXPECT_EQ(tried.size(), 1U);
}

TEST(SqlServer, BackupWithoutCompressionWhereTheEditionHasNone) {
    // Error 1844 makes backup send the statement again without COMPRESSION. The empty Rows that
    // answers it counts as success.
    ScriptedClient client({std::unexpected(ClientError{ClientError::Kind::server, 1844, "BACKUP DATABASE WITH COMPRESSION is not supported"}),
                           sqlserver::Rows{}});
    EXPECT_TRUE(sqlserver::backup(client, "sales", "/b/sales.bak", 12h, std::nullopt));
    ASSERT_EQ(client.sent.size(), 2U);
    EXPECT_TRUE(client.sent[0].contains("COMPRESSION"));
    EXPECT_FALSE(client.sent[1].contains("COMPRESSION"));

    // When the second attempt fails too, its error is reported, not the 1844 that led to it.
    ScriptedClient twice({std::unexpected(ClientError{ClientError::Kind::server, 1844, "no compression"}),
                          std::unexpected(ClientError{ClientError::Kind::server, 3201, "Cannot open backup device."})});
    EXPECT_EQ(sqlserver::backup(twice, "sales", "/b/sales.bak", 12h, std::nullopt).error().display(),
              "Backing up sales failed: Cannot open backup device.");
    // Being cancelled or timed out must not lead to a second statement; one scripted outcome is
    // enough for each of these clients.
    ScriptedClient stopped({std::unexpected(sqlserver::Stopped::cancelled)});
    EXPECT_EQ(sqlserver::backup(stopped, "sales", "x", 12h, std::nullopt).error().display(), "Backing up sales was cancelled.");
    // The 12 hours in the message match the 12h limit passed to backup.
    ScriptedClient late({std::unexpected(sqlserver::Stopped::timed_out)});
    EXPECT_EQ(sqlserver::backup(late, "sales", "x", 12h, std::nullopt).error().display(),
              "Backing up sales did not finish within 12 hours.");
    EXPECT_EQ(late.sent.size(), 1U);
}

}  // namespace

namespace {

// A server that writes each backup where the statement says, when told to.
sqlserver::Opener writing_server(bool writes, std::vector<std::string>& statements) {
    // The flag is copied, but statements is held by reference here and in each Writer, so the
    // caller's vector must outlive the opener and its clients.
    return [writes, &statements](const sqlserver::Config&, std::chrono::steady_clock::duration)
               -> std::expected<std::unique_ptr<sqlserver::Client>, std::variant<ClientError, sqlserver::Stopped>> {
        class Writer final : public sqlserver::Client {
        public:
            Writer(bool writes, std::vector<std::string>& statements) : writes_(writes), statements_(statements) {}
            sqlserver::QueryResult query(std::string_view statement, const sqlserver::Wait&) override {
                statements_.emplace_back(statement);
                // Cuts out the text between N' and ' WITH; the + 2 skips the N' itself. From TO
                // DISK = N'/b/a.bak' WITH it gets /b/a.bak. Doubled quotes are not turned back
                // into single ones, so the test paths must contain none.
                const auto start = statement.find("N'") + 2;
                const auto path = std::string(statement.substr(start, statement.find("' WITH") - start));
                if (writes_) std::ofstream(path) << "backup";
                // Reports success even when no file was written, which imitates a server whose
                // folder is not the one this computer looks into.
                return sqlserver::Rows{};
            }

        private:
            bool writes_;
            std::vector<std::string>& statements_;
        };
        return std::make_unique<Writer>(writes, statements);
    };
}

TEST(SqlServerDump, TheServerWritesIntoTheRunFolder) {
    test::TempDir dir;
    auto source = source_at("db1", 0);
    source.server_folder = (dir / "server/").string();
    source.databases = {"sales", "a]b"};
    std::vector<std::string> statements;
    syncjobs::dumps::DumpRequest request{.source = source,
                                         .secret = std::string("pw"),
                                         .staging = dir / "staging/plan/1a2b3c",
                                         .tool_dir = dir / "sync-run",
                                         .shipped_tools = std::nullopt,
                                         .phase = [](std::string) {},
                                         .cancel = std::nullopt,
                                         .open_sqlserver = writing_server(true, statements)};
    auto set = syncjobs::dumps::dump(request);
    ASSERT_TRUE(set) << set.error().display();
    // The run's folder name ends in 1a2b3c, the last part of the staging path, and it is created
    // under the server folder rather than under staging.
    EXPECT_EQ(set->dir, dir / "server/kel-data-1a2b3c");
    ASSERT_EQ(set->files.size(), 2U);
    // The file name replaces the bracket with an underscore, while the statement below still names
    // the real database, escaped.
    EXPECT_EQ(set->files[1].path, dir / "server/kel-data-1a2b3c/a_b.bak");
    // Six bytes is the length of the "backup" text that Writer puts into the file, so the size
    // comes from the file on disk.
    EXPECT_EQ(set->files[1].size, 6U);
    EXPECT_TRUE(statements[1].starts_with("BACKUP DATABASE [a]]b] TO DISK = N'" + (dir / "server/kel-data-1a2b3c/a_b.bak").string()));

    // The same request runs again into the same folder, where the first run wrote a sales.bak. The
    // expected error shows that such an earlier file does not pass for the new backup.
    request.open_sqlserver = writing_server(false, statements);
    EXPECT_EQ(syncjobs::dumps::dump(request).error().display(),
              "SQL Server wrote the backup of sales, but this computer cannot read " +
                  (dir / "server/kel-data-1a2b3c/sales.bak").string() + ". Check that both folders are the same.");
}

}  // namespace
