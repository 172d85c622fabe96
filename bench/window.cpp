// bench/window: starts kel-data under a virtual display with a throw-away HOME
// several times and prints the time until the window maps, until its first
// painted frame and until the home page is drawn, then, after a while idle, the
// summed PSS, private and anonymous memory of kel-data and its WebKit processes.
// Beside it, the same figures of bench/blank-view: the least any WebKitGTK window
// costs on this machine. The two start in turn (A B A B ...), and each figure shows
// every run's value beside the median.
//
//   build/bench/window [--runs N] [--idle SECONDS] [--binary PATH]
//
// The first painted frame is the first picture of the window that is not one
// plain colour: before WebKit paints, the window shows only its background.
// The home page is drawn once its text is: the picture then holds many colours.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common.hpp"

namespace {

using bench::Clock;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Options {
    int runs = 5;
    int idle_seconds = 20;
    fs::path binary = fs::path(KEL_BUILD_DIR) / "kel-data";
    fs::path blank_view = fs::path(KEL_BUILD_DIR) / "bench" / "blank-view";
};

// Colours on the sampling grid of a drawn page (text brings dozens); the frame's outline holds about 15.
constexpr std::size_t drawn_colours = 64;

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--runs" && has_value) options.runs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--idle" && has_value) options.idle_seconds = std::max(0, std::atoi(argv[++i]));
        else if (arg == "--binary" && has_value) options.binary = argv[++i];
        else {
            std::cerr << "usage: window [--runs N] [--idle SECONDS] [--binary PATH]\n";
            std::exit(2);
        }
    }
    return options;
}

// A child process, ended (TERM, then KILL) when it goes out of scope.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }
    [[nodiscard]] pid_t pid() const { return pid_; }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = 0;
                return;
            }
            std::this_thread::sleep_for(100ms);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

private:
    pid_t pid_;
};

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::setpgid(0, 0);
    for (const auto& [key, value] : env) {
        if (value.empty()) ::unsetenv(key.c_str());
        else ::setenv(key.c_str(), value.c_str(), 1);
    }
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, STDOUT_FILENO);
    ::dup2(quiet, STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    std::_Exit(127);
}

int free_display() {
    for (int number = 90; number < 200; ++number)
        if (!fs::exists(fmt::format("/tmp/.X11-unix/X{}", number)) && !fs::exists(fmt::format("/tmp/.X{}-lock", number)))
            return number;
    return -1;
}

// Windows come and go while they are looked at; a vanished one is no error here.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

Display* open_display(const std::string& name) {
    for (int i = 0; i < 200; ++i) {
        if (Display* display = XOpenDisplay(name.c_str())) return display;
        std::this_thread::sleep_for(25ms);
    }
    return nullptr;
}

// The first mapped top-level window bigger than a tooltip.
std::optional<Window> main_window(Display* display) {
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable &&
            attributes.width >= 400 && attributes.height >= 300)
            found = children[i];
    }
    if (children) XFree(children);
    return found;
}

// How many colours the window's picture holds, counted on a grid up to `most`.
std::size_t colours_in(Display* display, Window window, std::size_t most) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes)) return 0;
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (!image) return 0;
    std::set<unsigned long> colours;
    for (int y = 0; y < attributes.height && colours.size() < most; y += 7)
        for (int x = 0; x < attributes.width && colours.size() < most; x += 7) colours.insert(XGetPixel(image, x, y));
    XDestroyImage(image);
    return colours.size();
}

std::string comm_of(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/comm", pid));
    std::string name;
    std::getline(in, name);
    return name;
}

pid_t parent_of(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
}

struct Memory {
    double pss = 0;
    // Pages no other process maps: unlike PSS, the same whatever else runs on the machine.
    double private_mib = 0;
    // Memory backed by no file: the heaps, apart from the libraries' mapped code and data.
    double anonymous = 0;
};

Memory memory_of(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
    Memory memory;
    const auto value = [](const std::string& line) { return std::atof(line.c_str() + line.find(':') + 1) / 1024.0; };
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Pss:")) memory.pss = value(line);
        else if (line.starts_with("Private_Clean:") || line.starts_with("Private_Dirty:")) memory.private_mib += value(line);
        else if (line.starts_with("Anonymous:")) memory.anonymous = value(line);
    }
    return memory;
}

// Memory of the process and everything below it, by process name.
std::map<std::string, Memory> memory_by_process(pid_t top) {
    std::map<pid_t, pid_t> parents;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        parents[pid] = parent_of(pid);
    }
    auto below = [&](pid_t pid) {
        for (int depth = 0; pid > 1 && depth < 16; ++depth, pid = parents[pid])
            if (pid == top) return true;
        return false;
    };
    std::map<std::string, Memory> sums;
    for (const auto& [pid, parent] : parents)
        if (below(pid)) {
            const Memory memory = memory_of(pid);
            Memory& sum = sums[comm_of(pid)];
            sum.pss += memory.pss;
            sum.private_mib += memory.private_mib;
            sum.anonymous += memory.anonymous;
        }
    return sums;
}

struct Run {
    double mapped = 0, painted = 0, drawn = 0;
    std::map<std::string, Memory> memory;
};

// One start of `binary`; with `until_drawn` it also waits for the drawn page.
std::optional<Run> one_run(const Options& options, const fs::path& binary, bool until_drawn) {
    const int number = free_display();
    if (number < 0) return std::nullopt;
    const std::string display_name = fmt::format(":{}", number);
    Child xvfb(spawn({"Xvfb", display_name, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, {}));
    Display* display = open_display(display_name);
    if (!display) return std::nullopt;

    char home_template[] = "/tmp/kel-bench-window-XXXXXX";
    const fs::path home = ::mkdtemp(home_template);
    // The children run in process groups of their own, which a Ctrl-C does not reach.
    std::atomic<pid_t> app_pid = 0;
    const bench::OnInterrupt clean_up([&] {
        for (const pid_t pid : {app_pid.load(), xvfb.pid()})
            if (pid > 0) ::kill(-pid, SIGKILL);
        std::error_code ignored;
        fs::remove_all(home, ignored);
    });
    Run run;
    {
        const auto start = Clock::now();
        Child app(spawn({binary.string()},
                        {{"HOME", home.string()}, {"DISPLAY", display_name}, {"DBUS_SESSION_BUS_ADDRESS", ""},
                         {"XDG_DATA_HOME", ""}, {"XDG_STATE_HOME", ""}, {"XDG_CONFIG_HOME", ""},
                         {"XDG_CACHE_HOME", ""}, {"KEL_DATA_PORTABLE", ""}}));
        app_pid = app.pid();
        std::optional<Window> window;
        while (bench::seconds_since(start) < 30) {
            if (!window && (window = main_window(display))) run.mapped = bench::seconds_since(start);
            if (window) {
                const auto colours = colours_in(display, *window, drawn_colours);
                if (colours >= 4 && run.painted == 0) run.painted = bench::seconds_since(start);
                if (colours >= drawn_colours) run.drawn = bench::seconds_since(start);
                if (run.painted > 0 && (!until_drawn || run.drawn > 0)) break;
            }
            std::this_thread::sleep_for(5ms);
        }
        if (run.painted == 0 || (until_drawn && run.drawn == 0)) {
            XCloseDisplay(display);
            fs::remove_all(home);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::seconds(options.idle_seconds));
        run.memory = memory_by_process(app.pid());
        app.stop();
        app_pid = 0;
    }
    XCloseDisplay(display);
    fs::remove_all(home);
    return run;
}

}  // namespace

struct Figures {
    std::vector<double> mapped, painted, drawn, total, total_private, total_anonymous;
    std::map<std::string, std::vector<double>> per_process, per_process_private, per_process_anonymous;

    void add(const Run& run) {
        mapped.push_back(run.mapped);
        painted.push_back(run.painted);
        drawn.push_back(run.drawn);
        double sum = 0, sum_private = 0, sum_anonymous = 0;
        for (const auto& [name, memory] : run.memory) {
            per_process[name].push_back(memory.pss);
            per_process_private[name].push_back(memory.private_mib);
            per_process_anonymous[name].push_back(memory.anonymous);
            sum += memory.pss;
            sum_private += memory.private_mib;
            sum_anonymous += memory.anonymous;
        }
        total.push_back(sum);
        total_private.push_back(sum_private);
        total_anonymous.push_back(sum_anonymous);
    }
};

// The median, then every run's value in the order run: a drift over the runs shows.
std::string with_runs(const std::vector<double>& values, std::string (*format)(double)) {
    std::string runs;
    for (const double value : values) runs += (runs.empty() ? "" : ", ") + format(value);
    return fmt::format("{} ({})", format(bench::median(values)), runs);
}

std::string mib(double value) { return fmt::format("{:.1f} MiB", value); }
std::string seconds(double value) { return bench::format_seconds(value); }

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    XSetErrorHandler(ignore_x_error);
    for (const auto& binary : {options.binary, options.blank_view})
        if (!fs::exists(binary)) {
            std::cerr << "window: no " << binary << " (build it first)\n";
            return 1;
        }
    // The two alternate, so a busy moment of the machine weighs on both alike.
    Figures app, blank;
    for (int i = 0; i < options.runs; ++i) {
        auto run = one_run(options, options.binary, true);
        auto floor = one_run(options, options.blank_view, false);
        if (!run || !floor) {
            std::cerr << "window: run " << i + 1 << " did not paint within 30 s\n";
            return 1;
        }
        std::cerr << fmt::format("run {}: mapped {:.2f} s, painted {:.2f} s, drawn {:.2f} s; blank view painted {:.2f} s\n",
                                 i + 1, run->mapped, run->painted, run->drawn, floor->painted);
        app.add(*run);
        blank.add(*floor);
    }
    using bench::median;
    bench::Table table(fmt::format("The window under Xvfb, throw-away HOME; medians of {} starts (each run in brackets), memory after {} s idle",
                                   options.runs, options.idle_seconds));
    table.add("window mapped", with_runs(app.mapped, seconds));
    table.add("first painted frame (the frame's outline)", with_runs(app.painted, seconds), "<= 0.8 s",
              median(app.painted) <= 0.8);
    const double drawn_ratio = median(app.drawn) / median(blank.painted);
    table.add("home page drawn", with_runs(app.drawn, seconds));
    table.add("  against the blank view's first frame", fmt::format("{:.2f}x", drawn_ratio), "<= 1.35x", drawn_ratio <= 1.35);
    // The target is on private memory: unlike PSS it does not move with what else runs on the machine.
    const auto memory_rows = [&](std::string_view what, const std::vector<double>& own, const std::vector<double>& floor,
                                 const std::map<std::string, std::vector<double>>& parts, bool with_target) {
        table.add(fmt::format("idle {}, all processes", what), with_runs(own, mib));
        for (const auto& [name, values] : parts) table.add("  " + name, with_runs(values, mib));
        const double over = median(own) - median(floor);
        const std::string label = fmt::format("  over the blank view's {}", mib(median(floor)));
        if (with_target) table.add(label, fmt::format("{:+.1f} MiB", over), "<= +35 MiB", over <= 35);
        else table.add(label, fmt::format("{:+.1f} MiB", over));
    };
    memory_rows("PSS", app.total, blank.total, app.per_process, false);
    memory_rows("private memory", app.total_private, blank.total_private, app.per_process_private, true);
    memory_rows("anonymous memory", app.total_anonymous, blank.total_anonymous, app.per_process_anonymous, false);
    table.add("blank WebKit window: first painted frame", with_runs(blank.painted, seconds));
    for (const auto& [name, values] : blank.per_process_private) table.add("  private, " + name, with_runs(values, mib));
    for (const auto& [name, values] : blank.per_process_anonymous) table.add("  anonymous, " + name, with_runs(values, mib));
    table.print();
    return 0;
}
