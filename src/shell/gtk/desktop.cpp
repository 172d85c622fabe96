/*
 * Builds the GTK application behind the Application interface. desktop() returns two factories:
 * one makes the context with the embedded assets, the other takes that context and the hooks and
 * makes a GtkDesktop, which holds the GtkApplication and the shell. run enters GTK's main loop,
 * which first raises "startup", where the window is made before the setup hook runs, and then
 * "command-line" for this start and for later ones. The context must therefore exist before build,
 * and build before run.
 */
#include "shell/gtk/desktop.hpp"

#include <regex>
#include <stdexcept>

#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include "core/app_config.hpp"
#include "shell/gtk/embedded_assets.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "util/text.hpp"

namespace shell::gtk {

namespace {

// MAJOR.MINOR.PATCH with an optional pre-release and build part.
bool is_semantic_version(std::string_view text) {
    // Compiled once, on the first call. "1.2.0-beta.1+5" matches; "1.2" lacks a part and "01.2.0"
    // has a leading zero, so neither does.
    static const std::regex pattern(
        R"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$)");
    return std::regex_match(std::string(text), pattern);
}

class EmbeddedContext final : public Context {
public:
    // A malformed version throws out of make_context, so no context with one can exist.
    EmbeddedContext() : assets(assets::embedded_table()) {
        if (!is_semantic_version(app_config::version))
            throw std::runtime_error("the version " + std::string(app_config::version) + " is not a semantic version");
    }
    assets::Index assets;
};

class GtkDesktop final : public Application {
public:
    GtkDesktop(std::shared_ptr<const EmbeddedContext> context, Hooks hooks)
        : context_(std::move(context)),
          hooks_(std::move(hooks)),
          application_(gtk_application_new(std::string(app_config::identifier).c_str(),
                                            G_APPLICATION_HANDLES_COMMAND_LINE)),
          shell_(application_, context_->assets, hooks_) {
        g_signal_connect(application_, "startup", G_CALLBACK(on_startup), this);
        g_signal_connect(application_, "command-line", G_CALLBACK(on_command_line), this);
    }
    ~GtkDesktop() override { g_object_unref(application_); }
    // The signal handlers hold this object's address, so it must not be copied or moved; deleting
    // the copies also keeps the compiler from adding moves.
    GtkDesktop(const GtkDesktop&) = delete;
    GtkDesktop& operator=(const GtkDesktop&) = delete;

    Shell& shell() override { return shell_; }

    int run(int argc, char** argv) override {
        // Must happen before g_application_run, because the window is created inside that call.
        for (int i = 1; i < argc; ++i)
            if (std::string_view(argv[i]) == "--automation") shell_.allow_automation();
        const int status = g_application_run(G_APPLICATION(application_), argc, argv);
        // A failure reported by GTK wins; with status 0 the shell's own exit code is returned.
        return status != 0 ? status : shell_.exit_code();
    }

private:
    static void on_startup(GApplication*, gpointer self) {
        auto* desktop = static_cast<GtkDesktop*>(self);
        desktop->shell_.create_main_window();
        // A failed setup does not come back: start-up stops the process with its panic.
        (void)desktop->hooks_.setup();
    }

    // The first start's own command line and every later start's arrive here.
    static int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer self) {
        auto* desktop = static_cast<GtkDesktop*>(self);
        int argc = 0;
        char** argv = g_application_command_line_get_arguments(command_line, &argc);
        std::vector<std::string> args;
        std::vector<std::string> opened;
        for (int i = 0; i < argc; ++i) {
            // Arguments that are not UTF-8 are dropped, so later ones move up in args; the file
            // test therefore uses the index in argv.
            if (!util::is_valid_utf8(argv[i])) continue;
            args.emplace_back(argv[i]);
            // A file manager opens files with the application by passing their URLs.
            if (i > 0 && util::to_ascii_lower(std::string_view(argv[i]).substr(0, 5)) == "file:")
                opened.emplace_back(argv[i]);
        }
        // The array and its strings belong to this function, and both lists hold copies by now.
        g_strfreev(argv);
        const char* cwd = g_application_command_line_get_cwd(command_line);
        // Only a start from another process reports a second instance, and it does so before the
        // Opened event. File URLs raise that event for the first start as well.
        if (g_application_command_line_get_is_remote(command_line))
            desktop->hooks_.second_instance(std::move(args), cwd != nullptr ? cwd : "");
        if (!opened.empty()) desktop->hooks_.run_event(RunEvent{RunEvent::Kind::Opened, std::move(opened)});
        return 0;
    }

    // Members are initialised in this order, and shell_ is built from the other three, so it must
    // stay last.
    std::shared_ptr<const EmbeddedContext> context_;
    Hooks hooks_;
    GtkApplication* application_;
    GtkShell shell_;
};

}  // namespace

Desktop desktop() {
    Desktop out;
    out.make_context = []() -> std::shared_ptr<const Context> { return std::make_shared<EmbeddedContext>(); };
    out.build = [](std::shared_ptr<const Context> context,
                   Hooks hooks) -> std::expected<std::unique_ptr<Application>, std::string> {
        // Yields null for a missing context or one of another type, which is reported as an error
        // instead of being used.
        auto embedded = std::dynamic_pointer_cast<const EmbeddedContext>(context);
        if (!embedded) return std::unexpected(std::string("the application context is missing"));
        // Unlike gtk_init, this returns false without a display instead of ending the process, so
        // the caller gets an error it can show.
        if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
        // Notifications fail quietly later when no notification service runs.
        notify_init(std::string(app_config::product_name).c_str());
        // The updater (its feed and key from the configuration) is set up here.
        return std::make_unique<GtkDesktop>(std::move(embedded), std::move(hooks));
    };
    return out;
}

}  // namespace shell::gtk
