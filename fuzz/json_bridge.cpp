// The strict JSON reader and what reads page messages and state files with it:
// any bytes give a value or an error, never a crash, and what is read writes
// back as text that reads the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "credentials/profile.hpp"
#include "shell/bridge.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto parsed = json::parse_strict(text)) {
        const auto again = json::parse_strict(json::dump_compact(*parsed));
        if (!again || *again != *parsed) std::abort();
        (void)json::dump_pretty(*parsed);
        (void)json::describe(*parsed);
        (void)credentials::manager::read_profiles_file(*parsed);
    }

    if (const auto message = shell::bridge::read_message(text, "t0k")) {
        if (!message->args.is_object()) std::abort();
        (void)shell::bridge::reply_text(json::Ordered::parse(json::dump_compact(message->args)));
        (void)shell::bridge::dispatch_script(
            "[" + shell::bridge::event_entry(message->cmd, json::Ordered(message->cmd)) + "]");
    }
    return 0;
}
