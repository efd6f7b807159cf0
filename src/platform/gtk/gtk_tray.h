// The tray icon: a StatusNotifierItem through libayatana-appindicator3. Hosts open the menu on
// a click and deliver no pointer events to the item, so `on_icon` receives nothing here; a host's
// activation of the icon itself (a middle click on most) chooses the menu's first plain item.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "platform/shell.h"

typedef struct _AppIndicator AppIndicator;

namespace platform::gtk {

class MainThread;

struct Tray {
    ~Tray();
    std::string id;
    AppIndicator* indicator = nullptr;
    std::filesystem::path image_dir;  // the decoded image, written for the indicator to read
    std::function<void(const std::string&)> on_menu;
    std::function<void(const TrayEvent&)> on_icon;
    MainThread* main_thread = nullptr;
};

// On the main thread.
std::expected<std::unique_ptr<Tray>, std::string> make_tray(TrayIcon icon, MainThread& main_thread);
Result set_menu(Tray& tray, const Menu& menu);

}  // namespace platform::gtk
