/*
 * Sends HTTP requests to public addresses only, apart from loopback when allow_loopback_for_tests
 * has switched it on, and reads the body in bounded waits. send_public resolves the host, refuses
 * it if an address is not allowed, ties curl to the addresses just checked and drives the transfer
 * until the response head is in. A redirect goes through the same steps again; another status is
 * returned as a Response. Its State owns the curl handles and receives the callbacks, and the body
 * stays paused there until read_chunk asks for the next piece.
 */
#include "transfer/web.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "util/text.hpp"

namespace transfer::web {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto dns_limit = std::chrono::seconds(15);
constexpr long connect_limit_seconds = 15;
constexpr auto head_limit = std::chrono::seconds(60);
constexpr auto tick = std::chrono::milliseconds(100);
constexpr int max_redirects = 5;

std::atomic<bool> loopback_allowed{false};

const char* const private_networks =
    "URL imports and access checks require a public internet address; private/local networks are blocked.";

bool in_v4(const std::uint8_t* a, std::uint8_t b0, std::uint8_t b1, int bits) {
    const std::uint32_t value = (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
    const std::uint32_t net = (std::uint32_t{b0} << 24) | (std::uint32_t{b1} << 16);
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (value & mask) == (net & mask);
}

bool in_v4(const std::uint8_t* a, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, int bits) {
    const std::uint32_t value = (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
    const std::uint32_t net = (std::uint32_t{b0} << 24) | (std::uint32_t{b1} << 16) | (std::uint32_t{b2} << 8);
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - bits);
    return (value & mask) == (net & mask);
}

// Lists what is not public, such as private, loopback, link-local, shared and documentation
// ranges. The last test covers multicast and everything above it, including broadcast.
bool public_v4(const std::uint8_t* a) {
    return !(in_v4(a, 0, 0, 8) || in_v4(a, 10, 0, 8) || in_v4(a, 100, 64, 10) || in_v4(a, 127, 0, 8) ||
             in_v4(a, 169, 254, 16) || in_v4(a, 172, 16, 12) || in_v4(a, 192, 0, 0, 24) || in_v4(a, 192, 0, 2, 24) ||
             in_v4(a, 192, 168, 16) || in_v4(a, 198, 18, 15) || in_v4(a, 198, 51, 100, 24) ||
             in_v4(a, 203, 0, 113, 24) || a[0] >= 224);
}

// Starts from the one global range and takes special blocks out of it. Loopback, link-local,
// unique local, multicast and IPv4-mapped addresses do not begin with the bits 001 and fail on the
// first test.
bool public_v6(const std::uint8_t* a) {
    if ((a[0] & 0xE0) != 0x20) return false;  // outside 2000::/3
    if (a[0] == 0x20 && a[1] == 0x01 && (a[2] & 0xFE) == 0x00) return false;  // 2001::/23
    if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0D && a[3] == 0xB8) return false;  // 2001:db8::/32
    // These addresses carry an IPv4 address inside, which could be a private one.
    if (a[0] == 0x20 && a[1] == 0x02) return false;  // 2002::/16
    return true;
}

bool loopback(const Address& address) {
    const auto* a = reinterpret_cast<const std::uint8_t*>(&address.bytes);
    if (address.family == AF_INET) return a[0] == 127;
    if (IN6_IS_ADDR_V4MAPPED(&address.bytes)) return a[12] == 127;  // 127.0.0.1 written as IPv6
    static const in6_addr one = IN6ADDR_LOOPBACK_INIT;
    return std::memcmp(&address.bytes, &one, sizeof one) == 0;
}

// A URL's host without the brackets of an IPv6 literal.
std::string_view bare_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

bool may_contact(const Address& address) { return public_ip(address) || (loopback_allowed.load() && loopback(address)); }

// Found may come with no addresses, when the answer held neither IPv4 nor IPv6 entries;
// send_public refuses that case separately.
enum class Lookup { Found, Failed, TimedOut };

// getaddrinfo has no time limit of its own: it runs on its own thread, which
// is left to finish alone when the limit passes.
std::pair<Lookup, std::vector<Address>> resolve(const std::string& host, std::uint16_t port) {
    if (auto literal = Address::parse(host)) return {Lookup::Found, {*literal}};
    // Shared with the thread, which may set its answer after resolve has returned. For the same
    // reason the lambda holds copies of host and port.
    auto done = std::make_shared<std::promise<std::pair<Lookup, std::vector<Address>>>>();
    auto answer = done->get_future();
    std::thread([done, host, port] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const std::string service = std::to_string(port);
        if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) {
            done->set_value({Lookup::Failed, {}});
            return;
        }
        std::vector<Address> out;
        for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
            Address address;
            address.family = entry->ai_family;
            if (entry->ai_family == AF_INET)
                std::memcpy(&address.bytes, &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr, 4);
            else if (entry->ai_family == AF_INET6)
                address.bytes = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
            else
                continue;
            out.push_back(address);
        }
        freeaddrinfo(found);
        done->set_value({Lookup::Found, std::move(out)});
    }).detach();
    // The future of a promise does not wait in its destructor, so returning here leaves the thread
    // behind.
    if (answer.wait_for(dns_limit) != std::future_status::ready) return {Lookup::TimedOut, {}};
    return answer.get();
}

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

// One request in flight, driven by hand so that every wait can be bounded and
// the body read piece by piece: the write callback pauses the transfer until
// the next piece is asked for.
struct Response::State {
    // Members are destroyed in reverse order, so the easy handle goes before the multi handle,
    // after ~State has detached it.
    std::unique_ptr<CURLM, MultiDeleter> multi{curl_multi_init()};
    std::unique_ptr<CURL, EasyDeleter> easy{curl_easy_init()};
    // curl does not copy these lists, so they are kept here for as long as the transfer.
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    std::unique_ptr<curl_slist, SlistDeleter> pinned;
    int status = 0;
    std::multimap<std::string, std::string> received;
    bool head_done = false;
    bool want_data = false;
    std::string pending;
    bool done = false;
    CURLcode result = CURLE_OK;
    bool attached = false;

    ~State() {
        if (attached) curl_multi_remove_handle(multi.get(), easy.get());
    }

    // curl calls this once per header line. A new status line drops the headers seen before it, so
    // those of an interim response do not mix with the final ones. Returning less than the given
    // size would make curl abort.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
        auto& state = *static_cast<State*>(self);
        std::string_view line(data, size * count);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            state.received.clear();
            const auto space = line.find(' ');
            // "HTTP/1.1 200 OK" gives the three characters after the first space, 200. Without a
            // space the status is 0, which does not complete the head.
            state.status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
        } else if (line.empty()) {
            if (state.status >= 200) state.head_done = true;
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            state.received.emplace(util::to_ascii_lower(line.substr(0, colon)), std::string(value));
        }
        return size * count;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
        auto& state = *static_cast<State*>(self);
        // Pausing consumes nothing: curl delivers the same bytes again once the transfer is
        // resumed.
        if (!state.want_data) return CURL_WRITEFUNC_PAUSE;
        state.pending.append(data, size * count);
        // One delivery per request keeps pending from growing when the reader is slower than the
        // source.
        state.want_data = false;
        return size * count;
    }

    // Runs the transfer until `ready` holds, it ends, or `limit` passes (false).
    template <class Ready>
    AppResult<bool> drive(Ready ready, std::chrono::milliseconds limit, const KeepGoing& keep_going) {
        const auto deadline = Clock::now() + limit;
        while (true) {
            int running = 0;
            curl_multi_perform(multi.get(), &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi.get(), &left))
                if (message->msg == CURLMSG_DONE) {
                    done = true;
                    result = message->data.result;
                }
            // Looked at before the deadline, so data that came in the last round still counts.
            // True can also mean that the transfer ended without ready holding, which callers must
            // tell apart.
            if (ready() || done) return true;
            if (Clock::now() >= deadline) return false;
            if (keep_going) {
                if (auto going = keep_going(); !going) return std::unexpected(going.error());
            }
            curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(tick.count()), nullptr);
        }
    }
};

Response::Response(std::unique_ptr<State> state) : state_(std::move(state)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const { return state_->status; }

// Names are stored in lower case and must be asked for that way. Of a repeated header the last
// value is given, as a multimap keeps equal keys in order of arrival.
std::optional<std::string> Response::header(std::string_view name) const {
    auto [first, last] = state_->received.equal_range(std::string(name));
    if (first == last) return std::nullopt;
    return std::prev(last)->second;
}

// Three outcomes besides an error: nullopt when limit passes, an empty string at the end of the
// body, and otherwise the next bytes.
AppResult<std::optional<std::string>> Response::read_chunk(std::chrono::milliseconds limit, const KeepGoing& keep_going) {
    auto& state = *state_;
    if (state.pending.empty() && !state.done) {
        // Must be set first, since curl_easy_pause may call on_body before it returns.
        state.want_data = true;
        curl_easy_pause(state.easy.get(), CURLPAUSE_CONT);
        auto arrived = state.drive([&] { return !state.pending.empty(); }, limit, keep_going);
        if (!arrived) return std::unexpected(arrived.error());
        if (!*arrived) return std::optional<std::string>();
    }
    // Bytes come before the result, so what arrived ahead of a broken connection is handed out and
    // the error follows on the next call.
    if (!state.pending.empty()) return std::optional<std::string>(std::exchange(state.pending, {}));
    if (state.result != CURLE_OK)
        return std::unexpected(AppError::s3("Source connection ended before the download completed."));
    return std::optional<std::string>(std::string());
}

std::string Address::text() const {
    char out[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, &bytes, out, sizeof out);
    return out;
}

// inet_pton needs a terminated string, hence the copy. It takes only the full dotted form, so
// shorthand such as "127.1" is treated as a host name and checked after resolve.
std::optional<Address> Address::parse(std::string_view text) {
    const std::string owned(text);
    Address address;
    if (inet_pton(AF_INET, owned.c_str(), &address.bytes) == 1) return address;
    address.family = AF_INET6;
    if (inet_pton(AF_INET6, owned.c_str(), &address.bytes) == 1) return address;
    return std::nullopt;
}

bool public_ip(const Address& address) {
    const auto* a = reinterpret_cast<const std::uint8_t*>(&address.bytes);
    return address.family == AF_INET ? public_v4(a) : public_v6(a);
}

void allow_loopback_for_tests(bool allowed) { loopback_allowed.store(allowed); }

AppResult<void> refuse_private_literal(const util::url::Url& url) {
    const auto literal = Address::parse(bare_host(url.host));
    if (literal && !may_contact(*literal)) return std::unexpected(AppError::config(private_networks));
    return {};
}

AppResult<util::url::Url> parse_url(std::string_view text) {
    if (text.size() > 16'384 || util::has_c0_c1_controls(text) || util::url::trim_unicode(text) != text)
        return std::unexpected(AppError::config("URL is too long or contains whitespace/control characters."));
    auto url = util::url::parse(text);
    if (!url) return std::unexpected(AppError::config("Enter an absolute HTTP or HTTPS URL."));
    if ((url->scheme != "http" && url->scheme != "https") || url->host.empty() || url->has_credentials())
        return std::unexpected(AppError::config("Use HTTP or HTTPS without embedded credentials."));
    return std::move(*url);
}

AppResult<Response> send_public(std::string_view method, std::string_view text, const Headers& headers,
                                const KeepGoing& keep_going) {
    auto url = parse_url(text);
    if (!url) return std::unexpected(url.error());
    const auto origin = [](const util::url::Url& u) { return u.scheme + "://" + u.host + ":" + std::to_string(u.port.value_or(0)); };
    const std::string first_origin = origin(*url);
    for (int passes = 0;; ++passes) {
        // Pass 0 is the original request and 1 to 5 are redirects, so at most six are sent.
        if (passes > max_redirects) return std::unexpected(AppError::config("Source redirected more than five times."));
        const std::string host(bare_host(url->host));
        if (host.empty()) return std::unexpected(AppError::config("Missing URL host."));
        const std::uint16_t port = url->port.value_or(util::url::default_port(url->scheme).value_or(80));

        auto [lookup, addresses] = resolve(host, port);
        if (lookup == Lookup::TimedOut) return std::unexpected(AppError::s3("Source DNS lookup timed out."));
        if (lookup == Lookup::Failed) return std::unexpected(AppError::s3("Cannot resolve source host."));
        if (addresses.empty()) return std::unexpected(AppError::config(private_networks));
        // One refused address is enough to refuse the host; the others are not used instead.
        for (const auto& address : addresses)
            if (!may_contact(address)) return std::unexpected(AppError::config(private_networks));

        auto state = std::make_unique<Response::State>();
        if (!state->multi || !state->easy) return std::unexpected(AppError::config("Cannot initialize HTTP client."));
        // The connection goes to the addresses just checked, never to a second lookup's answer.
        // An address written in the URL is looked up by no one, and curl's list cannot name an IPv6 one.
        const bool literal_host = Address::parse(host).has_value();
        if (!literal_host) {
            std::string pin = host + ":" + std::to_string(port) + ":";
            for (std::size_t i = 0; i < addresses.size(); ++i) {
                const auto literal = addresses[i].text();
                pin += (i ? "," : "") + (addresses[i].family == AF_INET6 ? "[" + literal + "]" : literal);
            }
            state->pinned.reset(curl_slist_append(nullptr, pin.c_str()));
        }
        curl_slist* list = nullptr;
        // Compared with the first URL, not the previous one: the caller's headers, which may hold
        // credentials, are left out on another scheme, host or port and sent again if a redirect
        // leads back.
        if (origin(*url) == first_origin)
            for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
        list = curl_slist_append(list, "accept-encoding: identity");
        state->headers.reset(list);

        CURL* easy = state->easy.get();
        bool configured = (literal_host || state->pinned) && state->headers;
        // After one failure the remaining options are skipped and the test below reports it. The
        // empty proxy keeps curl from using one from the environment, and curl does not follow
        // redirects itself, so that this loop checks each target.
        const auto set = [&](CURLoption option, auto value) { configured = configured && curl_easy_setopt(easy, option, value) == CURLE_OK; };
        set(CURLOPT_URL, url->text.c_str());
        if (!literal_host) set(CURLOPT_RESOLVE, state->pinned.get());
        set(CURLOPT_HTTPHEADER, state->headers.get());
        set(CURLOPT_PROXY, "");
        set(CURLOPT_NOPROXY, "*");
        set(CURLOPT_FOLLOWLOCATION, 0L);
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_CONNECTTIMEOUT, connect_limit_seconds);
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_HEADERFUNCTION, &Response::State::on_header);
        set(CURLOPT_HEADERDATA, state.get());
        set(CURLOPT_WRITEFUNCTION, &Response::State::on_body);
        set(CURLOPT_WRITEDATA, state.get());
        // NOBODY and not a custom method, because curl would wait for a body after a HEAD sent
        // that way. For other methods curl copies the temporary string.
        if (method == "HEAD") set(CURLOPT_NOBODY, 1L);
        else if (method != "GET") set(CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
        if (!configured || curl_multi_add_handle(state->multi.get(), easy) != CURLM_OK)
            return std::unexpected(AppError::config("Cannot initialize HTTP client."));
        state->attached = true;

        // Moving the unique_ptr below does not move the State, so this reference and the pointers
        // given to curl stay valid.
        auto& raw = *state;
        // want_data is false here, so the body waits in curl while the head is read.
        auto head = raw.drive([&] { return raw.head_done; }, head_limit, keep_going);
        if (!head) return std::unexpected(head.error());
        // Either head_limit passed, or curl's own connect limit of 15 s ended the transfer.
        if (!*head || (!raw.head_done && raw.result == CURLE_OPERATION_TIMEDOUT))
            return std::unexpected(AppError::s3("Source request timed out. Retry the import."));
        if (!raw.head_done && raw.result != CURLE_OK)
            return std::unexpected(
                AppError::s3("Cannot connect to source. Check the URL, TLS certificate and network, then retry."));

        if (raw.status < 300 || raw.status > 399) return Response(std::move(state));
        Response redirect(std::move(state));
        const auto location = redirect.header("location");
        if (!location || !util::is_visible_ascii(*location)) return std::unexpected(AppError::config("Invalid source redirect."));
        // Location may be relative, so it is resolved against the URL just requested.
        const auto next_text = util::url::resolve(url->text, *location);
        if (!next_text) return std::unexpected(AppError::config("Invalid source redirect."));
        auto next = parse_url(*next_text);
        if (!next) return std::unexpected(next.error());
        if (url->scheme == "https" && next->scheme != "https")
            return std::unexpected(AppError::config("HTTPS downgrade redirects are blocked."));
        url = std::move(next);
    }
}

}  // namespace transfer::web
