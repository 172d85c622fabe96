/*
 * Shows file and confirm dialogs, moves clipboard text and opens addresses with the system's
 * handler. The dialog and clipboard methods pack their arguments into a task for on_main, and
 * their results come back through callbacks. GTK's C callbacks carry only a pointer, so each
 * answer function is moved to the heap and freed once GTK is done with it. The three file dialogs
 * differ only in the action they give file_dialog, where an empty list means cancelled.
 * open_with_system is the exception: it works on the calling thread and returns its result.
 */
#include "shell/gtk/gtk_shell.hpp"

#include "core/logging.hpp"
#include "shell/gtk/gtk_support.hpp"
#include "shell/gtk/main_thread.hpp"

namespace shell::gtk {

namespace {

// The caller owns both the list and its strings, so each name is copied into a path before
// everything is freed. Choices without a local path are not in the list.
std::vector<std::filesystem::path> chosen_files(GtkFileChooser* chooser) {
    std::vector<std::filesystem::path> paths;
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* item = files; item != nullptr; item = item->next) paths.emplace_back(static_cast<char*>(item->data));
    g_slist_free_full(files, g_free);
    return paths;
}

}  // namespace

void GtkShell::file_dialog(GtkFileChooserAction action, DialogOptions options, PathsAnswer answer) {
    // The lambda is mutable so that the answer can be moved out of its capture and onto the heap
    // below.
    on_main([this, action, options = std::move(options), answer = std::move(answer)]() mutable {
        // The reference made here keeps the dialog alive after this task ends; the response
        // handler releases it. An empty title is passed as null, which leaves the choice of title
        // to GTK.
        GtkFileChooserNative* native = gtk_file_chooser_native_new(
            options.title.empty() ? nullptr : options.title.c_str(), window_ != nullptr ? GTK_WINDOW(window_) : nullptr,
            action, nullptr, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
        if (action != GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_select_multiple(chooser, options.multiple);
        // GTK 3 does not ask by default, so without this an existing file would be accepted with
        // no question.
        if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (options.start_folder) gtk_file_chooser_set_current_folder(chooser, options.start_folder->c_str());
        // GTK takes a proposed name only when saving; the open dialogs use just the start folder.
        if (options.suggested_name && action == GTK_FILE_CHOOSER_ACTION_SAVE)
            gtk_file_chooser_set_current_name(chooser, options.suggested_name->c_str());
        for (const auto& filter : options.filters) {
            GtkFileFilter* file_filter = gtk_file_filter_new();
            gtk_file_filter_set_name(file_filter, filter.name.c_str());
            for (const auto& pattern : filter.patterns) gtk_file_filter_add_pattern(file_filter, pattern.c_str());
            // The chooser takes over the new filter's floating reference, so there is no unref
            // here.
            gtk_file_chooser_add_filter(chooser, file_filter);
        }
        // The handler captures nothing and gets the answer as its data pointer. The last function
        // deletes that copy when the signal connection goes away, at the latest with the dialog.
        g_signal_connect_data(
            native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                auto paths = response == GTK_RESPONSE_ACCEPT ? chosen_files(GTK_FILE_CHOOSER(dialog))
                                                             : std::vector<std::filesystem::path>{};
                (*static_cast<PathsAnswer*>(data))(std::move(paths));
                // Comes last, because reading the chosen files still needs the dialog.
                g_object_unref(dialog);
            }),
            new PathsAnswer(std::move(answer)),
            [](gpointer data, GClosure*) { delete static_cast<PathsAnswer*>(data); }, GConnectFlags{});
        // Returns at once; the response arrives later from the main loop.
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
    // Turns the list into a single optional path: one chosen file gives that path, and an empty
    // list gives nothing.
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
        // The message goes through "%s" so that a percent sign in it, as in "50% done", is not
        // read as a format.
        GtkWidget* dialog = gtk_message_dialog_new(window_ != nullptr ? GTK_WINDOW(window_) : nullptr,
                                                   static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                                   type, GTK_BUTTONS_OK_CANCEL, "%s", message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
        using ConfirmAnswer = std::function<void(bool)>;
        // Only the OK button answers true; Cancel, Escape and closing the window all answer false.
        g_signal_connect_data(
            dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
                (*static_cast<ConfirmAnswer*>(data))(response == GTK_RESPONSE_OK);
                // GTK itself owns a top-level window, so it is destroyed here rather than
                // unreferenced.
                gtk_widget_destroy(GTK_WIDGET(self));
            }),
            new ConfirmAnswer(std::move(answer)),
            [](gpointer data, GClosure*) { delete static_cast<ConfirmAnswer*>(data); }, GConnectFlags{});
        gtk_widget_show(dialog);
    });
}

void GtkShell::set_clipboard_text(std::string text) {
    on_main([text = std::move(text)]() {
        // The length is in bytes, and GTK copies the text, so the captured string may go when the
        // task ends.
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
    });
}

void GtkShell::read_clipboard_text(std::function<void(std::optional<std::string>)> answer) {
    using TextAnswer = std::function<void(std::optional<std::string>)>;
    on_main([answer = std::move(answer)]() mutable {
        gtk_clipboard_request_text(
            gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
            [](GtkClipboard*, const gchar* text, gpointer data) {
                // This request has no function for freeing its data, so the callback takes
                // ownership itself. It runs once per request, with null when the clipboard holds
                // no text.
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
    // Success means that a handler was launched, not that it could show the address.
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return std::unexpected(error_text(error));
    return {};
}

}  // namespace shell::gtk
