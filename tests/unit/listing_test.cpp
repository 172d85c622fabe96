/*
 * Drives the recursive listing through a fake transport, so that page sizes, tokens and failures
 * can be scripted without a network. Responders receive the request's index from zero and answer
 * with generated XML pages, and the fixture blocks on the result. The tests then check the outcome
 * together with the number of requests sent, which shows where the listing stopped. Covered are
 * the largest accepted listing, each limit, broken pagination, the normal end and the time limit.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "s3/listing.hpp"
#include "s3_fake_transport.hpp"

namespace {

using namespace std::chrono_literals;
using Reply = test::FakeTransport::Reply;

// The defaults describe an empty last page. The truncation flag and the token are set
// independently, so a test can also build contradictory pages, such as a truncated one without a
// token.
struct Page {
    int objects = 0;
    bool truncated = false;
    std::optional<std::string> token;  // NextContinuationToken
    // False leaves the IsTruncated element out altogether, which is not the same answer as one
    // saying false.
    bool truncation_mark = true;
};

// A ListObjectsV2 answer with generated keys, numbered on from `first`.
Reply page_reply(const Page& page, int first = 0) {
    std::string body = "<ListBucketResult>";
    if (page.truncation_mark) body += std::string("<IsTruncated>") + (page.truncated ? "true" : "false") + "</IsTruncated>";
    if (page.token) body += "<NextContinuationToken>" + *page.token + "</NextContinuationToken>";
    // Numbering on from the caller's start keeps keys distinct across pages: the third page of
    // 1,000 begins at k2000.
    for (int i = 0; i < page.objects; ++i)
        body += "<Contents><Key>p/k" + std::to_string(first + i) + "</Key><Size>1</Size></Contents>";
    body += "</ListBucketResult>";
    return {200, {}, std::move(body), std::nullopt};
}

// The client is built from the transport, so the transport must be declared before it. Destruction
// runs the other way, and the runtime goes first. Each case makes its own fixture, so the request
// index and the list of sent requests start from nothing.
struct Listing {
    std::shared_ptr<test::FakeTransport> transport = std::make_shared<test::FakeTransport>();
    s3::Client client = test::fake_client(transport);
    runtime::Runtime runtime{1, 2};

    AppResult<std::vector<s3::Object>> run(std::string prefix = "p/",
                                           std::chrono::steady_clock::duration limit = s3::listing::time_limit) {
        return runtime.block_on(s3::listing::list_recursive(runtime, client, "b", std::move(prefix), limit));
    }
};

// Pages of `size` objects, truncated with fresh tokens up to page `last` (from 0).
std::function<Reply(const s3::http::Request&, std::size_t)> pages(int size, std::size_t last) {
    // Captures by value because the responder outlives this call. The last page still carries a
    // token, so a listing that followed tokens without looking at the truncation flag would ask
    // for one page too many.
    return [=](const s3::http::Request&, std::size_t n) {
        return page_reply({size, n < last, "t" + std::to_string(n)}, static_cast<int>(n) * size);
    };
}

TEST(RecursiveListing, HundredFullPagesAreTheMostItTakes) {
    Listing l;
    // Requests 0 to 99 bring 1,000 objects each, which meets the page limit and the object limit
    // exactly. Both limits are therefore inclusive.
    l.transport->respond = pages(1'000, 99);
    auto listed = l.run();
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_EQ(listed->size(), 100'000u);
    EXPECT_EQ(listed->front().key, "p/k0");
    EXPECT_EQ(listed->back().key, "p/k99999");
    ASSERT_EQ(l.transport->sent.size(), 100u);
    const auto& first = l.transport->sent.front().request.url;
    EXPECT_NE(first.find("list-type=2"), std::string::npos) << first;
    EXPECT_NE(first.find("max-keys=1000"), std::string::npos) << first;
    EXPECT_NE(first.find("prefix=p%2F"), std::string::npos) << first;
    EXPECT_EQ(first.find("continuation-token"), std::string::npos) << first;
    // A delimiter would make S3 fold deeper keys into common prefixes, and a recursive listing
    // would miss them.
    EXPECT_EQ(first.find("delimiter"), std::string::npos) << first;
    // Request 42 must carry the token handed out by reply 41, so tokens are passed on one by one.
    EXPECT_NE(l.transport->sent[42].request.url.find("continuation-token=t41"), std::string::npos);
}

TEST(RecursiveListing, BoundsAndBrokenPaginationFailWithoutPartialResults) {
    struct Case {
        std::string name;
        std::function<Reply(const s3::http::Request&, std::size_t)> respond;
        AppError expected;
        std::size_t requests;
    };
    const AppError too_many_pages = AppError::config("Folder exceeds 100 listing pages. Select a smaller prefix.");
    const AppError too_many_objects = AppError::config("Folder exceeds 100,000 objects. Select a smaller prefix.");
    const AppError too_many_key_bytes = AppError::config("Folder keys exceed 32 MiB in total. Select a smaller prefix.");
    // The last number in each case is how many requests may go out before the failure. In the
    // first case 100 pages of 10 make just 1,000 objects, so the page limit alone can be what
    // fails.
    const std::vector<Case> cases{
        {"short pages still truncated on the 100th", pages(10, 1'000), too_many_pages, 100},
        {"the last page pushes past 100,000",
         [](const s3::http::Request&, std::size_t n) {
             // The sum is 100,001, one past the limit. The second page is not truncated, so the
             // limit is also applied to a page that would have ended the listing.
             return n == 0 ? page_reply({50'000, true, "t0"}) : page_reply({50'001, false, std::nullopt}, 50'000);
         },
         too_many_objects, 2},
        {"a key of 1,025 bytes",
         [](const s3::http::Request&, std::size_t) {
             // One byte past the longest key accepted. The page is otherwise complete and final,
             // so the key length alone causes the failure.
             return Reply{200, {}, "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>" +
                                       std::string(1'025, 'k') + "</Key><Size>1</Size></Contents></ListBucketResult>",
                          std::nullopt};
         },
         AppError::s3("The listing holds a key longer than 1,024 bytes, which S3 never stores; nothing was done."), 1},
        {"keys of 1,024 bytes past 32 MiB in all",
         [](const s3::http::Request&, std::size_t n) {
             std::string body = "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>t" +
                                std::to_string(n) + "</NextContinuationToken>";
             // A page holds 1,000 × 1,024 = 1,024,000 key bytes. After 32 pages that is
             // 32,768,000, still under 32 MiB (33,554,432); the 33rd brings 33,792,000 and fails.
             // Keys repeat here, and repeats count towards the total.
             for (int i = 0; i < 1'000; ++i)
                 body += "<Contents><Key>" + std::string(1'024, static_cast<char>('a' + i % 26)) +
                         "</Key><Size>1</Size></Contents>";
             return Reply{200, {}, body + "</ListBucketResult>", std::nullopt};
         },
         too_many_key_bytes, 33},
        {"truncated without a token",
         [](const s3::http::Request&, std::size_t) { return page_reply({3, true, std::nullopt}); },
         AppError::s3("Incomplete listing: missing continuation token"), 1},
        {"truncated with an empty token",
         [](const s3::http::Request&, std::size_t n) { return page_reply({3, true, n == 0 ? "a" : ""}); },
         AppError::s3("Incomplete listing: missing continuation token"), 2},
        {"a token used before",
         [](const s3::http::Request&, std::size_t n) { return page_reply({3, true, "t" + std::to_string(n % 2)}); },
         AppError::s3("Incomplete listing: repeated continuation token"), 3},
        {"a failed request",
         [](const s3::http::Request&, std::size_t) {
             return Reply{403, {}, "<Error><Code>AccessDenied</Code><Message>no</Message></Error>", std::nullopt};
         },
         AppError::s3("service error"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Listing l;
        l.transport->respond = c.respond;
        auto listed = l.run();
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error(), c.expected) << listed.error().display();
        // For the reused token the replies carry t0, t1 and t0 again, so the third one fails
        // although it differs from the token just before it. A check against the previous token
        // alone would run on.
        EXPECT_EQ(l.transport->sent.size(), c.requests);
    }
}

TEST(RecursiveListing, LastPageEndsTheListingWithOrWithoutItsMark) {
    // A missing IsTruncated must count as the end, just like an explicit false.
    for (bool mark : {true, false}) {
        SCOPED_TRACE(mark ? "IsTruncated false" : "no IsTruncated");
        Listing l;
        l.transport->replies.push_back(page_reply({2, true, "t0"}));
        l.transport->replies.push_back(page_reply({1, false, std::nullopt, mark}, 2));
        auto listed = l.run("");
        ASSERT_TRUE(listed) << listed.error().display();
        EXPECT_EQ(listed->size(), 3u);
        EXPECT_EQ(l.transport->sent.size(), 2u);
    }
    Listing empty;
    // A folder without objects is a success with an empty list, not an error.
    empty.transport->replies.push_back(page_reply({0, false, std::nullopt}));
    auto listed = empty.run();
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    EXPECT_EQ(empty.transport->sent.size(), 1u);
}

TEST(RecursiveListing, TimeLimitEndsAListingThatIsStillSucceeding) {
    Listing l;
    // Shared with the responder, which the transport holds and may still be running after the
    // listing has been given up.
    auto answered = std::make_shared<std::atomic<int>>(0);
    l.transport->respond = [answered](const s3::http::Request&, std::size_t n) {
        // At 20 ms an answer, about seven fit into the 150 ms limit. Each one succeeds with a
        // fresh token, so neither a failure nor broken pagination can end this listing first.
        std::this_thread::sleep_for(20ms);
        ++*answered;
        return page_reply({1, true, "t" + std::to_string(n)});
    };
    auto listed = l.run("p/", 150ms);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), AppError::s3("Folder listing timed out; nothing was queued or changed."));
    // The abandoned listing stops sending instead of running on in the background.
    std::this_thread::sleep_for(300ms);
    // The pause before this lets a request already under way finish. The next 200 ms would be long
    // enough for about ten more answers, so an unchanged count means that sending has stopped.
    const int after = answered->load();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(answered->load(), after);
    // Fewer than 100 answers shows that the time limit, and not the page limit, ended it.
    EXPECT_LT(after, 100);
}

}  // namespace
