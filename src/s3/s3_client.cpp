/*
 * Turns storage operations into signed HTTP requests and reads their answers. Most methods build a
 * Call with bucket_call() or object_call(), add query, headers and body, and pass it to
 * State::send(), which checks it, keeps the time limit and repeats failed attempts. Each attempt
 * runs through send_once(), which signs anew and either buffers the body or feeds a sink. parsed()
 * and done() then shape the answer, and a spare buffer per thread carries memory between parsed
 * answers. Presigning shares the address and signing helpers but sends nothing.
 */
#include "s3/s3_client.hpp"

#include <algorithm>
#include <array>
#include <random>
#include <thread>

#include "core/logging.hpp"
#include "s3/addressing.hpp"
#include "s3/request_headers.hpp"
#include "s3/xml.hpp"
#include "util/text.hpp"

namespace s3 {

namespace {

using addressing::Endpoint;
using addressing::parse_endpoint;
using addressing::virtual_host_compatible;
using headers::add;
using headers::add_customer_key;
using headers::add_grants;
using headers::add_settings;
using headers::check_headers;
using headers::header_bool;
using headers::read_head;

// Answers above this size are not S3 documents; the request is failed instead of buffering them.
constexpr std::size_t max_buffered_answer = 64u << 20;
// 7 days of 86,400 seconds each.
constexpr std::chrono::seconds longest_presign{604800};

// One operation before signing; it is not changed between attempts, so a repeat starts from the
// same data. has_key is kept apart from key so that an object request with an empty key can be
// told from a bucket request. answer_buffer is not owned and must outlive the send.
struct Call {
    std::string method;
    std::string bucket;
    std::string key;
    bool has_key = false;
    sigv4::Params query;
    http::Headers headers;
    std::shared_ptr<const http::BodySource> body;
    CallOptions options;
    std::string* answer_buffer = nullptr;  // the caller's buffer for the answer, its capacity reused
};

// The body holds what was buffered: the whole document without a sink, and nothing after a success
// whose bytes went to the sink.
struct Answer {
    int status = 0;
    http::Headers headers;
    std::string body;
};

// The buffer of the last answer this thread parsed, kept for the next one: the
// pages of a listing come one after another, and a fresh buffer for each would
// grow by copies and page faults. Kept only up to the size of a page's answer.
constexpr std::size_t kept_answer_buffer = 512u << 10;
// One per thread, so borrowing and returning it needs no lock.
thread_local std::string spare_answer_buffer;

std::string answer_buffer() {
    // A moved-from string has unspecified content, hence the clear() that follows. If the spare is
    // already lent out, the caller just starts with a small buffer.
    std::string buffer = std::move(spare_answer_buffer);
    buffer.clear();
    return buffer;
}

void keep_answer_buffer(std::string buffer) {
    // A larger buffer is freed with the parameter, so one huge answer does not stay allocated for
    // the life of the thread.
    if (buffer.capacity() <= kept_answer_buffer) spare_answer_buffer = std::move(buffer);
}

// An object request needs a bucket and a key: with an empty key it would reach the bucket itself
// (a DELETE would remove the bucket, a GET would list it).
std::optional<Error> check_target(std::string_view bucket, std::string_view key, bool has_key) {
    if (has_key && bucket.empty()) return Error(Error::Kind::Construction, "an object key needs a bucket");
    if (has_key && key.empty()) return Error(Error::Kind::Construction, "an object key must not be empty");
    return std::nullopt;
}

// Looks at the caller's own headers before any attempt. The signing headers do not exist yet, so
// send_once() checks the full list again.
std::optional<Error> check_call(const Call& call) {
    if (auto refused = check_target(call.bucket, call.key, call.has_key)) return refused;
    return check_headers(call.headers);
}

void add_param(sigv4::Params& query, std::string name, const std::optional<std::string>& value) {
    // An empty string that is set still becomes a parameter, such as "prefix=", while an unset one
    // is left out.
    if (value) query.emplace_back(std::move(name), *value);
}

void add_param(sigv4::Params& query, std::string name, const std::optional<int>& value) {
    if (value) query.emplace_back(std::move(name), std::to_string(*value));
}

// Works without a readable error document, as after a HEAD request, whose answer has no body: code
// and message stay empty and the status carries the meaning. The request id in the body is
// preferred, with the header as fallback.
Error service_error(const Answer& answer) {
    const auto body = xml::parse_error(answer.body);
    std::string request_id = body ? body->request_id : "";
    if (request_id.empty()) request_id = http::find_header(answer.headers, "x-amz-request-id").value_or("");
    return Error::service(answer.status, body ? body->code : "", body ? body->message : "", std::move(request_id));
}

}  // namespace

bool is_retryable(const Error& error) {
    // Must come before the switch, because a cancelled request has kind Dispatch and would
    // otherwise count as worth repeating.
    if (error.is_cancelled()) return false;
    switch (error.kind()) {
        case Error::Kind::Timeout:
        case Error::Kind::Dispatch:
        case Error::Kind::Response: return true;
        case Error::Kind::Construction:
        // A construction failure would come out the same again, and a streaming failure means the
        // sink already holds part of the body.
        case Error::Kind::Streaming: return false;
        case Error::Kind::Service: break;
    }
    if (error.status() >= 500 || error.status() == 429) return true;
    // The code decides for statuses below 500 other than 429: a 400 with "RequestTimeout" is
    // repeated, a 400 with "InvalidArgument" is not.
    static constexpr std::array<std::string_view, 12> codes{
        "SlowDown",          "Throttling",          "ThrottlingException",    "ThrottledException",
        "RequestThrottled",  "RequestLimitExceeded", "TooManyRequestsException", "RequestTimeout",
        "RequestTimeoutException", "InternalError", "ServiceUnavailable",     "PriorRequestNotComplete"};
    return std::ranges::find(codes, error.code()) != codes.end();
}

// What a client keeps between calls. The constructor fills it, and the methods are const and hold
// per-call data in parameters and locals, so one call leaves nothing here for the next.
struct Client::State {
    ClientConfig config;
    Endpoint endpoint;
    std::shared_ptr<http::Transport> transport;
    // Replaces the real pause between attempts when set; when empty, send() sleeps by itself in
    // short slices.
    std::function<void(std::chrono::milliseconds)> sleep;

    // The same host and path go into both the signature and the URL. Working them out separately
    // could let the two drift apart, and the service would then refuse the signature.
    struct Target {
        std::string host;
        std::string path;
    };

    // Chooses where the bucket name goes. For bucket "photos" and key "a b", the virtual-host form
    // gives host "photos." plus the endpoint host and path "/a%20b"; the path form keeps the
    // endpoint host and gives "/photos/a%20b".
    Target target(const Call& call) const {
        const std::string encoded_key = sigv4::uri_encode(call.key, true);
        // Listing all buckets has no bucket name and goes to the root of the endpoint.
        if (call.bucket.empty()) return {endpoint.host, "/"};
        if (!config.path_style && virtual_host_compatible(call.bucket, endpoint.scheme))
            return {call.bucket + "." + endpoint.host, "/" + (call.has_key ? encoded_key : "")};
        // Encoded, so that a name holding "/", "?" or "#" stays one bucket name.
        return {endpoint.host, "/" + sigv4::uri_encode(call.bucket, false) + (call.has_key ? "/" + encoded_key : "")};
    }

    // Expects a query that is already encoded, and adds the "?" only when there is one.
    std::string url(const Target& where, const std::string& query) const {
        return endpoint.scheme + "://" + where.host + where.path + (query.empty() ? "" : "?" + query);
    }

    // Time is a parameter because a presigned link may be made for a time the caller gives, while
    // sent requests use the current one.
    sigv4::SigningContext signing(util::SystemTime time) const {
        return {config.credentials, config.region, time, "s3"};
    }

    // Picks a random pause between zero and a ceiling that doubles with each attempt, so that
    // clients which failed together do not all return together. With a base of 100 ms, attempt 1
    // waits up to 100 ms and attempt 4 up to 100 << 3 = 800 ms, or max_delay if that is smaller.
    std::chrono::milliseconds backoff(int attempt) const {
        // Seeded once per thread; the thread-local generator needs no lock although the method is
        // const and shared.
        static thread_local std::mt19937_64 random{std::random_device{}()};
        // The shift stops at 20, because attempts can be many and shifting a 64-bit value by 64 or
        // more is undefined.
        const auto ceiling = std::min<std::int64_t>(config.retry.max_delay.count(),
                                                    config.retry.base_delay.count() << std::min(attempt - 1, 20));
        // The distribution needs a lower bound no greater than the upper one, so a zero or
        // negative ceiling means no pause.
        if (ceiling <= 0) return std::chrono::milliseconds(0);
        return std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(0, ceiling)(random));
    }

    // Sends a call with its repeats. With a sink, a successful answer's body
    // goes there; otherwise (and for every error answer) it is buffered.
    Result<Answer> send(const Call& call, const BodySink* sink) const {
        if (auto refused = check_call(call)) return std::unexpected(std::move(*refused));
        // A body that cannot be read a second time allows one attempt only, whatever the retry
        // settings say.
        const bool repeatable = !call.body || call.body->replayable();
        using Clock = std::chrono::steady_clock;
        // A timeout of zero or less means no limit. Otherwise a single deadline covers all
        // attempts and the pauses between them. The steady clock keeps it unaffected by changes of
        // the system time.
        const bool limited = call.options.timeout.count() > 0;
        const Clock::time_point deadline = Clock::now() + call.options.timeout;
        const auto timed_out = [] { return Error(Error::Kind::Timeout, "the time limit passed"); };

        for (int attempt = 1;; ++attempt) {
            CallOptions options = call.options;
            if (limited) {
                // Each attempt gets only the time left: with a 30 s limit and 12 s already used,
                // the next one gets 18 s. Rounding up turns a remaining 0.4 ms into 1 ms; rounding
                // down would make it 0 and end the call early.
                options.timeout = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
                if (options.timeout.count() <= 0) return std::unexpected(timed_out());
            }
            // Set by send_once() once the sink has been offered bytes. Repeating after that would
            // hand the sink the start of the body twice.
            bool delivered = false;
            auto result = send_once(call, options, sink, delivered);
            // max_attempts counts the first attempt, so 3 means at most two repeats, and 0 or 1
            // means none. The success test stands first because result.error() may only be read on
            // a failure.
            if (result || attempt >= config.retry.max_attempts || !repeatable || delivered || !is_retryable(result.error()))
                return result;
            const auto pause = backoff(attempt);
            logging::debug("kel_data_lib::s3", "Repeating {} on bucket '{}' after attempt {}: {}", call.method, call.bucket,
                           attempt, result.error().report());
            // Gives up at once when the pause would reach the deadline, instead of sleeping only
            // to fail afterwards. The caller then sees a timeout; the failure that led to the
            // pause is in the debug log above.
            if (limited && Clock::now() + pause >= deadline) return std::unexpected(timed_out());
            if (sleep) {
                sleep(pause);
            } else {
                // Sleeps in slices so that a cancel is noticed during the pause.
                const auto until = Clock::now() + pause;
                // A slice lasts at most 50 ms, which bounds how long a cancel goes unnoticed. The
                // last slice is cut to the time left, and if that has just run out, sleep_for()
                // with a negative duration returns at once.
                while (Clock::now() < until && !(call.options.cancel && call.options.cancel->load()))
                    std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(50)));
            }
            // Covers both ways of pausing, so a cancel during the pause does not start another
            // attempt.
            if (call.options.cancel && call.options.cancel->load()) return std::unexpected(Error::cancelled());
        }
    }

    // Makes one attempt: address, signature, transfer, then mapping of the outcome to an Error. It
    // signs every time because the signature contains the time, and one kept over long pauses
    // could grow too old for the service.
    Result<Answer> send_once(const Call& call, const CallOptions& options, const BodySink* sink, bool& delivered) const {
        const Target where = target(call);
        sigv4::RequestToSign to_sign{call.method, where.host, where.path, call.query, {}, ""};
        for (const auto& [name, value] : call.headers) to_sign.headers.emplace_back(name, value);
        // The signature must name a payload hash even without a body, so the fixed hash of empty
        // data is used. A body that offers no hash of its own is declared unsigned, so it need not
        // be read once just for hashing.
        if (!call.body) to_sign.payload_hash = std::string(sigv4::empty_payload_sha256);
        else to_sign.payload_hash = call.body->sha256_hex().value_or(std::string(sigv4::unsigned_payload));
        const auto signed_headers = sigv4::sign_headers(to_sign, signing(util::now()));

        // The URL uses the canonical form of the same parameters given to the signer, so the
        // service sees the query that was signed.
        http::Request request{call.method, url(where, sigv4::canonical_query(call.query)), call.headers, call.body,
                              options.timeout, options.cancel};
        request.headers.insert(request.headers.end(), signed_headers.headers.begin(), signed_headers.headers.end());
        // The signed headers carry the access key ID, the region and the session token.
        if (auto refused = check_headers(request.headers)) return std::unexpected(std::move(*refused));

        Answer answer;
        // Moves the caller's string in to reuse its memory. After a failed attempt that string is
        // left moved-from, and a repeat moves it again; clear() makes the content definite in both
        // cases.
        if (call.answer_buffer != nullptr) {
            answer.body = std::move(*call.answer_buffer);
            answer.body.clear();
        } else {
            answer.body = answer_buffer();
        }
        bool too_large = false;
        const bool to_sink = sink != nullptr;
        http::ResponseSink receiver{
            [&](int status, const http::Headers& headers) {
                // The status must be stored before body bytes arrive, because the chunk handler
                // decides by it where they go.
                answer.status = status;
                answer.headers = headers;
                return true;
            },
            [&](std::string_view chunk) {
                // Only a 2xx body reaches the sink. An error document is buffered even for
                // downloads, so it does not end up in the caller's data and service_error() can
                // read it.
                if (to_sink && answer.status >= 200 && answer.status < 300) {
                    // Set before the sink runs, so bytes count as delivered even when the sink
                    // refuses them.
                    delivered = true;
                    return (*sink)(chunk);
                }
                // Tested before appending, so the buffer does not pass the limit: exactly
                // 67,108,864 bytes are accepted, one more stops the transfer.
                if (answer.body.size() + chunk.size() > max_buffered_answer) {
                    too_large = true;
                    return false;
                }
                answer.body.append(chunk);
                return true;
            }};

        auto sent = transport->send(request, receiver);
        // Tested before the transport's own result, since stopping the transfer from the handler
        // would otherwise hide the real reason.
        if (too_large) return std::unexpected(Error(Error::Kind::Response, "the answer is too large"));
        if (!sent) {
            const http::Failure& failure = sent.error();
            switch (failure.kind) {
                case http::Failure::Kind::Setup: return std::unexpected(Error(Error::Kind::Construction, failure.detail));
                case http::Failure::Kind::BodySource:
                    // Failing to read the local body is a construction error, which is_retryable()
                    // does not repeat.
                    return std::unexpected(Error(Error::Kind::Construction, "request body: " + failure.detail));
                case http::Failure::Kind::Cancelled: return std::unexpected(Error::cancelled());
                case http::Failure::Kind::Connect: return std::unexpected(Error(Error::Kind::Dispatch, failure.detail));
                case http::Failure::Kind::Timeout:
                    // The status stays 0 if no headers came. The kind stays Timeout even after
                    // bytes reached the sink, so it is the delivered flag in send() that prevents
                    // a repeat then.
                    return std::unexpected(Error(Error::Kind::Timeout, failure.detail).with_status(answer.status));
                case http::Failure::Kind::Broken:
                    // The same broken connection gets two kinds: Streaming once the sink has
                    // bytes, otherwise Response, which may be repeated.
                    return std::unexpected(
                        Error(delivered ? Error::Kind::Streaming : Error::Kind::Response, failure.detail)
                            .with_status(answer.status));
            }
        }
        // Everything outside 2xx is a failure here, including redirects and the 304 that answers
        // an unmet If-None-Match.
        if (answer.status < 200 || answer.status >= 300) return std::unexpected(service_error(answer));
        return answer;
    }
};

// The config is copied, not moved, because the other argument reads config.transport and the order
// in which arguments are evaluated is not fixed.
Client::Client(ClientConfig config) : Client(config, http::curl_transport(config.transport)) {}

// Takes the transport from outside, and with it an optional replacement for the pause between
// attempts.
Client::Client(ClientConfig config, std::shared_ptr<http::Transport> transport,
               std::function<void(std::chrono::milliseconds)> sleep) {
    auto state = std::make_shared<State>();
    // Must precede the next line, which moves config away.
    state->endpoint = parse_endpoint(config);
    state->config = std::move(config);
    state->transport = std::move(transport);
    state->sleep = std::move(sleep);
    state_ = std::move(state);
}

// The reference points into the state, so it must not be used after the state is gone.
const ClientConfig& Client::config() const { return state_->config; }

namespace {

// Base for requests on a bucket or, with an empty name, on the service itself. has_key stays
// false, which lets check_target() pass without a key.
Call bucket_call(std::string method, const std::string& bucket, const CallOptions& options,
                 sigv4::Params query = {}) {
    Call call;
    call.method = std::move(method);
    call.bucket = bucket;
    call.query = std::move(query);
    call.options = options;
    return call;
}

Call object_call(std::string method, const std::string& bucket, const std::string& key, const CallOptions& options,
                 sigv4::Params query = {}) {
    Call call = bucket_call(std::move(method), bucket, options, std::move(query));
    call.key = key;
    // Set even for an empty key, so that check_target() refuses the call instead of letting it
    // reach the bucket.
    call.has_key = true;
    return call;
}

// Runs a call whose answer is an XML document and parses it.
template <class Parse>
auto parsed(const Client::State& state, const Call& call, Parse parse) -> decltype(parse(std::string_view{})) {
    auto answer = state.send(call, nullptr);
    if (!answer) return std::unexpected(answer.error());
    // The parser gets a view into the body, and the buffer is handed on in the next step to be
    // overwritten by a later answer. Its result must therefore own its text and not point into
    // that view.
    auto out = parse(answer->body);
    keep_answer_buffer(std::move(answer->body));
    return out;
}

// For operations whose success carries no data: drops the answer and keeps the error.
Result<void> done(Result<Answer> answer) {
    if (!answer) return std::unexpected(answer.error());
    return {};
}

void add_xml_body(Call& call, std::string body, bool with_md5 = false) {
    // The digest must be taken before the body is moved into the request below.
    if (with_md5) call.headers.emplace_back("Content-MD5", sigv4::md5_base64(body));
    call.headers.emplace_back("Content-Type", "application/xml");
    call.body = http::bytes_body(std::move(body));
}

}  // namespace

Result<ListBucketsOutput> Client::list_buckets(const CallOptions& options) const {
    // The empty name makes target() choose the endpoint root.
    return parsed(*state_, bucket_call("GET", "", options), xml::parse_list_buckets);
}

Result<std::string> Client::get_bucket_location(const std::string& bucket, const CallOptions& options) const {
    // A parameter with an empty value names the part of the bucket that is asked for; the policy,
    // versioning, lock, ACL and tagging calls use the same form.
    return parsed(*state_, bucket_call("GET", bucket, options, {{"location", ""}}), xml::parse_location);
}

Result<HeadBucketOutput> Client::head_bucket(const std::string& bucket, const CallOptions& options) const {
    // A HEAD answer has no document to parse, so the result comes from a header, which may be
    // absent.
    auto answer = state_->send(bucket_call("HEAD", bucket, options), nullptr);
    if (!answer) return std::unexpected(answer.error());
    return HeadBucketOutput{http::find_header(answer->headers, "x-amz-bucket-region")};
}

Result<void> Client::create_bucket(const std::string& bucket, const std::optional<std::string>& location_constraint,
                                   const CallOptions& options) const {
    Call call = bucket_call("PUT", bucket, options);
    // Without a constraint the request has neither body nor Content-Type. An empty string that is
    // set still sends a document.
    if (location_constraint) add_xml_body(call, xml::create_bucket_body(*location_constraint));
    return done(state_->send(call, nullptr));
}

Result<void> Client::delete_bucket(const std::string& bucket, const CallOptions& options) const {
    return done(state_->send(bucket_call("DELETE", bucket, options), nullptr));
}

Result<std::string> Client::get_bucket_policy(const std::string& bucket, const CallOptions& options) const {
    auto answer = state_->send(bucket_call("GET", bucket, options, {{"policy", ""}}), nullptr);
    if (!answer) return std::unexpected(answer.error());
    // The policy is handed back as the service's raw text. The explicit move matters, because a
    // member of a local is not moved implicitly on return.
    return std::move(answer->body);
}

Result<void> Client::put_bucket_policy(const std::string& bucket, std::string policy, const CallOptions& options) const {
    Call call = bucket_call("PUT", bucket, options, {{"policy", ""}});
    call.headers.emplace_back("Content-Type", "application/json");
    // The text is sent as given, without a check that it is valid JSON; a bad policy comes back as
    // a service error.
    call.body = http::bytes_body(std::move(policy));
    return done(state_->send(call, nullptr));
}

Result<void> Client::delete_bucket_policy(const std::string& bucket, const CallOptions& options) const {
    return done(state_->send(bucket_call("DELETE", bucket, options, {{"policy", ""}}), nullptr));
}

Result<VersioningConfiguration> Client::get_bucket_versioning(const std::string& bucket,
                                                              const CallOptions& options) const {
    return parsed(*state_, bucket_call("GET", bucket, options, {{"versioning", ""}}), xml::parse_versioning);
}

Result<void> Client::put_bucket_versioning(const std::string& bucket, const std::string& status,
                                           const CallOptions& options) const {
    Call call = bucket_call("PUT", bucket, options, {{"versioning", ""}});
    add_xml_body(call, xml::versioning_body(status));
    return done(state_->send(call, nullptr));
}

Result<ObjectLockConfiguration> Client::get_object_lock_configuration(const std::string& bucket,
                                                                      const CallOptions& options) const {
    return parsed(*state_, bucket_call("GET", bucket, options, {{"object-lock", ""}}), xml::parse_object_lock);
}

namespace {

// Shared by the three listing methods, so that they ask for the same page and differ only in how
// they read the answer.
Call list_objects_call(const ListObjectsV2Input& input, const CallOptions& options) {
    sigv4::Params query{{"list-type", "2"}};
    add_param(query, "prefix", input.prefix);
    add_param(query, "delimiter", input.delimiter);
    add_param(query, "continuation-token", input.continuation_token);
    add_param(query, "start-after", input.start_after);
    add_param(query, "max-keys", input.max_keys);
    return bucket_call("GET", input.bucket, options, std::move(query));
}

}  // namespace

Result<ListObjectsV2Output> Client::list_objects_v2(const ListObjectsV2Input& input, const CallOptions& options) const {
    return parsed(*state_, list_objects_call(input, options), xml::parse_list_objects_v2);
}

Result<ListPage> Client::list_object_rows(const ListObjectsV2Input& input, std::vector<client::S3Object>& rows,
                                          const CallOptions& options) const {
    // The lambda holds references to the caller's rows, which is sound because parsed() calls it
    // before returning.
    return parsed(*state_, list_objects_call(input, options),
                  [&](std::string_view body) { return xml::parse_list_object_rows(body, rows); });
}

// Returns the page as unparsed XML. On success the text holds the new answer; after a failure its
// former content must not be relied on, since the buffer may have been moved away.
Result<void> Client::list_objects_v2_text(const ListObjectsV2Input& input, std::string& text,
                                          const CallOptions& options) const {
    Call call = list_objects_call(input, options);
    // Lends the string's memory to the transfer, so reading pages in a loop with one string can
    // avoid a new allocation per page.
    call.answer_buffer = &text;
    auto answer = state_->send(call, nullptr);
    if (!answer) return std::unexpected(answer.error());
    // Brings the memory back to the caller, which lets the next call reuse it.
    text = std::move(answer->body);
    return {};
}

Result<ListObjectVersionsOutput> Client::list_object_versions(const ListObjectVersionsInput& input,
                                                              const CallOptions& options) const {
    sigv4::Params query{{"versions", ""}};
    add_param(query, "prefix", input.prefix);
    add_param(query, "delimiter", input.delimiter);
    add_param(query, "key-marker", input.key_marker);
    add_param(query, "version-id-marker", input.version_id_marker);
    add_param(query, "max-keys", input.max_keys);
    return parsed(*state_, bucket_call("GET", input.bucket, options, std::move(query)), xml::parse_list_versions);
}

// Fetches the description without the content. An unmet condition arrives as an error, and as
// there is no body, the status says more than the code.
Result<ObjectHead> Client::head_object(const HeadObjectInput& input, const CallOptions& options) const {
    sigv4::Params query;
    add_param(query, "versionId", input.version_id);
    Call call = object_call("HEAD", input.bucket, input.key, options, std::move(query));
    add(call.headers, "If-Match", input.if_match);
    add(call.headers, "If-None-Match", input.if_none_match);
    add_customer_key(call.headers, input.customer_key);
    auto answer = state_->send(call, nullptr);
    if (!answer) return std::unexpected(answer.error());
    return read_head(answer->headers);
}

// Streams the content to the sink and returns what the headers said. On a failure the sink may
// already have taken part of the object, so the caller must discard that part or resume with a
// range.
Result<ObjectHead> Client::get_object(const GetObjectInput& input, const BodySink& sink,
                                      const CallOptions& options) const {
    sigv4::Params query;
    add_param(query, "versionId", input.version_id);
    Call call = object_call("GET", input.bucket, input.key, options, std::move(query));
    add(call.headers, "Range", input.range);
    add(call.headers, "If-Match", input.if_match);
    add(call.headers, "If-None-Match", input.if_none_match);
    add_customer_key(call.headers, input.customer_key);
    auto answer = state_->send(call, &sink);
    if (!answer) return std::unexpected(answer.error());
    return read_head(answer->headers);
}

Result<PutObjectOutput> Client::put_object(const PutObjectInput& input, const CallOptions& options) const {
    Call call = object_call("PUT", input.bucket, input.key, options);
    add_settings(call.headers, input.settings);
    add(call.headers, "If-Match", input.if_match);
    add(call.headers, "If-None-Match", input.if_none_match);
    // A missing body is replaced by an empty one, which stores an object of zero bytes.
    call.body = input.body ? input.body : http::bytes_body({});
    auto answer = state_->send(call, nullptr);
    if (!answer) return std::unexpected(answer.error());
    return PutObjectOutput{http::find_header(answer->headers, "ETag"),
                           http::find_header(answer->headers, "x-amz-version-id"),
                           http::find_header(answer->headers, "x-amz-server-side-encryption"),
                           http::find_header(answer->headers, "x-amz-expiration")};
}

Result<CopyObjectOutput> Client::copy_object(const CopyObjectInput& input, const CallOptions& options) const {
    Call call = object_call("PUT", input.bucket, input.key, options);
    // The source is sent exactly as given, so any encoding of the key in it must already have been
    // done by the caller.
    call.headers.emplace_back("x-amz-copy-source", input.copy_source);
    // The first condition concerns the source, so a source changed since it was examined is not
    // copied; the If-None-Match after it concerns the destination.
    add(call.headers, "x-amz-copy-source-if-match", input.copy_source_if_match);
    add(call.headers, "If-None-Match", input.if_none_match);
    add(call.headers, "x-amz-metadata-directive", input.metadata_directive);
    add(call.headers, "x-amz-tagging-directive", input.tagging_directive);
    add_settings(call.headers, input.settings);
    call.body = http::bytes_body({});
    auto answer = state_->send(call, nullptr);
    if (!answer) return std::unexpected(answer.error());
    // The service may answer 200 and still fail the copy in the body.
    if (auto failed = xml::parse_error(answer->body))
        return std::unexpected(Error::service(answer->status, failed->code, failed->message, failed->request_id));
    auto out = xml::parse_copy_result(answer->body);
    if (!out) return out;
    // The version ids come in headers, not in the document, and are added only after the parse has
    // succeeded.
    out->version_id = http::find_header(answer->headers, "x-amz-version-id");
    out->copy_source_version_id = http::find_header(answer->headers, "x-amz-copy-source-version-id");
    return out;
}

Result<DeleteObjectOutput> Client::delete_object(const DeleteObjectInput& input, const CallOptions& options) const {
    sigv4::Params query;
    add_param(query, "versionId", input.version_id);
    Call call = object_call("DELETE", input.bucket, input.key, options, std::move(query));
    // With a condition set, the service deletes only if the object's current ETag matches.
    add(call.headers, "If-Match", input.if_match);
    auto answer = state_->send(call, nullptr);
    if (!answer) return std::unexpected(answer.error());
    return DeleteObjectOutput{header_bool(answer->headers, "x-amz-delete-marker"),
                              http::find_header(answer->headers, "x-amz-version-id")};
}

Result<DeleteObjectsOutput> Client::delete_objects(const DeleteObjectsInput& input, const CallOptions& options) const {
    Call call = bucket_call("POST", input.bucket, options, {{"delete", ""}});
    // The digest is requested because S3 demands an integrity check for this operation. A
    // successful answer can still list single keys that failed, so callers must look at the output
    // and not only at the result.
    add_xml_body(call, xml::delete_body(input), true);
    return parsed(*state_, call, xml::parse_delete_result);
}

Result<AccessControlPolicy> Client::get_object_acl(const std::string& bucket, const std::string& key,
                                                   const std::optional<std::string>& version_id,
                                                   const CallOptions& options) const {
    sigv4::Params query{{"acl", ""}};
    add_param(query, "versionId", version_id);
    return parsed(*state_, object_call("GET", bucket, key, options, std::move(query)), xml::parse_acl);
}

// The permissions travel in headers alone; with no body, send_once() signs the hash of empty data.
Result<void> Client::put_object_acl(const PutObjectAclInput& input, const CallOptions& options) const {
    sigv4::Params query{{"acl", ""}};
    add_param(query, "versionId", input.version_id);
    Call call = object_call("PUT", input.bucket, input.key, options, std::move(query));
    add(call.headers, "x-amz-acl", input.acl);
    add_grants(call.headers, input.grants);
    return done(state_->send(call, nullptr));
}

Result<GetObjectTaggingOutput> Client::get_object_tagging(const std::string& bucket, const std::string& key,
                                                          const std::optional<std::string>& version_id,
                                                          const CallOptions& options) const {
    sigv4::Params query{{"tagging", ""}};
    add_param(query, "versionId", version_id);
    // parsed() hands its parser only the body, but the version id is in a header, so the answer is
    // handled here directly.
    auto answer = state_->send(object_call("GET", bucket, key, options, std::move(query)), nullptr);
    if (!answer) return std::unexpected(answer.error());
    auto out = xml::parse_tagging(answer->body);
    if (out) out->version_id = http::find_header(answer->headers, "x-amz-version-id");
    return out;
}

Result<void> Client::put_object_tagging(const std::string& bucket, const std::string& key,
                                        const std::optional<std::string>& version_id, const std::vector<Tag>& tags,
                                        const CallOptions& options) const {
    sigv4::Params query{{"tagging", ""}};
    add_param(query, "versionId", version_id);
    Call call = object_call("PUT", bucket, key, options, std::move(query));
    // S3 replaces the whole tag set, so tags missing from this list are removed from the object.
    add_xml_body(call, xml::tagging_body(tags), true);
    return done(state_->send(call, nullptr));
}

Result<std::string> Client::create_multipart_upload(const CreateMultipartUploadInput& input,
                                                    const CallOptions& options) const {
    Call call = object_call("POST", input.bucket, input.key, options, {{"uploads", ""}});
    // The settings belong to the start of an upload; upload_part() and complete_multipart_upload()
    // take none.
    add_settings(call.headers, input.settings);
    call.body = http::bytes_body({});
    // The returned id ties the later part, list, complete and abort calls to this upload.
    return parsed(*state_, call, xml::parse_upload_id);
}

Result<UploadPartOutput> Client::upload_part(const UploadPartInput& input, const CallOptions& options) const {
    Call call = object_call("PUT", input.bucket, input.key, options,
                            {{"partNumber", std::to_string(input.part_number)}, {"uploadId", input.upload_id}});
    call.body = input.body ? input.body : http::bytes_body({});
    auto answer = state_->send(call, nullptr);
    if (!answer) return std::unexpected(answer.error());
    // The caller must keep this ETag together with the part number, since completing the upload
    // needs both.
    return UploadPartOutput{http::find_header(answer->headers, "ETag")};
}

Result<CopyPartOutput> Client::upload_part_copy(const UploadPartCopyInput& input, const CallOptions& options) const {
    Call call = object_call("PUT", input.bucket, input.key, options,
                            {{"partNumber", std::to_string(input.part_number)}, {"uploadId", input.upload_id}});
    call.headers.emplace_back("x-amz-copy-source", input.copy_source);
    // Limits the part to a slice of the source; unset, the whole source becomes this one part.
    add(call.headers, "x-amz-copy-source-range", input.copy_source_range);
    add(call.headers, "x-amz-copy-source-if-match", input.copy_source_if_match);
    call.body = http::bytes_body({});
    auto answer = state_->send(call, nullptr);
    if (!answer) return std::unexpected(answer.error());
    // As with a whole copy, a 200 answer may hold an error document, so it must be looked for
    // before the result is parsed.
    if (auto failed = xml::parse_error(answer->body))
        return std::unexpected(Error::service(answer->status, failed->code, failed->message, failed->request_id));
    auto out = xml::parse_copy_result(answer->body);
    // The error is wrapped anew because the parse result has a different value type from this
    // method.
    if (!out) return std::unexpected(out.error());
    return CopyPartOutput{out->etag, out->last_modified};
}

Result<ListPartsOutput> Client::list_parts(const ListPartsInput& input, const CallOptions& options) const {
    sigv4::Params query{{"uploadId", input.upload_id}};
    add_param(query, "max-parts", input.max_parts);
    // Resumes after a given part, which is how a caller walks through an upload with more parts
    // than one answer lists.
    add_param(query, "part-number-marker", input.part_number_marker);
    return parsed(*state_, object_call("GET", input.bucket, input.key, options, std::move(query)), xml::parse_list_parts);
}

Result<CompleteMultipartUploadOutput> Client::complete_multipart_upload(const CompleteMultipartUploadInput& input,
                                                                        const CallOptions& options) const {
    Call call = object_call("POST", input.bucket, input.key, options, {{"uploadId", input.upload_id}});
    // The conditions are judged against the object under the key when the upload completes, not
    // when it began.
    add(call.headers, "If-Match", input.if_match);
    add(call.headers, "If-None-Match", input.if_none_match);
    add_xml_body(call, xml::complete_body(input.parts));
    auto answer = state_->send(call, nullptr);
    if (!answer) return std::unexpected(answer.error());
    // A completion can fail after the 200 status line has been sent.
    if (auto failed = xml::parse_error(answer->body))
        return std::unexpected(Error::service(answer->status, failed->code, failed->message, failed->request_id));
    auto out = xml::parse_complete(answer->body);
    // Added only to a successful parse; a failed one is returned with its error as it is.
    if (out) out->version_id = http::find_header(answer->headers, "x-amz-version-id");
    return out;
}

// Gives up the upload and the parts stored for it. S3 keeps the parts of an unfinished upload
// until it is completed or aborted.
Result<void> Client::abort_multipart_upload(const std::string& bucket, const std::string& key,
                                            const std::string& upload_id, const CallOptions& options) const {
    return done(state_->send(object_call("DELETE", bucket, key, options, {{"uploadId", upload_id}}), nullptr));
}

Result<ListMultipartUploadsOutput> Client::list_multipart_uploads(const ListMultipartUploadsInput& input,
                                                                  const CallOptions& options) const {
    sigv4::Params query{{"uploads", ""}};
    add_param(query, "prefix", input.prefix);
    add_param(query, "delimiter", input.delimiter);
    add_param(query, "key-marker", input.key_marker);
    // Several uploads can exist for one key, so a page continues from the key and the upload id
    // together.
    add_param(query, "upload-id-marker", input.upload_id_marker);
    add_param(query, "max-uploads", input.max_uploads);
    return parsed(*state_, bucket_call("GET", input.bucket, options, std::move(query)), xml::parse_list_uploads);
}

// Builds a link that carries its own signature; nothing is sent, so a missing object or a lack of
// permission shows only when the link is used. Passing a time makes the validity period start then
// instead of at the current time.
Result<std::string> Client::presign_get_object(const PresignGetObjectInput& input,
                                               std::optional<util::SystemTime> now) const {
    // Exactly 604,800 seconds passes, and so does zero; only longer or negative durations are
    // refused.
    if (input.expires_in > longest_presign || input.expires_in.count() < 0)
        return std::unexpected(Error(Error::Kind::Construction, "a presigned link lasts at most one week"));
    // This path does not go through send(), so the target must be checked here: with an empty key
    // the link would address the bucket.
    if (auto refused = check_target(input.bucket, input.key, true)) return std::unexpected(std::move(*refused));
    Call call = object_call("GET", input.bucket, input.key, {});
    // These parameters have to be added before signing, because the signature covers the query and
    // a later addition would make the link invalid.
    add_param(call.query, "versionId", input.version_id);
    add_param(call.query, "response-content-type", input.response_content_type);
    add_param(call.query, "response-content-disposition", input.response_content_disposition);
    const auto where = state_->target(call);
    const sigv4::RequestToSign to_sign{"GET", where.host, where.path, call.query, {}, ""};
    const auto signed_query = sigv4::presign(to_sign, state_->signing(now.value_or(util::now())), input.expires_in);
    // The query from the signer replaces call.query here, and the address is the one that was
    // signed.
    return state_->url(where, signed_query.query);
}

}  // namespace s3
