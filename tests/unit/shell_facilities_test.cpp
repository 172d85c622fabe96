/*
 * Runs shell commands by name against a headless shell and checks their JSON answers. Each test
 * makes its own shell in a temporary folder, so clipboard, queued dialog answers and opened
 * targets carry over between the calls of a test but not between tests. Refused arguments come
 * back as error answers.
 */
#include <gtest/gtest.h>

#include "shell/facilities.hpp"
#include "shell/headless_shell.hpp"
#include "test_support.hpp"

namespace {

// Runs a facility on the headless shell, which answers at once.
shell::bridge::Answer call(shell::HeadlessShell& shell, std::string_view cmd, const json::Value& args = json::Value::object()) {
    // The callback writes to this local by reference, so it has to be called before run returns; a
    // later answer would write to a dead variable.
    std::optional<shell::bridge::Answer> got;
    shell::facilities::run(shell, cmd, args, [&](shell::bridge::Answer answer) { got = std::move(answer); });
    EXPECT_TRUE(got.has_value()) << cmd;
    // A facility that gave no answer becomes an error answer, so the calling test goes on instead
    // of reading an empty optional.
    return got.value_or(std::unexpected(json::Ordered("no answer")));
}

}  // namespace

TEST(ShellFacilities, AppClipboardAndUnknownNames) {
    test::TempDir dir;
    shell::HeadlessShell shell(dir.path(), dir / "logs");
    // Fixed text: a change of the version fails here until both agree.
    EXPECT_EQ(call(shell, "shell:app_version"), json::Ordered("0.1.2"));
    EXPECT_EQ(call(shell, "shell:app_name"), json::Ordered("K-EL Secure Data"));
    EXPECT_EQ(call(shell, "shell:clipboard_read"), json::Ordered(""));
    EXPECT_EQ(call(shell, "shell:clipboard_write", {{"text", "bucket/key"}}), json::Ordered(nullptr));
    EXPECT_EQ(call(shell, "shell:clipboard_read"), json::Ordered("bucket/key"));
    EXPECT_EQ(call(shell, "shell:clipboard_write", {{"text", 5}}).error(),
              json::Ordered("invalid args for shell:clipboard_write: `text`: invalid type: integer `5`, expected a string"));
    EXPECT_EQ(call(shell, "shell:window_show").error(), json::Ordered("Command shell:window_show not found"));
}

TEST(ShellFacilities, DialogsAnswerPathsOrNull) {
    test::TempDir dir;
    shell::HeadlessShell shell(dir.path(), dir / "logs");
    const json::Value filters = json::Value::array({json::Value{{"name", "Keys"}, {"extensions", {"kelkey"}}}});
    // With no answer queued the dialog answers null, which is a success and not an error.
    EXPECT_EQ(call(shell, "shell:dialog_open", {{"multiple", true}, {"filters", filters}}), json::Ordered(nullptr));
    shell.queue_paths_answer({"/tmp/a", "/tmp/b"});
    // Open answers an array of paths, while save below answers a single string.
    EXPECT_EQ(call(shell, "shell:dialog_open", {{"directory", true}}), json::Ordered::parse(R"(["/tmp/a","/tmp/b"])"));
    shell.queue_paths_answer({"/tmp/plan.kelkey"});
    EXPECT_EQ(call(shell, "shell:dialog_save", {{"defaultPath", "/tmp/plan.kelkey"}}), json::Ordered("/tmp/plan.kelkey"));
    EXPECT_FALSE(call(shell, "shell:dialog_open", {{"filters", json::Value::array({"kelkey"})}}).has_value());
    EXPECT_FALSE(call(shell, "shell:dialog_open", {{"multiple", "yes"}}).has_value());

    shell.queue_confirm_answer(true);
    EXPECT_EQ(call(shell, "shell:dialog_confirm", {{"message", "Delete?"}}), json::Ordered(true));
    // The queued true was used up by the first question, so this one falls back to false.
    EXPECT_EQ(call(shell, "shell:dialog_confirm", {{"message", "Delete?"}, {"title", "Objects"}}), json::Ordered(false));
    EXPECT_FALSE(call(shell, "shell:dialog_confirm").has_value());
    // No kind was given so far, so this is the default; an unknown kind, as in the last check, is
    // refused and not mapped to it.
    EXPECT_EQ(shell.last_confirm_kind(), shell::ConfirmKind::Question);
    (void)call(shell, "shell:dialog_confirm", {{"message", "Delete?"}, {"kind", "warning"}});
    EXPECT_EQ(shell.last_confirm_kind(), shell::ConfirmKind::Warning);
    EXPECT_FALSE(call(shell, "shell:dialog_confirm", {{"message", "Delete?"}, {"kind", "danger"}}).has_value());
}

TEST(ShellFacilities, OpensOnlyWebMailAndLocalPaths) {
    test::TempDir dir;
    shell::HeadlessShell shell(dir.path(), dir / "logs");
    for (const auto* target : {"https://kel.cloud/docs", "HTTP://example.com", "mailto:support@kel.cloud", "/tmp/report.csv"})
        EXPECT_EQ(call(shell, "shell:open_external", {{"target", target}}), json::Ordered(nullptr)) << target;
    for (const auto* target : {"javascript:alert(1)", "file:///etc/passwd", "smb://server/share", "relative/path", ""})
        EXPECT_EQ(call(shell, "shell:open_external", {{"target", target}}).error(),
                  json::Ordered("Only web and mail addresses and local paths can be opened."))
            << target;
    // Counts the four accepted targets of the first loop; the five refused ones leave no trace
    // here.
    EXPECT_EQ(shell.opened().size(), 4u);
}
