#include "platform/gtk/gtk_display.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

namespace platform::gtk {

Result open_display() {
    // GtkApplication would print a warning and exit 1 without its display; opened here first,
    // the failure reaches the program as an error it can report. Later initialisation is a no-op.
    if (gtk_init_check(nullptr, nullptr)) return {};
    const char* name = std::getenv("DISPLAY");
    return std::unexpected("cannot open display: " + std::string(name != nullptr ? name : ""));
}

}  // namespace platform::gtk
