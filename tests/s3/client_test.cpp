// The S3 client against the real test server.

#include <cstdio>
#include <cstdlib>

#include "../unit/test_support.hpp"
#include "core/runtime.hpp"
#include "s3/s3_client.hpp"
#include "test_env.hpp"
#include "util/json.hpp"

namespace {

using namespace std::chrono_literals;

// Gives each test a bucket of its own, named after the test, and a client for it, so that tests do
// not see each other's objects. put and read are shortcuts that report a failed call as a test
// failure.
class S3ClientTest : public test::s3::S3Test {
protected:
    void SetUp() override {
        S3Test::SetUp();
        // A fatal failure in the base SetUp only returns from that function. Without this check
        // the setup would go on with an environment that is not ready.
        if (HasFatalFailure()) return;
        bucket = test::s3::unique_bucket(::testing::UnitTest::GetInstance()->current_test_info()->name());
        client.emplace(config());
        auto created = client->create_bucket(bucket, std::nullopt);
        ASSERT_TRUE(created) << created.error().report();
    }

    void TearDown() override {
        // TearDown also runs after a failed SetUp, when the client may never have been made.
        if (!client) return;
        test::s3::remove_bucket(*client, bucket);
    }

    // With path_style the bucket goes into the URL path; passing false puts it into the host name,
    // as the virtual-hosted test does.
    [[nodiscard]] s3::ClientConfig config(bool path_style = true) const {
        s3::ClientConfig out;
        out.region = "us-east-1";
        out.credentials = {env.access_key, env.secret_key, std::nullopt};
        out.endpoint = env.endpoint;
        out.path_style = path_style;
        return out;
    }

    // Collects the chunks into one string; an empty range reads the whole object. A failed call is
    // recorded but does not stop the test, and what had arrived is returned. The error is only
    // asked for when the expectation fails.
    [[nodiscard]] std::string read(const std::string& key, std::optional<std::string> range = {}) const {
        std::string body;
        auto head = client->get_object({.bucket = bucket, .key = key, .range = std::move(range)}, [&](std::string_view chunk) {
            body.append(chunk);
            return true;
        });
        EXPECT_TRUE(head) << head.error().report();
        return body;
    }

    void put(const std::string& key, std::string content, const s3::ObjectSettings& settings = {}) const {
        auto out = client->put_object({bucket, key, s3::http::bytes_body(std::move(content)), settings});
        // ASSERT leaves only this helper, so the calling test carries on after a failed write.
        ASSERT_TRUE(out) << out.error().report();
    }

    std::string bucket;
    std::optional<s3::Client> client;
};

TEST_F(S3ClientTest, BucketOperations) {
    auto listed = client->list_buckets();
    ASSERT_TRUE(listed) << listed.error().report();
    EXPECT_TRUE(std::ranges::any_of(listed->buckets, [&](const s3::Bucket& b) { return b.name == bucket; }));
    EXPECT_TRUE(std::ranges::all_of(listed->buckets, [](const s3::Bucket& b) { return b.creation_date.has_value(); }));

    EXPECT_TRUE(client->head_bucket(bucket));
    EXPECT_EQ(client->get_bucket_location(bucket), "default");

    auto versioning = client->get_bucket_versioning(bucket);
    ASSERT_TRUE(versioning) << versioning.error().report();
    // A bucket whose versioning was never set reports no status at all, which is not the same as
    // "Suspended".
    EXPECT_FALSE(versioning->status);
    ASSERT_TRUE(client->put_bucket_versioning(bucket, "Enabled"));
    EXPECT_EQ(client->get_bucket_versioning(bucket)->status, "Enabled");

    auto no_policy = client->get_bucket_policy(bucket);
    ASSERT_FALSE(no_policy);
    EXPECT_EQ(no_policy.error().code(), "NoSuchBucketPolicy");
    // Built as one string because the service must hand back the same text, which is compared
    // character by character below.
    const std::string policy =
        R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":"*","Action":"s3:GetObject","Resource":"arn:aws:s3:::)" +
        bucket + R"(/*"}]})";
    auto put_policy = client->put_bucket_policy(bucket, policy);
    ASSERT_TRUE(put_policy) << put_policy.error().report();
    EXPECT_EQ(client->get_bucket_policy(bucket), policy);
    ASSERT_TRUE(client->delete_bucket_policy(bucket));

    auto missing = client->head_bucket(bucket + "-missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().status(), 404);
    EXPECT_EQ(missing.error().code(), "");  // a HEAD answer has no body to name the error

    // Deleted within the test, since TearDown removes only the fixture's own bucket. The 404
    // afterwards shows that the delete took effect.
    const std::string second = bucket + "-2";
    ASSERT_TRUE(client->create_bucket(second, std::nullopt));
    auto delete_second = client->delete_bucket(second);
    EXPECT_TRUE(delete_second) << delete_second.error().report();
    EXPECT_EQ(client->head_bucket(second).error().status(), 404);
}

TEST_F(S3ClientTest, ObjectsRoundTrip) {
    // The space, the plus sign, the brackets and the non-ASCII letter all need care when the key
    // is put into a URL and signed; a mismatch between the two would make the request fail.
    const std::string key = "docs/ä report 2024+final (1).txt";
    s3::ObjectSettings settings;
    settings.content_type = "text/plain";
    settings.cache_control = "no-cache";
    settings.content_disposition = "inline";
    settings.metadata = {{"owner", "ana"}, {"note", "two words"}};
    settings.tagging = "team=data&stage=raw";
    // An if_none_match of "*" allows the write only while the key does not exist. This first write
    // succeeds, and the second one below gets 412 and leaves the content alone, as the later read
    // shows.
    auto written = client->put_object(
        {.bucket = bucket, .key = key, .body = s3::http::bytes_body("hello, storage"), .settings = settings, .if_none_match = "*"});
    ASSERT_TRUE(written) << written.error().report();
    ASSERT_TRUE(written->etag);

    auto again = client->put_object({.bucket = bucket, .key = key, .body = s3::http::bytes_body("replaced"), .if_none_match = "*"});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().status(), 412);
    EXPECT_EQ(again.error().code(), "PreconditionFailed");

    auto head = client->head_object({.bucket = bucket, .key = key});
    ASSERT_TRUE(head) << head.error().report();
    // "hello, storage" is 14 bytes: seven up to and including the space, then seven for the last
    // word.
    EXPECT_EQ(head->content_length, 14);
    EXPECT_EQ(head->content_type, "text/plain");
    EXPECT_EQ(head->cache_control, "no-cache");
    EXPECT_EQ(head->content_disposition, "inline");
    EXPECT_EQ(head->etag, written->etag);
    EXPECT_TRUE(head->last_modified);
    EXPECT_EQ(head->metadata, (s3::Metadata{{"note", "two words"}, {"owner", "ana"}}));

    EXPECT_EQ(read(key), "hello, storage");
    // Byte ranges include both ends, so 7-13 is seven bytes.
    EXPECT_EQ(read(key, "bytes=7-13"), "storage");
    // The quotes are part of an ETag, so they belong in the condition. No object has this tag
    // here, so the service refuses with 412 instead of sending the body.
    auto stale = client->get_object({.bucket = bucket, .key = key, .if_match = "\"0000\""}, [](auto) { return true; });
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().status(), 412);

    auto tags = client->get_object_tagging(bucket, key);
    ASSERT_TRUE(tags) << tags.error().report();
    // The tagging string holds two pairs joined by "&", which must come back as two separate tags.
    ASSERT_EQ(tags->tags.size(), 2u);

    s3::ObjectSettings replaced;
    replaced.content_type = "text/markdown";
    replaced.metadata = {{"copied", "yes"}};
    // The source is given already percent-encoded: the letter ä is two UTF-8 bytes, %C3%A4, and
    // the plus is %2B so that it cannot be taken for a space. REPLACE makes the copy use the new
    // settings; by default S3 would copy the metadata of the source.
    auto copied = client->copy_object({.bucket = bucket,
                                       .key = "copy/of it.md",
                                       .copy_source = bucket + "/docs/%C3%A4%20report%202024%2Bfinal%20%281%29.txt",
                                       .metadata_directive = "REPLACE",
                                       .settings = replaced});
    ASSERT_TRUE(copied) << copied.error().report();
    auto copy_head = client->head_object({.bucket = bucket, .key = "copy/of it.md"});
    ASSERT_TRUE(copy_head);
    EXPECT_EQ(copy_head->content_type, "text/markdown");
    EXPECT_EQ(copy_head->metadata, (s3::Metadata{{"copied", "yes"}}));
    EXPECT_EQ(read("copy/of it.md"), "hello, storage");

    auto deleted = client->delete_object({.bucket = bucket, .key = "copy/of it.md"});
    ASSERT_TRUE(deleted) << deleted.error().report();
    auto gone = client->head_object({.bucket = bucket, .key = "copy/of it.md"});
    ASSERT_FALSE(gone);
    // As with any HEAD there is no error body, so the status and the general summary are what can
    // be checked.
    EXPECT_EQ(gone.error().status(), 404);
    EXPECT_EQ(gone.error().summary(), "service error");
}

// Keys are names, not paths: "." and ".." segments must reach the service as written.
TEST_F(S3ClientTest, KeysWithDotSegmentsNameThemselves) {
    // This is the object that "a/../other.txt" would reach if something resolved the dots. Its
    // content is checked again at the end, so a write or a delete that went to the wrong key would
    // show.
    put("other.txt", "other");
    for (const std::string key : {"a/../other.txt", "a/./b.txt", "../up.txt", "a//b.txt"}) {
        SCOPED_TRACE(key);
        // The content includes the key, so a read that lands on another object cannot pass.
        put(key, "own " + key);
        EXPECT_EQ(read(key), "own " + key);
        auto deleted = client->delete_object({.bucket = bucket, .key = key});
        EXPECT_TRUE(deleted) << deleted.error().report();
    }
    EXPECT_EQ(read("other.txt"), "other");
}

TEST_F(S3ClientTest, ListingPagesAndBatchDelete) {
    // Each object contains its own key, which is why "top" has a size of 3 below.
    for (const char* key : {"a/1", "a/2", "a/sub/3", "b c/4", "top"}) put(key, key);

    // The delimiter folds keys at the first slash: the three under "a/" become one prefix, "b c/4"
    // becomes another, and only "top" is left as an object.
    auto folders = client->list_objects_v2({.bucket = bucket, .delimiter = "/"});
    ASSERT_TRUE(folders) << folders.error().report();
    EXPECT_EQ(folders->common_prefixes, (std::vector<std::string>{"a/", "b c/"}));
    ASSERT_EQ(folders->contents.size(), 1u);
    EXPECT_EQ(folders->contents[0].key, "top");
    EXPECT_EQ(folders->contents[0].size, 3);

    std::vector<std::string> keys;
    std::optional<std::string> token;
    int pages = 0;
    // With two keys a page, the first brings a/1 and a/2 and a token, the second a/sub/3 and no
    // token. The limit of ten keeps a token that never runs out from looping for ever.
    do {
        auto page = client->list_objects_v2({.bucket = bucket, .prefix = "a/", .continuation_token = token, .max_keys = 2});
        ASSERT_TRUE(page) << page.error().report();
        for (const auto& object : page->contents) keys.push_back(object.key.value_or(""));
        // The token counts only when the page says it is truncated; otherwise it is cleared, which
        // ends the loop.
        token = page->is_truncated.value_or(false) ? page->next_continuation_token : std::nullopt;
        ++pages;
    } while (token && pages < 10);
    EXPECT_EQ(keys, (std::vector<std::string>{"a/1", "a/2", "a/sub/3"}));
    EXPECT_EQ(pages, 2);

    // start_after excludes the key it names, so the listing begins with "b c/4" and then "top".
    auto after = client->list_objects_v2({.bucket = bucket, .start_after = "a/sub/3"});
    ASSERT_TRUE(after);
    ASSERT_EQ(after->contents.size(), 2u);
    EXPECT_EQ(after->contents[0].key, "b c/4");

    auto batch = client->delete_objects({bucket, {{"a/1", std::nullopt}, {"b c/4", std::nullopt}}, false});
    ASSERT_TRUE(batch) << batch.error().report();
    EXPECT_EQ(batch->deleted.size(), 2u);
    EXPECT_TRUE(batch->errors.empty());
    auto rest = client->list_objects_v2({.bucket = bucket});
    ASSERT_TRUE(rest);
    // Five objects were written and two deleted in the batch.
    EXPECT_EQ(rest->contents.size(), 3u);
}

TEST_F(S3ClientTest, VersionsAclsAndVirtualHostedAddressing) {
    ASSERT_TRUE(client->put_bucket_versioning(bucket, "Enabled"));
    put("v", "one");
    put("v", "two");
    // Without a version id, a delete in a versioned bucket removes nothing: it adds a delete
    // marker on top, so both versions stay listed and the marker is the latest.
    ASSERT_TRUE(client->delete_object({.bucket = bucket, .key = "v"}));
    auto versions = client->list_object_versions({.bucket = bucket, .prefix = "v"});
    ASSERT_TRUE(versions) << versions.error().report();
    EXPECT_EQ(versions->versions.size(), 2u);
    ASSERT_EQ(versions->delete_markers.size(), 1u);
    EXPECT_EQ(versions->delete_markers[0].is_latest, true);
    // Both bodies are three bytes long, so this finds whichever version is listed first, and the
    // check on the body accepts either text.
    const auto oldest = std::ranges::find_if(versions->versions, [](const s3::ObjectVersion& v) { return v.size == 3; });
    ASSERT_NE(oldest, versions->versions.end());
    std::string body;
    // Reading by version id works although the current version is a delete marker.
    ASSERT_TRUE(client->get_object({.bucket = bucket, .key = "v", .version_id = oldest->version_id}, [&](auto chunk) {
        body.append(chunk);
        return true;
    }));
    EXPECT_TRUE(body == "one" || body == "two");

    put("acl", "x");
    auto acl = client->get_object_acl(bucket, "acl");
    ASSERT_TRUE(acl) << acl.error().report();
    ASSERT_TRUE(acl->owner);
    ASSERT_FALSE(acl->grants.empty());
    EXPECT_EQ(acl->grants[0].permission, "FULL_CONTROL");
    ASSERT_TRUE(client->put_object_acl({.bucket = bucket, .key = "acl", .acl = "public-read"}));
    auto public_acl = client->get_object_acl(bucket, "acl");
    ASSERT_TRUE(public_acl);
    // The grantee and its uri are tested before they are used, because grants to a single user
    // carry no group uri.
    EXPECT_TRUE(std::ranges::any_of(public_acl->grants, [](const s3::Grant& g) {
        return g.permission == "READ" && g.grantee && g.grantee->uri &&
               g.grantee->uri->ends_with("/groups/global/AllUsers");
    }));

    // The server answers BUCKET.s3.localhost; curl resolves *.localhost to this machine.
    s3::Client virtual_hosted(
        [&] {
            // The endpoint names only the service host; with path_style off, the client puts the
            // bucket in front of it.
            auto c = config(false);
            c.endpoint = "http://s3.localhost:" + std::to_string(env.port);
            return c;
        }());
    auto head = virtual_hosted.head_object({.bucket = bucket, .key = "acl"});
    EXPECT_TRUE(head) << head.error().report();
}

TEST_F(S3ClientTest, MultipartUploadWithCopiedPart) {
    // Every part but the last must hold at least 5 MiB.
    const std::string part1(5 << 20, 'a');
    test::TempDir dir;
    // Part 3 is read from this file at offset 10 for 4 bytes, which is "tail"; the digits show
    // that the offset is respected.
    test::write_file(dir / "part3", "0123456789tail");
    // "END" lies after the copied range, 0-5242879, so it would show up in the sizes and the
    // content if the range were ignored.
    put("source", std::string(5 << 20, 'b') + "END");

    s3::CreateMultipartUploadInput create{bucket, "big/object.bin", {}};
    create.settings.content_type = "application/octet-stream";
    auto upload_id = client->create_multipart_upload(create);
    ASSERT_TRUE(upload_id) << upload_id.error().report();

    auto first = client->upload_part({bucket, "big/object.bin", *upload_id, 1, s3::http::bytes_body(part1)});
    ASSERT_TRUE(first) << first.error().report();
    auto second = client->upload_part_copy({.bucket = bucket,
                                            .key = "big/object.bin",
                                            .upload_id = *upload_id,
                                            .part_number = 2,
                                            .copy_source = bucket + "/source",
                                            .copy_source_range = "bytes=0-5242879"});
    ASSERT_TRUE(second) << second.error().report();
    ASSERT_TRUE(second->etag);
    auto third = client->upload_part({bucket, "big/object.bin", *upload_id, 3, s3::http::file_body(dir / "part3", 10, 4)});
    ASSERT_TRUE(third) << third.error().report();

    // An upload is listed only while it is open, so this has to come before the completion.
    auto uploads = client->list_multipart_uploads({.bucket = bucket, .prefix = "big/"});
    ASSERT_TRUE(uploads) << uploads.error().report();
    ASSERT_EQ(uploads->uploads.size(), 1u);
    EXPECT_EQ(uploads->uploads[0].upload_id, *upload_id);

    auto parts = client->list_parts({.bucket = bucket, .key = "big/object.bin", .upload_id = *upload_id});
    ASSERT_TRUE(parts) << parts.error().report();
    ASSERT_EQ(parts->parts.size(), 3u);
    EXPECT_EQ(parts->parts[1].size, 5 << 20);
    EXPECT_EQ(parts->parts[2].etag, third->etag);

    // Each part is named by its number and the ETag its upload returned; the service checks them
    // before it joins the parts.
    auto completed = client->complete_multipart_upload(
        {.bucket = bucket,
         .key = "big/object.bin",
         .upload_id = *upload_id,
         .parts = {{1, *first->etag}, {2, *second->etag}, {3, *third->etag}}});
    ASSERT_TRUE(completed) << completed.error().report();
    auto head = client->head_object({.bucket = bucket, .key = "big/object.bin"});
    ASSERT_TRUE(head);
    EXPECT_EQ(head->content_length, (10 << 20) + 4);
    // The ETag of a multipart object ends in a dash and the number of parts, here 3.
    EXPECT_TRUE(head->etag->ends_with("-3\"")) << *head->etag;
    // The two bytes across the first seam: the last "a" of part 1 and the first "b" of part 2. The
    // next read does the same at the second seam, from offset 10485759 to the end.
    EXPECT_EQ(read("big/object.bin", "bytes=5242879-5242880"), "ab");
    EXPECT_EQ(read("big/object.bin", "bytes=10485759-"), "btail");

    auto abandoned = client->create_multipart_upload({bucket, "abandoned", {}});
    ASSERT_TRUE(abandoned);
    ASSERT_TRUE(client->abort_multipart_upload(bucket, "abandoned", *abandoned));
    auto after = client->list_multipart_uploads({.bucket = bucket});
    ASSERT_TRUE(after);
    // Empty because one upload was completed and the other aborted.
    EXPECT_TRUE(after->uploads.empty());
}

// Fetches a URL with the curl program and answers the HTTP status; the body goes to `body`.
int fetch(const std::string& url, const std::filesystem::path& body) {
    // The single quotes keep the shell from splitting the URL at "&", so neither argument may
    // contain one. Only the status code goes to the pipe, because -o sends the body to the file.
    const std::string command = "curl -s -o '" + body.string() + "' -w '%{http_code}' '" + url + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return -1;
    char status[8] = {};
    // Reads at most seven characters into the zeroed buffer of eight, so a terminator is left for
    // atoi.
    const std::size_t got = std::fread(status, 1, sizeof status - 1, pipe);
    ::pclose(pipe);
    // With no output at all the answer is -1. When curl gets no HTTP response it prints 000, which
    // gives 0.
    return got ? std::atoi(status) : -1;
}

TEST_F(S3ClientTest, PresignedLinkIsServedAndATamperedOneRefused) {
    put("shared/photo 1.txt", "presigned content");
    auto url = client->presign_get_object(
        {.bucket = bucket, .key = "shared/photo 1.txt", .response_content_disposition = "inline", .expires_in = 300s});
    ASSERT_TRUE(url) << url.error().report();
    test::TempDir dir;
    EXPECT_EQ(fetch(*url, dir / "good"), 200);
    EXPECT_EQ(test::read_file(dir / "good"), "presigned content");

    std::string tampered = *url;
    // The lifetime is part of what is signed, so raising it from 300 to 900 must make the
    // signature fail. Both texts are 17 characters long.
    const auto at = tampered.find("X-Amz-Expires=300");
    ASSERT_NE(at, std::string::npos);
    tampered.replace(at, 17, "X-Amz-Expires=900");
    EXPECT_EQ(fetch(tampered, dir / "bad"), 403);

    // The path is signed too. No "photo 2" was written, yet the answer is 403 and not 404: the
    // signature is refused before the key matters.
    std::string other_key = *url;
    other_key.replace(other_key.find("photo%201"), 9, "photo%202");
    EXPECT_EQ(fetch(other_key, dir / "other"), 403);
}

// Runs the independent awscli against the test server; answers its output, or nothing when it failed.
std::optional<std::string> aws(const test::s3::S3Env& env, const std::string& arguments, const test::TempDir& home) {
    // These last until the function returns, and the child process inherits them. Pointing both
    // files into the temporary home keeps the settings of whoever runs the tests out of the
    // result.
    test::ScopedEnv key("AWS_ACCESS_KEY_ID", env.access_key.c_str());
    test::ScopedEnv secret("AWS_SECRET_ACCESS_KEY", env.secret_key.c_str());
    test::ScopedEnv region("AWS_DEFAULT_REGION", "us-east-1");
    test::ScopedEnv config("AWS_CONFIG_FILE", (home / "config").c_str());
    test::ScopedEnv credentials("AWS_SHARED_CREDENTIALS_FILE", (home / "credentials").c_str());
    // Stops the tool from asking the EC2 metadata service for credentials.
    test::ScopedEnv metadata("AWS_EC2_METADATA_DISABLED", "true");
    const std::string cli = std::filesystem::exists("/usr/bin/aws") ? "/usr/bin/aws" : "aws";
    // The arguments pass through the shell, so callers must quote keys and paths that contain
    // spaces.
    const std::string command = cli + " --endpoint-url " + env.endpoint + " s3api " + arguments;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buffer[4096];
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
    // The output is read to its end before pclose waits, so the child cannot hang on a full pipe.
    // A non-zero exit discards whatever it printed.
    if (::pclose(pipe) != 0) return std::nullopt;
    return out;
}

TEST_F(S3ClientTest, AwsCliReadsWhatTheClientWroteAndTheOtherWayRound) {
    test::TempDir home;
    s3::ObjectSettings settings;
    settings.content_type = "text/csv";
    settings.metadata = {{"source", "kel"}};
    // Eight bytes, counting both newlines, which is the ContentLength expected below.
    put("ours/ä table.csv", "a,b\n1,2\n", settings);
    // An independent program finds the object only if the client encoded the space and the
    // non-ASCII letter in the key correctly.
    auto head = aws(env, "head-object --bucket " + bucket + " --key 'ours/ä table.csv'", home);
    ASSERT_TRUE(head);
    const auto parsed = json::Value::parse(*head);
    EXPECT_EQ(parsed["ContentType"], "text/csv");
    EXPECT_EQ(parsed["ContentLength"], 8);
    EXPECT_EQ(parsed["Metadata"]["source"], "kel");
    ASSERT_TRUE(aws(env, "get-object --bucket " + bucket + " --key 'ours/ä table.csv' '" + (home / "got").string() + "'", home));
    EXPECT_EQ(test::read_file(home / "got"), "a,b\n1,2\n");

    // Now the other way round: the tool writes a key with a plus, a space and an accented letter,
    // and the client must find it under the same name.
    test::write_file(home / "upload", "from the other client");
    ASSERT_TRUE(aws(env, "put-object --bucket " + bucket + " --key 'theirs/é +1.txt' --content-type text/plain --metadata tool=cli --body '" +
                             (home / "upload").string() + "'", home));
    auto theirs = client->head_object({.bucket = bucket, .key = "theirs/é +1.txt"});
    ASSERT_TRUE(theirs) << theirs.error().report();
    EXPECT_EQ(theirs->content_type, "text/plain");
    EXPECT_EQ(theirs->metadata, (s3::Metadata{{"tool", "cli"}}));
    EXPECT_EQ(read("theirs/é +1.txt"), "from the other client");
}

TEST_F(S3ClientTest, FailuresNameTheirClass) {
    auto wrong = config();
    // The key id is still known, so the service gets as far as comparing signatures. An unknown
    // id, tried next, is refused with a different code.
    wrong.credentials.secret_access_key = "wrong-secret";
    auto refused = s3::Client(wrong).list_buckets();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().summary(), "service error");
    EXPECT_EQ(refused.error().status(), 403);
    EXPECT_EQ(refused.error().code(), "SignatureDoesNotMatch");

    auto unknown = config();
    unknown.credentials.access_key_id = "NOSUCHKEY";
    auto unknown_key = s3::Client(unknown).list_buckets();
    ASSERT_FALSE(unknown_key);
    EXPECT_EQ(unknown_key.error().code(), "InvalidAccessKeyId");

    auto nowhere = config();
    // Nothing is expected to listen on port 1, so no HTTP answer comes back and the failure is one
    // of dispatch, not of the service.
    nowhere.endpoint = "http://127.0.0.1:1";
    // A short base delay keeps any retries from slowing the test.
    nowhere.retry.base_delay = 1ms;
    auto unreachable = s3::Client(nowhere).list_buckets();
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().summary(), "dispatch failure");
    EXPECT_TRUE(unreachable.error().report().starts_with("dispatch failure: ")) << unreachable.error().report();
}

TEST_F(S3ClientTest, CallsAwaitedOnTheRuntimesBlockingPool) {
    runtime::Runtime rt(1, 2);
    // A copy of the client, which the job below captures by value along with the bucket name, so
    // the job owns what it uses on the pool's thread.
    const s3::Client shared = *client;
    // This closure captures by reference, which holds because block_on waits for the coroutine's
    // result before the expression ends.
    auto found = rt.block_on([&]() -> asio::awaitable<s3::Result<s3::HeadBucketOutput>> {
        // Named, not a temporary inside co_await: see Runtime::blocking.
        auto head = [shared, name = bucket] { return shared.head_bucket(name, {.timeout = 10s}); };
        co_return co_await rt.blocking(std::move(head));
    }());
    EXPECT_TRUE(found) << found.error().report();
}

}  // namespace
