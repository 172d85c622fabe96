/*
 * Runs a plan's own command before its backup starts and turns the way it ended into a decision.
 * The command goes through the shell on the blocking pool, under the run's cancel token and a time
 * limit. A clean exit gives back nothing and the run goes on; any other end gives a final record,
 * with the last line of the command's output quoted where it exited badly or was stopped by a
 * signal.
 */
#include "syncjobs/runs/hooks.hpp"

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "syncjobs/runs/run_target.hpp"
#include "util/text.hpp"

namespace syncjobs::hooks {

namespace {

// Characters, not bytes: a long last line is cut to its last 4,001.
constexpr std::size_t tail_chars = 4'001;
// Enough bytes for tail_chars characters of any width, with room for trailing blanks.
constexpr std::size_t kept_bytes = 65'536;

// Walks back from the end and counts only bytes that begin a UTF-8 character, so the cut cannot
// fall inside one. For "aé" (3 bytes) and a count of 1 it passes over the second byte of "é" and
// returns from its first. A text with fewer characters than count comes back whole.
std::string_view last_chars(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t at = text.size(); at > 0; --at) {
        const auto byte = static_cast<unsigned char>(text[at - 1]);
        if ((byte & 0xC0) == 0x80) continue;
        if (++seen == count) return text.substr(at - 1);
    }
    return text;
}

}  // namespace

// The command is a single argument after -c, so the shell itself interprets its quotes, pipes and
// variables.
process::Command shell(std::string_view command) {
    process::Command out;
    out.program = "/bin/sh";
    out.args = {"-c", std::string(command)};
    return out;
}

// Decoding comes first because the kept bytes may begin in the middle of a character, and
// last_chars counts on valid UTF-8.
std::string tail(std::string_view bytes) {
    const std::string text = util::utf8_lossy(bytes);
    std::string_view kept = last_chars(util::trim(text), tail_chars);
    // The text was trimmed before this search, so a closing line feed does not leave an empty last
    // line: "one\ntwo\n" gives "two".
    if (const auto line_feed = kept.rfind('\n'); line_feed != std::string_view::npos) kept.remove_prefix(line_feed + 1);
    if (kept.ends_with('\r')) kept.remove_suffix(1);
    return std::string(util::trim(kept));
}

asio::awaitable<std::optional<model::RunRecord>> run_before(const RunContext& context, std::string command,
                                                            std::optional<std::filesystem::path> working_folder,
                                                            std::chrono::steady_clock::duration limit) {
    process::Command child = shell(command);
    child.cwd = std::move(working_folder);
    process::Options options;
    options.cancel = context.cancel;
    options.limit = limit;
    options.keep_stdout_tail = kept_bytes;
    options.keep_stderr_tail = kept_bytes;
    // A command may leave a helper for the run in the background, such as an SSH tunnel to a database.
    options.group_outlives_exit = true;
    // The job holds its own copies of the command and the options, so it does not depend on this
    // coroutine's variables while it runs on another thread.
    auto work = [child, options] { return process::run(child, options); };
    auto ran = co_await context.wiring.runtime.blocking(work);

    using model::RunStatus;
    // No result means the process could not be started or followed; only a failure to start gets
    // its own wording.
    if (!ran) {
        if (ran.error().kind == process::Failure::Kind::start)
            co_return context.record(RunStatus::failed, "Could not start the command: " + ran.error().text);
        co_return context.record(RunStatus::failed, "The command to run first failed: " + ran.error().text);
    }
    // Cancelling and the time limit are looked at before the exit state, so a command ended by
    // either is reported with that reason and not as a failed command.
    if (ran->cancelled)
        co_return context.record(RunStatus::cancelled, "Cancelled while running the command to run first.");
    if (ran->timed_out)
        co_return context.record(RunStatus::failed, "The command to run first did not finish within 6 hours.");
    if (ran->clean_exit) co_return std::nullopt;
    // The error stream is preferred; standard output is quoted only when the error stream has no
    // last line to give.
    std::string last = tail(ran->err);
    if (last.empty()) last = tail(ran->out);
    // The output may carry terminal sequences (titles, colours) that have no place in a message.
    last = last.empty() ? std::string(".") : ": " + util::escape_control(last);
    if (ran->signal)
        co_return context.record(RunStatus::failed,
                                 fmt::format("The command to run first was stopped by signal {}{}", *ran->signal, last));
    // With code 2 and a last line "disk full" the message ends in "(exit code 2): disk full"; with
    // no output it ends in "(exit code 2)."
    co_return context.record(RunStatus::failed,
                             fmt::format("The command to run first failed (exit code {}){}",
                                         ran->code ? std::to_string(*ran->code) : std::string("unknown"), last));
}

}  // namespace syncjobs::hooks
