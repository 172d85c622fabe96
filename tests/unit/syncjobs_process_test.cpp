#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "syncjobs/engine_status.hpp"
#include "core/process.hpp"
#include "syncjobs/rclone/rclone.hpp"
#include "test_support.hpp"
#include "util/fd.hpp"

namespace {

using namespace std::chrono_literals;
using process::Command;
using process::Options;

// A helper program written by the test: a shell script made executable.
std::filesystem::path helper(const test::TempDir& dir, const std::string& name, const std::string& body) {
    const auto path = dir.path() / name;
    test::write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

Command script(const std::filesystem::path& program) {
    Command command;
    command.program = program;
    return command;
}

// A process that is gone (or only a zombie of someone else) within two seconds.
bool ends_soon(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        if (line.find(") Z") != std::string::npos) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(ProcessRunner, ReadsBothStreamsWhileAChildFillsAPipeBeforeReadingItsInput) {
    test::TempDir dir;
    // 1 MiB on each stream is far more than a pipe holds before the child reads its input,
    // which it reads to the end, as "rclone obscure -" does.
    auto command = script(helper(dir, "chatty", "head -c 1048576 /dev/zero | tr '\\0' o\n"
                                                "head -c 1048576 /dev/zero | tr '\\0' e >&2; echo >&2\n"
                                                "line=$(cat); echo \"got $line\"; echo done >&2"));
    command.stdin_text = "hello\n";
    std::vector<std::string> lines;
    Options options;
    options.limit = 20s;
    options.on_stderr_line = [&](std::string_view line) { lines.emplace_back(line); };
    const auto ran = process::run(command, options);
    ASSERT_TRUE(ran.has_value());
    EXPECT_TRUE(ran->clean_exit);
    EXPECT_FALSE(ran->timed_out);
    EXPECT_EQ(ran->out.size(), 1048576u + 10);
    EXPECT_TRUE(ran->out.ends_with("got hello\n"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 1048576u);
    EXPECT_EQ(lines[1], "done");
}

TEST(ProcessRunner, TimeOutAndCancelKillTheWholeGroupAndReap) {
    test::TempDir dir;
    const auto program = helper(dir, "sleeper", "sleep 30 &\necho $! > \"$1/grandchild\"\necho $$ > \"$1/child\"\nwait");
    struct Case {
        const char* name;
        bool cancel_later;
        bool cancel_first;
        // A group that would outlive an exit of the child's own is still killed.
        bool outlives_exit = false;
    };
    const Case cases[] = {
        {"time-out", false, false},
        {"cancel", true, false},
        {"cancelled before", false, true},
        {"time-out, the group outliving an exit", false, false, true},
        {"cancel, the group outliving an exit", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.path() / "grandchild");
        std::filesystem::remove(dir.path() / "child");
        auto command = script(program);
        command.args = {dir.path().string()};
        Options options;
        options.group_outlives_exit = c.outlives_exit;
        syncjobs::rclone::Cancel cancel;
        options.cancel = cancel;
        // Long enough for a busy machine to start the helper and its sleep.
        if (!c.cancel_later && !c.cancel_first) options.limit = 1s;
        if (c.cancel_first) cancel.cancel();
        std::thread canceller;
        // Once the helper is at work, so that it has written both ids.
        if (c.cancel_later) canceller = std::thread([&] {
            for (int i = 0; i < 500 && test::read_file(dir.path() / "child").empty(); ++i)
                std::this_thread::sleep_for(10ms);
            cancel.cancel();
        });
        const auto started = std::chrono::steady_clock::now();
        const auto ran = process::run(command, options);
        if (canceller.joinable()) canceller.join();
        ASSERT_TRUE(ran.has_value());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        EXPECT_EQ(ran->timed_out, !c.cancel_later && !c.cancel_first);
        EXPECT_EQ(ran->cancelled, c.cancel_later || c.cancel_first);
        EXPECT_FALSE(ran->clean_exit);
        EXPECT_FALSE(ran->code.has_value());
        if (c.cancel_first) continue;
        const pid_t child = std::stoi(test::read_file(dir.path() / "child"));
        const pid_t grandchild = std::stoi(test::read_file(dir.path() / "grandchild"));
        // The child is reaped: no zombie of ours is left.
        EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(child)));
        EXPECT_TRUE(ends_soon(grandchild));
    }
}

// The live members of a process group.
std::vector<pid_t> group_members(pid_t group) {
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        char state = 0;
        pid_t parent = 0;
        pid_t pgrp = 0;
        fields >> state >> parent >> pgrp;
        if (pgrp == group && state != 'Z') out.push_back(std::stoi(name));
    }
    return out;
}

// Whether the group has no live member left within two seconds.
bool group_ends_soon(pid_t group) {
    for (int i = 0; i < 200; ++i) {
        if (group_members(group).empty()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The name of a live process, empty once it is gone.
std::string command_name(pid_t pid) {
    std::string name = test::read_file("/proc/" + std::to_string(pid) + "/comm");
    if (name.ends_with('\n')) name.pop_back();
    return name;
}

TEST(ProcessRunner, WhatAChildStartsEndsWithTheRunAndWithTheApplication) {
    test::TempDir dir;
    enum class End : std::uint8_t { exit, kill_application, kill_application_at_go };
    struct Case {
        const char* name;
        const char* body;
        // The processes the command runs once it is at work.
        std::size_t members;
        End end;
        bool outlives_exit = false;
    };
    // Off the pipes, as a helper left for the run is: no reader waits for it.
    const char* background = "sleep 30 >/dev/null 2>&1 &\necho $$ > \"$1\"";
    const char* waits_for_background = "sleep 30 &\necho $$ > \"$1\"\nwait";
    const Case cases[] = {
        {"left in the background by a child that exits", background, 0, End::exit},
        {"left in the background, the group outliving the exit", background, 0, End::exit, true},
        {"the child itself", "echo $$ > \"$1\"\nexec sleep 30", 1, End::kill_application},
        {"a command the child waits for", "echo $$ > \"$1\"\nsleep 30; echo done", 2, End::kill_application},
        {"a command in the background", waits_for_background, 2, End::kill_application},
        {"a command in the background, the group outliving an exit", waits_for_background, 2, End::kill_application,
         true},
        {"a command started as soon as the child is let go", waits_for_background, 2, End::kill_application_at_go},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pid_file = dir.path() / "child";
        std::filesystem::remove(pid_file);
        auto command = script(helper(dir, "long", c.body));
        command.args = {pid_file.string()};
        Options options;
        options.group_outlives_exit = c.outlives_exit;
        if (c.end == End::exit) {
            const auto ran = process::run(command, options);
            ASSERT_TRUE(ran.has_value());
            EXPECT_TRUE(ran->clean_exit);
            const pid_t group = std::stoi(test::read_file(pid_file));
            if (!c.outlives_exit) {
                EXPECT_TRUE(group_ends_soon(group));
                continue;
            }
            // The sleep lives on alone: the guard did not fire, and it is gone too.
            const auto left = group_members(group);
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(command_name(left[0]), "sleep");
            ::kill(-group, SIGKILL);
            continue;
        }
        if (c.end == End::kill_application_at_go)
            // Killed before it learns whether the program started, once the program has started its own.
            options.after_go_for_tests = [&](pid_t) {
                for (int i = 0; i < 500 && test::read_file(pid_file).empty(); ++i) std::this_thread::sleep_for(10ms);
                ::raise(SIGKILL);
            };
        // A stand-in for the application: a process of ours that starts the child and is then killed.
        const pid_t application = ::fork();
        ASSERT_GE(application, 0);
        if (application == 0) {
            static_cast<void>(process::run(command, options));
            ::_exit(0);
        }
        for (int i = 0; i < 500 && test::read_file(pid_file).empty(); ++i) std::this_thread::sleep_for(10ms);
        const std::string written = test::read_file(pid_file);
        ASSERT_FALSE(written.empty());
        const pid_t group = std::stoi(written);
        if (c.end == End::kill_application) {
            for (int i = 0; i < 500 && group_members(group).size() < c.members; ++i) std::this_thread::sleep_for(10ms);
            ::kill(application, SIGKILL);
        }
        int status = 0;
        ::waitpid(application, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_TRUE(group_ends_soon(group));
        for (const pid_t left : group_members(group)) ::kill(left, SIGKILL);
    }
}

TEST(ProcessRunner, ChildrenGetOnlyTheirThreeStreams) {
    // Descriptors the application holds without close-on-exec, as a library's socket may be.
    int leaked[2];
    ASSERT_EQ(::pipe(leaked), 0);
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(socket, 0);
    for (const bool with_input : {false, true}) {
        SCOPED_TRACE(with_input ? "input" : "no input");
        Command command;
        command.program = "/bin/sh";
        // The shell takes its input, then lists its own descriptors from a child of its own.
        command.args = {"-c", "cat >/dev/null; ls /proc/$$/fd; true"};
        if (with_input) command.stdin_text = "text";
        const auto ran = process::run(command, {});
        ASSERT_TRUE(ran.has_value());
        EXPECT_EQ(ran->out, "0\n1\n2\n");
    }
    ::close(leaked[0]);
    ::close(leaked[1]);
    ::close(socket);
}

TEST(ProcessRunner, NoReaderOutlivesTheRunWhenABackgroundChildHoldsTheStreams) {
    test::TempDir dir;
    // The child exits at once; what it left behind in a session of its own keeps stdout, stderr and stdin
    // open and writes later. The child waits until the holder has left its group, which ends with it.
    auto command = script(helper(dir, "leaves-a-holder",
                                 "exec 3<&0\nsetsid sh -c 'echo $$ > \"$0/holder\"; sleep 1; echo late >&2; echo late; "
                                 "sleep 30' \"$1\" <&3 3<&- &\n"
                                 "while [ ! -s \"$1/holder\" ]; do sleep 0.01; done\necho early >&2"));
    command.args = {dir.path().string()};
    command.stdin_text = std::string(1 << 20, 'i');  // more than the pipe holds: the write waits
    Options options;
    options.reader_wait = 200ms;
    // Shared, so a late call after the return is counted here rather than written to a dead frame.
    auto lines = std::make_shared<std::vector<std::string>>();
    options.on_stderr_line = [lines](std::string_view line) { lines->emplace_back(line); };
    const auto started = std::chrono::steady_clock::now();
    const auto ran = process::run(command, options);
    const auto took = std::chrono::steady_clock::now() - started;
    const auto seen = *lines;
    std::this_thread::sleep_for(1500ms);
    const auto later = *lines;
    const pid_t holder = std::stoi(test::read_file(dir.path() / "holder"));
    // Its session, and so everything it started.
    ::kill(-holder, SIGKILL);

    ASSERT_TRUE(ran.has_value()) << ran.error().text;
    EXPECT_TRUE(ran->clean_exit);
    EXPECT_LT(took, 900ms);
    EXPECT_EQ(seen, std::vector<std::string>{"early"});
    EXPECT_EQ(later, seen);
}

// A helper kept for the run (a tunnel that notes each connection) may write to the streams it was given long
// after the run stopped waiting for them: it must not die of the closed pipe when it does.
TEST(ProcessRunner, AHelperOutlivingTheCommandMayStillWriteToItsStreams) {
    test::TempDir dir;
    const auto go = dir.path() / "go";
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    auto command = script(helper(dir, "leaves-a-tunnel",
                                 "(cat \"$1/go\" >/dev/null; echo connection; echo connection >&2; touch \"$1/wrote\") &"));
    command.args = {dir.path().string()};
    Options options;
    options.group_outlives_exit = true;
    options.reader_wait = 100ms;
    const auto ran = process::run(command, options);
    ASSERT_TRUE(ran.has_value()) << ran.error().text;
    EXPECT_TRUE(ran->clean_exit);
    // Opening the FIFO waits for the helper's cat; closing it lets the helper write.
    util::UniqueFd opened(::open(go.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(opened);
    opened.reset();
    for (int i = 0; i < 500 && !std::filesystem::exists(dir.path() / "wrote"); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "wrote"));
}

TEST(ProcessRunner, EnvironmentDropsTheNamedPrefixesAndSetsItsOwn) {
    test::TempDir dir;
    test::ScopedEnv rclone_var("RCLONE_CONFIG_X_TYPE", "s3");
    test::ScopedEnv aws_var("AWS_CA_BUNDLE", "/nowhere");
    test::ScopedEnv restic_var("RESTIC_PASSWORD", "secret");
    test::ScopedEnv kept("KEL_TEST_KEPT", "yes");
    auto command = script(helper(dir, "env", "env"));
    command.drop_prefixes = {"RCLONE_", "AWS_"};
    command.env = {{"RCLONE_CONFIG_DST_TYPE", "local"}, {"KEL_TEST_KEPT", "replaced"}};
    const auto ran = process::run(command, {});
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(ran->out.find("RCLONE_CONFIG_X_TYPE"), std::string::npos);
    EXPECT_EQ(ran->out.find("AWS_CA_BUNDLE"), std::string::npos);
    EXPECT_NE(ran->out.find("RESTIC_PASSWORD=secret"), std::string::npos);
    EXPECT_NE(ran->out.find("RCLONE_CONFIG_DST_TYPE=local"), std::string::npos);
    EXPECT_NE(ran->out.find("KEL_TEST_KEPT=replaced"), std::string::npos);
    EXPECT_EQ(ran->out.find("KEL_TEST_KEPT=yes"), std::string::npos);
}

TEST(ProcessRunner, AProgramThatCannotStartIsAStartFailure) {
    const auto ran = process::run(script("/nonexistent/program"), {});
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().kind, process::Failure::Kind::start);
    EXPECT_EQ(ran.error().text, "No such file or directory (os error 2)");
}

TEST(RcloneLogLine, ReadsTheRecordsRcloneWrites) {
    using syncjobs::rclone::LogLine;
    const auto stats = LogLine::parse(
        R"({"level":"warning","msg":"Transferred","stats":{"bytes":5,"eta":null,"speed":0,"totalBytes":9,"transfers":1},"time":"x"})");
    ASSERT_TRUE(stats && stats->stats);
    EXPECT_EQ(stats->level, "warning");
    EXPECT_EQ(stats->stats->bytes, 5u);
    EXPECT_EQ(stats->stats->total_bytes, 9u);
    EXPECT_EQ(stats->stats->speed, 0.0);
    EXPECT_FALSE(stats->is_error());

    const auto error = LogLine::parse(R"(  {"level":"error","msg":"Failed to copy","object":"","size":-1}  )");
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is_error());
    EXPECT_EQ(error->object, "");
    EXPECT_EQ(error->size, -1);

    for (const char* unreadable : {"", "plain text", R"({"level":"error","level":"info"})", R"({"size":"big"})",
                                   R"({"stats":{"bytes":-3}})", "[1]"}) {
        SCOPED_TRACE(unreadable);
        EXPECT_FALSE(LogLine::parse(unreadable).has_value());
    }
    EXPECT_FALSE(LogLine::parse(R"({"level":"ERROR"})")->is_error());
}

TEST(RcloneHelpers, LogPrefixesAndTheBoundedErrorList) {
    using syncjobs::rclone::strip_log_prefix;
    EXPECT_EQ(strip_log_prefix("2024/01/01 10:00:00 ERROR : a.txt: Failed to copy: denied"), "a.txt: Failed to copy: denied");
    EXPECT_EQ(strip_log_prefix("2024/01/01 10:00:00 CRITICAL: Failed to lsf: error in ListJSON: directory not found"),
              "Failed to lsf: error in ListJSON: directory not found");
    EXPECT_EQ(strip_log_prefix("noise Failed to create file system "), "Failed to create file system");
    EXPECT_EQ(strip_log_prefix("  unchanged  "), "  unchanged  ");

    std::vector<std::string> lines;
    syncjobs::rclone::push_bounded(lines, "");
    for (int i = 1; i <= 21; ++i) syncjobs::rclone::push_bounded(lines, std::to_string(i));
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines.front(), "2");
    EXPECT_EQ(lines.back(), "21");

    EXPECT_EQ(syncjobs::rclone::env_key("dst", "secret-access_key"), "RCLONE_CONFIG_DST_SECRET-ACCESS_KEY");
    const std::string ini = "[src]\ntoken = a\n[dst]\nnoequals\ntoken = b = c\ntoken = d\n";
    EXPECT_EQ(syncjobs::rclone::config_option(ini, "dst", "token"), "b = c");
    EXPECT_EQ(syncjobs::rclone::config_option(ini, "other", "token"), std::nullopt);
}

// A fake rclone on KEL_RCLONE, answering "version" as the test writes it.
struct FakeEngines {
    test::TempDir dir;
    std::optional<test::ScopedEnv> rclone;
    std::optional<test::ScopedEnv> restic;

    void set_rclone(const std::string& body) {
        rclone.reset();
        rclone.emplace("KEL_RCLONE", helper(dir, "rclone-" + std::to_string(count++), body).c_str());
    }
    void set_restic(const std::string& body) {
        restic.reset();
        restic.emplace("KEL_RESTIC", helper(dir, "restic-" + std::to_string(count++), body).c_str());
    }
    int count = 0;
};

TEST(RcloneEngine, RunKeepsErrorLinesAndHidesTheUsersEnvironment) {
    FakeEngines fakes;
    test::ScopedEnv aws("AWS_CA_BUNDLE", "/nowhere");
    fakes.set_rclone(
        "env | grep -c '^AWS_\\|^RCLONE_' >&1\n"
        "echo '{\"level\":\"error\",\"msg\":\"copy failed\",\"object\":\"a.txt\"}' >&2\n"
        "echo '{\"level\":\"info\",\"msg\":\"a.txt: done\",\"object\":\"a.txt\",\"stats\":{\"bytes\":1}}' >&2\n"
        "echo 'Usage: rclone error' >&2\n"
        "echo '2024/01/01 10:00:00 CRITICAL: Failed to lsf: error in ListJSON: directory not found' >&2\n"
        "echo 'Fatal error: more' >&2\n"
        "exit 3");
    auto engine = syncjobs::rclone::Engine::available(fakes.dir.path());
    ASSERT_TRUE(engine.has_value());
    int records = 0;
    auto invocation = syncjobs::rclone::Invocation::of({"lsf", "dst:"});
    invocation.env = {{"RCLONE_CONFIG_DST_TYPE", "local"}};
    const auto finished = engine->run(invocation, std::nullopt, std::nullopt, 10s,
                                      [&](const syncjobs::rclone::LogLine&) { ++records; });
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(finished->stdout_bytes, "1\n");
    EXPECT_EQ(records, 2);
    EXPECT_EQ(finished->lines, (std::vector<std::string>{"a.txt: copy failed",
                                                         "Failed to lsf: error in ListJSON: directory not found",
                                                         "Fatal error: more"}));
    EXPECT_EQ(finished->code, 3);
    EXPECT_FALSE(finished->success);
    EXPECT_EQ(finished->error_message("Listing"), "Listing failed: Fatal error: more");
    // The private configuration file is gone after the run.
    EXPECT_TRUE(test::names_in(fakes.dir.path() / "sync-run").empty());
}

TEST(EngineStatus, ReportsEachEngineWithoutFailing) {
    FakeEngines fakes;
    syncjobs::ProbeLimits limits{300ms, 300ms};
    struct Case {
        const char* name;
        const char* rclone;
        const char* restic;
        const char* expected;
        // KEL_RESTIC names an empty file and the engine is on the search path.
        bool restic_on_path = false;
    };
    const Case cases[] = {
        {"both answer", "echo 'rclone v1.60.1-DEV'; echo '- os/version: debian'",
         "echo 'restic 0.14.0 compiled with go1.19.8 on linux/amd64'",
         R"({"available":true,"version":"rclone v1.60.1-DEV","error":null,"encrypted_available":true,"encrypted_version":"restic 0.14.0","own_onedrive_app":false,"own_google_app":false,"secrets_file":null})"},
        {"silent rclone, restic without compiled", "exit 0", "echo '  restic dev  '",
         R"({"available":true,"version":"","error":null,"encrypted_available":true,"encrypted_version":"restic dev","own_onedrive_app":false,"own_google_app":false,"secrets_file":null})"},
        {"failing engines", "exit 4", "echo 'restic 0.14.0 compiled'; exit 1",
         R"({"available":false,"version":null,"error":"Checking the sync engine failed (rclone exit code 4).","encrypted_available":false,"encrypted_version":null,"own_onedrive_app":false,"own_google_app":false,"secrets_file":null})"},
        {"hanging engines", "sleep 30", "sleep 30",
         R"({"available":false,"version":null,"error":"Checking the sync engine failed: the operation timed out","encrypted_available":false,"encrypted_version":null,"own_onedrive_app":false,"own_google_app":false,"secrets_file":null})"},
        {"killed engines", "kill -9 $$", "kill -9 $$",
         R"({"available":false,"version":null,"error":"Checking the sync engine failed: the sync engine was stopped by signal 9.","encrypted_available":false,"encrypted_version":null,"own_onedrive_app":false,"own_google_app":false,"secrets_file":null})"},
        {"an empty KEL_RESTIC", "echo 'rclone v1.60.1-DEV'", "echo 'restic 0.14.0 compiled with go1.19.8'",
         R"({"available":true,"version":"rclone v1.60.1-DEV","error":null,"encrypted_available":true,"encrypted_version":"restic 0.14.0","own_onedrive_app":false,"own_google_app":false,"secrets_file":null})",
         true},
    };
    const auto search_dir = fakes.dir.path() / "bin";
    std::filesystem::create_directories(search_dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakes.set_rclone(c.rclone);
        fakes.set_restic(c.restic);
        std::optional<test::ScopedEnv> search;
        if (c.restic_on_path) {
            static_cast<void>(helper(fakes.dir, "bin/restic", c.restic));
            test::write_file(fakes.dir.path() / "empty-restic", "");
            ::chmod((fakes.dir.path() / "empty-restic").c_str(), 0755);
            fakes.restic.reset();
            fakes.restic.emplace("KEL_RESTIC", (fakes.dir.path() / "empty-restic").c_str());
            search.emplace("PATH", search_dir.c_str());
        }
        EXPECT_EQ(json::dump_compact(syncjobs::engine_status(fakes.dir.path(), limits).to_json()), c.expected);
    }
}

}  // namespace
