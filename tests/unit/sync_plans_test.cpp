/*
 * Checks how a previewed sync plan is stored, then taken once to be carried out, and when a remote
 * object counts as unchanged. Times are passed in as offsets from t0, so expiry is tested without
 * waiting. Plans share one map per test, and the order of the calls matters because a successful
 * take removes its plan.
 */
#include <gtest/gtest.h>

#include "commands/sync.hpp"

using namespace commands::sync;
using Clock = std::chrono::steady_clock;

namespace {

Plan plan_at(Clock::time_point created, std::uint64_t changed = 0, std::string profile = "p") {
    Plan plan;
    plan.profile_id = std::move(profile);
    plan.bucket = "b";
    plan.preview.changed_files = changed;
    plan.created = created;
    return plan;
}

std::string taken(PlanMap& plans, const std::string& id, bool replace, Clock::time_point now, std::string profile = "p") {
    auto plan = take_plan(plans, id, profile, replace, now);
    return plan ? "taken" : plan.error().display();
}

TEST(SyncPlans, ExpiryConfirmationAndSingleUse) {
    const auto t0 = Clock::now();
    PlanMap plans;
    store_plan(plans, "a", plan_at(t0), t0);
    // Exactly 900 s is already too old, and 899.999 s is not. The refused takes leave the plan in
    // the map, which is why the third one still succeeds.
    EXPECT_EQ(taken(plans, "a", false, t0 + std::chrono::seconds(900)),
              "Configuration error: Profile changed or preview expired. Preview again.");
    EXPECT_EQ(taken(plans, "a", false, t0, "other"), "Configuration error: Profile changed or preview expired. Preview again.");
    EXPECT_EQ(taken(plans, "a", false, t0 + std::chrono::milliseconds(899'999)), "taken");
    EXPECT_EQ(taken(plans, "a", false, t0), "Configuration error: Preview expired or was already used. Preview again.");

    // One changed file makes replacement a question; refusing leaves the plan ready for a
    // confirmed take.
    store_plan(plans, "c", plan_at(t0, 1), t0);
    EXPECT_EQ(taken(plans, "c", false, t0), "Configuration error: Confirm replacement of existing objects before syncing.");
    EXPECT_EQ(taken(plans, "c", true, t0), "taken");
}

TEST(SyncPlans, AtMostFourAndOldOnesPruned) {
    const auto t0 = Clock::now();
    PlanMap plans;
    for (int i = 0; i < 4; ++i) store_plan(plans, "p" + std::to_string(i), plan_at(t0 + std::chrono::seconds(i)), t0);
    // The fifth plan pushes out p0, the oldest by creation time, though at 4 s it has not expired.
    store_plan(plans, "p4", plan_at(t0 + std::chrono::seconds(4)), t0 + std::chrono::seconds(4));
    EXPECT_EQ(plans.size(), 4u);
    EXPECT_FALSE(plans.contains("p0"));
    // At 903 s, p4 is 899 s old and stays beside the new plan.
    store_plan(plans, "late", plan_at(t0 + std::chrono::seconds(903)), t0 + std::chrono::seconds(903));
    EXPECT_EQ(plans.size(), 2u);  // p1..p3 were 900 s old or older
    EXPECT_TRUE(plans.contains("p4"));
}

TEST(SyncPlans, UnchangedNeedsSizeDigestAndPlainEncryption) {
    transfer::sync::LocalFile file;
    file.size = 4;
    file.md5 = "5d41402abc4b2a76b9719d911017c592";
    const auto head = [](std::optional<std::int64_t> length, std::optional<std::string> etag,
                         std::optional<std::string> sse = std::nullopt, std::optional<std::string> customer = std::nullopt) {
        s3::ObjectHead out;
        out.content_length = length;
        out.etag = std::move(etag);
        out.server_side_encryption = std::move(sse);
        out.sse_customer_algorithm = std::move(customer);
        return out;
    };
    EXPECT_TRUE(unchanged(file, head(4, "\"5D41402ABC4B2A76B9719D911017C592\"")));
    EXPECT_TRUE(unchanged(file, head(4, "\"5d41402abc4b2a76b9719d911017c592\"", "AES256")));
    EXPECT_FALSE(unchanged(file, head(5, "\"5d41402abc4b2a76b9719d911017c592\"")));
    EXPECT_FALSE(unchanged(file, head(std::nullopt, "\"5d41402abc4b2a76b9719d911017c592\"")));
    // With KMS or a customer key the ETag is not the MD5 of the content, so it cannot prove
    // equality; the -2 suffix below marks a multipart upload, whose ETag is not a plain MD5
    // either.
    EXPECT_FALSE(unchanged(file, head(4, "\"5d41402abc4b2a76b9719d911017c592\"", "aws:kms")));
    EXPECT_FALSE(unchanged(file, head(4, "\"5d41402abc4b2a76b9719d911017c592\"", std::nullopt, "AES256")));
    EXPECT_FALSE(unchanged(file, head(4, "\"5d41402abc4b2a76b9719d911017c592-2\"")));
    EXPECT_FALSE(unchanged(file, head(4, std::nullopt)));
}

}  // namespace
