/*
 * Drives s3::Client against a fake transport that hands out queued replies and records each
 * request, so no network is involved. A test queues replies, makes a call, then looks at the
 * result, the recorded requests and the pauses the client asked for. The tests cover how failures
 * are sorted into kinds and texts, which of them are repeated, and how inputs become URLs, headers
 * and bodies. For refused input, an error must come with an empty list of sent requests.
 */
#include <thread>

#include <gtest/gtest.h>

#include "s3/s3_client.hpp"
#include "s3/sigv4.hpp"
#include "s3_fake_transport.hpp"

namespace {

using s3::Error;
using s3::http::Failure;
using Reply = test::FakeTransport::Reply;

// The member order matters: transport and pauses are built before the client that uses them, and
// outlive it. The pause callback holds `this`, so a copied or moved fixture would still record
// into the old object.
struct Fixture {
    std::shared_ptr<test::FakeTransport> transport = std::make_shared<test::FakeTransport>();
    std::vector<std::chrono::milliseconds> pauses;
    s3::Client client;

    // The callback takes the place of a real sleep: it notes the requested pause and returns at
    // once, so retry tests run without delay and can count the pauses.
    explicit Fixture(bool path_style = true, std::string endpoint = "http://127.0.0.1:9000")
        : client(make_config(path_style, std::move(endpoint)), transport,
                 [this](std::chrono::milliseconds pause) { pauses.push_back(pause); }) {}

    // Leaves the retry settings at their defaults, which the retry tests depend on. It is static
    // so that tests needing another client can start from the same configuration.
    static s3::ClientConfig make_config(bool path_style, std::string endpoint) {
        s3::ClientConfig config;
        config.credentials = {"AK", "SK", std::nullopt};
        config.endpoint = std::move(endpoint);
        config.path_style = path_style;
        return config;
    }
};

// With both code and message empty the body is dropped entirely, as in an answer to HEAD; the
// request id then comes from the header alone.
Reply error_reply(int status, std::string code, std::string message = "") {
    std::string body = "<Error><Code>" + code + "</Code><Message>" + message + "</Message><RequestId>r1</RequestId></Error>";
    if (code.empty() && message.empty()) body.clear();
    return {status, {{"x-amz-request-id", "r1"}}, body, std::nullopt};
}

// The failure decides the outcome here, and the 200 is just a filler. `head` says whether the
// response head had arrived before the transfer failed.
Reply failure(Failure::Kind kind, std::string detail, bool head = false) {
    return {200, {}, "", Failure{kind, std::move(detail), head}};
}

TEST(S3Errors, ServiceErrorCarriesStatusCodeMessageAndReport) {
    Fixture f;
    f.transport->replies.push_back(error_reply(403, "AccessDenied", "Access Denied"));
    auto out = f.client.list_buckets();
    ASSERT_FALSE(out);
    const Error& error = out.error();
    EXPECT_EQ(error.kind(), Error::Kind::Service);
    EXPECT_EQ(error.status(), 403);
    EXPECT_EQ(error.code(), "AccessDenied");
    EXPECT_EQ(error.message(), "Access Denied");
    EXPECT_EQ(error.summary(), "service error");
    // The report joins the summary, code and message, then puts the status and request id in
    // brackets.
    EXPECT_EQ(error.report(), "service error: AccessDenied: Access Denied (status 403, request id r1)");
    // One request shows that a 403 was taken as final at the first attempt.
    EXPECT_EQ(f.transport->sent.size(), 1u);
}

TEST(S3Errors, AnswerWithoutBodyLeavesTheCodeEmpty) {
    Fixture f;
    f.transport->replies.push_back(error_reply(404, ""));
    auto out = f.client.head_object({.bucket = "b", .key = "missing"});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().status(), 404);
    EXPECT_EQ(out.error().code(), "");
    EXPECT_EQ(out.error().message(), "");
    // Without a code and message the report leaves those parts out, with no stray colons, but
    // still gives the status and request id.
    EXPECT_EQ(out.error().report(), "service error (status 404, request id r1)");
}

TEST(S3Errors, FailureClassesHaveTheirOneLineTexts) {
    struct Case {
        Reply reply;
        Error::Kind kind;
        std::string summary;
    };
    // The last case is a complete 200 answer with the wrong root element. It counts as a response
    // error, like a connection that broke after the head.
    const std::vector<Case> cases{
        {failure(Failure::Kind::Connect, "Failed to connect to 127.0.0.1 port 1: Connection refused"),
         Error::Kind::Dispatch, "dispatch failure"},
        {failure(Failure::Kind::Timeout, "Operation timed out"), Error::Kind::Timeout, "request has timed out"},
        {failure(Failure::Kind::Broken, "Recv failure: Connection reset by peer", true), Error::Kind::Response,
         "response error"},
        {failure(Failure::Kind::Setup, "bad"), Error::Kind::Construction, "failed to construct request"},
        {{200, {}, "<Unrelated/>", std::nullopt}, Error::Kind::Response, "response error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.summary);
        Fixture f;
        // One attempt is allowed, so the single queued reply decides the result; with retries, a
        // connection failure would be followed by another request. The new client shares the
        // fixture's transport, so the queue and the recorded requests still apply.
        f.client = s3::Client([] {
            auto config = Fixture::make_config(true, "http://127.0.0.1:9000");
            config.retry.max_attempts = 1;
            return config;
        }(), f.transport);
        f.transport->replies.push_back(c.reply);
        auto out = f.client.list_buckets();
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind(), c.kind);
        EXPECT_EQ(out.error().summary(), c.summary);
        // The detail after the colon differs by case, so only the start of the report is fixed.
        EXPECT_TRUE(out.error().report().starts_with(c.summary + ": ")) << out.error().report();
    }
}

TEST(S3Retries, TransientFailuresAreRepeatedUpToThreeAttempts) {
    struct Case {
        std::string name;
        std::vector<Reply> replies;
        std::size_t attempts;
        bool succeeds;
    };
    const Reply ok{200, {}, "<ListAllMyBucketsResult/>", std::nullopt};
    // Where a case ends in failure, a success is still queued behind it. One attempt too many
    // would pick that up and turn the result into a success, so both the result and the count
    // would show it.
    const std::vector<Case> cases{
        {"503 then success", {error_reply(503, "ServiceUnavailable"), ok}, 2, true},
        {"5xx without a body", {error_reply(500, ""), error_reply(502, ""), ok}, 3, true},
        {"throttling code on a 400", {error_reply(400, "SlowDown"), ok}, 2, true},
        {"request timeout code", {error_reply(400, "RequestTimeout"), ok}, 2, true},
        {"429", {error_reply(429, ""), ok}, 2, true},
        {"connection failures", {failure(Failure::Kind::Connect, "refused"), failure(Failure::Kind::Timeout, "slow"), ok},
         3, true},
        {"three failures give up", {error_reply(500, "InternalError"), error_reply(500, "InternalError"),
                                    error_reply(500, "InternalError"), ok}, 3, false},
        {"access denied is final", {error_reply(403, "AccessDenied"), ok}, 1, false},
        {"missing key is final", {error_reply(404, "NoSuchKey"), ok}, 1, false},
        {"construction failure is final", {failure(Failure::Kind::Setup, "x"), ok}, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.transport->replies.assign(c.replies.begin(), c.replies.end());
        auto out = f.client.list_buckets();
        EXPECT_EQ(out.has_value(), c.succeeds);
        EXPECT_EQ(f.transport->sent.size(), c.attempts);
        // A pause comes only between attempts: three attempts give two pauses, even when the third
        // fails, and a final failure at the first attempt gives none.
        EXPECT_EQ(f.pauses.size(), c.attempts - 1);
    }
}

TEST(S3Retries, BackoffGrowsWithJitterBelowItsCeiling) {
    Fixture f;
    // Three failures use up all the attempts, which leaves two pauses to inspect.
    for (int i = 0; i < 3; ++i) f.transport->replies.push_back(error_reply(503, ""));
    (void)f.client.list_buckets();
    ASSERT_EQ(f.pauses.size(), 2u);
    // The ceiling doubles from 1000 ms to 2000 ms. Jitter makes the exact length vary, so only the
    // upper bounds are checked.
    EXPECT_LE(f.pauses[0], std::chrono::milliseconds(1000));
    EXPECT_LE(f.pauses[1], std::chrono::milliseconds(2000));
}

TEST(S3Retries, BodyIsSentAgainFromItsFirstByte) {
    Fixture f;
    // Only the first attempt has a queued reply. The second relies on the fake answering with
    // success once its queue is empty.
    f.transport->replies.push_back(error_reply(500, ""));
    auto out = f.client.put_object({.bucket = "b", .key = "k", .body = s3::http::bytes_body("payload")});
    ASSERT_TRUE(out) << out.error().report();
    ASSERT_EQ(f.transport->sent.size(), 2u);
    EXPECT_EQ(f.transport->sent[0].body, "payload");
    // The body must be opened anew for each attempt; a reader carried over from the first one
    // would already be at its end and send nothing.
    EXPECT_EQ(f.transport->sent[1].body, "payload");
}

TEST(S3Retries, TimeLimitCoversTheRepeats) {
    auto transport = std::make_shared<test::FakeTransport>();
    // This pause really sleeps, because the limit is measured in real time. 60 ms is longer than
    // the 50 ms allowed for the whole call, so the time is used up before a second attempt.
    s3::Client client(Fixture::make_config(true, "http://127.0.0.1:9000"), transport,
                      [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(60)); });
    for (int i = 0; i < 3; ++i) transport->replies.push_back(failure(Failure::Kind::Connect, "refused"));
    auto out = client.list_buckets({.timeout = std::chrono::milliseconds(50)});
    ASSERT_FALSE(out);
    // The last transport failure was a refused connection, but the caller sees the expired limit
    // as a timeout.
    EXPECT_EQ(out.error().kind(), Error::Kind::Timeout);
    ASSERT_EQ(transport->sent.size(), 1u);
    // The request carries what is left of the call's limit, so it can be at most 50 ms and must
    // still be above zero.
    EXPECT_LE(transport->sent[0].request.timeout, std::chrono::milliseconds(50));
    EXPECT_GT(transport->sent[0].request.timeout, std::chrono::milliseconds(0));
}

// A one-byte body that says it can't be replayed, so the client may send it just once. The length
// has to agree with the "x" that the reader delivers.
class OneShotBody final : public s3::http::BodySource {
public:
    std::expected<std::unique_ptr<s3::http::BodyReader>, std::string> open() const override {
        return s3::http::bytes_body("x")->open();
    }
    std::uint64_t length() const override { return 1; }
    bool replayable() const override { return false; }
};

TEST(S3Retries, OneShotBodiesAndCancelledCallsAreNotRepeated) {
    {
        Fixture f;
        // A 500 would normally be repeated, and the empty queue would then answer with success.
        // The failed result and single request show that the body prevented this.
        f.transport->replies.push_back(error_reply(500, ""));
        EXPECT_FALSE(f.client.put_object({.bucket = "b", .key = "k", .body = std::make_shared<OneShotBody>()}));
        EXPECT_EQ(f.transport->sent.size(), 1u);
    }
    {
        Fixture f;
        // Cancellation comes from the caller, so it ends the call at once instead of counting as a
        // transient connection failure.
        f.transport->replies.push_back(failure(Failure::Kind::Cancelled, "cancelled"));
        auto out = f.client.list_buckets();
        ASSERT_FALSE(out);
        EXPECT_TRUE(out.error().is_cancelled());
        EXPECT_EQ(f.transport->sent.size(), 1u);
    }
}

TEST(S3Retries, ObjectBodyThatBreaksAfterDeliveryIsAStreamingError) {
    Fixture f;
    // The head promises ten bytes, but the transfer breaks after five. The failure is marked as
    // coming after the head, when the callback already has data.
    f.transport->replies.push_back({200, {{"Content-Length", "10"}}, "01234", Failure{Failure::Kind::Broken, "cut", true}});
    std::string received;
    auto out = f.client.get_object({.bucket = "b", .key = "k"}, [&](std::string_view chunk) {
        received.append(chunk);
        return true;
    });
    ASSERT_FALSE(out);
    // A retry would hand the callback the first bytes again, giving "0123401234". The call
    // therefore ends after one request, with a kind of its own that tells the caller the data is
    // incomplete.
    EXPECT_EQ(out.error().kind(), Error::Kind::Streaming);
    EXPECT_EQ(out.error().summary(), "streaming error");
    EXPECT_EQ(received, "01234");
    EXPECT_EQ(f.transport->sent.size(), 1u);
}

TEST(S3Client, AddressingStyles) {
    struct Case {
        bool path_style;
        std::string endpoint;
        std::string bucket;
        std::string url;
    };
    // Virtual-host style puts the bucket in the host name only when it fits there: "b-1" does,
    // while "dotted.name" and "Upper" fall back to the path. The default port 443 and the trailing
    // slash of the endpoint disappear. Reserved characters in a bucket name are escaped, so
    // "b/x?y#z" stays a single path segment.
    const std::vector<Case> cases{
        {true, "http://127.0.0.1:9000", "b-1", "http://127.0.0.1:9000/b-1/a%20b/c%2Bd"},
        {false, "http://s3.localhost:7480", "b-1", "http://b-1.s3.localhost:7480/a%20b/c%2Bd"},
        {false, "https://s3.example.com:443/", "dotted.name", "https://s3.example.com/dotted.name/a%20b/c%2Bd"},
        {false, "http://s3.localhost", "Upper", "http://s3.localhost/Upper/a%20b/c%2Bd"},
        {true, "http://127.0.0.1:9000", "b/x?y#z", "http://127.0.0.1:9000/b%2Fx%3Fy%23z/a%20b/c%2Bd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Fixture f(c.path_style, c.endpoint);
        (void)f.client.delete_object({.bucket = c.bucket, .key = "a b/c+d"});
        ASSERT_EQ(f.transport->sent.size(), 1u);
        EXPECT_EQ(f.transport->sent[0].request.url, c.url);
        EXPECT_EQ(f.transport->sent[0].request.method, "DELETE");
    }
}

TEST(S3Client, HeadObjectReadsEveryHeaderItReports) {
    Fixture f;
    // The header names come in mixed case on purpose, since HTTP header names are matched without
    // regard to case.
    f.transport->replies.push_back({200,
                                    {{"Content-Length", "11"},
                                     {"content-type", "text/plain"},
                                     {"ETag", "\"abc\""},
                                     {"Last-Modified", "Wed, 12 Oct 2009 17:50:00 GMT"},
                                     {"x-amz-version-id", "v9"},
                                     {"x-amz-storage-class", "STANDARD_IA"},
                                     {"x-amz-server-side-encryption", "aws:kms"},
                                     {"x-amz-server-side-encryption-aws-kms-key-id", "key-1"},
                                     {"x-amz-server-side-encryption-bucket-key-enabled", "true"},
                                     {"x-amz-server-side-encryption-customer-algorithm", "AES256"},
                                     {"x-amz-object-lock-mode", "GOVERNANCE"},
                                     {"x-amz-object-lock-retain-until-date", "2030-01-02T03:04:05.000Z"},
                                     {"x-amz-object-lock-legal-hold", "ON"},
                                     {"x-amz-expiration", "expiry-date=\"Fri, 23 Dec 2012 00:00:00 GMT\""},
                                     {"x-amz-restore", "ongoing-request=\"false\""},
                                     {"X-Amz-Meta-Owner", "Ana"},
                                     {"Cache-Control", "no-cache"},
                                     {"Content-Disposition", "inline"},
                                     {"Content-Encoding", "gzip"},
                                     {"Content-Language", "vi"},
                                     {"Expires", "not a date"},
                                     {"x-amz-website-redirect-location", "/other"},
                                     {"x-amz-checksum-sha256", "c2hh"}},
                                    "",
                                    std::nullopt});
    auto head = f.client.head_object({.bucket = "b", .key = "k", .version_id = "v9"});
    ASSERT_TRUE(head) << head.error().report();
    EXPECT_EQ(f.transport->sent[0].request.method, "HEAD");
    // The version travels as a query parameter, not as a header.
    EXPECT_EQ(f.transport->sent[0].request.url, "http://127.0.0.1:9000/b/k?versionId=v9");
    EXPECT_EQ(head->content_length, 11);
    EXPECT_EQ(head->content_type, "text/plain");
    EXPECT_EQ(head->etag, "\"abc\"");
    // 12 October 2009 was a Monday, so this also requires a parser that doesn't hold the weekday
    // "Wed" against the date.
    EXPECT_EQ(head->last_modified, util::parse_rfc3339("2009-10-12T17:50:00Z"));
    EXPECT_EQ(head->version_id, "v9");
    EXPECT_EQ(head->storage_class, "STANDARD_IA");
    EXPECT_EQ(head->server_side_encryption, "aws:kms");
    EXPECT_EQ(head->sse_kms_key_id, "key-1");
    EXPECT_EQ(head->bucket_key_enabled, true);
    EXPECT_EQ(head->sse_customer_algorithm, "AES256");
    EXPECT_EQ(head->object_lock_mode, "GOVERNANCE");
    // The header has a fraction of .000 and the expected text has none; both must parse to the
    // same instant.
    EXPECT_EQ(head->object_lock_retain_until_date, util::parse_rfc3339("2030-01-02T03:04:05Z"));
    EXPECT_EQ(head->object_lock_legal_hold_status, "ON");
    EXPECT_EQ(head->expiration, "expiry-date=\"Fri, 23 Dec 2012 00:00:00 GMT\"");
    EXPECT_EQ(head->restore, "ongoing-request=\"false\"");
    // The x-amz-meta- prefix is cut off and the rest of the name is lowercased, while the value
    // keeps its case: "X-Amz-Meta-Owner: Ana" becomes owner = "Ana".
    EXPECT_EQ(head->metadata, (s3::Metadata{{"owner", "Ana"}}));
    EXPECT_EQ(head->cache_control, "no-cache");
    EXPECT_EQ(head->content_disposition, "inline");
    EXPECT_EQ(head->content_encoding, "gzip");
    EXPECT_EQ(head->content_language, "vi");
    // Expires is kept as the text received, so an unparsable date doesn't fail the call.
    EXPECT_EQ(head->expires, "not a date");
    EXPECT_EQ(head->website_redirect_location, "/other");
    EXPECT_EQ(head->checksum_sha256, "c2hh");
}

// Sets one value of nearly each kind and compares the headers of the single copy request.
TEST(S3Client, WriteSettingsBecomeHeaders) {
    Fixture f;
    s3::ObjectSettings settings;
    settings.content_type = "text/html";
    settings.metadata = {{"a", "1"}};
    settings.storage_class = "STANDARD";
    settings.server_side_encryption = "AES256";
    // An explicit false differs from an unset value: it must be sent as "false" instead of being
    // left out.
    settings.bucket_key_enabled = false;
    settings.object_lock_mode = "COMPLIANCE";
    settings.object_lock_retain_until_date = util::parse_rfc3339("2030-01-02T03:04:05Z");
    settings.object_lock_legal_hold_status = "OFF";
    // Already encoded by the caller and sent unchanged; encoding it again would turn %20 into
    // %2520. The same goes for the %2F in the copy source.
    settings.tagging = "k=v%20w";
    settings.grants.read = "uri=\"http://acs.amazonaws.com/groups/global/AllUsers\"";
    settings.grants.full_control = "id=\"o1\"";
    (void)f.client.copy_object({.bucket = "b",
                                .key = "dst",
                                .copy_source = "b/src%2Fa?versionId=v1",
                                .copy_source_if_match = "\"e\"",
                                .metadata_directive = "REPLACE",
                                .tagging_directive = "COPY",
                                .settings = settings});
    ASSERT_EQ(f.transport->sent.size(), 1u);
    // The retention date gains milliseconds on the way out, from 03:04:05Z to 03:04:05.000Z.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"x-amz-copy-source", "b/src%2Fa?versionId=v1"},
        {"x-amz-copy-source-if-match", "\"e\""},
        {"x-amz-metadata-directive", "REPLACE"},
        {"x-amz-tagging-directive", "COPY"},
        {"Content-Type", "text/html"},
        {"x-amz-meta-a", "1"},
        {"x-amz-storage-class", "STANDARD"},
        {"x-amz-server-side-encryption", "AES256"},
        {"x-amz-server-side-encryption-bucket-key-enabled", "false"},
        {"x-amz-object-lock-mode", "COMPLIANCE"},
        {"x-amz-object-lock-retain-until-date", "2030-01-02T03:04:05.000Z"},
        {"x-amz-object-lock-legal-hold", "OFF"},
        {"x-amz-tagging", "k=v%20w"},
        {"x-amz-grant-full-control", "id=\"o1\""},
        {"x-amz-grant-read", "uri=\"http://acs.amazonaws.com/groups/global/AllUsers\""},
    };
    for (const auto& [name, value] : expected) EXPECT_EQ(f.transport->header(0, name), value) << name;
    // A grant that was not set must produce no header at all, not an empty one.
    EXPECT_FALSE(f.transport->header(0, "x-amz-grant-write-acp"));
}

TEST(S3Client, CopyAnsweredWithAnErrorDocumentFails) {
    Fixture f;
    // S3 can send the 200 status before a copy is finished and report a later failure in the body.
    // The status alone would pass this off as success, so the body has to be examined.
    f.transport->replies.push_back(
        {200, {}, "<Error><Code>InternalError</Code><Message>We encountered an internal error.</Message></Error>",
         std::nullopt});
    auto out = f.client.copy_object({.bucket = "b", .key = "k", .copy_source = "b/s"});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code(), "InternalError");
}

TEST(S3Client, DeleteObjectsSendsTheBodysMd5) {
    Fixture f;
    f.transport->replies.push_back({200, {}, "<DeleteResult><Deleted><Key>a</Key></Deleted></DeleteResult>", std::nullopt});
    auto out = f.client.delete_objects({"b", {{"a", std::nullopt}}, false});
    ASSERT_TRUE(out) << out.error().report();
    const auto& sent = f.transport->sent.at(0);
    EXPECT_EQ(sent.request.method, "POST");
    // The operation is chosen by a query parameter without a value, which is written with its
    // equals sign.
    EXPECT_EQ(sent.request.url, "http://127.0.0.1:9000/b?delete=");
    // Both digests are recomputed from the recorded body, so they match only if they were taken
    // over the very bytes that were sent.
    EXPECT_EQ(f.transport->header(0, "Content-MD5"), s3::sigv4::md5_base64(sent.body));
    EXPECT_EQ(f.transport->header(0, "x-amz-content-sha256"), s3::sigv4::sha256_hex(sent.body));
    // The quiet flag is false, and then the element is left out instead of being written as false.
    EXPECT_EQ(sent.body.find("<Quiet>"), std::string::npos);
}

TEST(S3Client, CreateBucketSendsALocationOnlyWhenGiven) {
    Fixture f;
    (void)f.client.create_bucket("b", "eu-west-1");
    (void)f.client.create_bucket("b", std::nullopt);
    ASSERT_EQ(f.transport->sent.size(), 2u);
    EXPECT_NE(f.transport->sent[0].body.find("<LocationConstraint>eu-west-1</LocationConstraint>"), std::string::npos);
    // Without a location there is no configuration document either, just an empty body.
    EXPECT_EQ(f.transport->sent[1].body, "");
}

TEST(S3Client, MalformedHeadersAreRefusedBeforeSending) {
    // A line break in a value would start another header, and a colon or space is not allowed in a
    // header name. The NUL case gives its length of 3, because a plain literal would stop after
    // the "a".
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"note", "a\r\nx-amz-acl: public-read"}, {"note", std::string("a\0b", 3)}, {"a: b", "c"}, {"a b", "c"}}) {
        SCOPED_TRACE(name);
        Fixture f;
        s3::ObjectSettings settings;
        settings.metadata[name] = value;
        // The metadata key becomes part of a header name, so the name needs checking as well as
        // the value.
        auto out = f.client.put_object({.bucket = "b", .key = "k", .settings = settings});
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind(), Error::Kind::Construction);
        EXPECT_TRUE(f.transport->sent.empty());
    }
}

TEST(S3Client, SignedHeadersAreCheckedBeforeSending) {
    // The access key ID, region and session token go into headers the client writes itself.
    struct Case {
        std::string name;
        s3::ClientConfig config;
    };
    // Applies one change to an otherwise valid configuration, so a refusal can only come from the
    // changed field.
    auto with = [](auto change) {
        auto config = Fixture::make_config(true, "http://127.0.0.1:9000");
        change(config);
        return config;
    };
    const std::vector<Case> cases{
        {"access key ID", with([](auto& c) { c.credentials.access_key_id = "AK\r\nX-Evil: 2"; })},
        {"region", with([](auto& c) { c.region = "us-east-1\nX-Evil: 2"; })},
        {"session token", with([](auto& c) { c.credentials.session_token = std::string("t\0x", 3); })},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        auto transport = std::make_shared<test::FakeTransport>();
        // The pause callback does nothing, as no attempt should get far enough to need one.
        const s3::Client client(item.config, transport, [](auto) {});
        auto out = client.list_buckets();
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().summary(), "failed to construct request");
        EXPECT_TRUE(transport->sent.empty());
    }
}

TEST(S3Client, ObjectRequestsRefuseAnEmptyKey) {
    // With an empty key each of these would reach the bucket itself: delete it, list it, describe it.
    Fixture f;
    // The calls return different result types; this reduces each to an optional error, so they fit
    // in one table. An empty optional means the call succeeded.
    const auto error_of = [](const auto& result) -> std::optional<Error> {
        if (result) return std::nullopt;
        return result.error();
    };
    // The entries capture the fixture by reference and run only in the loop below. Presigning
    // belongs here too, since a URL made with an empty key would point at the bucket.
    const std::vector<std::pair<std::string, std::function<std::optional<Error>()>>> calls{
        {"delete", [&] { return error_of(f.client.delete_object({.bucket = "b", .key = ""})); }},
        {"get", [&] { return error_of(f.client.get_object({.bucket = "b", .key = ""}, [](auto) { return true; })); }},
        {"head", [&] { return error_of(f.client.head_object({.bucket = "b", .key = ""})); }},
        {"put", [&] { return error_of(f.client.put_object({.bucket = "b", .key = ""})); }},
        {"acl", [&] { return error_of(f.client.get_object_acl("b", "", std::nullopt)); }},
        {"presign", [&] { return error_of(f.client.presign_get_object({.bucket = "b", .key = ""})); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        const auto error = call();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), Error::Kind::Construction);
    }
    // Checked once after the loop, as all the calls share one transport.
    EXPECT_TRUE(f.transport->sent.empty());
}

}  // namespace

