/*
 * Checks two functions with tables: one derives a media type from a file name, the other cleans up
 * or refuses a typed one. Each row is an input with its exact result, and SCOPED_TRACE names the
 * row that failed.
 */
#include <gtest/gtest.h>

#include "s3/content_type.hpp"

using s3::content_type::infer_content_type;
using s3::content_type::validate_content_type;

TEST(ContentType, InferredFromLastExtension) {
    // Only the part after the last dot of the last path segment counts, in upper or lower case:
    // archive.tar.gz is judged by gz, and photo.JPG like jpg. A leading dot as in .env, a dot in a
    // folder name, a trailing dot and an unknown extension all give application/octet-stream.
    const std::pair<const char*, const char*> cases[] = {
        {"photo.JPG", "image/jpeg"},         {"a/b/archive.tar.gz", "application/gzip"},
        {"Makefile", "application/octet-stream"}, {".env", "application/octet-stream"},
        {"dir.d/file", "application/octet-stream"}, {"trailing.", "application/octet-stream"},
        {"clip.ts", "video/vnd.dlna.mpeg-tts"}, {"notes.md", "text/markdown"},
        {"data.xml", "text/xml"},            {"script.py", "text/plain"},
        {"app.mjs", "application/javascript"}, {"page.htm", "text/html"},
        {"x.yml", "text/x-yaml"},            {"favicon.ico", "image/x-icon"},
        {"disk.iso", "application/octet-stream"}, {"b.tgz", "application/x-compressed"},
        {"odd.unknownext", "application/octet-stream"}, {"doc.odt", "application/vnd.oasis.opendocument.text"},
    };
    for (const auto& [name, type] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(infer_content_type(name), type);
    }
}

TEST(ContentType, Validation) {
    const std::string invalid_suffix = "'. Use a media type such as text/html or application/json.";
    // Outer spaces go, and the type, parameter names and the charset value become lower case.
    // Other values keep their case, so Flowed stays as typed.
    const std::pair<std::string, std::string> cases[] = {
        {"  text/html  ", "text/html"},
        {"Text/HTML; Charset=UTF-8", "text/html; charset=utf-8"},
        {"application/ld+json", "application/ld+json"},
        {"text/plain; format=Flowed", "text/plain; format=Flowed"},
        {"text/plain;name=\"a b\"", "text/plain; name=\"a b\""},
        {"", "Configuration error: Content-Type cannot be empty"},
        {"   ", "Configuration error: Content-Type cannot be empty"},
        {"*/*", "Configuration error: Content-Type cannot contain a wildcard"},
        {"image/*", "Configuration error: Content-Type cannot contain a wildcard"},
        {"texthtml", "Configuration error: Invalid Content-Type 'texthtml" + invalid_suffix},
        {"text/html; charset", "Configuration error: Invalid Content-Type 'text/html; charset" + invalid_suffix},
        {"text/html; =x", "Configuration error: Invalid Content-Type 'text/html; =x" + invalid_suffix},
        {"text/plain; a=\"open", "Configuration error: Invalid Content-Type 'text/plain; a=\"open" + invalid_suffix},
    };
    for (const auto& [typed, expected] : cases) {
        SCOPED_TRACE(typed);
        const auto result = validate_content_type(typed);
        // Success and failure share one column: a valid input is compared with its cleaned form, a
        // refused one with its error text.
        EXPECT_EQ(result ? *result : result.error().display(), expected);
    }
    // The prefix has 12 characters, so 243 more reach exactly 255, which is accepted; 244 make
    // 256, which is refused.
    const std::string base = "application/";
    EXPECT_TRUE(validate_content_type(base + std::string(255 - base.size(), 'x')));
    EXPECT_EQ(validate_content_type(base + std::string(256 - base.size(), 'x')).error().display(),
              "Configuration error: Content-Type cannot exceed 255 characters");
}
