#pragma once

#include <functional>

#include <glib.h>

namespace shell::gtk {

// Runs work on the main thread: at once when called there (the thread that
// runs the loop), else queued to its loop. Work queued after the loop has
// ended never runs, so no other thread ever touches GTK.
inline void on_main(std::function<void()> work) {
    if (g_main_context_is_owner(g_main_context_default())) {
        work();
        return;
    }
    using Work = std::function<void()>;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<Work*>(data))();
            return G_SOURCE_REMOVE;
        },
        new Work(std::move(work)), [](gpointer data) { delete static_cast<Work*>(data); });
}

}  // namespace shell::gtk
