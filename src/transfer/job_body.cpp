#include "transfer/controls.hpp"
#include "transfer/manager.hpp"

namespace transfer::manager {

asio::awaitable<AppResult<void>> run_job(JobContext context) {
    if (auto valid = controls::validate_bandwidth(context.job.bandwidth_limit.value_or(0)); !valid)
        co_return std::unexpected(valid.error());
    co_return std::unexpected(AppError::config("This kind of transfer is not available yet."));
}

}  // namespace transfer::manager
