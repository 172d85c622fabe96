/*
 * Turns pinned destinations into upload entries for GNOME Files and Dolphin. refresh gathers the
 * pins, entries labels them, and platform::install or uninstall changes the files through
 * runtime.blocking. Installing starts with uninstall, which knows the application's files only by
 * how their names begin, so the titles used in names must stay covered by name_prefixes. Text is
 * quoted once per layer that reads it: shell_quote for scripts, exec_argument followed by
 * desktop_string for service menus.
 */
#include "desktop/shell_integration.hpp"

#include <array>
#include <cstdlib>
#include <set>

#include "desktop/wiring.hpp"
#include "core/app_config.hpp"
#include "credentials/private_file.hpp"
#include "desktop/desktop.hpp"
#include "core/i18n.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "util/text.hpp"

namespace shell_integration {

namespace {

constexpr std::string_view target = "kel_data_lib::shell_integration";
constexpr std::string_view separator = " \u203a ";
constexpr std::string_view ellipsis = "\u2026";
// File names stay below the usual 255-byte limit with ".desktop" added.
constexpr std::size_t max_name_bytes = 240;

// The names the application's entries start with, now and under earlier product names.
constexpr std::array name_prefixes{
    std::string_view("Upload with K-EL Secure Data"), std::string_view("T\u1ea3i l\u00ean b\u1eb1ng K-EL Secure Data"),
    std::string_view("Upload with K-EL Data"),        std::string_view("T\u1ea3i l\u00ean b\u1eb1ng K-EL Data"),
    std::string_view("Upload to K-EL S3"),
};

// Compares only the beginning, because a label, an ellipsis or a counter follows the title. A new
// title or translation needs its prefix in the list, or uninstall leaves its files behind.
bool is_ours(std::string_view name) {
    for (const auto prefix : name_prefixes)
        if (name.starts_with(prefix)) return true;
    return false;
}

// Characters that file managers and file systems treat specially, and every control character.
std::string clean_part(std::string_view part) {
    std::string out;
    for (std::size_t i = 0; i < part.size(); ++i) {
        const auto c = static_cast<unsigned char>(part[i]);
        if (c < 0x20 || c == 0x7F || std::string_view("\"*/:<>?\\|").find(part[i]) != std::string_view::npos) {
            // A slash would otherwise split the file name into folders. "a:b*" becomes "a_b_".
            out += '_';
        } else if (c == 0xC2 && i + 1 < part.size() && static_cast<unsigned char>(part[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(part[i + 1]) <= 0x9F) {
            out += '_';  // U+0080 to U+009F
            // Skips the second byte of the pair, so C2 85 gives a single underscore. C2 A9 is
            // outside the range and is copied unchanged.
            ++i;
        } else {
            out += part[i];
        }
    }
    return out;
}

// The limit is in bytes and includes the ellipsis, which takes 3 in UTF-8: a 300-byte name with
// limit 240 leaves 237 for the text. The limit must be at least 3 when the name is too long, as
// the subtraction is unsigned.
std::string capped(std::string name, std::size_t limit) {
    if (name.size() <= limit) return name;
    return std::string(util::fit_bytes(name, limit - ellipsis.size())) + std::string(ellipsis);
}

// The caller supplies the quoting, since the same arguments go into a shell script and into an
// Exec key. An entry without a destination gives just "--upload".
std::string upload_arguments(const MenuEntry& entry, std::string (*quote)(std::string_view)) {
    std::string out = "--upload";
    if (entry.destination) out += " --dest " + quote(*entry.destination);
    return out;
}

}  // namespace

std::string label_for(std::string_view profile_name, const Pin& pin) {
    // The views point into the caller's strings and are used only within this call.
    std::vector<std::string_view> parts{util::trim(profile_name), pin.bucket};
    std::string_view prefix = pin.prefix;
    while (!prefix.empty()) {
        // Without a further slash find gives npos, and min turns that into the rest of the text.
        // "photos/2024" gives "photos", then "2024".
        const auto end = std::min(prefix.find('/'), prefix.size());
        parts.push_back(prefix.substr(0, end));
        // Steps over the slash too. The clamp covers the last folder, where there is no slash to
        // skip.
        prefix.remove_prefix(std::min(end + 1, prefix.size()));
    }
    std::string label;
    for (const auto part : parts) {
        // A leading or doubled slash gives an empty part, which would show as two separators in a
        // row.
        if (part.empty()) continue;
        if (!label.empty()) label += separator;
        label += clean_part(part);
    }
    return label;
}

std::vector<MenuEntry> entries(const std::vector<ProfilePin>& pins) {
    std::vector<MenuEntry> out;
    for (const auto& [profile_name, pin] : pins) {
        // Only the id is checked, because it must reach the command line unchanged. The label may
        // be altered, and clean_part replaces control characters there.
        if (util::has_c0_c1_controls(pin.id)) {
            logging::warn(target, "Skipping pinned destination {}: its id holds control characters",
                          util::escape_control(pin.id));
            continue;
        }
        out.push_back({label_for(profile_name, pin), pin.id});
    }
    // Added even when there are no pins, so the result is never empty.
    out.push_back({i18n::tr("Choose destination\u2026"), std::nullopt});
    return out;
}

AppResult<std::string> executable() {
    // An AppImage runs from a temporary mount, so the path of the running process would be gone
    // after it exits. APPIMAGE names the lasting file.
    if (const char* image = std::getenv("APPIMAGE"); image != nullptr && *image != '\0') return std::string(image);
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected(AppError::from_io(error));
    // kel-invoke answers the same commands but refuses --hidden and --upload; the window sits beside it.
    return (path.parent_path() / app_config::executable_name).string();
}

asio::awaitable<AppResult<void>> refresh(desktop::Wiring& wiring) {
    if (!wiring.desktop) co_return AppResult<void>{};
    const bool wanted = wiring.desktop->settings().context_menu;
    std::vector<ProfilePin> named;
    if (wiring.pinned) named = co_await wiring.pinned();
    const auto menu = entries(named);
    auto exe = executable();
    if (!exe) co_return std::unexpected(exe.error());
    // Borrows wanted, exe and menu from this coroutine's frame, so the work has to end before the
    // frame does.
    auto work = [&]() -> AppResult<void> {
        const auto where = platform::folders();
        // Without a data folder there is nothing to change, which counts as success.
        if (!where) return {};
        return wanted ? platform::install(*where, *exe, menu) : platform::uninstall(*where);
    };
    co_return co_await wiring.runtime.blocking(work);
}

namespace platform {

std::optional<Folders> folders() {
    std::filesystem::path data;
    // A relative or empty value is passed over in favour of HOME.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
        data = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        data = std::filesystem::path(home) / ".local" / "share";
    } else {
        return std::nullopt;
    }
    return Folders{data / "nautilus" / "scripts", data / "kio" / "servicemenus"};
}

std::vector<std::string> names(const std::vector<MenuEntry>& entries) {
    const auto title = i18n::tr("Upload with K-EL Secure Data");
    std::vector<std::string> out;
    std::set<std::string> used;
    for (const auto& entry : entries) {
        // The entry without a destination is named by the title and an ellipsis; its own label is
        // not used in the file name.
        const auto full = entry.destination ? title + std::string(separator) + entry.label : title + std::string(ellipsis);
        auto name = capped(full, max_name_bytes);
        // Two long labels may end alike once cut; each entry keeps a file of its own.
        for (int n = 2; used.contains(name); ++n) {
            // The counter's bytes are taken off the limit first: " (2)" leaves 236 of 240, so the
            // cut cannot remove it. Starting from full each time keeps counters from piling up as
            // "(2) (3)".
            const auto suffix = " (" + std::to_string(n) + ")";
            name = capped(full, max_name_bytes - suffix.size()) + suffix;
        }
        used.insert(name);
        out.push_back(std::move(name));
    }
    return out;
}

std::string shell_quote(std::string_view text) {
    // Nothing is special between single quotes except the quote itself, so each one closes the
    // text, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    return "'" + util::replace_all(std::string(text), "'", "'\\''") + "'";
}

std::string exec_argument(std::string_view text) {
    std::string out;
    // An empty argument needs the quotes, or it would vanish from the command line.
    bool quote = text.empty();
    for (const char c : text) {
        // The four characters that get a backslash below are all in this list, because such
        // escapes count only inside double quotes. a$b becomes "a\$b", while 100% becomes 100%%
        // without quotes.
        if (std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos) quote = true;
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';  // a lone % starts a field code
        out += c;
    }
    if (!quote) return out;
    return "\"" + out + "\"";
}

std::string exec_program(std::string_view executable) {
    // GLib looks for the program before it reads "%%" as "%", so such a path is handed to sh as an argument.
    if (executable.find('%') == std::string_view::npos) return exec_argument(executable);
    // sh takes the first argument after the script as $0 and the rest as $@, so the path is run
    // with its arguments intact.
    return "/bin/sh -c " + exec_argument("exec \"$0\" \"$@\"") + " " + exec_argument(executable);
}

std::string desktop_string(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // Works on text that exec_argument may already have escaped, so its \$ is stored as \\$
        // and reads back as \$.
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

// The loop's list is fixed when it starts. Each pass shifts one name off the front and appends its
// absolute form, so the order and any spaces survive: in /home/u, the names a.txt and /b become
// /home/u/a.txt and /b.
std::string script_text(std::string_view executable, const MenuEntry& entry) {
    // GNOME Files passes names relative to the folder it runs the script in;
    // made absolute, a file named like an option stays a file.
    return "#!/bin/sh\n"
           "app=" + shell_quote(executable) + "\n"
           "for file do\n"
           "  shift\n"
           "  case $file in /*) ;; *) file=$PWD/$file ;; esac\n"
           "  set -- \"$@\" \"$file\"\n"
           "done\n"
           "exec \"$app\" " + upload_arguments(entry, shell_quote) + " \"$@\"\n";
}

std::string service_menu_text(std::string_view executable, std::string_view name, const MenuEntry& entry) {
    // %F stands for the selected files, one argument each. It is added after the quoting, since
    // exec_argument would double its percent sign.
    const auto exec = exec_program(executable) + " " + upload_arguments(entry, exec_argument) + " %F";
    return "[Desktop Entry]\n"
           "Type=Service\n"
           "MimeType=all/all;\n"
           "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
           "Actions=upload;\n"
           "\n"
           "[Desktop Action upload]\n"
           "Name=" + desktop_string(name) + "\n"
           "Icon=" + std::string(app_config::identifier) + "\n"
           "Exec=" + desktop_string(exec) + "\n";
}

AppResult<void> install(const Folders& folders, std::string_view executable, const std::vector<MenuEntry>& entries) {
    // Names depend on the label and the language, so a renamed profile gets a new file, and
    // overwriting alone would leave the old one in the menu.
    if (auto removed = uninstall(folders); !removed) return removed;
    const auto entry_names = names(entries);
    // Both file managers run only entries their owner may execute.
    const auto executable_file = [](const std::filesystem::path& path, std::string_view text) -> AppResult<void> {
        if (auto written = credentials::write_private_file(path, text); !written) return written;
        std::error_code error;
        // Replaces the whole mode, leaving read, write and execute for the owner and nothing for
        // others.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, error);
        if (error) return std::unexpected(AppError::from_io(error));
        return {};
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // entry_names runs parallel to entries, so the same index gives the name and content of
        // one entry.
        if (auto written = executable_file(folders.scripts / entry_names[i], script_text(executable, entries[i]));
            !written)
            return written;
        if (auto written = executable_file(folders.service_menus / (entry_names[i] + ".desktop"),
                                           service_menu_text(executable, entry_names[i], entries[i]));
            !written)
            return written;
    }
    return {};
}

AppResult<void> uninstall(const Folders& folders) {
    for (const auto& [folder, extension] : {std::pair{folders.scripts, std::string_view()},
                                            std::pair{folders.service_menus, std::string_view(".desktop")}}) {
        std::error_code error;
        // Collected first and removed afterwards, since changing a folder during iteration leaves
        // open what the iterator still sees.
        std::vector<std::filesystem::path> ours;
        // A folder that cannot be opened, such as one that does not exist yet, ends the loop at
        // once and counts as having no entries.
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            const auto name = util::utf8_lossy(it->path().filename().string());
            // Scripts have no extension, and every name ends with the empty string, so there the
            // prefix alone decides.
            if (is_ours(name) && name.ends_with(extension)) ours.push_back(it->path());
        }
        for (const auto& path : ours) {
            error.clear();
            std::filesystem::remove_all(path, error);
            if (error) return std::unexpected(AppError::from_io(error));
        }
    }
    return {};
}

}  // namespace platform

}  // namespace shell_integration
