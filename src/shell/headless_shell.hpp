#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "shell/shell.hpp"

namespace shell {

// A shell without a window, for tests and kel-invoke: it records events,
// answers dialogs from a script and never blocks.
class HeadlessShell final : public Shell {
public:
    struct Event {
        std::string name;
        json::Ordered payload;
    };

    HeadlessShell(std::filesystem::path data_dir, std::filesystem::path log_dir);

    void emit(std::string_view event, const json::Ordered& payload) override;
    [[nodiscard]] ShellResult<std::filesystem::path> app_data_dir() const override { return data_dir_; }
    [[nodiscard]] ShellResult<std::filesystem::path> app_log_dir() const override { return log_dir_; }

    void show_main_window() override;
    void hide_main_window() override;
    void maximize_main_window() override { record_window("maximize"); }
    void focus_main_window() override { record_window("focus"); }
    [[nodiscard]] bool main_window_visible() const override;
    [[nodiscard]] bool main_window_focused() const override;
    void quit(int exit_code) override;

    void open_files_dialog(DialogOptions options, PathsAnswer answer) override;
    void open_folder_dialog(DialogOptions options, PathsAnswer answer) override;
    void save_file_dialog(DialogOptions options, std::function<void(std::optional<std::filesystem::path>)> answer) override;
    void confirm_dialog(std::string title, std::string message, ConfirmKind kind,
                        std::function<void(bool)> answer) override;

    void set_clipboard_text(std::string text) override;
    void read_clipboard_text(std::function<void(std::optional<std::string>)> answer) override;
    ShellResult<void> open_with_system(std::string_view address_or_path) override;
    void notify(std::string title, std::string body) override;

    ShellResult<void> set_app_menu(Menu menu) override;
    ShellResult<void> create_tray(std::string tooltip, Menu menu) override;
    void set_tray_menu(Menu menu) override;
    void set_tray_tooltip(std::string text) override;
    void set_tray_title(std::string text) override;

    // Every later open_with_system also runs this program with the address as its one
    // argument, not waited for: a test's stand-in for the user's browser.
    void open_with(std::filesystem::path program);
    // A shown window has the focus until told otherwise.
    void set_focused(bool focused);
    // Makes create_tray fail, as a desktop without a tray does.
    void refuse_tray() { tray_refused_ = true; }
    struct Tray {
        bool created = false;
        std::string tooltip;
        std::string title;
        Menu menu;
        int menus_set = 0;  // create_tray's menu and every later one
    };
    [[nodiscard]] Tray tray() const;
    [[nodiscard]] std::optional<Menu> app_menu() const;

    // The script: each dialog takes the next queued answer; none means cancelled.
    void queue_paths_answer(std::vector<std::filesystem::path> paths);
    void queue_confirm_answer(bool yes);
    // The kind of the last confirmation asked; Question before any.
    [[nodiscard]] ConfirmKind last_confirm_kind() const;
    // Called for every event as it is emitted (kel-invoke writes them out).
    void on_event(std::function<void(const Event&)> listener);
    // Called for every notice (title, body) as it is shown.
    void on_notice(std::function<void(const std::string&, const std::string&)> listener);

    [[nodiscard]] std::vector<Event> events() const;
    [[nodiscard]] std::vector<std::string> window_calls() const;
    [[nodiscard]] std::optional<std::string> clipboard() const;
    [[nodiscard]] std::vector<std::string> opened() const;
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> notifications() const;
    [[nodiscard]] std::optional<int> quit_code() const;

private:
    void record_window(std::string call);

    std::filesystem::path data_dir_;
    std::filesystem::path log_dir_;
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    std::function<void(const Event&)> listener_;
    std::function<void(const std::string&, const std::string&)> notice_listener_;
    std::vector<std::string> window_calls_;
    std::deque<std::vector<std::filesystem::path>> path_answers_;
    std::deque<bool> confirm_answers_;
    ConfirmKind last_confirm_kind_ = ConfirmKind::Question;
    std::optional<std::string> clipboard_;
    std::vector<std::string> opened_;
    std::optional<std::filesystem::path> opener_;
    std::vector<std::pair<std::string, std::string>> notifications_;
    std::optional<int> quit_code_;
    bool visible_ = false;
    bool focused_ = true;
    bool tray_refused_ = false;
    Tray tray_;
    std::optional<Menu> app_menu_;
};

}  // namespace shell
