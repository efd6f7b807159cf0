// The GtkApplication of the shell. GTK opens the display in the application's start-up, which
// only the primary instance runs, so a later launch hands over to the running instance without
// a display (from an ssh session, say). Launches on Wayland hand their activation token over too.
#pragma once

#include <functional>
#include <string>

typedef struct _GtkApplication GtkApplication;

namespace platform::gtk {

// A new application with GApplication's flags. `display_failed` is called, in place of GTK's
// own exit, with the error when the primary instance cannot open its display; it must not
// return.
GtkApplication* make_application(const std::string& id, int flags,
                                 std::function<void(const std::string&)> display_failed);

}  // namespace platform::gtk
