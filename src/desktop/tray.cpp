/*
 * Runs the tray icon with its menu, the hiding and showing of the window, notifications and a
 * running summary of transfers. setup creates the icon and starts watch_transfers, which feeds the
 * job list to watch_step about once a second and shows what comes back. Plans and the update
 * version are stored by their setters, which then have refresh_menu rebuild the menu from copies.
 * Clicks return to on_menu_event as item ids, so the ids in build_menu must match the ones tested
 * there.
 */
#include "desktop/tray.hpp"

#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "desktop/wiring.hpp"
#include "core/app_config.hpp"
#include "core/flags.hpp"
#include "core/i18n.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "transfer/manager.hpp"
#include "util/text.hpp"

namespace tray {

namespace {

constexpr std::string_view target = "kel_data_lib::tray";
constexpr std::size_t max_plans = 30;
constexpr std::size_t max_plan_name = 60;

// Process-wide, each behind its own mutex; never held together or while the menu is built.
struct {
    std::mutex mutex;
    std::vector<Plan> plans;
} plan_list;
struct {
    std::mutex mutex;
    std::optional<std::string> version;
} update_state;
struct {
    std::mutex mutex;
    std::function<void()> install;
} update_installer;

using Kind = shell::MenuItem::Kind;

shell::MenuItem item(std::string id, std::string text) { return {Kind::Item, std::move(id), std::move(text), true, "", {}}; }
shell::MenuItem separator() { return {Kind::Separator, "", "", true, "", {}}; }

// Pending jobs count too, so a waiting queue already appears in the tooltip and holds back the
// closing notice.
bool is_active(const transfer::TransferJob& job) {
    return job.status.is(transfer::TransferStatus::Kind::Pending) ||
           job.status.is(transfer::TransferStatus::Kind::InProgress);
}

}  // namespace

shell::Menu build_menu(std::span<const Plan> plans, const std::optional<std::string>& update) {
    shell::Menu menu;
    if (update) {
        menu.push_back(item("tray-update", i18n::trf("Restart to update to {version}", {{"version", *update}})));
        menu.push_back(separator());
    }
    menu.push_back(item("tray-open", i18n::tr("Open K-EL Secure Data")));
    // Without plans the submenu stays visible but disabled.
    shell::MenuItem runs{Kind::Submenu, "tray-sync", i18n::tr("Run backup plan now"), !plans.empty(), "", {}};
    // The count is clamped because span::first must not be asked for more than the span holds.
    // Names are shortened for display only; the id stays whole, as on_menu_event passes it on.
    for (const auto& [id, name] : plans.first(std::min(plans.size(), max_plans)))
        runs.entries.push_back(
            item(std::string(run_plan_prefix) + id, std::string(util::first_chars(name, max_plan_name))));
    menu.push_back(std::move(runs));
    menu.push_back(separator());
    menu.push_back(item("tray-quit", i18n::tr("Quit K-EL Secure Data")));
    return menu;
}

shell::ShellResult<void> setup(desktop::Wiring& wiring) {
    auto created = wiring.shell.create_tray(std::string(app_config::product_name), build_menu({}, std::nullopt));
    if (!created) return created;
    // Set only after the icon exists, as refresh_menu uses it to decide whether there is a menu to
    // replace.
    run::flags::tray_ready.set(true);
    asio::co_spawn(wiring.runtime.io(), watch_transfers(wiring), asio::detached);
    return {};
}

void refresh_menu(desktop::Wiring& wiring) {
    if (!run::flags::tray_ready.get()) return;
    std::vector<Plan> plans;
    {
        std::lock_guard lock(plan_list.mutex);
        plans = plan_list.plans;
    }
    std::optional<std::string> version;
    {
        std::lock_guard lock(update_state.mutex);
        version = update_state.version;
    }
    wiring.shell.set_tray_menu(build_menu(plans, version));
}

void set_sync_jobs(desktop::Wiring& wiring, std::vector<Plan> plans) {
    {
        // The block releases the mutex before refresh_menu locks it again; std::mutex is not
        // recursive, so holding it would deadlock.
        std::lock_guard lock(plan_list.mutex);
        plan_list.plans = std::move(plans);
    }
    refresh_menu(wiring);
}

void set_update(desktop::Wiring& wiring, std::optional<std::string> version) {
    {
        std::lock_guard lock(update_state.mutex);
        // An unchanged version skips the rebuild.
        if (update_state.version == version) return;
        update_state.version = std::move(version);
    }
    refresh_menu(wiring);
}

void set_update_installer(std::function<void()> install) {
    std::lock_guard lock(update_installer.mutex);
    update_installer.install = std::move(install);
}

void hide_main_window(desktop::Wiring& wiring) {
    wiring.shell.hide_main_window();
    run::flags::window_in_tray.set(true);
}

void show_main_window(desktop::Wiring& wiring) {
    run::flags::window_in_tray.set(false);
    // Shown before it is focused, since a hidden window cannot take the focus.
    wiring.shell.show_main_window();
    wiring.shell.focus_main_window();
}

bool window_in_tray(desktop::Wiring& wiring) {
    // Both must hold: the window was hidden through hide_main_window, and it is still not visible.
    // A window hidden in some other way does not count.
    if (!run::flags::window_in_tray.get()) return false;
    return !wiring.shell.main_window_visible();
}

bool window_focused(desktop::Wiring& wiring) { return wiring.shell.main_window_focused(); }

void notify(desktop::Wiring& wiring, std::string title, std::string body) { wiring.shell.notify(std::move(title), std::move(body)); }

void notify_queued(desktop::Wiring& wiring, std::uint32_t count) {
    // With the window in focus the user needs no notice.
    if (window_focused(wiring)) return;
    notify(wiring, i18n::tr("Uploading"),
           i18n::trf(count == 1 ? "{count} file queued." : "{count} files queued.", {{"count", std::to_string(count)}}));
}

void on_menu_event(desktop::Wiring& wiring, std::string_view id) {
    if (id == "tray-open") return show_main_window(wiring);
    if (id == "tray-quit") {
        // Set before quit, so code that runs because of it already sees the flag.
        run::flags::quitting.set(true);
        return wiring.shell.quit(0);
    }
    if (id.starts_with(run_plan_prefix)) {
        // Strips the prefix that build_menu put in front, which leaves the plan's own id.
        if (wiring.run_plan) wiring.run_plan(std::string(id.substr(run_plan_prefix.size())));
        return;
    }
    if (id == "tray-update") {
        std::function<void()> install;
        {
            std::lock_guard lock(update_installer.mutex);
            // Copied out and called after the lock is released, so an installer that calls
            // set_update_installer does not deadlock.
            install = update_installer.install;
        }
        if (install) install();
    }
}

std::string rate_text(double bytes_per_second) {
    constexpr double mib = 1024.0 * 1024.0;
    // Both units are based on 1024: 1572864 bytes a second gives "1.5 MB/s" and 512000 gives "500
    // KB/s".
    if (bytes_per_second >= mib) return fmt::format("{:.1f} MB/s", bytes_per_second / mib);
    return fmt::format("{:.0f} KB/s", bytes_per_second / 1024.0);
}

// Works out one tick without touching the shell: what to show goes into the Tick, and what must
// last until the next call into watch.
Tick watch_step(Watch& watch, const std::vector<transfer::TransferJob>& jobs, bool focused) {
    Tick tick;
    std::size_t active = 0;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    double rate = 0;
    for (const auto& job : jobs) {
        if (!is_active(job)) continue;
        ++active;
        // Remembers the job so that its end can be reported. Finished jobs left in the list from
        // an earlier batch are not in seen and so are not counted again.
        watch.seen.insert(job.id);
        total += job.total_bytes;
        // Clamped per job, so one that reports more than its total cannot lift the sum above 100%.
        done += std::min(job.processed_bytes, job.total_bytes);
        rate += job.bytes_per_second;
    }
    if (active > 0) {
        // A total of zero shows 0% instead of dividing by it. Jobs at 50 of 200 and 100 of 100
        // bytes give 150 * 100 / 300 = 50.
        const std::uint64_t percent = total == 0 ? 0 : done * 100 / total;
        const auto tooltip = i18n::trf(active == 1 ? "K-EL Secure Data — {count} transfer left · {percent}% · {rate}"
                                                   : "K-EL Secure Data — {count} transfers left · {percent}% · {rate}",
                                       {{"count", std::to_string(active)},
                                        {"percent", std::to_string(percent)},
                                        {"rate", rate_text(rate)}});
        tick.display.emplace(tooltip, std::to_string(percent) + "%");
        watch.showing = true;
        return tick;
    }
    // Restores the plain tooltip and clears the title once, on the first tick with nothing active.
    if (watch.showing) {
        tick.display.emplace(std::string(app_config::product_name), "");
        watch.showing = false;
    }
    // No job has been active since the last summary, so there is nothing to report.
    if (watch.seen.empty()) return tick;
    std::size_t finished = 0;
    std::size_t failed = 0;
    for (const auto& job : jobs) {
        if (!watch.seen.contains(job.id)) continue;
        if (job.status.is(transfer::TransferStatus::Kind::Completed)) ++finished;
        if (job.status.is(transfer::TransferStatus::Kind::Failed)) ++failed;
    }
    // Cleared before the focus check, so a batch that ends while the user is looking is dropped
    // and not announced later.
    watch.seen.clear();
    // Jobs that neither completed nor failed, or have left the list, give no notice by themselves.
    if (focused || finished + failed == 0) return tick;
    if (failed > 0)
        tick.notice = i18n::trf("{done} finished, {failed} failed. Open the app to retry.",
                                {{"done", std::to_string(finished)}, {"failed", std::to_string(failed)}});
    else
        tick.notice = i18n::trf(finished == 1 ? "{count} transfer finished." : "{count} transfers finished.",
                                {{"count", std::to_string(finished)}});
    return tick;
}

// Loops without an end of its own and keeps only a reference, so wiring must outlive it.
asio::awaitable<void> watch_transfers(desktop::Wiring& wiring) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    Watch watch;
    for (;;) {
        // Armed again after each pass, so slow passes delay the next one instead of piling up.
        timer.expires_after(std::chrono::seconds(1));
        co_await timer.async_wait(asio::use_awaitable);
        const auto jobs = wiring.transfer_state->list_jobs();
        auto tick = watch_step(watch, jobs, window_focused(wiring));
        // Without a display value the icon keeps its current text, which spares the shell calls
        // while idle.
        if (tick.display) {
            wiring.shell.set_tray_tooltip(std::move(tick.display->first));
            wiring.shell.set_tray_title(std::move(tick.display->second));
        }
        if (tick.notice) notify(wiring, std::string(app_config::product_name), std::move(*tick.notice));
    }
}

}  // namespace tray
