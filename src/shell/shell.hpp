#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace shell {

template <class T>
using ShellResult = std::expected<T, std::string>;

struct FileFilter {
    std::string name;
    std::vector<std::string> patterns;  // "*.json"
};

// The symbol a confirmation shows: a plain question, or a warning before something that cannot be undone.
enum class ConfirmKind { Question, Info, Warning, Error };

// One entry of a menu: an item the user chooses by its id, a separator, or a
// submenu of further entries.
struct MenuItem {
    enum class Kind { Item, Separator, Submenu };
    Kind kind = Kind::Item;
    std::string id;
    std::string text;
    bool enabled = true;
    // A key that chooses the item, in GTK's accelerator form ("F1"); empty for none.
    std::string accelerator;
    std::vector<MenuItem> entries;  // a submenu's entries
};
using Menu = std::vector<MenuItem>;

struct DialogOptions {
    std::string title;
    std::optional<std::filesystem::path> start_folder;
    std::optional<std::string> suggested_name;  // save dialogs
    std::vector<FileFilter> filters;
    bool multiple = false;
};

// What the back end needs of the desktop: the window, the page, native
// dialogs and the folders the application keeps its files in. Window and
// dialog calls may be made from any thread; implementations hand them to the
// thread that owns the window. Dialog answers arrive on that thread too.
class Shell {
public:
    virtual ~Shell() = default;

    // Sends an event to every page of the main window.
    virtual void emit(std::string_view event, const json::Ordered& payload) = 0;

    [[nodiscard]] virtual ShellResult<std::filesystem::path> app_data_dir() const = 0;
    [[nodiscard]] virtual ShellResult<std::filesystem::path> app_log_dir() const = 0;

    virtual void show_main_window() = 0;
    virtual void hide_main_window() = 0;
    virtual void maximize_main_window() = 0;
    virtual void focus_main_window() = 0;
    // Whether the main window is shown, and shown with the keyboard focus;
    // both are safe to ask from any thread.
    [[nodiscard]] virtual bool main_window_visible() const = 0;
    [[nodiscard]] virtual bool main_window_focused() const = 0;
    // Ends the event loop; run() then returns exit_code.
    virtual void quit(int exit_code) = 0;

    using PathsAnswer = std::function<void(std::vector<std::filesystem::path>)>;
    virtual void open_files_dialog(DialogOptions options, PathsAnswer answer) = 0;
    virtual void open_folder_dialog(DialogOptions options, PathsAnswer answer) = 0;
    virtual void save_file_dialog(DialogOptions options, std::function<void(std::optional<std::filesystem::path>)> answer) = 0;
    virtual void confirm_dialog(std::string title, std::string message, ConfirmKind kind,
                                std::function<void(bool)> answer) = 0;

    virtual void set_clipboard_text(std::string text) = 0;
    // Nothing when the clipboard holds no text.
    virtual void read_clipboard_text(std::function<void(std::optional<std::string>)> answer) = 0;
    // Opens an address or a path with the system's default handler.
    virtual ShellResult<void> open_with_system(std::string_view address_or_path) = 0;
    // Fails quietly (a log line) when no notification service runs.
    virtual void notify(std::string title, std::string body) = 0;

    // The window's menu bar: top-level submenus. A chosen item reaches Hooks::menu_event.
    virtual ShellResult<void> set_app_menu(Menu menu) = 0;
    // The tray icon with its menu; fails when the desktop shows no tray icons.
    // A chosen item reaches Hooks::tray_menu_event.
    virtual ShellResult<void> create_tray(std::string tooltip, Menu menu) = 0;
    // Nothing happens before create_tray succeeded.
    virtual void set_tray_menu(Menu menu) = 0;
    virtual void set_tray_tooltip(std::string text) = 0;
    // The short text shown beside the icon; empty for none.
    virtual void set_tray_title(std::string text) = 0;
};

}  // namespace shell
