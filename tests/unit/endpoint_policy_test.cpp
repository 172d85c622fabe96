/*
 * Pins down which storage endpoints and profiles the application accepts, and the exact texts it
 * shows when it refuses. The early tests feed address strings to the parsing, normalizing and
 * host-matching functions. The later ones build a Profile, give it a credential type and pass it
 * to check_profile, profile_allowed or endpoint_for. Refusals are compared by their full display
 * text, so a change of wording has to be made here as well.
 */
#include <gtest/gtest.h>

#include "credentials/profile.hpp"
#include "s3/endpoint_policy.hpp"
#include "util/url.hpp"

namespace policy = s3::endpoint_policy;
using credentials::manager::CustomEndpoint;
using credentials::manager::Profile;

TEST(EndpointPolicy, EndpointRules) {
    struct Case {
        const char* text;
        bool accepted;
    };
    const Case cases[] = {
        {"s3.example.com", true},
        {"s3.example.com/", true},
        {"  https://s3.example.com:9000  ", true},
        {"HTTPS://S3.EXAMPLE.COM", true},
        {"http://127.0.0.1:7480", true},
        {"https://[::1]:9000", true},
        {"s3.example.com/bucket", false},
        {"https://user@s3.example.com", false},
        {"https://user:pw@s3.example.com", false},
        {"http://@s3.example.com", false},
        {"http://:@s3.example.com", false},
        {"https://s3.example.com?", false},
        {"https://s3.example.com#", false},
        {"https://s3.example.com/?a=b", false},
        {"ftp://s3.example.com", false},
        {"https://s3 example.com", false},
        {"https://s3.example.com\u00a0x", false},
        {"", false},
        {" \t\n", false},
        {"https://", false},
        {"https://s3.example.com:99999", false},
        {"https://s3.example.com//", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(policy::parse_endpoint(c.text).has_value(), c.accepted);
    }
    // Scheme and host come out in lower case, so later comparisons need not care how the user
    // typed them.
    const auto upper = policy::parse_endpoint("HTTPS://S3.EXAMPLE.COM");
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->scheme, "https");
    EXPECT_EQ(upper->host, "s3.example.com");
}

TEST(EndpointPolicy, NormalizeEndpoint) {
    // White space is trimmed, a missing scheme becomes https, and both closing slashes go,
    // although parse_endpoint refuses an address that ends in two.
    EXPECT_EQ(policy::normalize_endpoint("  s3.example.com:9000// "), "https://s3.example.com:9000");
    // Normalizing keeps the letter case of an address that already has a scheme; lower case comes
    // from parse_endpoint.
    EXPECT_EQ(policy::normalize_endpoint("HTTP://Host/"), "HTTP://Host");
    EXPECT_EQ(policy::normalize_endpoint("https://s3.example.com"), "https://s3.example.com");
}

TEST(EndpointPolicy, KelEndpointMatchesHostAndPort) {
    EXPECT_TRUE(policy::is_kel_endpoint(policy::kel_endpoint));
    // 443 is the default port of https, so writing it out names the same endpoint.
    EXPECT_TRUE(policy::is_kel_endpoint("https://storage.kel.cloud:443"));
    // Letter case, the final dot of a fully qualified host name and a closing slash make no
    // difference to the match.
    EXPECT_TRUE(policy::is_kel_endpoint("https://Storage.KEL.Cloud./"));
    EXPECT_TRUE(policy::is_kel_endpoint("storage.kel.cloud"));
    // Plain http to the same host does not match, and neither does another port below.
    EXPECT_FALSE(policy::is_kel_endpoint("http://storage.kel.cloud"));
    EXPECT_FALSE(policy::is_kel_endpoint("https://storage.kel.cloud:8443"));
    EXPECT_FALSE(policy::is_kel_endpoint("not a url"));
}

TEST(EndpointPolicy, RefusalTexts) {
    Profile aws;
    aws.name = "Work";
    aws.credential_type = credentials::manager::Manual{"AK", "S"};
    EXPECT_EQ(policy::check_profile(aws).error().display(),
              "Configuration error: Profile \"Work\" uses AWS credentials from this computer, which this app does not "
              "support. Edit the profile to enter an access key and the storage endpoint, or delete it.");
    // Environment and SharedConfig are refused like Manual above; they are wrapped in
    // CredentialType so that the initializer list has a single element type.
    for (const auto& type : {credentials::manager::CredentialType{credentials::manager::Environment{}},
                             credentials::manager::CredentialType{credentials::manager::SharedConfig{}}}) {
        aws.credential_type = type;
        EXPECT_FALSE(policy::profile_allowed(aws));
    }

    Profile custom;
    custom.name = "Lab";
    // The spaces around the endpoint do not appear in the message: the text is trimmed before it
    // is quoted.
    custom.credential_type = CustomEndpoint{" s3.example.com/path ", "AK", ""};
    EXPECT_EQ(policy::check_profile(custom).error().display(),
              "Configuration error: Profile \"Lab\" has an invalid endpoint \"s3.example.com/path\". Enter the service "
              "address, for example https://s3.example.com or https://s3.example.com:9000.");
    // An empty secret does not make the profile refused; this check concerns the endpoint and the
    // characters of the texts.
    custom.credential_type = CustomEndpoint{"s3.example.com/", "AK", ""};
    EXPECT_TRUE(policy::profile_allowed(custom));
    // endpoint_for gives the normalized address, with the scheme added and the slash gone, not the
    // text stored in the profile.
    EXPECT_EQ(policy::endpoint_for(custom).value(), "https://s3.example.com");
}

TEST(EndpointPolicy, AwsToolsAreRefused) {
    // The value held is the reason for the refusal, not a yes or no.
    EXPECT_EQ(policy::aws_tools_enabled().value(),
              "This build connects with an access key and an endpoint; AWS credentials from this computer are not "
              "supported.");
    const auto sent = policy::policy().to_json();
    // Compared as text, so the order of the keys counts as much as their values.
    EXPECT_EQ(json::dump_compact(sent), "{\"kel_endpoints\":[\"https://storage.kel.cloud\"],\"default_endpoint\":"
                                        "\"https://storage.kel.cloud\",\"custom_endpoints\":true,\"aws_profiles\":false}");
}

// In an S3 signature the access key ID and the region are sent in a request header, where a line
// break would begin a header line of its own; hence they may hold no control character. The secret
// is only an input to the signing key, so a line break in it is fine and just NUL is refused.
TEST(EndpointPolicy, SignedTextsRefuseControlCharacters) {
    struct Case {
        std::string access_key;
        std::optional<std::string> region;
        std::string secret;
        std::string refusal;  // empty: accepted
    };
    // The strings with an embedded NUL are built with an explicit length, 3 for "eu\0" and 7 for
    // "se\0cret"; without it they would end at the NUL and be accepted.
    const Case cases[] = {
        {"AK", "us-east-1", "s", ""},
        {"AK\r\nX-Evil: 2", "us-east-1", "s",
         "Invalid credentials: The access key ID must not contain line breaks or other control characters."},
        {"AK\t", std::nullopt, "s",
         "Invalid credentials: The access key ID must not contain line breaks or other control characters."},
        {"AK", "us-east-1\nX-Evil: 2", "s",
         "Configuration error: The region must not contain line breaks or other control characters."},
        {"AK", std::string("eu\0", 3), "s",
         "Configuration error: The region must not contain line breaks or other control characters."},
        {"AK", std::nullopt, std::string("se\0cret", 7),
         "Invalid credentials: The secret access key must not contain a NUL character."},
        {"AK", std::nullopt, "line\nbreaks are fine in a secret", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        Profile profile;
        profile.name = "Lab";
        profile.region = c.region;
        // The endpoint is valid in each case, so a refusal can come only from the three texts
        // under test.
        profile.credential_type = CustomEndpoint{"http://127.0.0.1:7480", c.access_key, c.secret};
        const auto checked = policy::check_profile(profile);
        // Success is turned into an empty string, which lets one comparison cover accepted and
        // refused cases.
        EXPECT_EQ(checked ? std::string() : checked.error().display(), c.refusal);
    }
}
