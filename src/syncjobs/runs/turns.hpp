#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/cancel.hpp"
#include "syncjobs/plans/same_repository.hpp"
#include "syncjobs/runs/wiring.hpp"
#include "util/keyed_turns.hpp"

// Runs into one encrypted backup take turns: its clean-up and its check need the
// repository to themselves, so a second run of this application would find it in use.
namespace syncjobs {

class SyncService;

// repository_identity for a destination, with its profile's endpoint or its connection looked up.
[[nodiscard]] asio::awaitable<std::string> repository_identity(Wiring& wiring, std::shared_ptr<SyncService> service,
                                                               model::Place place);

// The turn of key among turns, after those who asked for it before; nothing once the cancel flag
// is set, at once, also while another holds the turn. waiting is told once when it is not free.
[[nodiscard]] asio::awaitable<std::optional<util::KeyedTurns::Turn>> take_turn(std::shared_ptr<SyncService> service,
                                                                              util::KeyedTurns SyncService::*turns,
                                                                              std::string key, runtime::Cancel cancel,
                                                                              std::function<void()> waiting);

// The turn of the encrypted backup at place, after the runs that asked for it before; nothing
// once the cancel flag is set, at once, also while another run holds the turn. tell is given
// the phase to show while the run waits for another, and once more when its turn came.
[[nodiscard]] asio::awaitable<std::optional<util::KeyedTurns::Turn>> repository_turn(
    Wiring& wiring, std::shared_ptr<SyncService> service, model::Place place, runtime::Cancel cancel,
    std::function<void(std::string)> tell);

// Shows the phase it is given under key (a run's or a restore's) while no step reports progress yet, such as
// while it waits for a turn. The teller owns what it uses, so it may be called after its taker has gone.
[[nodiscard]] std::function<void(std::string)> phase_teller(Wiring& wiring, std::shared_ptr<SyncService> service,
                                                            std::string key, std::string job_id, std::string run_id);

}  // namespace syncjobs
