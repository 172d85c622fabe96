/*
 * Pins down how S3 XML answers become typed results and how request bodies are written, by feeding
 * in literal documents and comparing fields. Two rules run through the tests: a missing field
 * differs from an empty one, and keys and ETags keep their blanks and quotes once entities are
 * decoded. Listing pages can be read by a scan without a tree, by a tree parser, by a general
 * entry point and into rows, and all of these are held to the same result. The tests share no
 * state and can run in any order.
 */
#include <algorithm>
#include <deque>

#include <gtest/gtest.h>

#include "s3/rows.hpp"
#include "s3/xml.hpp"

namespace {

using namespace s3;

// The text must be a valid RFC 3339 time, as the result is dereferenced unchecked; meant for
// literals only.
util::SystemTime at(const char* text) { return *util::parse_rfc3339(text); }

TEST(S3Xml, ListBucketsKeepsOrderAndMissingFields) {
    auto out = xml::parse_list_buckets(R"(<?xml version="1.0" encoding="UTF-8"?>
<ListAllMyBucketsResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
  <Owner><ID>owner-1</ID><DisplayName>Owner</DisplayName></Owner>
  <Buckets>
    <Bucket><Name>zeta</Name><CreationDate>2024-01-02T03:04:05.250Z</CreationDate></Bucket>
    <Bucket><Name>alpha</Name></Bucket>
  </Buckets>
</ListAllMyBucketsResult>)");
    ASSERT_TRUE(out);
    ASSERT_EQ(out->buckets.size(), 2u);
    EXPECT_EQ(out->buckets[0].name, "zeta");
    // Compared as times, not as text: .250Z and .25Z both mean 250 milliseconds past the second,
    // and a parser that dropped the fraction would fail.
    EXPECT_EQ(out->buckets[0].creation_date, at("2024-01-02T03:04:05.25Z"));
    EXPECT_EQ(out->buckets[1].name, "alpha");
    // A bucket without a date keeps its place in the list, with the date unset instead of some
    // default time.
    EXPECT_FALSE(out->buckets[1].creation_date);
    EXPECT_EQ(out->owner->id, "owner-1");

    // An account without buckets is a valid answer: neither the missing Buckets element nor the
    // empty Owner may turn it into an error.
    auto empty = xml::parse_list_buckets("<ListAllMyBucketsResult><Owner/></ListAllMyBucketsResult>");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->buckets.empty());
}

TEST(S3Xml, LocationAndVersioningAndObjectLock) {
    // An element without text gives the empty string. Other text comes back as written, so EU is
    // not turned into a region name here.
    EXPECT_EQ(xml::parse_location(R"(<LocationConstraint xmlns="http://s3.amazonaws.com/doc/2006-03-01/"/>)"), "");
    EXPECT_EQ(xml::parse_location("<LocationConstraint>EU</LocationConstraint>"), "EU");

    auto never = xml::parse_versioning(R"(<VersioningConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/"/>)");
    ASSERT_TRUE(never);
    // No Status means versioning was never configured. It has to stay unset, so that it can be
    // told apart from Suspended.
    EXPECT_FALSE(never->status);
    EXPECT_EQ(xml::parse_versioning("<VersioningConfiguration><Status>Suspended</Status></VersioningConfiguration>")
                  ->status,
              "Suspended");

    auto lock = xml::parse_object_lock(
        "<ObjectLockConfiguration><ObjectLockEnabled>Enabled</ObjectLockEnabled><Rule><DefaultRetention>"
        "<Mode>GOVERNANCE</Mode><Days>30</Days></DefaultRetention></Rule></ObjectLockConfiguration>");
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->object_lock_enabled, "Enabled");
    EXPECT_EQ(lock->default_mode, "GOVERNANCE");
    EXPECT_EQ(lock->default_days, 30);
    // The rule gives its period in days, so years stays unset; a zero would look like a period
    // that was really stated.
    EXPECT_FALSE(lock->default_years);
}

TEST(S3Xml, ListObjectsV2) {
    auto out = xml::parse_list_objects_v2(R"(<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
  <Name>b</Name><Prefix>docs/</Prefix><KeyCount>2</KeyCount><MaxKeys>2</MaxKeys><IsTruncated>true</IsTruncated>
  <NextContinuationToken>1/abc==</NextContinuationToken>
  <Contents><Key>docs/a &amp; b.txt</Key><LastModified>2024-05-06T07:08:09.000Z</LastModified>
    <ETag>&quot;9b2cf535f27731c974343645a3985328&quot;</ETag><Size>12</Size><StorageClass>STANDARD</StorageClass></Contents>
  <Contents><Key>docs/empty/</Key><Size>0</Size></Contents>
  <CommonPrefixes><Prefix>docs/sub/</Prefix></CommonPrefixes>
</ListBucketResult>)");
    ASSERT_TRUE(out);
    ASSERT_EQ(out->contents.size(), 2u);
    // The ampersand entity of the document is a single plain character in the key.
    EXPECT_EQ(out->contents[0].key, "docs/a & b.txt");
    // The quotes are part of the ETag and must not be stripped; complete_body further down is
    // given ETags in this same quoted form.
    EXPECT_EQ(out->contents[0].etag, "\"9b2cf535f27731c974343645a3985328\"");
    EXPECT_EQ(out->contents[0].size, 12);
    EXPECT_EQ(out->contents[0].last_modified, at("2024-05-06T07:08:09Z"));
    EXPECT_EQ(out->contents[0].storage_class, "STANDARD");
    // The second entry has only a key and a size. What it lacks stays unset and is not carried
    // over from the entry before.
    EXPECT_FALSE(out->contents[1].storage_class);
    EXPECT_EQ(out->common_prefixes, std::vector<std::string>{"docs/sub/"});
    EXPECT_EQ(out->is_truncated, true);
    EXPECT_EQ(out->next_continuation_token, "1/abc==");

    // A page that names neither IsTruncated nor a token still parses, and both fields test false.
    auto last = xml::parse_list_objects_v2("<ListBucketResult><Name>b</Name></ListBucketResult>");
    ASSERT_TRUE(last);
    EXPECT_FALSE(last->is_truncated);
    EXPECT_FALSE(last->next_continuation_token);
}

// A listing page reads the same with or without a document tree. The plain
// documents services write take the way without one; the rest is left to the tree.
TEST(S3Xml, ListingReadsAlikeWithAndWithoutTree) {
    // The frame already holds IsTruncated with true, so the case below that adds one with false is
    // testing a repeated field.
    const auto page = [](std::string_view contents) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
               "<Name>b</Name><IsTruncated>true</IsTruncated>" +
               std::string(contents) + "</ListBucketResult>";
    };
    struct Case {
        std::string body;
        // Says whether the scan must give a result. It says nothing about the tree: a body marked
        // false may be valid XML or broken, and the loop asks only that the readers agree.
        bool without_tree;
    };
    // The body with a NUL byte passes its length, since a string built from the bare literal would
    // stop at the NUL. The length is 33 bytes of opening tags, 3 of key and 36 of closing tags, 72
    // in all; change it together with the text.
    const std::vector<Case> cases{
        {page("<Contents><Key>many/o000001</Key><LastModified>2026-12-26T22:09:04.806Z</LastModified>"
              "<ETag>&quot;8c70&quot;</ETag><Size>9</Size><StorageClass>STANDARD</StorageClass><Type>Normal</Type>"
              "</Contents><NextContinuationToken>t/1==</NextContinuationToken><KeyCount>1</KeyCount>"),
         true},
        // First of a repeated field; a bad time or size gives way to the next one.
        {page("<Contents><Key>a</Key><Key>b</Key><LastModified>soon</LastModified>"
              "<LastModified>2024-01-02T03:04:05Z</LastModified><Size>x</Size><Size>3</Size></Contents>"
              "<KeyCount>x</KeyCount><KeyCount>2</KeyCount><IsTruncated>false</IsTruncated>"),
         true},
        {page("<Contents><Key>&lt;a&gt; &amp; &apos;b&quot;</Key><Owner><ID>o1</ID><DisplayName>O</DisplayName>"
              "<ID>o2</ID></Owner><Owner><ID>o3</ID></Owner></Contents><Contents><Owner/><Key/></Contents>"),
         true},
        // Other elements, nested or not, and white space in their places.
        {page("\n  <Contents >\n    <Key >k </Key >\t<RestoreStatus><Done>true</Done><Done/></RestoreStatus>"
              "<Contents><Key>inner</Key></Contents>\n  </Contents><CommonPrefixes><Prefix>p/</Prefix>"
              "<Prefix>q/</Prefix></CommonPrefixes><CommonPrefixes/><Extra a='1' b=\"2\"/>\n"),
         true},
        // Names that start like a listed field's, or spell one with more around it.
        {page("<Contents><Keys>x</Keys><Key>k</Key><SizeX>1</SizeX><Size/><Size>4</Size><StorageClass >S</StorageClass >"
              "<Type a='1'>t</Type><ETag/><LastModifiedX>2024-01-02T03:04:05Z</LastModifiedX></Contents >"),
         true},
        {"<ListBucketResult/>", true},
        {"  <ListBucketResult>text<Contents><Key>k</Key></Contents></ListBucketResult>\n", true},
        // Left to the tree: what services do not write, and every fault.
        {page("<Contents><Key><![CDATA[a<b]]></Key></Contents>"), false},
        {page("<!-- note --><Contents><Key>k</Key></Contents>"), false},
        {page("<Contents><Key>line&#13;&#x41;</Key></Contents>"), false},
        {page("<Contents><Key>a &nbsp; b &amp c</Key></Contents>"), false},
        {page("<Contents><Key>a\r\nb</Key></Contents>"), false},
        {page("<Contents><Key>a<b/>c</Key></Contents>"), false},
        {page("<Contents><Key>k</Key></Content>"), false},
        {page("<Contents><Key>k</Key>"), false},
        {page("<Contents><Owner><ID>a</ID></Owner><Owner/><X></X></Owner></Contents>"), false},
        {page("<Contents a=1><Key>k</Key></Contents>"), false},
        {page("<Contents a=\"<\"><Key>k</Key></Contents>"), false},
        {"\xEF\xBB\xBF" + page("<Contents><Key>k</Key></Contents>"), false},
        {"<!DOCTYPE x>" + page(""), false},
        {page("") + "<ListBucketResult/>", false},
        {page("") + "tail", false},
        {"<ListBucketResultx></ListBucketResultx>", false},
        {std::string("<ListBucketResult><Contents><Key>a\0b</Key></Contents></ListBucketResult>", 72), false},
        {"", false},
    };
    for (const auto& [body, without_tree] : cases) {
        SCOPED_TRACE(body);
        const auto scanned = xml::scan_list_objects_v2(body);
        const auto tree = xml::parse_list_objects_v2_tree(body);
        // The scan must turn down what it is not built for, not guess. If it starts to accept one
        // of the bodies marked false, this fails even when its result happens to be right.
        EXPECT_EQ(scanned.has_value(), without_tree);
        if (scanned) {
            // A body the scan accepts must also be good for the tree, otherwise the scan would let
            // a faulty document through.
            ASSERT_TRUE(tree);
            EXPECT_EQ(*scanned, *tree);
        }
        const auto read = xml::parse_list_objects_v2(body);
        // Whether the entry point succeeds hangs on the tree alone, so a body the scan turned down
        // is still read when the tree can read it. Fatal, because both results are dereferenced
        // next.
        ASSERT_EQ(read.has_value(), tree.has_value());
        if (read) EXPECT_EQ(*read, *tree);

        // The browser's rows read the same, after what the buffer held already.
        const s3::client::S3Object earlier{.key = "earlier"};
        std::vector<s3::client::S3Object> rows{earlier};
        // From here to the end of the loop body, page is the parsed result and hides the lambda of
        // the same name.
        const auto page = xml::parse_list_object_rows(body, rows);
        ASSERT_EQ(page.has_value(), tree.has_value());
        // When the tree fails, this keeps only the earlier row. A reader that appends rows before
        // it meets the fault must therefore take them back, for example with the body whose
        // Contents is never closed.
        std::vector<s3::client::S3Object> expected{earlier};
        if (tree) {
            // The rows are held to what row_of makes of each tree object, so a change to that
            // conversion has to be matched by the direct reader.
            for (const auto& object : tree->contents) expected.push_back(s3::client::row_of(object));
            EXPECT_EQ(page->common_prefixes, tree->common_prefixes);
            EXPECT_EQ(page->is_truncated, tree->is_truncated);
            EXPECT_EQ(page->next_continuation_token, tree->next_continuation_token);
            EXPECT_EQ(page->key_count, tree->key_count);
        }
        EXPECT_EQ(rows, expected);
        // The same call has to work on a deque as well as on a vector, with the same rows added
        // behind the earlier one.
        std::deque<s3::client::S3Object> kept{earlier};
        ASSERT_EQ(xml::parse_list_object_rows(body, kept).has_value(), tree.has_value());
        // A deque and a vector have no common equality operator, so the elements are compared one
        // by one.
        EXPECT_TRUE(std::ranges::equal(kept, expected));
    }
}

// The token is picked out of the raw text, so the page need not be complete: the second body never
// closes its root and still gives b, the last of its two tokens. A token that holds an entity or a
// tag, is empty, or is cut off gives nullopt. These pages still say they are truncated, so nullopt
// means that the shortcut found no usable token, not that the listing has ended.
TEST(S3Xml, NextTokenIsFoundWithoutReadingThePage) {
    const std::string head = "<ListBucketResult><IsTruncated>true</IsTruncated><Contents><Key>k</Key></Contents>";
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {head + "<NextContinuationToken>t/1==</NextContinuationToken></ListBucketResult>", "t/1=="},
        {head + "<NextContinuationToken>a</NextContinuationToken><NextContinuationToken>b</NextContinuationToken>", "b"},
        {head + "<NextContinuationToken>a&amp;b</NextContinuationToken>", std::nullopt},
        {head + "<NextContinuationToken></NextContinuationToken>", std::nullopt},
        {head + "<NextContinuationToken>a<b/></NextContinuationToken>", std::nullopt},
        {head + "<NextContinuationToken>a", std::nullopt},
        {head + "</ListBucketResult>", std::nullopt},
    };
    for (const auto& [body, token] : cases) {
        SCOPED_TRACE(body);
        EXPECT_EQ(xml::peek_next_token(body), token);
    }
}

TEST(S3Xml, ListObjectVersionsSeparatesDeleteMarkers) {
    auto out = xml::parse_list_versions(R"(<ListVersionsResult>
  <IsTruncated>true</IsTruncated><NextKeyMarker>a</NextKeyMarker><NextVersionIdMarker>v1</NextVersionIdMarker>
  <DeleteMarker><Key>a</Key><VersionId>v3</VersionId><IsLatest>true</IsLatest>
    <LastModified>2024-01-03T00:00:00Z</LastModified></DeleteMarker>
  <Version><Key>a</Key><VersionId>v2</VersionId><IsLatest>false</IsLatest>
    <LastModified>2024-01-02T00:00:00Z</LastModified><ETag>"e2"</ETag><Size>5</Size></Version>
  <Version><Key>a</Key><IsLatest>false</IsLatest></Version>
</ListVersionsResult>)");
    ASSERT_TRUE(out);
    ASSERT_EQ(out->versions.size(), 2u);
    // The marker comes first in the document, yet it lands in a list of its own, so code that
    // walks versions does not meet entries that have no content.
    ASSERT_EQ(out->delete_markers.size(), 1u);
    EXPECT_EQ(out->delete_markers[0].version_id, "v3");
    EXPECT_EQ(out->delete_markers[0].is_latest, true);
    // Bare quotes in the document give the same quoted value as the quote entities in the listing
    // test above.
    EXPECT_EQ(out->versions[0].etag, "\"e2\"");
    EXPECT_EQ(out->versions[0].is_latest, false);
    // A version without an id or a size is kept, with both unset; it is not dropped and does not
    // make the page fail.
    EXPECT_FALSE(out->versions[1].version_id);
    EXPECT_FALSE(out->versions[1].size);
    EXPECT_EQ(out->next_key_marker, "a");
    EXPECT_EQ(out->next_version_id_marker, "v1");
}

TEST(S3Xml, AclGranteesAndTags) {
    auto acl = xml::parse_acl(R"(<AccessControlPolicy xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
  <Owner><ID>o1</ID><DisplayName>Owner One</DisplayName></Owner>
  <AccessControlList>
    <Grant><Grantee xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:type="CanonicalUser">
      <ID>o1</ID><DisplayName>Owner One</DisplayName></Grantee><Permission>FULL_CONTROL</Permission></Grant>
    <Grant><Grantee xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:type="Group">
      <URI>http://acs.amazonaws.com/groups/global/AllUsers</URI></Grantee><Permission>READ</Permission></Grant>
    <Grant><Permission>WRITE</Permission></Grant>
  </AccessControlList>
</AccessControlPolicy>)");
    ASSERT_TRUE(acl);
    // Owner is optional in the result, so a parser that missed it would make this line dereference
    // an unset value.
    EXPECT_EQ(acl->owner->display_name, "Owner One");
    ASSERT_EQ(acl->grants.size(), 3u);
    // The type comes from the xsi:type attribute of the element, not from which child elements are
    // there.
    EXPECT_EQ(acl->grants[0].grantee->type, "CanonicalUser");
    EXPECT_EQ(acl->grants[0].grantee->id, "o1");
    EXPECT_EQ(acl->grants[1].grantee->type, "Group");
    EXPECT_EQ(acl->grants[1].grantee->uri, "http://acs.amazonaws.com/groups/global/AllUsers");
    // A group is named by its URI alone, so the id must stay unset and not be empty or taken from
    // the grant before.
    EXPECT_FALSE(acl->grants[1].grantee->id);
    EXPECT_EQ(acl->grants[1].permission, "READ");
    // A grant without a grantee still counts as one of the three, so a permission does not vanish
    // from the list.
    EXPECT_FALSE(acl->grants[2].grantee);

    auto tags = xml::parse_tagging(
        "<Tagging><TagSet><Tag><Key>a b</Key><Value>1</Value></Tag><Tag><Key>c</Key><Value></Value></Tag></TagSet></Tagging>");
    ASSERT_TRUE(tags);
    ASSERT_EQ(tags->tags.size(), 2u);
    EXPECT_EQ(tags->tags[0].key, "a b");
    // A tag with an empty value is a valid tag: the value is an empty string and the pair is kept.
    EXPECT_EQ(tags->tags[1].value, "");
}

TEST(S3Xml, MultipartAnswers) {
    EXPECT_EQ(xml::parse_upload_id("<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>k</Key>"
                                   "<UploadId>2~abc</UploadId></InitiateMultipartUploadResult>"),
              "2~abc");
    // An empty UploadId is refused although the element is there, because the later calls of the
    // upload need an id to name it. The ETag of the completion below is treated otherwise.
    EXPECT_FALSE(xml::parse_upload_id("<InitiateMultipartUploadResult><UploadId/></InitiateMultipartUploadResult>"));

    auto part = xml::parse_copy_result(
        "<CopyPartResult><LastModified>2024-01-01T00:00:00.000Z</LastModified><ETag>\"p1\"</ETag></CopyPartResult>");
    ASSERT_TRUE(part);
    EXPECT_EQ(part->etag, "\"p1\"");

    auto parts = xml::parse_list_parts(R"(<ListPartsResult><IsTruncated>true</IsTruncated>
  <NextPartNumberMarker>2</NextPartNumberMarker>
  <Part><PartNumber>1</PartNumber><ETag>"a"</ETag><Size>5242880</Size></Part>
  <Part><PartNumber>2</PartNumber><ETag>"b"</ETag><Size>7</Size></Part></ListPartsResult>)");
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->parts.size(), 2u);
    EXPECT_EQ(parts->parts[1].part_number, 2);
    // Exactly 5 * 1024 * 1024 bytes; the size is read as a number, without rounding.
    EXPECT_EQ(parts->parts[0].size, 5242880);
    // Equals the number of the last part on this page, which is where the next page of a truncated
    // list goes on.
    EXPECT_EQ(parts->next_part_number_marker, 2);

    // Some services answer the completion with an empty ETag.
    auto complete = xml::parse_complete(
        "<CompleteMultipartUploadResult><Location>http://x/b/k</Location><Bucket>b</Bucket><Key>k</Key>"
        "<ETag></ETag></CompleteMultipartUploadResult>");
    ASSERT_TRUE(complete);
    // The empty ETag must come through as an empty string, since an error here would report a
    // finished upload as failed.
    EXPECT_EQ(complete->etag, "");

    auto uploads = xml::parse_list_uploads(R"(<ListMultipartUploadsResult><IsTruncated>false</IsTruncated>
  <Upload><Key>k</Key><UploadId>u1</UploadId><Initiated>2024-01-01T00:00:00.000Z</Initiated>
    <StorageClass>STANDARD</StorageClass></Upload></ListMultipartUploadsResult>)");
    ASSERT_TRUE(uploads);
    ASSERT_EQ(uploads->uploads.size(), 1u);
    // An upload in progress is told apart by its id, as the same key may have several uploads open
    // at once.
    EXPECT_EQ(uploads->uploads[0].upload_id, "u1");
    EXPECT_EQ(uploads->uploads[0].initiated, at("2024-01-01T00:00:00Z"));
}

// One answer may report success for some keys and failure for others, so the parse as a whole
// succeeds and the failed keys are listed beside the deleted ones. Callers have to look at errors
// even when they got a result.
TEST(S3Xml, DeleteResultListsDeletedAndFailedKeys) {
    auto out = xml::parse_delete_result(R"(<DeleteResult>
  <Deleted><Key>a</Key></Deleted>
  <Deleted><Key>b</Key><DeleteMarker>true</DeleteMarker><DeleteMarkerVersionId>m1</DeleteMarkerVersionId></Deleted>
  <Error><Key>c</Key><Code>AccessDenied</Code><Message>Access Denied</Message></Error>
  <Error><Code>InternalError</Code></Error>
</DeleteResult>)");
    ASSERT_TRUE(out);
    ASSERT_EQ(out->deleted.size(), 2u);
    // Deleting without a version id can leave a marker behind; its own version id is reported
    // apart from that of the object.
    EXPECT_EQ(out->deleted[1].delete_marker, true);
    EXPECT_EQ(out->deleted[1].delete_marker_version_id, "m1");
    ASSERT_EQ(out->errors.size(), 2u);
    EXPECT_EQ(out->errors[0].code, "AccessDenied");
    // An entry that has only a code is kept with key and message unset, so a failure that names no
    // key is still counted.
    EXPECT_FALSE(out->errors[1].key);
    EXPECT_FALSE(out->errors[1].message);
}

TEST(S3Xml, UnexpectedDocumentsAreResponseErrors) {
    // Four ways to go wrong: nothing at all, no markup, a well-formed document with another root,
    // and a tag that is cut off. None may pass as an empty listing, which would look like an empty
    // bucket.
    for (const char* body : {"", "not xml", "<Other/>", "<ListBucketResult"}) {
        SCOPED_TRACE(body);
        auto out = xml::parse_list_objects_v2(body);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind(), Error::Kind::Response);
        EXPECT_EQ(out.error().summary(), "response error");
    }
}

TEST(S3Xml, ErrorBodies) {
    auto parsed = xml::parse_error(
        "<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message>"
        "<Key>a</Key><RequestId>tx1</RequestId></Error>");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->code, "NoSuchKey");
    EXPECT_EQ(parsed->message, "The specified key does not exist.");
    EXPECT_EQ(parsed->request_id, "tx1");
    // No body and a page that is not an S3 error both give no result, so the caller can tell them
    // from a real error document. A proxy's HTML page is the usual example of the second.
    EXPECT_FALSE(xml::parse_error(""));
    EXPECT_FALSE(xml::parse_error("<html><body>Bad Gateway</body></html>"));
    // An Error element without a Code is still a result. The code is then an empty string, not
    // unset, and the message remains available.
    EXPECT_EQ(xml::parse_error("<Error><Message>only a message</Message></Error>")->code, "");
}

TEST(S3Xml, RequestBodiesEscapeText) {
    // The first key holds all five characters that XML escapes, and the second carries a version
    // id.
    DeleteObjectsInput input{"b", {{"a<&>\"'.txt", std::nullopt}, {"b", "v1"}}, true};
    // The whole text is compared, so the order of elements matters. Without a version id the
    // VersionId element is left out, not written empty. The bucket name does not appear in the
    // body.
    EXPECT_EQ(xml::delete_body(input),
              "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Quiet>true</Quiet>"
              "<Object><Key>a&lt;&amp;&gt;&quot;&apos;.txt</Key></Object>"
              "<Object><Key>b</Key><VersionId>v1</VersionId></Object></Delete>");
    // The quotes belonging to each ETag are written as entities and not dropped, so the service
    // gets back the value it handed out.
    EXPECT_EQ(xml::complete_body({{1, "\"e1\""}, {2, "\"e2\""}}),
              "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
              "<Part><ETag>&quot;e1&quot;</ETag><PartNumber>1</PartNumber></Part>"
              "<Part><ETag>&quot;e2&quot;</ETag><PartNumber>2</PartNumber></Part></CompleteMultipartUpload>");
    // A key of one space is written as it stands, and an empty value gives an element with nothing
    // in it instead of no element.
    EXPECT_EQ(xml::tagging_body({{"team", "ops & dev"}, {" ", ""}}),
              "<Tagging xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><TagSet>"
              "<Tag><Key>team</Key><Value>ops &amp; dev</Value></Tag><Tag><Key> </Key><Value></Value></Tag>"
              "</TagSet></Tagging>");
}

TEST(S3Xml, Times) {
    // 12 October 2009 was a Monday, so this also shows that the weekday is not checked against the
    // date.
    EXPECT_EQ(xml::parse_http_date("Wed, 12 Oct 2009 17:50:00 GMT"), at("2009-10-12T17:50:00Z"));
    EXPECT_FALSE(xml::parse_http_date("12 Oct 2009"));
    // The form is right but February has no day 31; it must be refused and not rolled over into
    // March.
    EXPECT_FALSE(xml::parse_http_date("Wed, 31 Feb 2009 17:50:00 GMT"));
    // The fraction is written with three digits, so half a second becomes .500.
    EXPECT_EQ(xml::format_iso8601(at("2030-01-02T03:04:05.5Z")), "2030-01-02T03:04:05.500Z");
}

TEST(S3Xml, KeysOfBlanksAreKeptAsWritten) {
    // XML readers often drop text made up only of white space, or trim it. Either would change
    // these keys: a single space would become an empty key, and the last one would turn into a,
    // which may be another object.
    for (const std::string key : {" ", "  ", "\t", " a "}) {
        // The brackets make a key of blanks visible in the output of a failed test.
        SCOPED_TRACE("[" + key + "]");
        auto listed = xml::parse_list_objects_v2("<ListBucketResult><Contents><Key>" + key +
                                                 "</Key><Size>1</Size></Contents><CommonPrefixes><Prefix>" + key +
                                                 "/</Prefix></CommonPrefixes></ListBucketResult>");
        ASSERT_TRUE(listed);
        ASSERT_EQ(listed->contents.size(), 1u);
        EXPECT_EQ(listed->contents[0].key, key);
        // Prefixes go through the same rule: the key of one space gives a prefix of a space and a
        // slash.
        EXPECT_EQ(listed->common_prefixes, std::vector<std::string>{key + "/"});

        // Versions and delete markers have a parser of their own, so keeping blanks in the listing
        // does not prove it here.
        auto versions = xml::parse_list_versions("<ListVersionsResult><Version><Key>" + key +
                                                 "</Key></Version><DeleteMarker><Key>" + key +
                                                 "</Key></DeleteMarker></ListVersionsResult>");
        ASSERT_TRUE(versions);
        ASSERT_EQ(versions->versions.size(), 1u);
        EXPECT_EQ(versions->versions[0].key, key);
        EXPECT_EQ(versions->delete_markers[0].key, key);
    }
}

}  // namespace
