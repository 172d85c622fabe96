#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "syncjobs/plans/places.hpp"

// The connection check of a MySQL or MariaDB server, through the client
// library inside the application.
namespace syncjobs::mysql {

enum class Tls : std::uint8_t { none, unchecked, verified };

struct Options {
    std::string host;
    unsigned port = 3306;
    std::string user;
    std::optional<std::string> password;
    Tls tls = Tls::none;
};

// A failure of the client: sent by the server (a refused password) or the client's own (no route, TLS).
struct ClientError {
    bool from_server = false;
    std::string text;
    bool timed_out = false;
};

[[nodiscard]] Tls tls_options(model::TlsMode mode);
[[nodiscard]] Options options(const model::DatabaseSource& source, const std::optional<std::string>& password, Tls tls);
// "MariaDB 10.11.6" or "MySQL 8.0.36".
[[nodiscard]] std::string version_label(std::string_view version);
// The names SHOW DATABASES gave, without the server's own schemas.
[[nodiscard]] std::vector<std::string> user_databases(const std::vector<std::string>& names);

struct CheckResult {
    std::string version;
    std::vector<std::string> databases;
};
// Connects with the TLS candidates of the mode and reads the version and the databases (blocking).
[[nodiscard]] AppResult<CheckResult> check(const model::DatabaseSource& source, const std::optional<std::string>& password);

}  // namespace syncjobs::mysql
