/*
 * Shows the application's page in a WebKitGTK window and carries traffic both ways between that
 * page and the command code behind the hooks. create_main_window wires it up once: page requests
 * reach serve, page messages reach receive, and window and navigation signals reach static
 * handlers. A message is checked for origin and token, run as a facility or through a hook, and
 * answered through a PendingReply on the main thread. Events go the other way through a queue that
 * deliver_events empties in timed portions. Window calls hop through on_main, and the state other
 * threads may read directly is atomic.
 */
#include "shell/gtk/gtk_shell.hpp"

#include <cstdio>
#include <memory>

#include "core/app_config.hpp"
#include "core/logging.hpp"
#include "shell/facilities.hpp"
#include "shell/gtk/gtk_support.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/render_node.hpp"
#include "shell/paths.hpp"
#include "util/random.hpp"

namespace shell::gtk {

namespace {

// One page message waiting for its answer; released on the main thread.
struct PendingReply {
    // Takes its own reference on both objects, because the answer may come long after the signal
    // handler that received them has returned.
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply(webkit_script_message_reply_ref(reply)), context(JSC_CONTEXT(g_object_ref(context))) {}
    // The closure copies the two pointers instead of capturing this: the struct is already gone
    // when a queued release runs.
    ~PendingReply() {
        // A command dropped unanswered on another thread still releases these on the main thread.
        on_main([reply = reply, context = context]() {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }
    // A copy would release the same two references a second time.
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

// The answer function handed to commands: it moves the reply to the main thread and answers there.
bridge::AnswerFn answer_on_main(std::shared_ptr<PendingReply> pending) {
    // The first call moves pending out, so a second call of the same function object stops at the
    // null check. A shared_ptr is used because on_main takes a std::function, which needs a
    // copyable closure, and PendingReply cannot be copied. The reply text is built on the calling
    // thread; only the JSC and WebKit work waits for the main thread.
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

// The icons beside a build (share/icons next to the executable) or of an install prefix (../share/icons).
std::string own_icon_folder() {
    std::error_code error;
    // The link names the running binary itself, whatever the working directory or the name it was
    // started by.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    const std::string icon = std::string(app_config::identifier) + ".png";
    // For /opt/app/bin/tool this tries /opt/app/bin/share/icons, then /opt/app/share/icons.
    // Looking for the application's own 48x48 icon keeps an unrelated share/icons folder from
    // being chosen.
    for (const auto& folder : {exe.parent_path() / "share" / "icons", exe.parent_path().parent_path() / "share" / "icons"})
        if (std::filesystem::exists(folder / "hicolor" / "48x48" / "apps" / icon, error)) return folder.string();
    return {};
}

// A failed launch is only logged, since the navigation that led here has no caller to tell.
// error_text frees the error.
void open_with_system_quietly(const std::string& uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
        logging::warn(target, "Could not open {}: {}", uri, error_text(error));
}

}  // namespace

// The token is new for each shell. The script injected into the page is built with it, and receive
// passes it to read_message to check what comes back.
GtkShell::GtkShell(GtkApplication* application, const assets::Index& assets, const Hooks& hooks)
    : application_(application), assets_(assets), hooks_(hooks), token_(util::random_alnum(32)) {}

// The pointers stay null until their objects are created, so a shell that never opened a window
// can be destroyed too. window_ and view_ are not released here: GTK owns the toplevel window, and
// the window holds the view.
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
    // Appended, so the folders the theme already searches come first.
    if (!icon_folder_.empty()) gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon_folder_.c_str());
    gtk_window_set_default_icon_name(std::string(app_config::identifier).c_str());

    // One action with a string parameter serves the whole menu: the parameter carries the item's
    // id, so new items need no new action.
    GSimpleAction* action = g_simple_action_new(menu_action, G_VARIANT_TYPE_STRING);
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* target, gpointer self) {
                         // Here target is the action's parameter and hides the log target of the
                         // same name.
                         static_cast<GtkShell*>(self)->hooks_.menu_event(g_variant_get_string(target, nullptr));
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(action));
    g_object_unref(action);

    WebKitWebsiteDataManager* data = nullptr;
    // Without a data folder the window still opens, on a store kept in memory that is lost when
    // the process ends.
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
    // Must come before the load at the end of this method, because the first page is itself served
    // through this handler.
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    // Counting as secure gives the pages a secure context, and CORS support lets them make
    // cross-origin style requests to the scheme.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    if (automation_) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string handler(bridge::handler_name);
    // Connected before the handler is registered, so no message can arrive while nobody listens.
    g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                     G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
    // The pattern, the top-frame setting and the document-start setting work together: the page
    // API and its token exist before the page's own scripts run, and neither embedded frames nor
    // pages of another origin receive them.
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

    // Built with g_object_new because the context, the content manager and the automation flag can
    // only be set during construction.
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
    // Both properties share one handler, because focus is worked out from visibility as well.
    g_signal_connect(window_, "notify::visible", G_CALLBACK(on_window_state), this);
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(on_window_state), this);
    // Work queued by on_main can run after the window is gone. Clearing the pointers here is what
    // makes the null checks in the window methods and in page_is_ours work.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         auto* shell = static_cast<GtkShell*>(self);
                         shell->window_ = nullptr;
                         shell->view_ = nullptr;
                         shell->visible_.store(false);
                         shell->focused_.store(false);
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // Showing a window does not show its children, so the view is made visible now and appears
    // whenever the window does.
    gtk_widget_show(GTK_WIDGET(view_));
    if (config.visible_when_created) gtk_widget_show(window_);

    // Loaded last, when the scheme, the script and the policy handler are in place. The load
    // starts even if the window is still hidden.
    const std::string page = std::string(app_config::page_origin) + "/" + std::string(config.page);
    webkit_web_view_load_uri(view_, page.c_str());
}

// Guards both directions: receive refuses messages and deliver_events discards events unless the
// current document is the application's own. The address is null before anything has loaded, which
// counts as not ours.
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
    // Cuts at the first ? or #, so /app.js?v=2#top becomes /app.js. This comes before unescaping,
    // so an escaped %3F inside a name stays part of the name.
    if (const auto end = path.find_first_of("?#"); end != std::string_view::npos) path = path.substr(0, end);
    // The result is null for a malformed escape such as %zz or an encoded zero byte. Such a
    // request is looked up under a path holding a control character, not under its raw text.
    OwnedText decoded(g_uri_unescape_string(std::string(path).c_str(), nullptr));
    auto response = assets_.serve(decoded ? std::string_view(decoded.get()) : std::string_view("/\x01"));

    // The stream reads the decompressed body where it lies instead of a copy of it: the
    // interface's scripts are hundreds of kilobytes each.
    auto body = std::make_unique<std::string>(std::move(response.body));
    // Taken only after the string has reached the heap: a short string keeps its text inside the
    // object, so a pointer taken before the move would dangle.
    const char* data = body->data();
    const auto size = body->size();
    const auto free_body = [](gpointer owned) { const std::unique_ptr<std::string> freed(static_cast<std::string*>(owned)); };
    // From here the GBytes owns the string and frees it with free_body when its last reference
    // goes, which may be after this method returns.
    GBytes* bytes = g_bytes_new_with_free_func(data, size, free_body, body.release());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
    webkit_uri_scheme_response_set_content_type(answer, response.mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", response.mime.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", response.policy.c_str());
    // The response takes over the headers, which is why they are not released below with the other
    // objects.
    webkit_uri_scheme_response_set_http_headers(answer, headers);
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

gboolean GtkShell::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                     gpointer self) {
    static_cast<GtkShell*>(self)->receive(value, reply);
    // TRUE tells WebKit that the reply is handled here, even when the answer follows later.
    return TRUE;
}

// Nothing runs until both the page's origin and the message itself have been accepted. Each
// refusal still answers with an error, so the page's call fails instead of waiting forever.
void GtkShell::receive(JSCValue* value, WebKitScriptMessageReply* reply) {
    if (!page_is_ours()) {
        webkit_script_message_reply_return_error_message(
            reply, "The shell refused a message that did not come from the application's own page.");
        return;
    }
    // A value without a JSON form gives no text, and read_message then gets the JSON literal null.
    OwnedText text(jsc_value_to_json(value, 0));
    auto message = bridge::read_message(text ? std::string_view(text.get()) : std::string_view("null"), token_);
    if (!message) {
        webkit_script_message_reply_return_error_message(reply, message.error().c_str());
        return;
    }
    auto answer = answer_on_main(std::make_shared<PendingReply>(reply, jsc_value_get_context(value)));
    // Facilities are carried out with this shell; other commands go to the application's hook.
    // Either way the answer function moves along and keeps the reply alive.
    if (facilities::is_facility(message->cmd)) {
        facilities::run(*this, message->cmd, message->args, std::move(answer));
        return;
    }
    hooks_.invoke(message->cmd, std::move(message->args), std::move(answer));
}

// FALSE leaves a decision to WebKit, TRUE means it was settled here. An allowed address opens in
// this window, but the same address asked for in a new window is refused, since no second window
// is created.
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
    // The numbers start at zero, so a version with fewer parts still works: 2.1 gives 2, 1 and 0.
    std::sscanf(std::string(app_config::version).c_str(), "%u.%u.%u", &major, &minor, &micro);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(app_config::executable_name).c_str());
    webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                        static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), self);
}

// Hands the session the existing view instead of a new one, and shows its window first because it
// may have been created hidden. The result is null once the window is destroyed.
WebKitWebView* GtkShell::on_automation_create_web_view(WebKitAutomationSession*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (shell->window_ != nullptr) {
        gtk_widget_show(shell->window_);
        gtk_window_present(GTK_WINDOW(shell->window_));
    }
    return shell->view_;
}

// The hook runs during this call, and its verdict is read back from the event. TRUE stops GTK from
// destroying the window.
gboolean GtkShell::on_delete_event(GtkWidget*, GdkEvent*, gpointer self) {
    WindowEvent event{WindowEvent::Kind::CloseRequested};
    static_cast<GtkShell*>(self)->hooks_.window_event(app_config::main_window.label, event);
    return event.close_prevented ? TRUE : FALSE;
}

void GtkShell::on_window_state(GObject* window, GParamSpec*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    const bool visible = gtk_widget_get_visible(GTK_WIDGET(window));
    shell->visible_.store(visible);
    // A hidden window is never reported as focused, even if GTK still calls it active.
    shell->focused_.store(visible && gtk_window_is_active(GTK_WINDOW(window)));
}

// Destroying the window directly sends no delete-event, so the close hook is not asked and cannot
// prevent this.
void GtkShell::on_view_close(WebKitWebView*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (shell->window_ != nullptr) gtk_widget_destroy(shell->window_);
}

namespace {

// One evaluation carries at most this much: a page handed thousands of events in one script
// (a large folder queued) stood still while it read them.
constexpr std::size_t events_per_delivery = 64 * 1024;
// The pause after each delivery, in which the page draws and runs its timers and the events
// that come meanwhile gather for the next one.
constexpr guint delivery_pause_ms = 8;

}  // namespace

// The entry is built on the calling thread, and only this crosses over. A delivery starts when
// push asks for one; on the main thread it runs before emit returns.
void GtkShell::emit(std::string_view event, const json::Ordered& payload) {
    if (events_.push(bridge::event_entry(event, payload))) on_main([this]() { deliver_events(); });
}

// Runs as a chain: each call takes one portion and schedules the next, and an empty queue ends the
// chain. With 150 KiB waiting, portions of roughly 64, 64 and 22 KiB go out, and a fourth call
// finds nothing. Portions taken while another page is shown are dropped, yet the chain goes on.
void GtkShell::deliver_events() {
    const auto entries = events_.take(events_per_delivery);
    if (!entries) return;
    if (page_is_ours()) {
        const auto script = bridge::dispatch_script(*entries);
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }
    // A one-shot timer set after each delivery, so the pause counts from the end of the work and
    // slow deliveries cannot pile up.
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

// Presenting also shows the window if it was hidden.
void GtkShell::focus_main_window() {
    on_main([this]() {
        if (window_ != nullptr) gtk_window_present(GTK_WINDOW(window_));
    });
}

// The code is stored before the loop is told to end, so exit_code has it once the loop returns.
// From another thread this returns before the application has quit.
void GtkShell::quit(int exit_code) {
    exit_code_.store(exit_code);
    on_main([this]() { g_application_quit(G_APPLICATION(application_)); });
}

}  // namespace shell::gtk
