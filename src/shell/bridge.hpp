#pragma once

#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

// The page side of the window: what the page API sends, what it gets back,
// and which addresses the main frame may show. Kept apart from GTK so that
// tests can check it.
namespace shell::bridge {

// The answer to one page message: a JSON value, or the rejection value.
using Answer = std::expected<json::Ordered, json::Ordered>;
using AnswerFn = std::function<void(Answer)>;

// The name of the script message handler the page API posts to.
inline constexpr std::string_view handler_name = "kel";

struct Message {
    std::string cmd;
    json::Value args;  // always an object
};

// The longest message text the shell reads: room for the largest text the
// editor may save, escaped, and far below what would exhaust memory.
inline constexpr std::size_t max_message_bytes = 256u << 20;

// Reads one posted message (as JSON text). The error is the text the page's
// promise is rejected with.
[[nodiscard]] std::expected<Message, std::string> read_message(std::string_view json_text, std::string_view token);

// The JSON the page API unwraps: {"ok":true,"value":...} or {"ok":false,"error":...}.
[[nodiscard]] std::string reply_text(const Answer& answer);

// One event as the page API reads it from a batch: ["name",payload].
[[nodiscard]] std::string event_entry(std::string_view event, const json::Ordered& payload);
// The script that hands a batch of events (a JSON array of event entries) to the page's
// listeners. The batch travels as a string the page parses: reading JSON text costs the
// page far less than compiling the same values written as script.
[[nodiscard]] std::string dispatch_script(std::string_view entries);

// Events waiting for the page, handed over in paced batches: the first event after a quiet
// while goes at once, and those that come during the pause after a batch go together in the
// next one, so a folder's thousands of small updates cost the page a few evaluations, not one each.
class EventQueue {
public:
    // Adds one event entry; true when no delivery is scheduled, so the caller schedules one.
    [[nodiscard]] bool push(std::string entry);
    // The next batch, a JSON array of entries about max_bytes long, while a delivery stays
    // scheduled; nothing once none waits, after which the next push schedules a delivery again.
    [[nodiscard]] std::optional<std::string> take(std::size_t max_bytes);

private:
    std::mutex mutex_;
    std::deque<std::string> pending_;
    bool scheduled_ = false;
};

// The page API with this process's bridge token.
[[nodiscard]] std::string page_api_script(std::string_view token);

// Whether an address belongs to the application's own pages (kel://app/...).
[[nodiscard]] bool is_own_origin(std::string_view uri);

enum class Navigation { Allow, OpenWithSystem, Refuse };
// What the window does with a navigation to uri: stay on our own pages, send
// web and mail addresses to the system's handler, refuse everything else.
[[nodiscard]] Navigation navigation_policy(std::string_view uri);

// The local path of a file URL ("file:///tmp/a%20b"), nothing for any other address.
[[nodiscard]] std::optional<std::filesystem::path> file_url_to_path(std::string_view url);

}  // namespace shell::bridge
