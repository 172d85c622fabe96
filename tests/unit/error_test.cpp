/*
 * Fixes how AppError values turn into text: the prefix display() puts before the message for each
 * kind listed, the JSON form, and the conversions from errno values and JSON parse errors. Other
 * tests compare these same texts, so a changed prefix breaks them too.
 */
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "util/json.hpp"

TEST(AppError, DisplayPrefixesAndJsonForm) {
    using K = AppError::Kind;
    // Sync is the exception in this table: its message is shown without a prefix, so an empty Sync
    // error displays as an empty string.
    const std::vector<std::pair<K, std::string>> cases = {
        {K::ProfileNotFound, "Profile not found: x"},     {K::ProfileExists, "Profile already exists: x"},
        {K::InvalidCredentials, "Invalid credentials: x"}, {K::ConnectionFailed, "Connection failed: x"},
        {K::S3Error, "S3 error: x"},                       {K::AccessDenied, "Access Denied: x"},
        {K::KeychainError, "Keychain error: x"},           {K::IoError, "IO error: x"},
        {K::SerializationError, "Serialization error: x"}, {K::ConfigError, "Configuration error: x"},
        {K::InvalidContent, "Invalid content: x"},         {K::Sync, "x"},
    };
    for (const auto& [kind, shown] : cases) {
        SCOPED_TRACE(shown);
        const AppError error(kind, "x");
        EXPECT_EQ(error.display(), shown);
        EXPECT_EQ(error.to_json(), json::Ordered(shown));  // a bare string, never an object
    }
    EXPECT_EQ(AppError::config("").display(), "Configuration error: ");
    EXPECT_EQ(AppError::sync("").display(), "");
    // debug() names the kind and escapes the message, so the quote in a"b comes out with a
    // backslash before it.
    EXPECT_EQ(AppError::io("a\"b").debug(), "IoError(\"a\\\"b\")");
}

TEST(AppError, ConvertsSystemAndReaderErrors) {
    EXPECT_EQ(AppError::from_errno(ENOENT).display(), "IO error: No such file or directory (os error 2)");
    // An object cut off after its opening brace makes the parser fail; the error must keep its
    // position when it becomes an AppError.
    auto parsed = json::parse_strict("{");
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().to_app_error().display().starts_with("Serialization error: parse error at line 1"));
}
