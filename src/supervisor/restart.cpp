#include "supervisor/restart.h"

#include "app.h"
#include "shell/main_window.h"
#include "shell/start_page.h"
#include "shell/tray_menu.h"
#include "supervisor/server_start.h"
#include "supervisor/server_stop.h"

namespace supervisor {

void restart_server(App& app) {
    // Stopping also supersedes a start still under way, so its child cannot outlive the restart.
    stop_server(app);
    shell::refresh_tray_menu(app);
    if (auto window = shell::main_window(app)) (void)window->navigate(shell::kStartPageUrl);
    app.workers.start([&app] { server_start_entry(app); });
}

}  // namespace supervisor
