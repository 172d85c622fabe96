#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "util/json.hpp"

// Cloud-drive sign-in: what rclone's "authorize" is asked for and answers,
// and the drive services' web APIs that name the account and its drives.
namespace syncjobs::oauth {

enum class Provider : std::uint8_t { onedrive, google_drive };

// "onedrive" or "google_drive".
[[nodiscard]] std::string_view name(Provider provider);
// rclone's backend: "onedrive" or "drive".
[[nodiscard]] std::string_view backend(Provider provider);
// The access asked for at sign-in, and again by every remote of the connection.
[[nodiscard]] std::string_view scope(Provider provider, bool read_only);

// One drive the user may pick.
struct DriveChoice {
    std::string id;
    std::string name;
    std::string drive_type;

    [[nodiscard]] json::Ordered to_json() const;
    friend bool operator==(const DriveChoice&, const DriveChoice&) = default;
};

// A finished sign-in as the connection editor sees it.
struct SignIn {
    std::string sign_in_id;
    Provider provider = Provider::onedrive;
    std::string account;
    bool read_only = false;
    std::vector<DriveChoice> drives;

    [[nodiscard]] json::Ordered to_json() const;
};

// The argument of "authorize": base64url, unpadded, of {"scope": …} or {"access_scopes": …}.
[[nodiscard]] std::string blob(Provider provider, bool read_only);
// The token record rclone printed between "--->" and "<---", as printed; nothing when there is none.
[[nodiscard]] std::optional<std::string> parse_authorize_output(std::string_view output);
[[nodiscard]] AppResult<std::string> access_token(std::string_view token);
// The text at a JSON pointer; empty when the pointer finds nothing or no text.
[[nodiscard]] std::string text(const json::Value& value, std::string_view pointer);

// Where the Graph and Drive APIs are: the build's addresses, or a loopback
// server named in KEL_GRAPH_API_URL / KEL_DRIVE_API_URL (nothing else is taken
// from the environment, so a stray setting can never receive a token).
struct ApiHosts {
    std::string graph;
    std::string drive;

    [[nodiscard]] static ApiHosts configured();
};

// One HTTP connection pool for the requests of one sign-in.
class HttpClient {
public:
    HttpClient();
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    struct Handle;
    [[nodiscard]] Handle& handle() const { return *handle_; }

private:
    std::unique_ptr<Handle> handle_;
};

// GET with the bearer token, 30 s in all; the body must be JSON whatever the status.
[[nodiscard]] AppResult<json::Value> api_get(const HttpClient& client, std::string_view url, std::string_view token);

struct Account {
    std::string account;
    std::vector<DriveChoice> drives;
};
// The account's name and the drives it reaches, asked one after another (blocks).
[[nodiscard]] AppResult<Account> read_account(const HttpClient& client, const ApiHosts& hosts, Provider provider,
                                              std::string_view token);

}  // namespace syncjobs::oauth

namespace json {

// A JSON string, or an object whose one key is that string and whose value is null.
template <>
struct Decoder<syncjobs::oauth::Provider> {
    static Result<syncjobs::oauth::Provider> decode(const Value& value);
};

}  // namespace json
