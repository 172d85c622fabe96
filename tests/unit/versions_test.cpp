/*
 * Runs the S3 version-history code against a fake transport, feeding it hand-built XML and
 * checking the parsed results, the exact errors and the request URLs. Tests that need the service
 * queue their replies in the order the code will ask for them, then run the operation to its end
 * with `block_on`; the transport's `sent` list holds the requests for later checks. The tests
 * build up from keys and records, through one page and its cursor, to the restore check, which
 * depends on both the versioning state and the current entry.
 */
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "s3/versions.hpp"
#include "s3_fake_transport.hpp"

namespace {

using namespace std::chrono_literals;
using Reply = test::FakeTransport::Reply;
using s3::versions::Cursor;
using s3::versions::RestoreGuard;
using s3::versions::Version;

// The defaults describe a plain version that is not the latest. An empty `id` or an unset
// `modified` leaves the element out of the XML, which is how a test plays a provider that omits
// it.
struct Entry {
    std::string key;
    std::string id;
    bool latest = false;
    std::optional<std::string> modified;
    bool marker = false;
    std::string extra{};  // more elements, e.g. "<Size>-1</Size>"
};

// Its presence alone marks a page as truncated. An unset field drops that marker element, while an
// empty string sends the element empty, so both forms can be tried.
struct Truncation {
    std::optional<std::string> next_key;
    std::optional<std::string> next_id;
};

// Writes the entries in the order given and does not escape them, so keys and `extra` must already
// be valid XML.
Reply versions_reply(const std::vector<Entry>& entries, std::optional<Truncation> truncated = std::nullopt) {
    std::string body = "<ListVersionsResult>";
    body += std::string("<IsTruncated>") + (truncated ? "true" : "false") + "</IsTruncated>";
    if (truncated && truncated->next_key) body += "<NextKeyMarker>" + *truncated->next_key + "</NextKeyMarker>";
    if (truncated && truncated->next_id) body += "<NextVersionIdMarker>" + *truncated->next_id + "</NextVersionIdMarker>";
    for (const auto& e : entries) {
        const std::string tag = e.marker ? "DeleteMarker" : "Version";
        body += "<" + tag + "><Key>" + e.key + "</Key>";
        if (!e.id.empty()) body += "<VersionId>" + e.id + "</VersionId>";
        body += std::string("<IsLatest>") + (e.latest ? "true" : "false") + "</IsLatest>";
        if (e.modified) body += "<LastModified>" + *e.modified + "</LastModified>";
        body += e.extra + "</" + tag + ">";
    }
    return {200, {}, body + "</ListVersionsResult>", std::nullopt};
}

// Without a status the element is missing, which is what S3 sends for a bucket that never had
// versioning set.
Reply versioning_reply(std::optional<std::string> status) {
    std::string body = "<VersioningConfiguration>";
    if (status) body += "<Status>" + *status + "</Status>";
    return {200, {}, body + "</VersioningConfiguration>", std::nullopt};
}

Reply denied() {
    return {403, {}, "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>", std::nullopt};
}

// A fresh one per case keeps queued replies and recorded requests from carrying over. `transport`
// has to stay declared before `client`, whose initializer uses it. The bucket, the page size and,
// for `check`, the key are fixed.
struct Versions {
    std::shared_ptr<test::FakeTransport> transport = std::make_shared<test::FakeTransport>();
    s3::Client client = test::fake_client(transport);
    runtime::Runtime runtime{1, 2};

    AppResult<s3::versions::Page> page(std::string key, std::optional<Cursor> cursor = std::nullopt) {
        return runtime.block_on(s3::versions::page(runtime, client, "b", std::move(key), std::move(cursor), 100));
    }
    AppResult<void> check(RestoreGuard guard, std::chrono::steady_clock::duration limit = 60s) {
        return runtime.block_on(s3::versions::validate_restore(runtime, client, "b", "a/b", std::move(guard), limit));
    }
    // `at` throws when that request was not sent, so a missing request fails the test instead of
    // reading past the end.
    [[nodiscard]] const std::string& url(std::size_t i) const { return transport->sent.at(i).request.url; }
};

// Parses and then decodes; a failure in either step comes back as the same error type, so one
// table can hold errors of both.
template <class T>
json::Result<T> read_json(std::string_view text) {
    auto value = json::parse_strict(text);
    if (!value) return std::unexpected(value.error());
    return json::decode<T>(*value);
}

std::vector<std::string> ids(const std::vector<Version>& versions) {
    std::vector<std::string> out;
    for (const auto& v : versions) out.push_back(v.version_id);
    return out;
}

TEST(ObjectVersions, KeysAreCheckedInBytes) {
    std::string e_acute_512;
    // Each é takes two bytes in UTF-8: 512 of them make 1,024 bytes and pass, and one more letter
    // makes 1,025 and fails although that is only 513 characters.
    for (int i = 0; i < 512; ++i) e_acute_512 += "\xc3\xa9";
    const std::vector<std::pair<std::string, bool>> cases{
        {"", false}, {"a", true}, {std::string(1'024, 'a'), true}, {std::string(1'025, 'a'), false},
        {e_acute_512, true}, {e_acute_512 + "a", false}, {" ", true}};
    for (const auto& [key, ok] : cases) {
        SCOPED_TRACE(key.size());
        const auto checked = s3::versions::validate_key(key);
        EXPECT_EQ(checked.has_value(), ok);
        if (!ok) {
            EXPECT_EQ(checked.error(), AppError::config("Enter an exact object key of 1 to 1,024 bytes."));
        }
    }
    EXPECT_EQ(s3::versions::required_id("v1").value(), "v1");
    for (const auto& missing : {std::optional<std::string>{}, std::optional<std::string>{""}})
        EXPECT_EQ(s3::versions::required_id(missing).error(), AppError::s3("Provider returned a version without an ID."));
}

TEST(ObjectVersions, RecordsReadStrictlyAndWriteInTheirOrder) {
    const Version marker{"v2", true, true, std::nullopt, "2026-01-02T03:04:05Z", std::nullopt};
    const Version object{"v1", false, false, 12, "2026-01-01T00:00:00.5Z", "\"abc\""};
    // The text is compared whole, so field order counts, and absent values must be written as null
    // rather than left out.
    const s3::versions::History history{"Enabled", {marker, object}, Cursor{"a/b", "v1"}};
    EXPECT_EQ(json::dump_compact(history.to_json()),
              R"({"versioning":"Enabled","versions":[)"
              R"({"version_id":"v2","is_latest":true,"is_delete_marker":true,"size":null,"modified":"2026-01-02T03:04:05Z","etag":null},)"
              R"({"version_id":"v1","is_latest":false,"is_delete_marker":false,"size":12,"modified":"2026-01-01T00:00:00.5Z","etag":"\"abc\""}],)"
              R"("next":{"key_marker":"a/b","version_id_marker":"v1"}})");
    EXPECT_EQ(json::dump_compact(s3::versions::History{"Disabled", {}, std::nullopt}.to_json()),
              R"({"versioning":"Disabled","versions":[],"next":null})");
    EXPECT_EQ(json::dump_compact(RestoreGuard{"v1", std::nullopt, true}.to_json()),
              R"({"current_version":"v1","current_etag":null,"deleted":true})");

    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    };
    // Unknown fields are ignored, while a missing, repeated or null marker is refused.
    const std::vector<Case> cursors{
        {R"({"key_marker":"k","version_id_marker":"v","other":1})", ""},
        {R"({"key_marker":"k"})", "missing field `version_id_marker`"},
        {R"({"key_marker":"k","version_id_marker":"v","key_marker":"j"})", "duplicate key `key_marker`"},
        {R"({"key_marker":"k","version_id_marker":null})", "invalid type: null, expected a string for field `version_id_marker`"},
    };
    for (const auto& c : cursors) {
        SCOPED_TRACE(c.text);
        auto read = read_json<Cursor>(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(read) << read.error().message;
            EXPECT_EQ(*read, (Cursor{"k", "v"}));
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message, c.error);
        }
    }
    // `nullopt` means the text must be refused. Leaving out the ETag reads as none, but `deleted`
    // must be there exactly once.
    const std::vector<std::pair<std::string, std::optional<RestoreGuard>>> guards{
        {R"({"current_version":"v","deleted":false})", RestoreGuard{"v", std::nullopt, false}},
        {R"({"current_version":"v","current_etag":"\"e\"","deleted":false,"x":1})", RestoreGuard{"v", "\"e\"", false}},
        {R"({"current_version":"v","current_etag":null})", std::nullopt},
        {R"({"current_version":"v","deleted":true,"deleted":false})", std::nullopt},
    };
    for (const auto& [text, expected] : guards) {
        SCOPED_TRACE(text);
        auto read = read_json<RestoreGuard>(text);
        EXPECT_EQ(read.has_value(), expected.has_value());
        if (read && expected) {
            EXPECT_EQ(*read, *expected);
        }
    }
}

TEST(ObjectVersions, PageKeepsOnlyTheKeyAndPutsTheCurrentEntryFirst) {
    Versions v;
    // The listing is by prefix, so a request for `a/b` can also bring `a/bc`, whose entry marked
    // latest must not count as current for `a/b`. The rows are out of order, with `old-b` ahead of
    // `old-a`.
    v.transport->replies.push_back(versions_reply({
        {"a/b", "old-b", false, "2026-01-01T10:00:00.000Z", false, "<ETag>\"e1\"</ETag><Size>5</Size>"},
        {"a/b", "old-a", false, "2026-01-01T10:00:00.000Z", false, "<Size>-1</Size>"},
        {"a/b", "newer", false, "2026-01-01T10:00:00.500Z"},
        {"a/b", "undated", false, std::nullopt},
        {"a/bc", "other-key", true, "2026-01-03T00:00:00Z"},
        {"a/b", "marker", true, "2026-01-02T00:00:00Z", true},
        {"a/bc", "other-marker", false, "2026-01-02T00:00:00Z", true},
    }));
    auto page = v.page("a/b");
    ASSERT_TRUE(page) << page.error().display();
    // Whole seconds and fractions order by time, not by how the text happens to end.
    EXPECT_EQ(ids(page->versions), (std::vector<std::string>{"marker", "newer", "old-a", "old-b", "undated"}));
    EXPECT_EQ(page->versions[0], (Version{"marker", true, true, std::nullopt, "2026-01-02T00:00:00Z", std::nullopt}));
    // The zero fraction is dropped from the time. Sorting such text would go wrong, because `Z`
    // sorts after `.` and 10:00:00Z would look later than 10:00:00.500Z.
    EXPECT_EQ(page->versions[3], (Version{"old-b", false, false, 5, "2026-01-01T10:00:00Z", "\"e1\""}));
    // A size of -1 is read as unknown, and the version is kept.
    EXPECT_EQ(page->versions[2].size, std::nullopt);
    EXPECT_FALSE(page->next);
    EXPECT_NE(v.url(0).find("versions"), std::string::npos);
    EXPECT_NE(v.url(0).find("prefix=a%2Fb"), std::string::npos) << v.url(0);
    EXPECT_NE(v.url(0).find("max-keys=100"), std::string::npos) << v.url(0);
    EXPECT_EQ(v.url(0).find("key-marker"), std::string::npos) << v.url(0);

    // An entry without an ID fails the whole page instead of being skipped.
    Versions missing_id;
    missing_id.transport->replies.push_back(versions_reply({{"a/b", "", true, "2026-01-01T00:00:00Z"}}));
    EXPECT_EQ(missing_id.page("a/b").error(), AppError::s3("Provider returned a version without an ID."));
}

TEST(ObjectVersions, CursorRulesOfTruncatedPages) {
    struct Case {
        std::string name;
        std::optional<Cursor> asked;
        Truncation truncation;
        // Unset together with `error` when the history is expected to end.
        std::optional<Cursor> next;
        std::optional<AppError> error;
    };
    const Cursor at_v5{"a/b", "v5"};
    // The listing runs in key order, so a next key of `a/c` is past `a/b` and ends the history,
    // while `a/a` would mean going back. Following the same cursor again would load the same page
    // forever, so it is an error; `v9` after `v5` moves on. A next key equal to the key also needs
    // a version ID.
    const std::vector<Case> cases{
        {"same key: the next page", std::nullopt, {"a/b", "v5"}, at_v5, {}},
        {"a later key ends the history", std::nullopt, {"a/c", "x"}, std::nullopt, {}},
        {"an earlier key", std::nullopt, {"a/a", "x"}, {}, AppError::s3("History cursor moved backwards.")},
        {"no key marker", std::nullopt, {std::nullopt, "x"}, {}, AppError::s3("Incomplete history: missing key marker.")},
        {"empty key marker", std::nullopt, {"", "x"}, {}, AppError::s3("Incomplete history: missing key marker.")},
        {"same cursor again", at_v5, {"a/b", "v5"}, {}, AppError::s3("History cursor repeated. Refresh the history.")},
        {"next after a cursor", at_v5, {"a/b", "v9"}, Cursor{"a/b", "v9"}, {}},
        {"same key without a version marker", std::nullopt, {"a/b", std::nullopt}, {},
         AppError::s3("Provider returned a version without an ID.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Versions v;
        v.transport->replies.push_back(versions_reply({{"a/b", "v1", true, "2026-01-01T00:00:00Z"}}, c.truncation));
        auto page = v.page("a/b", c.asked);
        if (c.error) {
            ASSERT_FALSE(page);
            EXPECT_EQ(page.error(), *c.error);
        } else {
            ASSERT_TRUE(page) << page.error().display();
            EXPECT_EQ(page->next, c.next);
        }
        if (c.asked) {
            EXPECT_NE(v.url(0).find("key-marker=a%2Fb"), std::string::npos) << v.url(0);
            EXPECT_NE(v.url(0).find("version-id-marker=v5"), std::string::npos) << v.url(0);
        }
    }

    // Cursors that do not belong to the key are refused before anything is sent.
    for (const auto& bad : {Cursor{"a/c", "v1"}, Cursor{"a/b", ""}}) {
        Versions v;
        EXPECT_EQ(v.page("a/b", bad).error(), AppError::config("Invalid history cursor. Load the history again."));
        EXPECT_TRUE(v.transport->sent.empty());
    }
    Versions v;
    // The empty key is refused without a request, so the reply queued next goes to the valid key.
    // That error joins the advice with the service's own code, message and status.
    EXPECT_EQ(v.page("").error(), AppError::config("Enter an exact object key of 1 to 1,024 bytes."));
    v.transport->replies.push_back(denied());
    EXPECT_EQ(v.page("a/b").error(),
              AppError::s3("Cannot list versions. Check ListBucketVersions permission and provider support: service "
                           "error: AccessDenied: Access Denied (status 403)"));
}

TEST(ObjectVersions, VersioningStateAndCurrentVersion) {
    // No status reads as "Disabled", and an unfamiliar value such as "Paused" is passed on as it
    // is.
    const std::vector<std::pair<std::optional<std::string>, std::string>> states{
        {"Enabled", "Enabled"}, {"Suspended", "Suspended"}, {std::nullopt, "Disabled"}, {"Paused", "Paused"}};
    for (const auto& [status, state] : states) {
        Versions v;
        v.transport->replies.push_back(versioning_reply(status));
        EXPECT_EQ(v.runtime.block_on(s3::versions::versioning_state(v.runtime, v.client, "b")).value(), state);
        EXPECT_NE(v.url(0).find("versioning"), std::string::npos);
    }
    Versions failing;
    failing.transport->replies.push_back(denied());
    EXPECT_EQ(failing.runtime.block_on(s3::versions::versioning_state(failing.runtime, failing.client, "b")).error(),
              AppError::s3("Cannot read bucket versioning. Check GetBucketVersioning permission and provider support: "
                           "service error: AccessDenied: Access Denied (status 403)"));

    struct Case {
        std::vector<Entry> entries;
        std::variant<std::string, AppError> expected;  // the current id, or the error
    };
    // A delete marker can be the current version. Having no entry marked latest, or two, is an
    // error; the code does not pick one by date.
    const std::vector<Case> cases{
        {{{"a/b", "v2", true, "2026-01-02T00:00:00Z", true}}, "v2"},
        {{{"a/b", "v1", false, "2026-01-01T00:00:00Z"}},
         AppError::s3("Current version is unavailable. Refresh history before restoring.")},
        {{{"a/b", "v1", true, "2026-01-01T00:00:00Z"}, {"a/b", "v2", true, "2026-01-02T00:00:00Z", true}},
         AppError::s3("Provider returned multiple current versions.")},
    };
    for (const auto& c : cases) {
        Versions v;
        v.transport->replies.push_back(versions_reply(c.entries));
        auto current = v.runtime.block_on(s3::versions::current(v.runtime, v.client, "b", "a/b"));
        if (const auto* id = std::get_if<std::string>(&c.expected)) {
            ASSERT_TRUE(current) << current.error().display();
            EXPECT_EQ(current->version_id, *id);
        } else {
            EXPECT_EQ(current.error(), std::get<AppError>(c.expected));
        }
        // The trailing `&` matters: without it `max-keys=100` would match too.
        EXPECT_NE(v.url(0).find("max-keys=1&"), std::string::npos) << v.url(0);
    }
}

TEST(ObjectVersions, RestoreCheckComparesTheGuardWithTheCurrentEntry) {
    const AppError changed =
        AppError::config("Current version changed. Refresh history and confirm the restore again.");
    const AppError no_etag = AppError::s3("Current object has no ETag; safe restore is unavailable.");
    // `bare` is `object` without its ETag, and `marker` is a later deletion under another ID.
    const Entry object{"a/b", "v2", true, "2026-01-02T00:00:00Z", false, "<ETag>\"e2\"</ETag>"};
    const Entry bare{"a/b", "v2", true, "2026-01-02T00:00:00Z"};
    const Entry marker{"a/b", "m3", true, "2026-01-03T00:00:00Z", true};
    struct Case {
        std::string name;
        std::string versioning;
        Entry current;
        RestoreGuard guard;
        std::optional<AppError> error;
    };
    // A guard holds the version, ETag and deleted state seen earlier. `m3` matches by ID but fails
    // when the guard says the object was not deleted. For a delete marker still in place the ETag
    // is not compared, as it has none. For an object, two missing or two empty ETags do not count
    // as equal: nothing then shows that the content is the same, so the restore is refused.
    const std::vector<Case> cases{
        {"unchanged", "Enabled", object, {"v2", "\"e2\"", false}, {}},
        {"versioning suspended", "Suspended", object, {"v2", "\"e2\"", false},
         AppError::config("Restore requires enabled bucket versioning. Nothing was restored.")},
        {"another current version", "Enabled", object, {"v1", "\"e2\"", false}, changed},
        {"deleted since", "Enabled", marker, {"m3", "\"e2\"", false}, changed},
        {"still deleted: no ETag to compare", "Enabled", marker, {"m3", "\"old\"", true}, {}},
        {"another ETag", "Enabled", object, {"v2", "\"e1\"", false}, changed},
        {"ETag seen as missing", "Enabled", object, {"v2", std::nullopt, false}, changed},
        {"no ETag on either side", "Enabled", bare, {"v2", std::nullopt, false}, no_etag},
        {"empty ETag on either side", "Enabled", {"a/b", "v2", true, {}, false, "<ETag></ETag>"}, {"v2", "", false},
         no_etag},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Versions v;
        // The replies are queued in the order they are needed: the versioning state first, then
        // the current entry.
        v.transport->replies.push_back(versioning_reply(c.versioning));
        v.transport->replies.push_back(versions_reply({c.current}));
        auto checked = v.check(c.guard);
        if (c.error) {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), *c.error);
        } else {
            EXPECT_TRUE(checked) << checked.error().display();
        }
    }

    Versions slow;
    // Answers after 200 milliseconds against a limit of 50, so the check has to end with its own
    // timeout error.
    slow.transport->respond = [](const s3::http::Request&, std::size_t) {
        std::this_thread::sleep_for(200ms);
        return versioning_reply("Enabled");
    };
    EXPECT_EQ(slow.check({"v2", "\"e2\"", false}, 50ms).error(), AppError::s3("Checking restore safety timed out."));
}

}  // namespace
