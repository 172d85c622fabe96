#pragma once

#include "shell/application.hpp"

namespace shell::gtk {

// The desktop on GTK 3 and WebKitGTK: one instance per user session, the
// main window with the embedded interface.
[[nodiscard]] Desktop desktop();

}  // namespace shell::gtk
