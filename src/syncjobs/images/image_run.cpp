#include "syncjobs/images/image_run.hpp"

#include <algorithm>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "s3/rows.hpp"
#include "syncjobs/images/collector_source.hpp"
#include "syncjobs/images/image_hosts.hpp"
#include "syncjobs/images/openstack.hpp"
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

}  // namespace

void remove_unverified_sets(runner::Runner& runner, runner::SetJournal& journal) {
    const auto earlier = journal.unverified();
    for (const auto& folder : earlier) {
        logging::info(target, "Removing {}, which an earlier run left unverified", runner::display_path(folder));
        remove_unverified(runner, journal, folder);
    }
}

AppResult<std::uint64_t> copy_and_verify(runner::Runner& runner, const RunContext& context, const PackedSet& set,
                                         const PlaceRemote& destination, const std::string& stamp,
                                         runner::SetJournal& journal) {
    const std::string machine_folder = remotes::join(destination.path, set.folder);
    const std::string run_folder = remotes::join(machine_folder, stamp);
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
    // A copy or check that fails or is cancelled leaves no half run behind: the next runs would
    // count it as one of the runs they keep.
    const auto failed = [&](std::string error) -> AppResult<std::uint64_t> {
        remove_unverified(runner, journal, run_folder);
        return std::unexpected(sync(context.cancel.is_cancelled() ? std::string("Cancelled.") : std::move(error)));
    };
    if (auto noted = journal.add(run_folder); !noted)
        return std::unexpected(sync(fmt::format("Could not prepare the copy: {}", noted.error().display())));

    const bool local = context.target.destination.kind() == model::PlaceKind::local;
    if (local)
        for (const auto& folder : {machine_folder, run_folder})
            if (auto made = private_copies::private_folder(folder); !made) return failed(made.error().text());
    auto copied = runner.call(copy_args(source, run_folder, context.target.bandwidth_kib), std::nullopt, on_line);
    if (!copied) return failed(copied.error().text());
    if (!copied->success || context.cancel.is_cancelled()) return failed(copied->error_message("Copying"));
    if (local) private_copies::make_private(run_folder);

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
                             const std::vector<std::string>& unverified) {
    auto listed = runner.call({"lsf", "--dirs-only", "--use-json-log", machine_folder}, list_limit, nullptr);
    if (!listed || !listed->success) return 0;
    std::vector<std::string> names;
    std::istringstream lines(util::utf8_lossy(listed->stdout_bytes));
    for (std::string line; std::getline(lines, line);) {
        std::string_view name = line;
        while (name.ends_with('/')) name.remove_suffix(1);
        // Only verified sets count as runs kept; one still unverified is no backup.
        if (std::find(unverified.begin(), unverified.end(), remotes::join(machine_folder, std::string(name))) ==
            unverified.end())
            names.push_back(line);
    }
    std::uint64_t removed = 0;
    for (const auto& name : expired_runs(names, keep))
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
    std::string stamp;
    std::optional<model::Connection> connection;
    std::optional<std::string> password;
    std::optional<images::OpenStack> cloud;
    runner::SetJournal journal;
    // The turn of each machine on a host, taken before its snapshot and given back once it runs on
    // its own disks again.
    std::vector<std::pair<std::string, util::KeyedTurns::Turn>> turns{};
};

// Beside the work folder, which every run empties first.
std::filesystem::path beside_work_dir(const RunContext& context, std::string_view suffix) {
    const auto staging = context.service->staging_dir(context.job.id, context.target.id);
    return staging.parent_path() / (staging.filename().string() + std::string(suffix));
}

runner::SetJournal set_journal(const RunContext& context, const std::string& root) {
    return {beside_work_dir(context, ".image-sets"), json::dump_compact(context.target.destination.to_json()), root};
}

// The host a connection reaches, whichever user signs in: its machines are the same.
std::string host_of(const model::Connection& connection) {
    const auto* sftp = std::get_if<model::Sftp>(&connection.kind.account);
    return sftp == nullptr ? connection.id
                           : fmt::format("{}:{}", util::trim(sftp->host), sftp->port == 0 ? 22 : sftp->port);
}

// The record of what this installation makes on image hosts, in its data folder; one per host.
images::HostRecord host_record(const RunContext& context, const model::Connection& connection) {
    return {context.service->data_dir() / "image-hosts.record", host_of(connection)};
}

// Waits for the turn of every machine of the plan, in one order for all plans, so that two plans
// naming the same machines never wait for each other in a circle. False when cancelled meanwhile.
asio::awaitable<bool> take_machine_turns(ImageRun& run) {
    const std::set<std::string> entries(run.source.machines.begin(), run.source.machines.end());
    for (const auto& entry : entries) {
        // Told from the side that takes the turn, which may outlive the run.
        auto tell = [progress = run.context.progress_teller(), entry] {
            progress(fmt::format("Waiting for another backup of {}", entry));
        };
        auto taking = take_turn(run.context.service, &SyncService::machine_turns,
                                fmt::format("{} {}", host_of(*run.connection), entry), run.context.cancel, tell);
        auto turn = co_await std::move(taking);
        if (!turn) co_return false;
        run.turns.emplace_back(entry, std::move(*turn));
    }
    co_return true;
}

void give_back_turn(ImageRun& run, const std::string& entry) {
    for (auto& [machine, turn] : run.turns)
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

// Packs, copies and expires one machine after the other.
void run_machines(ImageRun& run, const std::vector<std::string>& entries, images::RunTotals& totals,
                  const std::function<AppResult<PackedSet>(const std::string&)>& pack) {
    auto& context = run.context;
    images::remove_unverified_sets(run.runner, run.journal);
    for (const auto& entry : entries) {
        if (context.cancel.is_cancelled()) break;
        auto set = pack(entry);
        if (!set) {
            totals.failures.push_back(fmt::format("{}: {}", entry, set.error().text()));
            continue;
        }
        totals.notes.insert(totals.notes.end(), set->notes.begin(), set->notes.end());
        auto copied = images::copy_and_verify(run.runner, context, *set, run.destination, run.stamp, run.journal);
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
                                                      context.target.keep, run.journal.unverified());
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

    auto service = context.service;
    images::HostRun host{.session = *session,
                         .source = run.source,
                         .run_id = context.run_id,
                         .run_dir = run_dir,
                         .work_dir = run.work_dir,
                         .cancel = context.cancel,
                         .report = packing_reporter(context),
                         .record = record,
                         .in_progress = [service](std::string_view id) { return service->is_run_in_progress(id); }};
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

}  // namespace

asio::awaitable<model::RunRecord> execute_images(RunContext& context) {
    const auto* source = std::get_if<model::ImageSource>(&context.job.spec.source.what);
    if (source == nullptr || (source->machines.empty() && source->platform != model::ImagePlatform::collector))
        co_return context.failure("This source has no machine to back up. Edit the plan and choose one.");
    auto engine = rclone::Engine::available(context.service->data_dir());
    if (!engine) co_return context.record(model::RunStatus::failed, engine.error().display());
    auto lookup = place_remote(context.wiring, context.service, *engine, "dst", context.target.destination, true);
    auto destination = co_await std::move(lookup);
    if (!destination) co_return context.record(model::RunStatus::failed, destination.error().display());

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
    auto journal = set_journal(context, destination->path);
    ImageRun run{.context = context,
                 .source = *source,
                 .runner = std::move(runner),
                 .destination = std::move(*destination),
                 .work_dir = work_dir,
                 .stamp = images::stamp(context.started_at),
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
            }
            run.password = context.service->secret(run.connection->id);
            if (!co_await take_machine_turns(run) || context.cancel.is_cancelled()) {
                record = context.record(model::RunStatus::cancelled, "Cancelled.");
                break;
            }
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
