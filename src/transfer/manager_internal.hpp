#pragma once

#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "transfer/job.hpp"

// What the queue and its journal, kept in separate files, share.
namespace transfer::manager::internal {

inline constexpr auto tick_period = std::chrono::milliseconds(250);

inline bool is_running(const TransferJob& job) {
    return job.status.is(TransferStatus::Kind::Pending) || job.status.is(TransferStatus::Kind::InProgress);
}

inline void spawn_detached(asio::io_context& io, asio::awaitable<void> task) {
    asio::co_spawn(io, std::move(task), asio::detached);
}

// Sets a job's status; a job that ends gives up its hidden download file and its speed.
void set_job_status(TransferJob& job, TransferStatus status);

}  // namespace transfer::manager::internal
