/*
 * Serves gRPC over HTTP/2 on one TLS stream. The nghttp2 callbacks gather a request's headers and
 * body, and once the client ends its side, dispatch decodes the message and runs the handler on a
 * thread of its own. The handler's Reply leaves framed messages and a status in the shared
 * ServerStream under its mutex, then posts a wake; flush submits or resumes the response, and
 * read_reply moves the buffer into DATA frames and finishes with trailers. When a stream or the
 * connection ends, closed is set and waiting senders are woken.
 */
#include "server.hpp"

#include <array>
#include <cstring>
#include <thread>

#include <nghttp2/nghttp2.h>

namespace test_collector {

namespace grpc = kel_collector_proto::grpc;

// Shared by the nghttp2 callbacks and the handler's thread. The mutex guards out, status, started
// and closed; headers, request, deframer and compress_replies are filled in before that thread
// starts.
struct ServerStream {
    std::int32_t id = 0;
    std::map<std::string, std::string, std::less<>> headers;
    grpc::Deframer deframer;
    std::string request;
    bool compress_replies = false;
    std::mutex mutex;
    // Notified when read_reply takes bytes from out and when closed becomes true, the two things
    // Reply::send waits for.
    std::condition_variable drained;
    std::string out;
    std::optional<Status> status;
    // Set by the first flush, which picks the form of the response; later wakes only resume it.
    bool started = false;
    bool closed = false;
};

// Must be owned by a shared_ptr: dispatch calls shared_from_this so that handler threads keep the
// connection alive after serve_connection has returned.
class ServerConnection final : public grpc::Connection, public std::enable_shared_from_this<ServerConnection> {
public:
    ServerConnection(std::unique_ptr<kel_collector_proto::tls::Stream> stream, Handler handler)
        : Connection(std::move(stream), false), handler_(std::move(handler)) {}
    // Closes here, while the members and the ended override still exist; from the base destructor
    // a virtual call would no longer reach them.
    ~ServerConnection() override { close(); }

    std::string fingerprint;

    void open(const std::string& peer) {
        fingerprint = peer;
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
        // nghttp2 copies the callback table, so it can be deleted right after. The this pointer
        // comes back as user in the callbacks.
        nghttp2_session_server_new(&session_, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        // A client may have 100 requests open, and send 16 MiB (1 << 24 bytes) of body on a stream
        // before it needs a window update.
        const std::array settings{nghttp2_settings_entry{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                  nghttp2_settings_entry{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 24}};
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
        start();
    }

    void wait_end() {
        std::unique_lock lock(end_mutex_);
        // The predicate also covers a connection that ended before the wait began.
        end_.wait(lock, [&] { return over_; });
    }

    // Called from handler threads: the stream has new output or its status.
    void wake(const std::shared_ptr<ServerStream>& stream) {
        // An nghttp2 session must not be used from several threads at once, so handler threads
        // post the work. The captured shared_ptr keeps the stream alive until it runs.
        post([this, stream](nghttp2_session* session) { flush(session, stream); });
    }

private:
    // The views need to last only until the submit call: without the NO_COPY flags nghttp2 copies
    // names and values. The casts are there because nghttp2_nv has non-const pointers.
    static nghttp2_nv header(std::string_view name, std::string_view value) {
        return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                          NGHTTP2_NV_FLAG_NONE};
    }

    void flush(nghttp2_session* session, const std::shared_ptr<ServerStream>& stream) {
        if (session == nullptr) return;
        std::unique_lock lock(stream->mutex);
        if (stream->closed) return;
        if (stream->started) {
            lock.unlock();
            // Restarts a body that read_reply deferred. If it was not deferred, nghttp2 just
            // returns an error, which is ignored.
            nghttp2_session_resume_data(session, stream->id);
            return;
        }
        stream->started = true;
        if (stream->out.empty() && stream->status) {
            // Trailers-Only: the status in the one HEADERS frame.
            const std::string code = std::to_string(static_cast<int>(stream->status->code));
            const std::string message = grpc::percent_encode(stream->status->message);
            const std::array headers{header(":status", "200"), header("content-type", "application/grpc"),
                                     header("grpc-status", code), header("grpc-message", message)};
            lock.unlock();
            // With no data provider, nghttp2 puts END_STREAM on this HEADERS frame, so no trailers
            // follow.
            nghttp2_submit_response(session, stream->id, headers.data(), headers.size(), nullptr);
            return;
        }
        // Announces the same choice that Reply::send passes to encode_message, so header and
        // frames agree.
        const std::string_view encoding = stream->compress_replies ? "zstd" : "identity";
        const std::array headers{header(":status", "200"), header("content-type", "application/grpc"),
                                 header("grpc-encoding", encoding), header("grpc-accept-encoding", "zstd,identity")};
        lock.unlock();
        nghttp2_data_provider body{};
        // This pointer owns nothing; the entry in streams_ holds the object until on_close.
        body.source.ptr = stream.get();
        body.read_callback = read_reply;
        nghttp2_submit_response(session, stream->id, headers.data(), headers.size(), &body);
    }

    // Called by nghttp2 when it can send more. Buffered bytes go first, at most length at a time:
    // 20000 bytes with a length of 16384 leave as 16384 and then 3616. Trailers come only once the
    // buffer is empty.
    static ssize_t read_reply(nghttp2_session* session, std::int32_t id, std::uint8_t* buffer, std::size_t length,
                              std::uint32_t* flags, nghttp2_data_source* source, void*) {
        auto* stream = static_cast<ServerStream*>(source->ptr);
        std::unique_lock lock(stream->mutex);
        if (!stream->out.empty()) {
            const std::size_t n = std::min(length, stream->out.size());
            std::memcpy(buffer, stream->out.data(), n);
            stream->out.erase(0, n);
            lock.unlock();
            stream->drained.notify_all();
            return static_cast<ssize_t>(n);
        }
        // Pauses the body until flush resumes it.
        if (!stream->status) return NGHTTP2_ERR_DEFERRED;
        *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
        // The flags end the body but keep END_STREAM off the DATA frame, because the trailers must
        // still follow.
        const std::string code = std::to_string(static_cast<int>(stream->status->code));
        const std::string message = grpc::percent_encode(stream->status->message);
        lock.unlock();
        const std::array trailers{header("grpc-status", code), header("grpc-message", message)};
        nghttp2_submit_trailer(session, id, trailers.data(), trailers.size());
        return 0;
    }

    // Streams are released first and over_ is set last, so waiting senders have been told before
    // wait_end returns.
    void ended(const std::string&) override {
        for (auto& [id, stream] : streams_) {
            std::lock_guard lock(stream->mutex);
            stream->closed = true;
            stream->drained.notify_all();
        }
        streams_.clear();
        std::lock_guard lock(end_mutex_);
        over_ = true;
        end_.notify_all();
    }

    static ServerConnection* self(void* user) { return static_cast<ServerConnection*>(user); }

    static int on_begin(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        // Request trailers are HEADERS frames of another category and so do not replace the
        // stream.
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            auto stream = std::make_shared<ServerStream>();
            stream->id = frame->hd.stream_id;
            self(user)->streams_[stream->id] = stream;
        }
        return 0;
    }

    std::shared_ptr<ServerStream> find(std::int32_t id) {
        const auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                         const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user) {
        if (auto stream = self(user)->find(frame->hd.stream_id))
            stream->headers[std::string(reinterpret_cast<const char*>(name), name_length)] =
                std::string(reinterpret_cast<const char*>(value), value_length);
        return 0;
    }

    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t length,
                       void* user) {
        if (auto stream = self(user)->find(id)) stream->request.append(reinterpret_cast<const char*>(data), length);
        return 0;
    }

    static int on_frame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        // The type check below matters because SETTINGS and PING use the same flag bit for ACK.
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        auto* connection = self(user);
        auto stream = connection->find(frame->hd.stream_id);
        if (!stream) return 0;
        connection->dispatch(session, stream);
        return 0;
    }

    // A handler may still hold the stream after the erase; closed tells it, and any flush still
    // queued, to stop.
    static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
        auto* connection = self(user);
        if (auto stream = connection->find(id)) {
            std::lock_guard lock(stream->mutex);
            stream->closed = true;
            stream->drained.notify_all();
        }
        connection->streams_.erase(id);
        return 0;
    }

    void dispatch(nghttp2_session*, const std::shared_ptr<ServerStream>& stream) {
        const auto encoding = stream->headers.find("grpc-encoding");
        const std::string request_encoding = encoding == stream->headers.end() ? "identity" : encoding->second;
        const auto accept = stream->headers.find("grpc-accept-encoding");
        stream->compress_replies = accept != stream->headers.end() && accept->second.find("zstd") != std::string::npos;
        const auto path = stream->headers.find(":path");
        auto owner = shared_from_this();
        Reply reply(owner, stream);
        if (request_encoding != "identity" && request_encoding != "zstd") {
            reply.finish(Status{Code::unimplemented, "Unknown message encoding " + request_encoding + "."});
            return;
        }
        stream->deframer.set_encoding(request_encoding);
        stream->deframer.append(stream->request);
        auto message = stream->deframer.next();
        // An error from the deframer is passed on as the status; a body without a complete message
        // becomes internal.
        if (!message || !*message) {
            reply.finish(message ? Status{Code::internal, "No request message."} : message.error());
            return;
        }
        // A separate thread is needed because send can block until read_reply drains the buffer,
        // which could not happen if the handler held up the nghttp2 callbacks.
        std::thread([handler = handler_, owner, stream, path = path == stream->headers.end() ? std::string() : path->second,
                     body = std::move((*message)->body)]() mutable {
            Reply reply(owner, stream);
            handler(path, body, reply);
            // Gives OK to a handler that set no status; after an earlier finish this does nothing.
            reply.finish(Status{});
        }).detach();
    }

    Handler handler_;
    std::map<std::int32_t, std::shared_ptr<ServerStream>> streams_;
    std::mutex end_mutex_;
    std::condition_variable end_;
    bool over_ = false;
};

bool Reply::send(const google::protobuf::MessageLite& message) {
    const std::string body = message.SerializeAsString();
    auto frame = grpc::encode_message(body, stream_->compress_replies);
    if (!frame) {
        // Past the limit the stand-in still sends, so that clients can be seen refusing it.
        const auto n = static_cast<std::uint32_t>(body.size());
        // An uncompressed gRPC frame: a zero flag, then the length in big-endian order. A body of
        // 5242880 bytes gets the prefix 00 00 50 00 00.
        frame = std::string{'\0', static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                            static_cast<char>(n)} + body;
    }
    {
        std::unique_lock lock(stream_->mutex);
        if (stream_->closed || stream_->status) return false;
        stream_->out += *frame;
    }
    // Called with the mutex released, since flush takes it too.
    connection_->wake(stream_);
    std::unique_lock lock(stream_->mutex);
    // Held back while the client does not read: its window stops read_reply.
    stream_->drained.wait(lock, [&] { return stream_->closed || stream_->out.size() < 1024 * 1024; });
    // True means the message was queued and the buffer is below 1 MiB, not that the client has
    // received it.
    return !stream_->closed;
}

// The first status wins. Messages already queued still go out before it, as read_reply empties the
// buffer first.
void Reply::finish(Status status) {
    {
        std::lock_guard lock(stream_->mutex);
        if (stream_->status || stream_->closed) return;
        stream_->status = std::move(status);
    }
    connection_->wake(stream_);
}

bool Reply::gone() const {
    std::lock_guard lock(stream_->mutex);
    return stream_->closed;
}

// Set in open before the connection starts and not changed afterwards, so it needs no lock.
const std::string& Reply::client_fingerprint() const { return connection_->fingerprint; }

void serve_connection(std::unique_ptr<kel_collector_proto::tls::Stream> stream, Handler handler) {
    // Read before the stream is moved into the connection.
    const std::string peer = stream->peer_fingerprint();
    auto connection = std::make_shared<ServerConnection>(std::move(stream), std::move(handler));
    connection->open(peer);
    connection->wait_end();
}

}  // namespace test_collector
