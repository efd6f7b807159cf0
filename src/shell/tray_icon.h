// The tray icon, what its menu items do, and choosing again where the server runs.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/shell.h"

struct App;

namespace shell {

// The compiled-in icon: a 44 x 44 black PNG whose alpha channel is the mark.
std::span<const std::uint8_t> tray_icon_png();

// The set-up step that creates the one tray icon with its menu and handlers; an error fails the
// set-up. The program keeps no handle to the icon: it is found again by TRAY_ICON_ID.
platform::Result add_tray_icon(App& app);

// Main thread. Ids outside the menu, and the disabled items, do nothing.
void on_menu_event(App& app, const std::string& id);

// Main thread. A right click going up or a left double click brings the main window forward;
// every other pointer event does nothing, and the menu's opening on a left click is the icon's
// own behaviour. The GTK backend never calls it: StatusNotifier hosts keep pointer events to
// themselves, and their secondary activation chooses the menu's first item instead.
void on_tray_icon_event(App& app, const platform::TrayEvent& event);

// Stops the owned server, asks again where the server is to run, and puts the main window back
// on the start page. Changes no setting and leaves the menu as it is. Blocks while the server
// stops.
void choose_place_again(App& app);

}  // namespace shell
