/*
 * Carries messages between the page and the shell and decides which addresses the window may load.
 * read_message checks what the page sends, and reply_text wraps the answer. In the other direction
 * event_entry formats an event, EventQueue gathers such entries into batches under a mutex, and
 * dispatch_script wraps a batch in a script call.
 */
#include "shell/bridge.hpp"

#include <utility>

#include "core/app_config.hpp"
#include "shell/page_api_js.hpp"
#include "util/text.hpp"

namespace shell::bridge {

namespace {

constexpr std::string_view bad_shape =
    "The shell refused a message: it must be an object with a string \"cmd\" and an object \"args\".";
constexpr std::string_view bad_sender = "The shell refused a message that did not come from the application's own page.";

// Decodes once, so "%2541" gives "%41". A percent sign without two hex digits after it makes the
// whole text invalid; "%2F" gives 2 * 16 + 15 = 47, a slash.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = util::hex_value(text[i + 1]);
        const int low = util::hex_value(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::string_view scheme_of(std::string_view uri) {
    const auto colon = uri.find(':');
    return colon == std::string_view::npos ? std::string_view{} : uri.substr(0, colon);
}

}  // namespace

std::expected<Message, std::string> read_message(std::string_view json_text, std::string_view token) {
    if (json_text.size() > max_message_bytes)
        return std::unexpected("The shell refused a message of " + std::to_string(json_text.size()) +
                               " bytes: the limit is " + std::to_string(max_message_bytes) + " bytes.");
    auto parsed = json::parse_strict(json_text);
    if (!parsed && parsed.error().message == json::too_deep)
        return std::unexpected("The shell refused a message whose " + std::string(json::too_deep) + ".");
    if (!parsed || !parsed->is_object()) return std::unexpected(std::string(bad_shape));
    const auto sent_token = parsed->find("token");
    // Tested before cmd and args, so an object without the right token gets bad_sender whatever
    // else is wrong with it. An empty expected token refuses every message.
    if (token.empty() || sent_token == parsed->end() || !sent_token->is_string() ||
        sent_token->get_ref<const std::string&>() != token)
        return std::unexpected(std::string(bad_sender));
    const auto cmd = parsed->find("cmd");
    if (cmd == parsed->end() || !cmd->is_string()) return std::unexpected(std::string(bad_shape));
    Message message{cmd->get<std::string>(), json::Value::object()};
    // Absent and null args both leave the empty object in place, so a handler gets an object in
    // either case.
    if (const auto args = parsed->find("args"); args != parsed->end() && !args->is_null()) {
        if (!args->is_object()) return std::unexpected(std::string(bad_shape));
        message.args = std::move(*args);
    }
    return message;
}

std::string reply_text(const Answer& answer) {
    json::Ordered envelope;
    envelope["ok"] = answer.has_value();
    if (answer) envelope["value"] = *answer;
    else envelope["error"] = answer.error();
    return json::dump_compact(envelope);
}

std::string event_entry(std::string_view event, const json::Ordered& payload) {
    // The replace handler puts U+FFFD in place of invalid UTF-8, where the default one would
    // throw.
    const auto name = json::Ordered(std::string(event)).dump(-1, ' ', false, json::Ordered::error_handler_t::replace);
    return "[" + name + "," + payload.dump(-1, ' ', false, json::Ordered::error_handler_t::replace) + "]";
}

// entries is the text of a JSON array and is passed as one string: [["tick",3]] becomes
// "[[\"tick\",3]]". The && test makes the script do nothing while the page has no kelShell.
std::string dispatch_script(std::string_view entries) {
    // A JSON string is a valid script literal; the escaped dump keeps U+2028/U+2029 out of the source text.
    const auto text = json::Ordered(std::string(entries)).dump(-1, ' ', true, json::Ordered::error_handler_t::replace);
    return "window.kelShell && window.kelShell.__dispatchBatch(" + text + ");";
}

// True asks the caller to schedule a drain of the queue; false means that one is already due and
// will pick this entry up.
bool EventQueue::push(std::string entry) {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(entry));
    return !std::exchange(scheduled_, true);
}

// Must be called until it returns nullopt: only that clears scheduled_, and after a drain that
// stops earlier push keeps returning false, so no new one is scheduled.
std::optional<std::string> EventQueue::take(std::size_t max_bytes) {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) {
        scheduled_ = false;
        return std::nullopt;
    }
    std::string entries;
    // The limit is tested before an entry is added, so entries stay whole and a batch can exceed
    // it: with a limit of 10, two 8-byte entries give 9, then 18 characters, plus the closing
    // bracket. max_bytes must be above 0.
    while (!pending_.empty() && entries.size() < max_bytes) {
        entries += entries.empty() ? "[" : ",";
        entries += pending_.front();
        pending_.pop_front();
    }
    return entries + "]";
}

std::string page_api_script(std::string_view token) {
    return util::replace_all(std::string(page_api_js), "__KEL_BRIDGE_TOKEN__", token);
}

bool is_own_origin(std::string_view uri) {
    const std::string origin(app_config::page_origin);
    // The added slash keeps a longer host name with the same beginning from matching.
    return uri == origin || uri.starts_with(origin + "/");
}

Navigation navigation_policy(std::string_view uri) {
    if (is_own_origin(uri) || uri == "about:blank" || uri == "about:srcdoc") return Navigation::Allow;
    // Schemes are case-insensitive, so "HTTPS:" counts as https. An address without a colon has an
    // empty scheme and is refused.
    const auto scheme = util::to_ascii_lower(scheme_of(uri));
    if (scheme == "https" || scheme == "http" || scheme == "mailto") return Navigation::OpenWithSystem;
    return Navigation::Refuse;
}

std::optional<std::filesystem::path> file_url_to_path(std::string_view url) {
    if (util::to_ascii_lower(scheme_of(url)) != "file" || !url.substr(5).starts_with("//")) return std::nullopt;
    auto rest = url.substr(7);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto host = rest.substr(0, slash);
    if (!host.empty() && util::to_ascii_lower(host) != "localhost") return std::nullopt;
    rest = rest.substr(slash);
    if (const auto end = rest.find_first_of("?#"); end != std::string_view::npos) rest = rest.substr(0, end);
    auto decoded = percent_decode(rest);
    // System calls take paths as NUL-terminated text, so a NUL inside would silently shorten the
    // name.
    if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
    return std::filesystem::path(*decoded);
}

}  // namespace shell::bridge
