// The XDG autostart entry that starts the program at login.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// The desktop-entry text for the executable, its Exec quoted as the format asks so that any
// path (spaces, quotes, "$", "%", backslashes) starts that exact file.
std::string autostart_entry(const std::string& name, const std::filesystem::path& executable);

// Larger than any entry of ours or one the desktop's settings edited.
inline constexpr std::size_t kAutostartEntryMaxBytes = 64 * 1024;

// Whether an entry starts the program at login: not when the desktop's own settings have turned
// it off, with Hidden=true or X-GNOME-Autostart-enabled=false in its [Desktop Entry] group.
bool autostart_entry_enabled(std::string_view text);

}  // namespace platform
