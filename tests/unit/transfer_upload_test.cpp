/*
 * Runs uploads and downloads through the real S3 client against a scripted in-memory service, and
 * checks both the outcome and the requests that were sent. A test sets switches on the fake
 * server, starts a job through the fixture and then reads the server's log and what the fake host
 * recorded: totals, pauses and saved multipart state. Server, host and job outlive a single run,
 * so a second upload in the same test continues from what the first one left behind. Requests can
 * arrive in parallel, which is why the server's state sits behind one mutex.
 */
#include <algorithm>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include "core/runtime.hpp"
#include "s3/s3_client.hpp"
#include "test_support.hpp"
#include "transfer/download.hpp"
#include "transfer/multipart_upload.hpp"
#include "transfer/upload.hpp"
#include "transfer_fake_host.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A scripted S3 service for one object: multipart uploads, PutObject with its
// conditions, HEAD and GET. Request bodies are read and counted, not kept.
class FakeS3 final : public s3::http::Transport {
public:
    // One request as the server saw it. The part stays 0 when the query has no partNumber, and
    // that is how part uploads are told from plain PutObject calls.
    struct Seen {
        std::string method;
        std::string query;
        int part = 0;
        std::uint64_t bytes = 0;
        s3::http::Headers headers;
    };

    // Reads the body to its end, lets respond() choose the answer, logs the request and then feeds
    // the sink. The body is read before any lock is taken, so parallel parts do not wait for each
    // other. Reading it also drives the progress counting, which happens inside the body's reader.
    std::expected<void, s3::http::Failure> send(const s3::http::Request& request,
                                                const s3::http::ResponseSink& sink) override {
        const auto q = request.url.find('?');
        const std::string query = q == std::string::npos ? "" : request.url.substr(q + 1);
        Seen seen{request.method, query, 0, 0, request.headers};
        // 11 is the length of "partNumber="; stoi stops at the first character that is not a
        // digit, such as the & before the next parameter.
        if (const auto at = query.find("partNumber="); at != std::string::npos)
            seen.part = std::stoi(query.substr(at + 11));
        if (request.body) {
            auto reader = request.body->open();
            // A body that cannot be read ends the request here, so it is neither logged nor
            // counted as an attempt of its part.
            if (!reader) return std::unexpected(s3::http::Failure{s3::http::Failure::Kind::BodySource, reader.error()});
            std::vector<char> buffer(1 << 20);
            while (true) {
                auto got = (*reader)->read(buffer);
                if (!got) return std::unexpected(s3::http::Failure{s3::http::Failure::Kind::BodySource, got.error()});
                if (*got == 0) break;
                seen.bytes += *got;
            }
        }
        // respond() takes the mutex itself. It has to run before the lock below, since a
        // std::mutex must not be locked twice by the same thread.
        Answer answer = respond(seen);
        {
            std::lock_guard lock(mutex);
            log.push_back(std::move(seen));
        }
        // A head callback that answers false wants no body, and that is not a transport failure.
        if (sink.on_head && !sink.on_head(answer.status, answer.headers)) return {};
        if (!answer.body.empty() && sink.on_body) sink.on_body(answer.body);
        return {};
    }

    // Copies the matching entries under the lock, in the order they were logged, so the result
    // stays valid when a test clears the log.
    std::vector<Seen> requests(std::string_view method, bool parts_only = false) {
        std::lock_guard lock(mutex);
        std::vector<Seen> out;
        for (const auto& seen : log)
            if (seen.method == method && (!parts_only || seen.part > 0)) out.push_back(seen);
        return out;
    }

    // Status to answer for an attempt (1, 2, ...) of a part; 0 answers normally.
    std::function<int(int part, int attempt)> part_fault = [](int, int) { return 0; };
    // Part number, ETag and size in bytes. It is set by hand and does not follow the parts
    // actually received.
    std::vector<std::tuple<int, std::string, std::int64_t>> listed;  // what ListParts answers
    // Set by a test to stand for an earlier object, and by the server itself after a completed
    // multipart upload or an accepted PutObject.
    bool object_exists = false;
    bool acl_unsupported = false;
    bool upload_gone = false;
    std::string versioning;  // as GetBucketVersioning answers; RGW then refuses every PutObject If-Match
    // What HEAD reports, quotes included. A successful PUT does not change it.
    std::string current_etag = "\"done\"";
    std::string object_body;
    std::mutex mutex;
    std::vector<Seen> log;

private:
    struct Answer {
        int status = 200;
        s3::http::Headers headers;
        std::string body;
    };

    // The code goes into the XML body as S3 does it, because the client takes the error's name
    // from there and not from the status.
    static Answer error(int status, std::string_view code) {
        return {status, {}, "<Error><Code>" + std::string(code) + "</Code><Message>refused</Message></Error>"};
    }

    // The order of the branches matters: requests with a part number or an uploadId must be caught
    // before the plain PUT and GET of an object further down. The lock is held throughout, also
    // while part_fault runs, so that callback must not lock the mutex or call requests().
    Answer respond(const Seen& seen) {
        std::lock_guard lock(mutex);
        const auto has = [&](std::string_view name) { return seen.query.find(name) != std::string::npos; };
        const auto header = [&](std::string_view name) { return s3::http::find_header(seen.headers, name); };
        if (seen.method == "POST" && has("uploads"))
            return {200, {}, "<InitiateMultipartUploadResult><UploadId>up-1</UploadId></InitiateMultipartUploadResult>"};
        if (seen.method == "PUT" && seen.part > 0) {
            // Attempts are counted from 1 and carry on through later uploads of the same fixture;
            // clearing the log does not reset them.
            const int attempt = ++attempts_[seen.part];
            if (const int status = part_fault(seen.part, attempt); status != 0)
                return error(status, status == 503 ? "SlowDown" : "AccessDenied");
            return {200, {{"ETag", "\"etag-" + std::to_string(seen.part) + "\""}}, ""};
        }
        if (seen.method == "GET" && has("uploadId")) {
            if (upload_gone) return error(404, "NoSuchUpload");
            std::string xml = "<ListPartsResult><IsTruncated>false</IsTruncated>";
            for (const auto& [number, etag, size] : listed)
                xml += "<Part><PartNumber>" + std::to_string(number) + "</PartNumber><ETag>" + etag + "</ETag><Size>" +
                       std::to_string(size) + "</Size></Part>";
            return {200, {}, xml + "</ListPartsResult>"};
        }
        // Completes without looking at the request's conditions, so the server plays a service
        // that ignores If-None-Match here. Protection against overwriting must then come from the
        // uploader.
        if (seen.method == "POST" && has("uploadId")) {
            object_exists = true;
            return {200, {}, "<CompleteMultipartUploadResult><ETag>\"done\"</ETag></CompleteMultipartUploadResult>"};
        }
        if (seen.method == "DELETE") return {204, {}, ""};
        if (seen.method == "GET" && has("versioning"))
            return {200, {}, "<VersioningConfiguration><Status>" + versioning + "</Status></VersioningConfiguration>"};
        if (seen.method == "GET") return {200, {}, object_body};
        if (seen.method == "HEAD") {
            if (!object_exists) return {404, {}, ""};
            return {200, {{"Content-Length", std::to_string(stored_length)}, {"ETag", current_etag}}, ""};
        }
        if (seen.method == "PUT") {
            // Grants are checked before the conditions. An If-Match is refused whenever a
            // versioning status is set, whatever ETag it names, and accepted without comparison
            // when none is set.
            if (acl_unsupported && header("x-amz-grant-read")) return error(400, "AccessControlListNotSupported");
            if (object_exists && header("If-None-Match") == "*") return error(412, "PreconditionFailed");
            if (header("If-Match") && !versioning.empty()) return error(412, "PreconditionFailed");
            object_exists = true;
            return {200, {{"ETag", "\"put\""}}, ""};
        }
        return error(400, "Unexpected");
    }

    std::map<int, int> attempts_;

public:
    // The length HEAD reports. The fixture sets it to the size of the large file, whatever was
    // really sent.
    std::int64_t stored_length = 0;
};

// Holds what one upload needs: a temporary directory, a runtime, the fake host, the server and a
// client wired to that server. The server is shared with the client, so a test can change its
// behaviour between runs.
struct Fixture {
    Fixture() {
        s3::ClientConfig config;
        config.credentials = {"AK", "SK", std::nullopt};
        config.endpoint = "http://127.0.0.1:9000";
        config.path_style = true;
        config.retry.max_attempts = 1;  // one request per part attempt
        client.emplace(std::move(config), server, [](std::chrono::milliseconds) {});
    }

    // A sparse file: three parts of the plan (128, 128 and 44 MiB).
    transfer::StepJob large_job(bool resumable = true) {
        // The file is made on the first call only. resize_file extends it to 300 MiB without
        // writing the data, which keeps the test quick and light on disk.
        const auto path = dir / "large.bin";
        if (!fs::exists(path)) {
            test::write_file(path, "");
            fs::resize_file(path, size);
        }
        server->stored_length = static_cast<std::int64_t>(size);
        transfer::StepJob job;
        job.id = "job-1";
        job.bucket = "b";
        job.key = "large.bin";
        job.local_path = path;
        job.total_bytes = size;
        job.resumable = resumable;
        return job;
    }

    // Blocks until the upload has ended, so a test can inspect server and host right after it.
    // State saved in the host by one call is there for the next.
    AppResult<void> upload(const transfer::StepJob& job) {
        return runtime.block_on(transfer::manager::upload_file(host, *client, job, "application/octet-stream"));
    }

    static constexpr std::uint64_t size = 300ull * 1'048'576;
    test::TempDir dir;
    runtime::Runtime runtime{2, 8};
    // Takes the runtime by reference, and members are built in the order they are declared, so it
    // has to stay below it.
    test::FakeHost host{runtime};
    std::shared_ptr<FakeS3> server = std::make_shared<FakeS3>();
    // Optional because the configuration is filled in by the constructor's body, after the members
    // have been built.
    std::optional<s3::Client> client;
};

// Sorted because parallel parts reach the log in no fixed order. Repeats are kept: {1, 2, 2, 3}
// means part 2 was sent twice.
std::vector<int> part_numbers(const std::vector<FakeS3::Seen>& seen) {
    std::vector<int> out;
    for (const auto& s : seen) out.push_back(s.part);
    std::ranges::sort(out);
    return out;
}

}  // namespace

TEST(SinglePartUpload, OnlyCreatesTheObjectAndCountsItsBytes) {
    Fixture f;
    test::write_file(f.dir / "small.txt", "hello");
    auto job = f.large_job();
    job.local_path = f.dir / "small.txt";
    job.key = "small.txt";
    // With no size given, the 5 bytes expected below must come from the file itself.
    job.total_bytes = 0;
    ASSERT_TRUE(f.upload(job));
    EXPECT_EQ(f.host.total, 5u);
    EXPECT_EQ(f.host.processed, 5u);
    auto puts = f.server->requests("PUT");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(s3::http::find_header(puts[0].headers, "If-None-Match"), "*");
    EXPECT_EQ(s3::http::find_header(puts[0].headers, "If-Match"), std::nullopt);

    // The object exists now: a second plain upload is refused before it sends anything.
    EXPECT_EQ(f.upload(job).error().display(),
              "S3 error: An object already exists at s3://b/small.txt and was not replaced.");
    EXPECT_EQ(f.server->requests("PUT").size(), 1u);

    // The object still exists on the server, yet the error names the source: the local file is
    // checked first.
    job.local_path = f.dir.path();
    EXPECT_EQ(f.upload(job).error().display(), "IO error: Upload source '" + f.dir.path().string() +
                                                    "' is not a regular file");
}

TEST(SinglePartUpload, AReplaceRefusedInAVersionedBucketIsSentAgainOnlyWhileItLosesNothing) {
    struct Case {
        std::string versioning, current_etag;
        bool sent_again;
    } cases[] = {
        {"Enabled", "\"done\"", true},    // unchanged, and the replaced object stays as an older version
        {"Enabled", "\"newer\"", false},  // someone else wrote it meanwhile
        {"Suspended", "\"done\"", false}, // the replaced object would be gone
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.versioning + " " + c.current_etag);
        Fixture f;
        // The server refuses the first PUT in all three cases, since a versioning status is set.
        // What differs is whether the uploader may then send it again without the condition.
        f.server->object_exists = true;
        f.server->versioning = c.versioning;
        f.server->current_etag = c.current_etag;
        test::write_file(f.dir / "a.txt", "abc");
        auto job = f.large_job();
        job.local_path = f.dir / "a.txt";
        // Naming the ETag to be replaced turns the job into a replace; without it the existing
        // object would stop the upload. It has no quotes while the server's has, so the comparison
        // must ignore them.
        job.expected_etag = "done";
        EXPECT_EQ(static_cast<bool>(f.upload(job)), c.sent_again);
        const auto puts = f.server->requests("PUT");
        ASSERT_EQ(puts.size(), c.sent_again ? 2u : 1u);
        EXPECT_EQ(s3::http::find_header(puts[0].headers, "If-Match"), "done");
        // The second PUT must leave the condition out, because this server would refuse it again.
        if (c.sent_again) EXPECT_EQ(s3::http::find_header(puts[1].headers, "If-Match"), std::nullopt);
    }
}

TEST(SinglePartUpload, GrantsTheServiceDoesNotSupportAreDroppedOnce) {
    Fixture f;
    // Refuses a PUT with a read grant, so the upload can succeed only if it is repeated without
    // that header.
    f.server->acl_unsupported = true;
    test::write_file(f.dir / "a.txt", "abc");
    auto job = f.large_job();
    job.local_path = f.dir / "a.txt";
    s3::ObjectSettings settings;
    settings.content_type = "text/plain";
    settings.grants.read = "uri=\"http://acs.amazonaws.com/groups/global/AllUsers\"";
    ASSERT_TRUE(f.runtime.block_on(transfer::manager::upload_prepared(f.host, *f.client, job, "x", settings)));
    const auto puts = f.server->requests("PUT");
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_TRUE(s3::http::find_header(puts[0].headers, "x-amz-grant-read"));
    EXPECT_FALSE(s3::http::find_header(puts[1].headers, "x-amz-grant-read"));
    // Dropping the grants must leave the other settings in place.
    EXPECT_EQ(s3::http::find_header(puts[1].headers, "Content-Type"), "text/plain");
}

TEST(MultipartUpload, ATransientPartFailureIsRetriedAndTheUploadCompletesConditionally) {
    Fixture f;
    // Part 2 fails once with 503 and is accepted on its second attempt.
    f.server->part_fault = [](int part, int attempt) { return part == 2 && attempt == 1 ? 503 : 0; };
    const auto job = f.large_job();
    ASSERT_TRUE(f.upload(job));
    EXPECT_EQ(part_numbers(f.server->requests("PUT", true)), (std::vector<int>{1, 2, 2, 3}));
    // The one retry is preceded by a pause of 1 s, noted by the host.
    EXPECT_EQ(f.host.pauses, std::vector<std::chrono::seconds>{1s});
    const auto completes = f.server->requests("POST");
    ASSERT_EQ(completes.size(), 2u);  // create, complete
    EXPECT_EQ(s3::http::find_header(completes[1].headers, "If-None-Match"), "*");
    // Once the upload is complete, there must be nothing left to resume.
    EXPECT_EQ(f.host.saved, std::nullopt);
    EXPECT_EQ(job.progress->snapshot().processed, Fixture::size);  // the failed attempt is not counted twice
    EXPECT_TRUE(f.server->requests("DELETE").empty());
}

TEST(MultipartUpload, APartThatKeepsFailingKeepsTheUploadAndTheNextRunSendsOnlyMissingParts) {
    Fixture f;
    f.host.parts = 1;  // in order: part 1 is stored, part 2 gives up, part 3 is never started
    f.server->part_fault = [](int part, int) { return part == 2 ? 503 : 0; };
    auto job = f.large_job();
    const auto failed = f.upload(job);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(),
              "S3 error: Multipart upload failed at part 2 of 3 for s3://b/large.bin: service error: SlowDown: refused "
              "(status 503) 1 of 3 parts are uploaded; retry to continue from there.");
    // Five attempts have four pauses between them, doubling from 1 to 8 s. The PUT list below
    // shows the same: part 1 once and part 2 five times.
    EXPECT_EQ(f.host.pauses, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s}));
    EXPECT_EQ(part_numbers(f.server->requests("PUT", true)), (std::vector<int>{1, 2, 2, 2, 2, 2}));
    // No abort is sent, since that would discard the stored part that the saved state refers to.
    EXPECT_TRUE(f.server->requests("DELETE").empty());
    ASSERT_TRUE(f.host.saved);
    EXPECT_EQ(f.host.saved->upload_id, "up-1");
    EXPECT_EQ(f.host.saved->completed, (std::vector<transfer::UploadedPart>{{1, "\"etag-1\""}}));

    // The retry lists the stored parts; a listed part of the wrong size is sent again.
    f.server->log.clear();
    f.server->part_fault = [](int, int) { return 0; };
    // Part 1 has its full 128 MiB and counts as stored. Part 3 should have 44 MiB but is listed
    // with 5 bytes, and part 2 is not listed, so 2 and 3 are sent.
    f.server->listed = {{1, "\"etag-1\"", 134'217'728}, {3, "\"etag-3\"", 5}};
    ASSERT_TRUE(f.upload(job));
    // The single GET is the listing of the stored parts.
    EXPECT_EQ(f.server->requests("GET").size(), 1u);
    EXPECT_EQ(part_numbers(f.server->requests("PUT", true)), (std::vector<int>{2, 3}));
    EXPECT_EQ(f.server->requests("POST").size(), 1u);  // no new upload: only the completion
}

TEST(MultipartUpload, ARefusedPartOrAChangedFileAbortsTheUpload) {
    Fixture f;
    // A 403 is not worth repeating, unlike the 503 above: no pause follows, the upload is aborted
    // and its state dropped.
    f.server->part_fault = [](int part, int) { return part == 1 ? 403 : 0; };
    auto job = f.large_job();
    EXPECT_TRUE(f.upload(job).error().display().starts_with(
        "S3 error: Multipart upload failed at part 1 of 3 for s3://b/large.bin: service error: AccessDenied"));
    EXPECT_TRUE(f.host.pauses.empty());
    EXPECT_EQ(f.server->requests("DELETE").size(), 1u);
    EXPECT_EQ(f.host.saved, std::nullopt);

    // Saved state of a file that changed since: that upload is aborted and a new one sent whole.
    f.server->log.clear();
    f.server->part_fault = [](int, int) { return 0; };
    // Part size and total size fit the file, but the modification time of 1 ms cannot match one
    // written during this test. That alone makes the saved upload unusable.
    f.host.saved = transfer::MultipartResume{"old-upload", 134'217'728, Fixture::size, 1, {{1, "\"e\""}}};
    ASSERT_TRUE(f.upload(job));
    const auto deletes = f.server->requests("DELETE");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_NE(deletes[0].query.find("uploadId=old-upload"), std::string::npos);
    EXPECT_EQ(part_numbers(f.server->requests("PUT", true)), (std::vector<int>{1, 2, 3}));

    // A saved upload the service no longer knows starts again too, instead of failing.
    f.server->log.clear();
    // The upload just above completed and set this to true; left so, the next run would be refused
    // before its first byte.
    f.server->object_exists = false;
    f.server->upload_gone = true;
    // Uses the file's real modification time, so the saved state fits and the restart can come
    // only from the service answering NoSuchUpload.
    f.host.saved = transfer::MultipartResume{"gone-upload", 134'217'728, Fixture::size,
                                             transfer::manager::modified_ms([&] {
                                                 // The keyword struct is needed, because the function
                                                 // of the same name hides the type.
                                                 struct stat info {};
                                                 ::stat(job.local_path.c_str(), &info);
                                                 return info;
                                             }()),
                                             {{1, "\"e\""}}};
    ASSERT_TRUE(f.upload(job));
    EXPECT_EQ(std::ranges::count_if(f.server->requests("GET"),
                                    [](const auto& seen) { return seen.query.find("uploadId") != std::string::npos; }),
              1);
    // Part 1 is sent again although the saved state lists it, since it belonged to the upload that
    // is gone.
    EXPECT_EQ(part_numbers(f.server->requests("PUT", true)), (std::vector<int>{1, 2, 3}));
}

TEST(MultipartUpload, NeverCompletesOverAnObjectThatAppearedMeanwhile) {
    Fixture f;
    // Stored by someone else after the check before the first byte, on a service that would
    // ignore the completion's condition.
    f.host.after_part = [&] {
        // Other parts may be in respond() at this moment, which reads and writes the same flag.
        std::lock_guard lock(f.server->mutex);
        f.server->object_exists = true;
    };
    auto job = f.large_job();
    EXPECT_EQ(f.upload(job).error().display(),
              "S3 error: Could not complete multipart upload for s3://b/large.bin: an object of this name was stored "
              "while the parts were uploading; nothing was replaced.");
    EXPECT_EQ(f.server->requests("POST").size(), 1u);  // created, never completed
    // The parts are of no use once the name is taken, so the upload is aborted rather than kept
    // for a retry.
    EXPECT_EQ(f.server->requests("DELETE").size(), 1u);
}

TEST(MultipartUpload, CancellingAbortsTheUpload) {
    Fixture f;
    auto job = f.large_job();
    // Cancels from inside a part request and returns 0, so the part itself is answered as a
    // success. The upload has to notice the cancellation by itself, not through a failed request.
    f.server->part_fault = [&](int, int) {
        job.progress->cancel();
        f.host.running = false;
        return 0;
    };
    EXPECT_FALSE(f.upload(job));
    EXPECT_EQ(f.server->requests("DELETE").size(), 1u);
    // Unlike a part that keeps failing, a cancelled upload leaves nothing to resume.
    EXPECT_EQ(f.host.saved, std::nullopt);
    EXPECT_EQ(f.server->requests("POST").size(), 1u);  // created, never completed
}

TEST(MultipartUpload, StoredObjectCheck) {
    using Head = std::optional<s3::Result<s3::ObjectHead>>;
    // Wraps a length as a successful HEAD. Head has three outcomes: no answer at all, an error, or
    // a head whose length may be absent.
    const auto head_of = [](std::optional<std::int64_t> length) { return Head(s3::ObjectHead{.content_length = length}); };
    EXPECT_TRUE(transfer::manager::check_stored("b", "k", 10, head_of(10)));
    EXPECT_TRUE(transfer::manager::check_stored("b", "k", 10, head_of(std::nullopt)));
    EXPECT_TRUE(transfer::manager::check_stored("b", "k", 10, Head()));  // no answer: only logged
    // A 500 says nothing about the object, so the upload still counts as stored. A 404 or a
    // different length, as below, is evidence against it.
    EXPECT_TRUE(transfer::manager::check_stored("b", "k", 10, Head(std::unexpected(s3::Error::service(500, "", "")))));
    EXPECT_EQ(transfer::manager::check_stored("b", "k", 10, head_of(9)).error().display(),
              "S3 error: S3 accepted the upload, but s3://b/k holds 9 bytes instead of 10. Upload it again.");
    EXPECT_EQ(transfer::manager::check_stored("b", "k", 10, Head(std::unexpected(s3::Error::service(404, "", ""))))
                  .error()
                  .display(),
              "S3 error: S3 accepted the upload, but s3://b/k is not in the bucket. Upload it again; if this repeats, "
              "check the bucket's lifecycle rules and the storage service.");
}

TEST(DownloadStep, CommitsACompleteBodyPacedToTheLimit) {
    Fixture f;
    f.server->object_body = std::string(1'048'576, 'd');
    auto job = f.large_job();
    job.total_bytes = 0;
    // 1 MiB at 1 MiB per second takes about a second; the check for 900 ms leaves some slack.
    job.bandwidth_limit = 1'048'576;
    std::shared_ptr<const transfer::download::DownloadDestination> destination =
        std::make_shared<transfer::download::DownloadDestination>(
            transfer::download::DownloadDestination::from_path(f.dir / "got.bin", false).value());
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(f.runtime.block_on(transfer::manager::download_object(f.host, *f.client, job, destination, false)));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
    EXPECT_EQ(fs::file_size(f.dir / "got.bin"), 1'048'576u);
    EXPECT_EQ(f.host.total, 1'048'576u);

    // The file exists now; a cancelled job commits nothing and leaves no .part file.
    EXPECT_EQ(f.runtime.block_on(transfer::manager::download_object(f.host, *f.client, job, destination, false))
                  .error()
                  .error.display(),
              "IO error: The download destination already exists");
    // A new name, so the failure below cannot come from the file that already exists.
    auto other = std::make_shared<transfer::download::DownloadDestination>(
        transfer::download::DownloadDestination::from_path(f.dir / "cancelled.bin", false).value());
    job.progress->cancel();
    f.host.running = false;
    EXPECT_FALSE(f.runtime.block_on(transfer::manager::download_object(f.host, *f.client, job, other, false)));
    // large.bin is the fixture's own file. Neither cancelled.bin nor a partial file may be listed.
    EXPECT_EQ(test::names_in(f.dir.path()), (std::vector<std::string>{"got.bin", "large.bin"}));

    // The job is still cancelled here, but the missing destination is what gets reported, so it is
    // checked first.
    const std::shared_ptr<const transfer::download::DownloadDestination> none;
    EXPECT_EQ(f.runtime.block_on(transfer::manager::download_object(f.host, *f.client, job, none, false))
                  .error()
                  .error.display(),
              "IO error: Missing download destination. Queue the download again.");
}
