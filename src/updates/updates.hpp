#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "updates/feed.hpp"
#include "util/json.hpp"

namespace runtime {
class Runtime;
}

// The self-updater's shared state, its three files in the data directory
// and the phase the interface and the tray are shown.
namespace updates {

struct Wiring;

struct UpdateSettings {
    bool automatic = true;
    bool install_in_background = true;
};
[[nodiscard]] json::Ordered to_json(const UpdateSettings& settings);
// updates.json: a missing key takes its default; anything unreadable gives both defaults.
[[nodiscard]] UpdateSettings read_settings(std::string_view text);

// update-installed.json: the update being (or just) installed.
struct Installed {
    std::string version;
    std::optional<std::string> notes;
};
[[nodiscard]] json::Ordered to_json(const Installed& installed);

// update-restart.json: how to start again after an installation.
struct Restart {
    std::int64_t at = 0;
    std::string version;
    bool hidden = false;
};
[[nodiscard]] json::Ordered to_json(const Restart& restart);

struct Phase {
    enum class State { idle, checking, up_to_date, downloading, ready, installing, failed };
    State state = State::idle;
    std::string version;                  // downloading, ready, installing
    std::uint64_t downloaded = 0;         // downloading
    std::optional<std::uint64_t> total;   // downloading
    std::optional<std::string> notes;     // ready
    std::string message;                  // failed

    static Phase of(State state) { return Phase{state}; }
    static Phase downloading(std::string version, std::uint64_t downloaded, std::optional<std::uint64_t> total);
    static Phase ready(std::string version, std::optional<std::string> notes);
    static Phase installing(std::string version);
    static Phase failed(std::string message);
};
[[nodiscard]] json::Ordered to_json(const Phase& phase);

// Why this copy cannot update itself.
enum class Manual { portable, package, translocated, development };
[[nodiscard]] std::string_view manual_name(Manual manual);

// Where this copy runs from.
struct Installation {
    std::optional<std::filesystem::path> executable;
    bool portable = false;
};
[[nodiscard]] Installation this_installation();

// The feed target ("linux-x86_64-app") that selects this copy's package, or why there is none.
[[nodiscard]] std::variant<std::string, Manual> feed_target(const Installation& installation);

struct DownloadedUpdate {
    feed::Release release;
    std::shared_ptr<const std::string> package;
};

struct Inner {
    std::optional<std::int64_t> last_checked;
    std::optional<DownloadedUpdate> downloaded_update;
    Phase phase;
    std::optional<Installed> installed;
    std::optional<std::string> notified_version;
    UpdateSettings settings;
    bool install_when_idle = false;
    bool install_failed = false;
};

class Updates {
public:
    // Reads updates.json and update-installed.json (deleting a record of another version); never fails.
    [[nodiscard]] static std::shared_ptr<Updates> open(std::filesystem::path dir, std::string current_version,
                                                       Installation installation = this_installation(),
                                                       feed::Config feed = feed::configured());

    const std::filesystem::path dir;
    const std::string current_version;
    const Installation installation;
    const feed::Config feed;
    // Absent when this copy can update itself.
    const std::optional<Manual> manual;
    // The feed target; empty when there is a manual reason.
    const std::string target;
    std::atomic<bool> checking{false};

    // The view sent to the interface.
    [[nodiscard]] json::Ordered view() const;
    // Copies what changes, under the lock.
    [[nodiscard]] Inner snapshot() const;
    // Runs f on the changing state under the lock; f must not wait.
    template <class F>
    auto change(F f) {
        std::lock_guard lock(mutex_);
        return f(inner_);
    }

    // Tells the tray and every window the current state.
    void emit(Wiring& wiring);
    void set_phase(Wiring& wiring, Phase phase);

    // Hands the tray the ready version each time the state is sent (nothing
    // when no update is ready), once the tray has a menu; set before any check.
    std::function<void(std::optional<std::string>)> set_tray_update;
    // Brings the main window forward when an install from the tray has to ask first.
    std::function<void()> show_window;

private:
    Updates(std::filesystem::path dir, std::string current_version, Installation installation, feed::Config feed,
            std::variant<std::string, Manual> target);

    mutable std::mutex mutex_;
    Inner inner_;
};

// Logs the failure and shows it as the phase.
void fail(Wiring& wiring, Updates& updates, std::string message);

[[nodiscard]] std::int64_t now();

struct Busy {
    std::size_t backups = 0;
    std::size_t transfers = 0;
};
[[nodiscard]] json::Ordered to_json(const Busy& busy);

// What the updater is handed by the application that makes it.
struct Wiring {
    runtime::Runtime& runtime;
    // Opened with the data directory; empty before it.
    const std::shared_ptr<Updates>& updates;
    // An event to the page.
    std::function<void(std::string_view event, const json::Ordered& payload)> emit;
    // A desktop notification.
    std::function<void(std::string title, std::string body)> notify;
    // Ends the application with this exit code, once an update is installed.
    std::function<void(int)> quit;
    // Backup runs in progress and transfers pending or running.
    std::function<Busy()> busy;
};

// Reads and deletes update-restart.json: its "hidden" when it names this
// version and was written less than 900 seconds ago.
[[nodiscard]] std::optional<bool> take_update_restart(const std::filesystem::path& dir, std::string_view current_version);

// Backup runs in progress and transfers pending or running.
[[nodiscard]] Busy busy(Wiring& wiring);

// ---- checking, downloading and installing ----

// Spawns the background checker when this copy can update itself.
void start(Wiring& wiring);
// One check and, for a newer version, its download; the outcome is the phase.
[[nodiscard]] asio::awaitable<void> check(Wiring& wiring);
// Installs the ready package and asks for the restart; the error text otherwise.
[[nodiscard]] asio::awaitable<std::optional<std::string>> install(Wiring& wiring, bool hidden);
// The tray's restart item: asks the interface first when work is running.
void install_from_tray(Wiring& wiring);
// The "ready" notification, once per version.
void notify_ready(Wiring& wiring, Updates& updates, std::string_view version);
// Whether a silent installation can replace this copy.
[[nodiscard]] bool install_location_writable(const Updates& updates);
[[nodiscard]] bool dir_writable(const std::filesystem::path& folder);

// Whether the checker starts a check in this cycle.
[[nodiscard]] bool check_due(const Inner& inner, std::int64_t now);

// What one checker cycle does with a ready update.
struct CycleFacts {
    bool work_runs = false;
    bool window_hidden = false;
    bool install_when_idle = false;
    bool install_failed = false;
    bool install_in_background = true;
    bool location_writable = false;
    int idle_cycles = 0;
};
enum class CycleAction { nothing, install, install_silently, notify };
[[nodiscard]] CycleAction decide_cycle(const CycleFacts& facts);

}  // namespace updates
