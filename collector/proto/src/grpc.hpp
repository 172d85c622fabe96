#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tls.hpp"

struct nghttp2_session;

// A small gRPC layer over HTTP/2 (nghttp2) on one TLS stream: length-prefixed
// messages, zstd the only compression, trailers carrying the status.
namespace kel_collector_proto::grpc {

inline constexpr std::size_t max_message = 8 * 1024 * 1024;
// A whole message must fit the stream window, since DATA is only given back once it is read.
inline constexpr std::int32_t stream_window = 9 * 1024 * 1024;
inline constexpr std::int32_t connection_window = 4 * stream_window;

enum class Code : int {
    ok = 0,
    cancelled = 1,
    unknown = 2,
    invalid_argument = 3,
    deadline_exceeded = 4,
    not_found = 5,
    already_exists = 6,
    permission_denied = 7,
    resource_exhausted = 8,
    failed_precondition = 9,
    aborted = 10,
    out_of_range = 11,
    unimplemented = 12,
    internal = 13,
    unavailable = 14,
    data_loss = 15,
    unauthenticated = 16,
};

struct Status {
    Code code = Code::ok;
    std::string message;
    friend bool operator==(const Status&, const Status&) = default;
};

// One message as it travels: flag byte, 4-byte big-endian length, body (zstd when flagged).
[[nodiscard]] std::expected<std::string, Status> encode_message(std::string_view message, bool compress);

// Cuts received DATA into messages; encoding is the peer's grpc-encoding.
class Deframer {
public:
    explicit Deframer(std::string encoding = "identity") : encoding_(std::move(encoding)) {}
    void set_encoding(std::string encoding) { encoding_ = std::move(encoding); }
    void append(std::string_view bytes) { buffer_.append(bytes); }
    // The next whole message with its size on the wire, none while incomplete, or the status that ends the call.
    struct Message {
        std::string body;
        std::size_t wire_size = 0;
    };
    [[nodiscard]] std::expected<std::optional<Message>, Status> next();
    [[nodiscard]] std::size_t buffered() const { return buffer_.size(); }

private:
    std::string encoding_;
    std::string buffer_;
};

[[nodiscard]] std::string percent_encode(std::string_view text);
[[nodiscard]] std::string percent_decode(std::string_view text);

// The I/O loop shared by both ends: one thread drives TLS and nghttp2's
// memory interface; other threads hand it work through post().
class Connection {
public:
    virtual ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs task on the I/O thread; false once the connection has ended. A task handed
    // over as the connection ends runs once more with no session, so that it can answer.
    bool post(std::function<void(nghttp2_session*)> task);
    [[nodiscard]] bool alive() const;
    [[nodiscard]] std::string end_reason() const;
    // Ends the loop and waits for it; idempotent.
    void close();

protected:
    Connection(std::unique_ptr<tls::Stream> stream, bool keep_alive);
    // Called by the subclass once session_ is made.
    void start();
    // On the I/O thread, after the loop has ended for reason.
    virtual void ended(const std::string& reason) = 0;
    // On the I/O thread for each PING acknowledgement.
    void ping_acknowledged() { ping_sent_.reset(); }

    nghttp2_session* session_ = nullptr;

private:
    void run();
    [[nodiscard]] std::optional<std::string> pump();

    std::unique_ptr<tls::Stream> stream_;
    bool keep_alive_;
    int wake_fd_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::deque<std::function<void(nghttp2_session*)>> tasks_;
    bool stopping_ = false;
    bool ended_ = false;
    std::string end_reason_;
    std::string out_;
    std::chrono::steady_clock::time_point last_ping_;
    std::optional<std::chrono::steady_clock::time_point> ping_sent_;
};

class ClientConnection;
struct CallState;

// The receiving end of one call: messages as they arrive, then the status.
// Dropping it before the end resets the stream.
class Call {
public:
    explicit Call(std::shared_ptr<CallState> state) : state_(std::move(state)) {}
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call();

    // The next message, none at a normal end, or the status that ended the call.
    [[nodiscard]] std::expected<std::optional<std::string>, Status> next();
    // Waits up to limit for a message or the end; false when neither came.
    [[nodiscard]] bool wait(std::chrono::steady_clock::duration limit);
    // Resets the stream; next() then answers Cancelled.
    void cancel();

private:
    std::shared_ptr<CallState> state_;
};

// A client channel: a connector that dials one TLS stream, and the
// connection over it, made again by the next call once it has dropped.
class Channel {
public:
    using Connector = std::function<std::expected<std::unique_ptr<tls::Stream>, std::string>()>;

    // Connects at once; the error is the connector's or HTTP/2's text.
    [[nodiscard]] static std::expected<std::shared_ptr<Channel>, std::string> connect(Connector connector);

    // Starts a call on path ("/package.Service/Method") with one request message.
    [[nodiscard]] std::expected<std::shared_ptr<Call>, Status> start(std::string_view path, std::string_view request);
    // One request, one reply.
    [[nodiscard]] std::expected<std::string, Status> unary(std::string_view path, std::string_view request);

    ~Channel();

private:
    explicit Channel(Connector connector) : connector_(std::move(connector)) {}
    [[nodiscard]] std::expected<std::shared_ptr<ClientConnection>, std::string> ready();

    Connector connector_;
    std::mutex mutex_;
    std::shared_ptr<ClientConnection> connection_;
};

}  // namespace kel_collector_proto::grpc
