#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <openssl/ssl.h>

#include "pairing.hpp"

// Mutual TLS 1.3 between the application and a collector. There is no
// certificate authority: each side trusts the other's self-signed certificate
// by its SHA-256 fingerprint alone.
namespace kel_collector_proto::tls {

// Every collector certificate carries this DNS name; the real host is only dialled.
inline constexpr std::string_view server_name = "kel-data-collector";

using Bytes = std::vector<std::uint8_t>;

struct Identity {
    Bytes cert;  // X.509, DER
    Bytes key;   // PKCS#8, DER

    // A fresh self-signed P-256 certificate for common_name.
    [[nodiscard]] static std::expected<Identity, std::string> generate(std::string_view common_name);
    [[nodiscard]] std::string to_pem() const;
    // None when either block is missing or unreadable.
    [[nodiscard]] static std::optional<Identity> from_pem(std::string_view text);

    friend bool operator==(const Identity&, const Identity&) = default;
};

[[nodiscard]] std::string pem_block(std::string_view label, const Bytes& bytes);
// The DER bytes of the first readable block with label, or none.
[[nodiscard]] std::optional<Bytes> read_pem_block(std::string_view text, std::string_view label);
// 64 lower-case hex digits of the certificate's SHA-256.
[[nodiscard]] std::string fingerprint(const Bytes& der);
[[nodiscard]] std::string sha256_hex(std::string_view bytes);
[[nodiscard]] bool same_fingerprint(std::string_view a, std::string_view b);

struct Pin {
    std::variant<std::string, pairing::Code> what;
    [[nodiscard]] static Pin fingerprint(std::string text) { return Pin{std::move(text)}; }
    [[nodiscard]] static Pin code(pairing::Code code) { return Pin{std::move(code)}; }
    [[nodiscard]] bool accepts(std::string_view seen_fingerprint) const;
    [[nodiscard]] std::string debug() const;
};

// The fingerprint of the last certificate a server presented, kept before the decision.
class SeenSlot {
public:
    void store(std::string value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    [[nodiscard]] std::optional<std::string> copy() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> value_;
};

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;
using Ssl = std::unique_ptr<SSL, SslFree>;

// The client configuration: TLS 1.3 only, ALPN "h2", this identity, and the
// pinning verifier that fills the returned slot.
struct ClientConfig {
    std::shared_ptr<SSL_CTX> ctx;
    std::shared_ptr<SeenSlot> seen;
};
[[nodiscard]] std::expected<ClientConfig, std::string> client_config(const Identity& identity, Pin pin);

// A server configuration for the same link: TLS 1.3 only, ALPN "h2", a client
// certificate required (any; the caller decides whom it trusts by fingerprint).
[[nodiscard]] std::expected<SslCtx, std::string> server_config(const Identity& identity);

// One TLS stream over a connected socket; owns both.
class Stream {
public:
    Stream(int fd, Ssl ssl) : fd_(fd), ssl_(std::move(ssl)) {}
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream();

    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] SSL* ssl() const { return ssl_.get(); }
    // The fingerprint of the peer's certificate, or empty.
    [[nodiscard]] std::string peer_fingerprint() const;

private:
    int fd_;
    Ssl ssl_;
};

// "host:port", or "[v6]:port": TCP connect, TLS handshake with the fixed server
// name, all within limit. The error is the root cause as one text.
[[nodiscard]] std::expected<std::unique_ptr<Stream>, std::string> connect(
    std::string_view address, const ClientConfig& config,
    std::chrono::steady_clock::duration limit = std::chrono::seconds(15));

// The server side of the handshake on an accepted socket (blocking, within limit).
[[nodiscard]] std::expected<std::unique_ptr<Stream>, std::string> accept(
    int fd, SSL_CTX* ctx, std::chrono::steady_clock::duration limit = std::chrono::seconds(15));

// The text of OpenSSL's queued errors, oldest cause last, or fallback.
[[nodiscard]] std::string openssl_error(std::string_view fallback);

}  // namespace kel_collector_proto::tls
