/*
 * Carries gRPC calls over HTTP/2 on a TLS stream, with one I/O thread per connection. That thread
 * alone drives the nghttp2 session once it has started; other threads hand it work through post(),
 * and an eventfd wakes it. A call's request is framed and compressed, sent as one stream, and its
 * replies are cut into messages that wait in a CallState shared with the caller. Flow-control
 * window is returned as messages are taken. Channel opens a new connection when the old one has
 * ended, and closing joins the thread before the session is freed.
 */
#include "grpc.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <zstd.h>

namespace kel_collector_proto::grpc {

using namespace std::chrono_literals;

namespace {

// The interval runs from one ping's sending to the next, not from its answer. A silent peer is
// thus noticed about 50 s after the last answered ping was sent: 30 s to the next ping and 20 s of
// waiting.
constexpr auto ping_every = 30s;
constexpr auto ping_answer_within = 20s;

std::string too_large(std::string_view what, std::size_t size) {
    return std::string(what) + " larger than max (" + std::to_string(size) + " vs. " + std::to_string(max_message) + ")";
}

// Unpacks in 64 KiB pieces and checks the limit after each, so a small input that expands hugely
// is stopped at most one piece past max_message. Several frames in a row are joined into one
// output.
std::expected<std::string, Status> unzstd(std::string_view input) {
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!ctx) return std::unexpected(Status{Code::internal, "out of memory"});
    std::string out;
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    std::array<char, 64 * 1024> buffer{};
    // Starts non-zero so that an empty input still enters the loop and is reported as ending
    // inside a frame. Later it is zstd's return value, where 0 means that a frame is complete and
    // fully flushed.
    std::size_t last = 1;
    while (in.pos < in.size || last != 0) {
        ZSTD_outBuffer piece{buffer.data(), buffer.size(), 0};
        last = ZSTD_decompressStream(ctx.get(), &piece, &in);
        if (ZSTD_isError(last))
            return std::unexpected(Status{Code::internal, std::string("zstd: ") + ZSTD_getErrorName(last)});
        out.append(buffer.data(), piece.pos);
        if (out.size() > max_message)
            return std::unexpected(Status{Code::resource_exhausted, too_large("Received message", out.size())});
        // No output and no input left means that no further progress is possible; without this
        // exit a truncated frame would loop forever.
        if (piece.pos == 0 && in.pos == in.size) {
            if (last != 0) return std::unexpected(Status{Code::internal, "zstd: the message ends inside a frame"});
            break;
        }
    }
    return out;
}

// Most significant byte first, as the gRPC prefix requires: 300 becomes 00 00 01 2C.
void put_be32(std::string& out, std::uint32_t n) {
    out.push_back(static_cast<char>(n >> 24));
    out.push_back(static_cast<char>(n >> 16));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
}

}  // namespace

// Builds one gRPC frame: a flag byte, a four-byte length and the body. The limit applies to the
// message before compression, while the length field holds the size of the body as sent.
std::expected<std::string, Status> encode_message(std::string_view message, bool compress) {
    if (message.size() > max_message)
        return std::unexpected(Status{Code::resource_exhausted, too_large("Sent message", message.size())});
    std::string out;
    if (!compress) {
        out.reserve(5 + message.size());
        out.push_back('\0');
        put_be32(out, static_cast<std::uint32_t>(message.size()));
        out.append(message);
        return out;
    }
    // ZSTD_compressBound gives the worst case, so incompressible input fits as well; the string is
    // then cut to the real size.
    std::string body(ZSTD_compressBound(message.size()), '\0');
    const std::size_t size = ZSTD_compress(body.data(), body.size(), message.data(), message.size(), 1);
    if (ZSTD_isError(size)) return std::unexpected(Status{Code::internal, std::string("zstd: ") + ZSTD_getErrorName(size)});
    body.resize(size);
    out.reserve(5 + size);
    out.push_back('\1');
    put_be32(out, static_cast<std::uint32_t>(size));
    out.append(body);
    return out;
}

// Takes one whole message off the front of the buffer. An empty optional means that more bytes are
// needed, so callers append data and call this until it comes back empty.
std::expected<std::optional<Deframer::Message>, Status> Deframer::next() {
    if (buffer_.size() < 5) return std::optional<Message>{};
    const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data());
    const bool compressed = p[0] != 0;
    const std::size_t length = (std::size_t{p[1]} << 24) | (std::size_t{p[2]} << 16) | (std::size_t{p[3]} << 8) | p[4];
    // Checked as soon as the prefix is there, before the body is awaited, so an oversized message
    // is refused without being collected.
    if (length > max_message)
        return std::unexpected(Status{Code::resource_exhausted, too_large("Received message", length)});
    if (buffer_.size() < 5 + length) return std::optional<Message>{};
    std::string body = buffer_.substr(5, length);
    buffer_.erase(0, 5 + length);
    if (compressed) {
        if (encoding_ != "zstd")
            return std::unexpected(Status{Code::internal, "A compressed message arrived with the encoding \"" + encoding_ + "\"."});
        auto plain = unzstd(body);
        if (!plain) return std::unexpected(plain.error());
        body = std::move(*plain);
    }
    // The second value is the frame's size on the wire, prefix included, even when the body was
    // unpacked. Flow control counts those bytes: a 300-byte body gives 305, whatever it expands
    // to.
    return Message{std::move(body), 5 + length};
}

// Printable ASCII except the percent sign passes through; other bytes become two upper-case hex
// digits. "50%" gives "50%25", and a two-byte UTF-8 letter gives two groups.
std::string percent_encode(std::string_view text) {
    static constexpr std::string_view hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that a byte from 0x80 up is not negative when it is shifted into an index for
    // the digit table.
    for (unsigned char c : text) {
        if (c >= 0x20 && c <= 0x7e && c != '%') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A percent sign without two hex digits after it is kept as plain text, so "%zz" and a
        // trailing "%4" come out unchanged instead of failing the whole status message.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = digit(text[i + 1]), low = digit(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// ---- The I/O loop ----

Connection::Connection(std::unique_ptr<tls::Stream> stream, bool keep_alive)
    : stream_(std::move(stream)), keep_alive_(keep_alive), last_ping_(std::chrono::steady_clock::now()) {
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // out_ may move in memory between two tries of the same write, which OpenSSL refuses without
    // the moving-buffer mode. Partial writes let pump() drop what has gone out and carry on with
    // the rest.
    SSL_set_mode(stream_->ssl(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
}

// The thread must be joined before the session and the eventfd go, since it uses both. A derived
// class has to call close() in its own destructor too: by the time this one runs, its ended()
// override and its members are gone.
Connection::~Connection() {
    close();
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (session_ != nullptr) nghttp2_session_del(session_);
}

// Call this only after session_ has been set up, as the new thread uses it at once.
void Connection::start() {
    thread_ = std::thread([this] { run(); });
}

// Queues a task for the I/O thread and returns false once the connection has ended or is closing.
// An accepted task runs exactly once on a started connection, with the session or, if the end came
// first, with a null pointer that it must handle.
bool Connection::post(std::function<void(nghttp2_session*)> task) {
    {
        std::lock_guard lock(mutex_);
        if (ended_ || stopping_) return false;
        tasks_.push_back(std::move(task));
    }
    // The eventfd keeps its count until it is read, so a task posted just before the thread enters
    // poll() still wakes it.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
    return true;
}

bool Connection::alive() const {
    std::lock_guard lock(mutex_);
    return !ended_ && !stopping_;
}

std::string Connection::end_reason() const {
    std::lock_guard lock(mutex_);
    return end_reason_.empty() ? std::string("the connection was closed") : end_reason_;
}

void Connection::close() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
    // A thread cannot join itself, so a close from the I/O thread only sets the flag, and run()
    // stops at its next round.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// One round of I/O that does not wait: keep-alive, then reading until TLS has nothing more, then
// writing. Reading first lets the answers nghttp2 produces, such as acknowledgements, leave in the
// same round. A returned text is the reason why the connection must end.
std::optional<std::string> Connection::pump() {
    const auto now = std::chrono::steady_clock::now();
    if (keep_alive_) {
        if (ping_sent_ && now - *ping_sent_ > ping_answer_within) return std::string("the keep-alive ping was not answered");
        if (!ping_sent_ && now - last_ping_ >= ping_every) {
            nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
            ping_sent_ = now;
            last_ping_ = now;
        }
    }
    std::array<std::uint8_t, 16 * 1024> buffer{};
    // Reads until OpenSSL asks for more. Stopping earlier could leave decrypted bytes inside
    // OpenSSL, where poll() on the socket does not see them.
    for (;;) {
        // SSL_get_error also looks at this thread's error queue, so an old entry would make a
        // harmless result look like a failure.
        ERR_clear_error();
        const int n = SSL_read(stream_->ssl(), buffer.data(), static_cast<int>(buffer.size()));
        if (n > 0) {
            const auto used = nghttp2_session_mem_recv(session_, buffer.data(), static_cast<std::size_t>(n));
            if (used < 0) return std::string("HTTP/2: ") + nghttp2_strerror(static_cast<int>(used));
            continue;
        }
        const int error = SSL_get_error(stream_->ssl(), n);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) break;
        if (error == SSL_ERROR_ZERO_RETURN) return std::string("the peer closed the connection");
        if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
            return errno != 0 ? std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")"
                              : std::string("the peer closed the connection");
        return tls::openssl_error("the TLS connection failed");
    }
    for (;;) {
        // Gathers small frames into larger TLS writes, but stops asking once 1 MiB is waiting, so
        // a slow peer does not make the buffer grow without bound.
        while (out_.size() < 1024 * 1024) {
            const std::uint8_t* data = nullptr;
            const auto n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) return std::string("HTTP/2: ") + nghttp2_strerror(static_cast<int>(n));
            if (n == 0) break;
            // nghttp2's pointer is good only until the next call into the session, hence the copy.
            out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        if (out_.empty()) break;
        ERR_clear_error();
        // A retried write must not be shorter than the refused one. That holds because out_ only
        // grows between the tries and the cap stays the same.
        const int n = SSL_write(stream_->ssl(), out_.data(), static_cast<int>(std::min<std::size_t>(out_.size(), 64 * 1024)));
        if (n > 0) {
            out_.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        const int error = SSL_get_error(stream_->ssl(), n);
        if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) break;
        return tls::openssl_error("the TLS connection failed");
    }
    // nghttp2 wants neither direction once the session is over, for example after a GOAWAY when
    // the last stream is done. Output still waiting in out_ is sent first.
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0 && out_.empty())
        return std::string("the peer ended the connection");
    return std::nullopt;
}

void Connection::run() {
    std::string reason;
    for (;;) {
        std::deque<std::function<void(nghttp2_session*)>> tasks;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                reason = "the connection was closed";
                break;
            }
            // Tasks are taken out in one swap and run without the lock, so a task may itself call
            // post() and callers are not held up by its work.
            tasks.swap(tasks_);
        }
        for (auto& task : tasks) task(session_);
        if (auto failed = pump()) {
            reason = *failed;
            break;
        }
        int timeout = 1000;
        if (keep_alive_) {
            const auto now = std::chrono::steady_clock::now();
            const auto due = ping_sent_ ? *ping_sent_ + ping_answer_within : last_ping_ + ping_every;
            // The cast rounds down, so 1 ms is added to avoid waking just before the deadline and
            // spinning. With the last ping 29.4 s ago this gives about 601 ms; longer waits are
            // cut to 1000.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
            timeout = static_cast<int>(std::clamp<long long>(left, 0, 1000));
        }
        // POLLOUT is asked for only while output waits, since a socket is writable nearly all the
        // time and poll() would otherwise return at once.
        std::array<pollfd, 2> fds{pollfd{stream_->fd(), static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0},
                                  pollfd{wake_fd_, POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), timeout) > 0 && (fds[1].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            // Reading sets the eventfd back to zero; otherwise each later poll() would return
            // immediately.
            [[maybe_unused]] const auto read = ::read(wake_fd_, &count, sizeof count);
        }
    }
    std::deque<std::function<void(nghttp2_session*)>> left;
    {
        std::lock_guard lock(mutex_);
        // Set under the same lock that takes the remaining tasks, so post() either gets its task
        // into this last batch or returns false. The reason is stored before those tasks run,
        // because they may ask for it.
        ended_ = true;
        end_reason_ = reason;
        left.swap(tasks_);
    }
    ended(reason);
    // Work handed over just before the end still answers its caller, without a session.
    for (auto& task : left) task(nullptr);
}

// ---- The client ----

struct CallState {
    // Guards messages, status and stream_id, which the caller's threads and the I/O thread share.
    std::mutex mutex;
    std::condition_variable changed;
    struct Received {
        std::string body;
        std::size_t wire_size;
    };
    // Complete messages not yet taken. They may still be here after status is set, and
    // Call::next() hands them out first.
    std::deque<Received> messages;
    std::optional<Status> status;
    // Weak, because the connection's calls_ owns this state; a strong pointer back would keep both
    // alive in a circle.
    std::weak_ptr<ClientConnection> connection;
    std::int32_t stream_id = -1;  // set under mutex
    // Kept by the I/O thread only.
    std::string request;
    std::size_t sent = 0;
    Deframer deframer;
    std::map<std::string, std::string, std::less<>> headers;

    // The first status wins, so a stream's close after a cancel or after the trailers changes
    // nothing. It locks the mutex itself and must not be called with it held.
    void finish(Status ended) {
        {
            std::lock_guard lock(mutex);
            if (!status) status = std::move(ended);
        }
        changed.notify_all();
    }
};

// The client side of a connection: it maps HTTP/2 streams to calls and turns nghttp2's callbacks
// into messages and statuses. The callbacks run inside pump(), on the I/O thread.
class ClientConnection final : public Connection, public std::enable_shared_from_this<ClientConnection> {
public:
    // setup() must come before start(): it uses the session without a lock, which is fine only
    // while there is no second thread.
    static std::expected<std::shared_ptr<ClientConnection>, std::string> open(std::unique_ptr<tls::Stream> stream) {
        std::shared_ptr<ClientConnection> connection(new ClientConnection(std::move(stream)));
        if (auto failed = connection->setup()) return std::unexpected(*failed);
        connection->start();
        return connection;
    }
    // Stops the thread while calls_ and ended() still exist; the base destructor would be too late
    // for that.
    ~ClientConnection() override { close(); }

    bool submit(std::string path, std::shared_ptr<CallState> call) {
        call->connection = weak_from_this();
        return post([this, path = std::move(path), call](nghttp2_session* session) { send(session, path, call); });
    }

    // Gives DATA back to the peer once its message has been taken.
    void consume(std::int32_t stream_id, std::size_t size) {
        post([stream_id, size](nghttp2_session* session) {
            if (session != nullptr) nghttp2_session_consume(session, stream_id, size);
        });
    }
    // Asks the I/O thread to cancel the stream. If the connection has already ended there is
    // nothing left to reset.
    void reset(std::int32_t stream_id) {
        post([stream_id](nghttp2_session* session) {
            if (session != nullptr) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
        });
    }

private:
    explicit ClientConnection(std::unique_ptr<tls::Stream> stream) : Connection(std::move(stream), true) {}

    std::optional<std::string> setup() {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
        nghttp2_option* option = nullptr;
        nghttp2_option_new(&option);
        // The reader gives the window back message by message, so a slow reader holds the sender back.
        nghttp2_option_set_no_auto_window_update(option, 1);
        nghttp2_option_set_max_reserved_remote_streams(option, 0);
        const int made = nghttp2_session_client_new2(&session_, callbacks, this, option);
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);
        if (made != 0) return std::string("HTTP/2: ") + nghttp2_strerror(made);
        const std::array settings{nghttp2_settings_entry{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                  nghttp2_settings_entry{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(stream_window)},
                                  nghttp2_settings_entry{NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 64 * 1024}};
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
        // The initial-window setting covers streams only; the window shared by the whole
        // connection, stream 0, has to be raised separately.
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, connection_window);
        return std::nullopt;
    }

    // Fails the calls that already have a stream. Those still in the task queue are answered by
    // send(), which run() then calls without a session.
    void ended(const std::string& reason) override {
        for (auto& [id, call] : calls_) call->finish(Status{Code::unavailable, reason});
        calls_.clear();
    }

    // The casts only satisfy nghttp2's C types. Without the no-copy flags the library copies both
    // strings at submission, so the views need not outlive that call.
    static nghttp2_nv header(std::string_view name, std::string_view value) {
        return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                          NGHTTP2_NV_FLAG_NONE};
    }

    void send(nghttp2_session* session, const std::string& path, const std::shared_ptr<CallState>& call) {
        // Under the call's lock, so that a cancel either stops it here or finds its stream to reset.
        std::unique_lock lock(call->mutex);
        if (call->status) return;
        if (session == nullptr) {
            // finish() takes the same mutex, which is not recursive, so it has to be released
            // first.
            lock.unlock();
            call->finish(Status{Code::unavailable, end_reason()});
            return;
        }
        const std::array headers{header(":method", "POST"),           header(":scheme", "http"),
                                 header(":authority", tls::server_name), header(":path", path),
                                 header("content-type", "application/grpc"), header("te", "trailers"),
                                 header("grpc-encoding", "zstd"),      header("grpc-accept-encoding", "zstd,identity"),
                                 header("user-agent", "kel-data-grpc/1")};
        nghttp2_data_provider body{};
        // nghttp2 keeps this raw pointer until the body has been sent. The entry put in calls_
        // below keeps the state alive until the stream closes, even if the caller drops the call.
        body.source.ptr = call.get();
        body.read_callback = read_request;
        const std::int32_t id = nghttp2_submit_request(session, nullptr, headers.data(), headers.size(), &body, call.get());
        if (id < 0) {
            // Written directly rather than through finish(), as the lock is already held here.
            call->status = Status{Code::internal, std::string("HTTP/2: ") + nghttp2_strerror(id)};
            call->changed.notify_all();
            return;
        }
        call->stream_id = id;
        calls_[id] = call;
    }

    // Called by nghttp2 whenever it can send more of the body. If it asks for 16384 bytes at a
    // time, a 20000-byte request goes as 16384 and then 3616, the latter with the end flag that
    // closes the sending side.
    static ssize_t read_request(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length, std::uint32_t* flags,
                                nghttp2_data_source* source, void*) {
        auto* call = static_cast<CallState*>(source->ptr);
        const std::size_t n = std::min(length, call->request.size() - call->sent);
        std::memcpy(buffer, call->request.data() + call->sent, n);
        call->sent += n;
        if (call->sent == call->request.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    CallState* find(std::int32_t stream_id) {
        const auto it = calls_.find(stream_id);
        return it == calls_.end() ? nullptr : it->second.get();
    }

    // Leading headers and trailers go into the same map, which is how status_of() finds both
    // ":status" and "grpc-status". A repeated name keeps its last value.
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                         const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user) {
        auto* self = static_cast<ClientConnection*>(user);
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        if (CallState* call = self->find(frame->hd.stream_id))
            call->headers[std::string(reinterpret_cast<const char*>(name), name_length)] =
                std::string(reinterpret_cast<const char*>(value), value_length);
        return 0;
    }

    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto* self = static_cast<ClientConnection*>(user);
        if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
            self->ping_acknowledged();
            return 0;
        }
        CallState* call = self->find(frame->hd.stream_id);
        if (call == nullptr) return 0;
        // The encoding is fixed when the response headers are complete, before any DATA of the
        // stream can reach the deframer.
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
            const auto encoding = call->headers.find("grpc-encoding");
            call->deframer.set_encoding(encoding == call->headers.end() ? "identity" : encoding->second);
        }
        // nghttp2 reports a frame after its headers or data have been passed on, so the trailers
        // are already in the map here.
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) call->finish(status_of(*call));
        return 0;
    }

    static int on_data(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                       std::size_t length, void* user) {
        auto* self = static_cast<ClientConnection*>(user);
        CallState* call = self->find(stream_id);
        if (call == nullptr) {
            // DATA for a stream no longer known still used up the connection's window. It is given
            // back at once, or the other calls would slowly be starved.
            nghttp2_session_consume(session, stream_id, length);
            return 0;
        }
        call->deframer.append(std::string_view(reinterpret_cast<const char*>(data), length));
        for (;;) {
            auto message = call->deframer.next();
            if (!message) {
                nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
                call->finish(message.error());
                return 0;
            }
            if (!*message) break;
            {
                std::lock_guard lock(call->mutex);
                if (call->status) {
                    // Nobody will take a message of a call that already has its status, so its
                    // bytes are returned here instead of by Call::next().
                    nghttp2_session_consume(session, stream_id, (*message)->wire_size);
                    continue;
                }
                call->messages.push_back({std::move((*message)->body), (*message)->wire_size});
            }
            call->changed.notify_all();
        }
        return 0;
    }

    static int on_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t error_code, void* user) {
        auto* self = static_cast<ClientConnection*>(user);
        const auto it = self->calls_.find(stream_id);
        if (it == self->calls_.end()) return 0;
        // This copy keeps the state alive after the map entry is erased; the caller may have let
        // go of it long ago.
        auto call = it->second;
        self->calls_.erase(it);
        // Bytes of a message that never completed go back to the connection window.
        nghttp2_session_consume(session, stream_id, call->deframer.buffered());
        if (error_code != NGHTTP2_NO_ERROR)
            call->finish(Status{Code::unavailable, "the stream was reset (HTTP/2 error " + std::to_string(error_code) + ")"});
        else
            call->finish(status_of(*call));
        return 0;
    }

    // An HTTP status other than 200 comes first, since such a reply may come from a proxy that
    // knows nothing of gRPC: 503 becomes unavailable, 500 unknown. Otherwise "grpc-status"
    // decides, and a number outside 0 to 16, such as 42, becomes 2, unknown.
    static Status status_of(const CallState& call) {
        const auto http = call.headers.find(":status");
        if (http != call.headers.end() && http->second != "200") {
            const int code = std::atoi(http->second.c_str());
            Code mapped = Code::unknown;
            if (code == 400) mapped = Code::internal;
            else if (code == 401) mapped = Code::unauthenticated;
            else if (code == 403) mapped = Code::permission_denied;
            else if (code == 404) mapped = Code::unimplemented;
            else if (code == 429 || code == 502 || code == 503 || code == 504) mapped = Code::unavailable;
            return Status{mapped, "HTTP status " + http->second};
        }
        const auto status = call.headers.find("grpc-status");
        if (status == call.headers.end()) return Status{Code::internal, "The reply ended without a status."};
        const auto message = call.headers.find("grpc-message");
        const int code = std::atoi(status->second.c_str());
        return Status{static_cast<Code>(code >= 0 && code <= 16 ? code : 2),
                      message == call.headers.end() ? std::string() : percent_decode(message->second)};
    }

    // Touched by the I/O thread alone, so it has no lock.
    std::map<std::int32_t, std::shared_ptr<CallState>> calls_;
};

Call::~Call() { cancel(); }

// Blocks until a message or the final status is there. Queued messages are handed out before the
// status, so a failure does not hide replies that arrived earlier. An empty optional means that
// the call ended well.
std::expected<std::optional<std::string>, Status> Call::next() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return !state_->messages.empty() || state_->status.has_value(); });
    if (!state_->messages.empty()) {
        auto message = std::move(state_->messages.front());
        state_->messages.pop_front();
        const auto id = state_->stream_id;
        lock.unlock();
        // The window is returned only now that the message has been taken, which is what slows a
        // fast sender down to the reader's pace.
        if (auto connection = state_->connection.lock()) connection->consume(id, message.wire_size);
        return std::optional<std::string>(std::move(message.body));
    }
    if (state_->status->code == Code::ok) return std::optional<std::string>{};
    return std::unexpected(*state_->status);
}

// True means that next() will not block, be it for a message or for the end; false means that the
// limit passed first.
bool Call::wait(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return !state_->messages.empty() || state_->status.has_value(); });
}

// Drops the queued messages and, if the call is still open, ends it as cancelled. On a finished
// call it only returns the window of messages nobody took, so the destructor can call it in either
// case.
void Call::cancel() {
    std::size_t queued = 0;
    bool open = false;
    std::int32_t id = -1;
    {
        std::lock_guard lock(state_->mutex);
        id = state_->stream_id;
        for (const auto& message : state_->messages) queued += message.wire_size;
        state_->messages.clear();
        open = !state_->status.has_value();
        if (open) state_->status = Status{Code::cancelled, "Cancelled."};
    }
    state_->changed.notify_all();
    if (auto connection = state_->connection.lock()) {
        // An id of -1 means that the request has not gone out yet; send() will then find the
        // status set and not open a stream.
        if (open && id >= 0) connection->reset(id);
        if (queued > 0) connection->consume(id, queued);
    }
}

// Connects at once, so that an unreachable service is reported here and not by the first call.
std::expected<std::shared_ptr<Channel>, std::string> Channel::connect(Connector connector) {
    std::shared_ptr<Channel> channel(new Channel(std::move(connector)));
    if (auto connected = channel->ready(); !connected) return std::unexpected(connected.error());
    return channel;
}

Channel::~Channel() {
    std::lock_guard lock(mutex_);
    connection_.reset();
}

// The lock is held while connecting, so callers that arrive meanwhile wait and then share the new
// connection instead of each opening one.
std::expected<std::shared_ptr<ClientConnection>, std::string> Channel::ready() {
    std::lock_guard lock(mutex_);
    if (connection_ && connection_->alive()) return connection_;
    connection_.reset();
    auto stream = connector_();
    if (!stream) return std::unexpected(stream.error());
    auto opened = ClientConnection::open(std::move(*stream));
    if (!opened) return std::unexpected(opened.error());
    connection_ = *opened;
    return connection_;
}

std::expected<std::shared_ptr<Call>, Status> Channel::start(std::string_view path, std::string_view request) {
    // Framed before the connection is asked for, so a request over the limit fails without any
    // network work.
    auto frame = encode_message(request, true);
    if (!frame) return std::unexpected(frame.error());
    auto connection = ready();
    if (!connection) return std::unexpected(Status{Code::unknown, "Service was not ready: " + connection.error()});
    auto state = std::make_shared<CallState>();
    state->request = std::move(*frame);
    // The connection can end between ready() and this line; submit() then returns false and no
    // call is left waiting.
    if (!(*connection)->submit(std::string(path), state))
        return std::unexpected(Status{Code::unknown, "Service was not ready: " + (*connection)->end_reason()});
    return std::make_shared<Call>(std::move(state));
}

std::expected<std::string, Status> Channel::unary(std::string_view path, std::string_view request) {
    auto call = start(path, request);
    if (!call) return std::unexpected(call.error());
    auto reply = (*call)->next();
    if (!reply) return std::unexpected(reply.error());
    if (!*reply) return std::unexpected(Status{Code::internal, "Missing response message."});
    // The status comes after the reply, so a second next() waits for it: a call that sends a
    // message and then fails is reported as failed.
    auto end = (*call)->next();
    if (!end) return std::unexpected(end.error());
    return std::move(**reply);
}

}  // namespace kel_collector_proto::grpc
