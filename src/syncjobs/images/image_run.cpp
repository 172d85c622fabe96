#include "syncjobs/images/image_run.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "s3/rows.hpp"
#include "syncjobs/images/collector_source.hpp"
#include "syncjobs/images/image_hosts.hpp"
#include "syncjobs/images/openstack.hpp"
#include "syncjobs/plans/same_repository.hpp"
#include "syncjobs/rclone/private_copies.hpp"
#include "syncjobs/runs/service.hpp"
#include "syncjobs/runs/turns.hpp"
#include "util/keyed_turns.hpp"
#include "util/text.hpp"

namespace syncjobs {

namespace images {

namespace {

constexpr std::string_view target = "kel_data_lib::syncjobs";
constexpr auto list_limit = std::chrono::seconds(300);
constexpr auto purge_limit = std::chrono::seconds(3600);
// A cancelled run waits for its own cut set to go; the journal removes what is left next time.
constexpr auto cancelled_purge_limit = std::chrono::seconds(120);

AppError sync(std::string text) { return AppError::sync(std::move(text)); }

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : " ") + part;
    return out;
}

// Removes a run folder at the destination; only logs what goes wrong.
bool purge(runner::Runner& runner, const std::string& path,
           std::chrono::steady_clock::duration limit = purge_limit) {
    auto purged = runner.call({"purge", "--use-json-log", path}, limit, nullptr);
    if (!purged) {
        logging::warn(target, "Removing {}: {}", path, purged.error().text());
        return false;
    }
    // Exit code 3: the folder is not there, which is all a removal wants.
    if (!purged->success && purged->code != 3) {
        logging::warn(target, "{}", purged->error_message(fmt::format("Removing {}", runner::display_path(path))));
        return false;
    }
    return true;
}

// A set that was not verified whole goes, even after a cancel: the journal keeps it named until it has.
void remove_unverified(runner::Runner& runner, runner::SetJournal& journal, const std::string& folder) {
    runner::Runner calm = runner;
    calm.cancel.reset();
    if (purge(calm, folder, cancelled_purge_limit)) journal.settle(folder);
}

// The folder names in a machine folder; none when it is not there yet.
AppResult<std::vector<std::string>> listed_folders(runner::Runner& runner, const std::string& machine_folder) {
    auto listed = runner.call({"lsf", "--dirs-only", "--use-json-log", machine_folder}, list_limit, nullptr);
    if (!listed) return std::unexpected(listed.error());
    if (listed->cancelled) return std::unexpected(sync("Cancelled."));
    // Exit code 3: the machine folder is not there.
    if (!listed->success && listed->code == 3) return std::vector<std::string>{};
    if (!listed->success)
        return std::unexpected(
            sync(listed->error_message(fmt::format("Listing {}", runner::display_path(machine_folder)))));
    std::vector<std::string> names;
    std::istringstream lines(util::utf8_lossy(listed->stdout_bytes));
    for (std::string line; std::getline(lines, line);) {
        while (line.ends_with('/')) line.pop_back();
        if (!line.empty()) names.push_back(std::move(line));
    }
    return names;
}

// Trying this many seconds after the run's start is far beyond any two runs started together.
constexpr int run_folder_tries = 600;

// This run's folder for the set, noted before anything is copied: named by the run's start, or by the next
// second whose folder no run has, so that no two runs ever copy into one folder.
AppResult<std::string> take_run_folder(runner::Runner& runner, const RunContext& context,
                                       const std::string& machine_folder, runner::SetJournal& journal) {
    const bool local = context.target.destination.kind() == model::PlaceKind::local;
    std::vector<std::string> taken;
    if (local) {
        if (auto made = private_copies::private_folder(machine_folder); !made) return std::unexpected(made.error());
    } else {
        auto listed = listed_folders(runner, machine_folder);
        if (!listed) return std::unexpected(listed.error());
        taken = std::move(*listed);
    }
    for (int second = 0; second < run_folder_tries; ++second) {
        const std::string name = stamp(context.started_at + second);
        if (std::ranges::find(taken, name) != taken.end()) continue;
        const std::string folder = remotes::join(machine_folder, name);
        auto claimed = journal.claim(folder);
        if (!claimed) return std::unexpected(claimed.error());
        if (!*claimed) continue;
        if (!local) return folder;
        // A folder made by hand, or by a run of another installation, is not this run's either.
        auto made = private_copies::new_private_folder(folder);
        if (made && *made) return folder;
        journal.settle(folder);
        if (!made) return std::unexpected(made.error());
    }
    return std::unexpected(sync("Every folder name for this run's set is taken."));
}

}  // namespace

void remove_unverified_sets(runner::Runner& runner, runner::SetJournal& journal,
                            const std::function<bool(std::string_view)>& in_progress) {
    for (const auto& folder : journal.left(in_progress)) {
        logging::info(target, "Removing {}, which an earlier run left unverified", runner::display_path(folder));
        remove_unverified(runner, journal, folder);
    }
}

AppResult<std::uint64_t> copy_and_verify(runner::Runner& runner, const RunContext& context, const PackedSet& set,
                                         const PlaceRemote& destination, runner::SetJournal& journal) {
    const std::string machine_folder = remotes::join(destination.path, set.folder);
    const std::string source = set.location == PackedSet::Location::local ? set.path : "src:" + set.path;
    const std::string phase = fmt::format("Copying {}", set.folder);
    context.progress(phase);

    std::uint64_t files = 0;
    const rclone::LineHandler on_line = [&](const rclone::LogLine& line) {
        if (line.stats) {
            runner::Progress progress;
            progress.job_id = context.job.id;
            progress.run_id = context.run_id;
            progress.phase = phase;
            progress.bytes = line.stats->bytes;
            progress.total_bytes = line.stats->total_bytes;
            progress.transfers = line.stats->transfers;
            progress.total_transfers = line.stats->total_transfers;
            progress.speed = line.stats->speed;
            context.report(progress);
        } else if (line.msg.starts_with("Copied") || line.msg.starts_with("Multi-thread Copied")) {
            ++files;
        }
    };
    auto taken = take_run_folder(runner, context, machine_folder, journal);
    if (!taken) {
        if (context.cancel.is_cancelled()) return std::unexpected(sync("Cancelled."));
        return std::unexpected(sync(fmt::format("Could not prepare the copy: {}", taken.error().display())));
    }
    const std::string run_folder = std::move(*taken);
    // A copy or check that fails or is cancelled leaves no half run behind: the next runs would
    // count it as one of the runs they keep.
    const auto failed = [&](std::string error) -> AppResult<std::uint64_t> {
        remove_unverified(runner, journal, run_folder);
        return std::unexpected(sync(context.cancel.is_cancelled() ? std::string("Cancelled.") : std::move(error)));
    };

    const bool local = context.target.destination.kind() == model::PlaceKind::local;
    if (destination.privacy)
        if (auto made = destination.privacy->private_folders({machine_folder, run_folder}); !made)
            return failed(fmt::format("Could not prepare the copy: {}", made.error().display()));
    auto copied = runner.call(copy_args(source, run_folder, context.target.bandwidth_kib), std::nullopt, on_line);
    if (!copied) return failed(copied.error().text());
    if (!copied->success || context.cancel.is_cancelled()) return failed(copied->error_message("Copying"));
    if (local) private_copies::make_private(run_folder);
    else if (destination.privacy) destination.privacy->make_private({run_folder});

    context.progress("Verifying");
    std::vector<std::string> check{"check", source, run_folder, "--one-way", "--use-json-log", "--log-level", "NOTICE"};
    if (!destination.hashes) check.emplace_back("--size-only");
    auto checked = runner.call(check, std::nullopt, nullptr);
    if (!checked) return failed(checked.error().text());
    if (!checked->success || context.cancel.is_cancelled()) return failed(checked->error_message("Verifying the copy"));
    journal.settle(run_folder);
    return files;
}

std::uint64_t expire_machine(runner::Runner& runner, const std::string& machine_folder, std::uint32_t keep,
                             const runner::SetJournal& journal) {
    auto listed = listed_folders(runner, machine_folder);
    if (!listed) return 0;
    // Read after the listing: a set another run began meanwhile is noted by then. Only verified sets
    // count as runs kept; one that any run is still copying, or left cut, is no backup.
    const auto unverified = journal.unverified();
    if (!unverified) {
        logging::warn(target, "Not removing older runs: {}", unverified.error().display());
        return 0;
    }
    std::erase_if(*listed, [&](const std::string& name) {
        return std::ranges::find(*unverified, remotes::join(machine_folder, name)) != unverified->end();
    });
    std::uint64_t removed = 0;
    for (const auto& name : expired_runs(*listed, keep))
        if (purge(runner, remotes::join(machine_folder, name))) ++removed;
    return removed;
}

model::RunRecord summary(const RunContext& context, std::size_t entries, const RunTotals& totals) {
    model::RunRecord out;
    // Whatever the outcome, the message ends with what the clean-ups left on the server.
    const auto with_left = [&](std::vector<std::string> parts) {
        parts.insert(parts.end(), totals.left.begin(), totals.left.end());
        return joined(parts);
    };
    if (context.cancel.is_cancelled()) {
        const std::string cancelled = totals.kept_sets > 0 ? "Cancelled. Images already copied are kept." : "Cancelled.";
        out = context.record(model::RunStatus::cancelled, with_left({cancelled}));
    } else if (totals.failures.size() == entries) {
        out = context.record(model::RunStatus::failed, with_left(totals.failures));
    } else {
        std::vector<std::string> parts{fmt::format("Packed and copied {} image set(s) ({}). Verified.",
                                                   entries - totals.failures.size(),
                                                   s3::client::format_size(totals.copied_bytes))};
        parts.insert(parts.end(), totals.notes.begin(), totals.notes.end());
        if (totals.removed_runs > 0)
            parts.push_back(fmt::format("Removed {} older run(s), keeping the newest {} of each machine.",
                                        totals.removed_runs, context.target.keep));
        if (!totals.failures.empty()) parts.push_back("Not backed up: " + joined(totals.failures));
        out = context.record(totals.failures.empty() && totals.left.empty() ? model::RunStatus::completed
                                                                            : model::RunStatus::warning,
                             with_left(std::move(parts)));
    }
    out.copied_files = totals.copied_files;
    out.copied_bytes = totals.copied_bytes;
    return out;
}

}  // namespace images

namespace {

using images::PackedSet;

// Where a run stands once its platform is set up; everything after that blocks.
struct ImageRun {
    RunContext& context;
    const model::ImageSource& source;
    runner::Runner runner;
    PlaceRemote destination;
    std::filesystem::path work_dir;
    std::optional<model::Connection> connection;
    std::optional<std::string> password;
    std::optional<images::OpenStack> cloud;
    runner::SetJournal journal;
    std::vector<std::string> plan_temp_roots{};
};

// Beside the work folder, which every run empties first.
std::filesystem::path beside_work_dir(const RunContext& context, std::string_view suffix) {
    const auto staging = context.service->staging_dir(context.job.id, context.target.id);
    return staging.parent_path() / (staging.filename().string() + std::string(suffix));
}

// Accepts only the runs of this plan's machines: a set of another plan, or any other folder the journal came to
// name, is never removed by this plan. Where the server names a machine's folder (a collector's host, an
// instance given by its id), any machine folder may be the plan's.
runner::SetName plan_sets(const model::ImageSource& source) {
    std::set<std::string, std::less<>> folders;
    bool named_by_server = source.platform == model::ImagePlatform::collector;
    for (const auto& entry : source.machines) {
        if (source.platform == model::ImagePlatform::openstack && images::looks_like_id(entry)) named_by_server = true;
        else folders.insert(images::folder_name(entry));
    }
    return [folders = std::move(folders), named_by_server](std::string_view machine_folder, std::string_view run_folder) {
        return images::is_run_stamp(run_folder) && (named_by_server || folders.contains(machine_folder));
    };
}

// Whether a run (or restore) with that id is still going.
std::function<bool(std::string_view)> in_progress(const RunContext& context) {
    return [service = context.service](std::string_view id) { return service->is_run_in_progress(id); };
}

// Every name of the host a run of one of its machines waits on: each host key the connection recorded. Two
// connections saved while the server showed different keys pin different ones, but share one it still shows.
std::vector<std::string> turn_hosts(const model::Connection& connection) {
    auto names = images::server_names(connection);
    // The address only where no key was recorded.
    if (names.size() > 1) names.pop_back();
    return names;
}

// The record of what this installation makes on image hosts, in its data folder; one per host.
images::HostRecord host_record(const RunContext& context, const model::Connection& connection) {
    return images::host_record(context.service->data_dir() / "image-hosts.record", connection);
}

// The temporary folders of every plan that backs up machines of the connection's server, under any of its names.
std::vector<std::string> server_temp_roots(const store::SyncData& data, const model::Connection& connection) {
    const auto names = images::server_names(connection);
    std::vector<std::string> out;
    for (const auto& job : data.jobs) {
        const auto* source = std::get_if<model::ImageSource>(&job.spec.source.what);
        if (source == nullptr ||
            (source->platform != model::ImagePlatform::kvm && source->platform != model::ImagePlatform::lvm))
            continue;
        const auto found = data.connection(source->connection_id);
        if (!found) continue;
        const auto theirs = images::server_names(**found);
        if (std::ranges::any_of(theirs, [&](const std::string& name) { return std::ranges::find(names, name) != names.end(); }))
            out.push_back(images::temp_root(*source));
    }
    return out;
}

void give_back_turn(ImageRun& run, const std::string& entry) {
    for (auto& [machine, turn] : run.context.turns)
        if (machine == entry) turn.release();
}

// Packing progress of every platform as the run's progress.
images::Reporter packing_reporter(RunContext& context) {
    return [&context](const std::string& phase, std::uint64_t done, std::uint64_t total) {
        runner::Progress progress;
        progress.job_id = context.job.id;
        progress.run_id = context.run_id;
        progress.phase = phase;
        progress.bytes = done;
        progress.total_bytes = total;
        context.report(progress);
    };
}

// A set of checksums and a description alone (a collector's job that listed no disk) is no backup: copied,
// it would count as a run kept and push a good one out.
bool holds_an_image(const PackedSet& set) {
    // The packers on a server fail a machine without disks before they make its set.
    if (set.location != PackedSet::Location::local) return true;
    std::error_code error;
    for (std::filesystem::directory_iterator it(set.path, error), end; !error && it != end; it.increment(error))
        if (const auto name = it->path().filename(); name != "SHA256SUMS" && name != "machine.json") return true;
    // A folder that cannot be read is the copy's to report.
    return static_cast<bool>(error);
}

// Packs, copies and expires one machine after the other.
void run_machines(ImageRun& run, const std::vector<std::string>& entries, images::RunTotals& totals,
                  const std::function<AppResult<PackedSet>(const std::string&)>& pack) {
    auto& context = run.context;
    // The journal of this plan alone, as an earlier version kept it: its sets are the shared journal's now.
    if (auto folded = run.journal.fold_in(beside_work_dir(context, ".image-sets"),
                                          json::dump_compact(context.target.destination.to_json()));
        !folded)
        logging::warn(images::target, "Could not read the image journal of an earlier version: {}", folded.error().display());
    images::remove_unverified_sets(run.runner, run.journal, in_progress(context));
    for (const auto& entry : entries) {
        if (context.cancel.is_cancelled()) break;
        auto set = pack(entry);
        if (set && !holds_an_image(*set)) {
            std::error_code ignored;
            std::filesystem::remove_all(set->path, ignored);
            set = std::unexpected(AppError::sync("No disk image was packed, so no set was made."));
        }
        if (!set) {
            totals.failures.push_back(fmt::format("{}: {}", entry, set.error().text()));
            continue;
        }
        totals.notes.insert(totals.notes.end(), set->notes.begin(), set->notes.end());
        auto copied = images::copy_and_verify(run.runner, context, *set, run.destination, run.journal);
        if (set->location == PackedSet::Location::local) {
            std::error_code ignored;
            std::filesystem::remove_all(set->path, ignored);
        }
        if (!copied) {
            totals.failures.push_back(fmt::format("{}: {}", entry, copied.error().text()));
            continue;
        }
        totals.copied_files += *copied;
        totals.copied_bytes += set->bytes;
        ++totals.kept_sets;
        // Only after this run's copy is checked: a failed night must never purge the good runs.
        totals.removed_runs += images::expire_machine(run.runner, remotes::join(run.destination.path, set->folder),
                                                      context.target.keep, run.journal);
    }
}

model::RunRecord run_on_host(ImageRun& run) {
    auto& context = run.context;
    context.progress("Connecting");
    auto session = ssh::Ssh::connect(*run.connection, run.password, run.source.sudo);
    if (!session) return context.failure(session.error().text());
    auto source_remote = remotes::connection_remote("src", run.runner.engine, *run.connection, run.password);
    if (!source_remote) return context.failure(source_remote.error().display());
    run.runner.remotes = remotes::RemoteConfig::merge(std::move(*source_remote), std::move(run.runner.remotes));

    const std::string run_dir = images::server_run_dir(run.source, context.run_id);
    const auto record = host_record(context, *run.connection);
    const images::Made folder{.kind = images::Made::Kind::folder, .run_id = context.run_id, .path = run_dir};
    if (auto noted = record.note(folder); !noted)
        return context.failure(fmt::format("Could not note the run's folder on the server: {}", noted.error().display()));
    if (auto prepared = images::prepare_run_dir(*session, run.source, run_dir, context.cancel); !prepared) {
        // Not made by this run: a folder that was in the way is not ours to remove.
        record.strike(folder);
        return context.failure(prepared.error().text());
    }

    images::HostRun host{.session = *session,
                         .source = run.source,
                         .run_id = context.run_id,
                         .run_dir = run_dir,
                         .work_dir = run.work_dir,
                         .cancel = context.cancel,
                         .report = packing_reporter(context),
                         .record = record,
                         .in_progress = in_progress(context),
                         .plan_temp_roots = run.plan_temp_roots};
    images::clear_earlier_run_dirs(host);
    images::RunTotals totals;
    const bool kvm = run.source.platform == model::ImagePlatform::kvm;
    run_machines(run, run.source.machines, totals, [&](const std::string& entry) {
        auto packed = kvm ? images::pack_kvm(host, entry) : images::pack_lvm(host, entry);
        // One that failed may still run on its overlays: its turn is kept to the end of the run.
        if (packed) give_back_turn(run, entry);
        return packed;
    });
    totals.notes.insert(totals.notes.begin(), host.cleared.begin(), host.cleared.end());

    // Made by this run, so nothing else is ever removed; runs after a cancel too. One that stays is
    // removed by a later run, and the run says so: it holds copies of the machines' disks.
    if (auto removed = images::remove_run_folder(*session, run_dir); removed) {
        record.strike(folder);
    } else {
        logging::warn("kel_data_lib::syncjobs::images", "{}", removed.error().text());
        host.left.push_back(images::left_on_server(run_dir, removed.error()));
    }
    totals.left = std::move(host.left);
    session->disconnect();
    return images::summary(context, run.source.machines.size(), totals);
}

model::RunRecord run_in_cloud(ImageRun& run) {
    auto& context = run.context;
    images::RunTotals totals;
    const auto reporter = packing_reporter(context);
    run_machines(run, run.source.machines, totals, [&](const std::string& entry) {
        return images::pack_openstack(*run.cloud, entry, run.work_dir, context.started_at, context.cancel, reporter);
    });
    return images::summary(context, run.source.machines.size(), totals);
}

// One entry, named after the collector, whatever disks the source names.
model::RunRecord run_with_collector(ImageRun& run, const model::CollectorLink& link) {
    auto& context = run.context;
    const auto packing = context.wiring.collector_source;
    if (!packing) return context.failure("Backups through a collector are not available in this program.");
    auto identity = packing->identity(*context.service);
    if (!identity) return context.failure(identity.error().display());
    images::RunTotals totals;
    const auto reporter = packing_reporter(context);
    run_machines(run, {link.name}, totals, [&](const std::string&) {
        return packing->pack(link, *identity, run.source, run.work_dir, reporter, context.cancel,
                             beside_work_dir(context, ".collector-jobs"));
    });
    return images::summary(context, 1, totals);
}

// What the destination's sets are noted under in the shared journal, then the names they were noted under
// before. A local folder keeps its letter case there (the turns of one destination may still fold it).
asio::awaitable<std::vector<std::string>> journal_names(RunContext& context) {
    const auto* local = std::get_if<model::LocalFolder>(&context.target.destination.where);
    if (local == nullptr) {
        auto naming = repository_identity(context.wiring, context.service, context.target.destination);
        std::vector<std::string> names;
        names.push_back(co_await std::move(naming));
        co_return names;
    }
    // Reading the file system may hang on a network folder.
    const std::string* path = &local->path;
    auto work = [path] { return local_folder_names(*path); };
    co_return co_await context.wiring.runtime.blocking(work);
}

}  // namespace

asio::awaitable<bool> take_machine_turns(RunContext& context) {
    const auto* source = std::get_if<model::ImageSource>(&context.job.spec.source.what);
    if (source == nullptr ||
        (source->platform != model::ImagePlatform::kvm && source->platform != model::ImagePlatform::lvm))
        co_return true;
    std::optional<model::Connection> connection;
    {
        auto store = co_await context.service->store.read();
        if (!store->error())
            if (auto found = store->data().connection(source->connection_id)) connection = **found;
    }
    // The run ends on the missing connection, with nothing to wait for.
    if (!connection) co_return true;
    // In one order for all plans, so that two plans naming the same machines never wait for each other
    // in a circle.
    std::map<std::string, std::string> turns;
    for (const auto& entry : source->machines)
        for (const auto& host : turn_hosts(*connection)) turns.emplace(fmt::format("{} {}", host, entry), entry);
    for (const auto& [key, entry] : turns) {
        // Told from the side that takes the turn, which may outlive the run.
        auto tell = [progress = context.progress_teller(), entry] {
            progress(fmt::format("Waiting for another backup of {}", entry));
        };
        auto taking = take_turn(context.service, &SyncService::machine_turns, key, context.cancel, tell);
        auto turn = co_await std::move(taking);
        if (!turn) co_return false;
        context.turns.emplace_back(entry, std::move(*turn));
    }
    co_return true;
}

asio::awaitable<model::RunRecord> execute_images(RunContext& context) {
    const auto* source = std::get_if<model::ImageSource>(&context.job.spec.source.what);
    if (source == nullptr || (source->machines.empty() && source->platform != model::ImagePlatform::collector))
        co_return context.failure("This source has no machine to back up. Edit the plan and choose one.");
    auto engine = rclone::Engine::available(context.service->data_dir());
    if (!engine) co_return context.record(model::RunStatus::failed, engine.error().display());
    auto lookup = place_remote(context.wiring, context.service, *engine, "dst", context.target.destination, true);
    auto destination = co_await std::move(lookup);
    if (!destination) co_return context.record(model::RunStatus::failed, destination.error().display());

    // One journal for every plan into the destination, however each spells it.
    auto naming = journal_names(context);
    auto names = co_await std::move(naming);
    std::string name = std::move(names.front());
    names.erase(names.begin());
    runner::SetJournal journal(context.service->data_dir() / "image-sets.journal", std::move(name), destination->path,
                               context.run_id, plan_sets(*source), std::move(names));
    // Read before anything is made or packed: a journal in the way would refuse only the copy.
    if (auto readable = journal.unverified(); !readable) co_return context.failure(readable.error().display());
    const auto work_dir = context.service->staging_dir(context.job.id, context.target.id);
    std::error_code ignored;
    std::filesystem::remove_all(work_dir, ignored);
    std::filesystem::create_directories(work_dir, ignored);
    std::filesystem::permissions(work_dir, std::filesystem::perms::owner_all, ignored);

    std::vector<runner::OAuthToken> tokens;
    if (destination->token) tokens.push_back(*destination->token);
    auto service = context.service;
    runner::Runner runner(destination->config, std::move(tokens), *engine,
                          [service](std::string_view id, std::string_view token) {
                              save_refreshed_sign_in(*service, id, token);
                          },
                          context.cancel);
    ImageRun run{.context = context,
                 .source = *source,
                 .runner = std::move(runner),
                 .destination = std::move(*destination),
                 .work_dir = work_dir,
                 .connection = std::nullopt,
                 .password = std::nullopt,
                 .cloud = std::nullopt,
                 .journal = std::move(journal)};

    model::RunRecord record;
    switch (source->platform) {
        case model::ImagePlatform::kvm:
        case model::ImagePlatform::lvm: {
            {
                auto store = co_await context.service->store.read();
                if (const auto& error = store->error()) {
                    record = context.failure(*error);
                    break;
                }
                auto found = store->data().connection(source->connection_id);
                if (!found) {
                    record = context.failure(found.error().display());
                    break;
                }
                run.connection = **found;
                run.plan_temp_roots = server_temp_roots(store->data(), *run.connection);
            }
            run.password = context.service->secret(run.connection->id);
            ImageRun* inputs = &run;
            auto work = [inputs] { return run_on_host(*inputs); };
            record = co_await context.wiring.runtime.blocking(work);
            break;
        }
        case model::ImagePlatform::openstack: {
            auto secret = context.service->source_secret(context.job.id);
            if (!secret) {
                record = context.failure("The application credential secret is missing. Edit the plan and enter it.");
                break;
            }
            context.progress("Connecting");
            ImageRun* inputs = &run;
            const std::string* typed = &*secret;
            auto work = [inputs, typed] {
                auto cloud = images::OpenStack::sign_in(inputs->source, *typed);
                if (!cloud) return inputs->context.failure(cloud.error().text());
                inputs->cloud = std::move(*cloud);
                return run_in_cloud(*inputs);
            };
            record = co_await context.wiring.runtime.blocking(work);
            break;
        }
        case model::ImagePlatform::collector: {
            std::optional<model::CollectorLink> link;
            {
                auto store = co_await context.service->store.read();
                if (const auto& error = store->error()) {
                    record = context.failure(*error);
                    break;
                }
                auto found = store->data().collector(source->collector_id);
                if (!found) {
                    record = context.failure(found.error().display());
                    break;
                }
                link = **found;
            }
            ImageRun* inputs = &run;
            const model::CollectorLink* paired = &*link;
            auto work = [inputs, paired] { return run_with_collector(*inputs, *paired); };
            record = co_await context.wiring.runtime.blocking(work);
            break;
        }
    }
    std::filesystem::remove_all(work_dir, ignored);
    co_return record;
}

}  // namespace syncjobs
