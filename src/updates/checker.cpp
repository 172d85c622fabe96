/*
 * Keeps the program up to date in the background: it asks the feed for a newer release, downloads
 * it, and then installs it or tells the user. The loop begun by start() runs on the event loop and
 * hands blocking work to the runtime, so the coroutines only wait for answers. The steps share one
 * Updates object, whose phase decides what may happen next: a check is refused while an update is
 * ready or installing, and an install needs the ready phase. A successful install ends by asking
 * for a restart and quitting, while a failed one drops the package, so a new check and download
 * must come first.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/app_config.hpp"
#include "credentials/private_file.hpp"
#include "core/flags.hpp"
#include "core/i18n.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "updates/package.hpp"
#include "updates/updates.hpp"
#include "util/text.hpp"

namespace updates {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view log_target = "kel_data_lib::updates";
constexpr auto first_cycle_after = 30s;
constexpr auto between_cycles = 60s;
constexpr auto check_limit = 60s;
constexpr auto download_limit = 7200s;
constexpr auto progress_step = 300ms;
// Both intervals are compared with differences of now() in check_due, so they must stay in the
// unit of now().
constexpr std::int64_t check_interval = 21'600;
constexpr std::int64_t check_interval_after_failure = 3'600;

// Clears `checking` when the check ends, also when its task is cancelled.
struct CheckingGuard {
    // Create this only after checking.exchange(true) has returned false. A guard made by a refused
    // second check would clear the flag of the check that is still running.
    Updates& updates;
    ~CheckingGuard() { updates.checking.store(false); }
};

// An empty release means that the feed answered and has nothing newer. The updater travels along
// because the download uses the same transport and key as the check.
struct Found {
    std::optional<feed::Updater> updater;  // optional: the answer passes through a channel, which default-constructs
    std::optional<feed::Release> release;
};
using CheckAnswer = std::expected<Found, feed::CheckFailure>;

// The work functions are made here, outside the coroutines that run them (see runtime.hpp).
auto check_call(std::shared_ptr<Updates> updates) {
    // A failure to build the updater is reported with no_target false, so check() shows it as an
    // error instead of treating it as up to date.
    return [updates](std::shared_ptr<std::atomic<bool>> cancel) -> CheckAnswer {
        auto updater = feed::Updater::build(updates->feed, updates->target, updates->current_version);
        if (!updater) return std::unexpected(feed::CheckFailure{false, updater.error()});
        auto found = updater->check(cancel);
        if (!found) return std::unexpected(found.error());
        return Found{std::move(*updater), std::move(*found)};
    };
}

auto download_call(Wiring& wiring, std::shared_ptr<Updates> updates, feed::Updater updater, feed::Release release) {
    // wiring is held by reference and must outlive the blocking work, while updates is kept alive
    // by its shared pointer. The clock starts when the call is made, so the first progress report
    // comes 300 ms later at the earliest.
    return [&wiring, updates, updater = std::move(updater), release = std::move(release),
            last = std::chrono::steady_clock::now()](std::shared_ptr<std::atomic<bool>> cancel) mutable {
        std::uint64_t received = 0;
        // Every chunk is counted, but the phase is written at most once per progress_step. With
        // chunks at 100, 250 and 320 ms only the third reports, and it carries the sum of all
        // three. Once cancel is set, later chunks no longer write the downloading phase over what
        // the waiting coroutine has set since.
        const feed::OnChunk on_chunk = [&](std::size_t bytes, std::optional<std::uint64_t> total) {
            received += bytes;
            const auto now = std::chrono::steady_clock::now();
            if (now - last < progress_step || cancel->load()) return;
            last = now;
            updates->set_phase(wiring, Phase::downloading(release.version, received, total));
        };
        return updater.download(release, on_chunk, cancel);
    };
}

// Needs an installation whose executable is set. The folder is copied and the package shared, so
// the call does not depend on the Updates object.
auto install_call(const Installation& installation, std::shared_ptr<const std::string> bytes) {
    return [folder = installation.executable->parent_path(), bytes]() {
        return package::replace_folder(*bytes, folder, app_config::executable_name);
    };
}

void mark_checked(Updates& updates) {
    updates.change([](Inner& inner) { inner.last_checked = now(); });
}

bool blank(std::string_view text) { return util::trim(text).empty(); }

// Phase and package are stored in one change, so begin_install cannot meet a ready phase whose
// package has not arrived yet.
void store_ready(Wiring& wiring, Updates& updates, feed::Release release, std::shared_ptr<const std::string> package,
                 std::optional<std::string> notes) {
    logging::info(log_target, "Update {} downloaded and verified", release.version);
    updates.change([&](Inner& inner) {
        inner.phase = Phase::ready(release.version, std::move(notes));
        inner.downloaded_update = DownloadedUpdate{std::move(release), std::move(package)};
    });
    updates.emit(wiring);
}

struct Installing {
    Installed record;
    std::shared_ptr<const std::string> package;  // shared with the stored update, not copied
};

// Moves a ready update to installing under the lock; nothing when none is ready.
std::optional<Installing> begin_install(Updates& updates) {
    // Test and move to installing happen in one change, so of two callers, such as the tray and
    // the loop, only one gets the package and the other gets nothing.
    return updates.change([](Inner& inner) -> std::optional<Installing> {
        if (inner.phase.state != Phase::State::ready || !inner.downloaded_update) return std::nullopt;
        // The record is taken before the phase is replaced, because the installing phase is made
        // from the version alone and the notes would be lost.
        Installing installing{{inner.phase.version, inner.phase.notes}, inner.downloaded_update->package};
        inner.phase = Phase::installing(inner.phase.version);
        // The wish to install when idle is used up here, so it does not carry over to a later
        // update.
        inner.install_when_idle = false;
        return installing;
    });
}

// A record that cannot be written is only logged and the install goes on. Both files are removed
// again by installation_failed.
void write_records(Updates& updates, const Installed& installed, bool hidden) {
    if (auto written = credentials::write_private_file(updates.dir / "update-installed.json",
                                                       json::dump_compact(to_json(installed)));
        !written)
        logging::warn(log_target, "Could not remember the update being installed: {}", written.error().display());
    const Restart restart{now(), installed.version, hidden};
    if (auto written = credentials::write_private_file(updates.dir / "update-restart.json",
                                                       json::dump_compact(to_json(restart)));
        !written)
        logging::warn(log_target, "Could not note how to start again after the update: {}", written.error().display());
}

// Undoes what install prepared and returns the text to show. Setting install_failed makes
// decide_cycle stop installing by itself and fall back to notifying; the explicit wish to install
// when idle is still honoured. The error code overload of remove keeps a file that was never
// written from raising an exception.
std::string installation_failed(Wiring& wiring, Updates& updates, const Installed& installed, std::string_view error) {
    std::error_code ignored;
    std::filesystem::remove(updates.dir / "update-installed.json", ignored);
    std::filesystem::remove(updates.dir / "update-restart.json", ignored);
    updates.change([](Inner& inner) {
        inner.downloaded_update.reset();
        inner.install_failed = true;
    });
    auto message = i18n::trf("Could not install version {version}: {error}",
                             {{"version", installed.version}, {"error", std::string(error)}});
    fail(wiring, updates, message);
    return message;
}

// The new copy starts once the event loop has ended, in the folder that now holds it.
void restart(Wiring& wiring, const Updates& updates) {
    package::request_restart(
        {updates.installation.executable->parent_path() / app_config::executable_name, package::own_arguments()});
    wiring.quit(0);
}

asio::awaitable<void> wait(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

bool work_runs(Wiring& wiring) {
    const auto work = busy(wiring);
    return work.backups > 0 || work.transfers > 0;
}

// Each round checks the feed if that is due, then acts on a ready update, then waits. The pause
// starts after the work has ended, so rounds never overlap.
asio::awaitable<void> checker_loop(Wiring& wiring, std::shared_ptr<Updates> updates) {
    auto first = wait(first_cycle_after);
    co_await std::move(first);
    // Counts rounds in a row that found a ready update and no running work; anything else sets it
    // back to 0. The first such round gives 1 and decide_cycle asks for 2, so a silent install
    // comes one full pause later at the earliest.
    int idle_cycles = 0;
    for (;;) {
        if (check_due(updates->snapshot(), now())) {
            auto checked = check(wiring);
            co_await std::move(checked);
        }
        // Taken anew because the check above may just have downloaded an update, which can then be
        // acted on in the same round.
        const Inner after = updates->snapshot();
        if (after.phase.state != Phase::State::ready) {
            idle_cycles = 0;
        } else {
            CycleFacts facts;
            facts.work_runs = work_runs(wiring);
            idle_cycles = facts.work_runs ? 0 : idle_cycles + 1;
            facts.idle_cycles = idle_cycles;
            facts.window_hidden = run::flags::window_in_tray.get();
            facts.install_when_idle = after.install_when_idle;
            facts.install_failed = after.install_failed;
            facts.install_in_background = after.settings.install_in_background;
            // The probe creates a file on disk, so it runs only when the background branch of
            // decide_cycle could use its answer.
            if (!facts.install_failed && facts.install_in_background)
                facts.location_writable = install_location_writable(*updates);
            switch (decide_cycle(facts)) {
            case CycleAction::install: {
                auto installed = install(wiring, facts.window_hidden);
                (void)co_await std::move(installed);  // a failure is the phase already
                break;
            }
            case CycleAction::install_silently: {
                auto installed = install(wiring, true);
                (void)co_await std::move(installed);
                break;
            }
            case CycleAction::notify: notify_ready(wiring, *updates, after.phase.version); break;
            case CycleAction::nothing: break;
            }
        }
        auto next = wait(between_cycles);
        co_await std::move(next);
    }
}

// While backups or transfers run, the user is asked in the window instead of interrupting them.
// Otherwise a failure is shown as a notification, since the window may be in the tray.
asio::awaitable<void> tray_install_task(Wiring& wiring) {
    if (work_runs(wiring)) {
        if (wiring.updates->show_window) wiring.updates->show_window();
        wiring.emit("update://confirm", json::Ordered());
        co_return;
    }
    auto installed = install(wiring, run::flags::window_in_tray.get());
    const auto failure = co_await std::move(installed);
    if (failure) wiring.notify(i18n::tr("Update not installed"), *failure);
}

}  // namespace

// Only the resting phases allow a check; checking, downloading, ready and installing do not. With
// a last check at 100,000, the next is due from 121,600, or from 103,600 after a failure. Without
// a last check it is due at once.
bool check_due(const Inner& inner, std::int64_t at) {
    using enum Phase::State;
    if (!inner.settings.automatic) return false;
    const auto state = inner.phase.state;
    if (state != idle && state != up_to_date && state != failed) return false;
    const auto interval = state == failed ? check_interval_after_failure : check_interval;
    return !inner.last_checked || at - *inner.last_checked >= interval;
}

// The order of the rules matters: an explicit wish to install when idle comes first, even after a
// failed install or with the window open. The background rule needs no test for running work,
// because the loop holds idle_cycles at 0 meanwhile. With a hidden window and a writable location,
// 1 idle cycle does nothing and 2 install silently.
CycleAction decide_cycle(const CycleFacts& facts) {
    if (!facts.work_runs && facts.install_when_idle) return CycleAction::install;
    if (!facts.install_failed && facts.install_in_background) {
        if (!facts.location_writable) return facts.window_hidden ? CycleAction::notify : CycleAction::nothing;
        if (facts.window_hidden && facts.idle_cycles >= 2) return CycleAction::install_silently;
        return CycleAction::nothing;
    }
    return facts.window_hidden ? CycleAction::notify : CycleAction::nothing;
}

// The loop keeps a reference to wiring and has no end of its own, so wiring must outlive the event
// loop's work.
void start(Wiring& wiring) {
    auto updates = wiring.updates;
    if (!updates || updates->manual) return;
    asio::co_spawn(wiring.runtime.io(), checker_loop(wiring, std::move(updates)), asio::detached);
}

asio::awaitable<void> check(Wiring& wiring) {
    auto updates = wiring.updates;
    if (!updates || updates->manual) co_return;
    // The exchange lets one check run at a time, and a second caller returns without touching the
    // phase. The guard must come after it.
    if (updates->checking.exchange(true)) co_return;
    const CheckingGuard guard{*updates};
    const auto state = updates->snapshot().phase.state;
    if (state == Phase::State::ready || state == Phase::State::installing) co_return;
    updates->set_phase(wiring, Phase::of(Phase::State::checking));

    auto call = check_call(updates);
    auto answer = co_await wiring.runtime.blocking_within(check_limit, std::move(call));
    // Noted before the answer is looked at, so a timeout or an error also counts as a check and
    // the next one waits its interval.
    mark_checked(*updates);
    // The answer has two layers: the outer one is empty when the time limit passed, the inner one
    // holds the feed's own failure.
    if (!answer) {
        fail(wiring, *updates, i18n::tr("The update server did not answer."));
        co_return;
    }
    if (!*answer) {
        // A feed without a package for this target is no error for the user, and it also gets the
        // longer interval before the next check.
        if (answer->error().no_target) {
            logging::info(log_target, "The update feed has no package for {}", updates->target);
            updates->set_phase(wiring, Phase::of(Phase::State::up_to_date));
        } else {
            fail(wiring, *updates, answer->error().text);
        }
        co_return;
    }
    auto found = std::move(**answer);
    if (!found.release) {
        updates->set_phase(wiring, Phase::of(Phase::State::up_to_date));
        co_return;
    }
    auto release = std::move(*found.release);
    std::optional<std::string> notes;
    if (release.notes && !blank(*release.notes)) notes = release.notes;
    logging::info(log_target, "Update {} found; downloading", release.version);
    updates->set_phase(wiring, Phase::downloading(release.version, 0, std::nullopt));

    // The release is copied into the call because store_ready still needs it afterwards; the
    // updater is not needed again and is moved.
    auto download = download_call(wiring, updates, std::move(*found.updater), release);
    auto package = co_await wiring.runtime.blocking_within(download_limit, std::move(download));
    if (!package) fail(wiring, *updates, i18n::tr("The download took too long."));
    else if (!*package) fail(wiring, *updates, package->error());
    else store_ready(wiring, *updates, std::move(release), std::move(**package), std::move(notes));
}

// Returns nothing on success and the message to show on failure. The local value installing keeps
// the package and the record alive across the wait. Unlike check and download, replacing the
// folder runs without a time limit.
asio::awaitable<std::optional<std::string>> install(Wiring& wiring, bool hidden) {
    auto updates = wiring.updates;
    const auto installing = updates ? begin_install(*updates) : std::nullopt;
    if (!installing) co_return i18n::tr("No update is ready to install.");
    const Installed& record = installing->record;
    updates->emit(wiring);
    logging::info(log_target, "Installing update {}", record.version);
    write_records(*updates, record, hidden);

    auto call = install_call(updates->installation, installing->package);
    auto installed = co_await wiring.runtime.blocking(std::move(call));
    if (!installed) co_return installation_failed(wiring, *updates, record, installed.error());
    logging::info(log_target, "Update {} installed; restarting", record.version);
    restart(wiring, *updates);
    co_return std::nullopt;
}

void install_from_tray(Wiring& wiring) { asio::co_spawn(wiring.runtime.io(), tray_install_task(wiring), asio::detached); }

// The loop calls this in each round that decides to notify, so the version is compared and stored
// in one change: the first call for a version notifies, repeats for the same version return early.
void notify_ready(Wiring& wiring, Updates& updates, std::string_view version) {
    const bool first = updates.change([&](Inner& inner) {
        if (inner.notified_version == version) return false;
        inner.notified_version = std::string(version);
        return true;
    });
    if (!first) return;
    wiring.notify(i18n::trf("K-EL Secure Data {version} is ready", {{"version", std::string(version)}}),
                     i18n::tr("Open K-EL Secure Data and restart it to finish updating."));
}

// For an executable /opt/kel/app the folder tested is /opt, not /opt/kel. A manual installation or
// an unknown executable counts as not writable.
bool install_location_writable(const Updates& updates) {
    if (updates.manual || !updates.installation.executable) return false;
    // The install folder is swapped by renames in the folder that holds it.
    return dir_writable(updates.installation.executable->parent_path().parent_path());
}

// Creating a real file also catches cases that permission bits do not show, such as a read-only
// file system. mkostemp writes the chosen name into pattern, so unlink removes exactly that file.
bool dir_writable(const std::filesystem::path& folder) {
    std::string pattern = (folder / ".tmpXXXXXX").string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(pattern.c_str());
    return true;
}

}  // namespace updates
