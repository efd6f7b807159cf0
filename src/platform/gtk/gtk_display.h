// The display the event loop draws on, opened before the application is built.
#pragma once

#include "platform/shell.h"

namespace platform::gtk {

// An error naming the display when none can be opened.
Result open_display();

}  // namespace platform::gtk
