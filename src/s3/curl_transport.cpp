#include <charconv>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "s3/http.hpp"
#include "util/text.hpp"

namespace s3::http {

namespace {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// The sockets a handle's connections use, kept by curl's open and close hooks:
// curl names a transfer's socket only once the transfer is over.
struct OpenSockets {
    std::vector<curl_socket_t> sockets;
};

// A handle with its sockets; the handle is declared last so that it goes first:
// closing its connections still reaches the list.
struct PooledHandle {
    std::unique_ptr<OpenSockets> open = std::make_unique<OpenSockets>();
    EasyHandle handle;
};

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

constexpr std::size_t max_idle_handles = 16;

// State of one transfer, reached from curl's callbacks.
struct Transfer {
    const OpenSockets& open;
    const Request& request;
    const ResponseSink& sink;
    std::unique_ptr<BodyReader> reader;
    std::string body_error;
    int status = 0;
    Headers headers;
    bool head_delivered = false;
    bool stopped = false;
    bool cancelled = false;

    bool cancel_requested() {
        if (request.cancel && request.cancel->load()) cancelled = true;
        return cancelled;
    }

    bool deliver_head() {
        head_delivered = true;
        if (sink.on_head && !sink.on_head(status, headers)) stopped = true;
        return !stopped;
    }
};

// A server that writes an answer in pieces (the head, then the body, then the
// last chunk of a chunked body) holds each small piece back (Nagle) until the one
// before is acknowledged; acknowledging at once spares a ~40 ms delayed-ACK wait
// per answer. The kernel leaves quick-ACK mode on its own, so it is asked again
// after every read.
void acknowledge_at_once(const OpenSockets& open) {
    const int on = 1;
    for (const curl_socket_t socket : open.sockets) (void)setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

int on_socket_opened(void* user, curl_socket_t socket, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) static_cast<OpenSockets*>(user)->sockets.push_back(socket);
    return CURL_SOCKOPT_OK;
}

int on_socket_closing(void* user, curl_socket_t socket) {
    std::erase(static_cast<OpenSockets*>(user)->sockets, socket);
    return ::close(socket);
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t total = size * count;
    std::string_view line(data, total);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new status line starts a new header block (after "100 Continue").
        transfer.headers.clear();
        transfer.status = 0;
        const auto space = line.find(' ');
        if (space != std::string_view::npos) {
            const auto code = line.substr(space + 1, 3);
            std::from_chars(code.data(), code.data() + code.size(), transfer.status);
        }
        return total;
    }
    if (line.empty()) {
        acknowledge_at_once(transfer.open);
        if (transfer.status >= 200 && !transfer.head_delivered && !transfer.deliver_head()) return 0;
        return total;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos)
        transfer.headers.emplace_back(std::string(line.substr(0, colon)), std::string(util::trim(line.substr(colon + 1))));
    return total;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    acknowledge_at_once(transfer.open);
    if (transfer.cancel_requested()) return 0;
    if (!transfer.head_delivered && !transfer.deliver_head()) return 0;
    const std::size_t total = size * count;
    if (transfer.sink.on_body && !transfer.sink.on_body(std::string_view(data, total))) {
        transfer.stopped = true;
        return 0;
    }
    return total;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (transfer.cancel_requested()) return CURL_READFUNC_ABORT;
    if (!transfer.reader) return 0;
    auto got = transfer.reader->read(std::span<char>(buffer, size * count));
    if (!got) {
        transfer.body_error = got.error();
        return CURL_READFUNC_ABORT;
    }
    return *got;
}

// curl rewinds the body when it must send it again on the same transfer.
int on_seek(void* user, curl_off_t offset, int origin) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (offset != 0 || origin != SEEK_SET || !transfer.request.body) return CURL_SEEKFUNC_CANTSEEK;
    auto reader = transfer.request.body->open();
    if (!reader) return CURL_SEEKFUNC_FAIL;
    transfer.reader = std::move(*reader);
    return CURL_SEEKFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->cancel_requested() ? 1 : 0;
}

class CurlTransport final : public Transport {
public:
    explicit CurlTransport(TransportOptions options) : options_(options) {
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    }

    std::expected<void, Failure> send(const Request& request, const ResponseSink& sink) override {
        PooledHandle pooled = take();
        if (!pooled.handle) return std::unexpected(Failure{Failure::Kind::Setup, "could not create a transfer handle"});
        auto result = perform(pooled, request, sink);
        give_back(std::move(pooled));
        return result;
    }

private:
    PooledHandle take() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                PooledHandle pooled = std::move(idle_.back());
                idle_.pop_back();
                curl_easy_reset(pooled.handle.get());  // keeps the handle's live connections
                return pooled;
            }
        }
        PooledHandle pooled;
        pooled.handle.reset(curl_easy_init());
        return pooled;
    }

    void give_back(PooledHandle pooled) {
        std::lock_guard lock(mutex_);
        if (idle_.size() < max_idle_handles) idle_.push_back(std::move(pooled));
    }

    std::expected<void, Failure> perform(PooledHandle& pooled, const Request& request, const ResponseSink& sink) {
        CURL* curl = pooled.handle.get();
        Transfer transfer{*pooled.open, request, sink, nullptr, {}, 0, {}, false, false, false};
        std::shared_ptr<const BodySource> body = request.body;
        if (!body && (request.method == "PUT" || request.method == "POST")) body = bytes_body({});
        if (body) {
            auto reader = body->open();
            if (!reader) return std::unexpected(Failure{Failure::Kind::BodySource, reader.error()});
            transfer.reader = std::move(*reader);
        }

        HeaderList headers;
        for (const auto& [name, value] : request.headers) {
            // "Name;" is curl's way of sending a header with an empty value.
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
            curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
            if (!grown) return std::unexpected(Failure{Failure::Kind::Setup, "out of memory"});
            (void)headers.release();
            headers.reset(grown);
        }

        char error_text[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
        // Object keys may hold "." and ".." segments; curl would squash them into another key.
        curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
        if (request.timeout.count() > 0)
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stall_timeout.count()));
        curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
        // A listing page is about 200 KB: read it in a few large pieces rather than many
        // 16 KB ones, each a poll and a receive.
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 131072L);
        if (!options_.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_file.c_str());
        // Set on every transfer: curl closes a connection with the hooks of the transfer at hand.
        curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, on_socket_opened);
        curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, pooled.open.get());
        curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, on_socket_closing);
        curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, pooled.open.get());
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

        if (request.method == "HEAD") {
            curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        } else if (body) {
            curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body->length()));
            curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
            curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
            curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, on_seek);
            curl_easy_setopt(curl, CURLOPT_SEEKDATA, &transfer);
            if (request.method != "PUT") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        } else if (request.method != "GET") {
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }

        const CURLcode code = curl_easy_perform(curl);
        // Every option pointing into this frame must go before the handle is pooled.
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);

        if (code == CURLE_OK) {
            if (!transfer.head_delivered && transfer.status >= 200) transfer.deliver_head();
            if (transfer.head_delivered) return {};
            return std::unexpected(Failure{Failure::Kind::Broken, "the answer had no status line", false});
        }
        if (transfer.stopped) return {};
        const std::string detail = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
        const bool head = transfer.head_delivered;
        if (transfer.cancelled) return std::unexpected(Failure{Failure::Kind::Cancelled, "request cancelled", head});
        if (!transfer.body_error.empty())
            return std::unexpected(Failure{Failure::Kind::BodySource, transfer.body_error, head});
        if (code == CURLE_OPERATION_TIMEDOUT) {
            curl_off_t connected = 0;
            curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
            if (connected == 0 && !head) return std::unexpected(Failure{Failure::Kind::Connect, detail, false});
            return std::unexpected(Failure{Failure::Kind::Timeout, detail, head});
        }
        if (head || transfer.status != 0) return std::unexpected(Failure{Failure::Kind::Broken, detail, head});
        if (code == CURLE_GOT_NOTHING) return std::unexpected(Failure{Failure::Kind::Broken, detail, false});
        return std::unexpected(Failure{Failure::Kind::Connect, detail, false});
    }

    TransportOptions options_;
    std::mutex mutex_;
    std::vector<PooledHandle> idle_;
};

}  // namespace

std::shared_ptr<Transport> curl_transport(TransportOptions options) {
    return std::make_shared<CurlTransport>(options);
}

}  // namespace s3::http
