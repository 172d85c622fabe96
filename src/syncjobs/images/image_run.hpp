#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "syncjobs/rclone/copy_journal.hpp"
#include "syncjobs/images/images.hpp"
#include "syncjobs/rclone/remotes.hpp"
#include "syncjobs/runs/run_target.hpp"
#include "syncjobs/rclone/runner.hpp"

namespace syncjobs {

// The run of an image source to one destination: every machine packed, copied,
// verified there and its older runs expired, one machine after the other.
[[nodiscard]] asio::awaitable<model::RunRecord> execute_images(RunContext& context);
// Before the run's slot, so that a run waiting for another backup of its machines holds none: the turn
// of each machine on its host, kept in the context until the machine runs on its own disks again (two
// plans never snapshot one machine at once). False when cancelled meanwhile.
[[nodiscard]] asio::awaitable<bool> take_machine_turns(RunContext& context);

namespace images {

// What the machines of one run add up to.
struct RunTotals {
    std::uint64_t copied_files = 0;
    std::uint64_t copied_bytes = 0;
    std::uint64_t removed_runs = 0;
    // Sets copied and verified at the destination.
    std::uint64_t kept_sets = 0;
    std::vector<std::string> notes;
    std::vector<std::string> failures;
    // What the clean-ups left on the server: the run ends with a warning at best.
    std::vector<std::string> left;
};

// Copies one set to "{destination}/{folder}/{stamp}" and checks it there; answers the files copied.
// The stamp is the run's start, or the next second whose folder no other run has. The set is in the
// journal until it is verified; a copy or check that fails or is cancelled removes what it left, so
// that no half run is ever kept as a run.
[[nodiscard]] AppResult<std::uint64_t> copy_and_verify(runner::Runner& runner, const RunContext& context,
                                                       const PackedSet& set, const PlaceRemote& destination,
                                                       runner::SetJournal& journal);
// Removes the sets that runs no longer in progress left unverified (cancelled, failed or killed), whichever
// plan they were of; what cannot go yet stays noted.
void remove_unverified_sets(runner::Runner& runner, runner::SetJournal& journal,
                            const std::function<bool(std::string_view)>& in_progress);
// Purges the machine's verified runs beyond the destination's keep; answers how many went. A set that
// any run is copying, or left unverified, is neither counted nor removed.
[[nodiscard]] std::uint64_t expire_machine(runner::Runner& runner, const std::string& machine_folder,
                                           std::uint32_t keep, const runner::SetJournal& journal);
// The record of the whole run.
[[nodiscard]] model::RunRecord summary(const RunContext& context, std::size_t entries, const RunTotals& totals);

}  // namespace images

}  // namespace syncjobs
