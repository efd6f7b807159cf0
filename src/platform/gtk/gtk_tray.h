// The tray icon: a StatusNotifierItem through libayatana-appindicator3. Hosts open the menu on
// a click and deliver no pointer events to the item, so `on_icon` receives nothing here; a host's
// activation of the icon itself (a middle click on most) chooses the menu's first plain item.
//
// A template image is shown as the symbolic icon "<app id>-<icon id>-symbolic" of the icon theme
// beside the program (<program's folder>/icons), named to the host with that folder, so hosts
// that recolour symbolic icons draw it in the panel's colour. Where that icon is missing, the
// image itself is shown: written into the user's runtime folder, and removed with the icon.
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
    std::filesystem::path image_dir;  // the image, when written for the indicator to read
    std::function<void(const std::string&)> on_menu;
    std::function<void(const TrayEvent&)> on_icon;
    MainThread* main_thread = nullptr;
};

// Where template images are found as themed icons.
struct TrayTheme {
    std::string app_id;
    std::filesystem::path folder;  // empty when the program's folder is unknown
};

// On the main thread.
std::expected<std::unique_ptr<Tray>, std::string> make_tray(TrayIcon icon, const TrayTheme& theme,
                                                            MainThread& main_thread);
Result set_menu(Tray& tray, const Menu& menu);

}  // namespace platform::gtk
