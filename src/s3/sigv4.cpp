/*
 * Signs S3 requests with AWS Signature Version 4, either in headers or in a link's query string.
 * Both routes stamp the time, build a canonical text of the request, hash it into a string to
 * sign, and compute an HMAC over that with a key derived from the secret, day, region and service.
 * The service rebuilds the same text from what it receives, so the bytes signed here must match
 * the bytes sent. The OpenSSL objects looked up on first use are kept in function statics and
 * shared by later calls.
 */
#include "s3/sigv4.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <date/date.h>
#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include "util/text.hpp"

namespace s3::sigv4 {

namespace {

// OpenSSL's one-shot calls look their algorithm up by name each time, which costs
// more than signing a request's few hundred bytes: each is looked up once.
struct MdFree {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct MacFree {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
// unique_ptr skips its deleter on null, so a failed fetch or allocation needs no special handling.
struct MacContextFree {
    void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};
using MacContext = std::unique_ptr<EVP_MAC_CTX, MacContextFree>;

// Falls back to OpenSSL's built-in SHA-256 when the fetch yields nothing. The pointer belongs to
// the static or to OpenSSL, so callers must not free it.
const EVP_MD* sha256_md() {
    static const std::unique_ptr<EVP_MD, MdFree> fetched(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    return fetched ? fetched.get() : EVP_sha256();
}

// HMAC-SHA256 without a key, copied for each key; nothing when OpenSSL has none.
const EVP_MAC_CTX* hmac_sha256_base() {
    // Initialised once, even with several threads arriving together. A null result is kept too,
    // and hmac_sha256 then takes its one-shot path on later calls.
    static const MacContext base = []() -> MacContext {
        const std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
        if (!mac) return nullptr;
        // The context holds its own reference to the algorithm, so `mac` may be released when the
        // lambda ends.
        MacContext context(EVP_MAC_CTX_new(mac.get()));
        char digest_name[] = "SHA256";
        // A size of 0 makes OpenSSL measure the name with strlen. The name is a local array
        // because the parameter takes a non-const char pointer.
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest_name, 0), OSSL_PARAM_construct_end()};
        if (!context || EVP_MAC_CTX_set_params(context.get(), params) != 1) return nullptr;
        return context;
    }();
    return base.get();
}

// Returns raw bytes, 32 for SHA-256 and 16 for MD5, which may include zeros; to_hex or base64
// makes them printable.
std::string digest(const EVP_MD* md, std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr);
    return std::string(reinterpret_cast<const char*>(out.data()), size);
}

// Header values are signed trimmed, with inner runs of blanks collapsed.
std::string canonical_header_value(std::string_view value) {
    std::string out;
    bool blank = false;
    for (char c : util::trim(value)) {
        if (c == ' ' || c == '\t') {
            blank = true;
            continue;
        }
        // A run of blanks is held back until the next visible character, so "a \t b" becomes "a
        // b".
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

// Each HMAC's raw output is the key of the next, in the fixed order day, region, service,
// terminator. The day and names must equal those in the scope, or the signature won't verify.
std::string signing_key(const SigningContext& context, std::string_view day) {
    const std::string k_date = hmac_sha256("AWS4" + context.credentials.secret_access_key, day);
    const std::string k_region = hmac_sha256(k_date, context.region);
    const std::string k_service = hmac_sha256(k_region, context.service);
    return hmac_sha256(k_service, "aws4_request");
}

struct Stamp {
    std::string day;
    std::string full;
};

Stamp stamp(util::SystemTime time) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    // Floor rounds down even before 1970, so the time left within the day is never negative.
    const auto day = std::chrono::floor<std::chrono::days>(seconds);
    const std::chrono::year_month_day civil{day};
    const int year = static_cast<int>(civil.year());
    if (year < 0 || year > 9999) return {date::format("%Y%m%d", seconds), date::format("%Y%m%dT%H%M%SZ", seconds)};
    // Written by hand: a stream for each request's two stamps cost more than its hashes.
    const std::chrono::hh_mm_ss clock{seconds - day};
    // Fixed widths matter: 7:08:09 on 5 March 2024 UTC gives "20240305T070809Z", whose first 8
    // characters are the day "20240305".
    const std::string full = fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", year, static_cast<unsigned>(civil.month()),
                                         static_cast<unsigned>(civil.day()), clock.hours().count(),
                                         clock.minutes().count(), clock.seconds().count());
    return {full.substr(0, 8), full};
}

struct Canonical {
    std::string request;
    std::string signed_headers;
};

// Takes the query apart from the request because presign signs a longer one than it was given.
Canonical canonical_request(const RequestToSign& request, const Params& query,
                            std::vector<std::pair<std::string, std::string>> headers) {
    // The host comes from request.host; a "host" entry in the header list as well would be joined
    // to it as a duplicate.
    headers.emplace_back("host", request.host);
    for (auto& [name, value] : headers) {
        name = util::to_ascii_lower(name);
        value = canonical_header_value(value);
    }
    // Sorting after lower-casing puts names differing only in case side by side for the merge
    // below. Stability keeps repeated values in the order given.
    std::ranges::stable_sort(headers, {}, &std::pair<std::string, std::string>::first);
    std::string header_block;
    std::string signed_names;
    for (std::size_t i = 0; i < headers.size(); ++i) {
        // A header given twice is signed once, its values joined by commas.
        if (i > 0 && headers[i].first == headers[i - 1].first) {
            // Drops the previous line's newline to extend it: x-a with values 1 and 2 becomes
            // "x-a:1,2".
            header_block.pop_back();
            header_block += "," + headers[i].second + "\n";
            continue;
        }
        header_block += headers[i].first + ":" + headers[i].second + "\n";
        if (!signed_names.empty()) signed_names += ';';
        signed_names += headers[i].first;
    }
    // The header block already ends in a newline, so the one added here makes the blank line
    // required before the signed names.
    std::string out = request.method + "\n" + request.encoded_path + "\n" + canonical_query(query) + "\n" +
                      header_block + "\n" + signed_names + "\n" + request.payload_hash;
    return {std::move(out), std::move(signed_names)};
}

std::string string_to_sign(const Stamp& when, const std::string& scope, const std::string& canonical) {
    return "AWS4-HMAC-SHA256\n" + when.full + "\n" + scope + "\n" + sha256_hex(canonical);
}

}  // namespace

// Works byte by byte, so a space becomes %20 and a UTF-8 "é" becomes %C3%A9. keep_slash leaves
// path separators alone; in a query, '/' must become %2F.
std::string uri_encode(std::string_view text, bool keep_slash) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned, so that bytes from 0x80 up give a valid index into the hex table.
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/');
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

std::string canonical_query(const Params& query) {
    std::vector<std::pair<std::string, std::string>> encoded;
    encoded.reserve(query.size());
    for (const auto& [name, value] : query) encoded.emplace_back(uri_encode(name, false), uri_encode(value, false));
    // The order is that of the encoded text, with equal names ordered by value. {b=2, a=x y} gives
    // "a=x%20y&b=2".
    std::ranges::sort(encoded);
    std::string out;
    for (const auto& [name, value] : encoded) {
        if (!out.empty()) out += '&';
        out += name + "=" + value;
    }
    return out;
}

// Returns only the headers to add to the request. The host is signed but not among them, so it
// must be sent exactly as given in request.host.
SignedHeaders sign_headers(const RequestToSign& request, const SigningContext& context) {
    const Stamp when = stamp(context.time);
    std::vector<std::pair<std::string, std::string>> added{{"x-amz-date", when.full},
                                                           {"x-amz-content-sha256", request.payload_hash}};
    if (context.credentials.session_token) added.emplace_back("x-amz-security-token", *context.credentials.session_token);

    auto headers = request.headers;
    headers.insert(headers.end(), added.begin(), added.end());
    const Canonical canonical = canonical_request(request, request.query, std::move(headers));

    const std::string scope = when.day + "/" + context.region + "/" + context.service + "/aws4_request";
    const std::string signature =
        to_hex(hmac_sha256(signing_key(context, when.day), string_to_sign(when, scope, canonical.request)));
    // Appended after signing, since the signature can't cover the header that carries it.
    added.emplace_back("Authorization", "AWS4-HMAC-SHA256 Credential=" + context.credentials.access_key_id + "/" +
                                            scope + ", SignedHeaders=" + canonical.signed_headers +
                                            ", Signature=" + signature);
    return {std::move(added), canonical.request, signature};
}

// Puts the signing data in the query instead of headers. request.headers are left out of the
// signature, so whoever opens the link needs to match only the host.
Presigned presign(const RequestToSign& request, const SigningContext& context, std::chrono::seconds expires_in) {
    const Stamp when = stamp(context.time);
    const std::string scope = when.day + "/" + context.region + "/" + context.service + "/aws4_request";
    Params query = request.query;
    query.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
    query.emplace_back("X-Amz-Credential", context.credentials.access_key_id + "/" + scope);
    query.emplace_back("X-Amz-Date", when.full);
    query.emplace_back("X-Amz-Expires", std::to_string(expires_in.count()));
    // Must agree with the names canonical_request collects, which for the empty header list passed
    // below is just "host".
    query.emplace_back("X-Amz-SignedHeaders", "host");
    if (context.credentials.session_token) query.emplace_back("X-Amz-Security-Token", *context.credentials.session_token);

    RequestToSign unsigned_request = request;
    // The body isn't known when a link is made, so a fixed marker replaces its hash.
    unsigned_request.payload_hash = std::string(unsigned_payload);
    const Canonical canonical = canonical_request(unsigned_request, query, {});
    const std::string signature =
        to_hex(hmac_sha256(signing_key(context, when.day), string_to_sign(when, scope, canonical.request)));
    // The signature goes last, outside the query it covers; being hex, it needs no encoding.
    return {canonical_query(query) + "&X-Amz-Signature=" + signature, canonical.request, signature};
}

std::string sha256_hex(std::string_view data) { return to_hex(digest(sha256_md(), data)); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    if (const EVP_MAC_CTX* base = hmac_sha256_base()) {
        // Keys a private copy, so the shared base stays without a key and threads don't disturb
        // each other. If the copy or a later step fails, control falls through to the one-shot
        // HMAC below.
        const MacContext context(EVP_MAC_CTX_dup(base));
        std::size_t length = 0;
        if (context && EVP_MAC_init(context.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr) &&
            EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) &&
            EVP_MAC_final(context.get(), out.data(), &length, out.size()))
            return std::string(reinterpret_cast<const char*>(out.data()), length);
    }
    unsigned int size = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out.data(), &size);
    return std::string(reinterpret_cast<const char*>(out.data()), size);
}

// Lower case, as the signature format demands, unlike the upper-case digits in uri_encode: byte
// 0x0F gives "0f".
std::string to_hex(std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
    return out;
}

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    // Four characters per three bytes, rounded up: 16 bytes give 4 * (18 / 3) = 24, and empty
    // input gives 0. EncodeBlock's closing zero lands on the string's own terminator.
    const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(size));
    return out;
}

// Encodes the 16 raw digest bytes, not their hex form, as Content-MD5 expects; the result is 24
// characters.
std::string md5_base64(std::string_view data) { return base64(digest(EVP_md5(), data)); }

}  // namespace s3::sigv4
