// kel-invoke: runs back-end commands without a window, on a given data
// directory, exactly as the application would answer them.
//
//   kel-invoke --data-dir DIR [--events FILE] COMMAND [JSON]
//   kel-invoke --data-dir DIR [--events FILE] --script FILE
//
// An update installed by "update_install" restarts into the installed copy's
// executable with the same arguments once the last answer is written.
//
// With "--wait-transfers" it keeps running after the last answer until the
// transfer queue has nothing pending or running (background aborts included).
//
// With "--script -" the lines come from standard input, each answered before
// the next is read, so a test can use one answer in its next command.
//
// A script line "&COMMAND [JSON]" starts the command without waiting for it:
// the answer line is {"started":"COMMAND"}, and its real answer is written to
// the events file once it comes, as {"answer":"COMMAND","outcome":…} or
// {"answer":"COMMAND","rejected":…}. The session ends after the last of them.
//
// KEL_INVOKE_OPENER names a program that receives every address the back end
// opens (in place of the user's browser).
//
// Each answer is one line of JSON on standard output; the exit code is 1 when
// any command was rejected.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/registry.hpp"
#include "app/run.hpp"
#include "core/runtime.hpp"
#include "shell/headless_shell.hpp"
#include "transfer/manager.hpp"
#include "updates/package.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace {

struct Call {
    std::string command;
    std::string arguments = "{}";
    bool background = false;
};

struct Options {
    std::filesystem::path data_dir;
    std::optional<std::filesystem::path> events;
    std::vector<Call> calls;
    bool from_stdin = false;
    bool wait_transfers = false;
};

[[noreturn]] void usage(std::string_view problem) {
    std::cerr << "kel-invoke: " << problem << "\n"
              << "usage: kel-invoke --data-dir DIR [--events FILE] COMMAND [JSON]\n"
              << "       kel-invoke --data-dir DIR [--events FILE] --script FILE\n"
              << "       (--wait-transfers: stay until the transfer queue is done)\n";
    std::exit(2);
}

// A script line: COMMAND [JSON]; blank lines and "#" comments give nothing.
std::optional<Call> parse_line(std::string_view line) {
    const auto text = util::trim(line);
    if (text.empty() || text.starts_with('#')) return std::nullopt;
    const auto space = text.find_first_of(" \t");
    Call call{std::string(text.substr(0, space))};
    if (space != std::string_view::npos) call.arguments = std::string(util::trim(text.substr(space)));
    if (call.command.starts_with('&')) {
        call.command.erase(0, 1);
        call.background = true;
    }
    return call;
}

std::vector<Call> read_script(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) usage("cannot read the script " + path.string());
    std::vector<Call> calls;
    for (std::string line; std::getline(in, line);)
        if (auto call = parse_line(line)) calls.push_back(std::move(*call));
    return calls;
}

Options parse(int argc, char** argv) {
    Options options;
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(std::string(arg) + " needs a value");
            return argv[++i];
        };
        if (arg == "--data-dir") options.data_dir = value();
        else if (arg == "--events") options.events = value();
        else if (arg == "--wait-transfers") options.wait_transfers = true;
        else if (arg == "--script") {
            const std::string script = value();
            if (script == "-") options.from_stdin = true;
            else options.calls = read_script(script);
        }
        else rest.emplace_back(arg);
    }
    if (options.data_dir.empty()) usage("--data-dir is required");
    if (options.from_stdin) {
        if (!rest.empty()) usage("--script takes no COMMAND");
    } else if (options.calls.empty()) {
        if (rest.empty() || rest.size() > 2) usage("give one COMMAND and optionally its JSON arguments");
        options.calls.push_back(Call{rest[0], rest.size() == 2 ? rest[1] : "{}"});
    } else if (!rest.empty()) {
        usage("--script takes no COMMAND");
    }
    options.data_dir = std::filesystem::absolute(options.data_dir);
    return options;
}

void wait_for_transfers(runtime::Runtime& runtime, transfer::manager::TransferManager& transfers) {
    using Kind = transfer::TransferStatus::Kind;
    for (;;) {
        const auto jobs = transfers.list_jobs();
        const bool busy = transfers.has_queued_work() || transfers.pending_aborts() > 0 ||
                          std::ranges::any_of(jobs, [](const auto& job) {
                              return job.status.is(Kind::Pending) || job.status.is(Kind::InProgress);
                          });
        if (!busy) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    runtime.block_on(transfers.flush_journal());
}

}  // namespace

int main(int argc, char** argv) {
    // A peer that closes a socket mid-write must fail that write, not end the session; children get it back.
    std::signal(SIGPIPE, SIG_IGN);
    const Options options = parse(argc, argv);
    // --data-dir decides D; portable mode would otherwise move it beside the executable.
    ::unsetenv("KEL_DATA_PORTABLE");
    ::unsetenv("KEL_S3_CLIENT_PORTABLE");

    runtime::Runtime runtime;
    shell::HeadlessShell shell(options.data_dir, options.data_dir / "logs");
    // Addresses the back end opens (a sign-in page) go to this program instead of a browser.
    if (const char* opener = std::getenv("KEL_INVOKE_OPENER"); opener != nullptr && *opener != '\0')
        shell.open_with(opener);
    // Close-on-exec ("e"): the engines and commands this session starts must not inherit it.
    std::unique_ptr<std::FILE, decltype(&std::fclose)> events(nullptr, &std::fclose);
    std::mutex events_mutex;
    auto write_event = [&](const json::Ordered& line) {
        std::lock_guard lock(events_mutex);
        if (!events) return;
        const std::string text = json::dump_compact(line) + "\n";
        std::fwrite(text.data(), 1, text.size(), events.get());
        std::fflush(events.get());
    };
    if (options.events) events.reset(std::fopen(options.events->c_str(), "ae"));
    if (events) {
        shell.on_event([&](const shell::HeadlessShell::Event& event) {
            json::Ordered line;
            line["event"] = event.name;
            line["payload"] = event.payload;
            write_event(line);
        });
        shell.on_notice([&](const std::string& title, const std::string& body) {
            json::Ordered line;
            line["notice"] = title;
            line["body"] = body;
            write_event(line);
        });
    }

    run::App app(runtime, shell);
    run::StateOptions state_options;
    state_options.log_to_stdout = false;
    if (auto opened = run::open_state(app, legacy_data::Report{}, state_options); !opened) {
        std::cerr << "Failed to setup app: " << opened.error() << "\n";
        return 101;
    }

    std::atomic<bool> any_rejected = false;
    std::vector<std::future<void>> background;
    std::vector<Call> calls = options.calls;
    auto next_call = [&, index = std::size_t{0}]() mutable -> std::optional<Call> {
        if (!options.from_stdin) return index < calls.size() ? std::optional(calls[index++]) : std::nullopt;
        for (std::string line; std::getline(std::cin, line);)
            if (auto call = parse_line(line)) return call;
        return std::nullopt;
    };
    while (const auto next = next_call()) {
        const Call& call = *next;
        auto arguments = json::parse_strict(call.arguments);
        if (!arguments) {
            std::cout << json::dump_compact(json::Ordered("invalid JSON arguments: " + arguments.error().message)) << "\n";
            any_rejected = true;
            continue;
        }
        if (call.background) {
            auto answered = std::make_shared<std::promise<void>>();
            background.push_back(answered->get_future());
            run::invoke(app, call.command, std::move(*arguments),
                        [&write_event, &any_rejected, answered, command = call.command](run::Outcome outcome) {
                            json::Ordered line;
                            line["answer"] = command;
                            line[outcome ? "outcome" : "rejected"] = outcome ? *outcome : outcome.error();
                            if (!outcome) any_rejected = true;
                            write_event(line);
                            answered->set_value();
                        });
            json::Ordered started;
            started["started"] = call.command;
            std::cout << json::dump_compact(started) << "\n";
            std::cout.flush();
            continue;
        }
        std::promise<run::Outcome> answered;
        run::invoke(app, call.command, std::move(*arguments),
                    [&answered](run::Outcome outcome) { answered.set_value(std::move(outcome)); });
        const run::Outcome outcome = answered.get_future().get();
        if (outcome) {
            std::cout << json::dump_compact(*outcome) << "\n";
        } else {
            std::cout << json::dump_compact(outcome.error()) << "\n";
            any_rejected = true;
        }
        std::cout.flush();
    }
    for (auto& answer : background) answer.wait();
    if (options.wait_transfers) wait_for_transfers(runtime, *app.transfer_state);
    run::shutdown(app);
    // An installed update restarts into the new copy, as the application does.
    if (auto restart = updates::package::take_restart()) {
        const auto failure = updates::package::exec(*restart);
        std::cerr << "kel-invoke: could not start the updated copy: " << failure << "\n";
        return 1;
    }
    return any_rejected ? 1 : 0;
}
