// bench/blank-view: the least a WebKitGTK window costs on this machine, for
// bench/window to print beside kel-data: a window of the same size with one
// web view showing a line of text, drawn the way kel-data draws (no GL
// compositing without a GPU).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/gtk/render_node.hpp"

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    WebKitSettings* settings = webkit_settings_new();
    if (!shell::gtk::has_gpu_render_node())
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GtkWidget* view = webkit_web_view_new_with_settings(settings);
    g_object_unref(settings);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<body style='margin:0;background:#f5f7fa;font:16px sans-serif'>"
                              "<header style='height:48px;background:#1565c0;color:#fff'>A blank page</header></body>",
                              nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
