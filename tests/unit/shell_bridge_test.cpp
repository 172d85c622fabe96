/*
 * Checks the text side of the bridge between page and shell. Incoming messages are accepted only
 * when size, depth, shape and token pass; replies become JSON, and events become a script that
 * hands the page one quoted batch. The queue test follows when a push asks for a delivery and when
 * take ends it. The last two tables sort addresses into allowed, refused or opened outside, and
 * turn file URLs into paths.
 */
#include <gtest/gtest.h>

#include "shell/bridge.hpp"

namespace bridge = shell::bridge;

TEST(ShellBridge, ReadsOnlyWellFormedMessagesWithTheToken) {
    const std::string shape =
        "The shell refused a message: it must be an object with a string \"cmd\" and an object \"args\".";
    const std::string sender = "The shell refused a message that did not come from the application's own page.";
    struct Case {
        std::string_view text;
        std::string error;  // empty: accepted
    };
    // Missing or null args are accepted and read as an object. A missing, different or non-string
    // token gets the sender error; a wrong cmd or args type, or text that is no JSON object, gets
    // the shape error.
    const Case cases[] = {
        {R"({"cmd":"get_system_language","args":{"a":1},"token":"t0k"})", ""},
        {R"({"cmd":"get_system_language","token":"t0k"})", ""},
        {R"({"cmd":"get_system_language","args":null,"token":"t0k"})", ""},
        {R"({"cmd":"get_system_language","args":{}})", sender},
        {R"({"cmd":"get_system_language","args":{},"token":"other"})", sender},
        {R"({"cmd":"get_system_language","args":{},"token":7})", sender},
        {R"({"cmd":5,"args":{},"token":"t0k"})", shape},
        {R"({"args":{},"token":"t0k"})", shape},
        {R"({"cmd":"x","args":[1],"token":"t0k"})", shape},
        {R"({"cmd":"x","args":"a","token":"t0k"})", shape},
        {R"("get_system_language")", shape},
        {"null", shape},
        {"not json", shape},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const auto message = bridge::read_message(c.text, "t0k");
        if (c.error.empty()) {
            ASSERT_TRUE(message.has_value()) << message.error();
            EXPECT_EQ(message->cmd, "get_system_language");
            EXPECT_TRUE(message->args.is_object());
        } else {
            ASSERT_FALSE(message.has_value());
            EXPECT_EQ(message.error(), c.error);
        }
    }
    // With an empty expected token even a matching empty token is refused, so an unset token
    // cannot open the bridge.
    EXPECT_FALSE(bridge::read_message(R"({"cmd":"x","args":{},"token":""})", "").has_value());
}

TEST(ShellBridge, RefusesDeepAndHugeMessagesWithAnAnswer) {
    // The 200,000 brackets are never closed, yet the depth error is expected and not the shape
    // error given for broken JSON, so the limit has to apply while reading.
    const auto deep = R"({"cmd":"x","token":"t0k","args":{"a":)" + std::string(200'000, '[') + "}}";
    const auto refused_deep = bridge::read_message(deep, "t0k");
    ASSERT_FALSE(refused_deep);
    EXPECT_EQ(refused_deep.error(), "The shell refused a message whose arrays and objects nest deeper than 128 levels.");

    std::string huge = R"({"cmd":"x","token":"t0k","args":{"a":")";
    // The value alone fills the limit; the 38 bytes before it and 3 after make the message 41
    // bytes too long.
    huge.append(bridge::max_message_bytes, 'a');
    huge += "\"}}";
    const auto refused_huge = bridge::read_message(huge, "t0k");
    ASSERT_FALSE(refused_huge);
    EXPECT_EQ(refused_huge.error(), "The shell refused a message of " + std::to_string(huge.size()) +
                                        " bytes: the limit is 268435456 bytes.");
}

TEST(ShellBridge, RepliesAndEventScripts) {
    EXPECT_EQ(bridge::reply_text(json::Ordered{{"b", 1}, {"a", 2}}), R"({"ok":true,"value":{"b":1,"a":2}})");
    EXPECT_EQ(bridge::reply_text(std::unexpected(json::Ordered("S3 error: x"))), R"({"ok":false,"error":"S3 error: x"})");
    const auto entry = bridge::event_entry("transfer-update", json::Ordered{{"text", "a\u2028</script>\"b"}});
    EXPECT_EQ(entry, "[\"transfer-update\",{\"text\":\"a\u2028</script>\\\"b\"}]");
    // The batch is one string literal: nothing in it is script, and U+2028 is written escaped.
    EXPECT_EQ(bridge::dispatch_script("[" + entry + "]"),
              R"(window.kelShell && window.kelShell.__dispatchBatch("[[\"transfer-update\",{\"text\":\"a\u2028</script>\\\"b\"}]]");)");
    const auto api = bridge::page_api_script("T0KEN");
    EXPECT_NE(api.find("const token = 'T0KEN';"), std::string::npos);
    EXPECT_EQ(api.find("__KEL_BRIDGE_TOKEN__"), std::string::npos);
}

TEST(ShellBridge, EventsGoAtOnceAfterAQuietWhileAndTogetherDuringAPause) {
    // push answers true only when no delivery is scheduled, and the caller then owes calls to take
    // until it returns nothing. A take that returns a batch keeps the delivery scheduled, so later
    // pushes answer false; the empty take ends it and the next push answers true again.
    bridge::EventQueue queue;
    EXPECT_TRUE(queue.push("[1]"));  // nothing scheduled: deliver now
    EXPECT_EQ(queue.take(64), "[[1]]");
    // Events of the pause after a batch wait for the delivery still scheduled.
    EXPECT_FALSE(queue.push("[2]"));
    EXPECT_FALSE(queue.push("[3]"));
    EXPECT_EQ(queue.take(64), "[[2],[3]]");
    EXPECT_EQ(queue.take(64), std::nullopt);  // a quiet pause ends the deliveries
    EXPECT_TRUE(queue.push("[4]"));
    // A backlog goes out in batches of about the given size, each with at least one event.
    for (int i = 5; i < 9; ++i) EXPECT_FALSE(queue.push("[" + std::to_string(i) + "]"));
    // Events of 3 bytes: two and a comma make 7, a third would pass 8. With the outer brackets 9
    // bytes come out, so the size is a guide and not a strict cap.
    EXPECT_EQ(queue.take(8), "[[4],[5]]");
    EXPECT_EQ(queue.take(1), "[[6]]");
    EXPECT_EQ(queue.take(64), "[[7],[8]]");
    EXPECT_EQ(queue.take(64), std::nullopt);
    EXPECT_TRUE(queue.push("[9]"));
}

TEST(ShellBridge, NavigationStaysOnOwnPages) {
    using enum bridge::Navigation;
    // The host has to be app in full: application and app.evil begin with the same letters and are
    // refused. HTTP in capitals still counts as a web scheme.
    const std::pair<std::string_view, bridge::Navigation> cases[] = {
        {"kel://app/index.html", Allow},
        {"kel://app", Allow},
        {"about:blank", Allow},
        {"kel://application/index.html", Refuse},
        {"kel://app.evil/", Refuse},
        {"https://example.com/", OpenWithSystem},
        {"HTTP://example.com/", OpenWithSystem},
        {"mailto:someone@example.com", OpenWithSystem},
        {"file:///etc/passwd", Refuse},
        {"javascript:alert(1)", Refuse},
        {"data:text/html,hi", Refuse},
        {"", Refuse},
    };
    for (const auto& [uri, expected] : cases) {
        SCOPED_TRACE(std::string(uri));
        EXPECT_EQ(bridge::navigation_policy(uri), expected);
    }
}

TEST(ShellBridge, FileUrlsBecomePaths) {
    // Escapes are decoded, and query and fragment dropped. Only an empty host or localhost counts
    // as this machine; a broken escape, an encoded NUL or a missing double slash gives no path.
    const std::pair<std::string_view, std::optional<std::filesystem::path>> cases[] = {
        {"file:///tmp/a%20b.txt", "/tmp/a b.txt"},
        {"file://localhost/tmp/x", "/tmp/x"},
        {"FILE:///tmp/%C3%A1", "/tmp/\xc3\xa1"},
        {"file:///tmp/x?query#part", "/tmp/x"},
        {"file://server/share/x", std::nullopt},
        {"file:/tmp/x", std::nullopt},
        {"file:///tmp/%zz", std::nullopt},
        {"file:///tmp/%00", std::nullopt},
        {"https://example.com/x", std::nullopt},
        {"/tmp/x", std::nullopt},
    };
    for (const auto& [url, expected] : cases) {
        SCOPED_TRACE(std::string(url));
        EXPECT_EQ(bridge::file_url_to_path(url), expected);
    }
}
