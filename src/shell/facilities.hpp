#pragma once

#include <string_view>

#include "shell/bridge.hpp"

namespace shell {
class Shell;
}

// The shell's own facilities offered to the page ("shell:clipboard_read",
// "shell:dialog_open", ...). They never reach the command registry.
namespace shell::facilities {

inline constexpr std::string_view prefix = "shell:";

[[nodiscard]] inline bool is_facility(std::string_view cmd) { return cmd.starts_with(prefix); }

// Runs one facility; the answer may come later, on the shell's thread.
void run(Shell& shell, std::string_view cmd, const json::Value& args, bridge::AnswerFn answer);

}  // namespace shell::facilities
