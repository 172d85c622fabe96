/*
 * Checks the helpers behind object listings and operations: sorting and paging a folder's content,
 * preview rules, bucket names, copy targets, encodings and ACL errors. Most tests run a table of
 * inputs against exact results or messages. Listing content is built in memory, sorted in place or
 * cut into pages by a token, and then compared row by row, so no service is needed.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/bucket_management.hpp"
#include "commands/objects.hpp"
#include "commands/operations.hpp"
#include "util/time.hpp"

namespace objects = commands::objects;
namespace operations = commands::operations;
using s3::client::FolderContent;
using s3::client::S3Object;

namespace {

// Reduces rows to their keys, so that an order can be compared as a plain list.
std::vector<std::string> keys(const std::deque<S3Object>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.key);
    return out;
}

// Midnight UTC on the given date, which must be written as YYYY-MM-DD because the parse result is
// dereferenced directly.
util::SystemTime day(const char* date) { return *util::parse_rfc3339(std::string(date) + "T00:00:00Z"); }

// Built so that each sort field meets a tie or a gap: b and a share a size, b and c a date, ab and
// c a class, while a has neither date nor class. Rows and prefixes both start out of order.
FolderContent sample() {
    return FolderContent{"L",
                         {{"b", day("2026-01-02"), 5, "GLACIER"},
                          {"a", std::nullopt, 5, std::nullopt},
                          {"ab", day("2026-01-01"), -1, "STANDARD"},
                          {"c", day("2026-01-02"), 10, "STANDARD"}},
                         {"y/", "x/"}};
}

}  // namespace

TEST(ObjectListing, SortsByFieldWithKeyTieBreak) {
    // Missing dates and classes sort lowest, so a comes first when ascending. The tie-break
    // follows the direction as well: a and b both have size 5 and appear as a, b ascending but b,
    // a descending. Each descending order is thus the exact reverse of the ascending one.
    const struct {
        const char* field;
        const char* direction;
        std::vector<std::string> order;
    } cases[] = {
        {"name", "asc", {"a", "ab", "b", "c"}},  {"name", "desc", {"c", "b", "ab", "a"}},
        {"size", "asc", {"ab", "a", "b", "c"}},  {"size", "desc", {"c", "b", "a", "ab"}},
        {"date", "asc", {"a", "ab", "b", "c"}},  {"date", "desc", {"c", "b", "ab", "a"}},
        {"class", "asc", {"a", "b", "ab", "c"}},
        {"class", "desc", {"c", "ab", "b", "a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + c.direction);
        auto content = sample();
        objects::sort_folder_content(content, c.field, c.direction);
        EXPECT_EQ(keys(content.objects), c.order);
        const std::vector<std::string> ascending{"x/", "y/"}, descending{"y/", "x/"};
        // Prefixes have no size, date or class, so they go by name whatever the field is, and just
        // the direction matters.
        EXPECT_EQ(content.common_prefixes, std::string(c.direction) == "desc" ? descending : ascending);
    }
    // Rows as services list them, in key order: ties still go by key, both ways.
    for (const auto& [direction, order] : {std::pair{"asc", std::vector<std::string>{"c", "a", "b", "d"}},
                                           std::pair{"desc", std::vector<std::string>{"d", "b", "a", "c"}}}) {
        SCOPED_TRACE(std::string("key order, ") + direction);
        // Here a and b share a date and already stand in key order. A stable sort that left ties
        // as it found them would give d, a, b, c when descending, not d, b, a, c.
        FolderContent listed{"L",
                             {{"a", day("2026-01-02"), 1, std::nullopt},
                              {"b", day("2026-01-02"), 1, std::nullopt},
                              {"c", day("2026-01-01"), 1, std::nullopt},
                              {"d", day("2026-01-03"), 1, std::nullopt}},
                             {}};
        objects::sort_folder_content(listed, "date", direction);
        EXPECT_EQ(keys(listed.objects), order);
    }
    // Names match exactly. An unknown field gives no value, whereas an unknown direction falls
    // back to ascending, so even DESC becomes asc.
    EXPECT_EQ(objects::normalize_sort_field("size"), "size");
    EXPECT_EQ(objects::normalize_sort_field("Size"), std::nullopt);
    EXPECT_EQ(objects::normalize_sort_direction("DESC"), "asc");
}

// As texts "…:01Z" sorts after "…:01.5Z"; the rows sort by the time itself.
TEST(ObjectListing, SortsByDateInTimeOrderNotTextOrder) {
    // The rows start in the wrong order, which a comparison of the texts would leave as it is.
    FolderContent content{"L",
                          {{"later", util::parse_rfc3339("2026-01-02T00:00:01.5Z"), 1, std::nullopt},
                           {"sooner", util::parse_rfc3339("2026-01-02T00:00:01Z"), 1, std::nullopt}},
                          {}};
    objects::sort_folder_content(content, "date", "asc");
    EXPECT_EQ(keys(content.objects), (std::vector<std::string>{"sooner", "later"}));
}

// Many rows in scrambled order, keys too long to live inside the row: every row
// arrives at its place whole, its fields still its own.
TEST(ObjectListing, SortMovesWholeRows) {
    FolderContent content{"L", {}, {}};
    const int count = 500;
    for (int i = 0; i < count; ++i) {
        // 7919 shares no factor with 500, so each number from 0 to 499 comes up exactly once: i =
        // 1 gives 419, i = 2 gives 338.
        const int n = (i * 7919) % count;
        content.objects.push_back({"folder/a-long-object-name-" + std::to_string(n),
                                   day("2026-01-01") + std::chrono::seconds(n), n, "CLASS-" + std::to_string(n)});
    }
    // The second round starts from the ascending result of the first, so it has to reverse the
    // whole list.
    for (const char* direction : {"asc", "desc"}) {
        SCOPED_TRACE(direction);
        objects::sort_folder_content(content, "date", direction);
        ASSERT_EQ(content.objects.size(), static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            const auto& row = content.objects[static_cast<std::size_t>(i)];
            // The number a row was built from gives its expected place: ascending, row 0 holds 0;
            // descending, it holds 499.
            const int n = std::string(direction) == "asc" ? i : count - 1 - i;
            EXPECT_EQ(row.key, "folder/a-long-object-name-" + std::to_string(n));
            EXPECT_EQ(row.size, n);
            EXPECT_EQ(row.storage_class, "CLASS-" + std::to_string(n));
            EXPECT_EQ(row.last_modified, day("2026-01-01") + std::chrono::seconds(n));
        }
    }
}

// Each row's class is compared as the row holds it, not as a copy gone by the time
// rows are compared; long names live outside the row.
TEST(ObjectListing, SortsByClassOfManyRows) {
    FolderContent content{"L", {}, {}};
    const int count = 300;
    // Zero padding makes text order equal number order; without it 10 would sort before 2.
    const auto class_of = [](int n) { return fmt::format("A-STORAGE-CLASS-NAMED-{:03}", n); };
    for (int i = 0; i < count; ++i) {
        const int n = (i * 7919) % count;
        content.objects.push_back({fmt::format("k{:03}", i), std::nullopt, 1, class_of(n)});
    }
    // B sorts after every name starting with A, and a missing class before them all. These two
    // rows must end up last and first.
    content.objects.push_back({"short", std::nullopt, 1, "B"});
    content.objects.push_back({"none", std::nullopt, 1, std::nullopt});
    objects::sort_folder_content(content, "class", "asc");
    ASSERT_EQ(content.objects.size(), static_cast<std::size_t>(count + 2));
    EXPECT_EQ(content.objects.front().key, "none");
    // Shifted by one because the row without a class takes place 0.
    for (int n = 0; n < count; ++n) EXPECT_EQ(content.objects[static_cast<std::size_t>(n + 1)].storage_class, class_of(n));
    EXPECT_EQ(content.objects.back().key, "short");
}

TEST(ObjectListing, PagesAndTokens) {
    // The rows are left blank because paging looks at positions, not at content.
    FolderContent content{"id1", std::deque<S3Object>(2500), {"p/"}};
    auto first = objects::paginate_folder_content(content, "f/", "us-east-1", std::nullopt, std::nullopt).value();
    EXPECT_EQ(first.objects.size(), 1000u);
    EXPECT_EQ(first.common_prefixes.size(), 1u);
    // A token is the listing's id, a colon and the index of the next object. The id ties it to one
    // listing, so it cannot be used on a newer one.
    EXPECT_EQ(first.next_continuation_token, "id1:1000");
    EXPECT_TRUE(first.is_truncated);

    // A leading plus is accepted in the index. From 2,000 the remaining 500 objects fit in the
    // page, so no token follows. Prefixes came with the first page and are not repeated.
    auto last = objects::paginate_folder_content(content, "f/", std::nullopt, "id1:+2000", 1000).value();
    EXPECT_EQ(last.objects.size(), 500u);
    EXPECT_TRUE(last.common_prefixes.empty());
    EXPECT_FALSE(last.next_continuation_token);
    EXPECT_FALSE(last.is_truncated);
    // A page size of 0 is raised to 1, otherwise paging would never advance.
    EXPECT_EQ(objects::paginate_folder_content(content, "", std::nullopt, "id1:5", 0).value().objects.size(), 1u);
    // An index equal to the number of objects is still valid and gives a page without objects;
    // 2,501, tried below, is refused.
    EXPECT_TRUE(objects::paginate_folder_content(content, "", std::nullopt, "id1:2500", std::nullopt));

    // Another listing's id, a missing, negative or too large index, trailing text, no colon and a
    // space before the number all give the same message, which asks for a refresh.
    for (const char* stale : {"id2:1000", "id1:", "id1:-1", "id1:2501", "id1:1x", "id1", "id1: 5"}) {
        SCOPED_TRACE(stale);
        EXPECT_EQ(objects::paginate_folder_content(content, "", std::nullopt, std::string(stale), std::nullopt)
                      .error()
                      .display(),
                  "Configuration error: This listing has changed. Refresh the folder to continue.");
    }
}

TEST(ObjectText, PreviewRules) {
    EXPECT_FALSE(objects::is_likely_binary_text_mismatch(""));
    // The length is passed because a plain literal would end at the NUL, leaving the very byte
    // under test out.
    EXPECT_TRUE(objects::is_likely_binary_text_mismatch(std::string("abc\0", 4)));
    // Tab, newline, form feed and carriage return do not count as binary. If they did, 4 of these
    // 28 characters would be well over 5 %.
    EXPECT_FALSE(objects::is_likely_binary_text_mismatch("a\tb\nc\fd\r" + std::string(20, 'x')));
    EXPECT_FALSE(objects::is_likely_binary_text_mismatch("\x01" + std::string(19, 'x')));  // exactly 5 %
    // One of 19 characters is about 5.3 %, just over the share still allowed.
    EXPECT_TRUE(objects::is_likely_binary_text_mismatch("\x01" + std::string(18, 'x')));
    // DEL and bytes above it are not counted, so text in other encodings is not taken for binary
    // by those bytes alone.
    EXPECT_FALSE(objects::is_likely_binary_text_mismatch("\x7f\xff\xfe"));
    // A MB is 1,048,576 bytes here: 3,670,016 / 1,048,576 = 3.5, and the object's size is shown
    // with two decimals.
    EXPECT_EQ(objects::text_preview_size_error(3'670'016, 2'097'152).display(),
              "Invalid content: Object is too large to preview as text (3.50 MB; configured limit 2 MB). Increase the "
              "text preview limit in Settings or download it.");
    // With the size unknown, the message leaves it out and names the limit alone.
    EXPECT_EQ(objects::text_preview_size_error(std::nullopt, 2'097'152).display(),
              "Invalid content: Object exceeds the configured text preview limit of 2 MB. Increase the limit in "
              "Settings or download it.");
    // A limit that is not a whole number of MB is shown as it is, not rounded.
    for (const auto& [limit, shown] : {std::pair<std::uint64_t, std::string>{524'288, "0.5"}, {2'359'296, "2.25"},
                                       {1, "0.00000095367431640625"}})
        EXPECT_EQ(objects::text_preview_size_error(std::nullopt, limit).display(),
                  "Invalid content: Object exceeds the configured text preview limit of " + shown +
                      " MB. Increase the limit in Settings or download it.");
}

TEST(BucketNames, Rule) {
    // Four numeric groups look like an IPv4 address and are refused, while three groups, or a
    // letter after the last digit, pass. The final name fails because é is not an ASCII letter.
    const std::pair<const char*, bool> cases[] = {
        {"abc", true},          {"my.bucket-1", true}, {"ab", false},
        {"Abc", false},         {"-abc", false},       {"abc.", false},        {"a..b", false},
        {"a_b", false},         {"192.168.1.1", false}, {"192.168.1.1a", true}, {"1.2.3", true},
        {"abc ", false},        {"ab\xc3\xa9", false},
    };
    for (const auto& [name, valid] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(commands::bucket_management::validate_bucket_name(name).has_value(), valid);
    }
    // 63 characters is the longest name allowed; the table above covers the short end, where 2
    // fail and 3 pass.
    EXPECT_TRUE(commands::bucket_management::validate_bucket_name(std::string(63, 'a')));
    EXPECT_FALSE(commands::bucket_management::validate_bucket_name(std::string(64, 'a')));
}

TEST(ObjectOperations, FolderTargetsAndProfileGuard) {
    // The trailing slash marks a folder and keeps a/ from matching ab/. The target a is refused as
    // the same folder without its slash. Another bucket is fine, a source without a slash is not
    // treated as a folder, and an empty source key may go into a folder of its own bucket.
    const struct {
        const char* source_bucket;
        const char* source_key;
        const char* destination_bucket;
        const char* destination_key;
        bool allowed;
    } cases[] = {
        {"b", "a/", "b", "a/x/", false}, {"b", "a/", "b", "a", false},   {"b", "a/", "b", "a/", false},
        {"b", "a/", "b", "ab/", true},   {"b", "a/", "c", "a/x/", true}, {"b", "a", "b", "a/x", true},
        {"b", "", "b", "x/", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source_key) + " -> " + c.destination_key);
        const auto result =
            operations::validate_folder_target(c.source_bucket, c.source_key, c.destination_bucket, c.destination_key);
        EXPECT_EQ(result.has_value(), c.allowed);
    }
    // The target needs no trailing slash to count as lying inside the source folder.
    EXPECT_EQ(operations::validate_folder_target("b", "a/", "b", "a/x").error().display(),
              "Configuration error: Cannot copy or move folder 'a/' into its own subtree 'a/x'");
    // Profile ids must match exactly, trailing space included, and having no recorded profile
    // counts as a change.
    EXPECT_TRUE(operations::validate_operation_profile("p1", "p1"));
    EXPECT_EQ(operations::validate_operation_profile(std::nullopt, "p1").error().display(),
              "Configuration error: The active profile changed. Copy or select the items again.");
    EXPECT_FALSE(operations::validate_operation_profile("p1 ", "p1"));
}

TEST(ObjectOperations, EncodingOfCopySourcesTagsAndAcls) {
    // The slash between bucket and key stays, but slashes inside the key become %2F. The letter ü
    // is encoded as its two UTF-8 bytes, and the tilde is left alone.
    EXPECT_EQ(operations::copy_source("bkt", "a b/ü~.txt", std::nullopt), "bkt/a%20b%2F%C3%BC~.txt");
    EXPECT_EQ(operations::copy_source("bkt", "k", "v/1+"), "bkt/k?versionId=v%2F1%2B");
    // No tags give no value at all, which differs from an empty string.
    EXPECT_EQ(operations::encode_object_tags({}), std::nullopt);
    // Spaces become %20 and not a plus. An empty tag value keeps its equals sign.
    EXPECT_EQ(operations::encode_object_tags({{"a b", "1&2"}, {"c", ""}}), "a%20b=1%262&c=");

    EXPECT_EQ(operations::parse_object_canned_acl("public-read").value(), "public-read");
    EXPECT_EQ(operations::parse_object_canned_acl("Public-Read").error().display(),
              "Configuration error: Unsupported object ACL 'Public-Read'");
    // The first half of the result is the category, found from the error's text.
    EXPECT_EQ(operations::classify_acl_error("AccessControlListNotSupported: The bucket does not allow ACLs")->first,
              "unsupported");
    EXPECT_EQ(operations::classify_acl_error("AccessDenied: Access Denied")->first, "access_denied");
    // The number 403 is recognised as a word of its own; joined to other letters, as in the next
    // line, it is not. Errors that have nothing to do with ACLs or access give no result.
    EXPECT_EQ(operations::classify_acl_error("status 403")->first, "access_denied");
    EXPECT_FALSE(operations::classify_acl_error("error403"));
    EXPECT_FALSE(operations::classify_acl_error("NoSuchKey: gone"));
}
