/*
 * Constructs App around a runtime and shell that must outlive it.
 */
#include "app.hpp"

#include "s3/client.hpp"

namespace run {

App::App(runtime::Runtime& runtime, shell::Shell& shell)
    : runtime(runtime), shell(shell), s3_state(std::make_shared<s3::client::S3State>()) {}

}  // namespace run
