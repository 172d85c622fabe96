#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "shell/shell.hpp"

namespace desktop {
struct Wiring;
}
namespace transfer {
struct TransferJob;
}

// The tray icon: its menu (open, run a backup plan, quit, and a ready update),
// the transfer progress beside it, and hiding the window into it.
namespace tray {

// A backup plan of the tray's menu: its id and name.
using Plan = std::pair<std::string, std::string>;

inline constexpr std::string_view run_plan_prefix = "tray-sync-run:";

// The menu for these plans (at most 30 shown) and an update ready to install.
[[nodiscard]] shell::Menu build_menu(std::span<const Plan> plans, const std::optional<std::string>& update);

// Creates the icon and starts the transfer watcher; on failure there is no
// icon and closing the window quits.
[[nodiscard]] shell::ShellResult<void> setup(desktop::Wiring& wiring);
void refresh_menu(desktop::Wiring& wiring);
void set_sync_jobs(desktop::Wiring& wiring, std::vector<Plan> plans);
// The version of an update ready to install, or none.
void set_update(desktop::Wiring& wiring, std::optional<std::string> version);
// What "restart to update" does; the updater plugs itself in here.
void set_update_installer(std::function<void()> install);

void hide_main_window(desktop::Wiring& wiring);
void show_main_window(desktop::Wiring& wiring);
[[nodiscard]] bool window_in_tray(desktop::Wiring& wiring);
// Notifications are skipped while the user is looking at the window.
[[nodiscard]] bool window_focused(desktop::Wiring& wiring);

void notify(desktop::Wiring& wiring, std::string title, std::string body);
// "3 files queued." unless the window has the focus.
void notify_queued(desktop::Wiring& wiring, std::uint32_t count);

void on_menu_event(desktop::Wiring& wiring, std::string_view id);

// "512 KB/s", "3.0 MB/s".
[[nodiscard]] std::string rate_text(double bytes_per_second);

// What the watcher remembers between ticks: the jobs of the batch running
// now, and whether the progress is showing.
struct Watch {
    std::set<std::string> seen;
    bool showing = false;
};
// What one tick changes: the tooltip and title when they change, and the
// notification that closes a batch.
struct Tick {
    std::optional<std::pair<std::string, std::string>> display;  // tooltip, title
    std::optional<std::string> notice;
};
[[nodiscard]] Tick watch_step(Watch& watch, const std::vector<transfer::TransferJob>& jobs, bool focused);

// Once a second until the process ends.
asio::awaitable<void> watch_transfers(desktop::Wiring& wiring);

}  // namespace tray
