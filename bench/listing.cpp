// bench/listing: one folder of many objects on the local S3 test server, listed
// sorted by date by the application's own command, beside the server's own time
// (curl's timings, each page on a fresh connection), awscli and rclone, the application
// and the tools taking turns run by run. Prints one table, each run's figure beside the median.
//
//   build/bench/listing [--objects N] [--runs N] [--server-dir DIR] [--keep] [--app-only]
//
// The server is started in DIR (default build/bench-s3) unless one already
// answers there; --keep leaves it running so the next run skips the upload.
// --app-only measures the application alone (for a profiler).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "app/app.hpp"
#include "common.hpp"
#include "app/legacy_data.hpp"
#include "app/registry.hpp"
#include "app/run.hpp"
#include "core/runtime.hpp"
#include "s3/s3_client.hpp"
#include "s3/sigv4.hpp"
#include "shell/headless_shell.hpp"
#include "util/json.hpp"

namespace {

using bench::Clock;
namespace fs = std::filesystem;

constexpr std::string_view bucket = "bench-listing";
constexpr std::string_view folder = "many/";
// Must agree with the max-keys=1000 written out in measure_curl and measure_transport, which step
// through the keys by this number. S3 gives at most 1000 keys a page.
constexpr int page_size = 1000;

struct Options {
    int objects = 100'000;
    int runs = 3;
    fs::path server_dir = fs::path(KEL_BUILD_DIR) / "bench-s3";
    bool keep = false;
    bool app_only = false;
};

struct Server {
    std::string endpoint, access_key, secret_key;
    bool started_here = false;
    bool made_dir = false;  // the server's folder did not exist before this run
};

// An option that lacks its value falls through to the usage text and exit status 2, like an
// unknown one. At least one run is made, whatever number is given.
Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--objects" && has_value) options.objects = std::atoi(argv[++i]);
        else if (arg == "--runs" && has_value) options.runs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--server-dir" && has_value) options.server_dir = argv[++i];
        else if (arg == "--keep") options.keep = true;
        else if (arg == "--app-only") options.app_only = true;
        else {
            std::cerr << "usage: listing [--objects N] [--runs N] [--server-dir DIR] [--keep] [--app-only]\n";
            std::exit(2);
        }
    }
    return options;
}

// The zeros make the order of the names the order of the numbers, which the start-after of each
// page builds on: many/o000999 comes just before many/o001000. Six digits reach up to index
// 999999.
std::string key_of(int index) { return fmt::format("{}o{:06d}", folder, index); }

std::optional<Server> read_server(const fs::path& dir) {
    const std::string env = (dir / "env").string();
    auto endpoint = bench::env_value(env, "S3_ENDPOINT");
    auto access = bench::env_value(env, "S3_ACCESS_KEY");
    auto secret = bench::env_value(env, "S3_SECRET_KEY");
    // A missing env file ends here too, since none of its keys is found. The two flags of a server
    // returned below stay false, so a server that was already there is not stopped at the end.
    if (!endpoint || !access || !secret) return std::nullopt;
    return Server{*endpoint, *access, *secret};
}

// Stops the server this run started, and removes its folder where this run made it.
void stop_server(const Options& options, bool made_dir) {
    (void)bench::run_quietly("bash " + bench::quoted(std::string(KEL_SOURCE_DIR) + "/tests/peers/s3-server") +
                             " stop " + bench::quoted(options.server_dir.string()));
    std::error_code ignored;
    if (made_dir) fs::remove_all(options.server_dir, ignored);
}

std::optional<Server> ensure_server(const Options& options) {
    if (auto running = read_server(options.server_dir)) {
        // The env file may outlive its server, so the endpoint is asked as well. Without --fail,
        // curl exits with 0 on any HTTP answer, so a refusal for want of credentials still shows a
        // live server.
        if (bench::run_quietly("curl -s -m 3 -o /dev/null " + bench::quoted(running->endpoint)) == 0) return running;
    }
    std::cerr << "starting the S3 test server in " << options.server_dir << " ...\n";
    // Must be asked before the start script runs, which may create the folder; it decides whether
    // stopping the server also deletes it.
    const bool made_dir = !fs::exists(options.server_dir);
    // Covers only the start itself, until this function returns; main registers its own clean-up
    // for the time after.
    const bench::OnInterrupt stop_if_stopped([&] {
        if (!options.keep) stop_server(options, made_dir);
    });
    const std::string script = std::string(KEL_SOURCE_DIR) + "/tests/peers/s3-server";
    if (bench::run_quietly("bash " + bench::quoted(script) + " start " + bench::quoted(options.server_dir.string())) != 0) {
        stop_server(options, made_dir);
        return std::nullopt;
    }
    auto started = read_server(options.server_dir);
    if (started) {
        started->started_here = true;
        started->made_dir = made_dir;
    }
    return started;
}

s3::Client client_for(const Server& server) {
    s3::ClientConfig config;
    config.credentials.access_key_id = server.access_key;
    config.credentials.secret_access_key = server.secret_key;
    config.endpoint = server.endpoint;
    // Puts the bucket into the path of the URL, so no host name per bucket has to resolve to the
    // local server.
    config.path_style = true;
    return s3::Client(config);
}

// Uploads the folder unless its last object is there already. Runs in a child
// process so the upload's memory does not count in the listing's peak.
bool fill(const Server& server, int objects) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child > 0) {
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child that was killed or crashed counts as a failed upload, as does one that reports
        // failed objects.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    const s3::Client client = client_for(server);
    (void)client.create_bucket(std::string(bucket), std::nullopt);
    // The last key stands for the whole folder: for 100,000 objects that is many/o099999. The
    // child leaves by _Exit, so it runs none of the exit handlers inherited from the parent and
    // does not flush copies of its buffers.
    if (client.head_object(s3::HeadObjectInput{std::string(bucket), key_of(objects - 1)})) std::_Exit(0);
    std::cerr << "uploading " << objects << " objects to " << bucket << "/" << folder << " ...\n";
    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    {
        // The jthreads are joined at the end of this block, so the count of failures is final when
        // the exit status is taken from it.
        std::vector<std::jthread> workers;
        for (int w = 0; w < 48; ++w)
            workers.emplace_back([&] {
                // fetch_add gives each index to one worker only. A worker stops at the first index
                // past the end, so next ends up above objects.
                for (int i; (i = next.fetch_add(1)) < objects;) {
                    s3::PutObjectInput input{std::string(bucket), key_of(i), s3::http::bytes_body(fmt::format("object {}\n", i))};
                    if (!client.put_object(input)) ++failed;
                }
            });
    }
    std::_Exit(failed.load() == 0 ? 0 : 1);
}

// User and system time of all threads of this process. Child processes are left out, so curl,
// awscli and rclone do not add to the application's figure.
double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The field is named with its colon, and the + 1 steps over the tab behind it. The kernel gives
// kB: "VmRSS:", a tab and "51200 kB" gives 51200 / 1024 = 50 MiB. A field not found gives 0.
double status_mib(std::string_view field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) return std::atof(line.c_str() + field.size() + 1) / 1024.0;
    return 0;
}

// Where error is not empty the figures are incomplete, and main prints the error in place of a
// table.
struct AppRun {
    std::vector<double> first_page;  // seconds, run by run
    std::vector<double> cpu_per_100k;
    double cached_page = 0;
    double peak_rss_mib = 0;
    double held_rss_mib = 0;
    double start_rss_mib = 0;  // the back end ready, before any listing
    std::string error;
};

// The application's back end on a headless shell, asked as the page asks. `between`
// measures the other tools of a run: after the application's listing in odd runs,
// before it in even ones, so that neither always meets the machine first.
AppRun measure_app(const Server& server, const Options& options, const std::function<void(int)>& between) {
    AppRun result;
    // mkdtemp writes the final name over the X's, so this has to be an array that can be changed.
    char dir_template[] = "/tmp/kel-bench-listing-XXXXXX";
    const fs::path dir = ::mkdtemp(dir_template);
    const bench::OnInterrupt remove_dir([dir] {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    });
    ::unsetenv("KEL_DATA_PORTABLE");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    {
        // The order of these three matters: the application holds on to the runtime and the shell,
        // and destruction runs backwards, so it goes first. The block ends before its data folder
        // is deleted.
        runtime::Runtime runtime;
        shell::HeadlessShell shell(dir, dir / "logs");
        run::App app(runtime, shell);
        run::StateOptions state_options;
        state_options.log_to_stdout = false;
        if (auto opened = run::open_state(app, legacy_data::Report{}, state_options); !opened) {
            result.error = opened.error();
            return result;
        }
        // Turns the answer by callback into a plain call: get() waits until the callback has set
        // the promise, so the locals it refers to are still there. Writing and reading the
        // arguments as JSON, and the answer as text, is part of the time measured.
        auto call = [&](std::string_view name, const json::Ordered& args) -> std::expected<std::string, std::string> {
            std::promise<run::Outcome> answered;
            run::invoke(app, name, json::parse_strict(json::dump_compact(args)).value(),
                        [&](run::Outcome outcome) { answered.set_value(std::move(outcome)); });
            const run::Outcome outcome = answered.get_future().get();
            // The window sends every answer to the page as JSON text.
            if (!outcome) return std::unexpected(json::dump_compact(outcome.error()));
            return json::dump_compact(*outcome);
        };

        json::Ordered profile;
        profile["profile"] = {{"name", "bench"},
                              {"credential_type",
                               {{"type", "CustomEndpoint"},
                                {"endpoint_url", server.endpoint},
                                {"access_key_id", server.access_key},
                                {"secret_access_key", server.secret_key}}},
                              {"region", "us-east-1"},
                              {"path_style", true},
                              {"is_default", true}};
        auto added = call("add_profile", profile);
        if (!added) {
            result.error = "add_profile: " + added.error();
            return result;
        }
        const std::string profile_id = json::parse_strict(*added).value()["id"].get<std::string>();
        (void)call("set_active_profile", json::Ordered{{"id", profile_id}});

        auto listing = [&](bool bypass, std::optional<std::string> token) {
            json::Ordered args{{"bucketName", bucket},        {"expectedProfileId", profile_id},
                               {"prefix", folder},            {"delimiter", "/"},
                               {"sortField", "date"},         {"sortDirection", "desc"},
                               {"bypassCache", bypass}};
            if (token) args["continuationToken"] = *token;
            return call("list_objects", args);
        };

        // Read once the profile is in place, so the growth from here on belongs to the listings.
        result.start_rss_mib = status_mib("VmRSS:");
        std::string token;
        for (int run = 0; run < options.runs; ++run) {
            // Counted from 0: run 0 measures the application and then the tools, run 1 the tools
            // and then the application, run 2 as run 0.
            if (run % 2 == 1) between(run);
            const double cpu_before = cpu_seconds();
            const auto start = Clock::now();
            // The first run meets a new data folder with nothing listed yet; later ones have to
            // bypass the cache, or they would time a stored listing.
            auto page = listing(run > 0, std::nullopt);
            result.first_page.push_back(bench::seconds_since(start));
            // Scales to 100,000 rows whatever the folder's size: 0.05 s for 50,000 objects counts
            // as 0.1 s.
            result.cpu_per_100k.push_back((cpu_seconds() - cpu_before) * 100'000.0 / options.objects);
            if (!page) {
                result.error = "list_objects: " + page.error();
                return result;
            }
            if (run == 0) {
                // VmHWM is the highest memory the process ever held and does not fall again. It is
                // read after the first listing and before the tools, because measure_transport
                // runs in this process and would count as well.
                result.peak_rss_mib = status_mib("VmHWM:");
                token = json::parse_strict(*page).value()["next_continuation_token"].get<std::string>();
            }
            if (run % 2 == 0) between(run);
        }
        // Taken again after the last run and outside the timing. It must be a string, so the
        // folder needs more than one page.
        token = json::parse_strict(*listing(false, std::nullopt)).value()["next_continuation_token"].get<std::string>();
        std::vector<double> cached;
        // Asks for the same second page 20 times; the median keeps one slow answer out of the
        // figure.
        for (int i = 0; i < 20; ++i) {
            const auto start = Clock::now();
            auto page = listing(false, token);
            cached.push_back(bench::seconds_since(start));
            if (!page) {
                result.error = "cached list_objects: " + page.error();
                return result;
            }
        }
        result.cached_page = bench::median(cached);
        result.held_rss_mib = status_mib("VmRSS:");
        // Called while the application and the shell still exist; both are destroyed at the end of
        // the block, before the runtime object.
        runtime.shutdown();
    }
    fs::remove_all(dir);
    return result;
}

struct CurlRun {
    double server = 0;  // summed time from request sent to last answer byte
    double total = 0;   // summed whole transfers
};

// Every page, each starting after the last key of the one before; on one kept-alive connection,
// or each on a fresh one. RGW turns Nagle's algorithm on and ends a page with two small writes
// (the chunk's line end, then the last chunk): on a kept-alive connection the last one waits for
// curl's delayed ACK, about 40 ms a page, while a fresh connection still acknowledges at once.
std::optional<CurlRun> measure_curl(const Server& server, const Options& options, const fs::path& work,
                                    bool fresh_connections) {
    const fs::path config = work / "curl.config";
    {
        std::ofstream out(config);
        // Done while the file is still empty, since the next lines write the secret key into it. A
        // config file also keeps the key out of curl's command line, which other users can list.
        fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
        out << "silent\nshow-error\n";
        out << "user = \"" << server.access_key << ":" << server.secret_key << "\"\n";
        out << "aws-sigv4 = \"aws:amz:us-east-1:s3\"\n";
        // The hash of an empty body, which is what curl signs for a GET.
        out << "header = \"x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"\n";
        out << "write-out = \"%{http_code} %{time_pretransfer} %{time_starttransfer} %{time_total}\\n\"\n";
        if (fresh_connections) out << "header = \"Connection: close\"\n";
        // The key names are known beforehand, so every page's URL can be written without a token
        // from the page before. 2500 objects give pages that start at 0, 1000 and 2000.
        for (int first = 0; first < options.objects; first += page_size) {
            std::string url = server.endpoint + "/" + std::string(bucket) +
                              "?delimiter=%2F&list-type=2&max-keys=1000&prefix=many%2F";
            // For the page at 1000 this appends o000999, the last key of the page before. The
            // folder is cut off because it stands there already, with its slash encoded.
            if (first > 0) url += "&start-after=many%2F" + key_of(first - 1).substr(folder.size());
            // Each URL needs its own output line: curl applies one to a single URL, and the other
            // pages' text would mix with the figures on standard output.
            out << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
        }
    }
    auto printed = bench::capture("curl -K " + bench::quoted(config.string()));
    if (!printed) return std::nullopt;
    CurlRun run;
    std::istringstream lines(*printed);
    // Reads the four figures that write-out prints for each page, and ends when no further code
    // can be read.
    for (int code; lines >> code;) {
        double pretransfer = 0, first_byte = 0, total = 0;
        lines >> pretransfer >> first_byte >> total;
        // To the last byte: the server streams a page as it lists it, so its first byte says little.
        if (code != 200) {
            std::cerr << "curl: a page answered HTTP " << code << "\n";
            return std::nullopt;
        }
        // Time up to the sending of the request, connecting included, is taken off: 0.051 s in
        // total with 0.001 s before the request adds 0.050 s.
        run.server += total - pretransfer;
        run.total += total;
    }
    return run;
}

// The same pages through the application's own HTTP transport, one after another
// on one connection, their text read by nothing: the least a listing can take
// on this stack, whatever reads the pages.
std::optional<double> measure_transport(const Server& server, const Options& options) {
    const auto transport = s3::http::curl_transport();
    const std::string host = server.endpoint.substr(server.endpoint.find("://") + 3);
    const std::string path = "/" + std::string(bucket);
    const s3::sigv4::Credentials credentials{server.access_key, server.secret_key, std::nullopt};
    const auto start = Clock::now();
    for (int first = 0; first < options.objects; first += page_size) {
        s3::sigv4::Params query{{"delimiter", "/"}, {"list-type", "2"}, {"max-keys", "1000"}, {"prefix", std::string(folder)}};
        // The same query list goes into the signature and into the URL below, so the two cannot
        // differ.
        if (first > 0) query.emplace_back("start-after", key_of(first - 1));
        const s3::sigv4::RequestToSign to_sign{"GET", host, path, query, {}, std::string(s3::sigv4::empty_payload_sha256)};
        // Signing is done anew for each page, with the current time, and is part of the time
        // measured.
        const auto signed_headers = s3::sigv4::sign_headers(to_sign, {credentials, "us-east-1", util::now()});
        const s3::http::Request request{"GET", server.endpoint + path + "?" + s3::sigv4::canonical_query(query),
                                        signed_headers.headers};
        int status = 0;
        const s3::http::ResponseSink sink{[&](int code, const s3::http::Headers&) {
                                              status = code;
                                              return true;
                                          },
                                          [](std::string_view) { return true; }};
        // One failed page drops the whole figure, since the sum of fewer pages would look like a
        // faster listing.
        if (!transport->send(request, sink) || status != 200) return std::nullopt;
    }
    return bench::seconds_since(start);
}

// A command that fails gives no time, so a tool that gives up early does not look fast.
std::optional<double> timed(const std::string& command_line) {
    const auto start = Clock::now();
    if (bench::run_quietly(command_line) != 0) return std::nullopt;
    return bench::seconds_since(start);
}


// Returns the start of a shell line, with a space at its end for the command to follow. /dev/null
// as configuration file keeps the caller's own awscli and rclone settings out of the comparison.
std::string tool_env(const Server& server) {
    // A CA bundle from the caller's environment means nothing on plain HTTP, and rclone refuses to start with it.
    return "env -u AWS_CA_BUNDLE AWS_ACCESS_KEY_ID=" + bench::quoted(server.access_key) + " AWS_SECRET_ACCESS_KEY=" +
           bench::quoted(server.secret_key) + " AWS_DEFAULT_REGION=us-east-1 AWS_CONFIG_FILE=/dev/null " +
           "RCLONE_CONFIG=/dev/null RCLONE_S3_PROVIDER=Ceph RCLONE_S3_ENDPOINT=" + bench::quoted(server.endpoint) +
           " RCLONE_S3_ACCESS_KEY_ID=" + bench::quoted(server.access_key) +
           " RCLONE_S3_SECRET_ACCESS_KEY=" + bench::quoted(server.secret_key) + " ";
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    auto server = ensure_server(options);
    if (!server) {
        std::cerr << "listing: the S3 test server did not start (see " << options.server_dir << "/log)\n";
        return 1;
    }
    // Used by the ways out below and by the interrupt. It leaves alone a server that was already
    // running, and one that --keep should leave for the next run.
    const auto stop_own_server = [&] {
        if (server->started_here && !options.keep) stop_server(options, server->made_dir);
    };
    const bench::OnInterrupt stop_at_interrupt(stop_own_server);
    if (!fill(*server, options.objects)) {
        std::cerr << "listing: uploading the folder failed\n";
        stop_own_server();
        return 1;
    }

    char work_template[] = "/tmp/kel-bench-tools-XXXXXX";
    const fs::path work = ::mkdtemp(work_template);
    // Registered after the server's clean-up, so at an interrupt the work folder goes first and
    // the server is stopped after it.
    const bench::OnInterrupt remove_work([work] {
        std::error_code ignored;
        fs::remove_all(work, ignored);
    });
    const std::string env = tool_env(*server);
    const bool with_aws = !options.app_only && bench::on_path("aws");
    const bool with_rclone = !options.app_only && bench::on_path("rclone");
    const std::string aws_command = env + "aws --endpoint-url " + bench::quoted(server->endpoint) +
                                    " s3api list-objects-v2 --bucket " + std::string(bucket) + " --prefix " +
                                    std::string(folder) + " --delimiter /";
    const std::string rclone_command = env + "rclone lsf :s3:" + std::string(bucket) + "/" + std::string(folder);
    std::vector<double> server_times, kept_times, kept_server_times, transport_times, aws_times, rclone_times;
    // A tool that is not installed, or not wanted, starts out as failed, so it is skipped in every
    // run and its row says so.
    bool aws_failed = !with_aws, rclone_failed = !with_rclone;
    const auto tools = [&](int) {
        if (options.app_only) return;
        if (auto curl = measure_curl(*server, options, work, true)) server_times.push_back(curl->server);
        if (auto curl = measure_curl(*server, options, work, false)) {
            kept_server_times.push_back(curl->server);
            kept_times.push_back(curl->total);
        }
        if (auto took = measure_transport(*server, options)) transport_times.push_back(*took);
        // After its first failure a tool is not tried again, and its row reads as failed even if
        // earlier runs gave times.
        if (!aws_failed) {
            if (auto took = timed(aws_command)) aws_times.push_back(*took);
            else aws_failed = true;
        }
        if (!rclone_failed) {
            if (auto took = timed(rclone_command)) rclone_times.push_back(*took);
            else rclone_failed = true;
        }
    };
    const AppRun app = measure_app(*server, options, tools);
    fs::remove_all(work);
    if (!app.error.empty()) {
        std::cerr << "listing: " << app.error << "\n";
        stop_own_server();
        return 1;
    }
    // The server is no longer needed: all that follows works on figures already taken.
    stop_own_server();

    // 0 when no curl run succeeded, as with --app-only; the rows below then show no ratio and no
    // verdict against the server.
    const double server_time = bench::median(server_times);
    const double first_page = bench::median(app.first_page);
    const double cpu_per_100k = bench::median(app.cpu_per_100k);
    // Rounds up: 2500 objects give (2500 + 999) / 1000 = 3 pages.
    const int pages = (options.objects + page_size - 1) / page_size;
    bench::Table table(fmt::format("Sorted listing of one folder of {} objects ({} pages), RGW on loopback, "
                                   "default settings; medians of {} runs, each run in brackets",
                                   options.objects, pages, options.runs));
    // With the server at 1.00 s, runs of 1.30, 1.20 and 1.10 s read "1.20 s (1.20x) [1.3 1.2
    // 1.1]".
    auto vs_server = [&](const std::vector<double>& runs) {
        const double seconds = bench::median(runs);
        const std::string each = bench::format_runs(runs);
        return server_time > 0
                   ? fmt::format("{} ({:.2f}x) {}", bench::format_seconds(seconds), seconds / server_time, each)
                   : fmt::format("{} {}", bench::format_seconds(seconds), each);
    };
    // Gives a text even where there are no times, whose median of 0 would read as a perfect
    // result.
    const auto measured = [&](const std::vector<double>& runs, bool failed) {
        return failed || runs.empty() ? std::string("failed or not installed") : vs_server(runs);
    };
    table.add("server's own time (curl, request to last byte, a fresh connection a page, summed)",
              server_times.empty() ? "failed"
                                   : fmt::format("{} {}", bench::format_seconds(server_time), bench::format_runs(server_times)));
    table.add("kel-data's HTTP alone: every page, its text unread", measured(transport_times, false));
    table.add("kel-data: first page sorted by date", vs_server(app.first_page), "<= 1.15x server",
              server_time > 0 ? std::optional(first_page <= 1.15 * server_time) : std::nullopt);
    table.add("kel-data: a later page from the cache", bench::format_ms(app.cached_page), "<= 5 ms",
              app.cached_page <= 0.005);
    // Three decimals: to two, 0.122 s would read as the 0.12 s target that it misses.
    table.add("kel-data: CPU per 100,000 rows",
              fmt::format("{:.3f} s {}", cpu_per_100k, bench::format_runs(app.cpu_per_100k)),
              "<= 0.12 s", cpu_per_100k <= 0.12);
    // The target is in MB of 1,000,000 bytes, the measurement in MiB: 38 MiB are 39.8 MB and meet
    // it, 39 MiB are 40.9 MB and miss it.
    const double peak_mb = app.peak_rss_mib * 1.048576;
    table.add("kel-data: peak RSS holding the listing", fmt::format("{:.1f} MB ({:.1f} MiB)", peak_mb, app.peak_rss_mib),
              "<= 40 MB", peak_mb <= 40);
    table.add("kel-data: RSS before the listing", fmt::format("{:.1f} MB", app.start_rss_mib * 1.048576));
    table.add("kel-data: RSS after all runs", fmt::format("{:.1f} MB", app.held_rss_mib * 1.048576));
    // This row shows whole transfers, the next one the same runs without the time before each
    // request, so the difference is what connecting and preparing cost.
    table.add("curl, all pages on one connection (a delayed ACK a page)", measured(kept_times, false));
    table.add("  of which request to last byte, summed", measured(kept_server_times, false));
    table.add("aws s3api list-objects-v2", measured(aws_times, aws_failed));
    table.add("rclone lsf", measured(rclone_times, rclone_failed));
    table.print();
    return 0;
}
