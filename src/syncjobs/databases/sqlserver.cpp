/*
 * Turns a SQL Server source into client settings, opens a connection through an Opener supplied by
 * the caller, and runs queries and backups on it. connect builds a Config for each encryption
 * level the TLS mode allows and moves to the next level only after a TLS failure. rows and backup
 * take the connected Client and give each statement a deadline. Client failures arrive as either a
 * ClientError or a Stopped value; they are turned into user-facing text here, with describe
 * wording the former.
 */
#include "syncjobs/databases/sqlserver.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace syncjobs::sqlserver {

namespace {

constexpr int connect_seconds = 30;

}  // namespace

// Splits an address such as "tcp:db1\SQLEXPRESS" into host "db1" and instance "SQLEXPRESS". If
// nothing follows the backslash, as in "db1\", the trailing backslashes are removed and no
// instance is set.
AppResult<Config> config(const model::DatabaseSource& source, const std::optional<std::string>& password,
                         Encryption encryption) {
    std::string_view text = util::trim(source.host);
    while (text.starts_with("tcp:")) text.remove_prefix(4);
    Config out;
    const auto slash = text.find('\\');
    if (slash != std::string_view::npos && !util::trim(text.substr(slash + 1)).empty()) {
        out.host = std::string(util::trim(text.substr(0, slash)));
        out.instance = std::string(util::trim(text.substr(slash + 1)));
    } else {
        while (text.ends_with('\\')) text.remove_suffix(1);
        out.host = std::string(text);
    }
    if (out.host.empty()) return std::unexpected(AppError::sync("Enter the address of the SQL Server."));
    // An explicit port other than the default wins over the instance name.
    if (out.instance && source.port != 0 && source.port != 1433) out.instance.reset();
    out.port = source.port == 0 ? 1433 : source.port;
    out.encryption = encryption;
    // Only verify demands a certificate check; the other modes accept the certificate the server
    // presents.
    out.trust_certificate = source.tls != model::TlsMode::verify;
    if (source.windows_auth)
        return std::unexpected(AppError::sync(
            "Windows sign-in works only when K-EL Secure Data runs on Windows. Use a SQL Server login."));
    // The user name is trimmed but the password is not, because blanks can be part of it.
    out.user = std::string(util::trim(source.user));
    out.password = password.value_or("");
    return out;
}

// Decides whether connect may try its next encryption level. Protocol and I/O errors count when
// their text mentions TLS in any letter case; a server error never does, so a refused login is not
// repeated unencrypted.
bool is_tls(const ClientError& error) {
    if (error.kind == ClientError::Kind::tls) return true;
    return (error.kind == ClientError::Kind::protocol || error.kind == ClientError::Kind::io) &&
           util::to_ascii_lower(error.message).contains("tls");
}

std::string describe(const ClientError& error) {
    switch (error.kind) {
        case ClientError::Kind::server:
        case ClientError::Kind::io:
            return std::string(util::trim(error.message));
        case ClientError::Kind::tls:
            return fmt::format("TLS: {}", error.message);
        case ClientError::Kind::protocol:
        case ClientError::Kind::other:
            break;
    }
    return error.message;
}

// Major "15", version "15.0.4312.2" and edition "Developer Edition (64-bit)" give "SQL Server 2019
// Developer Edition (15.0.4312.2)". An unlisted major leaves the plain product name, and an empty
// edition or version is left out along with its blank or brackets.
std::string version_label(std::string_view version, std::string_view edition, std::string_view major) {
    static constexpr std::pair<std::string_view, std::string_view> years[] = {
        {"10", "2008"}, {"11", "2012"}, {"12", "2014"}, {"13", "2016"},
        {"14", "2017"}, {"15", "2019"}, {"16", "2022"}, {"17", "2025"}};
    std::string product = "SQL Server";
    for (const auto& [number, year] : years)
        if (util::trim(major) == number) product = fmt::format("SQL Server {}", year);
    std::string bare(edition);
    // The 9 erased characters are exactly the length of " (64-bit)" with its leading blank.
    if (const auto at = bare.find(" (64-bit)"); at != std::string::npos) bare.erase(at, 9);
    const std::string_view shown_edition = util::trim(bare);
    const std::string_view shown_version = util::trim(version);
    std::string out = product;
    if (!shown_edition.empty()) out += fmt::format(" {}", shown_edition);
    if (!shown_version.empty()) out += fmt::format(" ({})", shown_version);
    return out;
}

// Names cannot be sent as parameters here, so they are escaped for their quoting: a closing
// bracket is doubled inside [ ], a single quote inside N' '. Database "a]b" becomes [a]]b].
// COPY_ONLY keeps the backup out of the server's regular backup sequence, and INIT with FORMAT
// overwrites what the target file held.
std::string backup_statement(std::string_view database, std::string_view server_file, bool compression) {
    return fmt::format("BACKUP DATABASE [{}] TO DISK = N'{}' WITH {}", util::replace_all(std::string(database), "]", "]]"),
                       util::replace_all(std::string(server_file), "'", "''"),
                       compression ? "COPY_ONLY, COMPRESSION, CHECKSUM, INIT, FORMAT" : "COPY_ONLY, CHECKSUM, INIT, FORMAT");
}

AppResult<std::unique_ptr<Client>> connect(const model::DatabaseSource& source,
                                           const std::optional<std::string>& password, const Opener& open) {
    std::vector<Encryption> attempts;
    switch (source.tls) {
        case model::TlsMode::off:
            attempts = {Encryption::not_supported};
            break;
        case model::TlsMode::prefer:
            // The order matters: the unencrypted level comes last and is reached only through a
            // TLS error on the first.
            attempts = {Encryption::on, Encryption::not_supported};
            break;
        case model::TlsMode::require:
        case model::TlsMode::verify:
            attempts = {Encryption::required};
            break;
    }
    std::string last;
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        auto settings = config(source, password, attempts[i]);
        // Bad settings, such as an empty host, would fail alike at every level, so their error is
        // returned at once and without the connection prefix.
        if (!settings) return std::unexpected(settings.error());
        auto client = open(*settings, std::chrono::seconds(connect_seconds));
        if (client) return std::move(*client);
        // The variant holds either Stopped or ClientError; ruling out Stopped first is what makes
        // the std::get below valid.
        if (std::holds_alternative<Stopped>(client.error())) {
            last = fmt::format("no answer within {} seconds", connect_seconds);
            break;
        }
        const auto& error = std::get<ClientError>(client.error());
        last = describe(error);
        if (!is_tls(error)) break;
    }
    return std::unexpected(AppError::sync(fmt::format("Connecting to SQL Server failed: {}", last)));
}

// No cancel is passed, so only the deadline can end the wait early.
AppResult<Rows> rows(Client& client, std::string_view query) {
    auto answer = client.query(query, Wait{std::chrono::steady_clock::now() + std::chrono::seconds(60), std::nullopt});
    if (answer) return std::move(*answer);
    if (std::holds_alternative<Stopped>(answer.error()))
        return std::unexpected(AppError::sync("SQL Server did not answer in time."));
    return std::unexpected(AppError::sync(fmt::format("SQL Server: {}", describe(std::get<ClientError>(answer.error())))));
}

AppResult<void> backup(Client& client, std::string_view database, std::string_view server_file,
                       std::chrono::steady_clock::duration limit, const std::optional<rclone::Cancel>& cancel) {
    // The deadline is fixed once, before the loop, so a repeat without compression gets only the
    // time that is left.
    const Wait wait{std::chrono::steady_clock::now() + limit, cancel};
    // Once cleared it is never set again, which limits the loop to two statements: a second
    // refusal is reported as a failure.
    bool compression = true;
    for (;;) {
        auto answer = client.query(backup_statement(database, server_file, compression), wait);
        if (answer) return {};
        if (const auto* stopped = std::get_if<Stopped>(&answer.error())) {
            if (*stopped == Stopped::cancelled)
                return std::unexpected(AppError::sync(fmt::format("Backing up {} was cancelled.", database)));
            return std::unexpected(AppError::sync(fmt::format(
                "Backing up {} did not finish within {} hours.", database,
                std::chrono::duration_cast<std::chrono::hours>(limit).count())));
        }
        const auto& error = std::get<ClientError>(answer.error());
        // Editions without backup compression refuse the option: once more without it.
        if (compression && error.kind == ClientError::Kind::server &&
            (error.number == 1844 || error.message.contains("COMPRESSION"))) {
            compression = false;
            continue;
        }
        return std::unexpected(AppError::sync(fmt::format("Backing up {} failed: {}", database, describe(error))));
    }
}

}  // namespace syncjobs::sqlserver
