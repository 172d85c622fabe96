/*
 * Checks an SSH session against the live host that the fixture provides: signing in, running
 * commands plainly and through sudo, output caps, time limits, cancelling and streaming into a
 * queue. The tests open their sessions with Ssh::connect, and the user name picks the sudo rule or
 * login shell being tried. With true as its last argument connect also works out how sudo behaves
 * for that user, so sudo troubles surface there and not at the first command. Many errors are
 * compared by their full text, so rewording a message in the session code means changing it here
 * as well. Two tests also read logs from the host's state folder to see what reached sudo and the
 * command lines.
 */
#include <algorithm>
#include <thread>

#include "image_host.hpp"
#include "syncjobs/images/ssh.hpp"
#include "../unit/test_support.hpp"

namespace {

using syncjobs::ssh::Ssh;
using namespace std::chrono_literals;

// Adds nothing to the shared fixture but a suite name; host comes from the base class.
class SshSession : public test::images::ImageHostTest {};

TEST_F(SshSession, SignsInOnlyToTheRecordedHostKey) {
    auto session = Ssh::connect(host.connection("kelimg-sudo"), host.password, false);
    ASSERT_TRUE(session.has_value()) << session.error().text();
    // One command covers three results at once: each output stream must arrive in its own field,
    // and a non-zero exit is a result and not an error, so has_value() holds with status 3.
    auto echoed = session->run("echo hello; echo oops >&2; exit 3", std::nullopt, std::nullopt, 30s);
    ASSERT_TRUE(echoed.has_value()) << echoed.error().text();
    EXPECT_EQ(echoed->stdout_bytes, "hello\n");
    EXPECT_EQ(echoed->stderr_text, "oops\n");
    EXPECT_EQ(echoed->exit_status, 3u);
    // cat ends only at the end of its input, so this also shows that the session closes the
    // command's input after sending the text; otherwise the run would hit the 30 s limit.
    auto fed = session->run("cat", std::string("from stdin"), std::nullopt, 30s);
    EXPECT_EQ(fed.value().stdout_bytes, "from stdin");

    // The password is right here, so the refusal can only come from the missing host key.
    auto unknown = host.connection("kelimg-sudo");
    std::get<syncjobs::model::Sftp>(unknown.kind.account).host_keys = std::nullopt;
    auto refused = Ssh::connect(unknown, host.password, false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(),
              "No host key of 127.0.0.1 was recorded when the connection was saved, so its identity cannot be checked. "
              "Save the connection again while the server is reachable.");

    auto other = host.connection("kelimg-sudo");
    // A record for the same address but with another key takes the mismatch message, not the one
    // about a missing record.
    std::get<syncjobs::model::Sftp>(other.kind.account).host_keys =
        "127.0.0.1 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOLv4Ml0xm3yHjGf9dWmY7KqJgVrCZ5wGt1hK2tq9a3b";
    EXPECT_TRUE(Ssh::connect(other, host.password, false).error().text().find("different host key") != std::string::npos);

    // A wrong password and an absent one are told apart: the first is reported as the server's
    // refusal, the second as a gap in the saved connection.
    EXPECT_EQ(Ssh::connect(host.connection("kelimg-sudo"), "wrong", false).error().text(),
              "127.0.0.1 refused the sign-in of kelimg-sudo. Check the user name and password or key.");
    EXPECT_EQ(Ssh::connect(host.connection("kelimg-sudo"), std::nullopt, false).error().text(),
              "The connection's password is missing. Edit the connection and enter it.");
}

TEST_F(SshSession, SudoWithAndWithoutItsPassword) {
    auto free = Ssh::connect(host.connection("kelimg-sudo"), host.password, true);
    ASSERT_TRUE(free.has_value()) << free.error().text();
    EXPECT_FALSE(free->holds_sudo_password());
    // Printing user id 0 proves that the command ran as root.
    EXPECT_EQ(free->run_privileged("id -u", "Reading the user", std::nullopt).value_or(""), "0\n");

    // This user's sudo wants the password, yet run_privileged gives the same result as for the
    // user before, so its callers need not know which kind of user they have.
    auto asking = Ssh::connect(host.connection("kelimg-pw"), host.password, true);
    ASSERT_TRUE(asking.has_value()) << asking.error().text();
    EXPECT_TRUE(asking->holds_sudo_password());
    EXPECT_EQ(asking->run_privileged("id -u", "Reading the user", std::nullopt).value_or(""), "0\n");
    // The command reads nothing of the password's line, and its own exit status comes back.
    auto quiet = asking->run_as_root("cat; exit 4", std::nullopt, 30s);
    ASSERT_TRUE(quiet.has_value()) << quiet.error().text();
    EXPECT_EQ(quiet->stdout_bytes, "");
    EXPECT_EQ(quiet->exit_status, 4u);

    // A rule that lists only a run's programs lets sudo run them without the password, and the session
    // then never hands it to sudo.
    auto ruled = Ssh::connect(host.connection("kelimg-kvm"), host.password, true);
    ASSERT_TRUE(ruled.has_value()) << ruled.error().text();
    EXPECT_FALSE(ruled->holds_sudo_password());
    EXPECT_EQ(ruled->run_privileged("chown --version", "Reading", std::nullopt).has_value(), true);
    // id is outside the rule and the session has no password to offer, so the call must come back
    // as an error.
    EXPECT_FALSE(ruled->run_privileged("id -u", "Reading the user", std::nullopt).has_value());

    // Whatever language sudo answers in, it is sudo that asks for the saved password.
    auto german = Ssh::connect(host.connection("kelimg-de"), host.password, true);
    ASSERT_TRUE(german.has_value()) << german.error().text();
    EXPECT_TRUE(german->holds_sudo_password());
    EXPECT_EQ(german->run_privileged("id -u", "Reading the user", std::nullopt).value_or(""), "0\n");

    // Only head runs without the password here: sudo must not hand it the password line.
    auto partly = Ssh::connect(host.connection("kelimg-part"), host.password, true);
    ASSERT_TRUE(partly.has_value()) << partly.error().text();
    EXPECT_TRUE(partly->holds_sudo_password());
    // The fallback "failed" keeps an error apart from the empty output expected here; with "" a
    // failed call would pass unnoticed.
    EXPECT_EQ(partly->run_privileged("head -c 64", "Reading", std::nullopt).value_or("failed"), "");
    EXPECT_EQ(partly->run_privileged("id -u", "Reading the user", std::nullopt).value_or(""), "0\n");
    // Where sudo keeps the user's environment, neither a program it runs without the password nor one
    // it asked for finds the password there.
    for (const std::string reader : {"head -c 65536", "cat"}) {
        SCOPED_TRACE(reader);
        auto environment = partly->run_privileged(reader + " /proc/self/environ", "Reading", std::nullopt);
        ASSERT_TRUE(environment.has_value()) << environment.error().text();
        // SUDO_USER proves that this is the environment of a process started by sudo. Without
        // that, the search for the password could succeed on an unrelated text.
        EXPECT_NE(environment->find("SUDO_USER=kelimg-part"), std::string::npos);
        EXPECT_EQ(environment->find(host.password), std::string::npos);
    }
    // Nor a program that runs without one and prints what sudo says when it wants one.
    auto mimic = partly->run_as_root("head -q -c 64 - '/nonexistent/sudo: a password is required'", std::nullopt, 30s);
    ASSERT_TRUE(mimic.has_value()) << mimic.error().text();
    // head cannot open the file named like sudo's complaint, so it exits with 1 and prints those
    // words on standard error. The empty output shows that its first input, the "-", held nothing:
    // the session did not take the words for a request and send the password.
    EXPECT_EQ(mimic->exit_status, 1u);
    EXPECT_EQ(mimic->stdout_bytes, "");

    // A password sudo does not take is handed to it once, and the session is refused with sudo's answer.
    const auto passwords = [&] {
        const auto text = test::read_file(host.dir / "state" / "sudo-passwords.log");
        return std::count(text.begin(), text.end(), '\n');
    };
    const auto before = passwords();
    auto refused = Ssh::connect(host.connection("kelimg-lock"), host.password, true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "sudo on 127.0.0.1 did not accept the connection's password for kelimg-lock, or "
                                      "asked for more than a password.");
    EXPECT_EQ(passwords(), before + 1);
    // A user sudo refuses before it asks for any password gets sudo's own answer.
    auto stranger = Ssh::connect(host.connection("kelimg-nosudo"), host.password, true);
    ASSERT_FALSE(stranger.has_value());
    // Only the start is compared, as sudo goes on to name the host.
    EXPECT_TRUE(stranger.error().text().starts_with("Checking that kelimg-nosudo may use sudo with the connection's "
                                                    "password failed: Sorry, user kelimg-nosudo may not run sudo"))
        << stranger.error().text();

    // Of the two lines on standard error only the last reaches the message, after the label
    // "Checking". run_privileged turns exit status 1 into an error, whereas run and run_as_root
    // hand the status back.
    auto failing = free->run_privileged("sh -c 'echo first >&2; echo the last line >&2; exit 1'", "Checking", std::nullopt);
    EXPECT_EQ(failing.error().text(), "Checking failed: the last line");
}

// What the session sends means the same under every login shell, and the sudo password is an argument of no
// program that any of them starts.
TEST_F(SshSession, EveryLoginShellRunsTheSameCommands) {
    for (const std::string user : {"kelimg-pw", "kelimg-dash", "kelimg-mksh", "kelimg-zsh"}) {
        SCOPED_TRACE(user);
        auto session = Ssh::connect(host.connection(user), host.password, true);
        ASSERT_TRUE(session.has_value()) << session.error().text();
        EXPECT_TRUE(session->holds_sudo_password());
        // stat fails, so the dash is printed, and $0 then names the shell that interprets the
        // command. Getting /bin/sh for every user means that the login shell's own syntax plays no
        // part.
        auto plain = session->run("stat -c %u /nonexistent 2>/dev/null || echo -; echo \"$0\"", std::nullopt,
                                  std::nullopt, 30s);
        ASSERT_TRUE(plain.has_value()) << plain.error().text();
        EXPECT_EQ(plain->stdout_bytes, "-\n/bin/sh\n");
        EXPECT_EQ(session->run_privileged("id -u", "Reading the user", std::nullopt).value_or(""), "0\n");
    }
    const auto execs = test::read_file(host.dir / "state" / "execs.log");
    // First make sure that the log did record a sudo started with -A, which fetches the password
    // through a helper program. With an empty log the next check would pass and prove nothing.
    EXPECT_NE(execs.find("\"sudo\", \"-A\""), std::string::npos) << "the host noted no sudo it started";
    EXPECT_EQ(execs.find(host.password), std::string::npos);

    auto restricted = Ssh::connect(host.connection("kelimg-rbash"), host.password, true);
    // The restricted shell is found out while connecting, before the caller has sent a command of
    // its own.
    ASSERT_FALSE(restricted.has_value());
    EXPECT_EQ(restricted.error().text(),
              "The login shell of kelimg-rbash on 127.0.0.1 is restricted and cannot run the backup's commands; give "
              "that user a shell such as /bin/bash.");
}

TEST_F(SshSession, BoundsOutputAndStopsAtLimitsAndCancel) {
    auto session = Ssh::connect(host.connection("kelimg-sudo"), host.password, false);
    ASSERT_TRUE(session.has_value());
    // Writes far more than either cap: 20 MiB on standard output, then 100000 letters on standard
    // error. Exit status 0 shows that the surplus is still read and dropped; if reading stopped at
    // the cap, the first head would block.
    auto big = session->run("head -c 20971520 /dev/zero; head -c 100000 /dev/zero | tr '\\0' e >&2", std::nullopt,
                            std::nullopt, 60s);
    ASSERT_TRUE(big.has_value()) << big.error().text();
    EXPECT_GE(big->stdout_bytes.size(), syncjobs::ssh::stdout_cap);
    // The kept output may pass the cap by less than 256 KiB; a cut at the exact byte is not
    // demanded.
    EXPECT_LT(big->stdout_bytes.size(), syncjobs::ssh::stdout_cap + 256 * 1024);
    EXPECT_GE(big->stderr_text.size(), syncjobs::ssh::stderr_cap);
    // 100000 bytes were written, so a smaller size proves that some were dropped.
    EXPECT_LT(big->stderr_text.size(), 100000u);
    EXPECT_EQ(big->exit_status, 0u);

    const auto started = std::chrono::steady_clock::now();
    auto slow = session->run("sleep 30", std::nullopt, std::nullopt, 1s);
    EXPECT_EQ(slow.error().text(), "The server did not finish in time: sleep 30");
    // The limit is 1 s and the command sleeps for 30, so returning within 10 s shows that the
    // session gave up by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    syncjobs::rclone::Cancel cancel;
    // The thread cancels its own copy, which must reach the one given to run, so copies have to
    // share their state. The 300 ms let the command start first.
    std::jthread canceller([cancel] {
        std::this_thread::sleep_for(300ms);
        cancel.cancel();
    });
    auto cancelled = session->run("sleep 30", std::nullopt, cancel, 60s);
    EXPECT_EQ(cancelled.error().text(), "Cancelled.");
    // A command that closed its output but runs on is still bounded by the limit.
    auto silent = session->run("exec >/dev/null 2>&1; sleep 30", std::nullopt, std::nullopt, 2s);
    EXPECT_EQ(silent.error().text(), "The server did not finish in time: exec >/dev/null 2>&1; sleep 30");
    // The session still serves the next command.
    EXPECT_EQ(session->run("echo again", std::nullopt, std::nullopt, 30s).value().stdout_bytes, "again\n");
}

TEST_F(SshSession, StreamsIntoAQueueAndStopsWhenItsReaderHasGone) {
    auto session = Ssh::connect(host.connection("kelimg-sudo"), host.password, false);
    ASSERT_TRUE(session.has_value());
    syncjobs::rclone::Cancel cancel;
    syncjobs::ChunkQueue queue(16);
    std::uint64_t taken = 0;
    // Taking blocks on a second thread lets the queue drain while stream is still filling it on
    // this one.
    std::jthread reader([&] {
        while (auto block = queue.pop()) taken += block->size();
    });
    auto streamed = session->stream("head -c 3000000 /dev/urandom", std::nullopt, cancel, queue, {});
    // The reader leaves its loop only when pop comes back empty, so the sending end is closed
    // before the join. taken is a plain integer and may be read here only after the join.
    queue.close_sending();
    reader.join();
    ASSERT_TRUE(streamed.has_value()) << streamed.error().text();
    EXPECT_EQ(streamed->exit_status, 0u);
    EXPECT_EQ(taken, 3000000u);

    syncjobs::ChunkQueue closed(16);
    // The receiving end is closed before the stream starts, so no block can be delivered. The
    // error then speaks of the image, not of the server or the command.
    closed.close_receiving();
    auto refused = session->stream("head -c 3000000 /dev/urandom", std::nullopt, cancel, closed, {});
    EXPECT_EQ(refused.error().text(), "The image could not be written.");
}

}  // namespace
