/*
 * Loads and saves the desktop choices and keeps the login autostart entry in step with them.
 * Desktop::open reads the file once; after that settings() hands out copies under a mutex. At
 * start-up a spawned task records the defaults on a first run, then does the autostart file work
 * through runtime.blocking, and refreshes the file manager menu last. Failures reported along that
 * path end as log warnings, not as errors for a caller.
 */
#include "desktop/desktop.hpp"

#include <array>
#include <cstdlib>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "desktop/wiring.hpp"
#include "core/app_config.hpp"
#include "credentials/data_dir.hpp"
#include "credentials/private_file.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "desktop/shell_integration.hpp"

namespace desktop {

namespace {

constexpr std::string_view target = "kel_data_lib::desktop";
// File names are matched exactly, with ".desktop" added, so these must stay as they were written
// to disk.
constexpr std::array legacy_names{std::string_view("K-EL S3 Client"), std::string_view("K-EL Data")};

std::filesystem::path entry_path(const std::filesystem::path& dir, std::string_view name) {
    // Appended as text, because replace_extension would cut a name that contains a dot at its last
    // one.
    return dir / (std::string(name) + ".desktop");
}

// Runs detached and holds only a reference, so wiring must outlive the task.
asio::awaitable<void> startup_task(desktop::Wiring& wiring) {
    auto settings = wiring.desktop->settings();
    if (!settings.configured) {
        // Changed on a local copy. If the save fails, the file still lacks the mark and the next
        // start tries again.
        settings.configured = true;
        if (auto saved = wiring.desktop->save(settings); !saved)
            logging::warn(target, "Could not save desktop integration defaults: {}", saved.error().display());
    }
    // A portable run passes false, which removes an existing entry instead of merely not writing
    // one.
    const bool wanted = settings.start_at_login && !credentials::is_portable();
    auto work = [wanted] {
        remove_legacy_login_items();
        apply_start_at_login(wanted);
    };
    co_await wiring.runtime.blocking(work);
    auto refreshed = co_await shell_integration::refresh(wiring);
    if (!refreshed) logging::warn(target, "Could not update the file manager menu: {}", refreshed.error().display());
}

}  // namespace

std::string DesktopSettings::to_text() const {
    const auto text = [](bool value) { return value ? "true" : "false"; };
    // Built by hand, since fixed keys and true or false need no escaping. The keys must match
    // those from_text looks up.
    return std::string("{\n  \"context_menu\": ") + text(context_menu) + ",\n  \"start_at_login\": " +
           text(start_at_login) + ",\n  \"configured\": " + text(configured) + "\n}";
}

DesktopSettings DesktopSettings::from_text(std::string_view text) {
    DesktopSettings out;
    auto parsed = json::parse_strict(text);
    if (!parsed || !parsed->is_object()) return {};
    // One wrong type discards the values already read: {"context_menu": false, "start_at_login":
    // 1} gives context_menu true again.
    for (auto [key, member] : {std::pair{"context_menu", &DesktopSettings::context_menu},
                               std::pair{"start_at_login", &DesktopSettings::start_at_login},
                               std::pair{"configured", &DesktopSettings::configured}}) {
        const auto it = parsed->find(key);
        if (it == parsed->end()) continue;
        if (!it->is_boolean()) return {};
        out.*member = it->get<bool>();
    }
    return out;
}

std::shared_ptr<Desktop> Desktop::open(const std::filesystem::path& data_dir) {
    auto path = data_dir / "desktop-integration.json";
    auto text = credentials::read_state_file(path);
    const auto settings = text ? DesktopSettings::from_text(*text) : DesktopSettings{};
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<Desktop>(new Desktop(std::move(path), settings));
}

DesktopSettings Desktop::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

AppResult<void> Desktop::save(const DesktopSettings& settings) {
    // Written before the lock is taken, so readers do not wait for the disk. After a failed write
    // settings_ keeps its old value.
    if (auto written = credentials::write_private_file(path_, settings.to_text()); !written) return written;
    std::lock_guard lock(mutex_);
    settings_ = settings;
    return {};
}

std::optional<std::filesystem::path> autostart_dir() {
    // The XDG rules ignore relative paths. Testing the first character also rejects an empty
    // value, and HOME is tried next.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/')
        return std::filesystem::path(xdg) / "autostart";
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
        return std::filesystem::path(home) / ".config" / "autostart";
    return std::nullopt;
}

std::string autostart_entry(std::string_view executable) {
    using shell_integration::platform::desktop_string;
    using shell_integration::platform::exec_program;
    // The Exec value is escaped twice, first as a command line by exec_program and then as a
    // string value by desktop_string. The reader undoes the two in the opposite order.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" + std::string(app_config::product_name) + "\n"
           "Exec=" + desktop_string(exec_program(executable) + " --hidden") + "\n"
           "Icon=" + std::string(app_config::identifier) + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

void apply_start_at_login(bool enable) {
    const auto fail = [](const AppError& error) {
        logging::warn(target, "Could not change start at login: {}", error.display());
    };
    const auto dir = autostart_dir();
    if (!dir) return fail(AppError::io("the home folder is unknown"));
    const auto path = entry_path(*dir, app_config::identifier);
    std::error_code error;
    if (!enable) {
        // Removing a file that does not exist sets no error, so switching off twice stays quiet.
        std::filesystem::remove(path, error);
        if (error) fail(AppError::from_io(error));
        return;
    }
    auto exe = shell_integration::executable();
    if (!exe) return fail(exe.error());
    // Rewritten when the executable moved, so the entry never starts a missing file.
    const auto wanted = autostart_entry(*exe);
    // An entry that already has the wanted text is left alone, so an ordinary start writes nothing
    // here.
    if (auto current = credentials::read_state_file(path); current && *current == wanted) return;
    if (auto written = credentials::write_private_file(path, wanted); !written) fail(written.error());
}

void remove_legacy_login_items() {
    const auto dir = autostart_dir();
    for (const auto name : legacy_names) {
        if (!dir) {
            logging::warn(target, "Could not remove the old start-at-login entry {}: {}", name, "the home folder is unknown");
            continue;
        }
        std::error_code error;
        // Each name gets its own error code, so a failure on one does not stop the next.
        std::filesystem::remove(entry_path(*dir, name), error);
        if (error)
            logging::warn(target, "Could not remove the old start-at-login entry {}: {}", name,
                          AppError::from_io(error).display());
    }
}

void apply_on_startup(desktop::Wiring& wiring) {
    if (!wiring.desktop) return;
    asio::co_spawn(wiring.runtime.io(), startup_task(wiring), asio::detached);
}

}  // namespace desktop
