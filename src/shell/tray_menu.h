// The menu of the tray icon: always built whole from the settings, the login item and the
// update state, never edited item by item.
#pragma once

#include <optional>
#include <string>

#include "platform/shell.h"

struct App;

namespace shell {

// The id under which the one tray icon is kept by the shell.
inline constexpr char TRAY_ICON_ID[] = "tray";

// The 13 entries, top to bottom. Never fails: a failed login-item query reads as unchecked.
// Any thread.
platform::Menu build_tray_menu(App& app);

// "Connected to <host[:port]>" (disabled) with a hosted server, else "Show the data folder".
platform::MenuItem connected_line(const std::optional<std::string>& server_address);

std::string quit_item_accelerator();

// Gives the tray icon a freshly built menu; a missing icon or a refused menu changes nothing.
// Any thread.
void refresh_tray_menu(App& app);

}  // namespace shell
