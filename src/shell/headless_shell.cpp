/*
 * Implements the shell interface without a display: calls are recorded in memory, and dialogs are
 * answered from replies queued beforehand. One mutex guards the recorded state, and the getters
 * return copies of it. Listeners and answer callbacks run after the lock is released, on the
 * caller's thread, so they may call back into the shell. The one effect outside the process is
 * open_with_system, which starts a program if open_with has named one.
 */
#include "shell/headless_shell.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace shell {

HeadlessShell::HeadlessShell(std::filesystem::path data_dir, std::filesystem::path log_dir)
    : data_dir_(std::move(data_dir)), log_dir_(std::move(log_dir)) {}

// Works on its own copies of the event and the listener, so another thread may add events or
// replace the listener while this one is being called.
void HeadlessShell::emit(std::string_view event, const json::Ordered& payload) {
    Event recorded{std::string(event), payload};
    std::function<void(const Event&)> listener;
    {
        std::lock_guard lock(mutex_);
        events_.push_back(recorded);
        listener = listener_;
    }
    if (listener) listener(recorded);
}

void HeadlessShell::show_main_window() {
    // record_window takes the mutex itself, so it must run before the lock below; calling it under
    // that lock would lock the mutex twice on one thread.
    record_window("show");
    std::lock_guard lock(mutex_);
    visible_ = true;
}

void HeadlessShell::hide_main_window() {
    record_window("hide");
    std::lock_guard lock(mutex_);
    visible_ = false;
}

bool HeadlessShell::main_window_visible() const {
    std::lock_guard lock(mutex_);
    return visible_;
}

bool HeadlessShell::main_window_focused() const {
    std::lock_guard lock(mutex_);
    // The focus flag outlives hiding: after set_focused(true), hiding the window makes this false
    // and showing it makes it true again.
    return visible_ && focused_;
}

void HeadlessShell::set_focused(bool focused) {
    std::lock_guard lock(mutex_);
    focused_ = focused;
}

ShellResult<void> HeadlessShell::set_app_menu(Menu menu) {
    std::lock_guard lock(mutex_);
    app_menu_ = std::move(menu);
    return {};
}

ShellResult<void> HeadlessShell::create_tray(std::string tooltip, Menu menu) {
    std::lock_guard lock(mutex_);
    // A refusal leaves tray_ untouched, so the later tray setters go on ignoring their calls.
    if (tray_refused_) return std::unexpected(std::string("no tray in this session"));
    tray_.created = true;
    tray_.tooltip = std::move(tooltip);
    tray_.menu = std::move(menu);
    ++tray_.menus_set;
    return {};
}

// Ignored until a tray exists. The menu given at creation counts too, so creating the tray and
// then setting two menus leaves menus_set at 3.
void HeadlessShell::set_tray_menu(Menu menu) {
    std::lock_guard lock(mutex_);
    if (!tray_.created) return;
    tray_.menu = std::move(menu);
    ++tray_.menus_set;
}

void HeadlessShell::set_tray_tooltip(std::string text) {
    std::lock_guard lock(mutex_);
    if (tray_.created) tray_.tooltip = std::move(text);
}

void HeadlessShell::set_tray_title(std::string text) {
    std::lock_guard lock(mutex_);
    if (tray_.created) tray_.title = std::move(text);
}

HeadlessShell::Tray HeadlessShell::tray() const {
    std::lock_guard lock(mutex_);
    return tray_;
}

std::optional<Menu> HeadlessShell::app_menu() const {
    std::lock_guard lock(mutex_);
    return app_menu_;
}

// Only records the code; nothing is stopped, and a later call replaces the earlier one.
void HeadlessShell::quit(int exit_code) {
    std::lock_guard lock(mutex_);
    quit_code_ = exit_code;
}

void HeadlessShell::record_window(std::string call) {
    std::lock_guard lock(mutex_);
    window_calls_.push_back(std::move(call));
}

// Takes the oldest queued answer, or gives an empty list when none is queued, as a cancelled
// dialog would. Folder and save dialogs draw on the same queue, so answers must be queued in the
// order the dialogs will open.
void HeadlessShell::open_files_dialog(DialogOptions, PathsAnswer answer) {
    std::vector<std::filesystem::path> paths;
    {
        std::lock_guard lock(mutex_);
        if (!path_answers_.empty()) {
            paths = std::move(path_answers_.front());
            path_answers_.pop_front();
        }
    }
    answer(std::move(paths));
}

void HeadlessShell::open_folder_dialog(DialogOptions options, PathsAnswer answer) {
    open_files_dialog(std::move(options), std::move(answer));
}

void HeadlessShell::save_file_dialog(DialogOptions options,
                                     std::function<void(std::optional<std::filesystem::path>)> answer) {
    open_files_dialog(std::move(options), [answer = std::move(answer)](std::vector<std::filesystem::path> paths) {
        // Only the first path counts: a queued list of a and b answers a, and an empty list
        // answers nothing.
        answer(paths.empty() ? std::nullopt : std::optional(paths.front()));
    });
}

// With no answer queued the reply is no. The kind is recorded in either case.
void HeadlessShell::confirm_dialog(std::string, std::string, ConfirmKind kind, std::function<void(bool)> answer) {
    bool yes = false;
    {
        std::lock_guard lock(mutex_);
        last_confirm_kind_ = kind;
        if (!confirm_answers_.empty()) {
            yes = confirm_answers_.front();
            confirm_answers_.pop_front();
        }
    }
    answer(yes);
}

void HeadlessShell::set_clipboard_text(std::string text) {
    std::lock_guard lock(mutex_);
    clipboard_ = std::move(text);
}

void HeadlessShell::read_clipboard_text(std::function<void(std::optional<std::string>)> answer) {
    std::optional<std::string> text;
    {
        std::lock_guard lock(mutex_);
        text = clipboard_;
    }
    answer(std::move(text));
}

void HeadlessShell::open_with(std::filesystem::path program) {
    std::lock_guard lock(mutex_);
    opener_ = std::move(program);
}

ShellResult<void> HeadlessShell::open_with_system(std::string_view address_or_path) {
    std::optional<std::filesystem::path> opener;
    {
        std::lock_guard lock(mutex_);
        // Recorded before any launch, so an address whose program fails to start is listed as
        // well.
        opened_.emplace_back(address_or_path);
        opener = opener_;
    }
    if (!opener) return {};
    const std::string program = opener->string();
    const std::string argument(address_or_path);
    // The address is passed as a single argument with no command shell between, so spaces and
    // quotes in it stay as they are. posix_spawn does not change the strings, which makes the
    // casts acceptable.
    std::array<char*, 3> argv{const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()), nullptr};
    pid_t child = 0;
    // posix_spawn returns the error number instead of setting errno. It does not search PATH, so
    // the program needs a usable path.
    if (const int failed = ::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ); failed != 0)
        return std::unexpected(std::string(std::strerror(failed)));
    // Waits for the child so it does not remain a zombie, without holding up the caller. The
    // thread uses only its copy of the process id, so it may outlive the shell; an interrupted
    // wait is repeated.
    std::thread([child] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

void HeadlessShell::notify(std::string title, std::string body) {
    std::function<void(const std::string&, const std::string&)> listener;
    {
        std::lock_guard lock(mutex_);
        // Stores copies, because the listener still needs both texts afterwards.
        notifications_.emplace_back(title, body);
        listener = notice_listener_;
    }
    if (listener) listener(title, body);
}

void HeadlessShell::on_notice(std::function<void(const std::string&, const std::string&)> listener) {
    std::lock_guard lock(mutex_);
    notice_listener_ = std::move(listener);
}

void HeadlessShell::queue_paths_answer(std::vector<std::filesystem::path> paths) {
    std::lock_guard lock(mutex_);
    path_answers_.push_back(std::move(paths));
}

ConfirmKind HeadlessShell::last_confirm_kind() const {
    std::lock_guard lock(mutex_);
    return last_confirm_kind_;
}

void HeadlessShell::queue_confirm_answer(bool yes) {
    std::lock_guard lock(mutex_);
    confirm_answers_.push_back(yes);
}

// Replaces the single listener. Earlier events are not replayed to it, but events() still returns
// them.
void HeadlessShell::on_event(std::function<void(const Event&)> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

std::vector<HeadlessShell::Event> HeadlessShell::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> HeadlessShell::window_calls() const {
    std::lock_guard lock(mutex_);
    return window_calls_;
}

std::optional<std::string> HeadlessShell::clipboard() const {
    std::lock_guard lock(mutex_);
    return clipboard_;
}

std::vector<std::string> HeadlessShell::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

std::vector<std::pair<std::string, std::string>> HeadlessShell::notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
}

std::optional<int> HeadlessShell::quit_code() const {
    std::lock_guard lock(mutex_);
    return quit_code_;
}

}  // namespace shell
