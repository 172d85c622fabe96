#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <glib.h>

// What the GTK shell's files share: the log target and GLib's text and errors.
namespace shell::gtk {

inline constexpr std::string_view target = "kel_data_lib::shell";
// The one application action every menu item fires, with the item's id.
inline constexpr const char* menu_action = "menu-item";

struct GFree {
    void operator()(char* text) const { g_free(text); }
};
// Text that GLib allocated and the caller frees.
using OwnedText = std::unique_ptr<char, GFree>;

// The error's message; frees the error.
inline std::string error_text(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return text;
}

}  // namespace shell::gtk
