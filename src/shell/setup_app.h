// The set-up the window shell runs once its event loop is ready: the main window, the tray icon
// and the long-lived threads.
#pragma once

#include "platform/shell.h"
#include "updates/update_checks.h"

struct App;

namespace shell {

inline constexpr int kMainWindowWidth = 1360;
inline constexpr int kMainWindowHeight = 880;
inline constexpr int kMainWindowMinWidth = 900;
inline constexpr int kMainWindowMinHeight = 600;

// The main window as the set-up creates it: hidden, on the start page.
platform::WindowOptions main_window_options(App& app);

// Main thread, once. An error stops before any thread has started. The update loop runs with
// `update_timings`: the program's own unless a test shortens them.
platform::Result setup_app(App& app, const updates::CheckTimings& update_timings = {});

}  // namespace shell
