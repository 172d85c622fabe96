#pragma once

#include <expected>
#include <string>

#include "app.hpp"
#include "legacy_data.hpp"

namespace kel_data_lib {

// Builds and runs the application; returns the process exit code.
int run(int argc, char** argv);

}  // namespace kel_data_lib

namespace run {

struct StateOptions {
    // kel-invoke keeps standard output for its answers.
    bool log_to_stdout = true;
};

// The steps of start-up that need no window: logging and the panic hook,
// the start-up lines, the migration report, the data directory and every
// store kept in it, and the interface language. A failure is the text that
// stops start-up ("Failed to setup app: " is added by the caller).
[[nodiscard]] std::expected<void, std::string> open_state(App& app, const legacy_data::Report& migration,
                                                          const StateOptions& options);

// The platform text of the start-up line, "linux-x86_64" on a PC.
[[nodiscard]] std::string platform_name();

}  // namespace run
