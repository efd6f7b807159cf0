// The XDG autostart entry that starts the program at login.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

// The desktop-entry text for the executable, its Exec quoted as the format asks so that any
// path (spaces, quotes, "$", "%", backslashes) starts that exact file.
std::string autostart_entry(const std::string& name, const std::filesystem::path& executable);

}  // namespace platform
