#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <netinet/in.h>

#include "core/error.hpp"
#include "util/url.hpp"

namespace transfer::web {

// An absolute http or https address typed by a user, without embedded credentials.
[[nodiscard]] AppResult<util::url::Url> parse_url(std::string_view text);

// An IPv4 or IPv6 address in network order.
struct Address {
    int family = AF_INET;
    in6_addr bytes{};  // IPv4 in the first four bytes
    [[nodiscard]] std::string text() const;
    [[nodiscard]] static std::optional<Address> parse(std::string_view text);
};

// Whether requests typed by users may reach the address: public internet only.
[[nodiscard]] bool public_ip(const Address& address);

// Refuses an address whose host is written as a private or local IP literal, before any
// request: such an address can only reach the user's own network.
[[nodiscard]] AppResult<void> refuse_private_literal(const util::url::Url& url);

// Tests reach their servers on 127.0.0.1 and ::1 only while this is on; it is
// off unless a test turns it on, and nothing else lets a private address through.
void allow_loopback_for_tests(bool allowed);

using Headers = std::map<std::string, std::string>;

// Asked between waits (about every 100 ms); an error ends the request with it.
using KeepGoing = std::function<AppResult<void>()>;

// The final answer of a request chain, its body still to be read.
class Response {
public:
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    [[nodiscard]] int status() const;
    // The value of a header (name in lower case), when it was sent once or more (the last one).
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;

    // The next piece of the body, an empty text at its end, or nothing when
    // `limit` passed without data. A broken connection is the error
    // "Source connection ended before the download completed.".
    [[nodiscard]] AppResult<std::optional<std::string>> read_chunk(std::chrono::milliseconds limit,
                                                                  const KeepGoing& keep_going);

    struct State;
    explicit Response(std::unique_ptr<State> state);

private:
    std::unique_ptr<State> state_;
};

// One request to a public address typed by a user: names are resolved once
// and every address checked, the connection is pinned to those addresses, no
// proxy is used, and each redirect (at most five, never https to http) is
// checked again. The caller's headers go to the first origin only. Blocks.
[[nodiscard]] AppResult<Response> send_public(std::string_view method, std::string_view url, const Headers& headers,
                                              const KeepGoing& keep_going);

}  // namespace transfer::web
