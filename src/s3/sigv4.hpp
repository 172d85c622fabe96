#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/time.hpp"

namespace s3::sigv4 {

// Static credentials; the session token is sent only when present.
struct Credentials {
    std::string access_key_id;
    std::string secret_access_key;
    std::optional<std::string> session_token;
};

inline constexpr std::string_view unsigned_payload = "UNSIGNED-PAYLOAD";
inline constexpr std::string_view empty_payload_sha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

using Params = std::vector<std::pair<std::string, std::string>>;

// Percent-encodes every byte except A-Z a-z 0-9 - _ . ~ (and "/" when keep_slash).
[[nodiscard]] std::string uri_encode(std::string_view text, bool keep_slash);

// What is signed: the path is already encoded the way it goes on the wire
// (S3 signs it as sent, without a second encoding); query values are raw.
struct RequestToSign {
    std::string method;
    std::string host;  // as the Host header carries it, with ":port" when not the default
    std::string encoded_path;
    Params query;
    std::vector<std::pair<std::string, std::string>> headers;  // extra headers to sign
    std::string payload_hash = std::string(unsigned_payload);
};

struct SigningContext {
    Credentials credentials;
    std::string region;
    util::SystemTime time;
    std::string service = "s3";
};

struct SignedHeaders {
    // Headers to add to the request: x-amz-date, x-amz-content-sha256,
    // x-amz-security-token (with a session token) and Authorization.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string canonical_request;
    std::string signature;
};

[[nodiscard]] SignedHeaders sign_headers(const RequestToSign& request, const SigningContext& context);

struct Presigned {
    std::string query;  // the complete encoded query string, X-Amz-Signature last
    std::string canonical_request;
    std::string signature;
};

// Query-string signing; only the host header is signed.
[[nodiscard]] Presigned presign(const RequestToSign& request, const SigningContext& context,
                                std::chrono::seconds expires_in);

[[nodiscard]] std::string canonical_query(const Params& query);
[[nodiscard]] std::string sha256_hex(std::string_view data);
[[nodiscard]] std::string hmac_sha256(std::string_view key, std::string_view data);
[[nodiscard]] std::string to_hex(std::string_view bytes);
[[nodiscard]] std::string base64(std::string_view bytes);
[[nodiscard]] std::string md5_base64(std::string_view data);

}  // namespace s3::sigv4
