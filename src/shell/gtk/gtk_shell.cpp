#include "shell/gtk/gtk_shell.hpp"

#include <cstdio>
#include <memory>

#include <libnotify/notify.h>

#include "core/app_config.hpp"
#include "core/logging.hpp"
#include "shell/facilities.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/render_node.hpp"
#include "shell/paths.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace shell::gtk {

namespace {

constexpr std::string_view target = "kel_data_lib::shell";

struct GFree {
    void operator()(char* text) const { g_free(text); }
};
// Text that GLib allocated and the caller frees.
using OwnedText = std::unique_ptr<char, GFree>;

std::string error_text(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return text;
}

// One page message waiting for its answer; released on the main thread.
struct PendingReply {
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply(webkit_script_message_reply_ref(reply)), context(JSC_CONTEXT(g_object_ref(context))) {}
    ~PendingReply() {
        // A command dropped unanswered on another thread still releases these on the main thread.
        on_main([reply = reply, context = context]() {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

// The answer function handed to commands: it moves the reply to the main thread and answers there.
bridge::AnswerFn answer_on_main(std::shared_ptr<PendingReply> pending) {
    return [pending = std::move(pending)](bridge::Answer answer) mutable {
        if (!pending) return;
        on_main([pending = std::move(pending), text = bridge::reply_text(answer)]() {
            // Sent as its JSON text and parsed by the page: a value of thousands of objects
            // crossed into the page at many times the cost, on the page's main thread.
            JSCValue* value = jsc_value_new_string(pending->context, text.c_str());
            webkit_script_message_reply_return_value(pending->reply, value);
            g_object_unref(value);
        });
    };
}

std::vector<std::filesystem::path> chosen_files(GtkFileChooser* chooser) {
    std::vector<std::filesystem::path> paths;
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* item = files; item != nullptr; item = item->next) paths.emplace_back(static_cast<char*>(item->data));
    g_slist_free_full(files, g_free);
    return paths;
}

// The icons beside a build (share/icons next to the executable) or of an install prefix (../share/icons).
std::string own_icon_folder() {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    const std::string icon = std::string(app_config::identifier) + ".png";
    for (const auto& folder : {exe.parent_path() / "share" / "icons", exe.parent_path().parent_path() / "share" / "icons"})
        if (std::filesystem::exists(folder / "hicolor" / "48x48" / "apps" / icon, error)) return folder.string();
    return {};
}

// A tray icon shows only where a status-notifier host runs: it registers with the watcher on the session bus.
ShellResult<void> status_notifier_host() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) return std::unexpected("no session bus: " + error_text(error));
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) return std::unexpected("no status-notifier watcher: " + error_text(error));
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    if (!registered) return std::unexpected(std::string("no status-notifier host is registered"));
    return {};
}

constexpr const char* menu_action = "menu-item";

// Menu-bar entries as a GMenu: separators start a new section.
GMenu* menu_model(const Menu& menu) {
    GMenu* out = g_menu_new();
    GMenu* section = g_menu_new();
    const auto close_section = [&] {
        if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) g_menu_append_section(out, nullptr, G_MENU_MODEL(section));
        g_object_unref(section);
        section = g_menu_new();
    };
    for (const auto& entry : menu) {
        if (entry.kind == MenuItem::Kind::Separator) {
            close_section();
        } else if (entry.kind == MenuItem::Kind::Submenu) {
            GMenu* inner = menu_model(entry.entries);
            g_menu_append_submenu(section, entry.text.c_str(), G_MENU_MODEL(inner));
            g_object_unref(inner);
        } else {
            GMenuItem* item = g_menu_item_new(entry.text.c_str(), nullptr);
            g_menu_item_set_action_and_target_value(item, (std::string("app.") + menu_action).c_str(),
                                                    g_variant_new_string(entry.id.c_str()));
            if (!entry.accelerator.empty()) g_menu_item_set_attribute(item, "accel", "s", entry.accelerator.c_str());
            g_menu_append_item(section, item);
            g_object_unref(item);
        }
    }
    close_section();
    g_object_unref(section);
    return out;
}

void bind_accelerators(GtkApplication* application, const Menu& menu) {
    for (const auto& entry : menu) {
        if (entry.kind == MenuItem::Kind::Submenu) bind_accelerators(application, entry.entries);
        if (entry.kind != MenuItem::Kind::Item || entry.accelerator.empty()) continue;
        GVariant* target = g_variant_ref_sink(g_variant_new_string(entry.id.c_str()));
        OwnedText detailed(g_action_print_detailed_name((std::string("app.") + menu_action).c_str(), target));
        g_variant_unref(target);
        const char* accelerators[] = {entry.accelerator.c_str(), nullptr};
        gtk_application_set_accels_for_action(application, detailed.get(), accelerators);
    }
}

void open_with_system_quietly(const std::string& uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
        logging::warn(target, "Could not open {}: {}", uri, error_text(error));
}

}  // namespace

GtkShell::GtkShell(GtkApplication* application, const assets::Index& assets, const Hooks& hooks)
    : application_(application), assets_(assets), hooks_(hooks), token_(util::random_alnum(32)) {}

GtkShell::~GtkShell() {
    if (menubar_ != nullptr) g_object_unref(menubar_);
    if (indicator_ != nullptr) g_object_unref(indicator_);
    if (context_ != nullptr) g_object_unref(context_);
}

ShellResult<std::filesystem::path> GtkShell::app_data_dir() const { return paths::app_data_dir(); }
ShellResult<std::filesystem::path> GtkShell::app_log_dir() const { return paths::app_log_dir(); }

void GtkShell::create_main_window() {
    // The window, the tray and the file manager entries show the same icon, by its theme name.
    icon_folder_ = own_icon_folder();
    if (!icon_folder_.empty()) gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon_folder_.c_str());
    gtk_window_set_default_icon_name(std::string(app_config::identifier).c_str());

    GSimpleAction* action = g_simple_action_new(menu_action, G_VARIANT_TYPE_STRING);
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* target, gpointer self) {
                         static_cast<GtkShell*>(self)->hooks_.menu_event(g_variant_get_string(target, nullptr));
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(action));
    g_object_unref(action);

    WebKitWebsiteDataManager* data = nullptr;
    if (auto folder = paths::website_data_dir())
        data = webkit_website_data_manager_new("base-data-directory", (*folder / "data").c_str(),
                                               "base-cache-directory", (*folder / "cache").c_str(), nullptr);
    else
        data = webkit_website_data_manager_new_ephemeral();
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // The window shows only its own pages, served from the executable: no cache of other
    // sites' resources is worth its memory.
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    const std::string scheme(app_config::page_scheme);
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    if (automation_) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string handler(bridge::handler_name);
    g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                     G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
    const std::string own_pages = std::string(app_config::page_origin) + "/*";
    const char* allowed[] = {own_pages.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(bridge::page_api_script(token_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    const auto& config = app_config::main_window;
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, config.developer_tools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Pages change through the router, never by loading another document: nothing to keep for going back.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    // Without a GPU, WebKit's GL compositing runs on Mesa's software rasteriser: the page's
    // process then holds about 115 MiB more and draws its first frame later than on the CPU alone.
    if (!has_gpu_render_node())
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         content, "settings", settings, "is-controlled-by-automation",
                                         automation_ ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);

    window_ = gtk_application_window_new(application_);
    gtk_window_set_title(GTK_WINDOW(window_), std::string(app_config::product_name).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), config.width, config.height);
    GdkGeometry minimum{};
    minimum.min_width = config.min_width;
    minimum.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &minimum, GDK_HINT_MIN_SIZE);
    if (config.centred) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_event), this);
    g_signal_connect(window_, "notify::visible", G_CALLBACK(on_window_state), this);
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(on_window_state), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         auto* shell = static_cast<GtkShell*>(self);
                         shell->window_ = nullptr;
                         shell->view_ = nullptr;
                         shell->visible_.store(false);
                         shell->focused_.store(false);
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    if (config.visible_when_created) gtk_widget_show(window_);

    const std::string page = std::string(app_config::page_origin) + "/" + std::string(config.page);
    webkit_web_view_load_uri(view_, page.c_str());
}

bool GtkShell::page_is_ours() const {
    if (view_ == nullptr) return false;
    const char* uri = webkit_web_view_get_uri(view_);
    return uri != nullptr && bridge::is_own_origin(uri);
}

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkShell*>(self)->serve(request);
}

void GtkShell::serve(WebKitURISchemeRequest* request) {
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    const std::string_view origin = app_config::page_origin;
    if (!bridge::is_own_origin(uri)) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No such page");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto path = uri.substr(origin.size());
    if (const auto end = path.find_first_of("?#"); end != std::string_view::npos) path = path.substr(0, end);
    OwnedText decoded(g_uri_unescape_string(std::string(path).c_str(), nullptr));
    auto response = assets_.serve(decoded ? std::string_view(decoded.get()) : std::string_view("/\x01"));

    // The stream reads the decompressed body where it lies instead of a copy of it: the
    // interface's scripts are hundreds of kilobytes each.
    auto body = std::make_unique<std::string>(std::move(response.body));
    const char* data = body->data();
    const auto size = body->size();
    const auto free_body = [](gpointer owned) { const std::unique_ptr<std::string> freed(static_cast<std::string*>(owned)); };
    GBytes* bytes = g_bytes_new_with_free_func(data, size, free_body, body.release());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
    webkit_uri_scheme_response_set_content_type(answer, response.mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", response.mime.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", response.policy.c_str());
    webkit_uri_scheme_response_set_http_headers(answer, headers);
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

gboolean GtkShell::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                     gpointer self) {
    static_cast<GtkShell*>(self)->receive(value, reply);
    return TRUE;
}

void GtkShell::receive(JSCValue* value, WebKitScriptMessageReply* reply) {
    if (!page_is_ours()) {
        webkit_script_message_reply_return_error_message(
            reply, "The shell refused a message that did not come from the application's own page.");
        return;
    }
    OwnedText text(jsc_value_to_json(value, 0));
    auto message = bridge::read_message(text ? std::string_view(text.get()) : std::string_view("null"), token_);
    if (!message) {
        webkit_script_message_reply_return_error_message(reply, message.error().c_str());
        return;
    }
    auto answer = answer_on_main(std::make_shared<PendingReply>(reply, jsc_value_get_context(value)));
    if (facilities::is_facility(message->cmd)) {
        facilities::run(*this, message->cmd, message->args, std::move(answer));
        return;
    }
    hooks_.invoke(message->cmd, std::move(message->args), std::move(answer));
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const auto policy = bridge::navigation_policy(uri != nullptr ? uri : "");
    if (policy == bridge::Navigation::Allow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    webkit_policy_decision_ignore(decision);
    // Links to the web or to mail leave the window for the system's handler; only a click does that.
    if (policy == bridge::Navigation::OpenWithSystem && webkit_navigation_action_is_user_gesture(action))
        open_with_system_quietly(uri);
    else
        logging::warn(target, "Refused to show {} in the window", uri != nullptr ? uri : "");
    return TRUE;
}

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(std::string(app_config::version).c_str(), "%u.%u.%u", &major, &minor, &micro);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(app_config::executable_name).c_str());
    webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                        static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), self);
}

WebKitWebView* GtkShell::on_automation_create_web_view(WebKitAutomationSession*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (shell->window_ != nullptr) {
        gtk_widget_show(shell->window_);
        gtk_window_present(GTK_WINDOW(shell->window_));
    }
    return shell->view_;
}

gboolean GtkShell::on_delete_event(GtkWidget*, GdkEvent*, gpointer self) {
    WindowEvent event{WindowEvent::Kind::CloseRequested};
    static_cast<GtkShell*>(self)->hooks_.window_event(app_config::main_window.label, event);
    return event.close_prevented ? TRUE : FALSE;
}

void GtkShell::on_window_state(GObject* window, GParamSpec*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    const bool visible = gtk_widget_get_visible(GTK_WIDGET(window));
    shell->visible_.store(visible);
    shell->focused_.store(visible && gtk_window_is_active(GTK_WINDOW(window)));
}

void GtkShell::on_view_close(WebKitWebView*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (shell->window_ != nullptr) gtk_widget_destroy(shell->window_);
}

namespace {

// One evaluation carries at most this much: a page handed thousands of events in one script
// (a large folder queued) stood still while it read them.
constexpr std::size_t events_per_delivery = 64 * 1024;
// The pause between two deliveries of a backlog, in which the page draws and runs its timers.
constexpr guint delivery_pause_ms = 8;

}  // namespace

void GtkShell::emit(std::string_view event, const json::Ordered& payload) {
    auto entry = bridge::event_entry(event, payload);
    {
        std::lock_guard lock(events_mutex_);
        pending_events_.push_back(std::move(entry));
        if (delivery_scheduled_) return;
        delivery_scheduled_ = true;
    }
    on_main([this]() { deliver_events(); });
}

void GtkShell::deliver_events() {
    std::string entries;
    bool backlog = false;
    {
        std::lock_guard lock(events_mutex_);
        while (!pending_events_.empty() && entries.size() < events_per_delivery) {
            entries += entries.empty() ? "[" : ",";
            entries += pending_events_.front();
            pending_events_.pop_front();
        }
        backlog = !pending_events_.empty();
        delivery_scheduled_ = backlog;
    }
    if (!entries.empty() && page_is_ours()) {
        const auto script = bridge::dispatch_script(entries + "]");
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }
    if (backlog)
        g_timeout_add(delivery_pause_ms, +[](gpointer self) -> gboolean {
            static_cast<GtkShell*>(self)->deliver_events();
            return G_SOURCE_REMOVE;
        }, this);
}

void GtkShell::show_main_window() {
    on_main([this]() {
        if (window_ != nullptr) gtk_widget_show(window_);
    });
}

void GtkShell::hide_main_window() {
    on_main([this]() {
        if (window_ != nullptr) gtk_widget_hide(window_);
    });
}

void GtkShell::maximize_main_window() {
    on_main([this]() {
        if (window_ != nullptr) gtk_window_maximize(GTK_WINDOW(window_));
    });
}

void GtkShell::focus_main_window() {
    on_main([this]() {
        if (window_ != nullptr) gtk_window_present(GTK_WINDOW(window_));
    });
}

void GtkShell::quit(int exit_code) {
    exit_code_.store(exit_code);
    on_main([this]() { g_application_quit(G_APPLICATION(application_)); });
}

void GtkShell::file_dialog(GtkFileChooserAction action, DialogOptions options, PathsAnswer answer) {
    on_main([this, action, options = std::move(options), answer = std::move(answer)]() mutable {
        GtkFileChooserNative* native = gtk_file_chooser_native_new(
            options.title.empty() ? nullptr : options.title.c_str(), window_ != nullptr ? GTK_WINDOW(window_) : nullptr,
            action, nullptr, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
        if (action != GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_select_multiple(chooser, options.multiple);
        if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (options.start_folder) gtk_file_chooser_set_current_folder(chooser, options.start_folder->c_str());
        if (options.suggested_name && action == GTK_FILE_CHOOSER_ACTION_SAVE)
            gtk_file_chooser_set_current_name(chooser, options.suggested_name->c_str());
        for (const auto& filter : options.filters) {
            GtkFileFilter* file_filter = gtk_file_filter_new();
            gtk_file_filter_set_name(file_filter, filter.name.c_str());
            for (const auto& pattern : filter.patterns) gtk_file_filter_add_pattern(file_filter, pattern.c_str());
            gtk_file_chooser_add_filter(chooser, file_filter);
        }
        g_signal_connect_data(
            native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                auto paths = response == GTK_RESPONSE_ACCEPT ? chosen_files(GTK_FILE_CHOOSER(dialog))
                                                             : std::vector<std::filesystem::path>{};
                (*static_cast<PathsAnswer*>(data))(std::move(paths));
                g_object_unref(dialog);
            }),
            new PathsAnswer(std::move(answer)),
            [](gpointer data, GClosure*) { delete static_cast<PathsAnswer*>(data); }, GConnectFlags{});
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    });
}

void GtkShell::open_files_dialog(DialogOptions options, PathsAnswer answer) {
    file_dialog(GTK_FILE_CHOOSER_ACTION_OPEN, std::move(options), std::move(answer));
}

void GtkShell::open_folder_dialog(DialogOptions options, PathsAnswer answer) {
    file_dialog(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, std::move(options), std::move(answer));
}

void GtkShell::save_file_dialog(DialogOptions options,
                                std::function<void(std::optional<std::filesystem::path>)> answer) {
    file_dialog(GTK_FILE_CHOOSER_ACTION_SAVE, std::move(options),
                [answer = std::move(answer)](std::vector<std::filesystem::path> paths) {
                    answer(paths.empty() ? std::nullopt : std::optional(paths.front()));
                });
}

void GtkShell::confirm_dialog(std::string title, std::string message, ConfirmKind kind,
                              std::function<void(bool)> answer) {
    on_main([this, title = std::move(title), message = std::move(message), kind, answer = std::move(answer)]() mutable {
        const GtkMessageType type = kind == ConfirmKind::Warning ? GTK_MESSAGE_WARNING
                                    : kind == ConfirmKind::Error ? GTK_MESSAGE_ERROR
                                    : kind == ConfirmKind::Info  ? GTK_MESSAGE_INFO
                                                                 : GTK_MESSAGE_QUESTION;
        GtkWidget* dialog = gtk_message_dialog_new(window_ != nullptr ? GTK_WINDOW(window_) : nullptr,
                                                   static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                                   type, GTK_BUTTONS_OK_CANCEL, "%s", message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
        using ConfirmAnswer = std::function<void(bool)>;
        g_signal_connect_data(
            dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
                (*static_cast<ConfirmAnswer*>(data))(response == GTK_RESPONSE_OK);
                gtk_widget_destroy(GTK_WIDGET(self));
            }),
            new ConfirmAnswer(std::move(answer)),
            [](gpointer data, GClosure*) { delete static_cast<ConfirmAnswer*>(data); }, GConnectFlags{});
        gtk_widget_show(dialog);
    });
}

void GtkShell::set_clipboard_text(std::string text) {
    on_main([text = std::move(text)]() {
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
    });
}

void GtkShell::read_clipboard_text(std::function<void(std::optional<std::string>)> answer) {
    using TextAnswer = std::function<void(std::optional<std::string>)>;
    on_main([answer = std::move(answer)]() mutable {
        gtk_clipboard_request_text(
            gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
            [](GtkClipboard*, const gchar* text, gpointer data) {
                std::unique_ptr<TextAnswer> owned(static_cast<TextAnswer*>(data));
                (*owned)(text != nullptr ? std::optional<std::string>(text) : std::nullopt);
            },
            new TextAnswer(std::move(answer)));
    });
}

ShellResult<void> GtkShell::open_with_system(std::string_view address_or_path) {
    std::string uri(address_or_path);
    if (address_or_path.starts_with('/')) {
        GError* error = nullptr;
        OwnedText file_uri(g_filename_to_uri(uri.c_str(), nullptr, &error));
        if (!file_uri) return std::unexpected(error_text(error));
        uri = file_uri.get();
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return std::unexpected(error_text(error));
    return {};
}

void GtkShell::notify(std::string title, std::string body) {
    on_main([title = std::move(title), body = std::move(body)]() {
        if (!notify_is_initted()) {
            logging::warn(target, "Notification not shown: notifications are not available");
            return;
        }
        NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
        GError* error = nullptr;
        if (!notify_notification_show(notification, &error))
            logging::warn(target, "Notification not shown: {}", error_text(error));
        g_object_unref(notification);
    });
}

ShellResult<void> GtkShell::set_app_menu(Menu menu) {
    on_main([this, menu = std::move(menu)]() { install_app_menu(menu); });
    return {};
}

void GtkShell::install_app_menu(const Menu& menu) {
    GMenu* model = menu_model(menu);
    if (menubar_ == nullptr) {
        menubar_ = model;
        gtk_application_set_menubar(application_, G_MENU_MODEL(menubar_));
    } else {
        // A window shows the model it was given and follows that model's changes, not a
        // model set later: a new language is written into the same model.
        g_menu_remove_all(menubar_);
        const int count = g_menu_model_get_n_items(G_MENU_MODEL(model));
        for (int i = 0; i < count; ++i) {
            GMenuItem* item = g_menu_item_new_from_model(G_MENU_MODEL(model), i);
            g_menu_append_item(menubar_, item);
            g_object_unref(item);
        }
        g_object_unref(model);
    }
    bind_accelerators(application_, menu);
}

ShellResult<void> GtkShell::create_tray(std::string tooltip, Menu menu) {
    if (auto host = status_notifier_host(); !host) return host;
    indicator_ = app_indicator_new(std::string(app_config::identifier).c_str(),
                                   std::string(app_config::identifier).c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!icon_folder_.empty()) app_indicator_set_icon_theme_path(indicator_, icon_folder_.c_str());
    app_indicator_set_title(indicator_, tooltip.c_str());
    install_tray_menu(menu);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
}

void GtkShell::install_tray_menu(const Menu& menu) {
    GtkWidget* open_item = nullptr;
    const auto build = [&](const auto& self, const Menu& entries) -> GtkWidget* {
        GtkWidget* out = gtk_menu_new();
        for (const auto& entry : entries) {
            GtkWidget* item = entry.kind == MenuItem::Kind::Separator ? gtk_separator_menu_item_new()
                                                                       : gtk_menu_item_new_with_label(entry.text.c_str());
            gtk_widget_set_sensitive(item, entry.enabled);
            if (entry.kind == MenuItem::Kind::Submenu) {
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), self(self, entry.entries));
            } else if (entry.kind == MenuItem::Kind::Item) {
                g_object_set_data_full(G_OBJECT(item), "kel-id", g_strdup(entry.id.c_str()), g_free);
                g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* chosen, gpointer shell) {
                                     const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(chosen), "kel-id"));
                                     static_cast<GtkShell*>(shell)->hooks_.tray_menu_event(id);
                                 }),
                                 this);
                if (entry.id == "tray-open") open_item = item;
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(out), item);
        }
        return out;
    };
    GtkWidget* built = build(build, menu);
    gtk_widget_show_all(built);
    app_indicator_set_menu(indicator_, GTK_MENU(built));
    // A middle click on the icon opens the window; the other clicks open the menu.
    if (open_item != nullptr) app_indicator_set_secondary_activate_target(indicator_, open_item);
}

void GtkShell::set_tray_menu(Menu menu) {
    on_main([this, menu = std::move(menu)]() {
        if (indicator_ != nullptr) install_tray_menu(menu);
    });
}

void GtkShell::set_tray_tooltip(std::string text) {
    on_main([this, text = std::move(text)]() {
        if (indicator_ != nullptr) app_indicator_set_title(indicator_, text.c_str());
    });
}

void GtkShell::set_tray_title(std::string text) {
    on_main([this, text = std::move(text)]() {
        if (indicator_ != nullptr) app_indicator_set_label(indicator_, text.c_str(), "100%");
    });
}

}  // namespace shell::gtk
