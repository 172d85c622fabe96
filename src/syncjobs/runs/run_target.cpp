/*
 * Carries one run of a plan into one destination from waiting to the stored result and its
 * notices. run_target takes the turn or turns the run needs, then a run slot, and lets carry do
 * the checks, the command to run first and the copying way that fits the source. The record that
 * comes back is written to the store, the run leaves the running map, and only then do notices go
 * out. RunContext ties these steps together: it holds the plan, the destination, the cancel token
 * and the start time, and makes the records and progress reports from them. The notices for
 * restores and for saving a new decryption key are decided here too.
 */
#include "syncjobs/runs/run_target.hpp"

#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "core/flags.hpp"
#include "core/i18n.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "syncjobs/runs/hooks.hpp"
#include "syncjobs/runs/scheduler.hpp"
#include "syncjobs/runs/service.hpp"
#include "syncjobs/runs/turns.hpp"
#include "syncjobs/plans/schedule.hpp"
#include "syncjobs/plans/transactions.hpp"
#include "util/text.hpp"

namespace syncjobs {

namespace {

constexpr std::string_view target_log = "kel_data_lib::syncjobs";

using model::RunStatus;

// A way that this build does not carry yet.
asio::awaitable<model::RunRecord> way_or_unavailable(const Ways::Way& way, RunContext& context) {
    // A way is a callable that may be empty; calling an empty one would throw, so the run ends
    // with a readable failure instead.
    if (!way) co_return context.failure("This kind of backup cannot run in this version of K-EL Secure Data.");
    auto task = way(context);
    co_return co_await std::move(task);
}

// Steps 4 to 7 of a run: the checks, the command to run first and the way it copies.
asio::awaitable<model::RunRecord> carry(RunContext& context) {
    // The run may have waited long for its turn and slot, so a cancel from that time is honoured
    // before anything is started.
    if (context.cancel.is_cancelled()) co_return context.record(RunStatus::cancelled, "Cancelled before it started.");

    const auto& spec = context.job.spec;
    // A command of blanks only counts as no command.
    const std::string command(util::trim(spec.before_command));
    if (!command.empty()) {
        // "Preparing" only when there is a command to run first.
        context.progress("Preparing");
        // Only a local source gives the command a working folder; for the other kinds it stays
        // unset.
        std::optional<std::filesystem::path> folder;
        if (const auto* local = std::get_if<model::LocalFolder>(&spec.source.what)) folder = local->path;
        auto hook = hooks::run_before(context, command, folder);
        // A record from the hook ends the run here, before anything is copied; nothing means go
        // on.
        if (auto outcome = co_await std::move(hook)) co_return std::move(*outcome);
    }

    // Checked after the command, so a destination folder that the command makes available, by
    // mounting a drive for instance, is found. A missing folder makes the run skipped, not failed.
    if (auto missing = runner::missing_folder(context.target.destination))
        co_return context.record(RunStatus::skipped, std::move(*missing));

    const auto& ways = context.service->ways;
    const bool encrypted = context.target.engine == model::BackupEngine::encrypted;
    switch (spec.source.kind()) {
        case model::SourceKind::local:
            // The engine matters only for a local source in this switch: encrypted goes to its own
            // way, and a plain local copy falls through to the folder copy shared with connections
            // and storage.
            if (encrypted) {
                const auto& local = std::get<model::LocalFolder>(spec.source.what);
                if (auto missing = runner::missing_folder(model::Place{local}))
                    co_return context.record(RunStatus::skipped, std::move(*missing));
                auto task = way_or_unavailable(ways.encrypted, context);
                co_return co_await std::move(task);
            }
            [[fallthrough]];
        case model::SourceKind::connection:
        case model::SourceKind::storage: {
            auto task = way_or_unavailable(ways.folder_copy, context);
            co_return co_await std::move(task);
        }
        case model::SourceKind::database: {
            auto task = way_or_unavailable(ways.dumps, context);
            co_return co_await std::move(task);
        }
        case model::SourceKind::image: {
            auto task = way_or_unavailable(ways.images, context);
            co_return co_await std::move(task);
        }
    }
    // Reached only by a source kind that no case above handles.
    co_return context.failure("This source has no folder to copy.");
}

// "\"name\": message", the body of a notice about one run.
std::string notice_body(const model::RunRecord& record) { return fmt::format("\"{}\": {}", record.name, record.message); }

// A UTC moment as restores write it, 0 standing for a digit.
constexpr std::string_view moment_shape = "0000-00-00T00:00:00Z";

// The cast matters: std::isalnum is undefined for negative values, which a plain char can hold for
// bytes outside ASCII.
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// "2026-01-05T03:04:05Z" at the start of text, with nothing of a word right after it.
std::optional<date::sys_seconds> moment_at(std::string_view text) {
    const std::size_t size = moment_shape.size();
    // The length test comes first, which keeps text[size] inside the text. "2026-01-05T03:04:05Z."
    // is accepted, while the same moment followed by a letter, digit or underscore is not.
    if (text.size() < size || (text.size() > size && word_char(text[size]))) return std::nullopt;
    for (std::size_t i = 0; i < size; ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        // A 0 in the shape accepts any digit; the other characters must match exactly, so an
        // offset such as +07:00 in place of Z is refused.
        if (moment_shape[i] == '0' ? !digit : text[i] != moment_shape[i]) return std::nullopt;
    }
    // Needs no check of its own, as the loop above has proved that these places hold digits; four
    // digits at most cannot overflow an int.
    const auto number = [text](std::size_t at, std::size_t length) {
        int out = 0;
        for (std::size_t i = at; i < at + length; ++i) out = out * 10 + (text[i] - '0');
        return out;
    };
    const date::year_month_day day{date::year(number(0, 4)), date::month(static_cast<unsigned>(number(5, 2))),
                                   date::day(static_cast<unsigned>(number(8, 2)))};
    const int hours = number(11, 2), minutes = number(14, 2), seconds = number(17, 2);
    // The shape alone would let impossible moments through: day.ok() turns down 2026-02-30, and
    // the limits turn down 24:00:00 and a leap second written as 60. Such text stays in the notice
    // as it was.
    if (!day.ok() || hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
    return date::sys_days(day) + std::chrono::hours(hours) + std::chrono::minutes(minutes) + std::chrono::seconds(seconds);
}

// As the window's locales write a date and time: en-US "1/5/2026, 3:04:05 PM", vi-VN "15:04:05 5/1/2026".
std::string local_time_text(date::sys_seconds instant, const date::time_zone* zone, bool vietnamese) {
    // Without a time zone the UTC reading is kept as if it were local, so the notice still shows a
    // time.
    const auto local = zone != nullptr ? zone->to_local(instant) : date::local_seconds(instant.time_since_epoch());
    const auto midnight = date::floor<date::days>(local);
    const date::year_month_day day(midnight);
    const date::hh_mm_ss time(local - midnight);
    const auto hour = time.hours().count();
    const auto month = static_cast<unsigned>(day.month());
    const auto day_of_month = static_cast<unsigned>(day.day());
    const int year = static_cast<int>(day.year());
    if (vietnamese)
        return fmt::format("{:02}:{:02}:{:02} {}/{}/{}", hour, time.minutes().count(), time.seconds().count(),
                           day_of_month, month, year);
    // The 12-hour clock has no hour 0: 0 becomes 12 AM, 12 stays 12 PM and 15 becomes 3 PM. Only
    // minutes and seconds are padded to two digits.
    return fmt::format("{}/{}/{}, {}:{:02}:{:02} {}", month, day_of_month, year, hour % 12 == 0 ? 12 : hour % 12,
                       time.minutes().count(), time.seconds().count(), hour < 12 ? "AM" : "PM");
}

// The text with each UTC moment written as the window's History writes it, in this computer's time zone.
std::string restore_notice_text(std::string_view text) {
    const auto* zone = schedule::local_zone();
    const bool vietnamese = run::flags::vietnamese.get();
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        // A moment counts only at the start or after a character that is not part of a word, so
        // digits inside a longer name, as in "x2026-01-05T03:04:05Z", are left alone.
        const auto moment = at == 0 || !word_char(text[at - 1]) ? moment_at(text.substr(at)) : std::nullopt;
        if (!moment) {
            // Copies one byte and tries again at the next; multi-byte characters pass through
            // unchanged because their bytes are copied in order.
            out += text[at++];
            continue;
        }
        out += local_time_text(*moment, zone, vietnamese);
        // Steps over the whole moment, 20 characters, so no part of it is copied as well.
        at += moment_shape.size();
    }
    return out;
}

}  // namespace

// Every record of a run shares its id, plan, trigger and start time, whichever step makes it.
// create does not take a destination, so target_id is added here.
model::RunRecord RunContext::record(model::RunStatus status, std::string message) const {
    auto out = model::RunRecord::create(run_id, job.id, job.spec.name, trigger, started_at, status, std::move(message));
    out.target_id = target.id;
    return out;
}

// A cancel usually shows up as an error in the step it interrupts; the token is asked first so
// that such a run ends as cancelled, and the error text is dropped.
model::RunRecord RunContext::failure(std::string error) const {
    if (cancel.is_cancelled()) return record(RunStatus::cancelled, "Cancelled.");
    return record(RunStatus::failed, std::move(error));
}

// Uses the same running key as report, so phases told through this function belong to the same
// entry of plan and destination.
std::function<void(std::string)> RunContext::progress_teller() const {
    return phase_teller(wiring, service, running_key(job.id, target.id), job.id, run_id);
}

// Starts from a fresh Progress, so figures from an earlier report are not carried into the new
// phase.
void RunContext::progress(std::string phase) const {
    runner::Progress out;
    out.job_id = job.id;
    out.run_id = run_id;
    out.phase = std::move(phase);
    report(out);
}

// The key joins plan and destination, which keeps runs of one plan into several destinations
// apart.
void RunContext::report(const runner::Progress& progress) const {
    set_progress(wiring, *service, running_key(job.id, target.id), progress);
}

// Takes the plan, ids and cancel token by value, because the coroutine outlives the call that
// started it; wiring is only referenced and must live until the run is over. Errors end up in the
// record, so the store, the running map and the notices are reached for failed and cancelled runs
// too.
asio::awaitable<void> run_target(Wiring& wiring, std::shared_ptr<SyncService> service, model::SyncJob plan,
                                 std::string target_id, std::string run_id, model::Trigger trigger,
                                 runtime::Cancel cancel) {
    const auto* state = plan.state(target_id);
    // The start time comes from the last run in the plan's state when there is one, else from the
    // clock. key_notice_due later compares it with the creation time of the encrypted backup.
    const std::int64_t started_at = state != nullptr && state->last_run ? state->last_run->started_at : service->now();
    const auto* destination = plan.spec.target(target_id);
    // The destination may have left the plan; then there is no context, no turn is taken, and the
    // run ends as failed further down.
    std::optional<RunContext> context;
    if (destination != nullptr)
        context.emplace(wiring, service, plan, *destination, run_id, trigger, started_at, cancel);

    // Before the slot, so a run that waits for another into the same encrypted backup, or for another
    // backup of its machines, holds none.
    std::optional<util::KeyedTurns::Turn> turn;
    bool cancelled_waiting = false;
    if (destination != nullptr && destination->engine == model::BackupEngine::encrypted) {
        auto taking = repository_turn(wiring, service, destination->destination, cancel,
                                      phase_teller(wiring, service, running_key(plan.id, target_id), plan.id, run_id));
        auto taken = co_await std::move(taking);
        if (taken) turn.emplace(std::move(*taken));
        // No turn means that the wait was given up, which is treated as a cancel.
        cancelled_waiting = !turn;
    } else if (context && plan.spec.source.kind() == model::SourceKind::image && service->ways.image_turns) {
        auto taking = service->ways.image_turns(*context);
        cancelled_waiting = !co_await std::move(taking);
    }
    // In the order the slots were asked for, with the record saying "Waiting to start.".
    std::optional<util::FifoSemaphore::Permit> slot;
    // A run cancelled while waiting asks for no slot. It still goes through carry, whose first
    // check makes the cancelled record.
    if (!cancelled_waiting) {
        auto waiting = service->run_slots.acquire();
        slot.emplace(co_await std::move(waiting));
    }

    model::RunRecord final_record;
    if (!context) {
        // Made by hand because RunContext, which normally makes the records, needs a destination.
        final_record = model::RunRecord::create(run_id, plan.id, plan.spec.name, trigger, started_at, RunStatus::failed,
                                                "This destination is no longer in the plan.");
        final_record.target_id = target_id;
    } else {
        auto task = carry(*context);
        final_record = co_await std::move(task);
        // The run ends here, after its last step (the check of what it copied), whenever its record was made.
        final_record.finished_at = service->now();
        // Lets go of the turns kept in the context, such as those for an image's machines, as soon
        // as the work is done.
        context->turns.clear();
    }

    // The slot goes back before the store is written, so a waiting run may start meanwhile.
    slot.reset();
    turn.reset();
    AppResult<void> stored;
    {
        auto store = co_await service->store.write();
        const std::int64_t now = service->now();
        auto finish_step = [&](store::SyncData& data) {
            return store::finish(data, plan.id, target_id, final_record, now);
        };
        // The outcome is kept and only logged further down: a failed save must not prevent the run
        // from leaving the running map or the user from being told.
        stored = store->change(finish_step);
        // Leaves the running map before the record can be read, so a plan whose run shows as ended
        // in the history can be edited or deleted at once.
        service->remove_running(running_key(plan.id, target_id));
    }
    bool key_notice = false;
    // Looks at the committed data and not at the change just made, so no notice about a key is
    // based on something that was not saved.
    if (const auto committed = service->committed(); !committed.error) {
        auto lookup = storage_endpoints(wiring);
        const StorageEndpoints endpoints = co_await std::move(lookup);
        // On the blocking pool: the known backup is looked up on the file system.
        const store::SyncData* data = committed.data.get();
        const std::string* job_id = &plan.id;
        const std::string* target = &target_id;
        const StorageEndpoints* named = &endpoints;
        // Captures pointers instead of copying the data. They stay valid because this coroutine
        // owns what they point to and waits for the job to end.
        auto due = [data, job_id, target, started_at, named] {
            return key_notice_due(*data, *job_id, *target, started_at, *named);
        };
        key_notice = co_await wiring.runtime.blocking(due);
    }
    if (key_notice)
        wiring.notify(i18n::tr("Save the decryption key"),
                         i18n::trf("\"{name}\" is now backed up encrypted. Save its key file in K-EL Secure Data: "
                                   "without it the backup cannot be restored on another computer.",
                                   {{"name", plan.spec.name}}));
    if (!stored) logging::error(target_log, "Could not save the result of a sync run: {}", stored.error().display());
    notify_outcome(wiring, final_record);
    changed(wiring);
    // Comes last because it moves the record away; the notice above still needs it.
    publish_later(wiring, std::move(final_record));
}

// Completed, cancelled and skipped runs raise no notice. A blocked run gets a fixed text that
// sends the user to the review instead of the record's own message.
void notify_outcome(Wiring& wiring, const model::RunRecord& record) {
    const std::string body = notice_body(record);
    switch (record.status) {
        case RunStatus::warning:
            wiring.notify(i18n::tr("Sync finished with warnings"), body);
            break;
        case RunStatus::failed:
            wiring.notify(i18n::tr("Sync failed"), body);
            break;
        case RunStatus::blocked:
            wiring.notify(i18n::tr("Sync stopped: possible ransomware"),
                             i18n::trf("\"{name}\" was stopped before writing anything. Open K-EL Secure Data to "
                                       "review the changes.",
                                       {{"name", record.name}}));
            break;
        default:
            break;
    }
}

// The three outcomes with restore titles are handled here, and a completed restore shows its
// message without the name in front. What remains goes to notify_outcome.
void notify_restore(Wiring& wiring, const model::RunRecord& record) {
    if (record.status == RunStatus::completed)
        wiring.notify(i18n::tr("Restore finished"), restore_notice_text(record.message));
    else if (record.status == RunStatus::warning)
        wiring.notify(i18n::tr("Restore finished with warnings"), restore_notice_text(notice_body(record)));
    else if (record.status == RunStatus::failed)
        wiring.notify(i18n::tr("Restore failed"), restore_notice_text(notice_body(record)));
    else
        notify_outcome(wiring, record);
}


// True only for an encrypted destination whose backup was created during this run and whose key
// has not been saved. With a start at 1000 and a creation at 1005 the notice is due; for a later
// run started at 5000 it no longer is, so the user is not told again after each run.
bool key_notice_due(const store::SyncData& data, std::string_view job_id, std::string_view target_id,
                    std::int64_t started_at, const StorageEndpoints& endpoints) {
    for (const auto& job : data.jobs) {
        if (job.id != job_id) continue;
        const auto* destination = job.spec.target(target_id);
        if (destination == nullptr || destination->engine != model::BackupEngine::encrypted) return false;
        // Can be null when no known backup matches the destination, hence the test before its
        // fields are read.
        const auto* repository = known_at(data, destination->destination, endpoints);
        return repository != nullptr && !repository->key_saved_at && repository->created_at >= started_at;
    }
    return false;
}

namespace runner {

// Gives the message to show when a local folder is missing, and nothing when it is there or the
// place is not a local folder; those other places are not checked here. Callers turn the message
// into a skipped run.
std::optional<std::string> missing_folder(const model::Place& place) {
    const auto* local = std::get_if<model::LocalFolder>(&place.where);
    if (local == nullptr) return std::nullopt;
    std::error_code error;
    // The overload with an error code does not throw: a path that cannot be read counts as
    // missing, and so does one that names a file.
    if (std::filesystem::is_directory(local->path, error)) return std::nullopt;
    return fmt::format(
        "Folder {} is not available. If it is on a USB or external drive, connect the drive; the plan runs again at "
        "its next time.",
        local->path);
}

}  // namespace runner

}  // namespace syncjobs
