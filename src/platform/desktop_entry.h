// Desktop entries: the XDG autostart entry that starts the program at login, and the launcher
// entry that an install puts under share/applications.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// The desktop-entry text for the executable, its Exec quoted as the format asks so that any
// path (spaces, quotes, "$", "%", backslashes, line breaks) starts that exact file. A path with
// another control character, which the format cannot hold, is refused with an error text.
std::expected<std::string, std::string> autostart_entry(const std::string& name,
                                                        const std::filesystem::path& executable);

// Larger than any entry of ours or one the desktop's settings edited.
inline constexpr std::size_t kAutostartEntryMaxBytes = 64 * 1024;

// Whether an entry starts the program at login: not when the desktop's own settings have turned
// it off, with Hidden=true or X-GNOME-Autostart-enabled=false in its [Desktop Entry] group.
bool autostart_entry_enabled(std::string_view text);

struct LauncherEntry {
    std::string name;
    std::string comment;
    std::string icon;      // an icon name of the icon theme
    std::string wm_class;  // the class of the app's windows, so the launcher's icon stands for them
    std::filesystem::path executable;
};

// The application's entry in the desktop's launcher, its Exec quoted as the autostart entry's,
// and refused as it is.
std::expected<std::string, std::string> launcher_entry(const LauncherEntry& entry);

}  // namespace platform
