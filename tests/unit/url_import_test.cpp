/*
 * Tests importing a file from a web address, from the rules on which addresses and entries are
 * accepted to the download itself. The first tests need no server: they feed addresses, URLs, JSON
 * entries and header values to the checks and compare exact messages. The rest share one local web
 * server, started once by the fixture. Apart from the last test, which calls an app command, they
 * run `stage`, mostly through `fetched`, which returns the body or the error. A `Recorder` plays
 * the transfer: it notes the phases and can cancel. The server is on loopback, so each fixture
 * test must first allow that.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app_fixture.hpp"
#include "credentials/manager.hpp"
#include "fake_secret_backend.hpp"
#include "python_peer.hpp"
#include "test_support.hpp"
#include "transfer/url_import.hpp"
#include "transfer/web.hpp"

namespace {

using namespace transfer::url_import;
using transfer::web::Address;

// A success has no error to show, so "ok" takes its place and one table column can hold accepted
// and refused cases alike.
std::string display_of(const AppResult<void>& result) { return result ? "ok" : result.error().display(); }

TEST(PublicWeb, OnlyPublicAddressesPass) {
    for (const char* refused : {"127.0.0.1", "10.1.2.3", "169.254.1.1", "100.64.0.1", "198.18.0.1", "192.0.0.9", "0.0.0.0",
                                "172.16.5.5", "192.168.1.1", "192.0.2.1", "198.51.100.1", "203.0.113.1", "224.0.0.1",
                                "255.255.255.255", "::1", "::", "fe80::1", "fd00::1", "2001:db8::1", "2001::1",
                                "2002::1", "::ffff:8.8.8.8", "ff02::1"})
        EXPECT_FALSE(transfer::web::public_ip(Address::parse(refused).value())) << refused;
    for (const char* allowed : {"8.8.8.8", "1.1.1.1", "172.32.0.1", "100.128.0.1", "2606:4700::1111", "2a00:1450::1"})
        EXPECT_TRUE(transfer::web::public_ip(Address::parse(allowed).value())) << allowed;
}

TEST(PublicWeb, PrivateAndLocalTargetsAreRefusedBeforeAnyConnection) {
    const std::string sentence =
        "Configuration error: URL imports and access checks require a public internet address; private/local "
        "networks are blocked.";
    for (const char* url : {"http://10.1.2.3/x", "http://127.0.0.1:9/x", "http://localhost:9/x", "http://[::1]:9/",
                            "https://169.254.169.254/latest/meta-data/"}) {
        auto sent = transfer::web::send_public("GET", url, {}, {});
        ASSERT_FALSE(sent) << url;
        EXPECT_EQ(sent.error().display(), sentence) << url;
    }
    for (const auto& [url, message] : std::vector<std::pair<std::string, std::string>>{
             {"ftp://example.com/x", "Configuration error: Use HTTP or HTTPS without embedded credentials."},
             {"http://user@example.com/x", "Configuration error: Use HTTP or HTTPS without embedded credentials."},
             {" http://example.com/", "Configuration error: URL is too long or contains whitespace/control characters."},
             {"http://example.com/\r\nx", "Configuration error: URL is too long or contains whitespace/control characters."},
             {"example.com/x", "Configuration error: Enter an absolute HTTP or HTTPS URL."},
         }) {
        auto sent = transfer::web::send_public("GET", url, {}, {});
        ASSERT_FALSE(sent) << url;
        EXPECT_EQ(sent.error().display(), message) << url;
    }
}

// Goes through the JSON decoder so that left-out fields get their defaults. Both `value()` calls
// throw on failure, so this suits only text that decodes; judging the entry is left to `validate`.
ImportEntry entry(std::string_view json_text) {
    return ImportEntry::from_json(json::parse_strict(json_text).value()).value();
}

TEST(UrlImportEntry, ValidationTable) {
    const std::string base = R"("url":"https://example.com/a.bin","path":"a.bin","max_bytes":10)";
    EXPECT_EQ(entry("{" + base + "}").max_attempts, 3);
    // Limits are tried on both sides: 5 TiB is 5 × 2^40 = 5497558138880 bytes, which passes, and
    // one byte more fails; a header value of 8,192 bytes passes and 8,193 fails. Header names
    // compare without regard to case, so `Accept` and `accept` are duplicates although they are
    // distinct JSON keys. Inside the raw strings `\n` and `\r` are JSON escapes, so the decoded
    // values hold real line breaks.
    const std::vector<std::pair<std::string, std::string>> cases{
        {base, "ok"},
        {base + R"(,"max_attempts":1)", "ok"},
        {base + R"(,"max_attempts":5)", "ok"},
        {base + R"(,"max_attempts":0)", "Configuration error: Download attempts must be between 1 and 5."},
        {base + R"(,"max_attempts":6)", "Configuration error: Download attempts must be between 1 and 5."},
        {R"("url":"https://example.com/a#","path":"a","max_bytes":1)", "Configuration error: Remove the URL fragment before importing."},
        {R"("url":"ftp://example.com/a","path":"a","max_bytes":1)", "Configuration error: Use HTTP or HTTPS without embedded credentials."},
        {R"("url":"https://u@example.com/a","path":"a","max_bytes":1)", "Configuration error: Use HTTP or HTTPS without embedded credentials."},
        {R"("url":"http://10.1.2.3/x","path":"a","max_bytes":1)", "Configuration error: URL imports and access checks require a public internet address; private/local networks are blocked."},
        {R"("url":"http://[::1]:9/x","path":"a","max_bytes":1)", "Configuration error: URL imports and access checks require a public internet address; private/local networks are blocked."},
        {R"("url":"http://93.184.216.34/x","path":"a","max_bytes":1)", "ok"},
        {R"("url":"https://example.com/a","path":"a/b/c.txt","max_bytes":5497558138880)", "ok"},
        {R"("url":"https://example.com/a","path":"a","max_bytes":5497558138881)", "Configuration error: Size limit must be between 1 byte and 5 TiB."},
        {R"("url":"https://example.com/a","path":"a","max_bytes":0)", "Configuration error: Size limit must be between 1 byte and 5 TiB."},
        {base + R"(,"sha256":")" + std::string(64, 'A') + "\"", "ok"},
        {base + R"(,"sha256":")" + std::string(63, 'a') + "\"", "Configuration error: SHA-256 must contain exactly 64 hexadecimal characters."},
        {base + R"(,"sha256":")" + std::string(63, 'a') + "g\"", "Configuration error: SHA-256 must contain exactly 64 hexadecimal characters."},
        {base + R"(,"headers":{"Accept":"a","accept":"b"})", "Configuration error: Duplicate source header."},
        {base + R"(,"headers":{"RaNgE":"bytes=0-"})", "Configuration error: Source header is reserved or too long."},
        {base + R"(,"headers":{"COOKIE":"a=b"})", "Configuration error: Source header is reserved or too long."},
        {base + R"(,"headers":{"X-Long":")" + std::string(8'193, 'v') + "\"}", "Configuration error: Source header is reserved or too long."},
        {base + R"(,"headers":{"X-Ok":")" + std::string(8'192, 'v') + "\"}", "ok"},
        {base + R"(,"headers":{"Bad Name":"v"})", "Configuration error: Invalid source header name."},
        {base + R"(,"headers":{"":"v"})", "Configuration error: Invalid source header name."},
        {base + R"(,"headers":{"X-Inject":"a\nSet: b"})", "Configuration error: Invalid source header value."},
        {base + R"(,"headers":{"X-Inject":"a\rb"})", "Configuration error: Invalid source header value."},
        {base + R"(,"headers":{"X-Tab":"a\tb é"})", "ok"},
    };
    for (const auto& [fields, expected] : cases) {
        SCOPED_TRACE(fields.substr(0, 120));
        EXPECT_EQ(display_of(entry("{" + fields + "}").validate()), expected);
    }
    for (const std::string path : {"", "/a", "a/", "a//b", "./a", "a/./b", "a/../b", "..", "a\\b", "a\u0085b"}) {
        SCOPED_TRACE(path);
        ImportEntry bad = entry("{" + base + "}");
        bad.path = path;
        EXPECT_EQ(display_of(bad.validate()),
                  "Configuration error: Enter a relative destination filename/path without empty or dot segments.");
    }
    std::string many = base + R"(,"headers":{)";
    // Makes X-0 to X-20, which is 21 distinct names and one over the limit.
    for (int i = 0; i < 21; ++i) many += (i ? "," : "") + std::string("\"X-") + std::to_string(i) + "\":\"v\"";
    EXPECT_EQ(display_of(entry("{" + many + "}}").validate()), "Configuration error: At most 20 source headers are allowed.");

    // Decoding itself fails on an unknown field and on a missing `max_bytes`, so neither entry
    // gets as far as `validate`.
    EXPECT_FALSE(ImportEntry::from_json(json::parse_strict("{" + base + R"(,"extra":1})").value()));
    EXPECT_FALSE(ImportEntry::from_json(json::parse_strict(R"({"url":"https://example.com/a","path":"a"})").value()));
}

TEST(UrlImportEntry, StatusesAndRanges) {
    // The kind of error differs as well as the text: 503 and 429 come back as S3 errors that ask
    // to retry later, 404 as a configuration error. The retry test below sees the same split, with
    // 503 tried again and 404 not.
    EXPECT_EQ(display_of(source_status(204)), "ok");
    EXPECT_EQ(display_of(source_status(503)), "S3 error: Source returned HTTP 503. Retry later.");
    EXPECT_EQ(display_of(source_status(429)), "S3 error: Source returned HTTP 429. Retry later.");
    EXPECT_EQ(display_of(source_status(404)),
              "Configuration error: Source returned HTTP 404. Check access or replace an expired source URL before retrying.");
    struct Case {
        std::string text;
        std::uint64_t offset;
        bool valid;
        std::optional<std::uint64_t> total;
    };
    // A range is valid when it starts at the offset and its end is the total minus one:
    // 400-999/1000 fits offset 400, while 401 starts late and 998 stops early. In the row ending
    // at 18446744073709551615, the largest 64-bit value, end plus one would wrap to 0 and match
    // the total of 0. In the last row end plus one equals the total, 301, but the range ends
    // before it starts.
    for (const auto& c : std::vector<Case>{{"bytes 400-999/1000", 400, true, 1000},
                                           {"bytes +400-+999/+1000", 400, true, 1000},
                                           {"bytes 401-999/1000", 400, false, 1000},
                                           {"bytes 400-998/1000", 400, false, 1000},
                                           {"bytes 400-999/*", 400, false, std::nullopt},
                                           {"bytes 400-18446744073709551615/0", 400, false, 0},
                                           {"bits 400-999/1000", 400, false, std::nullopt},
                                           {"bytes 400-300/301", 400, false, 301}}) {
        SCOPED_TRACE(c.text);
        const auto got = range_total(c.text, c.offset);
        EXPECT_EQ(got.valid, c.valid);
        EXPECT_EQ(got.total, c.total);
    }
}

// The web test server, started once for these tests; loopback is let through only meanwhile.
class UrlSourceTest : public ::testing::Test {
protected:
    // The directory comes first because the server is started with its path. An empty port is a
    // fatal failure, since `url` is built from it.
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        port_ = peer_.start(std::string(KEL_SOURCE_DIR) + "/tests/peers/url-source", dir_->path());
        ASSERT_FALSE(port_.empty());
    }
    static void TearDownTestSuite() {
        // The server is stopped before the directory it was given is removed.
        peer_.stop();
        delete dir_;
    }
    // Switched per test, not per suite. `TearDown` runs even when an `ASSERT` ends the test early,
    // so the allowance does not leak into tests that expect loopback to be refused.
    void SetUp() override { transfer::web::allow_loopback_for_tests(true); }
    void TearDown() override { transfer::web::allow_loopback_for_tests(false); }

    static std::string url(std::string_view path) { return "http://127.0.0.1:" + port_ + std::string(path); }
    // Repeats the ten digits past the wanted length and then cuts: size 5 gives 01234. Bytes lost
    // or doubled at a resume would break the pattern or the length.
    static std::string expected_body(std::size_t size) {
        std::string out;
        while (out.size() < size) out += "0123456789";
        return out.substr(0, size);
    }

    // The callbacks capture `this`, so a recorder must outlive each job made from it. `cancelled`
    // is atomic because one test sets it from a second thread while `stage` runs.
    struct Recorder {
        std::vector<std::string> phases;
        std::atomic<bool> cancelled{false};
        StageJob job() {
            return StageJob{
                .ensure_active = [this]() -> AppResult<void> {
                    if (cancelled) return std::unexpected(AppError::config("Transfer was cancelled"));
                    return {};
                },
                .set_phase = [this](std::string_view phase, std::uint64_t, std::uint64_t) { phases.emplace_back(phase); },
                .set_processed = [](std::uint64_t) {},
                .pace = [](std::size_t) {},
            };
        }
    };

    static UrlSource source(std::string_view path, std::uint8_t attempts = 3, std::uint64_t max_bytes = 1'000'000) {
        UrlSource out;
        out.url = url(path);
        out.max_attempts = attempts;
        out.max_bytes = max_bytes;
        return out;
    }
    static AppResult<std::string> fetched(const UrlSource& from, Recorder& recorder) {
        // Short waits replace the defaults, so that retries and a stalled download do not hold up
        // the tests.
        auto staged = stage(from, recorder.job(), Waits{std::chrono::milliseconds(10), std::chrono::milliseconds(1'000)});
        if (!staged) return std::unexpected(staged.error());
        // Read while `staged` is still in scope, so the caller gets the contents and need not keep
        // the staged file.
        return test::read_file(staged->path());
    }

    static inline test::TempDir* dir_ = nullptr;
    static inline test::PythonPeer peer_;
    static inline std::string port_;
};

TEST_F(UrlSourceTest, ResumesACutDownloadOnlyWithAStrongValidator) {
    Recorder strong;
    auto resumed = fetched(source("/cut?id=strong"), strong);
    ASSERT_TRUE(resumed) << resumed.error().display();
    EXPECT_EQ(*resumed, expected_body(1000));
    // The second fetch phase is the resumed request. The upload phase comes last although nothing
    // is uploaded here: `stage` reports it itself.
    EXPECT_EQ(strong.phases, (std::vector<std::string>{"Fetching source", "Retrying source", "Fetching source", "Uploading to S3"}));

    // With a weak validator, or a server that ignores the range, the download has to start over.
    // Bytes kept from the first try in front of a full body would make the result longer than
    // 1,000.
    for (const char* path : {"/weak-cut?id=w", "/ignore-range?id=i"}) {
        Recorder again;
        auto whole = fetched(source(path), again);
        ASSERT_TRUE(whole) << path << ": " << whole.error().display();
        EXPECT_EQ(*whole, expected_body(1000)) << path;
    }
    Recorder bad;
    // A range answer that does not fit is an error even with attempts left, since joining it could
    // mix two states of the source.
    auto refused = fetched(source("/bad-range?id=b"), bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "Configuration error: Source changed or returned an invalid resume response. Retry from the beginning.");

    Recorder once;
    auto single = fetched(source("/cut?id=once", 1), once);
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error().display(), "S3 error: Source connection ended before the download completed.");
}

TEST_F(UrlSourceTest, RetriesOnlyWhatMayHeal) {
    Recorder flaky;
    // Three attempts are the default here, so two failures leave the third to succeed, while three
    // failures use them up and the last status is reported.
    auto healed = fetched(source("/flaky?id=f&fail=2"), flaky);
    ASSERT_TRUE(healed) << healed.error().display();
    Recorder exhausted;
    auto failed = fetched(source("/flaky?id=g&fail=3"), exhausted);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "S3 error: Source returned HTTP 503. Retry later.");
    Recorder missing;
    // The phase list stays empty for this status, which shows more than the missing retry:
    // "Fetching source" is not reported either.
    auto gone = fetched(source("/status/404"), missing);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().display(),
              "Configuration error: Source returned HTTP 404. Check access or replace an expired source URL before retrying.");
    EXPECT_EQ(missing.phases, std::vector<std::string>{});  // no second attempt
}

TEST_F(UrlSourceTest, SizeEncodingDigestAndRedirectRules) {
    Recorder r;
    EXPECT_EQ(fetched(source("/file?size=100", 3, 99), r).error().display(),
              "Configuration error: Source exceeds the configured size limit.");
    EXPECT_EQ(fetched(source("/gzip"), r).error().display(),
              "Configuration error: Source ignored identity encoding; use a direct uncompressed download URL.");
    auto digest = source("/file?size=5");
    digest.sha256 = "3C83C4C5C0C2B8E9A1F0B0F0E2C1B3A4D5E6F708192A3B4C5D6E7F8091A2B3C4";
    EXPECT_EQ(fetched(digest, r).error().display(), "Configuration error: SHA-256 mismatch. Nothing was uploaded.");
    digest.sha256 = "C6DB76F8C43A2D6B1F3A06E4E5B4CD2A4DC3A1F2A5E0E51C6C3D4D63F2D2F5A8";  // not the digest either
    EXPECT_FALSE(fetched(digest, r));
    digest.sha256 = "C565FE03CA9B6242E01DFDDEFE9BBA3D98B270E19CD02FD85CEAF75E2B25BF12";  // "01234", upper case
    EXPECT_TRUE(fetched(digest, r)) << fetched(digest, r).error().display();

    EXPECT_TRUE(fetched(source("/redirect/5"), r));
    EXPECT_EQ(fetched(source("/redirect/6"), r).error().display(),
              "Configuration error: Source redirected more than five times.");
    // The address check applies to a redirect target too, and the allowance for loopback does not
    // open other private networks.
    EXPECT_EQ(fetched(source("/redirect/1?to=http://10.1.2.3/x"), r).error().display(),
              "Configuration error: URL imports and access checks require a public internet address; private/local "
              "networks are blocked.");
    EXPECT_EQ(fetched(source("/status/302"), r).error().display(), "Configuration error: Invalid source redirect.");

    EXPECT_EQ(fetched(source("", 3, 1), r).error().display().substr(0, 0), "");
    auto unsaved = source("", 3, 1);
    unsaved.url.clear();
    EXPECT_EQ(fetched(unsaved, r).error().display(),
              "Configuration error: Source URLs are not saved. Use Edit source to re-enter the URL after restarting.");
}

TEST_F(UrlSourceTest, HeadersStayWithTheFirstOriginAndStallsAreBounded) {
    Recorder r;
    auto own = source("/echo");
    own.headers = {{"X-Token", "secret"}};
    auto same = fetched(own, r);
    ASSERT_TRUE(same) << same.error().display();
    EXPECT_NE(same->find("x-token: secret"), std::string::npos) << *same;
    EXPECT_NE(same->find("accept-encoding: identity"), std::string::npos) << *same;
    // Same server and port, but `localhost` is a different host from the address in `url`, which
    // makes it another origin. The source's own header must not follow there, while
    // `accept-encoding` is still sent.
    own.url = url("/redirect/1?to=http://localhost:" + port_ + "/echo");
    auto other = fetched(own, r);
    ASSERT_TRUE(other) << other.error().display();
    EXPECT_EQ(other->find("x-token"), std::string::npos) << *other;
    EXPECT_NE(other->find("accept-encoding: identity"), std::string::npos) << *other;

    // One attempt keeps the stall from being tried again. The text names 60 seconds, but `fetched`
    // passes a wait of one second.
    auto stalled = fetched(source("/stall", 1), r);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().display(), "S3 error: Source download stalled for 60 seconds.");

    Recorder cancelling;
    std::thread stop([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancelling.cancelled = true;
    });
    const auto started = std::chrono::steady_clock::now();
    // Uses the default waits, not the short ones, so the cancel rather than a short stall limit
    // has to end the call.
    auto cancelled = stage(source("/stall", 1), cancelling.job());
    // Joined before the `ASSERT`, which may return from the test; destroying a thread that is
    // still joinable ends the program.
    stop.join();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().display(), "Configuration error: Transfer was cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(UrlSourceTest, AnAddressWrittenAsIpv6IsReachedAsWritten) {
    Recorder r;
    // The second host is the IPv4-mapped spelling of the first. With loopback allowed, both must
    // reach the same server.
    for (const std::string host : {"127.0.0.1", "[::ffff:127.0.0.1]"}) {
        auto from = source("/file?size=5");
        from.url = "http://" + host + ":" + port_ + "/file?size=5";
        auto body = fetched(from, r);
        ASSERT_TRUE(body) << host << ": " << body.error().display();
        EXPECT_EQ(*body, "01234") << host;
    }
}

TEST_F(UrlSourceTest, CheckPublicUrlAnswersTheStatusAsASentence) {
    test::AppFixture f;
    f.app.profile_state = std::make_shared<credentials::manager::ProfileState>(
        credentials::manager::ProfileManager::create(f.dir.path(), false, std::make_shared<test::FakeSecretBackend>()).value());
    auto added = f.call("add_profile", R"({"profile":{"name":"Lab","credential_type":{"type":"CustomEndpoint",
        "endpoint_url":"http://127.0.0.1:)" + port_ + R"(","access_key_id":"AK","secret_access_key":"S"},"is_default":false}})");
    const std::string id = added.value()["id"].get<std::string>();
    ASSERT_TRUE(f.call("set_active_profile", R"({"id":")" + id + "\"}"));
    // Success and error both come back as strings, so one helper can compare either. The id sent
    // as the expected profile is the one made active just before.
    const auto check = [&](const std::string& override_url) {
        auto answer = f.call("check_public_url", R"({"bucket":"b","key":"k","urlOverride":")" + override_url +
                                                     R"(","expectedProfileId":")" + id + "\"}");
        return answer ? answer->get<std::string>() : answer.error().get<std::string>();
    };
    EXPECT_EQ(check(url("/status/403")),
              "Anonymous HEAD returned HTTP 403. Access is not confirmed; some hosts do not support HEAD.");
    EXPECT_EQ(check(url("/redirect/2")),
              "Anonymous HEAD request succeeded. Access may differ for other users or change later.");
    EXPECT_EQ(check("http://[::ffff:127.0.0.1]:" + port_ + "/status/404"),
              "Anonymous HEAD returned HTTP 404. Access is not confirmed; some hosts do not support HEAD.");
    EXPECT_EQ(check(url("/file?x")), "Configuration error: Public base URLs cannot contain a query or fragment.");
}

}  // namespace
