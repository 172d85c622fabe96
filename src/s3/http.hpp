#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace s3::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// First value of a header, compared without regard to case.
[[nodiscard]] std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// One pass over a request body.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    // Fills up to into.size() bytes and answers how many; 0 at the end.
    [[nodiscard]] virtual std::expected<std::size_t, std::string> read(std::span<char> into) = 0;
};

// A request body that can be read again from its first byte, so that a failed
// attempt can be repeated. Wrappers (counting, pacing, cancelling) implement
// the same interface around another source.
class BodySource {
public:
    virtual ~BodySource() = default;
    [[nodiscard]] virtual std::expected<std::unique_ptr<BodyReader>, std::string> open() const = 0;
    [[nodiscard]] virtual std::uint64_t length() const = 0;
    // False for a source that can be read only once; such requests are never repeated.
    [[nodiscard]] virtual bool replayable() const { return true; }
    // The SHA-256 of the bytes in hex when known without reading them (small in-memory bodies).
    [[nodiscard]] virtual std::optional<std::string> sha256_hex() const { return std::nullopt; }
};

[[nodiscard]] std::shared_ptr<const BodySource> bytes_body(std::string bytes);
// A byte range of a file; the file is opened anew for every attempt.
[[nodiscard]] std::shared_ptr<const BodySource> file_body(std::filesystem::path path, std::uint64_t offset,
                                                          std::uint64_t length);

struct Request {
    std::string method{};
    std::string url{};
    Headers headers{};
    std::shared_ptr<const BodySource> body{};  // null: no body
    std::chrono::milliseconds timeout{0};    // whole request; 0: none
    std::shared_ptr<const std::atomic<bool>> cancel{};
};

// Receives the answer: the status and headers once, then the body chunk by chunk.
// Either callback returns false to stop the transfer (not an error).
struct ResponseSink {
    std::function<bool(int status, const Headers& headers)> on_head;
    std::function<bool(std::string_view chunk)> on_body;
};

struct Failure {
    enum class Kind : std::uint8_t {
        Connect,     // nothing was answered: resolve, connect, TLS, send or no status line
        Timeout,     // the request's own limit, or no byte moved for the stall limit
        Broken,      // the answer started but could not be read to its end
        BodySource,  // the request body could not be read
        Cancelled,
        Setup,       // the transfer could not be set up
    };
    Kind kind{};
    std::string detail{};
    bool head_received = false;
};

class Transport {
public:
    virtual ~Transport() = default;
    // Blocks until the answer has been delivered to the sink or the request failed.
    [[nodiscard]] virtual std::expected<void, Failure> send(const Request& request, const ResponseSink& sink) = 0;
};

struct TransportOptions {
    std::chrono::milliseconds connect_timeout{3000};
    // A connection on which no byte moved for this long is abandoned.
    std::chrono::seconds stall_timeout{300};
    // The certificates to trust instead of the system's store; empty: the system's store.
    std::string ca_file{};
};

// libcurl with a small pool of handles, so connections are reused across requests.
[[nodiscard]] std::shared_ptr<Transport> curl_transport(TransportOptions options = {});

}  // namespace s3::http
