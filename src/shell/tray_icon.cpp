#include "shell/tray_icon.h"

#include "app.h"
#include "base/text.h"
#include "shell/main_window.h"
#include "shell/start_page.h"
#include "shell/tray_menu.h"
#include "supervisor/server_host.h"
#include "supervisor/server_stop.h"
#include "supervisor/settings.h"
#include "supervisor/state.h"
#include "updates/update_checks.h"

namespace shell {

platform::Result add_tray_icon(App& app) {
    platform::TrayIcon icon;
    icon.id = TRAY_ICON_ID;
    icon.menu = build_tray_menu(app);
    const auto png = tray_icon_png();
    icon.png.assign(png.begin(), png.end());
    icon.template_image = true;
    icon.tooltip = "Tovrane OS";
    icon.menu_on_left_click = true;
    icon.on_menu = [&app](const std::string& id) { on_menu_event(app, id); };
    icon.on_icon = [&app](const platform::TrayEvent& event) { on_tray_icon_event(app, event); };
    return app.shell.create_tray_icon(std::move(icon));
}

void on_menu_event(App& app, const std::string& id) {
    auto& shell = app.shell;
    if (id == "open") {
        show_main_window(app);
    } else if (id == "today") {
        show_main_window(app, "#/today");
    } else if (id == "attention") {
        show_main_window(app, "#/attention");
    } else if (id == "autostart") {
        // The check item has already flipped its own mark; the next rebuild asks again.
        const auto enabled = shell.autostart_enabled();
        if (enabled.has_value() && *enabled) {
            (void)shell.disable_autostart();
        } else {
            (void)shell.enable_autostart();
        }
    } else if (id == "show_data" || id == "log") {
        // What the item names now; the file manager may take its whole time-out to answer,
        // which the menu, the window and the exit path must not wait for.
        const auto target = id == "log" ? std::optional(supervisor::log_path(app))
                                        : supervisor::data_dir_override(app);
        if (target) {
            app.workers.start([&shell, path = *target] { (void)shell.reveal(path); });
        }
    } else if (id == "change_data") {
        // Stopping the server may take its whole grace, which the menu, the window and the exit
        // path must not wait for.
        app.workers.start([&app] {
            choose_place_again(app);
            show_main_window(app);
        });
    } else if (id == "updates") {
        // Whatever the item reads; a check already under way makes this one return at once.
        app.workers.start([&app] { updates::manual_update_check_entry(app); });
    } else if (id == "quit") {
        shell.request_exit(0);
    }
}

void on_tray_icon_event(App& app, const platform::TrayEvent& event) {
    using Kind = platform::TrayEvent::Kind;
    using Button = platform::TrayEvent::Button;
    const bool right_up =
        event.kind == Kind::click && event.button == Button::right && event.button_up;
    const bool left_double = event.kind == Kind::double_click && event.button == Button::left;
    if (right_up || left_double) show_main_window(app);
}

void choose_place_again(App& app) {
    supervisor::stop_server(app);
    supervisor::set_status(app,
                           supervisor::NeedsData{
                               .suggested = base::display_path(supervisor::default_data_dir(app)),
                               .server_hint = std::string(supervisor::kDefaultServerHost),
                           });
    if (auto window = main_window(app)) (void)window->navigate(kStartPageUrl);
}

}  // namespace shell
