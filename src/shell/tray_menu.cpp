/*
 * Builds the tray menu as a flat list of MenuItem values from three inputs: the login-item state,
 * the update state and the saved server address. refresh_tray_menu sends a freshly built copy to
 * the shell. The small helpers fill a MenuItem's kind, id, text and enabled flag. build_tray_menu
 * reads all its inputs first, then appends the entries in display order. The shell's answer to
 * set_tray_menu is discarded.
 */
#include "shell/tray_menu.h"

#include <string_view>

#include "app.h"
#include "supervisor/settings.h"
#include "updates/update_state.h"

namespace shell {

namespace {

using platform::MenuItem;

// Items are enabled unless the caller passes false. The checked mark and the accelerator are set
// by the caller afterwards.
MenuItem entry(MenuItem::Kind kind, std::string id, std::string text, bool enabled = true) {
    MenuItem made;
    made.kind = kind;
    made.id = std::move(id);
    made.text = std::move(text);
    made.enabled = enabled;
    return made;
}

MenuItem item(std::string id, std::string text, bool enabled = true) {
    return entry(MenuItem::Kind::item, std::move(id), std::move(text), enabled);
}

// Separators carry an empty id and empty text.
MenuItem separator() {
    return entry(MenuItem::Kind::separator, "", "");
}

std::string updates_text(App& app) {
    // Copy under the lock and release it before anything else happens.
    const auto installed = updates::update_state(app).installed.get();
    // When an installed update is recorded, the item offers a restart naming that version.
    // Otherwise it offers a manual check.
    if (installed) return "Restart to update to " + *installed;
    return "Check for updates\u2026";
}

}  // namespace

MenuItem connected_line(const std::optional<std::string>& address) {
    // With no saved address, this line is the enabled show_data item. With an address, it is a
    // disabled line that only shows where the app is connected.
    if (!address) return item("show_data", "Show the data folder");
    std::string_view shown = *address;
    constexpr std::string_view https = "https://";
    if (shown.starts_with(https)) shown.remove_prefix(https.size());
    return item("where", "Connected to " + std::string(shown), false);
}

std::string quit_item_accelerator() {
    return "CmdOrCtrl+Q";
}

platform::Menu build_tray_menu(App& app) {
    const auto autostart = app.shell.autostart_enabled();
    const bool autostart_checked = autostart.has_value() && *autostart;
    const std::string version = app.context.package.version.to_string();
    const std::string updates = updates_text(app);
    // Read once: each read loads the settings from disk.
    const auto address = supervisor::server_address(app);

    platform::Menu menu;
    menu.push_back(item("open", "Open Tovrane OS"));
    menu.push_back(item("today", "Today"));
    menu.push_back(item("attention", "Needs attention"));
    menu.push_back(separator());
    auto login = entry(MenuItem::Kind::check, "autostart", "Start at login");
    login.checked = autostart_checked;
    menu.push_back(std::move(login));
    menu.push_back(connected_line(address));
    menu.push_back(item("change_data", "Choose where Tovrane OS runs\u2026"));
    // The log item is enabled only when no server address is saved, the same case in which the
    // show_data line appears.
    menu.push_back(item("log", "Show the server log", !address));
    menu.push_back(separator());
    menu.push_back(item("updates", updates));
    menu.push_back(item("version", "Tovrane OS " + version, false));
    menu.push_back(separator());
    auto quit = item("quit", "Quit Tovrane OS");
    quit.accelerator = quit_item_accelerator();
    menu.push_back(std::move(quit));
    return menu;
}

void refresh_tray_menu(App& app) {
    auto menu = build_tray_menu(app);
    (void)app.shell.set_tray_menu(TRAY_ICON_ID, menu);
}

}  // namespace shell
