/*
 * Holds the URL parser and the S3 endpoint parser to the same refusals, then shows that a scheme
 * with a plus sign and an explicit port still parse.
 */
#include <gtest/gtest.h>

#include "s3/endpoint_policy.hpp"
#include "util/url.hpp"

// Addresses that libcurl alone would read as some other address.
TEST(Url, RefusesTextThatIsNotOneWholeUrl) {
    using namespace std::string_literals;
    // The `s` suffix keeps what follows `\0`; a plain literal would end there and test a shorter
    // text.
    const std::string cases[] = {
        "https://s3.example.com\0.evil.example"s,
        "https:/\0https://s3.example.com"s,
        "https:/s3.example.com/x://y",
        "s3.example.com/x://y",
        "://s3.example.com",
        "1https://s3.example.com",
        "ht tps://s3.example.com",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(util::url::parse(text));
        EXPECT_FALSE(s3::endpoint_policy::parse_endpoint(text));
    }
    const auto plain = util::url::parse("git+ssh://host.example:2222/x");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->scheme, "git+ssh");
    EXPECT_EQ(plain->port, 2222);
}
