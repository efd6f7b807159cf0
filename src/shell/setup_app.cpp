/*
 * Creates the main window, hidden and on the start page, then adds the tray icon, then starts the
 * update loop and the server start on worker threads. Each failure returns at once, so the two
 * threads start only after both the window and the tray icon exist.
 */
#include "shell/setup_app.h"

#include "app.h"
#include "shell/init_script.h"
#include "shell/main_window.h"
#include "shell/start_page.h"
#include "shell/tray_icon.h"
#include "shell/web_policies.h"
#include "supervisor/server_start.h"
#include "updates/update_checks.h"

namespace shell {

platform::WindowOptions main_window_options(App& app) {
    platform::WindowOptions options;
    options.label = kMainWindowLabel;
    options.url = kStartPageUrl;
    options.title = app.context.config.product_name;
    options.width = kMainWindowWidth;
    options.height = kMainWindowHeight;
    options.min_width = kMainWindowMinWidth;
    options.min_height = kMainWindowMinHeight;
    // The window starts hidden. The page-load handler from window_handlers shows and focuses it
    // once a load finishes.
    options.visible = false;
    options.file_drop = false;
    options.init_script = init_script();
    options.handlers = window_handlers(app);
    return options;
}

platform::Result setup_app(App& app, const updates::CheckTimings& update_timings) {
    if (auto window = app.shell.create_window(main_window_options(app)); !window) {
        return std::unexpected(window.error());
    }
    if (auto tray = add_tray_icon(app); !tray) return tray;

    // A thread that cannot start throws, and the uncaught exception aborts the process.
    app.workers.start([&app, update_timings] { updates::update_loop_entry(app, update_timings); });
    app.workers.start([&app] { supervisor::server_start_entry(app); });
    return {};
}

}  // namespace shell
