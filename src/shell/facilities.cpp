/*
 * Answers the page's "shell:" commands by decoding their JSON arguments and calling the Shell. The
 * argument helpers return an expected whose error text becomes a rejection, so a bad argument ends
 * the command before the Shell is called. Dialogs and clipboard reads give the Shell a callback
 * holding a copy of the answer function and reply when the user or the clipboard does; the other
 * commands answer before run returns. Each path through run answers directly or hands the answer
 * to one Shell call.
 */
#include "shell/facilities.hpp"

#include "core/app_config.hpp"
#include "shell/shell.hpp"
#include "util/text.hpp"

namespace shell::facilities {

namespace {

using bridge::Answer;

// cmd keeps its prefix here, so the page reads "invalid args for shell:open_external: `target` is
// required".
Answer refused(std::string_view cmd, std::string_view reason) {
    return std::unexpected(json::Ordered("invalid args for " + std::string(cmd) + ": " + std::string(reason)));
}

// A key that may be absent or null; present, it must have type T.
template <class T>
std::expected<std::optional<T>, std::string> optional_field(const json::Value& args, std::string_view key) {
    // There are three outcomes: an error for a wrong type, an empty optional for absent or null,
    // and a value. Callers must test the outer expected before they look into the optional.
    const auto it = args.find(key);
    if (it == args.end() || it->is_null()) return std::optional<T>{};
    auto value = json::decode<T>(*it);
    if (!value) return std::unexpected("`" + std::string(key) + "`: " + value.error().message);
    return std::optional<T>(std::move(*value));
}

// "info", "warning" or "error"; none asks a plain question.
std::expected<ConfirmKind, std::string> confirm_kind(const json::Value& args) {
    auto kind = optional_field<std::string>(args, "kind");
    if (!kind) return std::unexpected(kind.error());
    // Only an absent or null kind becomes a question. Any other word, such as "warn", is rejected
    // further down instead of falling back.
    if (!*kind) return ConfirmKind::Question;
    if (**kind == "info") return ConfirmKind::Info;
    if (**kind == "warning") return ConfirmKind::Warning;
    if (**kind == "error") return ConfirmKind::Error;
    return std::unexpected("`kind` must be \"info\", \"warning\" or \"error\"");
}

// Shared by the open and save commands. Reading stops at the first bad field, and the caller gets
// only that field's error.
std::expected<DialogOptions, std::string> dialog_options(const json::Value& args) {
    DialogOptions options;
    auto title = optional_field<std::string>(args, "title");
    if (!title) return std::unexpected(title.error());
    options.title = title->value_or("");
    auto multiple = optional_field<bool>(args, "multiple");
    if (!multiple) return std::unexpected(multiple.error());
    options.multiple = multiple->value_or(false);
    auto default_path = optional_field<std::string>(args, "defaultPath");
    if (!default_path) return std::unexpected(default_path.error());
    // An existing folder "/home/a" sets only the start folder. "/home/a/notes.txt" gives the start
    // folder "/home/a" and the suggested name "notes.txt".
    if (*default_path && !(*default_path)->empty()) {
        const std::filesystem::path path(**default_path);
        // With an error code the check returns false instead of throwing, so a path that cannot be
        // examined is treated as a file name.
        std::error_code ignored;
        if (std::filesystem::is_directory(path, ignored)) {
            options.start_folder = path;
        } else {
            // A bare "notes.txt" has no parent; the start folder then stays unset and only the
            // name is suggested.
            if (path.has_parent_path()) options.start_folder = path.parent_path();
            options.suggested_name = path.filename().string();
        }
    }
    const auto filters = args.find("filters");
    if (filters != args.end() && !filters->is_null()) {
        if (!filters->is_array()) return std::unexpected(std::string("`filters`: expected a sequence"));
        for (const auto& filter : *filters) {
            // The lookup runs only on an object. Anything else yields an empty optional, so the
            // check below can report all malformed filters with one message.
            auto name = filter.is_object() ? optional_field<std::string>(filter, "name")
                                           : std::expected<std::optional<std::string>, std::string>(std::nullopt);
            auto extensions = filter.is_object()
                                  ? optional_field<std::vector<std::string>>(filter, "extensions")
                                  : std::expected<std::optional<std::vector<std::string>>, std::string>(std::nullopt);
            // The order matters: the optionals may be read only after both expected values are
            // known to hold one.
            if (!filter.is_object() || !name || !extensions || !*name || !*extensions)
                return std::unexpected(std::string("`filters`: each filter needs a name and its extensions"));
            FileFilter out{**name, {}};
            // The page sends extensions without the dot: "png" becomes the pattern "*.png".
            for (const auto& extension : **extensions) out.patterns.push_back("*." + extension);
            options.filters.push_back(std::move(out));
        }
    }
    return options;
}

// An empty list means the dialog was cancelled and becomes null; a single path still becomes an
// array. File names are bytes that need not be UTF-8, which JSON text must be, hence the lossy
// conversion.
json::Ordered paths_json(const std::vector<std::filesystem::path>& paths) {
    if (paths.empty()) return nullptr;
    json::Ordered list = json::Ordered::array();
    for (const auto& path : paths) list.push_back(util::utf8_lossy(path.string()));
    return list;
}

// Web and mail addresses, and absolute local paths; nothing that could run a program by its scheme.
bool may_open(std::string_view target) {
    if (target.starts_with('/')) return true;
    const auto lowered = util::to_ascii_lower(target.substr(0, 8));
    return lowered.starts_with("https://") || lowered.starts_with("http://") || lowered.starts_with("mailto:");
}

}  // namespace

void run(Shell& shell, std::string_view cmd, const json::Value& args, bridge::AnswerFn answer) {
    // Cuts six characters without comparing them: "shell:dialog_open" becomes "dialog_open".
    // Callers must have tested is_facility first, since substr throws when cmd is shorter than the
    // prefix.
    const auto name = cmd.substr(prefix.size());
    if (name == "app_version") return answer(json::Ordered(std::string(app_config::version)));
    if (name == "app_name") return answer(json::Ordered(std::string(app_config::product_name)));
    if (name == "clipboard_write") {
        auto text = optional_field<std::string>(args, "text");
        // When decoding succeeded, the key was absent or null; otherwise the decoder's own error
        // is passed on. An empty string is accepted as text.
        if (!text || !*text) return answer(refused(cmd, text ? "`text` is required" : text.error()));
        shell.set_clipboard_text(std::move(**text));
        return answer(json::Ordered(nullptr));
    }
    if (name == "clipboard_read") {
        return shell.read_clipboard_text([answer](std::optional<std::string> text) {
            // A clipboard without text answers with an empty string, so the page cannot tell it
            // from empty text.
            answer(json::Ordered(text ? util::utf8_lossy(*text) : std::string()));
        });
    }
    if (name == "dialog_open" || name == "dialog_save") {
        auto options = dialog_options(args);
        if (!options) return answer(refused(cmd, options.error()));
        if (name == "dialog_save") {
            return shell.save_file_dialog(std::move(*options), [answer](std::optional<std::filesystem::path> path) {
                answer(path ? json::Ordered(util::utf8_lossy(path->string())) : json::Ordered(nullptr));
            });
        }
        // Read only for opening; a save request returns above and ignores this key.
        auto directory = optional_field<bool>(args, "directory");
        if (!directory) return answer(refused(cmd, directory.error()));
        auto done = [answer](std::vector<std::filesystem::path> paths) { answer(paths_json(paths)); };
        if (directory->value_or(false)) return shell.open_folder_dialog(std::move(*options), std::move(done));
        return shell.open_files_dialog(std::move(*options), std::move(done));
    }
    if (name == "dialog_confirm") {
        auto message = optional_field<std::string>(args, "message");
        auto title = optional_field<std::string>(args, "title");
        if (!message || !*message) return answer(refused(cmd, message ? "`message` is required" : message.error()));
        if (!title) return answer(refused(cmd, title.error()));
        auto kind = confirm_kind(args);
        if (!kind) return answer(refused(cmd, kind.error()));
        return shell.confirm_dialog(title->value_or(std::string(app_config::product_name)), std::move(**message), *kind,
                                    [answer](bool yes) { answer(json::Ordered(yes)); });
    }
    if (name == "open_external") {
        auto target = optional_field<std::string>(args, "target");
        if (!target || !*target) return answer(refused(cmd, target ? "`target` is required" : target.error()));
        if (!may_open(**target))
            return answer(std::unexpected(json::Ordered("Only web and mail addresses and local paths can be opened.")));
        // The result is known at once here, so a failed launch rejects the promise with the
        // system's error text.
        auto opened = shell.open_with_system(**target);
        if (!opened) return answer(std::unexpected(json::Ordered(opened.error())));
        return answer(json::Ordered(nullptr));
    }
    answer(std::unexpected(json::Ordered("Command " + std::string(cmd) + " not found")));
}

}  // namespace shell::facilities
