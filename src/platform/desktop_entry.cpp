#include "platform/desktop_entry.h"

#include "base/text.h"

namespace platform {

namespace {

// A value on one line: a raw line break would end the line and let the rest be read as keys
// of its own.
std::string value(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

// Quoted with the characters reserved inside quotes escaped, then escaped once more for the
// string value the argument sits in; "%" would start a field code.
std::string exec_argument(const std::string& path) {
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        if (c == '%') {
            out += "%%";
        } else {
            out += c;
        }
    }
    return value(out);
}

}  // namespace

std::string autostart_entry(const std::string& name, const std::filesystem::path& executable) {
    return "[Desktop Entry]\nType=Application\nName=" + name +
           "\nExec=" + exec_argument(executable.string()) + "\nX-GNOME-Autostart-enabled=true\n";
}

bool autostart_entry_enabled(std::string_view text) {
    using base::trim;
    bool in_entry = false;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.starts_with('[')) {
            in_entry = line == "[Desktop Entry]";
            continue;
        }
        std::size_t equals = line.find('=');
        if (!in_entry || line.starts_with('#') || equals == std::string_view::npos) continue;
        std::string_view key = trim(line.substr(0, equals));
        std::string_view value = trim(line.substr(equals + 1));
        if ((key == "Hidden" && value == "true") ||
            (key == "X-GNOME-Autostart-enabled" && value == "false")) {
            return false;
        }
    }
    return true;
}

std::string launcher_entry(const LauncherEntry& entry) {
    return "[Desktop Entry]\nType=Application\nName=" + value(entry.name) +
           "\nComment=" + value(entry.comment) +
           "\nExec=" + exec_argument(entry.executable.string()) + "\nIcon=" + value(entry.icon) +
           "\nCategories=Office;\nStartupNotify=true" +
           "\nStartupWMClass=" + value(entry.wm_class) + "\n";
}

}  // namespace platform
