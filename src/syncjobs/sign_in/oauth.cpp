/*
 * Covers signing in to OneDrive and Google Drive, from the access asked for to the list of drives
 * the account can open. Data passes through in steps: blob packs the scopes for the authorize
 * step, parse_authorize_output finds the token in that step's output, access_token takes the
 * bearer string from it, and read_account uses that string to ask the service for the account and
 * its drives. Requests go through api_get on the client's single curl handle, and failures come
 * back as results with a text for the user.
 */
#include "syncjobs/sign_in/oauth.hpp"

#include <array>
#include <cstdlib>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/logging.hpp"
#include "syncjobs/plans/wire.hpp"
#include "util/base64.hpp"
#include "util/percent.hpp"
#include "util/text.hpp"

#ifndef KEL_GRAPH_API
// Both addresses can be set at build time through these macros; at run time the environment
// variables read in ApiHosts::configured go before them.
#define KEL_GRAPH_API "https://graph.microsoft.com"
#endif
#ifndef KEL_DRIVE_API
#define KEL_DRIVE_API "https://www.googleapis.com"
#endif

namespace syncjobs::oauth {

namespace {

constexpr std::string_view target = "kel_data_lib::syncjobs::oauth";
// Indexed by the numeric value of Provider, so the order must match the enum: name reads it that
// way and the JSON decoder casts the index back.
constexpr std::array<std::string_view, 2> provider_names{"onedrive", "google_drive"};
// 4194304 bytes. The error text in api_get spells the limit out as 4 MiB, so the two change
// together.
constexpr std::size_t max_reply = 4 * 1024 * 1024;
// More followed sites are not looked into: each costs a request while the user waits.
constexpr std::size_t max_sites = 25;

std::string_view trim(std::string_view text) { return util::trim(text); }

// Valid JSON of another kind, such as an array or a number, gives nothing, just like text that
// does not parse.
std::optional<json::Value> object_of(std::string_view text) {
    auto value = json::parse_strict(text);
    if (!value || !value->is_object()) return std::nullopt;
    return std::move(*value);
}

// "http://127.0.0.1:PORT" and nothing more.
bool is_loopback_server(std::string_view address) {
    constexpr std::string_view prefix = "http://127.0.0.1:";
    if (!address.starts_with(prefix)) return false;
    const std::string_view port = address.substr(prefix.size());
    // Only digits may follow up to the end, so a path or a user part fails: port text "8080"
    // passes, "8080/x" and an empty port do not.
    return !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos;
}

// The bearer token is sent to the host returned here, so a value that is not a loopback server is
// logged and the built-in address used. An empty variable counts as unset.
std::string host_from(const char* variable, std::string_view built) {
    const char* given = std::getenv(variable);
    if (given == nullptr || *given == '\0') return std::string(built);
    if (is_loopback_server(given)) return given;
    logging::warn(target, "Ignoring {}: only a server on 127.0.0.1 may stand in for the service.", variable);
    return std::string(built);
}

AppError refused(std::string text) { return AppError::sync(std::move(text)); }

}  // namespace

std::string_view name(Provider provider) { return provider_names[static_cast<std::size_t>(provider)]; }

// Differs from name for one provider: google_drive becomes "drive" here.
std::string_view backend(Provider provider) { return provider == Provider::onedrive ? "onedrive" : "drive"; }

std::string_view scope(Provider provider, bool read_only) {
    if (provider == Provider::google_drive) return read_only ? "drive.readonly" : "drive";
    // offline_access stands in both lists because it asks for a refresh token, without which
    // access would end with the first access token.
    return read_only ? "Files.Read Files.Read.All Sites.Read.All offline_access"
                     : "Files.Read Files.ReadWrite Files.Read.All Files.ReadWrite.All Sites.Read.All offline_access";
}

json::Ordered DriveChoice::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["id"] = id;
    out["name"] = name;
    out["drive_type"] = drive_type;
    return out;
}

json::Ordered SignIn::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["sign_in_id"] = sign_in_id;
    out["provider"] = oauth::name(provider);
    out["account"] = account;
    out["read_only"] = read_only;
    out["drives"] = wire::list(drives);
    return out;
}

std::string blob(Provider provider, bool read_only) {
    json::Value object = json::Value::object();
    // The key differs by provider. Google Drive, read only, gives {"scope":"drive.readonly"}
    // before the base64url step.
    object[provider == Provider::onedrive ? "access_scopes" : "scope"] = scope(provider, read_only);
    return util::base64url(json::dump_compact(object));
}

std::optional<std::string> parse_authorize_output(std::string_view output) {
    constexpr std::string_view open = "--->";
    constexpr std::string_view close = "<---";
    const auto opened = output.find(open);
    // A missing marker falls back to the start or end of the output, so a bare token is accepted
    // too. For "x--->abc<---y" start is 5 and end is 8, which leaves "abc".
    const std::size_t start = opened == std::string_view::npos ? 0 : opened + open.size();
    const auto closed = output.find(close);
    const std::size_t end = closed == std::string_view::npos ? output.size() : closed;
    // Both values are unsigned, so a closing marker ahead of the opening one would make end -
    // start wrap to a huge length.
    if (end < start) return std::nullopt;
    const std::string_view payload = trim(output.substr(start, end - start));

    // A payload that opens with a brace is taken as the token record itself and returned
    // unchanged, provided it parses and has an access_token.
    if (payload.starts_with('{')) {
        const auto record = object_of(payload);
        if (!record || !record->contains("access_token")) return std::nullopt;
        return std::string(payload);
    }
    // Otherwise the payload is base64 around an object whose "token" is either JSON text in a
    // string or a nested object. Both come out as JSON text, the form access_token reads.
    const auto decoded = util::decode_base64_any(payload);
    if (!decoded) return std::nullopt;
    const auto wrapper = object_of(*decoded);
    if (!wrapper) return std::nullopt;
    const auto token = wrapper->find("token");
    if (token == wrapper->end()) return std::nullopt;
    if (token->is_string() && token->get_ref<const std::string&>().starts_with('{')) return token->get<std::string>();
    if (token->is_object()) return json::dump_compact(*token);
    return std::nullopt;
}

AppResult<std::string> access_token(std::string_view token) {
    const auto record = object_of(token);
    if (record) {
        const auto found = record->find("access_token");
        // parse_authorize_output does not look at the type of this value, so a number or null is
        // turned down here.
        if (found != record->end() && found->is_string()) return found->get<std::string>();
    }
    return std::unexpected(refused("The sign-in did not return an access token."));
}

// Gives an empty string for a missing value, one that is not a string, or a pointer that is
// malformed, so callers need only one test for all of them.
std::string text(const json::Value& value, std::string_view pointer) {
    try {
        const json::Value::json_pointer at{std::string(pointer)};
        if (!value.contains(at)) return {};
        const auto& found = value.at(at);
        return found.is_string() ? found.get<std::string>() : std::string();
    } catch (const json::Value::exception&) {
        return {};
    }
}

ApiHosts ApiHosts::configured() {
    return ApiHosts{host_from("KEL_GRAPH_API_URL", KEL_GRAPH_API), host_from("KEL_DRIVE_API_URL", KEL_DRIVE_API)};
}

// Owns the curl handle. unique_ptr does not call its deleter on null, so a handle that failed to
// start needs no special care.
struct HttpClient::Handle {
    struct Deleter {
        void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    };
    std::unique_ptr<CURL, Deleter> curl;
};

HttpClient::HttpClient() : handle_(std::make_unique<Handle>()) {
    // A local static is initialised once, even when several threads make their first client
    // together, so later clients skip the global start.
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    static_cast<void>(global);
    // This may yield null, which the constructor does not report; api_get does, on the first
    // request.
    handle_->curl.reset(curl_easy_init());
}
// The moves and the destructor are defaulted below the definition of Handle because destroying one
// needs the complete type.
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

namespace {

struct Body {
    std::string bytes;
    bool too_large = false;
};

// Called by curl for each piece of the reply, with the Body set as CURLOPT_WRITEDATA. The size is
// tested before appending, so a reply of exactly max_reply bytes is kept and one byte more is
// refused. Returning 0 for a non-empty piece makes curl abort the transfer, and too_large records
// why.
std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& body = *static_cast<Body*>(user);
    const std::size_t n = size * count;
    if (body.bytes.size() + n > max_reply) {
        body.too_large = true;
        return 0;
    }
    body.bytes.append(data, n);
    return n;
}

}  // namespace

// Blocks until the reply is complete or fails. Requests on one client share its handle, so they
// must not overlap.
AppResult<json::Value> api_get(const HttpClient& client, std::string_view url, std::string_view token) {
    CURL* curl = client.handle().curl.get();
    if (curl == nullptr) return std::unexpected(refused("Could not reach the service: the HTTP client did not start."));
    // Clears what the last request set, including pointers to its local buffers, which no longer
    // exist; open connections are kept for reuse.
    curl_easy_reset(curl);
    Body body;
    std::array<char, CURL_ERROR_SIZE> error{};
    // curl wants null-terminated text, which a string_view does not promise, and the bearer copy
    // gives it the same.
    const std::string address(url);
    const std::string bearer(token);
    curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
    // Plain http has to stay allowed for the loopback server that host_from accepts.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
    curl_easy_setopt(curl, CURLOPT_XOAUTH2_BEARER, bearer.c_str());
    // The limit is in seconds and covers the whole transfer. The next option keeps curl from using
    // signals for timeouts, which does not suit a program with threads.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error.data());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const CURLcode sent = curl_easy_perform(curl);
    // The token must not stay in the handle's options once the request is over.
    curl_easy_setopt(curl, CURLOPT_XOAUTH2_BEARER, nullptr);
    // Tested before the curl result, because the aborted transfer also counts as failed there and
    // would be reported as an unreachable service.
    if (body.too_large)
        return std::unexpected(refused("Unexpected reply from the service: the reply is larger than 4 MiB."));
    if (sent != CURLE_OK) {
        // curl does not fill the buffer for every error, so its general text for the code is the
        // fallback.
        const std::string reason = error[0] != '\0' ? std::string(error.data()) : curl_easy_strerror(sent);
        return std::unexpected(refused(fmt::format("Could not reach the service: {}", trim(reason))));
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Parsed before the status is judged, since a refusal carries its reason in the body. An error
    // page that is not JSON, say with status 502, is therefore reported as an unexpected reply.
    auto parsed = json::parse_strict(body.bytes);
    if (!parsed)
        return std::unexpected(
            refused(fmt::format("Unexpected reply from the service: {}", parsed.error().without_excerpt())));
    // Redirects are not followed unless curl is told to, so a 302 with a JSON body ends here as a
    // refusal too.
    if (status < 200 || status > 299) {
        std::string message = text(*parsed, "/error/message");
        if (message.empty()) message = "request refused";
        return std::unexpected(refused(fmt::format("The service refused the request: {}", message)));
    }
    return std::move(*parsed);
}

namespace {

// An empty string at the first pointer counts as missing, so the second is tried and then the
// fallback.
std::string first_of(const json::Value& value, std::string_view a, std::string_view b, std::string_view fallback) {
    if (auto found = text(value, a); !found.empty()) return found;
    if (auto found = text(value, b); !found.empty()) return found;
    return std::string(fallback);
}

// The pointer leads into value, which must outlive it. A missing key and a value that is not an
// array both give null.
const json::Value* array_at(const json::Value& value, std::string_view key) {
    const auto found = value.find(std::string(key));
    return found != value.end() && found->is_array() ? &*found : nullptr;
}

AppResult<Account> google_account(const HttpClient& client, const ApiHosts& hosts, std::string_view token) {
    auto about = api_get(client, hosts.drive + "/drive/v3/about?fields=user(displayName,emailAddress)", token);
    if (!about) return std::unexpected(about.error());
    Account out{first_of(*about, "/user/emailAddress", "/user/displayName", "Google Drive"),
                {DriveChoice{"", "My Drive", "my_drive"}}};
    // Shared drives are an extra: when this request fails, the account is still returned with the
    // user's own drive. One page of up to 100 is asked for.
    auto shared = api_get(client, hosts.drive + "/drive/v3/drives?pageSize=100&fields=drives(id,name)", token);
    if (!shared) {
        logging::info(target, "Shared drives not listed: {}", shared.error().display());
        return out;
    }
    if (const auto* drives = array_at(*shared, "drives"))
        for (const auto& drive : *drives) out.drives.push_back({text(drive, "/id"), text(drive, "/name"), "shared_drive"});
    return out;
}

// Only the request for the user's own drive decides whether this succeeds; followed sites and
// their libraries are added as far as they can be read.
AppResult<Account> onedrive_account(const HttpClient& client, const ApiHosts& hosts, std::string_view token) {
    auto own = api_get(client, hosts.graph + "/v1.0/me/drive", token);
    if (!own) return std::unexpected(own.error());
    Account out{first_of(*own, "/owner/user/email", "/owner/user/displayName", "OneDrive"),
                {DriveChoice{text(*own, "/id"), "My files (OneDrive)", text(*own, "/driveType")}}};
    auto followed = api_get(client, hosts.graph + "/v1.0/me/followedSites?$select=id,displayName", token);
    if (!followed) logging::info(target, "Followed sites not listed: {}", followed.error().display());
    // Null covers both a failed request and a reply without the array, and the loop condition
    // tests it before asking for the size.
    const json::Value* sites = followed ? array_at(*followed, "value") : nullptr;
    // With the two requests above, the limit of 25 sites makes at most 27 requests, sent one after
    // another.
    for (std::size_t i = 0; sites != nullptr && i < sites->size() && i < max_sites; ++i) {
        const auto& site = (*sites)[i];
        const std::string site_id = text(site, "/id");
        const std::string site_name = text(site, "/displayName");
        // The id names one path segment, whatever characters the service put in it.
        auto libraries = api_get(
            client, fmt::format("{}/v1.0/sites/{}/drives?$select=id,name,driveType", hosts.graph, util::percent_encode(site_id)),
            token);
        // One site that cannot be read costs only its own libraries; the loop goes on with the
        // next.
        if (!libraries) {
            logging::info(target, "Libraries of a followed site not listed: {}", libraries.error().display());
            continue;
        }
        if (const auto* drives = array_at(*libraries, "value"))
            for (const auto& drive : *drives)
                out.drives.push_back({text(drive, "/id"), fmt::format("{} \u2014 {}", site_name, text(drive, "/name")),
                                      "documentLibrary"});
    }
    // text gives an empty id when the service sent none or not a string. Such entries go, the
    // user's own drive included, so the list may end up empty.
    std::erase_if(out.drives, [](const DriveChoice& drive) { return drive.id.empty(); });
    return out;
}

}  // namespace

AppResult<Account> read_account(const HttpClient& client, const ApiHosts& hosts, Provider provider,
                                std::string_view token) {
    return provider == Provider::google_drive ? google_account(client, hosts, token)
                                              : onedrive_account(client, hosts, token);
}

}  // namespace syncjobs::oauth

namespace json {

// Takes a provider either as a string or as an object with one key and a null value:
// "google_drive" and {"google_drive": null} both find index 1 in the name table.
Result<syncjobs::oauth::Provider> Decoder<syncjobs::oauth::Provider>::decode(const Value& value) {
    using syncjobs::oauth::Provider;
    const auto named = [](std::string_view given) -> Result<Provider> {
        for (std::size_t i = 0; i < syncjobs::oauth::provider_names.size(); ++i)
            if (syncjobs::oauth::provider_names[i] == given) return static_cast<Provider>(i);
        return std::unexpected(syncjobs::wire::unknown_variant(given, syncjobs::oauth::provider_names.data(),
                                                                syncjobs::oauth::provider_names.size()));
    };
    if (value.is_string()) return named(value.get_ref<const std::string&>());
    if (value.is_object()) {
        // An empty object is refused here as well, so begin() below points at a real entry.
        if (value.size() != 1) return std::unexpected(Error{"invalid value: map, expected map with a single key"});
        const auto only = value.begin();
        auto provider = named(only.key());
        // An unknown name keeps its own error; the value is looked at only once the name is known.
        if (provider && !only.value().is_null()) return std::unexpected(invalid_type(only.value(), "unit variant"));
        return provider;
    }
    return std::unexpected(invalid_type(value, "a provider name"));
}

}  // namespace json
