// The pure pieces of the object-changing commands: argument structs, folder
// targets, the requests they send and the part ranges of a large copy.

#include <gtest/gtest.h>

#include "commands/object_writes.hpp"
#include "app/registry.hpp"

namespace {

using namespace commands::operations;

// Order matters in this tuple: when both keys are bad, as with `name` 7 and `limit` "x" below, the
// rejection is about `name` because it is listed first.
struct SampleArgs {
    std::string name;
    std::optional<std::uint64_t> limit;
    static constexpr auto fields() {
        return std::tuple{run::field("name", &SampleArgs::name), run::field("limit", &SampleArgs::limit)};
    }
};

TEST(ObjectWrites, ArgumentStructsReadTheirKeysInOrder) {
    // A null `limit` and an absent one both read as no value, shown as "a/-", while -1 is refused
    // instead of wrapping round to a huge unsigned number.
    const struct {
        const char* json;
        const char* expected;  // the rejection, or "name/limit" of what was read
    } cases[] = {
        {R"({"name":"a","limit":5})", "a/5"},
        {R"({"name":"a","limit":null})", "a/-"},
        {R"({"name":"a"})", "a/-"},
        {R"({"limit":5})", "invalid args `name` for command `cmd`: command cmd missing required key name"},
        {R"({"name":7,"limit":"x"})", "invalid args `name` for command `cmd`: invalid type: integer `7`, expected a string"},
        {R"({"name":"a","limit":-1})", "invalid args `limit` for command `cmd`: invalid value: integer `-1`, expected u64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const run::Args args("cmd", json::parse_strict(c.json).value());
        auto read = args.read<SampleArgs>();
        // Success and rejection are folded into one string so that a single column can hold either
        // outcome; the error is a JSON value whose text has to be taken out.
        const std::string got = read ? read->name + "/" + (read->limit ? std::to_string(*read->limit) : "-")
                                     : read.error().get<std::string>();
        EXPECT_EQ(got, c.expected);
    }
}

TEST(ObjectWrites, FolderTargetsEndInASlash) {
    EXPECT_EQ(permission_target_key("photos", true).value(), "photos/");
    EXPECT_EQ(permission_target_key("photos/", true).value(), "photos/");
    EXPECT_EQ(permission_target_key("photos", false).value(), "photos");
    EXPECT_EQ(permission_target_key("", false).error().display(), "S3 error: An object key must not be empty.");
    // The folder flag picks the refusal: without it an empty key is simply invalid, with it the
    // empty name would stand for the whole bucket.
    EXPECT_EQ(permission_target_key("", true).error().display(),
              "Configuration error: Select a folder. An empty folder name would change every object in the bucket.");

    EXPECT_EQ(destination_folder_key("backup"), "backup/");
    EXPECT_EQ(destination_folder_key("backup/"), "backup/");
    // An empty destination means the top of the bucket and stays empty; adding the slash would put
    // the copies under a folder with no name.
    EXPECT_EQ(destination_folder_key(""), "");
}

s3::ObjectHead sample_head() {
    s3::ObjectHead head;
    head.etag = "\"abc\"";
    head.content_length = 10;
    head.version_id = "v 1";
    head.content_type = "text/plain";
    head.cache_control = "no-cache";
    head.metadata = {{"owner", "kel"}};
    head.storage_class = "STANDARD_IA";
    head.server_side_encryption = "aws:kms";
    head.sse_kms_key_id = "testkey-1";
    head.object_lock_mode = "GOVERNANCE";
    return head;
}

TEST(ObjectWrites, EachRewriteCarriesWhatItsCopyCannotKeepOnItsOwn) {
    const auto head = sample_head();
    AclGrantHeaders grants;
    grants.full_control = {"id=\"owner\""};
    grants.read = {"uri=\"http://acs/AllUsers\"", "id=\"friend\""};

    // A plain copy: the service keeps headers, metadata and tags; never onto an existing key.
    const auto copy = build_copy_request("dst", "d/k", "src", "s/k", head, grants);
    // Only the key is escaped, its slash becoming %2F, while the slash after the bucket stays; the
    // space in the version id becomes %20 and not a plus.
    EXPECT_EQ(copy.copy_source, "src/s%2Fk?versionId=v%201");
    EXPECT_EQ(copy.copy_source_if_match, "\"abc\"");
    EXPECT_EQ(copy.if_none_match, "*");
    EXPECT_FALSE(copy.metadata_directive);
    EXPECT_FALSE(copy.settings.content_type);
    EXPECT_TRUE(copy.settings.metadata.empty());
    EXPECT_FALSE(copy.settings.object_lock_mode);
    // An S3 copy does not inherit storage class or encryption key from its source, so these are
    // sent even though the headers above are left out.
    EXPECT_EQ(copy.settings.storage_class, "STANDARD_IA");
    EXPECT_EQ(copy.settings.sse_kms_key_id, "testkey-1");
    // Grantees of one permission share a single value, joined by a comma and a space; a permission
    // with no grantees is left unset.
    EXPECT_EQ(copy.settings.grants.read, "uri=\"http://acs/AllUsers\", id=\"friend\"");
    EXPECT_FALSE(copy.settings.grants.write_acp);

    // A new content type: everything is sent again, in place, so no If-None-Match.
    const auto retype = build_content_type_request("b", "k", "b/k", "text/markdown", head, std::nullopt);
    EXPECT_EQ(retype.metadata_directive, "REPLACE");
    EXPECT_EQ(retype.tagging_directive, "COPY");
    EXPECT_FALSE(retype.if_none_match);
    EXPECT_EQ(retype.settings.content_type, "text/markdown");
    EXPECT_EQ(retype.settings.metadata, head.metadata);
    EXPECT_EQ(retype.settings.cache_control, "no-cache");
    EXPECT_FALSE(retype.settings.grants.full_control);

    // A text save: conditional on the opened version, its settings, tags and grants kept.
    const auto save = build_put_content_request({"b", "k", "\"abc\"", "new text"}, head, "a=1", grants);
    // The quotes around the ETag are gone here, unlike in `copy_source_if_match` above, which
    // keeps them.
    EXPECT_EQ(save.if_match, "abc");
    EXPECT_FALSE(save.if_none_match);
    EXPECT_EQ(save.body->length(), 8U);
    EXPECT_EQ(save.settings.content_type, "text/plain");
    EXPECT_EQ(save.settings.tagging, "a=1");
    EXPECT_EQ(save.settings.object_lock_mode, "GOVERNANCE");
    EXPECT_EQ(save.settings.grants.full_control, "id=\"owner\"");
}

TEST(ObjectWrites, PartRangesOfALargeCopyTouchAndEndAtTheLastByte) {
    for (const std::uint64_t size : {5'368'709'121ULL, 6'442'450'944ULL, 2'000'000'000'000ULL}) {
        SCOPED_TRACE(size);
        const auto plan = s3::multipart::plan_multipart_upload(size).value();
        std::uint64_t next = 0;
        for (const auto& part : plan.parts) {
            // HTTP byte ranges include their last byte, hence the minus one: a part of 134217728
            // bytes at offset 0 ends at 134217727 and the next starts at 134217728.
            EXPECT_EQ(part_copy_range(part),
                      "bytes=" + std::to_string(next) + "-" + std::to_string(next + part.length - 1));
            next += part.length;
        }
        EXPECT_EQ(next, size);
    }
    const auto plan = s3::multipart::plan_multipart_upload(5'368'709'121ULL).value();
    // 5368709121 bytes are 40 parts of 134217728 plus one byte, so part 41 holds a single byte and
    // its range starts and ends at the same offset.
    ASSERT_EQ(plan.parts.size(), 41U);
    EXPECT_EQ(part_copy_range(plan.parts.front()), "bytes=0-134217727");
    EXPECT_EQ(part_copy_range(plan.parts[1]), "bytes=134217728-268435455");
    EXPECT_EQ(part_copy_range(plan.parts.back()), "bytes=5368709120-5368709120");
}

}  // namespace
