#pragma once

#include <functional>

#include <glib.h>

namespace shell::gtk {

// Runs work on the main thread: at once when called there, else from its loop.
inline void on_main(std::function<void()> work) {
    using Work = std::function<void()>;
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<Work*>(data))();
            return G_SOURCE_REMOVE;
        },
        new Work(std::move(work)), [](gpointer data) { delete static_cast<Work*>(data); });
}

}  // namespace shell::gtk
