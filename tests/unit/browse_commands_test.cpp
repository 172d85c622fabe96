/*
 * Tests the helpers behind the browsing commands: error texts, ACL grants carried over by a copy,
 * bucket policy parsing, the object search and the region probes. Most cases feed hand-built
 * answers to a helper and compare the result or the exact text shown to the user. Only the region
 * probes need a runtime and a client, whose transport is replaced by one that answers from memory
 * and records how many requests overlap.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commands/bucket_management.hpp"
#include "commands/buckets.hpp"
#include "commands/objects.hpp"
#include "commands/operations.hpp"
#include "core/runtime.hpp"

namespace bucket_management = commands::bucket_management;
namespace objects = commands::objects;
namespace operations = commands::operations;

namespace {

// Sets only the identifier named by `field`, independent of `type`, so that a test can build a
// grantee whose identifier does not fit its type.
s3::Grant grant(std::string type, std::string field, std::string value, std::string permission) {
    s3::Grantee grantee;
    grantee.type = std::move(type);
    if (field == "id") grantee.id = value;
    if (field == "uri") grantee.uri = value;
    if (field == "email") grantee.email_address = value;
    return s3::Grant{grantee, std::move(permission)};
}

s3::Object object(std::string key, std::int64_t size = 1) { return s3::Object{std::move(key), {}, {}, size}; }

// n objects named "{stem}{i}", in one page that says whether more follow.
s3::ListObjectsV2Output page_of(std::size_t n, std::string_view stem, bool truncated) {
    s3::ListObjectsV2Output page;
    for (std::size_t i = 0; i < n; ++i) page.contents.push_back(object(std::string(stem) + std::to_string(i)));
    page.is_truncated = truncated;
    // The token is set on the last page too, so the search has to go by `is_truncated` alone.
    page.next_continuation_token = "t";
    return page;
}

}  // namespace

TEST(BrowseHelpers, ErrorTextsOfFailedRequests) {
    EXPECT_EQ(operations::s3_error_message(s3::Error::service(404, "NoSuchKey", "The key is gone")),
              "NoSuchKey: The key is gone");
    EXPECT_EQ(operations::s3_error_message(s3::Error::service(500, "", "")), "S3Error: Request failed");
    EXPECT_EQ(operations::s3_error_message(s3::Error(s3::Error::Kind::Timeout, "slow")), "request has timed out");
    // Only the code for unsupported ACLs gets its own text; another code, as in the check below,
    // keeps the usual "code: message" form.
    EXPECT_EQ(operations::map_acl_error(s3::Error::service(400, "AccessControlListNotSupported", "no")).text(),
              "ACL permissions are not supported for this bucket or provider. The bucket may use Object Ownership with "
              "ACLs disabled.");
    EXPECT_EQ(operations::map_acl_error(s3::Error::service(400, "NoSuchKey", "gone")).text(), "NoSuchKey: gone");

    s3::DeleteObjectsOutput answer;
    // One entry with a code and one without: the missing code is shown as "Unknown". An answer
    // without errors counts as success.
    answer.errors.push_back({"a", {}, "AccessDenied", "Access Denied"});
    answer.errors.push_back({"b", {}, {}, "locked"});
    EXPECT_EQ(operations::validate_delete_result("bk", answer).error().display(),
              "S3 error: Failed to delete some objects in bucket 'bk': a (AccessDenied: Access Denied), "
              "b (Unknown: locked)");
    EXPECT_TRUE(operations::validate_delete_result("bk", {}));
    const auto request = operations::build_delete_request("bk", {"x", "y/z"});
    ASSERT_EQ(request.objects.size(), 2u);
    EXPECT_EQ(request.objects[1].key, "y/z");
    EXPECT_FALSE(request.objects[1].version_id);
    EXPECT_FALSE(request.quiet);
}

// The grant without a grantee is left out and the three others are sorted by permission. Quotes
// and backslashes in an id are escaped, as the header value puts the id in quotes: a"b\c becomes
// id="a\"b\\c". A permission nobody holds gives no header.
TEST(BrowseHelpers, AclGrantHeadersKeepOnlyWhatACopyCanCarry) {
    s3::AccessControlPolicy acl;
    acl.grants = {grant("CanonicalUser", "id", R"(a"b\c)", "FULL_CONTROL"),
                  grant("Group", "uri", "http://acs.amazonaws.com/groups/global/AllUsers", "READ"),
                  grant("AmazonCustomerByEmail", "email", "x@example.com", "READ"),
                  s3::Grant{std::nullopt, std::string("READ")}};
    const auto headers = operations::copy_acl_headers(acl);
    ASSERT_TRUE(headers) << headers.error().display();
    EXPECT_EQ(headers->full_control, std::vector<std::string>{R"(id="a\"b\\c")"});
    const auto grants = operations::to_grants(*headers);
    EXPECT_EQ(grants.read, R"(uri="http://acs.amazonaws.com/groups/global/AllUsers", emailAddress="x@example.com")");
    EXPECT_FALSE(grants.write_acp);

    const struct {
        s3::Grant grant;
        std::string refusal;
    } refused[] = {
        {grant("CanonicalUser", "id", "a\tb", "READ"), "Object ACL contains an invalid control character"},
        {grant("CanonicalUser", "id", "a\u0085b", "READ"), "Object ACL contains an invalid control character"},
        {grant("CanonicalUser", "id", "a", "WRITE"), "Cannot safely preserve unsupported object ACL permission 'WRITE'"},
        {grant("CanonicalUser", "uri", "a", "READ"), "Object ACL canonical user is missing its ID"},
        {grant("Group", "id", "a", "READ"), "Object ACL group grantee is missing its URI"},
        {grant("AmazonCustomerByEmail", "id", "a", "READ"), "Object ACL email grantee is missing its address"},
        {grant("Robot", "id", "a", "READ"), "Cannot safely preserve unsupported ACL grantee type 'Robot'"},
    };
    // Each bad grant stands next to a good one, so the whole conversion must fail rather than drop
    // the bad grant and copy a narrower ACL.
    for (const auto& [bad, refusal] : refused) {
        SCOPED_TRACE(refusal);
        s3::AccessControlPolicy mixed;
        mixed.grants = {grant("CanonicalUser", "id", "ok", "READ"), bad};
        const auto result = operations::copy_acl_headers(mixed);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), "Invalid content: " + refusal);
    }
}

TEST(BrowseHelpers, PolicyTextRule) {
    // The JSON around the filler takes 8 characters, 6 before and 2 after, so the text is exactly
    // 20480 bytes long, the largest size accepted. One trailing space, meaningless as JSON, is
    // already too much: the limit applies to the text as given.
    const std::string padded = R"({"a":")" + std::string(20480 - 8, 'x') + R"("})";
    ASSERT_EQ(padded.size(), 20480u);
    EXPECT_TRUE(bucket_management::parse_policy(padded));
    EXPECT_EQ(bucket_management::parse_policy(padded + " ").error().text(), "Bucket policies must be at most 20 KB.");
    EXPECT_TRUE(bucket_management::parse_policy(" ").error().text().starts_with("Invalid policy JSON: "));
    EXPECT_TRUE(bucket_management::parse_policy("{} x").error().text().starts_with("Invalid policy JSON: "));
    EXPECT_EQ(bucket_management::parse_policy("[]").error().text(), "A bucket policy must be a JSON object.");
    // A lenient reader would keep one statement and silently drop the other.
    EXPECT_EQ(bucket_management::parse_policy(R"({"Statement":[{"Effect":"Deny"}],"Statement":[]})").error().text(),
              "Invalid policy JSON: duplicate key `Statement`");

    // Dereferences both parse results, so it may only be given valid policies.
    const auto same = [](std::string_view a, std::string_view b) {
        return bucket_management::same_policy(*bucket_management::parse_policy(a),
                                              *bucket_management::parse_policy(b));
    };
    EXPECT_TRUE(same(R"({"b":[1,{"c":true}],"a":"x"})", R"({ "a": "x", "b": [1, {"c": true}] })"));
    // Spacing and key order do not matter, but 1 and 1.0 differ, as do arrays in another order and
    // a null member compared with a missing one.
    EXPECT_FALSE(same(R"({"a":1})", R"({"a":1.0})"));
    EXPECT_FALSE(same(R"({"a":[1,2]})", R"({"a":[2,1]})"));
    EXPECT_FALSE(same(R"({"a":1})", R"({"a":1,"b":null})"));
    EXPECT_EQ(bucket_management::parse_policy(R"({"Version":"1", "Statement":[]})")->dump(),
              R"({"Statement":[],"Version":"1"})");
}

TEST(BrowseHelpers, SearchMatchesWithoutCaseAndStopsAtItsLimits) {
    {
        objects::SearchWalk walk("ÉTÉ");
        s3::ListObjectsV2Output page;
        page.contents = {object("photos/été.jpg"), object("photos/ete.jpg"), object("ÉTÉ/", 0), object("été/", 12)};
        // The match ignores case but not accents, so "ete" is not found. Of the two keys ending in
        // a slash, the empty one is left out as a folder marker while the one with 12 bytes is
        // kept. All four count as scanned.
        EXPECT_FALSE(walk.add_page(page));
        ASSERT_EQ(walk.result().objects.size(), 2u);
        EXPECT_EQ(walk.result().objects[1].key, "été/");
        EXPECT_EQ(walk.result().scanned_objects, 4u);
        EXPECT_FALSE(walk.stopped());
    }
    {  // Nothing matches in 250,000 objects: the walk gives up after 100 pages.
        objects::SearchWalk walk("zzz");
        // `add_page` returns true as long as the walk wants another page, so these loops end only
        // through the walk's own limits.
        while (walk.add_page(page_of(1000, "k", true))) {}
        EXPECT_EQ(walk.pages(), 100u);
        EXPECT_EQ(walk.result().scanned_objects, 100'000u);
        EXPECT_TRUE(walk.stopped());
    }
    {  // 15,000 matches: the 10,000th ends the walk mid-page.
        objects::SearchWalk walk("k");
        while (walk.add_page(page_of(1000, "k", true))) {}
        EXPECT_EQ(walk.result().objects.size(), 10'000u);
        EXPECT_EQ(walk.result().scanned_objects, 10'000u);
        EXPECT_TRUE(walk.stopped());
    }
    {  // Exactly 10,000 matches, the last on the last page: still marked as stopped.
        objects::SearchWalk walk("k");
        // Nine pages bring 9,000 matches and the tenth reaches 10,000. The walk cannot be told to
        // go on after that, so its result counts as cut off even though the listing ends there.
        for (int i = 0; i < 9; ++i) ASSERT_TRUE(walk.add_page(page_of(1000, "k", true)));
        EXPECT_FALSE(walk.add_page(page_of(1000, "k", false)));
        EXPECT_TRUE(walk.stopped());
    }
    {  // Exactly 100,000 examined and the listing complete: not truncated.
        objects::SearchWalk walk("zzz");
        // The hundredth page reaches the limit of examined objects, but it is also the last of the
        // listing, so nothing was missed.
        for (int i = 0; i < 99; ++i) ASSERT_TRUE(walk.add_page(page_of(1000, "k", true)));
        EXPECT_FALSE(walk.add_page(page_of(1000, "k", false)));
        EXPECT_FALSE(walk.stopped());
    }
}

namespace {

// Answers GetBucketLocation slowly, counting the requests in flight; bucket "b3" is refused.
class SlowLocations final : public s3::http::Transport {
public:
    std::atomic<int> in_flight{0};
    std::atomic<int> most{0};

    std::expected<void, s3::http::Failure> send(const s3::http::Request& request,
                                                const s3::http::ResponseSink& sink) override {
        const int now = ++in_flight;
        // Raises `most` to `now` unless another thread has already stored a higher value. A failed
        // exchange reloads `seen`, so the comparison is made again with the current maximum.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {}
        // Holds each request open long enough for the others to overlap with it; without the wait
        // the peak could stay below the limit.
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        --in_flight;
        const bool refused = request.url.find("/b3?") != std::string::npos;
        const auto bucket = request.url.substr(request.url.find(".test/") + 6);
        const std::string body =
            refused ? "<Error><Code>AccessDenied</Code></Error>"
                    : "<LocationConstraint>r-" + bucket.substr(0, bucket.find('?')) + "</LocationConstraint>";
        sink.on_head(refused ? 403 : 200, {});
        sink.on_body(body);
        // The refusal is an HTTP answer with status 403, not a transport failure, so the send
        // itself succeeds for b3 as well.
        return {};
    }
};

}  // namespace

// Twenty buckets are more than two rounds of eight, so the limit is really reached. The peak has
// to be exactly 8: more would break the limit, fewer would mean that the probes do not run side by
// side. The refused b3 gets the fallback region and does not disturb the order of the others.
TEST(BrowseHelpers, RegionProbesRunEightAtATimeInListOrder) {
    runtime::Runtime runtime(4, 16);
    auto transport = std::make_shared<SlowLocations>();
    s3::ClientConfig config;
    config.endpoint = "http://s3.test";
    config.path_style = true;
    const s3::Client client(config, transport);
    std::vector<s3::client::BucketInfo> buckets;
    for (int i = 0; i < 20; ++i) {
        s3::client::BucketInfo bucket;
        bucket.name = "b" + std::to_string(i);
        buckets.push_back(bucket);
    }

    const auto regions = runtime.block_on(commands::buckets::probe_regions(runtime, client, buckets, "fallback"));
    ASSERT_EQ(regions.size(), 20u);
    EXPECT_EQ(regions[0], "r-b0");
    EXPECT_EQ(regions[3], "fallback");
    EXPECT_EQ(regions[19], "r-b19");
    EXPECT_EQ(transport->most.load(), 8);
    runtime.shutdown();
}
