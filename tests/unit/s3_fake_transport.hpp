/*
 * Stands in for the network in client tests: send drains the request body, records the request,
 * then picks a reply and plays it into the caller's sink. fake_client puts a client on top of it.
 * Fill in the script before the call and read the record afterwards, as both are plain members
 * used without a lock.
 */
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "s3/http.hpp"
#include "s3/s3_client.hpp"

namespace test {

// Answers requests from a script and keeps what was sent.
class FakeTransport final : public s3::http::Transport {
public:
    struct Reply {
        int status = 200;
        s3::http::Headers headers;
        std::string body;
        std::optional<s3::http::Failure> failure;
    };

    struct Sent {
        s3::http::Request request;
        std::string body;
    };

    // Used front first; once empty, respond is asked, and without that the default Reply goes out:
    // status 200, no headers, no body.
    std::deque<Reply> replies;
    std::vector<Sent> sent;
    // Answers once the scripted replies are used up, when set; gets the request's index.
    std::function<Reply(const s3::http::Request&, std::size_t index)> respond;

    std::expected<void, s3::http::Failure> send(const s3::http::Request& request,
                                                const s3::http::ResponseSink& sink) override {
        std::string body;
        if (request.body) {
            auto reader = request.body->open();
            // A body that cannot be opened or read ends the call here, so the request leaves no
            // entry in sent and uses up no reply.
            if (!reader) return std::unexpected(s3::http::Failure{s3::http::Failure::Kind::BodySource, reader.error()});
            char buffer[4096];
            while (true) {
                auto got = (*reader)->read(buffer);
                if (!got) return std::unexpected(s3::http::Failure{s3::http::Failure::Kind::BodySource, got.error()});
                if (*got == 0) break;
                body.append(buffer, *got);
            }
        }
        sent.push_back({request, body});
        Reply reply;
        if (!replies.empty()) {
            reply = std::move(replies.front());
            replies.pop_front();
        } else if (respond) {
            // The entry was just pushed, so the index is zero-based and counts scripted requests
            // too: after two scripted replies the first call here gets 2.
            reply = respond(request, sent.size() - 1);
        }
        // A failure before the head returns without touching the sink; one after it is returned
        // only once head and body were delivered.
        if (reply.failure && !reply.failure->head_received) return std::unexpected(*reply.failure);
        // A sink that refuses ends the call as a success, even if a failure is scripted.
        if (sink.on_head && !sink.on_head(reply.status, reply.headers)) return {};
        if (!reply.body.empty() && sink.on_body && !sink.on_body(reply.body)) return {};
        if (reply.failure) return std::unexpected(*reply.failure);
        return {};
    }

    // Throws std::out_of_range when no request with that index was recorded.
    [[nodiscard]] std::optional<std::string> header(std::size_t index, std::string_view name) const {
        return s3::http::find_header(sent.at(index).request.headers, name);
    }
};

// A path-style client on the fake that never waits between attempts.
inline s3::Client fake_client(std::shared_ptr<FakeTransport> transport) {
    s3::ClientConfig config;
    config.credentials = {"AK", "SK", std::nullopt};
    config.endpoint = "http://127.0.0.1:9000";
    config.path_style = true;
    return s3::Client(std::move(config), std::move(transport), [](std::chrono::milliseconds) {});
}

}  // namespace test
