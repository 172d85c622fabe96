#pragma once

#include <atomic>
#include <string>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include "shell/application.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/shell.hpp"

namespace shell::gtk {

// The main window and its page on GTK and WebKitGTK. Every GTK call runs on
// the main thread; calls from other threads are handed to it.
class GtkShell final : public Shell {
public:
    GtkShell(GtkApplication* application, const assets::Index& assets, const Hooks& hooks);
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    // Lets WebKitWebDriver drive the window; before create_main_window.
    void allow_automation() { automation_ = true; }
    // Creates the hidden main window with its page; on the main thread once GTK is up.
    void create_main_window();
    [[nodiscard]] int exit_code() const { return exit_code_.load(); }

    void emit(std::string_view event, const json::Ordered& payload) override;
    [[nodiscard]] ShellResult<std::filesystem::path> app_data_dir() const override;
    [[nodiscard]] ShellResult<std::filesystem::path> app_log_dir() const override;

    void show_main_window() override;
    void hide_main_window() override;
    void maximize_main_window() override;
    void focus_main_window() override;
    [[nodiscard]] bool main_window_visible() const override { return visible_.load(); }
    [[nodiscard]] bool main_window_focused() const override { return focused_.load(); }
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

private:
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer self);
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session, gpointer self);
    static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession* session, gpointer self);
    static gboolean on_delete_event(GtkWidget* window, GdkEvent* event, gpointer self);
    static void on_view_close(WebKitWebView* view, gpointer self);

    static void on_window_state(GObject* window, GParamSpec* property, gpointer self);

    void serve(WebKitURISchemeRequest* request);
    void install_app_menu(const Menu& menu);
    void install_tray_menu(const Menu& menu);
    void receive(JSCValue* value, WebKitScriptMessageReply* reply);
    void file_dialog(GtkFileChooserAction action, DialogOptions options, PathsAnswer answer);
    [[nodiscard]] bool page_is_ours() const;
    void deliver_events();

    GtkApplication* application_;
    const assets::Index& assets_;
    const Hooks& hooks_;
    bool automation_ = false;
    std::string token_;
    WebKitWebContext* context_ = nullptr;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::atomic<int> exit_code_{0};
    std::atomic<bool> visible_{false};
    std::atomic<bool> focused_{false};
    // Events not yet handed to the page.
    bridge::EventQueue events_;
    // The folder of the application's own icons, when it is not installed where the theme looks.
    std::string icon_folder_;
    AppIndicator* indicator_ = nullptr;
    // The application's menu bar; changed in place so the shown window follows it.
    GMenu* menubar_ = nullptr;
};

}  // namespace shell::gtk
