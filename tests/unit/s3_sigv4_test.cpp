/*
 * Checks the client's request signatures and presigned links against a Python reference script.
 * Each signing case goes through a client on the fake transport, and the recorded request is
 * turned into plain inputs for the script, which answers with its own path and signature. Links
 * need no exchange and are compared from the returned URL. Results are matched by index, so cases,
 * inputs and answers must keep one order. A last test, without the script, covers the limit on a
 * link's lifetime.
 */
#include <cstdlib>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "s3/s3_client.hpp"
#include "s3_fake_transport.hpp"
#include "test_support.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace {

using s3::Client;
using s3::ClientConfig;

// One request made through the client, and how botocore should see it.
struct SigningCase {
    std::string name;
    ClientConfig config;
    std::function<void(const Client&)> send;
    std::string bucket_in_path;  // empty with virtual-hosted addressing
    // Unset for requests on a bucket as a whole; the script's input then has no key at all, rather
    // than an empty one.
    std::optional<std::string> key;
    // Written before percent-encoding and by hand, not taken from the sent URL, so a mistake in
    // the client's encoding cannot slip into both sides of the comparison.
    std::vector<std::pair<std::string, std::string>> query;
};

ClientConfig config(std::string region, bool path_style, std::optional<std::string> token = {},
                    std::string endpoint = "http://127.0.0.1:9000") {
    ClientConfig out;
    out.region = std::move(region);
    out.credentials = {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::move(token)};
    out.endpoint = std::move(endpoint);
    out.path_style = path_style;
    // The signing test answers with a 500 and expects exactly one recorded request, so a second
    // attempt must be ruled out.
    out.retry.max_attempts = 1;
    return out;
}

std::string host_of(const std::string& url) {
    const auto start = url.find("://") + 3;
    return url.substr(start, url.find('/', start) - start);
}

std::string path_of(const std::string& url) {
    const auto start = url.find('/', url.find("://") + 3);
    return url.substr(start, url.find('?') == std::string::npos ? std::string::npos : url.find('?') - start);
}

// Takes everything after the 10 characters of the marker, so the signature has to be the last part
// of the header.
std::string signature_of(const std::string& authorization) {
    return authorization.substr(authorization.find("Signature=") + 10);
}

// Runs the reference signer over a list of cases.
json::Value botocore(const json::Value& cases) {
    // Holds both the input and the output, so the answer has to be read and parsed before this
    // goes out of scope.
    test::TempDir dir;
    test::write_file(dir / "cases.json", cases.dump());
    const std::string command = "python3 " KEL_SOURCE_DIR "/tests/reference/sigv4_reference.py < " +
                                (dir / "cases.json").string() + " > " + (dir / "signed.json").string();
    // A fatal gtest assertion needs a function returning void, so a failed run is only noted here
    // and the function goes on to read the output.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return json::Value::parse(test::read_file(dir / "signed.json"));
}

json::Value case_json(const ClientConfig& config, const test::FakeTransport::Sent& sent, const SigningCase& c) {
    json::Value headers = json::Value::object();
    for (const auto& [name, value] : sent.request.headers) {
        const std::string lower = util::to_ascii_lower(name);
        // The authorization header is the result under test, and the date and session token are
        // handed over as fields of their own. The other headers are passed on as sent, for the
        // script to sign.
        if (lower == "authorization" || lower.starts_with("x-amz-date") || lower == "x-amz-security-token") continue;
        headers[name] = value;
    }
    // A list of pairs rather than an object, so the order of the case and any repeated name
    // survive.
    json::Value query = json::Value::array();
    for (const auto& [name, value] : c.query) query.push_back({name, value});
    const auto timestamp = s3::http::find_header(sent.request.headers, "x-amz-date").value_or("");
    // Host, method, headers, body and payload hash come from the recorded request; bucket, key and
    // query come from the case. The script thus signs what was really sent but has to build the
    // path and the query string by itself.
    json::Value out{{"access_key", config.credentials.access_key_id},
                    {"secret_key", config.credentials.secret_access_key},
                    {"bucket", c.bucket_in_path},
                    {"scheme", "http"},
                    {"host", host_of(sent.request.url)},
                    {"method", sent.request.method},
                    {"headers", headers},
                    {"query", query},
                    {"timestamp", timestamp},
                    {"region", config.region},
                    {"body", sent.body},
                    {"payload_hash", s3::http::find_header(sent.request.headers, "x-amz-content-sha256").value_or("")}};
    if (c.key) out["key"] = *c.key;
    if (config.credentials.session_token) out["token"] = *config.credentials.session_token;
    return out;
}

TEST(S3Signing, HeaderSignaturesMatchTheReferenceSigner) {
    test::TempDir dir;
    // Read by the streamed upload case. Its lambda holds dir by reference, so the directory must
    // outlive the loop that sends.
    test::write_file(dir / "part.bin", "0123456789");
    const std::string unicode_key = "日本/ファイル~(1) ä.txt";
    // Each case bends a different part of the signed text: query encoding, key encoding, header
    // blanks, a session token, a host that carries the bucket, an empty or streamed payload, and a
    // query name without a value.
    const std::vector<SigningCase> cases{
        {"list with spaces and unicode in the query", config("us-east-1", true),
         [](const Client& c) {
             (void)c.list_objects_v2({"photos", "2024 summer/ä+&=", "/", "token/with+plus", "a b", 10});
         },
         "photos", std::nullopt,
         {{"list-type", "2"}, {"prefix", "2024 summer/ä+&="}, {"delimiter", "/"},
          {"continuation-token", "token/with+plus"}, {"start-after", "a b"}, {"max-keys", "10"}}},
        {"put with a hashed body, spaces and reserved characters in the key", config("eu-west-1", true),
         [](const Client& c) {
             s3::ObjectSettings settings;
             settings.content_type = "text/plain";
             // SigV4 trims a header value and folds inner runs of spaces before hashing; the outer
             // blanks and the run of three make a signer that skips either step disagree.
             settings.metadata["note"] = "  two   blanks ";
             (void)c.put_object({.bucket = "docs",
                                 .key = "dir/file name+plus&amp=eq?.txt",
                                 .body = s3::http::bytes_body("hello"),
                                 .settings = settings,
                                 .if_none_match = "*"});
         },
         "docs", "dir/file name+plus&amp=eq?.txt", {}},
        {"get with a unicode key, session token and virtual-hosted addressing",
         config("default", false, "SESSION/TOKEN+=", "http://s3.localhost:7480"),
         [&](const Client& c) {
             (void)c.get_object({.bucket = "media", .key = unicode_key, .version_id = "v1", .range = "bytes=0-9", .if_match = "\"etag\""},
                                 [](std::string_view) { return true; });
         },
         "", unicode_key, {{"versionId", "v1"}}},
        {"empty payload of a head request", config("us-west-2", true),
         [](const Client& c) { (void)c.head_object({.bucket = "b-1", .key = "empty"}); }, "b-1", "empty", {}},
        {"unsigned streamed payload", config("us-east-1", true),
         [&](const Client& c) {
             (void)c.upload_part({"b-1", "big", "upload/id+1", 3, s3::http::file_body(dir / "part.bin", 2, 5)});
         },
         "b-1", "big", {{"partNumber", "3"}, {"uploadId", "upload/id+1"}}},
        {"delete objects with Content-MD5", config("us-east-1", true),
         [](const Client& c) { (void)c.delete_objects({"b-1", {{"a", std::nullopt}, {"b c", "v2"}}, true}); }, "b-1", std::nullopt,
         {{"delete", ""}}},
        {"bucket subresource", config("us-east-1", true),
         [](const Client& c) { (void)c.get_bucket_location("b-1"); }, "b-1", std::nullopt, {{"location", ""}}},
    };

    // These three lists grow together, one entry per case, and share the index of cases.
    json::Value inputs = json::Value::array();
    std::vector<std::string> signatures;
    std::vector<std::string> paths;
    for (const auto& c : cases) {
        auto transport = std::make_shared<test::FakeTransport>();
        // The results are thrown away by the cases, so a bare 500 will do as an answer to any of
        // them; only the recorded request counts.
        transport->replies.push_back({500, {}, "", std::nullopt});
        const Client client(c.config, transport, [](auto) {});
        c.send(client);
        ASSERT_EQ(transport->sent.size(), 1u) << c.name;
        inputs.push_back(case_json(c.config, transport->sent[0], c));
        signatures.push_back(signature_of(transport->header(0, "Authorization").value_or("")));
        paths.push_back(path_of(transport->sent[0].request.url));
    }
    // One run for the whole list, so Python starts once and not once per case.
    const json::Value expected = botocore(inputs);
    // Fatal, because the loop below indexes the answer by case.
    ASSERT_EQ(expected.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Compared apart from the signature, since a wrong path would also change the signature; a
        // mismatch here points to the key or bucket encoding at once.
        EXPECT_EQ(paths[i], expected[i]["path"].get<std::string>());
        EXPECT_EQ(signatures[i], expected[i]["signature"].get<std::string>())
            << expected[i]["canonical_request"].get<std::string>();
    }
}

// Splits the query without decoding it, so differences in encoding stay visible. For a=1&b the
// first round takes a=1 and moves start to 4, the second takes b with an empty value and moves
// start to 6, past the size of 5. A repeated name keeps its last value.
std::map<std::string, std::string> query_of(const std::string& url) {
    std::map<std::string, std::string> out;
    std::string query = url.substr(url.find('?') + 1);
    std::size_t start = 0;
    while (start <= query.size()) {
        const auto end = std::min(query.find('&', start), query.size());
        const std::string pair = query.substr(start, end - start);
        const auto equals = pair.find('=');
        out[pair.substr(0, equals)] = equals == std::string::npos ? "" : pair.substr(equals + 1);
        start = end + 1;
    }
    return out;
}

TEST(S3Signing, PresignedLinksMatchTheReferenceSigner) {
    struct Case {
        std::string name;
        ClientConfig config;
        s3::PresignGetObjectInput input;
    };
    // The lifetimes include both a single second and 604800 seconds, which is 7 * 24 * 3600 and
    // the longest the next test leaves allowed.
    const std::vector<Case> cases{
        {"one hour", config("us-east-1", true), {"b-1", "report 2024.pdf", std::nullopt, "application/pdf", "inline",
                                                 std::chrono::seconds(3600)}},
        {"one week with a version and a session token", config("eu-central-1", true, "TOKEN/x+y="),
         {"b-1", "日本/ä b~c.txt", "3HL4kqtJlcpXroDTDmJ+rmSpXd3dIbrHY", std::nullopt, "inline",
          std::chrono::seconds(604800)}},
        {"virtual-hosted", config("default", false, std::nullopt, "http://s3.localhost:7480"),
         {"media", "a/b", std::nullopt, std::nullopt, std::nullopt, std::chrono::seconds(1)}},
    };
    // A fixed time makes the signature repeatable. It must be the same instant as the timestamp
    // text given to the script below.
    const util::SystemTime when = *util::parse_rfc3339("2024-05-06T07:08:09Z");
    json::Value inputs = json::Value::array();
    std::vector<std::string> urls;
    for (const auto& c : cases) {
        // Nothing is scripted on this transport: the link comes back as a value and the record is
        // not looked at.
        const Client client(c.config, std::make_shared<test::FakeTransport>());
        auto url = client.presign_get_object(c.input, when);
        ASSERT_TRUE(url) << url.error().report();
        urls.push_back(*url);
        json::Value query = json::Value::array();
        // Options that are unset are left out, as an empty parameter would be signed too and
        // change the result.
        if (c.input.version_id) query.push_back({"versionId", *c.input.version_id});
        if (c.input.response_content_type) query.push_back({"response-content-type", *c.input.response_content_type});
        if (c.input.response_content_disposition)
            query.push_back({"response-content-disposition", *c.input.response_content_disposition});
        // The bucket is blanked with virtual-hosted addressing, because there it is already part
        // of the host taken from the link.
        json::Value input{{"access_key", c.config.credentials.access_key_id},
                          {"secret_key", c.config.credentials.secret_access_key},
                          {"bucket", c.config.path_style ? c.input.bucket : ""},
                          {"key", c.input.key},
                          {"scheme", "http"},
                          {"host", host_of(*url)},
                          {"method", "GET"},
                          {"query", query},
                          {"timestamp", "20240506T070809Z"},
                          {"region", c.config.region},
                          {"expires", c.input.expires_in.count()}};
        if (c.config.credentials.session_token) input["token"] = *c.config.credentials.session_token;
        inputs.push_back(input);
    }
    const json::Value expected = botocore(inputs);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string reference = expected[i]["url"].get<std::string>();
        EXPECT_EQ(path_of(urls[i]), path_of(reference));
        // Compared as maps, so the order of parameters in the link does not matter. The signature
        // is itself a query parameter and is therefore checked here too.
        EXPECT_EQ(query_of(urls[i]), query_of(reference)) << expected[i]["canonical_request"].get<std::string>();
    }
}

TEST(S3Signing, PresigningRefusesLinksLongerThanAWeek) {
    const Client client(config("us-east-1", true), std::make_shared<test::FakeTransport>());
    // One second over the week that the test above accepts. The refusal must come back as an error
    // value of the kind for requests that could not be built.
    auto url = client.presign_get_object({"b-1", "k", {}, {}, {}, std::chrono::seconds(604801)});
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().kind(), s3::Error::Kind::Construction);
    EXPECT_EQ(url.error().summary(), "failed to construct request");
}

}  // namespace
