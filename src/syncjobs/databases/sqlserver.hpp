#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "syncjobs/rclone/cancel.hpp"
#include "syncjobs/plans/places.hpp"

// SQL Server sources: the client settings of a source, the connection with
// its encryption attempts, queries and the BACKUP statement that the server
// runs into its own folder.
namespace syncjobs::sqlserver {

// The TDS pre-login encryption value.
enum class Encryption : std::uint8_t { on = 1, not_supported = 2, required = 3 };

struct Config {
    std::string host;
    // Connect by instance name through the server's browser service; otherwise to the port.
    std::optional<std::string> instance;
    std::uint16_t port = 1433;
    std::string database = "master";
    std::string application = "K-EL Secure Data";
    Encryption encryption = Encryption::required;
    bool trust_certificate = false;
    std::string user;
    std::string password;
};

struct ClientError {
    enum class Kind : std::uint8_t { server, io, protocol, tls, other };
    Kind kind = Kind::other;
    // The server's error number, for errors it sent.
    int number = 0;
    std::string message;
};

using Rows = std::vector<std::vector<std::string>>;

// How long a statement may take and what stops it early.
struct Wait {
    std::chrono::steady_clock::time_point deadline;
    std::optional<rclone::Cancel> cancel;
};
enum class Stopped : std::uint8_t { timed_out, cancelled };
using QueryResult = std::expected<Rows, std::variant<ClientError, Stopped>>;

// One signed-in connection.
class Client {
public:
    virtual ~Client() = default;
    // Every row of the statement's first result, columns as text (NULL as empty).
    virtual QueryResult query(std::string_view statement, const Wait& wait) = 0;
};
using Opener = std::function<std::expected<std::unique_ptr<Client>, std::variant<ClientError, Stopped>>(
    const Config&, std::chrono::steady_clock::duration limit)>;
// The client library of this build.
[[nodiscard]] Opener library_opener();

[[nodiscard]] AppResult<Config> config(const model::DatabaseSource& source, const std::optional<std::string>& password,
                                       Encryption encryption);
[[nodiscard]] bool is_tls(const ClientError& error);
[[nodiscard]] std::string describe(const ClientError& error);
[[nodiscard]] std::string version_label(std::string_view version, std::string_view edition, std::string_view major);
[[nodiscard]] std::string backup_statement(std::string_view database, std::string_view server_file, bool compression);

// Tries the mode's encryption levels in order (30 s each).
[[nodiscard]] AppResult<std::unique_ptr<Client>> connect(const model::DatabaseSource& source,
                                                         const std::optional<std::string>& password,
                                                         const Opener& open);
// One query under 60 s.
[[nodiscard]] AppResult<Rows> rows(Client& client, std::string_view query);
// BACKUP DATABASE with compression, once more without it on a server that has none.
[[nodiscard]] AppResult<void> backup(Client& client, std::string_view database, std::string_view server_file,
                                     std::chrono::steady_clock::duration limit,
                                     const std::optional<rclone::Cancel>& cancel);

}  // namespace syncjobs::sqlserver
