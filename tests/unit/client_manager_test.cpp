/*
 * Checks how S3 clients are cached, how a profile becomes a client's configuration, and how bucket
 * regions and bucket lists are read. The first two tests build profiles with one helper and look
 * at the client's config and the manager's client count. The last queues canned replies on a fake
 * transport, runs each call to its end on a runtime, and compares the parsed result or the error
 * text. Queued replies are taken in order, so the calls there must follow the order of the pushes.
 */
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "s3/client.hpp"
#include "s3_fake_transport.hpp"

using namespace credentials::manager;
using s3::client::S3ClientManager;

namespace {

// Both optional settings stay unset by default, which lets a test see the fallback values. The
// timestamp is fixed, so two calls with the same arguments describe the same profile version.
Profile custom_profile(std::optional<std::string> region = std::nullopt, std::optional<bool> path_style = std::nullopt) {
    Profile profile;
    profile.id = "p1";
    profile.name = "Local";
    profile.credential_type = CustomEndpoint{"http://127.0.0.1:9000", "AK", "SK"};
    profile.region = std::move(region);
    profile.path_style = path_style;
    profile.updated_at = parse_timestamp("2026-01-01T00:00:00Z");
    return profile;
}

}  // namespace

TEST(StorageClients, OneClientPerProfileVersionAndRegion) {
    S3ClientManager manager;
    auto profile = custom_profile();
    EXPECT_EQ(manager.get_client(profile).value().config().region, "us-east-1");
    // An unchanged profile must reuse the first client, so the count stays at 1; naming another
    // region below raises it to 2.
    ASSERT_TRUE(manager.get_client(profile));
    EXPECT_EQ(manager.client_count(), 1u);
    EXPECT_EQ(manager.get_client_for_region(profile, "eu-west-1").value().config().region, "eu-west-1");
    EXPECT_EQ(manager.client_count(), 2u);

    // A saved edit is a new version: a new client, and the regions of the old version no longer apply.
    manager.set_bucket_region(profile, "b", "eu-west-1");
    // The id, endpoint and keys stay the same. The new timestamp alone takes the count from 2 to
    // 3, since the older clients stay cached until clear_cache().
    profile.updated_at = parse_timestamp("2026-02-01T00:00:00Z");
    ASSERT_TRUE(manager.get_client(profile));
    EXPECT_EQ(manager.client_count(), 3u);
    EXPECT_EQ(manager.get_bucket_region(profile, "b"), std::nullopt);

    manager.clear_cache();
    EXPECT_EQ(manager.client_count(), 0u);
}

TEST(StorageClients, ConfigurationFromTheProfile) {
    const auto defaulted = s3::client::client_from_sdk_config(s3::client::load_sdk_config(custom_profile("default")),
                                                              custom_profile("default"))
                               .value();
    // The region text is passed through as given, even when it is no AWS region name. With path
    // style unset, the client uses path-style addressing.
    EXPECT_EQ(defaulted.config().region, "default");
    EXPECT_TRUE(defaulted.config().path_style);
    EXPECT_EQ(defaulted.config().endpoint, "http://127.0.0.1:9000");
    EXPECT_EQ(defaulted.config().credentials.access_key_id, "AK");
    EXPECT_EQ(s3::client::load_sdk_config(custom_profile()).credentials_provider, "custom_endpoint");

    // An explicit false must stay distinct from an unset value, which would give true.
    auto virtual_hosted = custom_profile(std::nullopt, false);
    EXPECT_FALSE(s3::client::client_from_sdk_config(s3::client::load_sdk_config(virtual_hosted), virtual_hosted)
                     .value()
                     .config()
                     .path_style);

    // The endpoint policy refuses AWS-kind profiles: no client, nothing cached.
    Profile manual = custom_profile();
    manual.credential_type = Manual{"AK", "SK"};
    S3ClientManager manager;
    const auto refused = manager.get_client(manual);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().display().starts_with("Configuration error: ")) << refused.error().display();
    EXPECT_EQ(manager.client_count(), 0u);
}

TEST(StorageClients, BucketRegionAndBucketRows) {
    runtime::Runtime runtime{1, 2};
    // Each call gets its own transport with one queued reply, so sent.at(0) is the request made by
    // that call.
    const auto region_of = [&](test::FakeTransport::Reply reply) {
        auto transport = std::make_shared<test::FakeTransport>();
        transport->replies.push_back(std::move(reply));
        const auto client = test::fake_client(transport);
        auto out = runtime.block_on(s3::client::detect_bucket_region(runtime, client, "b"));
        EXPECT_NE(transport->sent.at(0).request.url.find("location"), std::string::npos);
        return out;
    };
    // S3 reports us-east-1 as an empty constraint. The older value EU is returned unchanged, not
    // mapped to a region name.
    EXPECT_EQ(region_of({200, {}, "<LocationConstraint/>", std::nullopt}).value(), "us-east-1");
    EXPECT_EQ(region_of({200, {}, "<LocationConstraint>EU</LocationConstraint>", std::nullopt}).value(), "EU");
    EXPECT_EQ(region_of({403, {}, "<Error><Code>AccessDenied</Code></Error>", std::nullopt}).error(),
              AppError::s3("GetBucketLocation failed for 'b': service error"));

    auto transport = std::make_shared<test::FakeTransport>();
    transport->replies.push_back({200, {}, R"(<ListAllMyBucketsResult><Buckets>
        <Bucket><Name>first</Name><CreationDate>2026-01-02T03:04:05.000Z</CreationDate></Bucket>
        <Bucket><Name>second</Name><CreationDate>2026-01-02T03:04:05.250Z</CreationDate></Bucket>
        <Bucket></Bucket></Buckets></ListAllMyBucketsResult>)", std::nullopt});
    transport->replies.push_back({403, {}, "<Error><Code>AccessDenied</Code></Error>", std::nullopt});
    transport->replies.push_back({403, {}, "<Error><Code>SignatureDoesNotMatch</Code><Message>The request signature we "
                                           "calculated does not match the signature you provided.</Message></Error>",
                                  std::nullopt});
    const auto client = test::fake_client(transport);
    auto rows = runtime.block_on(s3::client::list_buckets(runtime, client));
    ASSERT_TRUE(rows) << rows.error().display();
    using s3::client::BucketInfo;
    // Fractional seconds lose their trailing zeros: .000Z becomes Z and .250Z becomes .25Z. A
    // bucket element without name or date still gives a row, with an empty name and no date.
    EXPECT_EQ(*rows, (std::vector<BucketInfo>{{"first", {}, "2026-01-02T03:04:05Z", {}, {}, {}},
                                              {"second", {}, "2026-01-02T03:04:05.25Z", {}, {}, {}},
                                              {"", {}, {}, {}, {}, {}}}));
    // A refused listing names what the service said, so a wrong key reads as one.
    EXPECT_EQ(runtime.block_on(s3::client::list_buckets(runtime, client)).error(),
              AppError::s3("AccessDenied: Request failed"));
    // The Message text follows the code; the AccessDenied reply had no Message, so "Request
    // failed" stood in for it.
    EXPECT_EQ(runtime.block_on(s3::client::list_buckets(runtime, client)).error(),
              AppError::s3("SignatureDoesNotMatch: The request signature we calculated does not match the signature you "
                           "provided."));
}
