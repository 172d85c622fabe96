#include "app/app.hpp"

#include "commands/sync.hpp"
#include "s3/client.hpp"
#include "transfer/manager.hpp"

namespace run {

App::App(runtime::Runtime& runtime, shell::Shell& shell)
    : runtime(runtime), shell(shell), s3_state(std::make_shared<s3::client::S3State>()),
      transfer_state(std::make_shared<transfer::manager::TransferManager>(runtime)) {
    sync_plans = std::make_shared<commands::sync::SyncPlans>();
}

}  // namespace run
