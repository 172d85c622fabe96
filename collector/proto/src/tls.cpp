/*
 * Builds self-signed identities, stores them as PEM, and opens TLS 1.3 connections whose peers are
 * judged by certificate fingerprint instead of a chain. An Identity feeds client_config or
 * server_config, and the resulting context goes to connect or accept, which drive a non-blocking
 * handshake against one deadline and hand back a Stream. On the client the pin is checked inside
 * the handshake, through a callback that also records what was seen in the shared SeenSlot. The
 * server admits any client certificate, so its caller must check peer_fingerprint before trusting
 * the stream. Failures travel as text, mostly drawn from OpenSSL's per-thread error queue.
 */
#include "tls.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kel_collector_proto::tls {

namespace {

constexpr std::string_view base64_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and emits four 6-bit characters, with "=" for the bytes a short
// tail lacks. The single byte 0x4D becomes n = 0x4D0000, giving indexes 19 and 16, so "TQ==".
std::string base64(const Bytes& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (left > 1 ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                (left > 2 ? std::uint32_t{bytes[i + 2]} : 0);
        out.push_back(base64_alphabet[(n >> 18) & 63]);
        out.push_back(base64_alphabet[(n >> 12) & 63]);
        out.push_back(left > 1 ? base64_alphabet[(n >> 6) & 63] : '=');
        out.push_back(left > 2 ? base64_alphabet[n & 63] : '=');
    }
    return out;
}

// White space and "=" are skipped wherever they stand; padding is not verified.
std::optional<Bytes> unbase64(std::string_view text) {
    // Each character adds 6 bits and a byte leaves once 8 are waiting. "TQ==" collects 12 bits,
    // emits 0x4D and drops the 4 left over. At most 12 low bits matter at a time, so older bits
    // may shift out of the top of the word. Empty text gives empty bytes, not none.
    Bytes out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '=') continue;
        const auto index = base64_alphabet.find(c);
        if (index == std::string_view::npos) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(index);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<std::uint8_t>((bits >> count) & 0xff));
        }
    }
    return out;
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The first i2d_X509 call only measures and the second writes. The writing call advances the
// pointer it is given, hence the separate p. A certificate that cannot be encoded gives empty
// bytes.
Bytes der_of(X509* cert) {
    const int length = i2d_X509(cert, nullptr);
    if (length <= 0) return {};
    Bytes out(static_cast<std::size_t>(length));
    unsigned char* p = out.data();
    i2d_X509(cert, &p);
    return out;
}

// Returns null when the bytes do not parse or the key type is not usable, and use_identity turns
// that into an error. The parsed info is a separate object from the key, so it is freed on both
// outcomes.
PkeyPtr key_from_pkcs8(const Bytes& der) {
    const unsigned char* p = der.data();
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    if (info == nullptr) return nullptr;
    PkeyPtr key(EVP_PKCS82PKEY(info));
    PKCS8_PRIV_KEY_INFO_free(info);
    return key;
}

std::string os_error(int error) { return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")"; }

// Applies the identity to a configuration of either side.
std::optional<std::string> use_identity(SSL_CTX* ctx, const Identity& identity) {
    // Equal minimum and maximum leave TLS 1.3 as the sole version to negotiate.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
        return openssl_error("TLS 1.3 is not available");
    if (SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(identity.cert.size()), identity.cert.data()) != 1)
        return openssl_error("the certificate was refused");
    // The certificate is loaded first because SSL_CTX_check_private_key compares the key with the
    // certificate already in the context. A mismatched pair is therefore refused here and not in a
    // later handshake.
    PkeyPtr key = key_from_pkcs8(identity.key);
    if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
        return openssl_error("the private key was refused");
    return std::nullopt;
}

// What verify_pinned needs, reached through a raw pointer that the context stores. The slot is
// shared so that the ClientConfig can read it after a handshake has failed.
struct Verifier {
    Pin pin;
    std::shared_ptr<SeenSlot> seen;
};

// Stands in for OpenSSL's whole chain check, so dates, issuer and host name play no part in the
// decision. Returns 1 to accept and 0 to abort the handshake.
int verify_pinned(X509_STORE_CTX* store, void* arg) {
    auto* verifier = static_cast<Verifier*>(arg);
    X509* cert = X509_STORE_CTX_get0_cert(store);
    const std::string seen = cert == nullptr ? std::string() : fingerprint(der_of(cert));
    // Kept before the decision, so a refused server is known too.
    verifier->seen->store(seen);
    // The empty check matters because same_fingerprint treats two empty strings as equal, so an
    // empty pin would otherwise match a missing certificate.
    if (!seen.empty() && verifier->pin.accepts(seen)) return 1;
    // This code is what handshake later reads back to report a certificate problem instead of a
    // general TLS failure.
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

// Whom a server trusts is decided per call by fingerprint, not by the handshake.
int accept_any(X509_STORE_CTX*, void*) { return 1; }

// Walks the client's ALPN list, where each name follows a length byte. For 8 "http/1.1" 2 "h2", i
// goes from 0 to 9 and the match points at offset 10. The result points into the client's list and
// is not a copy.
int select_h2(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in, unsigned int in_length,
              void*) {
    for (unsigned int i = 0; i < in_length;) {
        const unsigned length = in[i];
        // A length that runs past the end of the list stops the walk before any byte beyond it is
        // read.
        if (i + 1 + length > in_length) break;
        if (length == 2 && std::memcmp(in + i + 1, "h2", 2) == 0) {
            *out = in + i + 1;
            *out_length = 2;
            return SSL_TLSEXT_ERR_OK;
        }
        i += 1 + length;
    }
    // Without a common protocol the handshake ends with an alert instead of continuing with no
    // protocol agreed.
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Clamped at zero because poll takes a negative timeout as waiting forever. With zero, poll checks
// once and returns.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// True also covers an error or hang-up on the socket, since poll reports those as ready; the
// caller's next operation on the socket has to reveal them. A signal restarts the wait with only
// the time that remains, so interruptions do not extend the deadline.
bool wait_fd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, remaining_ms(deadline));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

// Runs SSL_connect or SSL_accept on a non-blocking socket until done or the deadline.
std::optional<std::string> handshake(SSL* ssl, int fd, bool client, std::chrono::steady_clock::time_point deadline,
                                     std::string_view address) {
    for (;;) {
        // SSL_get_error consults the thread's error queue, so an entry left by earlier work could
        // make a mere wait look like a failure.
        ERR_clear_error();
        const int result = client ? SSL_connect(ssl) : SSL_accept(ssl);
        if (result == 1) return std::nullopt;
        const int error = SSL_get_error(ssl, result);
        // Not a failure: the same call is repeated once the socket is ready in the direction
        // OpenSSL asked for, which can be reading or writing for either side.
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (!wait_fd(fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
                return std::string(address) + " did not answer";
            continue;
        }
        // Asked before the general errors so that a refused pin is named as such. The server skips
        // this because accept_any refuses nobody.
        const long verify = SSL_get_verify_result(ssl);
        if (client && verify != X509_V_OK)
            return std::string("invalid peer certificate: ") + X509_verify_cert_error_string(verify);
        // With an empty queue the cause lies in the socket: errno names it, or is zero when the
        // peer simply closed.
        if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
            return errno != 0 ? os_error(errno) : std::string("the connection was closed during the TLS handshake");
        return openssl_error("the TLS handshake failed");
    }
}

}  // namespace

// ERR_get_error removes entries oldest first, and the first one gives the text. The loop still
// runs to the end so that nothing stale remains for a later call on this thread.
std::string openssl_error(std::string_view fallback) {
    std::string first;
    while (const unsigned long code = ERR_get_error()) {
        if (!first.empty()) continue;
        const char* reason = ERR_reason_error_string(code);
        if (reason != nullptr) {
            first = reason;
        } else {
            // Codes without a registered reason still yield a generic text holding the numeric
            // code.
            std::array<char, 256> buffer{};
            ERR_error_string_n(code, buffer.data(), buffer.size());
            first = buffer.data();
        }
    }
    return first.empty() ? std::string(fallback) : first;
}

// Fills in the fields, adds the DNS name, signs, and then exports both halves as DER. Signing has
// to come last because the signature covers everything set before it.
std::expected<Identity, std::string> Identity::generate(std::string_view common_name) {
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return std::unexpected(openssl_error("no P-256 key could be made"));
    X509Ptr cert(X509_new());
    if (!cert) return std::unexpected(openssl_error("out of memory"));

    std::array<unsigned char, 16> serial{};
    if (RAND_bytes(serial.data(), serial.size()) != 1) return std::unexpected(openssl_error("no random serial"));
    serial[0] &= 0x7f;  // a positive serial number
    // Keeps the leading byte non-zero, so the serial always spans 16 bytes: a first byte of 0x80
    // is masked to 0x00 and then becomes 0x01.
    serial[0] |= 0x01;
    BIGNUM* number = BN_bin2bn(serial.data(), serial.size(), nullptr);
    const bool serial_set = number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(number);

    X509_NAME* name = X509_get_subject_name(cert.get());
    const std::string cn(common_name);
    // The version field counts from zero, so 2 means X.509 v3, which extensions require. Issuer
    // and subject are the same name because the certificate signs itself. The chain stops at the
    // first failing step.
    const bool built =
        serial_set && X509_set_version(cert.get(), 2) == 1 &&
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                   0) == 1 &&
        X509_set_issuer_name(cert.get(), name) == 1 &&
        ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") == 1 &&
        ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") == 1 &&
        X509_set_pubkey(cert.get(), key.get()) == 1;
    if (!built) return std::unexpected(openssl_error("the certificate could not be built"));

    std::string san = "DNS:" + std::string(server_name);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.data());
    const bool san_added = extension != nullptr && X509_add_ext(cert.get(), extension, -1) == 1;
    // X509_add_ext stores its own copy, so this one is freed whether or not it was added; freeing
    // null does nothing.
    X509_EXTENSION_free(extension);
    // X509_sign returns the signature's length on success, so the test is for a positive value and
    // not for 1.
    if (!san_added || X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        return std::unexpected(openssl_error("the certificate could not be signed"));

    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key.get());
    if (info == nullptr) return std::unexpected(openssl_error("the key could not be written"));
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info, nullptr);
    Bytes pkcs8(length > 0 ? static_cast<std::size_t>(length) : 0);
    unsigned char* p = pkcs8.data();
    if (length > 0) i2d_PKCS8_PRIV_KEY_INFO(info, &p);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (pkcs8.empty()) return std::unexpected(openssl_error("the key could not be written"));
    return Identity{der_of(cert.get()), std::move(pkcs8)};
}

// Breaks the base64 text into lines of 64 characters: 100 bytes give 136 characters, in lines of
// 64, 64 and 8. The last line gets no newline in the loop because the end marker brings its own.
std::string pem_block(std::string_view label, const Bytes& bytes) {
    const std::string text = base64(bytes);
    std::string out = "-----BEGIN " + std::string(label) + "-----\n";
    for (std::size_t i = 0; i < text.size(); i += 64) {
        out += text.substr(i, 64);
        if (i + 64 < text.size()) out += '\n';
    }
    out += "\n-----END " + std::string(label) + "-----\n";
    return out;
}

// The end marker is searched for only after the begin marker, so an earlier stray one is ignored.
// Line breaks of either style pass, since unbase64 skips them.
std::optional<Bytes> read_pem_block(std::string_view text, std::string_view label) {
    const std::string begin = "-----BEGIN " + std::string(label) + "-----";
    const std::string end = "-----END " + std::string(label) + "-----";
    const auto start = text.find(begin);
    if (start == std::string_view::npos) return std::nullopt;
    const auto body = start + begin.size();
    const auto stop = text.find(end, body);
    if (stop == std::string_view::npos) return std::nullopt;
    return unbase64(text.substr(body, stop - body));
}

std::string Identity::to_pem() const { return pem_block("CERTIFICATE", cert) + pem_block("PRIVATE KEY", key); }

// The blocks may come in either order with other text around them. The DER inside is not parsed
// here; bad contents surface in use_identity.
std::optional<Identity> Identity::from_pem(std::string_view text) {
    auto cert = read_pem_block(text, "CERTIFICATE");
    auto key = read_pem_block(text, "PRIVATE KEY");
    if (!cert || !key) return std::nullopt;
    return Identity{std::move(*cert), std::move(*key)};
}

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    static constexpr std::string_view hex = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char byte : digest) {
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 15]);
    }
    return out;
}

std::string fingerprint(const Bytes& der) {
    return sha256_hex(std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
}

// Only ASCII case is folded, so separators count: "AB:CD" does not equal "abcd".
bool same_fingerprint(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A stored fingerprint must match in full, while a pairing code carries only part of one and does
// its own comparison.
bool Pin::accepts(std::string_view seen_fingerprint) const {
    if (const auto* stored = std::get_if<std::string>(&what)) return same_fingerprint(*stored, seen_fingerprint);
    return std::get<pairing::Code>(what).matches_fingerprint(seen_fingerprint);
}

std::string Pin::debug() const {
    if (const auto* stored = std::get_if<std::string>(&what)) return "Fingerprint(\"" + *stored + "\")";
    return "Code(" + std::get<pairing::Code>(what).debug() + ")";
}

std::expected<ClientConfig, std::string> client_config(const Identity& identity, Pin pin) {
    SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
    if (raw == nullptr) return std::unexpected(openssl_error("no TLS configuration could be made"));
    auto verifier = std::make_shared<Verifier>(Verifier{std::move(pin), std::make_shared<SeenSlot>()});
    // The verifier lives exactly as long as the configuration that calls it.
    std::shared_ptr<SSL_CTX> ctx(raw, [verifier](SSL_CTX* c) { SSL_CTX_free(c); });
    if (auto refused = use_identity(raw, identity)) return std::unexpected(*refused);
    // Without SSL_VERIFY_PEER a client carries on even when the callback says no, so the pin would
    // not be enforced.
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(raw, verify_pinned, verifier.get());
    static constexpr unsigned char alpn[] = {2, 'h', '2'};
    // This function returns 0 on success, the reverse of the other setters used here.
    if (SSL_CTX_set_alpn_protos(raw, alpn, sizeof alpn) != 0) return std::unexpected(openssl_error("ALPN refused"));
    return ClientConfig{std::move(ctx), verifier->seen};
}

std::expected<SslCtx, std::string> server_config(const Identity& identity) {
    SslCtx ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) return std::unexpected(openssl_error("no TLS configuration could be made"));
    if (auto refused = use_identity(ctx.get(), identity)) return std::unexpected(*refused);
    // Requiring a certificate is what gives the caller a fingerprint to decide on; a client that
    // sends none fails the handshake.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx.get(), accept_any, nullptr);
    SSL_CTX_set_alpn_select_cb(ctx.get(), select_h2, nullptr);
    return ctx;
}

// The session goes first, while its descriptor is still open. SSL_set_fd does not hand over the
// descriptor, so it is closed here.
Stream::~Stream() {
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
}

std::string Stream::peer_fingerprint() const {
    // This call returns a counted reference, which is why the certificate is freed below.
    X509* cert = SSL_get1_peer_certificate(ssl_.get());
    if (cert == nullptr) return {};
    std::string out = fingerprint(der_of(cert));
    X509_free(cert);
    return out;
}

std::expected<std::unique_ptr<Stream>, std::string> connect(std::string_view address, const ClientConfig& config,
                                                            std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The last colon separates the port, so "[::1]:8443" splits into "[::1]" and "8443". The
    // brackets are then removed because getaddrinfo expects the bare address.
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected("invalid address " + std::string(address));
    std::string host(address.substr(0, colon));
    const std::string port(address.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int failed = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); failed != 0)
        return std::unexpected(std::string("failed to lookup address information: ") + ::gai_strerror(failed));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);

    std::string last_error = "no address to connect to";
    int fd = -1;
    // Tries the addresses in turn until one connects; if none does, the error of the last attempt
    // is reported.
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        const int s = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) {
            last_error = os_error(errno);
            continue;
        }
        if (::connect(s, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
            last_error = os_error(errno);
            ::close(s);
            continue;
        }
        // The deadline is shared by all addresses, so running out of time ends the search instead
        // of moving on.
        if (!wait_fd(s, POLLOUT, deadline)) {
            ::close(s);
            return std::unexpected(std::string(address) + " did not answer");
        }
        // A socket also becomes writable when connecting fails, so SO_ERROR tells the two apart; a
        // refused port shows up here.
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            last_error = os_error(error);
            ::close(s);
            continue;
        }
        fd = s;
    }
    if (fd < 0) return std::unexpected(last_error);
    const int on = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        // Saved first because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return std::unexpected(os_error(error));
    }
    Ssl ssl(SSL_new(config.ctx.get()));
    if (!ssl) {
        ::close(fd);
        return std::unexpected(openssl_error("no TLS session could be made"));
    }
    // From here the Stream owns the descriptor and the session, so the error returns below need no
    // close.
    auto stream = std::make_unique<Stream>(fd, std::move(ssl));
    SSL_set_fd(stream->ssl(), fd);
    SSL_set_tlsext_host_name(stream->ssl(), std::string(server_name).c_str());
    if (auto failed = handshake(stream->ssl(), fd, true, deadline, address)) return std::unexpected(*failed);
    const unsigned char* alpn = nullptr;
    unsigned alpn_length = 0;
    SSL_get0_alpn_selected(stream->ssl(), &alpn, &alpn_length);
    // The length is zero when the server chose no protocol, and testing it first keeps memcmp away
    // from a null pointer.
    if (alpn_length != 2 || std::memcmp(alpn, "h2", 2) != 0)
        return std::unexpected(std::string("the server at ") + std::string(address) + " does not speak HTTP/2");
    return stream;
}

// Takes over fd from the start: it is closed on failure too, so the caller must not close it
// again.
std::expected<std::unique_ptr<Stream>, std::string> accept(int fd, SSL_CTX* ctx, std::chrono::steady_clock::duration limit) {
    // The handshake keeps its deadline only on a non-blocking socket, where OpenSSL returns to
    // wait in poll. The socket stays non-blocking in the returned Stream.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Ssl ssl(SSL_new(ctx));
    if (!ssl) {
        ::close(fd);
        return std::unexpected(openssl_error("no TLS session could be made"));
    }
    auto stream = std::make_unique<Stream>(fd, std::move(ssl));
    SSL_set_fd(stream->ssl(), fd);
    if (auto failed = handshake(stream->ssl(), fd, false, std::chrono::steady_clock::now() + limit, "the client"))
        return std::unexpected(*failed);
    return stream;
}

}  // namespace kel_collector_proto::tls
