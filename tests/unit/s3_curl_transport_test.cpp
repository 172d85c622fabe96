/*
 * Runs the curl transport against a small server on the loopback interface, over real sockets. The
 * server accepts connections on one thread, serves each on its own thread, and passes each parsed
 * request to a handler that writes the raw answer. A test sends a request with a sink that
 * collects the status, headers and body, then checks these or the kind of failure. Covered are
 * streaming, connection reuse, HEAD, refused connections, time limits, cancellation and unreadable
 * upload files.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "s3/http.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using s3::http::Failure;

// A small HTTP/1.1 server on 127.0.0.1 whose answers the test writes by hand.
class TinyServer {
public:
    // `head` holds the request line and headers, including the blank line that ends them.
    struct Request {
        std::string head;
        std::string body;
    };
    using Handler = std::function<void(int fd, const Request&, const std::atomic<bool>& stopping)>;

    // The port is left at zero, so the system picks a free one and getsockname reads it back.
    // Listening starts before the constructor returns, so a client can connect right away.
    explicit TinyServer(Handler handler) : handler_(std::move(handler)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        socklen_t size = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    // The order matters. The flag comes first, so that waiting handlers finish; shutting the
    // listener down then wakes accept. Once the acceptor is joined, no new worker can appear.
    // Shutting the connections down wakes workers blocked in recv, which can then be joined.
    // Workers don't take the mutex, so joining them while holding it can't deadlock.
    ~TinyServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        std::lock_guard lock(mutex_);
        for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
        for (auto& worker : workers_) worker.join();
    }

    [[nodiscard]] std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    [[nodiscard]] int accepted() const { return accepted_; }

    // send may take only part of the data, hence the loop. MSG_NOSIGNAL keeps a client that has
    // hung up from killing the test process with SIGPIPE; the rest of the data is then dropped.
    static void write_all(int fd, std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }

private:
    void accept_loop() {
        while (!stopping_) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            ++accepted_;
            std::lock_guard lock(mutex_);
            connections_.push_back(fd);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Handles requests on one connection until the peer closes it or the server stops. Bytes read
    // past the end of a request stay in `buffer` for the next one.
    void serve(int fd) {
        std::string buffer;
        char chunk[4096];
        while (!stopping_) {
            std::size_t end;
            while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) return close_connection(fd);
                buffer.append(chunk, static_cast<std::size_t>(n));
            }
            Request request{buffer.substr(0, end + 4), {}};
            buffer.erase(0, end + 4);
            std::size_t length = 0;
            const std::string lower = lowercase(request.head);
            // Lowercasing keeps the positions, so an offset found in `lower` also fits the
            // original head. 15 is the length of "content-length:", and stoul skips the space
            // after it.
            if (const auto at = lower.find("content-length:"); at != std::string::npos)
                length = std::stoul(request.head.substr(at + 15));
            // A client that sent this header holds its body back until it gets the interim answer
            // or tires of waiting.
            if (lower.find("expect: 100-continue") != std::string::npos) write_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
            while (buffer.size() < length) {
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) return close_connection(fd);
                buffer.append(chunk, static_cast<std::size_t>(n));
            }
            request.body = buffer.substr(0, length);
            buffer.erase(0, length);
            handler_(fd, request, stopping_);
        }
        close_connection(fd);
    }

    void close_connection(int fd) { ::shutdown(fd, SHUT_RDWR); }

    static std::string lowercase(std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }

    Handler handler_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> connections_;
    std::vector<std::thread> workers_;
};

// Each extra header must bring its own line ending, as the blank line follows directly. The exact
// Content-Length lets the client find the end of the body and keep the connection open.
void answer(int fd, int status, std::string_view body, std::string_view extra_headers = "") {
    TinyServer::write_all(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\n" + std::string(extra_headers) + "\r\n");
    TinyServer::write_all(fd, body);
}

// Keeps a handler, and with it the connection, quiet. It checks the flag every 10 ms, so stopping
// the server doesn't have to wait out the full limit.
void wait_until_stopped(const std::atomic<bool>& stopping, std::chrono::milliseconds at_most = 20s) {
    const auto until = std::chrono::steady_clock::now() + at_most;
    while (!stopping && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
}

struct Collected {
    int status = 0;
    s3::http::Headers headers;
    std::string body;
    int chunks = 0;
    // The callbacks hold `this`, so the object must stay in place for as long as the sink is used.
    s3::http::ResponseSink sink() {
        return {[this](int s, const s3::http::Headers& h) {
                    status = s;
                    headers = h;
                    return true;
                },
                [this](std::string_view chunk) {
                    body.append(chunk);
                    ++chunks;
                    return true;
                }};
    }
};

TEST(CurlTransport, StreamsBodiesBothWaysAndReusesTheConnection) {
    // 3 MiB, far more than one read delivers, so the body has to arrive in several chunks.
    const std::string big(3 << 20, 'x');
    TinyServer server([&](int fd, const TinyServer::Request& request, const std::atomic<bool>&) {
        if (request.head.starts_with("PUT")) answer(fd, 200, std::to_string(request.body.size()) + ":" + request.body.substr(0, 4));
        else answer(fd, 200, big, "ETag: \"e1\"\r\n");
    });
    test::TempDir dir;
    test::write_file(dir / "upload.bin", "0123456789");
    auto transport = s3::http::curl_transport();

    Collected put;
    auto sink = put.sink();
    // Offset 2 and length 6 select "234567" from the file. The server answers with the size and
    // the first four bytes, "6:2345".
    ASSERT_TRUE(transport->send({"PUT", server.url("/b/k"), {}, s3::http::file_body(dir / "upload.bin", 2, 6)}, sink));
    EXPECT_EQ(put.status, 200);
    EXPECT_EQ(put.body, "6:2345");

    Collected get;
    auto get_sink = get.sink();
    ASSERT_TRUE(transport->send({"GET", server.url("/b/k"), {{"Range", "bytes=0-"}}}, get_sink));
    EXPECT_EQ(get.body.size(), big.size());
    EXPECT_GT(get.chunks, 1);
    EXPECT_EQ(s3::http::find_header(get.headers, "etag"), "\"e1\"");
    // Both requests went through the same transport object, and a single accepted connection shows
    // that the second reused the first one's.
    EXPECT_EQ(server.accepted(), 1);
}

TEST(CurlTransport, HeadAnswersWithoutBody) {
    TinyServer server([](int fd, const TinyServer::Request&, const std::atomic<bool>&) {
        // The length describes the body a GET would have; a client that waited for those 120 bytes
        // would hang.
        TinyServer::write_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 120\r\nx-amz-request-id: r\r\n\r\n");
    });
    Collected head;
    auto sink = head.sink();
    ASSERT_TRUE(s3::http::curl_transport()->send({"HEAD", server.url("/b/k")}, sink));
    EXPECT_EQ(head.status, 404);
    EXPECT_EQ(s3::http::find_header(head.headers, "x-amz-request-id"), "r");
    EXPECT_EQ(head.body, "");
}

TEST(CurlTransport, NothingListeningIsAConnectFailure) {
    // Binding a socket finds a free port; closing it without ever listening leaves a port that
    // refuses connections.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(probe);
    Collected out;
    auto sink = out.sink();
    auto sent = s3::http::curl_transport()->send(
        {"GET", "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/"}, sink);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, Failure::Kind::Connect);
    EXPECT_FALSE(sent.error().detail.empty());
}

TEST(CurlTransport, StalledTimedOutAndCancelledTransfersEnd) {
    // Sends the head and part of the body, then goes quiet.
    TinyServer server([](int fd, const TinyServer::Request&, const std::atomic<bool>& stopping) {
        TinyServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\np");
        wait_until_stopped(stopping);
    });

    {
        SCOPED_TRACE("stall guard");
        // The request sets no limit of its own, so the options given to the transport have to end
        // the silent transfer.
        auto transport = s3::http::curl_transport({3000ms, 1s});
        Collected out;
        auto sink = out.sink();
        auto sent = transport->send({"GET", server.url()}, sink);
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().kind, Failure::Kind::Timeout);
        // Tells a transfer that stalled midway from one that got no answer; the byte that did
        // arrive was still delivered.
        EXPECT_TRUE(sent.error().head_received);
        EXPECT_EQ(out.body, "p");
    }
    {
        SCOPED_TRACE("time limit");
        Collected out;
        auto sink = out.sink();
        s3::http::Request request{"GET", server.url()};
        request.timeout = 300ms;
        auto sent = s3::http::curl_transport()->send(request, sink);
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().kind, Failure::Kind::Timeout);
    }
    {
        SCOPED_TRACE("cancel flag");
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        std::thread canceller([cancel] {
            std::this_thread::sleep_for(200ms);
            *cancel = true;
        });
        Collected out;
        auto sink = out.sink();
        s3::http::Request request{"GET", server.url()};
        request.cancel = cancel;
        const auto started = std::chrono::steady_clock::now();
        auto sent = s3::http::curl_transport()->send(request, sink);
        // Joined before the assertion, because ASSERT_FALSE may return early, and destroying a
        // thread that is still joinable ends the program.
        canceller.join();
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().kind, Failure::Kind::Cancelled);
        // The handler stays quiet for up to 20 seconds, so finishing within 10 shows that the flag
        // ended the transfer and not the server.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    }
    {
        SCOPED_TRACE("sink stops reading");
        Collected out;
        // The head callback may be null. Returning false from the body callback means the reader
        // has enough, so send reports success although 99 bytes are outstanding.
        s3::http::ResponseSink sink{nullptr, [&](std::string_view chunk) {
                                        out.body.append(chunk);
                                        return false;
                                    }};
        EXPECT_TRUE(s3::http::curl_transport()->send({"GET", server.url()}, sink));
        EXPECT_EQ(out.body, "p");
    }
}

TEST(CurlTransport, UnreadableRequestBodyFailsTheTransfer) {
    TinyServer server([](int fd, const TinyServer::Request&, const std::atomic<bool>&) { answer(fd, 200, ""); });
    Collected out;
    auto sink = out.sink();
    // Creating the body for a missing file doesn't fail by itself; the error appears during send,
    // with a kind that points to the local file and not the network.
    auto sent = s3::http::curl_transport()->send({"PUT", server.url(), {}, s3::http::file_body("/nonexistent/x", 0, 4)}, sink);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, Failure::Kind::BodySource);
}

}  // namespace
